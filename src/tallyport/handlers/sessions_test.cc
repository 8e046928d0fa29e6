// Login and logout through the server, on an in-memory store and login
// throttle: the replies, the one password comparison, the re-hash, the
// throttle, and the cookies a login meets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "password/bcrypt.h"
#include "tallyport/handler_test_support.h"
#include "tallyport/metrics.h"

namespace tallyport::handler_test {
namespace {

using SessionsTest = HandlerTest;

TEST_F(SessionsTest, LoginAndWhoami) {
  std::string cookie = LoginCookie("me@example.com");
  Reply who = Do("GET", "/private/whoami", "", {cookie});
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, "{\"id\":1,\"email\":\"me@example.com\"}\n");
  EXPECT_FALSE(who.Header("Set-Cookie").has_value());

  Reply login = Do("POST", "/sessions", R"({"email":"me@example.com","password":"secret-pw"})");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "");
  EXPECT_FALSE(login.Header("Content-Type").has_value());
  EXPECT_EQ(login.Count("Set-Cookie"), 1);
  EXPECT_NE(login.Header("Set-Cookie")->find("; Path=/; Expires="), std::string::npos);
}

TEST_F(SessionsTest, LoginFailures) {
  LoginCookie("me@example.com");
  const std::string wrong = R"({"error":"incorrect email or password"})"
                            "\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"email":"nobody@example.com","password":"secret-pw"})", 401, wrong},
      {R"({"email":"me@example.com","password":"wrong-pw"})", 401, wrong},
      {"{}", 401, wrong},
      {"[", 400, "{\"error\":\"unexpected EOF\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/sessions", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }

  store_.repo.FailCalls({1});
  Reply r = Do("POST", "/sessions", R"({"email":"me@example.com","password":"secret-pw"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, wrong);
}

