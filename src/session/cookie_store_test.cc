/*
 * Tests CookieStore end to end through http::Request and ResponseWriter. A fixture store reads its
 * clock from a member at each call, so a test moves time by assigning now_, and SavedValue
 * produces a real signed value by saving and slicing the Set-Cookie line. The tests cover the
 * exact Set-Cookie format and the value's HMAC, FindCookie's choice of pair and its byte rules,
 * the age boundary and per-request caching. They also cover empty keys, attribute order and key
 * rotation with previous keys.
 */
#include "session/cookie_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/hmac_for_test.h"

namespace tallyport::session {
namespace {

constexpr std::string_view kName = "brambleheath";
constexpr std::string_view kKey = "store-test-key";
// 2592000 seconds before Fri, 15 Jan 2027 10:00:00 GMT.
constexpr std::int64_t kSaveTime = 1797415200;

class CookieStoreTest : public ::testing::Test {
 protected:
  // The cookie value a login at `now` would send for user 42.
  std::string SavedValue(std::int64_t at = kSaveTime) {
    // Sets the clock as a side effect, so a caller that wants another time afterwards must reset
    // now_.
    now_ = at;
    http::Request r;
    http::ResponseWriter w;
    Session s{std::string(kName), {{"user_id", std::int64_t{42}}}};
    EXPECT_TRUE(store_.Save(r, w, s).has_value());
    const std::string line(w.Header().Get("Set-Cookie"));
    // The value lies between "brambleheath=" (12 + 1 = 13 bytes) and the first ';' that starts the
    // attributes.
    const std::size_t begin = kName.size() + 1;
    return line.substr(begin, line.find(';') - begin);
  }

  static http::Request WithCookies(const std::vector<std::string>& lines) {
    http::Request r;
    for (const auto& line : lines) r.headers.Add("Cookie", line);
    return r;
  }

  std::int64_t now_ = kSaveTime;
  // The lambda reads now_ each time the store asks, so later assignments to now_ take effect
  // without rebuilding the store.
  CookieStore store_{kKey, [this] { return now_; }};
};

TEST_F(CookieStoreTest, SaveAddsOneExactSetCookieLine) {
  http::Request r;
  http::ResponseWriter w;
  // An unrelated header is present first, so the count of 2 below proves Save added exactly one
  // line and removed nothing.
  w.Header().Add("X-Other", "1");
  Session s{std::string(kName), {{"user_id", std::int64_t{42}}}};
  ASSERT_TRUE(store_.Save(r, w, s).has_value());

  const auto lines = w.Header().Values("Set-Cookie");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(w.Header().All().size(), 2u);
  // Save only adds a header line; it never writes the status.
  EXPECT_FALSE(w.wrote_header());
  const std::string line(lines[0]);
  const std::string prefix = "brambleheath=";
  const std::string suffix = "; Path=/; Expires=Fri, 15 Jan 2027 10:00:00 GMT; Max-Age=2592000";
  ASSERT_GT(line.size(), prefix.size() + suffix.size());
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);

