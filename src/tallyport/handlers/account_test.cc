// The account's own operations through the server, on an in-memory store
// and login throttle: revocation of sessions by generation at the gate, the
// password change, the sign-out everywhere and the deletion, their refusals
// in order, and the routes and cookies without account management.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "tallyport/handler_test_support.h"

namespace tallyport::handler_test {
namespace {

constexpr std::string_view kExpired =
    "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
const std::string kUnauthenticated = "{\"error\":\"not authenticated\"}\n";

class AccountTest : public HandlerTest {
 protected:
  void SetUp() override { Build("test-session-key", {}, {.account_management = true}); }

  int Whoami(const std::string& cookie) {
    return Do("GET", "/private/whoami", "", {cookie}).status;
  }

  // Logs in once more; the "Cookie" header line.
  std::string Login(const std::string& email, const std::string& password = "secret-pw") {
    Reply r = Do("POST", "/sessions", Body(email, password));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string set = r.Header("Set-Cookie").value_or("");
    return "Cookie: " + set.substr(0, set.find(';'));
  }

  // The values of the session cookie a reply sets.
  session::Values CookieValues(const Reply& r) {
    const std::string set = r.Header("Set-Cookie").value_or("");
    const std::string value = set.substr(13, set.find(';') - 13);
    auto values =
        session::Codec("test-session-key").Verify(kSessionName, value, std::time(nullptr));
    EXPECT_TRUE(values.has_value()) << set;
    return values.value_or(session::Values{});
  }

  static std::string Body(std::string_view email, std::string_view password) {
    return "{\"email\":\"" + std::string(email) + "\",\"password\":\"" + std::string(password) +
           "\"}";
  }
};

// A login writes the user's generation beside user_id; a sign-out
// everywhere ends every session issued before it, the one it came with
// included, and none issued after; a cookie without a generation (issued
// before account management) counts as generation 0.
TEST_F(AccountTest, SignOutEverywhereRevokesExactlyTheEarlierSessions) {
  const std::string a = LoginCookie("me@example.com");
  const std::string b = Login("me@example.com");
  const std::string other = LoginCookie("other@example.com");
  Reply login = Do("POST", "/sessions", Body("me@example.com", "secret-pw"));
  EXPECT_EQ(CookieValues(login), (session::Values{{"user_id", std::int64_t{1}},
                                                  {"session_generation", std::int64_t{0}}}));
  const std::string before_feature =
      "Cookie: brambleheath=" +
      session::Codec("test-session-key")
          .Sign(kSessionName, {{"user_id", std::int64_t{1}}}, std::time(nullptr))
          .value();
  ASSERT_EQ(Whoami(before_feature), 200);

  Reply out = Do("DELETE", "/private/sessions", "", {a});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.Header("Set-Cookie"), kExpired);
  for (const std::string& revoked : {a, b, before_feature}) {
    Reply r = Do("GET", "/private/whoami", "", {revoked});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthenticated);
  }
  EXPECT_EQ(Whoami(other), 200);  // another user's sessions stay
  const std::string after = Login("me@example.com");
  EXPECT_EQ(Whoami(after), 200);
  EXPECT_EQ(Do("DELETE", "/private/sessions", "", {a}).status, 401);  // revoked already
  EXPECT_EQ(Whoami(after), 200);
}

// Refusals of a password change in their order: the gate, the reader, the
// new password's rules, then the current password; nothing changes until
// all pass.
TEST_F(AccountTest, PasswordChangeRefusals) {
  const std::string cookie = LoginCookie("me@example.com");
  const std::string long_password(73, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"no session",
       {},
       R"({"password":"secret-pw","new_password":"brand-new"})",
       401,
       kUnauthenticated},
      {"not JSON", {cookie}, "[", 400, "{\"error\":\"unexpected EOF\"}\n"},
      {"no new password",
       {cookie},
       R"({"password":"secret-pw"})",
       422,
       "{\"error\":\"new_password: cannot be blank.\"}\n"},
      {"short, and the current one wrong",
       {cookie},
       R"({"password":"wrong-pw","new_password":"short"})",
       422,
       "{\"error\":\"new_password: the length must be between 6 and 100.\"}\n"},
      {"over 72 bytes",
       {cookie},
       R"({"password":"secret-pw","new_password":")" + long_password + "\"}",
       422,
       "{\"error\":\"bcrypt: password length exceeds 72 bytes\"}\n"},
      {"wrong current password",
       {cookie},
       R"({"password":"wrong-pw","new_password":"brand-new"})",
       403,
       "{\"error\":\"incorrect password\"}\n"},
      {"members in other case",
       {cookie},
       R"({"PASSWORD":"wrong-pw","New_Password":"brand-new"})",
       403,
       "{\"error\":\"incorrect password\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("PUT", "/private/password", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
  }
  EXPECT_EQ(Whoami(cookie), 200);
  EXPECT_EQ(Do("POST", "/sessions", Body("me@example.com", "secret-pw")).status, 200);
}

