/*
 * Exercises PasswordHasher both inline and on a worker executor. Await drives a coroutine to
 * completion on a private io_context. Seen records each observer call with its thread, so tests
 * can check how many bcrypt runs happened, with which hash, and on which thread.
 */
#include "model/password_hasher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/bcrypt.h"

namespace tallyport::model {
namespace {

namespace asio = boost::asio;

// Runs `make()`'s awaitable to completion on a context of its own.
template <class Make>
auto Await(Make make) {
  asio::io_context io;
  auto done = asio::co_spawn(io, make(), asio::use_future);
  // run() returns once the spawned coroutine finishes, since nothing else is queued; get() then
  // yields its value or rethrows its exception.
  io.run();
  return done.get();
}

// The bcrypt runs an observer saw.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<PasswordHasher::Op, std::string>> runs;
  std::vector<std::thread::id> threads;
  PasswordHasher::Observer Observer() {
    return [this](PasswordHasher::Op op, std::string_view hash, std::chrono::nanoseconds) {
      // The mutex matters for OnExecutor, where the observer runs on the worker thread while the
      // test thread later reads the vectors.
      std::lock_guard lock(mu);
      runs.emplace_back(op, hash);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

TEST(PasswordHasherTest, RefusesCostsOutsideTheRange) {
  struct Case {
    int cost;
    std::string text;
  };
  // 3 and 32 lie just outside 4..31; the error comes from drawing the dummy hash in Make.
  const Case cases[] = {
      {3, "bcrypt: cost 3 is outside the range 4 to 31"},
      {32, "bcrypt: cost 32 is outside the range 4 to 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cost);
    auto made = PasswordHasher::Inline(c.cost);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.text);
  }
}

// Hash, Compare and CompareDummy each run bcrypt once, at the configured
// cost, and report it with the hash made or compared against.
TEST(PasswordHasherTest, InlineRunsOnceEachAtTheCost) {
  Seen seen;
  auto hasher = PasswordHasher::Inline(5, seen.Observer()).value();
  EXPECT_EQ(hasher->cost(), 5);
  User u{.Email = "a@example.com", .Password = "secret-pw"};
  ASSERT_TRUE(Await([&] { return hasher->Hash(u); }).has_value());
  EXPECT_EQ(BcryptCost(u.EncryptedPassword), 5) << u.EncryptedPassword;
  EXPECT_TRUE(Await([&] { return hasher->Compare(u, "secret-pw"); }));
  EXPECT_FALSE(Await([&] { return hasher->Compare(u, "wrong-pw"); }));
  // Four runs are expected: one hash, two compares against u's hash, and the dummy compare.
  Await([&] { return hasher->CompareDummy("secret-pw"); });

  ASSERT_EQ(seen.runs.size(), 4u);
  EXPECT_EQ(seen.runs[0], std::make_pair(PasswordHasher::Op::kHash, u.EncryptedPassword));
  EXPECT_EQ(seen.runs[1], std::make_pair(PasswordHasher::Op::kCompare, u.EncryptedPassword));
  EXPECT_EQ(seen.runs[2], std::make_pair(PasswordHasher::Op::kCompare, u.EncryptedPassword));
  EXPECT_EQ(seen.runs[3].first, PasswordHasher::Op::kCompare);
  // The dummy hash is a separate text, yet it is made at the same cost of 5.
  EXPECT_NE(seen.runs[3].second, u.EncryptedPassword);
  EXPECT_EQ(BcryptCost(seen.runs[3].second), 5) << seen.runs[3].second;
  // Inline hashers run bcrypt on the test's own thread.
  for (const auto& id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(PasswordHasherTest, HashErrorLeavesTheHashAndIsReported) {
  Seen seen;
  auto hasher = PasswordHasher::Inline(4, seen.Observer()).value();
  // 73 bytes is one over kMaxPasswordBytes, so hashing fails before any salt is drawn.
  User u{.Email = "a@example.com", .Password = std::string(73, 'p'), .EncryptedPassword = "old"};
  auto st = Await([&] { return hasher->Hash(u); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(u.EncryptedPassword, "old");
  ASSERT_EQ(seen.runs.size(), 1u);
  EXPECT_EQ(seen.runs[0], std::make_pair(PasswordHasher::Op::kHash, std::string()));
}

// Runs go to the executor's threads, and the caller resumes on its own.
TEST(PasswordHasherTest, OnExecutorRunsOnTheExecutorsThread) {
  asio::io_context workers;
  // The work guard keeps workers.run() from returning while idle, until the reset below lets the
  // thread finish.
  auto work = asio::make_work_guard(workers);
  std::thread worker([&] { workers.run(); });
  const std::thread::id worker_id = worker.get_id();
  Seen seen;
  auto hasher = PasswordHasher::OnExecutor(4, workers.get_executor(), seen.Observer()).value();
  User u{.Email = "a@example.com", .Password = "secret-pw"};
  std::thread::id resumed;
  const bool matched = Await([&]() -> asio::awaitable<bool> {
    if (!co_await hasher->Hash(u)) co_return false;
    const bool m = co_await hasher->Compare(u, "secret-pw");
    // Recorded after the second await, to show the coroutine resumes on Await's io_context thread
    // and not on the worker.
    resumed = std::this_thread::get_id();
    co_return m;
  });
  work.reset();
  worker.join();
  EXPECT_TRUE(matched);
  EXPECT_EQ(resumed, std::this_thread::get_id());
  ASSERT_EQ(seen.threads.size(), 2u);
  // Both the hash and the compare ran on the worker.
  for (const auto& id : seen.threads) EXPECT_EQ(id, worker_id);
}

TEST(PasswordHasherTest, NeedsUpgradeBelowTheCostOnly) {
  auto hasher = PasswordHasher::Inline(6).value();
  struct Case {
    std::string name;
    std::string hashed;
    bool upgrade;
  };
  // Stored hashes at costs 4, 6 and 7, checked against cost 6, show that only a strictly lower
  // cost needs upgrading; malformed and empty texts never do.
  const Case cases[] = {
      {"lower cost", encriptString("secret-pw", 4).value(), true},
      {"same cost", encriptString("secret-pw", 6).value(), false},
      {"higher cost", encriptString("secret-pw", 7).value(), false},
      {"malformed", "$2a$04$short", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasher->NeedsUpgrade(c.hashed), c.upgrade);
  }
}

}  // namespace
}  // namespace tallyport::model