  // The value: base64url of T|V|M with M an HMAC-SHA256 we recompute here.
  const std::string value = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  // The value must use only the base64url alphabet (with padding), which also keeps it inside the
  // cookie byte rules.
  EXPECT_EQ(
      value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
      std::string::npos);
  const std::string frame = Base64UrlDecode(value).value();
  // The timestamp is digits and V is base64url, so the first two '|' are the separators even if
  // the MAC bytes after them hold '|'.
  const std::size_t bar1 = frame.find('|');
  const std::size_t bar2 = frame.find('|', bar1 + 1);
  ASSERT_NE(bar2, std::string::npos);
  const std::string t = frame.substr(0, bar1);
  const std::string v = frame.substr(bar1 + 1, bar2 - bar1 - 1);
  EXPECT_EQ(t, "1797415200");
  // The MAC is recomputed with an HMAC independent of the codec, over name, time and encoded
  // values joined by '|'.
  EXPECT_EQ(frame.substr(bar2 + 1), HmacSha256(kKey, "brambleheath|" + t + "|" + v));
  EXPECT_EQ(DecodeValues(Base64UrlDecode(v).value()).value(),
            (Values{{"user_id", std::int64_t{42}}}));
}

TEST_F(CookieStoreTest, SaveFailureAddsNothing) {
  http::Request r;
  http::ResponseWriter w;
  // A 4000-byte value is beyond the codec's length limit, so the failure path is taken before any
  // header is touched.
  Session s{std::string(kName), {{"note", std::string(4000, 'x')}}};
  auto st = store_.Save(r, w, s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "tpcookie: the value is too long");
  EXPECT_TRUE(w.Header().All().empty());
}

TEST_F(CookieStoreTest, GetFindsTheFirstWellFormedCookie) {
  const std::string good = SavedValue();
  // Saved 3000000 s earlier, which is past the 2592000 s maximum age at kSaveTime, so it is
  // well-formed but fails verification.
  const std::string forged = SavedValue(kSaveTime - 3000000);  // expired
  // SavedValue left the clock at the expired time, so it is put back.
  now_ = kSaveTime;
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool found;         // values of the good cookie expected
    std::string error;  // or this error; neither: empty session
    // Lets one case send the field as "cookie", checking that the field name is matched without
    // regard to case.
    std::string header = "Cookie";
  };
  const std::vector<Case> cases = {
      {"no header", {}, false, ""},
      {"other names", {"a=b; brambleheathx=" + good + "; xbrambleheath=" + good}, false, ""},
      {"plain", {"brambleheath=" + good}, true, ""},
      {"among others, trimmed", {"a=b;\t brambleheath=" + good + " \r\n;c=d"}, true, ""},
      {"quoted", {"brambleheath=\"" + good + "\""}, true, ""},
      {"backslash", {"brambleheath=" + good + "\\"}, false, ""},
      {"inner quote", {"brambleheath=a\"b"}, false, ""},
      {"control byte", {std::string("brambleheath=a\x01") + "b"}, false, ""},
      {"byte 0x7f", {"brambleheath=a\x7f"}, false, ""},
      {"byte 0x80", {"brambleheath=a\x80"}, false, ""},
      {"name case", {"Brambleheath=" + good}, false, ""},
      {"blank before =", {"brambleheath =" + good}, false, ""},
      {"malformed then good", {"brambleheath=x\\y; brambleheath=" + good}, true, ""},
      {"good then expired", {"brambleheath=" + good + "; brambleheath=" + forged}, true, ""},
      {"expired then good",
       {"brambleheath=" + forged + "; brambleheath=" + good},
       false,
       "tpcookie: expired timestamp"},
      {"second header line", {"a=b", "brambleheath=" + good}, true, ""},
      {"first header line wins",
       {"brambleheath=" + forged, "brambleheath=" + good},
       false,
       "tpcookie: expired timestamp"},
      {"lower-case header name", {"brambleheath=" + good}, true, "", "cookie"},
      {"no = sign", {"brambleheath"}, false, "tpcookie: the value is not valid"},
      {"space inside",
       {"brambleheath=ab cd"},
       false,
       "tpcookie: base64 decode failed - caused by: illegal base64 data at input byte 2"},
  };
  // Each case gets a fresh request, since the per-request cache would otherwise keep the first
  // case's result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    for (const auto& line : c.lines) r.headers.Add(c.header, line);
    auto got = store_.Get(r, kName);
    ASSERT_NE(got.session, nullptr);
    EXPECT_EQ(got.session->name, "brambleheath");
    if (c.error.empty()) {
      // Streaming got.error->Text() only happens when the expectation fails, that is, when the
      // error is present.
      EXPECT_FALSE(got.error.has_value()) << got.error->Text();
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Text(), c.error);
    }
    const Values want = c.found ? Values{{"user_id", std::int64_t{42}}} : Values{};
    EXPECT_EQ(got.session->values, want);
  }
}

TEST_F(CookieStoreTest, GetHonoursTheAgeBoundaryOfTheClock) {
  const std::string value = SavedValue(kSaveTime);
  struct Case {
    std::int64_t now;
    std::string error;
  };
  // Age exactly 2592000 s still verifies and one second more fails; a cookie stamped a day after
  // the clock's time is accepted.
  const std::vector<Case> cases = {
      {kSaveTime + 2592000, ""},
      {kSaveTime + 2592001, "tpcookie: expired timestamp"},
      {kSaveTime - 86400, ""},  // issued in the future
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    now_ = c.now;
    http::Request r = WithCookies({"brambleheath=" + value});
    auto got = store_.Get(r, kName);
    if (c.error.empty()) {
      EXPECT_FALSE(got.error.has_value()) << got.error->Text();
      EXPECT_EQ(got.session->values, (Values{{"user_id", std::int64_t{42}}}));
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->Text(), c.error);
      EXPECT_TRUE(got.session->values.empty());
    }
  }
}

