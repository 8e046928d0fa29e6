// Well-behaved clients beside hostile ones, against the running tallyport
// binary and the real PostgreSQL server named by TALLYPORT_TEST_DSN: the
// service shares statements between requests that arrive together, and a
// hostile value must fail only its own request. Also the upgrade of stored
// hashes at login once bcrypt_cost is raised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "password/bcrypt.h"
#include "support.h"

namespace tallyport {
namespace {

using testing::Credentials;
using testing::Error;
using testing::MakeRequest;
using testing::Reply;
using testing::Scalar;

class NeighboursTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::Env("TALLYPORT_TEST_DSN").empty()) << "run under scripts/with-test-db";
    tag_ = "nb" + std::to_string(::getpid()) + "-";
  }

  // Starts the service on a free port with `extra` appended to its
  // configuration; returns the port.
  int Start(const std::string& extra = "") {
    EXPECT_TRUE(launcher_.Start(main_, {.extra = extra})) << main_.Log();
    return main_.port;
  }

  std::string StoredHash(const std::string& email) {
    return Scalar("SELECT encrypted_password FROM users WHERE email = $1", {email});
  }

  std::string tag_;
  testing::Launcher launcher_;
  testing::Instance main_;
};

// Correct logins, registrations and whoamis run at the same moment as
// requests carrying values that fail on their way to the database (a zero
// byte, an address too long for the index) or that the JSON reader replaces
// (bytes that are not UTF-8). Every answer, the victims' and the attackers',
// is the one the request would have had alone.
TEST_F(NeighboursTest, HostileValuesFailOnlyTheirOwnRequests) {
  const int port = Start();
  constexpr int kVictims = 12;
  struct Victim {
    std::string email;
    std::string id;
    std::string cookie;  // "Cookie: brambleheath=..."
  };
  std::vector<Victim> victims(kVictims);
  const std::regex created(R"re(\{"id":(\d+),"email":"([^"]*)"\}\n)re");
  for (int i = 0; i < kVictims; ++i) {
    Victim& v = victims[static_cast<std::size_t>(i)];
    v.email = tag_ + "victim" + std::to_string(i) + "@example.com";
    auto reg = testing::RoundTrip(
        port, MakeRequest("POST", "/users", Credentials(v.email, "pw-" + v.email)));
    ASSERT_TRUE(reg);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(reg->body, m, created)) << reg->body;
    v.id = m[1].str();
    auto login = testing::RoundTrip(
        port, MakeRequest("POST", "/sessions", Credentials(v.email, "pw-" + v.email)));
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    const std::string set = login->Header("Set-Cookie").value_or("");
    v.cookie = "Cookie: " + set.substr(0, set.find(';'));
  }

  // Letters at random: the server cannot compress the address below the
  // index's limit of 2704 bytes.
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  auto long_address = [&] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += static_cast<char>('a' + rng() % 26);
    return s + "@example.com";
  };
  const std::string wrong = Error("incorrect email or password");
  const std::string invalid = Error("email: must be a valid email address.");
  const std::string too_long = Error(
      "ERROR: index row size 4024 exceeds btree version 4 maximum 2704 for index "
      "\\\"users_email_key\\\" (SQLSTATE 54000)");

  // The hostile requests, one beside each victim's in turn: a value that
  // cannot be looked up or stored like the others, and the answer it must
  // get. `credentials` makes the body from the victim and the call's tag.
  struct Attack {
    std::string name;
    std::string path;
    std::function<std::string(const Victim&, const std::string&)> credentials;
    int status;
    std::string body;
  };
  const std::vector<Attack> attacks = {
      {"login with a zero byte", "/sessions",
       [](const Victim& v, const std::string&) {
         return Credentials(v.email + "\\u0000", "pw-" + v.email);
       },
       401, wrong},
      {"login with a long address", "/sessions",
       [&](const Victim&, const std::string&) { return Credentials(long_address(), "secret-pw"); },
       401, wrong},
      {"register a long address", "/users",
       [&](const Victim&, const std::string&) { return Credentials(long_address(), "secret-pw"); },
       422, too_long},
      {"login with bytes that are not UTF-8", "/sessions",
       [&](const Victim&, const std::string& r) {
         return Credentials(tag_ + "\xff\xfe" + r + "@example.com", "secret-pw");
       },
       401, wrong},
      {"register with a zero byte", "/users",
       [&](const Victim&, const std::string& r) {
         return Credentials(tag_ + r + "\\u0000@example.com", "secret-pw");
       },
       422, invalid},
      {"register with bytes that are not UTF-8", "/users",
       [&](const Victim&, const std::string& r) {
         return Credentials(tag_ + "\xc3(" + r + "@example.com", "secret-pw");
       },
       422, invalid},
  };

  // One request and the answer it must get. A registration's answer holds
  // the id the database gives it, checked against the table afterwards.
  struct Call {
    std::string name;
    std::string request;
    int status;
    std::string body;       // exact, unless `registers`
    std::string registers;  // the address a 201 must show
    bool sets_cookie = false;
  };
  std::vector<Call> calls;
  auto add = [&](std::string name, std::string request, int status, std::string body,
                 std::string registers = "", bool sets_cookie = false) {
    calls.push_back({std::move(name), std::move(request), status, std::move(body),
                     std::move(registers), sets_cookie});
  };
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < kVictims; ++i) {
      const Victim& v = victims[static_cast<std::size_t>(i)];
      const std::string r = std::to_string(round) + "-" + std::to_string(i);
      add("login " + v.email,
          MakeRequest("POST", "/sessions", Credentials(v.email, "pw-" + v.email)), 200, "", "",
          true);
      add("whoami " + v.email, MakeRequest("GET", "/private/whoami", "", {v.cookie}), 200,
          "{\"id\":" + v.id + ",\"email\":\"" + v.email + "\"}\n");
      const std::string fresh = tag_ + "new" + r + "@example.com";
      add("register " + fresh, MakeRequest("POST", "/users", Credentials(fresh, "secret-pw")), 201,
          "", fresh);
      const Attack& x = attacks[static_cast<std::size_t>(i) % attacks.size()];
      add(x.name, MakeRequest("POST", x.path, x.credentials(v, r)), x.status, x.body);
    }
  }

  // Threads take calls in turn, so that each kind meets every other in the
  // statements the service shares.
  constexpr int kThreads = 12;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::string> wrong_answers;                       // guarded by mu
  std::vector<std::pair<std::string, std::string>> registered;  // id, email; guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < calls.size();) {
        const Call& c = calls[i];
        auto r = testing::RoundTrip(port, c.request);
        std::string problem;
        std::smatch m;
        if (!r) {
          problem = "no reply";
        } else if (r->status != c.status) {
          problem = "status " + std::to_string(r->status) + " body " + r->body;
        } else if (!c.registers.empty()) {
          if (!std::regex_match(r->body, m, created) || m[2].str() != c.registers) {
            problem = "body " + r->body;
          }
        } else if (r->body != c.body) {
          problem = "body " + r->body;
        } else if (r->Count("Set-Cookie") != (c.sets_cookie ? 1 : 0)) {
          problem = "Set-Cookie lines: " + std::to_string(r->Count("Set-Cookie"));
        }
        std::lock_guard lock(mu);
        if (!problem.empty()) wrong_answers.push_back(c.name + ": " + problem);
        if (problem.empty() && !c.registers.empty()) {
          registered.emplace_back(m[1].str(), c.registers);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(wrong_answers.empty())
      << wrong_answers.size() << " of " << calls.size()
      << " answers wrong, first: " << wrong_answers.front().substr(0, 300);
  EXPECT_EQ(registered.size(), static_cast<std::size_t>(10 * kVictims));
  for (const auto& [id, email] : registered) {
    EXPECT_EQ(Scalar("SELECT email FROM users WHERE id = $1", {id}), email);
  }
  EXPECT_TRUE(main_.process.Running());
}

