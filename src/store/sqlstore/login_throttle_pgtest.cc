// The PostgreSQL login throttle against the real server named by
// TALLYPORT_TEST_DSN.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>
#include <thread>

#include "store/sqlstore/login_throttle.h"
#include "store/sqlstore/pgtest_support.h"
#include "store/sqlstore/store.h"

namespace tallyport::store::sqlstore {
namespace {

namespace asio = boost::asio;

using LoginThrottleTest = PgTest;

// A server that cannot be reached fails a claim as a whole, neither the user
// nor the claim, and a clear with the connection failure.
TEST_F(LoginThrottleTest, UnreachableServerFailsClaimAndClear) {
  auto pool = pg::Pool::Open(io_.get_executor(),
                             "host=127.0.0.1 port=1 user=postgres password=pw-not-shown "
                             "dbname=corvane_dev sslmode=disable");
  ASSERT_TRUE(pool.has_value());
  LoginThrottle dead(**pool, {3, std::chrono::minutes(10), std::chrono::minutes(10)});
  auto login = Run(dead.Claim(Email("dead")));
  ASSERT_FALSE(login.user.has_value());
  EXPECT_FALSE(login.user.error().Is(ErrRecordNotFound));
  ASSERT_FALSE(login.claim.has_value());
  EXPECT_EQ(login.claim.error().Text(), login.user.error().Text());
  const LoginClaim claim{.admitted = true, .number = 1, .window = 1};
  auto cleared = Run(dead.Clear(Email("dead"), claim));
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().Text().rfind("failed to connect to", 0), 0u) << cleared.error().Text();
  (*pool)->Close();
}

// A login's claim, as "admitted/its number" or "refused/seconds of ban
// left", or the error's text.
std::string Claimed(const LoginLookup& l) {
  if (!l.claim) return l.claim.error().Text();
  return l.claim->admitted ? "admitted/" + std::to_string(l.claim->number)
                           : "refused/" + std::to_string(l.claim->banned_for.count());
}

// With session generations, the user a claim finds carries the row's
// generation; without, the claim reads the columns it always has.
TEST_F(LoginThrottleTest, ClaimReadsTheSessionGeneration) {
  auto store = NewStore(pool_, passwords_, /*session_generations=*/true);
  model::User u;
  u.Email = Email("revoked");
  u.Password = "secret-pw";
  ASSERT_TRUE(Run(store->User().Create(u)).has_value());
  ASSERT_EQ(Run(store->User().RevokeSessions(u.ID)), 1);
  const LoginLimits limits{3, std::chrono::minutes(10), std::chrono::minutes(5)};
  for (const bool generations : {true, false}) {
    SCOPED_TRACE(generations);
    LoginThrottle throttle(*pool_, limits, generations);
    auto login = Run(throttle.Claim(u.Email));
    ASSERT_TRUE(login.user.has_value()) << login.user.error().Text();
    EXPECT_EQ(login.user->ID, u.ID);
    EXPECT_EQ(login.user->SessionGeneration, generations ? 1 : 0);
    EXPECT_EQ(Claimed(login), generations ? "admitted/1" : "admitted/2");
    auto missing = Run(throttle.Claim(Email("nobody")));
    EXPECT_TRUE(missing.user.error().Is(ErrRecordNotFound));
  }
}

// Attempts are claimed per address until the limit bans it; a clear takes
// back the attempts up to its claim's and lifts the ban below the limit. An
// address that no user has goes through exactly the same claims as one
// that a user has.
TEST_F(LoginThrottleTest, LoginClaimsCountBanAndClear) {
  model::User u;
  u.Email = Email("owner");
  u.Password = "secret-pw";
  ASSERT_TRUE(Run(NewStore(pool_, passwords_)->User().Create(u)).has_value());
  const LoginLimits limits{3, std::chrono::minutes(10), std::chrono::minutes(5)};
  LoginThrottle throttle(*pool_, limits);
  struct Step {
    int clear;         // before claiming: clear the claim of step N (counted from 0), or -1
    std::string want;  // the claim
  };
  const Step steps[] = {
      {-1, "admitted/1"},  {-1, "admitted/2"},
      {-1, "admitted/3"},   // bans for 5 minutes, and still compares
      {-1, "refused/300"},  // refused attempts count nothing
      {1, "admitted/2"},    // 3 - 2 left: below the limit, the ban is lifted
      {4, "admitted/1"},    // 2 - 2: nothing left, counting starts afresh
  };
  for (const std::string& email : {u.Email, Email("nobody"), u.Email + " "}) {
    SCOPED_TRACE(email);
    std::vector<LoginClaim> claims;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      const Step& step = steps[i];
      if (step.clear >= 0) {
        ASSERT_TRUE(Run(throttle.Clear(email, claims[step.clear])));
      }
      auto got = Run(throttle.Claim(email));
      EXPECT_EQ(Claimed(got), step.want);
      claims.push_back(got.claim.value_or(LoginClaim{}));
      if (email == u.Email) {
        ASSERT_TRUE(got.user.has_value()) << got.user.error().Text();
        EXPECT_EQ(got.user->ID, u.ID);
        EXPECT_EQ(got.user->EncryptedPassword, u.EncryptedPassword);
      } else {
        ASSERT_FALSE(got.user.has_value());
        EXPECT_TRUE(got.user.error().Is(ErrRecordNotFound)) << got.user.error().Text();
      }
    }
  }
}