TEST_F(CookieStoreTest, SecondGetGivesTheSameSessionAndError) {
  std::string bad = SavedValue();
  // Changing one byte of the value (to 'B' if it was 'A', otherwise to 'A') makes the cookie fail
  // verification.
  bad[3] = bad[3] == 'A' ? 'B' : 'A';
  http::Request r = WithCookies({"brambleheath=" + bad + "; other=" + SavedValue()});

  auto first = store_.Get(r, kName);
  ASSERT_TRUE(first.error.has_value());
  // Changing the first session shows by the second Get's pointer that the cached object itself is
  // handed out, not a fresh copy.
  first.session->values["user_id"] = std::int64_t{7};
  auto second = store_.Get(r, kName);
  EXPECT_EQ(second.session.get(), first.session.get());
  ASSERT_TRUE(second.error.has_value());
  EXPECT_TRUE(second.error->Is(*first.error));

  // Another name is looked up on its own, and a copy of the request (as the
  // authentication gate makes) still sees the first results.
  auto other = store_.Get(r, "other");
  EXPECT_NE(other.session.get(), first.session.get());
  // The name is part of the signed text, so a value signed for "brambleheath" fails under "other".
  EXPECT_EQ(other.error.has_value(), true);  // signed for "brambleheath", presented as "other"
  EXPECT_EQ(other.error->Text(), "tpcookie: the value is not valid");
  // The copy is expected to carry the cached results, so Get on it returns the first session
  // object.
  http::Request copy = r;
  EXPECT_EQ(store_.Get(copy, kName).session.get(), first.session.get());
}

TEST_F(CookieStoreTest, SavedSessionReadsBackWithItsKinds) {
  now_ = kSaveTime;
  http::Request login;
  // A request without cookies gives an empty session and no error, the start of a login.
  auto got = store_.Get(login, kName);
  ASSERT_FALSE(got.error.has_value());
  // A negative value beyond 32 bits and a string holding the '|' separator check that kinds and
  // bytes survive the round trip.
  got.session->values["user_id"] = std::int64_t{-9000000000};
  got.session->values["label"] = std::string("a|b");
  http::ResponseWriter w;
  ASSERT_TRUE(store_.Save(login, w, *got.session).has_value());

  const std::string line(w.Header().Get("Set-Cookie"));
  // Only the name=value part of the Set-Cookie line is sent back, as a client would send it in a
  // Cookie field.
  http::Request next = WithCookies({line.substr(0, line.find(';'))});
  auto back = store_.Get(next, kName);
  ASSERT_FALSE(back.error.has_value()) << back.error->Text();
  EXPECT_EQ(back.session->values, got.session->values);
}

TEST(CookieStoreKeyTest, EmptyKeyFailsOnlyWhereAKeyIsNeeded) {
  CookieStore store("", [] { return kSaveTime; });
  http::Request without;
  without.headers.Add("Cookie", "other=1");
  // The only cookie has another name, so the codec is never asked and the empty key causes no
  // error.
  auto plain = store.Get(without, kName);
  EXPECT_FALSE(plain.error.has_value());
  EXPECT_TRUE(plain.session->values.empty());

  http::Request with;
  with.headers.Add("Cookie", "brambleheath=anything");
  auto got = store.Get(with, kName);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Text(), "tpcookie: hash key is not set");
  EXPECT_TRUE(got.error->Is(ErrHashKeyNotSet));

  http::ResponseWriter w;
  auto st = store.Save(with, w, Session{std::string(kName), {}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "tpcookie: hash key is not set");
  EXPECT_TRUE(w.Header().All().empty());
}