// Login makes exactly one comparison for every request whose body it can
// read: against the stored hash, or for an address it cannot find, whatever
// the reason, against a dummy hash of the configured cost.
TEST_F(SessionsTest, LoginComparesOnceWhateverTheAddress) {
  std::mutex mu;
  std::vector<std::string> compared;  // the hash of each comparison
  passwords_ =
      password::PasswordHasher::Inline(5, [&](password::PasswordHasher::Op op,
                                              std::string_view hash, std::chrono::nanoseconds) {
        if (op != password::PasswordHasher::Op::kCompare) return;
        std::lock_guard lock(mu);
        compared.emplace_back(hash);
      }).value();
  Build("test-session-key");
  const model::User me = store_.repo.Add("me@example.com", "secret-pw", 5);

  enum class Against { kNothing, kStored, kDummy };
  struct Case {
    std::string name;
    std::string body;
    std::set<int> failing_calls;
    int status;
    Against against;
  };
  const Case cases[] = {
      {"unknown address",
       R"({"email":"nobody@example.com","password":"secret-pw"})",
       {},
       401,
       Against::kDummy},
      {"zero byte in the address",
       R"({"email":"me@example.com\u0000","password":"secret-pw"})",
       {},
       401,
       Against::kDummy},
      {"no members", "{}", {}, 401, Against::kDummy},
      {"database down",
       R"({"email":"me@example.com","password":"secret-pw"})",
       {1},
       401,
       Against::kDummy},
      {"wrong password",
       R"({"email":"me@example.com","password":"wrong-pw"})",
       {},
       401,
       Against::kStored},
      {"right password",
       R"({"email":"me@example.com","password":"secret-pw"})",
       {},
       200,
       Against::kStored},
      {"unreadable body", "{", {}, 400, Against::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      compared.clear();
    }
    store_.repo.FailCalls(c.failing_calls);
    Reply r = Do("POST", "/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::lock_guard lock(mu);
    if (c.against == Against::kNothing) {
      EXPECT_TRUE(compared.empty());
      continue;
    }
    ASSERT_EQ(compared.size(), 1u);
    if (c.against == Against::kStored) {
      EXPECT_EQ(compared[0], me.EncryptedPassword);
    } else {
      EXPECT_NE(compared[0], me.EncryptedPassword);
      EXPECT_EQ(password::BcryptCost(compared[0]), 5) << compared[0];
    }
  }
}

// A successful login stores a new hash at the configured cost when the
// stored one has another cost, lower or higher; nothing else changes a hash,
// and a failure to store it leaves the login as it is.
TEST_F(SessionsTest, LoginRehashesHashesOfOtherCosts) {
  std::atomic<int> hashed{0};
  passwords_ = CountingHasher(6, password::PasswordHasher::Op::kHash, hashed);
  Build("test-session-key");
  const std::string pw72(72, 'p');
  struct Case {
    std::string name;
    int stored_cost;
    std::string password;  // registered
    std::string login;     // sent at login
    std::set<int> failing_calls;
    int status;
    bool upgraded;
  };
  // A login's calls: 1 finds the user, 2 stores the new hash.
  const Case cases[] = {
      {"lower cost", 4, "secret-pw", "secret-pw", {}, 200, true},
      {"lower cost, wrong password", 4, "secret-pw", "wrong-pw", {}, 401, false},
      {"configured cost", 6, "secret-pw", "secret-pw", {}, 200, false},
      {"higher cost", 7, "secret-pw", "secret-pw", {}, 200, true},
      // Bytes past the 72nd take no part in either hash.
      {"longer than 72 bytes", 4, pw72, pw72 + "-tail", {}, 200, true},
      {"storing fails", 4, "secret-pw", "secret-pw", {2}, 200, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "u" + std::to_string(++n) + "@example.com";
    const model::User u = store_.repo.Add(email, c.password, c.stored_cost);
    hashed = 0;
    store_.repo.FailCalls(c.failing_calls);
    Reply r =
        Do("POST", "/sessions", R"({"email":")" + email + R"(","password":")" + c.login + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Count("Set-Cookie"), c.status == 200 ? 1 : 0);
    const std::string now = store_.repo.StoredHash(u.ID);
    if (!c.upgraded) {
      EXPECT_EQ(now, u.EncryptedPassword);
      EXPECT_EQ(hashed.load(), c.status == 200 && c.stored_cost != 6 ? 1 : 0);
      continue;
    }
    EXPECT_EQ(hashed.load(), 1);
    EXPECT_EQ(password::BcryptCost(now), 6) << now;
    EXPECT_TRUE(password::BcryptCompare(now, c.password));
    EXPECT_TRUE(password::BcryptCompare(now, c.login));
    EXPECT_FALSE(password::BcryptCompare(now, "wrong-pw"));
    // A second login finds the hash at the configured cost.
    hashed = 0;
    EXPECT_EQ(
        Do("POST", "/sessions", R"({"email":")" + email + R"(","password":")" + c.login + R"("})")
            .status,
        200);
    EXPECT_EQ(hashed.load(), 0);
    EXPECT_EQ(store_.repo.StoredHash(u.ID), now);
  }
}

// With limits set, every login claims an attempt for its address before
// its password work; the attempt that reaches the limit bans the address,
// whose logins then answer 429 with Retry-After and no password work,
// whether a user has the address or not. A 200 takes back what its claim
// counted; a 400 claims nothing.
TEST_F(SessionsTest, LoginThrottleCountsBansAndClears) {
  std::atomic<int> compared{0};
  passwords_ = CountingHasher(4, password::PasswordHasher::Op::kCompare, compared);
  Build("test-session-key");
  FakeThrottle throttle(store_.repo,
                        {3, std::chrono::minutes(10), std::chrono::milliseconds(90'500)});
  srv_->SetLoginThrottle(&throttle);
  store_.repo.Add("me@example.com", "secret-pw", 4);

  const std::string wrong = "{\"error\":\"incorrect email or password\"}\n";
  const std::string banned = "{\"error\":\"too many failed logins\"}\n";
  const std::vector<std::string> lookup = {"Claim"};
  const std::vector<std::string> cleared = {"Claim", "Clear"};
  struct Step {
    std::string body;
    int status;
    std::string reply;
    std::string retry_after;  // "" when absent
    int compares;
    std::vector<std::string> calls;
  };
  auto body = [](std::string_view email, std::string_view password) {
    return "{\"email\":\"" + std::string(email) + "\",\"password\":\"" + std::string(password) +
           "\"}";
  };
  const Step steps[] = {
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      {body("me@example.com", "secret-pw"), 200, "", "", 1, cleared},
      {"{\"email\":\"me@example.com\"", 400, "{\"error\":\"unexpected EOF\"}\n", "", 0, {}},
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      // The third attempt bans the address as it is claimed; it still
      // compares its own password.
      {body("me@example.com", "wrong-pw"), 401, wrong, "", 1, lookup},
      // Banned, also with the right password: no comparison, nothing counted.
      {body("me@example.com", "secret-pw"), 429, banned, "91", 0, lookup},
      {body("me@example.com", "wrong-pw"), 429, banned, "91", 0, lookup},
      // An address that no user has goes the same way, and a variant of the
      // owner's address is another address.
      {body("nobody@example.com", "x"), 401, wrong, "", 1, lookup},
      {body("nobody@example.com", "x"), 401, wrong, "", 1, lookup},
      {body("nobody@example.com", "x"), 401, wrong, "", 1, lookup},
      {body("nobody@example.com", "x"), 429, banned, "91", 0, lookup},
      {body("Me@example.com", "secret-pw"), 401, wrong, "", 1, lookup},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(std::to_string(i) + ": " + step.body);
    store_.repo.FailCalls({});
    compared = 0;
    Reply r = Do("POST", "/sessions", step.body);
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.body, step.reply);
    EXPECT_EQ(r.Header("Retry-After").value_or(""), step.retry_after);
    EXPECT_EQ(r.Count("Set-Cookie"), step.status == 200 ? 1 : 0);
    EXPECT_EQ(compared.load(), step.compares);
    EXPECT_EQ(store_.repo.Calls(), step.calls);
  }
}

// Without limits the login reads the user exactly as it always has, and
// nothing else, however often it fails.
TEST_F(SessionsTest, UnregulatedLoginsOnlyLookUpTheUser) {
  store_.repo.Add("me@example.com", "secret-pw", 4);
  const std::vector<std::string> only = {"FindByEmail"};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    store_.repo.FailCalls({});
    const bool last = i == 11;
    Reply r = Do("POST", "/sessions",
                 last ? R"({"email":"me@example.com","password":"secret-pw"})"
                      : R"({"email":"me@example.com","password":"wrong-pw"})");
    EXPECT_EQ(r.status, last ? 200 : 401);
    EXPECT_EQ(store_.repo.Calls(), only);
  }
}

// A claim that cannot be taken fails its login's lookup with it: 401 after
// the dummy comparison, never 429 and never a comparison with the stored
// hash. A clear that cannot be written leaves the attempt counted and the
// login as it is. The metrics count both.
TEST_F(SessionsTest, ThrottleStoreFailures) {
  Metrics metrics;
  srv_->SetMetrics(&metrics);
  FakeThrottle throttle(store_.repo, {2, std::chrono::minutes(10), std::chrono::minutes(1)});
  srv_->SetLoginThrottle(&throttle);
  store_.repo.Add("me@example.com", "secret-pw", 4);
  const std::string right = R"({"email":"me@example.com","password":"secret-pw"})";
  const std::string wrong = R"({"email":"me@example.com","password":"wrong-pw"})";
  struct Case {
    std::string name;
    std::string body;
    std::set<int> failing_calls;
    int status;
    std::vector<std::string> calls;
    std::string metrics;  // failures/refusals/claim errors/clear errors after the case
  };
  const Case cases[] = {
      {"failure counted", wrong, {}, 401, {"Claim"}, "1/0/0/0"},
      // The second claim banned the address; the clear that would lift it
      // fails, and the address stays banned.
      {"clear not written", right, {2}, 200, {"Claim", "Clear"}, "1/0/0/1"},
      {"banned", right, {}, 429, {"Claim"}, "1/1/0/1"},
      {"claim not taken", right, {1}, 401, {"Claim"}, "1/1/1/1"},
  };
  auto value = [&metrics](std::string_view series) {
    const std::string text = metrics.Render(nullptr);
    const auto at = text.find("\n" + std::string(series) + " ");
    if (at == std::string::npos) return std::string("?");
    const auto from = at + series.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.repo.FailCalls(c.failing_calls);
    Reply r = Do("POST", "/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(store_.repo.Calls(), c.calls);
    EXPECT_EQ(value("tallyport_login_failures_total") + "/" +
                  value("tallyport_login_refusals_total") + "/" +
                  value("tallyport_login_throttle_errors_total{op=\"read\"}") + "/" +
                  value("tallyport_login_throttle_errors_total{op=\"write\"}"),
              c.metrics);
  }
}

// A login that carries a cookie the service cannot read goes on as if it
// carried none: the client gets a fresh cookie instead of being locked out
// until the old one expires.
TEST_F(SessionsTest, LoginReplacesAnUnreadableCookie) {
  LoginCookie("other@example.com");  // user 1
  LoginCookie("r@example.com");      // user 2
  const std::int64_t now = std::time(nullptr);
  const session::Codec key("test-session-key");
  const session::Values user1{{"user_id", std::int64_t{1}}};
  std::string frame = session::Base64UrlDecode(key.Sign(kSessionName, user1, now).value()).value();
  frame[0] ^= 1;  // one byte of the issue time
  const std::string body = R"({"email":"r@example.com","password":"secret-pw"})";
  struct Case {
    std::string name;
    std::string cookie_line;
  };
  const Case cases[] = {
      {"other key",
       "brambleheath=" + session::Codec("retired-key").Sign(kSessionName, user1, now).value()},
      {"tampered", "brambleheath=" + session::Base64UrlEncode(frame)},
      {"expired", "brambleheath=" + key.Sign(kSessionName, user1, now - 2592001 - 1).value()},
      {"not base64url", "brambleheath=ab+d"},
      {"too long", "brambleheath=" + std::string(4097, 'A')},
      {"another user's valid cookie", "brambleheath=" + key.Sign(kSessionName, user1, now).value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply login = Do("POST", "/sessions", body, {"Cookie: " + c.cookie_line});
    EXPECT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body, "");
    ASSERT_EQ(login.Count("Set-Cookie"), 1);
    const std::string set = *login.Header("Set-Cookie");
    const std::string value = set.substr(13, set.find(';') - 13);
    auto values = key.Verify(kSessionName, value, now);
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    EXPECT_EQ(*values, (session::Values{{"user_id", std::int64_t{2}}}));

    // Wrong credentials with the same cookie: refused before the cookie is read.
    Reply wrong = Do("POST", "/sessions", R"({"email":"r@example.com","password":"bad-pw!"})",
                     {"Cookie: " + c.cookie_line});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, "{\"error\":\"incorrect email or password\"}\n");
    EXPECT_FALSE(wrong.Header("Set-Cookie").has_value());
  }
}

TEST_F(SessionsTest, EmptySessionKeyRefusesSessions) {
  Build("");
  std::string body = R"({"email":"k@example.com","password":"secret-pw"})";
  EXPECT_EQ(Do("POST", "/users", body).status, 201);
  Reply login = Do("POST", "/sessions", body);
  EXPECT_EQ(login.status, 500);
  EXPECT_NE(login.body.find("hash key is not set"), std::string::npos) << login.body;
  EXPECT_FALSE(login.Header("Set-Cookie").has_value());
  EXPECT_EQ(Do("GET", "/private/whoami").status, 401);
  EXPECT_EQ(Do("GET", "/private/whoami", "", {"Cookie: brambleheath=abcd"}).status, 500);
  // A cookie sent along changes nothing: without a key there is no session.
  Reply with_cookie = Do("POST", "/sessions", body, {"Cookie: brambleheath=abcd"});
  EXPECT_EQ(with_cookie.status, 500);
  EXPECT_EQ(with_cookie.body, "{\"error\":\"tpcookie: hash key is not set\"}\n");
  EXPECT_FALSE(with_cookie.Header("Set-Cookie").has_value());
}

// DELETE /sessions exists only when logout is configured; it expires the
// cookie, with the login cookie's attributes, whatever the request carries.
TEST_F(SessionsTest, Logout) {
  const std::string cookie = LoginCookie("l@example.com");
  Reply off = Do("DELETE", "/sessions", "", {cookie});
  EXPECT_EQ(off.status, 405);
  EXPECT_EQ(off.body, "");
  EXPECT_TRUE(off.headers.empty());

  const std::string expire =
      "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  struct Case {
    std::string name;
    std::string key;
    session::CookieAttributes attributes;
    std::vector<std::string> headers;
    std::string set_cookie;
  };
  const Case cases[] = {
      {"with the session cookie", "test-session-key", {}, {cookie}, expire},
      {"without a cookie", "test-session-key", {}, {}, expire},
      {"with a stale cookie", "another-key", {}, {cookie}, expire},
      {"with a malformed cookie", "test-session-key", {}, {"Cookie: brambleheath=ab+d"}, expire},
      {"without a key", "", {}, {cookie}, expire},
      {"with attributes",
       "test-session-key",
       {.http_only = true, .secure = true, .same_site = session::SameSite::kLax},
       {cookie},
       expire + "; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.key, {.attributes = c.attributes}, {.session_logout = true});
    Reply r = Do("DELETE", "/sessions", "", c.headers);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    ASSERT_EQ(r.Count("Set-Cookie"), 1);
    EXPECT_EQ(*r.Header("Set-Cookie"), c.set_cookie);
    EXPECT_EQ(r.Header("X-Request-Id").value_or("").size(), 36u);
  }

  // The other routes are as before: login still answers on POST, and GET
  // is still no method of /sessions.
  Build("test-session-key", {}, {.session_logout = true});
  EXPECT_EQ(Do("POST", "/sessions", R"({"email":"l@example.com","password":"secret-pw"})").status,
            200);
  EXPECT_EQ(Do("GET", "/sessions").status, 405);
}

}  // namespace
}  // namespace tallyport::handler_test