// A password change answers with a cookie of the new generation; every
// other session, the one it came with included, is refused from then on;
// only the new password logs in.
TEST_F(AccountTest, PasswordChangeEndsTheOtherSessions) {
  const std::string cookie = LoginCookie("me@example.com");
  const std::string elsewhere = Login("me@example.com");
  Reply r = Do("PUT", "/private/password", R"({"password":"secret-pw","new_password":"brand-new"})",
               {cookie});
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  ASSERT_EQ(r.Count("Set-Cookie"), 1);
  EXPECT_NE(r.Header("Set-Cookie")->find("; Path=/; Expires="), std::string::npos);
  EXPECT_EQ(CookieValues(r), (session::Values{{"user_id", std::int64_t{1}},
                                              {"session_generation", std::int64_t{1}}}));
  const std::string set = *r.Header("Set-Cookie");
  EXPECT_EQ(Whoami("Cookie: " + set.substr(0, set.find(';'))), 200);
  EXPECT_EQ(Whoami(cookie), 401);
  EXPECT_EQ(Whoami(elsewhere), 401);
  EXPECT_EQ(Do("POST", "/sessions", Body("me@example.com", "secret-pw")).status, 401);
  EXPECT_EQ(Whoami(Login("me@example.com", "brand-new")), 200);
}

// With logins regulated, a wrong current password counts as a failed login
// of the address; once it is banned, a change or a deletion is refused with
// 429 before any password work, even with the right password.
TEST_F(AccountTest, WrongCurrentPasswordsCountTowardTheBan) {
  std::atomic<int> compared{0};
  passwords_ = CountingHasher(4, password::PasswordHasher::Op::kCompare, compared);
  Build("test-session-key", {}, {.account_management = true});
  FakeThrottle throttle(store_.repo, {2, std::chrono::minutes(10), std::chrono::seconds(60)});
  srv_->SetLoginThrottle(&throttle);
  const std::string cookie = LoginCookie("me@example.com");
  compared = 0;
  const std::string wrong = R"({"password":"wrong-pw","new_password":"brand-new"})";
  EXPECT_EQ(Do("PUT", "/private/password", wrong, {cookie}).status, 403);
  EXPECT_EQ(Do("DELETE", "/private/user", R"({"password":"wrong-pw"})", {cookie}).status, 403);
  EXPECT_EQ(compared, 2);
  for (const auto& [method, target, body] :
       {std::tuple{"PUT", "/private/password",
                   std::string(R"({"password":"secret-pw","new_password":"brand-new"})")},
        std::tuple{"DELETE", "/private/user", std::string(R"({"password":"secret-pw"})")}}) {
    SCOPED_TRACE(target);
    Reply r = Do(method, target, body, {cookie});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "{\"error\":\"too many failed logins\"}\n");
    EXPECT_EQ(r.Header("Retry-After"), "60");
  }
  EXPECT_EQ(compared, 2);
  EXPECT_EQ(Whoami(cookie), 200);
  // The new password's 422 comes before the ban's 429.
  EXPECT_EQ(
      Do("PUT", "/private/password", R"({"password":"secret-pw","new_password":"x"})", {cookie})
          .status,
      422);
}

