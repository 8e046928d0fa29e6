// Account management end to end: two instances of the binary on one
// database, as a user with two browsers and as someone holding a stolen
// cookie would meet them: a sign-out everywhere or a password change in one
// place ends every earlier session in the other at once, a session issued
// right after works, a wrong current password counts toward the ban, and a
// deleted account's cookie is refused while its address registers again.
// Start-up refuses a users table without the session generation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace tallyport {
namespace {

using testing::Credentials;
using testing::Instance;
using testing::MakeRequest;
using testing::Metric;
using testing::Reply;

const std::string kKeys =
    "account_management = true\nlogin_max_failures = 3\nlogin_failure_window = \"10m\"\n"
    "login_ban = \"10m\"\n";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::Env("TALLYPORT_TEST_DSN").empty()) << "run under scripts/with-test-db";
    tag_ = std::to_string(::getpid());
  }

  void Start(Instance& in, const std::string& name) {
    ASSERT_TRUE(launcher_.Start(in, {.admin = true, .extra = kKeys, .name = name})) << in.Log();
  }

  static Reply Call(const Instance& in, std::string_view method, std::string_view target,
                    std::string_view body = "", const std::string& cookie = "") {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back(cookie);
    auto r = testing::RoundTrip(in.port, MakeRequest(method, target, body, headers));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }

  // The "Cookie" header line of a reply's Set-Cookie ("" without one).
  static std::string CookieOf(const Reply& r) {
    const std::string set = r.Header("Set-Cookie").value_or("");
    return set.empty() ? "" : "Cookie: " + set.substr(0, set.find(';'));
  }

  static std::string Login(const Instance& in, const std::string& email,
                           const std::string& password) {
    Reply r = Call(in, "POST", "/sessions", Credentials(email, password));
    EXPECT_EQ(r.status, 200) << r.body;
    return CookieOf(r);
  }

  static int Whoami(const Instance& in, const std::string& cookie) {
    return Call(in, "GET", "/private/whoami", "", cookie).status;
  }

  static std::string Ops(const Instance& in, const std::string& op) {
    return Metric(in.admin, "tallyport_account_operations_total{op=\"" + op + "\"}");
  }

  std::string tag_;
  testing::Launcher launcher_;
};

TEST_F(AccountTest, TwoInstancesEndSessionsAtOnce) {
  Instance a, b;
  Start(a, "a");
  Start(b, "b");
  const std::string me = "me-" + tag_ + "@example.com";
  ASSERT_EQ(Call(a, "POST", "/users", Credentials(me, "first-pw")).status, 201);
  const std::string laptop = Login(a, me, "first-pw");
  const std::string phone = Login(b, me, "first-pw");
  ASSERT_EQ(Whoami(b, laptop), 200);
  ASSERT_EQ(Whoami(a, phone), 200);

  // Sign out everywhere on B: both sessions end on A at once; a login right
  // after works on both.
  Reply out = Call(b, "DELETE", "/private/sessions", "", phone);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.Header("Set-Cookie"),
            "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");
  EXPECT_EQ(Whoami(a, laptop), 401);
  EXPECT_EQ(Whoami(a, phone), 401);
  const std::string fresh = Login(a, me, "first-pw");
  EXPECT_EQ(Whoami(b, fresh), 200);

  // A password change on A ends the session on B; only the new password
  // logs in, on either.
  const std::string stolen = Login(b, me, "first-pw");
  Reply changed = Call(a, "PUT", "/private/password",
                       R"({"password":"first-pw","new_password":"second-pw"})", fresh);
  ASSERT_EQ(changed.status, 204) << changed.body;
  const std::string renewed = CookieOf(changed);
  EXPECT_EQ(Whoami(b, stolen), 401);
  EXPECT_EQ(Whoami(b, fresh), 401);
  EXPECT_EQ(Whoami(b, renewed), 200);
  EXPECT_EQ(Call(b, "POST", "/sessions", Credentials(me, "first-pw")).status, 401);
  EXPECT_EQ(Whoami(a, Login(b, me, "second-pw")), 200);
  EXPECT_EQ(testing::Scalar("SELECT session_generation FROM users WHERE email = $1", {me}), "2");

  // Someone with a stolen cookie guesses the current password: each guess
  // counts as a failed login of the address, through either instance, and
  // the third bans it; then even the right password is refused unchecked.
  const std::string guess = R"({"password":"guess-pw","new_password":"third-pw"})";
  EXPECT_EQ(Call(a, "PUT", "/private/password", guess, renewed).status, 403);
  EXPECT_EQ(Call(b, "DELETE", "/private/user", R"({"password":"guess-2"})", renewed).status, 403);
  Reply third = Call(a, "PUT", "/private/password", guess, renewed);
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(third.body, "{\"error\":\"incorrect password\"}\n");
  Reply banned = Call(b, "PUT", "/private/password",
                      R"({"password":"second-pw","new_password":"third-pw"})", renewed);
  EXPECT_EQ(banned.status, 429);
  EXPECT_EQ(banned.body, "{\"error\":\"too many failed logins\"}\n");
  EXPECT_TRUE(banned.Header("Retry-After").has_value());
  EXPECT_EQ(testing::Scalar("SELECT failures FROM login_failures "
                            "WHERE email_digest = sha256(convert_to($1, 'UTF8'))",
                            {me}),
            "3");
  EXPECT_EQ(Whoami(a, renewed), 200);

  EXPECT_EQ(Ops(a, "password_change"), "1");
  EXPECT_EQ(Ops(b, "revoke_sessions"), "1");
  EXPECT_EQ(Ops(a, "revoke_sessions"), "0");
}