// Users stored at a lower cost than bcrypt_cost get a hash of the configured
// cost at their next successful login; a wrong password changes nothing.
TEST_F(NeighboursTest, LoginAtRaisedCostUpgradesTheStoredHash) {
  const std::string email = tag_ + "upgrade@example.com";
  auto old_hash = password::encriptString("secret-pw", 4);
  ASSERT_TRUE(old_hash.has_value());
  ASSERT_EQ(Scalar("INSERT INTO users (email, encrypted_password) VALUES ($1, $2) RETURNING "
                   "encrypted_password",
                   {email, *old_hash}),
            *old_hash);
  const int port = Start("bcrypt_cost = 6\n");
  auto login = [&](const std::string& password) {
    auto r =
        testing::RoundTrip(port, MakeRequest("POST", "/sessions", Credentials(email, password)));
    return r ? r->status : 0;
  };

  EXPECT_EQ(login("wrong-pw"), 401);
  EXPECT_EQ(StoredHash(email), *old_hash);

  EXPECT_EQ(login("secret-pw"), 200);
  const std::string upgraded = StoredHash(email);
  EXPECT_EQ(password::BcryptCost(upgraded), 6) << upgraded;
  EXPECT_TRUE(password::BcryptCompare(upgraded, "secret-pw"));

  EXPECT_EQ(login("secret-pw"), 200);
  EXPECT_EQ(login("wrong-pw"), 401);
  EXPECT_EQ(StoredHash(email), upgraded);
}

}  // namespace
}  // namespace tallyport