// A deletion needs the current password; afterwards the cookie is refused
// and the address registers again as a new user.
TEST_F(AccountTest, DeleteTheAccount) {
  const std::string cookie = LoginCookie("me@example.com");
  const std::string other = LoginCookie("other@example.com");
  EXPECT_EQ(Do("DELETE", "/private/user", R"({"password":"wrong-pw"})", {cookie}).status, 403);
  EXPECT_EQ(Do("DELETE", "/private/user", "{", {cookie}).status, 400);
  EXPECT_EQ(Do("DELETE", "/private/user", R"({"password":"secret-pw"})").status, 401);
  EXPECT_EQ(Whoami(cookie), 200);

  Reply r = Do("DELETE", "/private/user", R"({"password":"secret-pw"})", {cookie});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Set-Cookie"), kExpired);
  EXPECT_EQ(Whoami(cookie), 401);
  EXPECT_EQ(Whoami(other), 200);
  EXPECT_EQ(Do("POST", "/sessions", Body("me@example.com", "secret-pw")).status, 401);
  Reply again = Do("POST", "/users", Body("me@example.com", "secret-pw"));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, "{\"id\":3,\"email\":\"me@example.com\"}\n");
}

// A store that fails: the operation answers 500 with its error and changes
// nothing the client can see.
TEST_F(AccountTest, StoreFailures) {
  const std::string cookie = LoginCookie("me@example.com");
  struct Case {
    std::string method, target, body;
    int failing_call;  // the store call that fails, counted from the gate's Find
  };
  const Case cases[] = {
      {"DELETE", "/private/sessions", "", 2},
      {"PUT", "/private/password", R"({"password":"secret-pw","new_password":"brand-new"})", 2},
      {"DELETE", "/private/user", R"({"password":"secret-pw"})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    store_.repo.FailCalls({c.failing_call});
    Reply r = Do(c.method, c.target, c.body, {cookie});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"" + kDialError.Text() + "\"}\n");
    EXPECT_FALSE(r.Header("Set-Cookie").has_value());
    store_.repo.FailCalls({});
    EXPECT_EQ(Whoami(cookie), 200);
  }
}

// With logins regulated, a current password whose attempt cannot be
// claimed (the throttle's statement fails) is not compared at all: 500 with
// the error, nothing changed, so failing claims never open unlimited guesses.
TEST_F(AccountTest, UncountedGuessesAreNotCompared) {
  std::atomic<int> compared{0};
  passwords_ = CountingHasher(4, password::PasswordHasher::Op::kCompare, compared);
  Build("test-session-key", {}, {.account_management = true});
  FakeThrottle throttle(store_.repo, {3, std::chrono::minutes(10), std::chrono::seconds(60)});
  srv_->SetLoginThrottle(&throttle);
  const std::string cookie = LoginCookie("me@example.com");
  compared = 0;
  for (const auto& [method, target, body] :
       {std::tuple{"PUT", "/private/password",
                   std::string(R"({"password":"secret-pw","new_password":"brand-new"})")},
        std::tuple{"DELETE", "/private/user", std::string(R"({"password":"secret-pw"})")}}) {
    SCOPED_TRACE(target);
    store_.repo.FailCalls({2});  // 1: the gate's Find; 2: the claim
    Reply r = Do(method, target, body, {cookie});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"" + kDialError.Text() + "\"}\n");
    EXPECT_EQ(store_.repo.Calls(), (std::vector<std::string>{"Find", "Claim"}));
    store_.repo.FailCalls({});
  }
  EXPECT_EQ(compared, 0);
  EXPECT_EQ(Whoami(cookie), 200);
}

// Without account management the routes are not there, and a login's
// cookie carries user_id alone, as it always has.
TEST_F(AccountTest, OffByDefault) {
  Build("test-session-key");
  const std::string cookie = LoginCookie("me@example.com");
  EXPECT_EQ(Do("PUT", "/private/password", "{}", {cookie}).status, 404);
  EXPECT_EQ(Do("DELETE", "/private/sessions", "", {cookie}).status, 404);
  EXPECT_EQ(Do("DELETE", "/private/user", "{}", {cookie}).status, 404);
  Reply login = Do("POST", "/sessions", Body("me@example.com", "secret-pw"));
  EXPECT_EQ(CookieValues(login), (session::Values{{"user_id", std::int64_t{1}}}));
}

}  // namespace
}  // namespace tallyport::handler_test