TEST_F(AccountTest, DeletedAccountsCookieIsRefusedAndItsAddressRegistersAgain) {
  Instance a, b;
  Start(a, "a");
  Start(b, "b");
  const std::string me = "leaving-" + tag_ + "@example.com";
  Reply created = Call(a, "POST", "/users", Credentials(me, "secret-pw"));
  ASSERT_EQ(created.status, 201);
  const std::string cookie = Login(b, me, "secret-pw");
  Reply deleted = Call(a, "DELETE", "/private/user", R"({"password":"secret-pw"})", cookie);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(Whoami(b, cookie), 401);
  EXPECT_EQ(Call(b, "POST", "/sessions", Credentials(me, "secret-pw")).status, 401);
  EXPECT_EQ(testing::Scalar("SELECT count(*) FROM users WHERE email = $1", {me}), "0");
  Reply again = Call(b, "POST", "/users", Credentials(me, "secret-pw"));
  ASSERT_EQ(again.status, 201);
  EXPECT_NE(again.body, created.body);  // a new id
  EXPECT_EQ(Whoami(a, Login(a, me, "secret-pw")), 200);
  EXPECT_EQ(Ops(a, "delete"), "1");
}

// Someone holding a stolen cookie sends a burst of password changes and
// deletions with guessed current passwords through both instances at once:
// each guess is claimed as a login attempt before its comparison, so exactly
// login_max_failures guesses are compared and the rest are refused with 429.
TEST_F(AccountTest, GuessBurstWithAStolenCookieComparesAtMostTheLimit) {
  Instance a, b;
  Start(a, "burst-a");
  Start(b, "burst-b");
  const std::string me = "burst-" + tag_ + "@example.com";
  ASSERT_EQ(Call(a, "POST", "/users", Credentials(me, "secret-pw")).status, 201);
  const std::string stolen = Login(a, me, "secret-pw");
  auto compares = [&] {
    const std::string series = "tallyport_bcrypt_duration_seconds_count{op=\"compare\"}";
    return std::stoi(Metric(a.admin, series)) + std::stoi(Metric(b.admin, series));
  };
  const int before = compares();

  // Every connection is open before the first request is sent, and every
  // request is sent before the first reply is read.
  constexpr int kBurst = 80;
  std::vector<std::unique_ptr<testing::Conn>> conns;
  for (int i = 0; i < kBurst; ++i) {
    conns.push_back(std::make_unique<testing::Conn>(i % 2 == 0 ? a.port : b.port));
    ASSERT_TRUE(conns.back()->ok());
  }
  for (int i = 0; i < kBurst; ++i) {
    const std::string guess = "guess-" + std::to_string(i);
    conns[i]->Send(
        i % 4 < 2
            ? MakeRequest("PUT", "/private/password",
                          R"({"password":")" + guess + R"(","new_password":"taken-over"})",
                          {stolen})
            : MakeRequest("DELETE", "/private/user", R"({"password":")" + guess + "\"}", {stolen}));
  }
  std::map<int, int> statuses;
  for (auto& c : conns) {
    auto r = c->Read();
    ASSERT_TRUE(r.has_value());
    ++statuses[r->status];
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{403, 3}, {429, kBurst - 3}}));
  EXPECT_EQ(compares() - before, 3);
  EXPECT_EQ(Whoami(b, stolen), 200);  // nothing changed
  EXPECT_EQ(Call(b, "POST", "/sessions", Credentials(me, "secret-pw")).status, 429);
}

// A database made before account management: with the key the service
// stops at start-up naming the migration it lacks, first the session
// generation's, then the failed-login table's (a deletion clears it);
// without the key, or once both are there, it starts.
TEST_F(AccountTest, MissingMigrationStopsStartUp) {
  const std::string schema = "old" + tag_;
  testing::Query("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema +
                 "; CREATE TABLE " + schema +
                 ".users (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, email text NOT NULL, "
                 "encrypted_password text NOT NULL); SELECT 1");
  const std::string dsn = testing::Env("TALLYPORT_TEST_DSN") + " options=-csearch_path=" + schema;
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  struct Step {
    std::string before;  // SQL run first, "" for none
    std::string fatal;   // the pattern of the fatal line, "" when it starts
  };
  const Step steps[] = {
      {"", R"(account_management needs the users table's session_generation column: apply )"
           R"(db/migrations/002_session_generation\.sql \(ERROR: column "session_generation" )"
           R"(does not exist .*\(SQLSTATE 42703\)\)\n)"},
      {"ALTER TABLE " + schema + ".users ADD COLUMN session_generation bigint NOT NULL DEFAULT 0",
       R"(account_management needs the login_failures table: apply )"
       R"(db/migrations/001_login_failures\.sql \(ERROR: relation "login_failures" does not )"
       R"(exist .*\(SQLSTATE 42P01\)\)\n)"},
      {"CREATE TABLE " + schema + ".login_failures (email_digest bytea PRIMARY KEY)", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.before);
    if (!step.before.empty()) testing::Query(step.before + "; SELECT 1");
    if (step.fatal.empty()) {
      Instance in;
      EXPECT_TRUE(
          launcher_.Start(in, {.database_url = dsn, .extra = "account_management = true\n"}))
          << in.Log();
      continue;
    }
    auto [status, err] =
        launcher_.RunToExit({.database_url = dsn, .extra = "account_management = true\n"});
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(std::regex_match(err, std::regex(stamp + step.fatal))) << err;
    Instance plain;
    EXPECT_TRUE(launcher_.Start(plain, {.database_url = dsn})) << plain.Log();
  }
  testing::Query("DROP SCHEMA " + schema + " CASCADE; SELECT 1");
}

}  // namespace
}  // namespace tallyport
