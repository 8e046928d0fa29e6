// The authentication gate and GET /private/whoami through the server, on an
// in-memory store: the cookies a client could present.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "session/codec.h"
#include "tallyport/handler_test_support.h"

namespace tallyport::handler_test {
namespace {

using WhoamiTest = HandlerTest;

TEST_F(WhoamiTest, GateRefusals) {
  std::string cookie = LoginCookie("gone@example.com");
  const std::string not_auth = "{\"error\":\"not authenticated\"}\n";

  // With no cookie the gate refuses with 401. The Origin header still gets the wildcard
  // allow-origin header on that refusal.
  Reply none = Do("GET", "/private/whoami", "", {"Origin: http://x.example"});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, not_auth);
  EXPECT_EQ(none.Header("Access-Control-Allow-Origin").value_or(""), "*");

  // When the store fails while looking up the cookie's user, the gate answers 401, not a store
  // error. Once the user is removed, the same valid cookie also gets 401.
  store_.repo.FailCalls({1});  // finding the cookie's user
  EXPECT_EQ(Do("GET", "/private/whoami", "", {cookie}).status, 401);
  store_.repo.Remove(1);
  Reply removed = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(removed.status, 401);
  EXPECT_EQ(removed.body, not_auth);

  // A cookie signed under another key fails verification: 500 with the
  // store's text.
  Build("another-key");
  Reply forged = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(forged.status, 500);
  EXPECT_NE(forged.body.find("the value is not valid"), std::string::npos) << forged.body;
}

// Cookies as a client could present them, made with the service's own key
// unless a case says otherwise.
TEST_F(WhoamiTest, CookieVariants) {
  // Logs in a first user, so the store holds id 1, which the hand-signed cookies below name.
  LoginCookie("c@example.com");  // user 1
  const std::int64_t now = std::time(nullptr);
  session::Codec good("test-session-key");
  session::Codec other("another-key");
  const session::Values user1{{"user_id", std::int64_t{1}}};
  // sign builds a cookie value for a given codec, values, issue time and cookie name; value()
  // assumes signing succeeds.
  auto sign = [&](const session::Codec& c, const session::Values& v, std::int64_t t,
                  std::string_view name = "brambleheath") { return c.Sign(name, v, t).value(); };
  const std::string valid = sign(good, user1, now);
  // Decodes the valid cookie, flips the low bit of its last byte, and encodes it again, leaving a
  // well-formed value whose tag no longer matches.
  std::string frame = session::Base64UrlDecode(valid).value();
  frame[frame.size() - 1] ^= 1;  // one byte of the tag
  const std::string tampered = session::Base64UrlEncode(frame);

  const std::string ok = "{\"id\":1,\"email\":\"c@example.com\"}\n";
  const std::string p(session::kErrorPrefix);
  struct Case {
    std::string name;
    std::string cookie_line;
    int status;
    std::string body;
  };
  // The age limit is 2592000 seconds: one second inside it is accepted, and two seconds past it is
  // expired, while future issue times pass. Failed verification answers 500 with the codec's
  // prefixed text, and the cookie name is bound into the signature. A value with a backslash, or
  // one whose user_id is missing or not an integer, is treated as no login (401). An unparsable
  // first cookie is skipped in favour of a later valid one.
  const Case cases[] = {
      {"valid", "brambleheath=" + valid, 200, ok},
      {"quoted", "brambleheath=\"" + valid + "\"", 200, ok},
      {"issued exactly 30 days ago", "brambleheath=" + sign(good, user1, now - 2592000 + 1), 200,
       ok},
      {"issued in the future", "brambleheath=" + sign(good, user1, now + 86400), 200, ok},
      {"expired", "brambleheath=" + sign(good, user1, now - 2592001 - 1), 500,
       "{\"error\":\"" + p + "expired timestamp\"}\n"},
      {"tampered", "brambleheath=" + tampered, 500,
       "{\"error\":\"" + p + "the value is not valid\"}\n"},
      {"other key", "brambleheath=" + sign(other, user1, now), 500,
       "{\"error\":\"" + p + "the value is not valid\"}\n"},
      {"other cookie name", "brambleheath=" + sign(good, user1, now, "other"), 500,
       "{\"error\":\"" + p + "the value is not valid\"}\n"},
      {"too long", "brambleheath=" + std::string(4097, 'A'), 500,
       "{\"error\":\"" + p + "the value is too long\"}\n"},
      {"not base64url", "brambleheath=ab+d", 500,
       "{\"error\":\"" + p +
           "base64 decode failed - caused by: illegal base64 data at input byte 2\"}\n"},
      {"backslash counts as absent", "brambleheath=ab\\cd", 401,
       "{\"error\":\"not authenticated\"}\n"},
      {"no user id", "brambleheath=" + sign(good, {{"other", std::int64_t{1}}}, now), 401,
       "{\"error\":\"not authenticated\"}\n"},
      {"user id not an integer", "brambleheath=" + sign(good, {{"user_id", std::string("1")}}, now),
       401, "{\"error\":\"not authenticated\"}\n"},
      {"first well-formed cookie wins", "brambleheath=a\"b; brambleheath=" + valid, 200, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each cookie goes in as its own Cookie header line, and no reply, even a failure, sets a
    // cookie.
    Reply r = Do("GET", "/private/whoami", "", {"Cookie: " + c.cookie_line});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }
}

}  // namespace
}  // namespace tallyport::handler_test
