// Failed-login regulation end to end: two instances of the binary on one
// database regulate an address as one, also when a burst of attempts
// arrives at once, against the real PostgreSQL server named by
// TALLYPORT_TEST_DSN; and an instance without the keys answers as it always
// has.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace tallyport {
namespace {

using testing::Credentials;
using testing::Instance;
using testing::MakeRequest;
using testing::Metric;
using testing::Reply;

const std::string kWrong = "{\"error\":\"incorrect email or password\"}\n";
const std::string kBanned = "{\"error\":\"too many failed logins\"}\n";

class LoginThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::Env("TALLYPORT_TEST_DSN").empty()) << "run under scripts/with-test-db";
    tag_ = std::to_string(::getpid());
  }

  // Starts an instance with an admin listener, its files named `name`,
  // whose configuration ends with `extra`. bcrypt_cost 12 makes every
  // password check take a visible while.
  void Start(Instance& in, const std::string& name, const std::string& extra) {
    ASSERT_TRUE(
        launcher_.Start(in, {.admin = true, .extra = "bcrypt_cost = 12\n" + extra, .name = name}))
        << in.Log();
  }

  static Reply Post(const Instance& in, const std::string& target, const std::string& email,
                    const std::string& password) {
    auto r = testing::RoundTrip(in.port, MakeRequest("POST", target, Credentials(email, password)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }

  static std::string Compares(const Instance& in) {
    return Metric(in.admin, "tallyport_bcrypt_duration_seconds_count{op=\"compare\"}");
  }

  // The attempts counted for `email` in the failed-login table, "-" when it
  // has no row.
  static std::string Counted(const std::string& email) {
    return testing::Scalar(
        "SELECT coalesce(max(failures)::text, '-') FROM login_failures "
        "WHERE email_digest = sha256(convert_to($1, 'UTF8'))",
        {email});
  }

  std::string tag_;
  testing::Launcher launcher_;
};

// Failures through either instance add up to the ban; both then refuse at
// once, without a password check, known and unknown addresses alike; the
// ban lifts after login_ban, and a success clears what is left.
TEST_F(LoginThrottleTest, TwoInstancesRegulateAsOne) {
  const std::string keys =
      "login_max_failures = 3\nlogin_failure_window = \"10m\"\nlogin_ban = \"4s\"\n";
  Instance a, b;
  Start(a, "a", keys);
  Start(b, "b", keys);
  const std::string owner = "owner-" + tag_ + "@example.com";
  const std::string nobody = "nobody-" + tag_ + "@example.com";
  ASSERT_EQ(Post(a, "/users", owner, "right-password").status, 201);

  // When the later of the two bans has surely ended.
  std::chrono::steady_clock::time_point bans_end;
  for (const std::string& email : {owner, nobody}) {
    SCOPED_TRACE(email);
    for (const Instance* in : {&a, &b, &a}) {
      Reply r = Post(*in, "/sessions", email, "wrong-password");
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, kWrong);
    }
    EXPECT_EQ(Counted(email), "3");
    const std::string compares_a = Compares(a), compares_b = Compares(b);
    for (const Instance* in : {&b, &a}) {
      Reply r = Post(*in, "/sessions", email, "right-password");
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.body, kBanned);
      // The ban runs from the third attempt's claim, before its password
      // check: what is left of its 4 s, rounded up.
      const int left = std::stoi(r.Header("Retry-After").value_or("0"));
      EXPECT_GE(left, 1);
      EXPECT_LE(left, 4);
      bans_end = std::chrono::steady_clock::now() + std::chrono::seconds(left);
      EXPECT_EQ(r.Count("Set-Cookie"), 0);
    }
    // No password work for the refusals.
    EXPECT_EQ(Compares(a), compares_a);
    EXPECT_EQ(Compares(b), compares_b);
  }
  EXPECT_EQ(Metric(a.admin, "tallyport_login_failures_total"), "4");
  EXPECT_EQ(Metric(b.admin, "tallyport_login_failures_total"), "2");
  EXPECT_EQ(Metric(a.admin, "tallyport_login_refusals_total"), "2");
  EXPECT_EQ(Metric(b.admin, "tallyport_login_refusals_total"), "2");

  std::this_thread::sleep_until(bans_end + std::chrono::milliseconds(100));
  // The ban has passed: a wrong password counts afresh, and the right one
  // logs in and clears the address.
  Reply again = Post(b, "/sessions", owner, "wrong-password");
  EXPECT_EQ(again.status, 401);
  Reply in = Post(b, "/sessions", owner, "right-password");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "");
  EXPECT_EQ(in.Count("Set-Cookie"), 1);
  EXPECT_EQ(Counted(owner), "0");
  Reply other = Post(a, "/sessions", nobody, "wrong-password");
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body, kWrong);
  for (const Instance* i : {&a, &b}) {
    EXPECT_EQ(Metric(i->admin, "tallyport_login_throttle_errors_total{op=\"read\"}"), "0");
    EXPECT_EQ(Metric(i->admin, "tallyport_login_throttle_errors_total{op=\"write\"}"), "0");
  }
}