// The exact bytes after the cookie's value, of a login's cookie and of the
// line that expires it, for each combination of attributes.
TEST(CookieStoreAttributesTest, SetCookieLinesEndWithTheAttributesInOrder) {
  const std::string login_tail = "; Path=/; Expires=Fri, 15 Jan 2027 10:00:00 GMT; Max-Age=2592000";
  const std::string expire_line =
      "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  struct Case {
    CookieAttributes attributes;
    std::string suffix;
  };
  const Case cases[] = {
      {{}, ""},
      {{.http_only = true}, "; HttpOnly"},
      {{.secure = true}, "; Secure"},
      {{.same_site = SameSite::kLax}, "; SameSite=Lax"},
      {{.same_site = SameSite::kStrict}, "; SameSite=Strict"},
      {{.http_only = true, .secure = true, .same_site = SameSite::kNone},
       "; HttpOnly; Secure; SameSite=None"},
      {{.secure = true, .same_site = SameSite::kStrict}, "; Secure; SameSite=Strict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const CookieStore store(kKey, CookieOptions{.attributes = c.attributes},
                            [] { return kSaveTime; });
    http::Request r;
    http::ResponseWriter saved;
    ASSERT_TRUE(store.Save(r, saved, Session{std::string(kName), {}}).has_value());
    const std::string line(saved.Header().Get("Set-Cookie"));
    // Signing at the same time with a bare codec under the same key must give the same value, so
    // the line can be compared whole.
    const std::string value = Codec(kKey).Sign(kName, {}, kSaveTime).value();
    EXPECT_EQ(line, "brambleheath=" + value + login_tail + c.suffix);

    http::ResponseWriter expired;
    store.Expire(expired, kName);
    ASSERT_EQ(expired.Header().All().size(), 1u);
    EXPECT_EQ(expired.Header().Get("Set-Cookie"), expire_line + c.suffix);
    EXPECT_FALSE(expired.wrote_header());
  }
}

// Expiring needs no key: a store without one still clears the cookie.
TEST(CookieStoreAttributesTest, ExpireNeedsNoKey) {
  // No clock is given here, and Expire never reads one, so the output does not depend on the time.
  const CookieStore store("", CookieOptions{.attributes = {.http_only = true}});
  http::ResponseWriter w;
  store.Expire(w, kName);
  EXPECT_EQ(w.Header().Get("Set-Cookie"),
            "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly");
}

TEST(CookieStoreAttributesTest, ParseSameSiteTakesExactSpellings) {
  // Spellings must match exactly; wrong case, surrounding blanks and "Unset" all give no value,
  // while "" gives kUnset.
  const std::pair<std::string_view, std::optional<SameSite>> cases[] = {
      {"", SameSite::kUnset},    {"Lax", SameSite::kLax}, {"Strict", SameSite::kStrict},
      {"None", SameSite::kNone}, {"lax", std::nullopt},   {"STRICT", std::nullopt},
      {" Lax", std::nullopt},    {"none ", std::nullopt}, {"Unset", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseSameSite(text), want);
  }
}

// After a key change with the old key kept as a previous key, the store reads
// cookies of both keys and issues cookies under the new key only.
TEST(CookieStoreKeyTest, PreviousKeysVerifyAndTheKeySigns) {
  const CookieStore old_store("old-key", [] { return kSaveTime; });
  const CookieStore other_store("other-key", [] { return kSaveTime; });
  // Previous keys only verify and are tried after the key; "other-key" is in neither place and so
  // never verifies.
  const CookieStore store("new-key", CookieOptions{.previous_keys = {"older-key", "old-key"}},
                          [] { return kSaveTime; });
  const Session user{std::string(kName), {{"user_id", std::int64_t{42}}}};
  // Returns the name=value part of the line a given store sets for the same session at kSaveTime.
  auto cookie_of = [&](const CookieStore& s) {
    http::Request r;
    http::ResponseWriter w;
    EXPECT_TRUE(s.Save(r, w, user).has_value());
    const std::string line(w.Header().Get("Set-Cookie"));
    return line.substr(0, line.find(';'));
  };

  http::Request old_cookie;
  old_cookie.headers.Add("Cookie", cookie_of(old_store));
  auto got = store.Get(old_cookie, kName);
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_EQ(got.session->values, user.values);

  http::Request other_cookie;
  other_cookie.headers.Add("Cookie", cookie_of(other_store));
  auto refused = store.Get(other_cookie, kName);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->Text(), "tpcookie: the value is not valid");

  // The new cookie is signed under the new key: the old store refuses it.
  http::Request new_cookie;
  new_cookie.headers.Add("Cookie", cookie_of(store));
  // The store's cookie equals one signed with "new-key", showing the previous keys are never used
  // for signing.
  EXPECT_EQ(new_cookie.headers.Get("Cookie"),
            "brambleheath=" + Codec("new-key").Sign(kName, user.values, kSaveTime).value());
  auto by_old = old_store.Get(new_cookie, kName);
  ASSERT_TRUE(by_old.error.has_value());
  EXPECT_EQ(by_old.error->Text(), "tpcookie: the value is not valid");
}

}  // namespace
}  // namespace tallyport::session