// A claim after the window has passed, or after the ban has, starts a fresh
// count; the database's clock decides. A clear of a claim from a window
// that has passed takes nothing back from the next one.
TEST_F(LoginThrottleTest, WindowAndBanEndOnTheDatabaseClock) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    LoginLimits limits;
    // Each step claims once (after sleeping the given time) and expects
    // the claim.
    std::vector<std::pair<milliseconds, std::string>> steps;
  };
  const Case cases[] = {
      {"window passes",
       {2, milliseconds(300), std::chrono::minutes(1)},
       {{milliseconds(0), "admitted/1"},
        {milliseconds(400), "admitted/1"},  // a fresh window
        {milliseconds(0), "admitted/2"},
        {milliseconds(0), "refused/60"}}},
      {"ban passes",
       {2, std::chrono::minutes(10), milliseconds(300)},
       {{milliseconds(0), "admitted/1"},
        {milliseconds(0), "admitted/2"},
        {milliseconds(0), "refused/1"},  // 300 ms left, rounded up
        {milliseconds(400), "admitted/1"},
        {milliseconds(0), "admitted/2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = Email(c.name);
    LoginThrottle throttle(*pool_, c.limits);
    for (const auto& [pause, want] : c.steps) {
      std::this_thread::sleep_for(pause);
      EXPECT_EQ(Claimed(Run(throttle.Claim(email))), want);
    }
  }
  const std::string email = Email("stale clear");
  LoginThrottle throttle(*pool_, {3, milliseconds(300), std::chrono::minutes(1)});
  auto old = Run(throttle.Claim(email));
  ASSERT_EQ(Claimed(old), "admitted/1");
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(Claimed(Run(throttle.Claim(email))), "admitted/1");
  ASSERT_TRUE(Run(throttle.Clear(email, *old.claim)));
  EXPECT_EQ(Claimed(Run(throttle.Claim(email))), "admitted/2");
}

// Logins for one address that arrive at once are claimed one after
// another, each once; logins for other addresses share their statements.
// Clears share statements likewise.
TEST_F(LoginThrottleTest, ConcurrentLoginCallsShareStatements) {
  auto counting = std::make_shared<CountingPool>(pool_);
  LoginThrottle throttle(*counting, {3, std::chrono::minutes(10), std::chrono::minutes(1)});
  const std::string a = Email("a"), b = Email("b"), c = Email("c");

  auto claimTogether = [&](const std::vector<std::string>& emails) {
    std::vector<std::future<LoginLookup>> looked;
    for (const std::string& e : emails) {
      looked.push_back(asio::co_spawn(io_, throttle.Claim(e), asio::use_future));
    }
    io_.restart();
    io_.run();
    std::vector<LoginLookup> out;
    for (auto& l : looked) out.push_back(l.get());
    return out;
  };
  // [a], then [a, b, c], then [a]: a's three attempts counted in turn, in
  // whichever order their rounds took them.
  const std::vector<std::string> emails = {a, a, b, a, c};
  auto first = claimTogether(emails);
  std::multiset<std::string> got_a, got_others;
  const LoginClaim* last_a = nullptr;
  for (std::size_t i = 0; i < first.size(); ++i) {
    (emails[i] == a ? got_a : got_others).insert(Claimed(first[i]));
    if (emails[i] == a && first[i].claim && first[i].claim->number == 3) last_a = &*first[i].claim;
  }
  EXPECT_EQ(got_a, (std::multiset<std::string>{"admitted/1", "admitted/2", "admitted/3"}));
  EXPECT_EQ(got_others, (std::multiset<std::string>{"admitted/1", "admitted/1"}));
  EXPECT_EQ(counting->statements.exchange(0), 3);
  ASSERT_NE(last_a, nullptr);

  // a's third claim takes back all three of a's attempts.
  std::vector<std::future<base::Status>> clears;
  const std::pair<std::string, LoginClaim> cleared[] = {
      {a, *last_a}, {b, *first[2].claim}, {c, *first[4].claim}};
  for (const auto& [e, claim] : cleared) {
    clears.push_back(asio::co_spawn(io_, throttle.Clear(e, claim), asio::use_future));
  }
  io_.restart();
  io_.run();
  for (auto& st : clears) EXPECT_TRUE(st.get().has_value());
  EXPECT_EQ(counting->statements.exchange(0), 2);
  for (const std::string& e : {a, b, c}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(Claimed(Run(throttle.Claim(e))), "admitted/1");
  }
}

// An address holding a zero byte, which no user can have, is looked up as
// not found and never counted, without a statement.
TEST_F(LoginThrottleTest, LoginAddressWithZeroByteSendsNothing) {
  auto counting = std::make_shared<CountingPool>(pool_);
  LoginThrottle throttle(*counting, {1, std::chrono::minutes(10), std::chrono::minutes(1)});
  const std::string email = Email("zero") + std::string(1, '\0');
  for (int i = 0; i < 2; ++i) {
    auto got = Run(throttle.Claim(email));
    ASSERT_FALSE(got.user.has_value());
    EXPECT_TRUE(got.user.error().Is(ErrRecordNotFound));
    EXPECT_EQ(Claimed(got), "admitted/0");
    EXPECT_TRUE(Run(throttle.Clear(email, *got.claim)).has_value());
  }
  EXPECT_EQ(counting->statements.load(), 0);
}

// Shared login statements that the server fails are run again address by
// address: only the address at fault gets the error, for its user and its
// claim alike.
TEST_F(LoginThrottleTest, FailedSharedLoginStatementsRunAddressByAddress) {
  std::vector<std::string> schema = UnreadableRowsSchema();
  schema.insert(
      schema.end(),
      {"INSERT INTO S.stored VALUES (1, 'one@example.com', 'hash-1'), "
       "(2, 'unreadable@example.com', 'hash-2')",
       "CREATE TABLE S.login_failures (email_digest bytea PRIMARY KEY "
       "CHECK (email_digest <> sha256('refused@example.com')), failures integer NOT NULL, "
       "window_ends timestamptz NOT NULL, banned_until timestamptz)"});
  LoginThrottle throttle(*SchemaPool(schema),
                         {5, std::chrono::minutes(10), std::chrono::minutes(1)});
  const std::vector<std::string> emails = {"first@example.com", "one@example.com",
                                           "unreadable@example.com", "refused@example.com",
                                           "missing@example.com"};
  std::vector<std::future<LoginLookup>> looked;
  for (const std::string& e : emails) {
    looked.push_back(asio::co_spawn(io_, throttle.Claim(e), asio::use_future));
  }
  io_.restart();
  io_.run();
  const std::string refused =
      "ERROR: new row for relation \"login_failures\" violates check constraint "
      "\"login_failures_email_digest_check\" (SQLSTATE 23514)";
  const std::string unreadable =
      "ERROR: row unreadable@example.com cannot be read (SQLSTATE P0001)";
  struct Want {
    std::string user, claim;
  };
  const Want want[] = {
      {"-", "admitted/1"},  // runs alone; the others queue and share
      {"hash-1", "admitted/1"}, {unreadable, unreadable}, {refused, refused}, {"-", "admitted/1"},
  };
  for (std::size_t i = 0; i < emails.size(); ++i) {
    SCOPED_TRACE(emails[i]);
    auto got = looked[i].get();
    EXPECT_EQ(got.user                                 ? got.user->EncryptedPassword
              : got.user.error().Is(ErrRecordNotFound) ? "-"
                                                       : got.user.error().Text(),
              want[i].user);
    EXPECT_EQ(Claimed(got), want[i].claim);
  }
}

}  // namespace
}  // namespace tallyport::store::sqlstore