// A guesser's burst through two instances at once: every attempt is
// claimed before its password work, so exactly login_max_failures of them
// compare a password, however many are in flight, and the rest are refused
// with 429. The address then stays banned for the right password too.
TEST_F(LoginThrottleTest, ConcurrentBurstComparesAtMostTheLimit) {
  const std::string keys =
      "login_max_failures = 3\nlogin_failure_window = \"10m\"\nlogin_ban = \"1m\"\n";
  Instance a, b;
  Start(a, "burst-a", keys);
  Start(b, "burst-b", keys);
  const std::string owner = "burst-" + tag_ + "@example.com";
  ASSERT_EQ(Post(a, "/users", owner, "right-password").status, 201);
  const std::string compares_before = Compares(a) + "/" + Compares(b);
  ASSERT_EQ(compares_before, "0/0");

  // Every connection is open before the first request is sent, and every
  // request is sent before the first reply is read.
  constexpr int kBurst = 120;
  std::vector<std::unique_ptr<testing::Conn>> conns;
  for (int i = 0; i < kBurst; ++i) {
    conns.push_back(std::make_unique<testing::Conn>(i % 2 == 0 ? a.port : b.port));
    ASSERT_TRUE(conns.back()->ok());
  }
  const std::string guess = MakeRequest("POST", "/sessions", Credentials(owner, "wrong-password"));
  for (auto& c : conns) c->Send(guess);
  std::map<int, int> statuses;
  for (auto& c : conns) {
    auto r = c->Read();
    ASSERT_TRUE(r.has_value());
    ++statuses[r->status];
    if (r->status == 429) {
      EXPECT_EQ(r->body, kBanned);
    }
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 3}, {429, kBurst - 3}}));
  EXPECT_EQ(Counted(owner), "3");  // refused attempts count nothing
  const int compared = std::stoi(Compares(a)) + std::stoi(Compares(b));
  EXPECT_EQ(compared, 3);

  for (const Instance* in : {&a, &b}) {
    Reply r = Post(*in, "/sessions", owner, "right-password");
    EXPECT_EQ(r.status, 429);
    // What is left of the one-minute ban, in whole seconds.
    const int left = std::stoi(r.Header("Retry-After").value_or("0"));
    EXPECT_GE(left, 50);
    EXPECT_LE(left, 60);
  }
  EXPECT_EQ(std::stoi(Compares(a)) + std::stoi(Compares(b)), 3);
}

// Without the keys nothing is counted: every wrong password is a 401, the
// right one still logs in, and no row is written.
TEST_F(LoginThrottleTest, UnsetKeysRegulateNothing) {
  Instance plain;
  Start(plain, "plain", "");
  const std::string owner = "plain-" + tag_ + "@example.com";
  ASSERT_EQ(Post(plain, "/users", owner, "right-password").status, 201);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Reply r = Post(plain, "/sessions", owner, "wrong-password");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kWrong);
    EXPECT_FALSE(r.Header("Retry-After").has_value());
  }
  Reply in = Post(plain, "/sessions", owner, "right-password");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.Count("Set-Cookie"), 1);
  EXPECT_EQ(Counted(owner), "-");
  EXPECT_EQ(Metric(plain.admin, "tallyport_login_failures_total"), "0");
  EXPECT_EQ(Compares(plain), "7");
}

}  // namespace
}  // namespace tallyport
