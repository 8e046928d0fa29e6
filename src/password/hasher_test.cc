/*
 * Tests PasswordHasher in both modes and the BcryptQueue under it. Await drives one coroutine on a
 * private io_context. Seen records every observed run under a mutex, since queued runs are
 * observed on worker threads. QueueThread runs batches on a thread of its own until Stop closes
 * the queue. The tests check what callers get, which thread runs and which resumes, how jobs group
 * into batches, and how closing and throwing finishes behave.
 */
#include "password/hasher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "password/bcrypt.h"

namespace tallyport::password {
namespace {

namespace asio = boost::asio;

// Runs `make()`'s awaitable to completion on a context of its own.
template <class Make>
auto Await(Make make) {
  asio::io_context io;
  // With use_future, get() returns the coroutine's value or rethrows its exception. run() returns
  // once the coroutine and all posted work are done.
  auto done = asio::co_spawn(io, make(), asio::use_future);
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
      // Locked because queued runs are observed on worker threads, possibly several at once.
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
  const Case cases[] = {
      {3, "bcrypt: cost 3 is outside the range 4 to 31"},
      {32, "bcrypt: cost 32 is outside the range 4 to 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cost);
    // Construction draws the dummy hash at the given cost, so a bad cost fails construction
    // itself.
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
  const auto made = Await([&] { return hasher->Hash("secret-pw"); });
  ASSERT_TRUE(made.has_value());
  const std::string hashed = *made;
  EXPECT_EQ(BcryptCost(hashed), 5) << hashed;
  EXPECT_TRUE(Await([&] { return hasher->Compare(hashed, "secret-pw"); }));
  EXPECT_FALSE(Await([&] { return hasher->Compare(hashed, "wrong-pw"); }));
  // CompareDummy returns nothing; its run shows only in the observer.
  Await([&] { return hasher->CompareDummy("secret-pw"); });

  ASSERT_EQ(seen.runs.size(), 4u);
  EXPECT_EQ(seen.runs[0], std::make_pair(PasswordHasher::Op::kHash, hashed));
  EXPECT_EQ(seen.runs[1], std::make_pair(PasswordHasher::Op::kCompare, hashed));
  EXPECT_EQ(seen.runs[2], std::make_pair(PasswordHasher::Op::kCompare, hashed));
  EXPECT_EQ(seen.runs[3].first, PasswordHasher::Op::kCompare);
  // The fourth run compares against the hasher's own dummy hash: a different text, but also of
  // cost 5.
  EXPECT_NE(seen.runs[3].second, hashed);
  EXPECT_EQ(BcryptCost(seen.runs[3].second), 5) << seen.runs[3].second;
  // Inline runs, observer calls included, stay on the calling thread.
  for (const auto& id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(PasswordHasherTest, HashErrorIsReported) {
  Seen seen;
  auto hasher = PasswordHasher::Inline(4, seen.Observer()).value();
  // 73 bytes is one over the limit. The failure is still observed, with an empty hash.
  auto st = Await([&] { return hasher->Hash(std::string(73, 'p')); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "bcrypt: password length exceeds 72 bytes");
  ASSERT_EQ(seen.runs.size(), 1u);
  EXPECT_EQ(seen.runs[0], std::make_pair(PasswordHasher::Op::kHash, std::string()));
}

// A thread taking batches from a queue, remembering their sizes.
class QueueThread {
 public:
  explicit QueueThread(BcryptQueue& queue)
      : queue_(queue), thread_([this] {
          while (const std::size_t n = queue_.RunBatch()) batches_.push_back(n);
        }) {}
  std::thread::id id() const { return thread_.get_id(); }
  // Closes the queue and returns the batch sizes the thread ran.
  std::vector<std::size_t> Stop() {
    queue_.Close();
    thread_.join();
    return batches_;
  }

 private:
  BcryptQueue& queue_;
  std::vector<std::size_t> batches_;  // written by thread_ until joined
  // Declared last, so queue_ and batches_ exist before the thread starts using them. batches_ is
  // read only after the join in Stop.
  std::thread thread_;
};

// Runs go to the queue's threads, and the caller resumes on its own.
TEST(PasswordHasherTest, OnQueueRunsOnTheQueuesThread) {
  BcryptQueue queue;
  QueueThread worker(queue);
  const std::thread::id worker_id = worker.id();
  Seen seen;
  auto hasher = PasswordHasher::OnQueue(4, queue, seen.Observer()).value();
  std::thread::id resumed;
  // The hasher's work guard keeps io.run() inside Await from returning while a job waits for the
  // worker.
  const bool matched = Await([&]() -> asio::awaitable<bool> {
    const auto hashed = co_await hasher->Hash("secret-pw");
    if (!hashed) co_return false;
    const bool m = co_await hasher->Compare(*hashed, "secret-pw");
    resumed = std::this_thread::get_id();
    co_return m;
  });
  worker.Stop();
  EXPECT_TRUE(matched);
  // Results are posted back to the io_context, so the coroutine resumes here, not on the worker.
  EXPECT_EQ(resumed, std::this_thread::get_id());
  ASSERT_EQ(seen.threads.size(), 2u);
  for (const auto& id : seen.threads) EXPECT_EQ(id, worker_id);
}

// What a Hash or Compare gave its caller: the error's text ("" for
// success) and the hash made, or the comparison's outcome.
struct Answer {
  std::string error;
  std::string hash;
  bool match = false;
};

// Jobs queued together, of two costs, are taken oldest first in batches of
// up to four of one cost; each caller gets what the Inline hasher gives.
TEST(PasswordHasherTest, QueuedBatchesAnswerAsInline) {
  const std::string at4 = encriptString("right-pw", 4).value();
  const std::string at5 = encriptString("right-pw", 5).value();
  struct Case {
    std::string name;
    bool hash;  // Hash of `password`, else Compare against `stored`
    std::string password;
    std::string stored;
    bool match;         // for a comparison
    std::string error;  // for a hash: the status's text, "" for success
  };
  const Case cases[] = {
      {"right at 4", false, "right-pw", at4, true, ""},
      {"wrong at 4", false, "wrong-pw", at4, false, ""},
      {"right at 5", false, "right-pw", at5, true, ""},
      {"hash", true, "new-pw-1", "", false, ""},
      {"malformed", false, "right-pw", "$2a$04$short", false, ""},
      {"too long", true, std::string(73, 'p'), "old", false,
       "bcrypt: password length exceeds 72 bytes"},
      {"empty password", true, "", "", false, ""},
      {"dummy", false, "right-pw", "", false, ""},
      {"wrong at 5", false, "wrong-pw", at5, false, ""},
      {"another hash", true, "new-pw-2", "", false, ""},
  };
  auto inline_hasher = PasswordHasher::Inline(4).value();
  BcryptQueue queue;
  Seen seen;
  auto hasher = PasswordHasher::OnQueue(4, queue, seen.Observer()).value();
  std::vector<Answer> got(std::size(cases));
  auto run = [&](const PasswordHasher& h, std::size_t i) -> asio::awaitable<void> {
    const Case& c = cases[i];
    if (c.name == "dummy") {
      co_await h.CompareDummy(c.password);
    } else if (c.hash) {
      const base::Result<std::string> made = co_await h.Hash(c.password);
      // On error the hash keeps c.stored, so the "too long" case keeps "old", which is checked
      // below.
      got[i] = {made ? "" : made.error().Text(), made.value_or(c.stored)};
    } else {
      got[i].match = co_await h.Compare(c.stored, c.password);
    }
  };
  asio::io_context io;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    asio::co_spawn(io, run(*hasher, i), asio::detached);
  // Each coroutine runs until it waits on its job, so all eight jobs sit in the queue before a
  // worker exists. "malformed" compares inline and "too long" fails on its salt, so neither is
  // queued. Queued costs in order are 4,4,5,4,4,4,5,4 (the dummy is at cost 4), giving batches of
  // 4, 2 and 2.
  io.poll();  // every job queued before the thread starts
  QueueThread worker(queue);
  io.run();
  EXPECT_EQ(worker.Stop(), (std::vector<std::size_t>{4, 2, 2}));
  // Ten observations: the eight queued runs, plus the inline compare of the malformed text and the
  // failed hash.
  EXPECT_EQ(seen.runs.size(), std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Answer queued = got[i];
    // Running the case on the Inline hasher overwrites got[i]; the queued answer was copied first.
    Await([&] { return run(*inline_hasher, i); });
    EXPECT_EQ(queued.error, c.error);
    EXPECT_EQ(got[i].error, c.error);
    EXPECT_EQ(queued.match, c.match);
    EXPECT_EQ(got[i].match, c.match);
    if (!c.hash) {
      EXPECT_EQ(queued.match, BcryptCompare(c.stored, c.password));
    } else if (c.error.empty()) {
      const auto stored = ParseBcrypt(queued.hash);
      ASSERT_TRUE(stored.has_value()) << queued.hash;
      // Rehashing with the salt read back from the queued text must give the same text at cost 4.
      EXPECT_EQ(queued.hash, BcryptText(c.password, stored->salt, 4).value());
    } else {
      EXPECT_EQ(queued.hash, c.stored);
    }
  }
}

// Jobs still queued when the queue closes resume their callers with an
// error, and are not reported as runs.
TEST(PasswordHasherTest, ClosingFinishesQueuedJobs) {
  BcryptQueue queue;
  Seen seen;
  auto hasher = PasswordHasher::OnQueue(4, queue, seen.Observer()).value();
  const std::string stored = encriptString("secret-pw", 4).value();
  std::optional<base::Result<std::string>> hashed;
  std::optional<bool> matched;
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { hashed = co_await hasher->Hash("secret-pw"); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { matched = co_await hasher->Compare(stored, "secret-pw"); },
      asio::detached);
  // poll queues both jobs. No thread runs batches, so neither can finish yet.
  io.poll();
  ASSERT_FALSE(hashed.has_value());
  // Close finishes both jobs on this thread with kErrQueueClosed and posts their results, which
  // run() then delivers; the failed compare yields false.
  queue.Close();
  io.run();
  ASSERT_TRUE(hashed.has_value());
  ASSERT_FALSE(hashed->has_value());
  EXPECT_EQ(hashed->error().Text(), "bcrypt: the password threads have stopped");
  EXPECT_EQ(matched, std::optional<bool>(false));
  EXPECT_TRUE(seen.runs.empty());
}

TEST(PasswordHasherTest, AThrowingFinishStrandsNoOtherJobOfItsBatch) {
  BcryptQueue queue;
  std::vector<int> finished;
  auto job = [&finished](int id, bool throws) {
    return BcryptJob{4, {}, [&finished, id, throws](base::Result<EksDigest>, auto) {
                       finished.push_back(id);
                       if (throws) throw std::runtime_error("finish " + std::to_string(id));
                     }};
  };
  queue.Push(job(1, false));
  queue.Push(job(2, true));
  queue.Push(job(3, true));
  queue.Push(job(4, false));
  try {
    // All four cost-4 jobs form one batch. Jobs 2 and 3 both throw, yet every finish still runs
    // and only job 2's exception comes out.
    queue.RunBatch();
    ADD_FAILURE() << "RunBatch returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "finish 2");
  }
  EXPECT_EQ(finished, (std::vector<int>{1, 2, 3, 4}));
  queue.Push(job(5, false));
  // The queue still takes and runs jobs after the throw.
  EXPECT_EQ(queue.RunBatch(), 1u);
  EXPECT_EQ(finished.back(), 5);
}

TEST(PasswordHasherTest, NeedsRehashAtAnyOtherCost) {
  auto hasher = PasswordHasher::Inline(6).value();
  struct Case {
    std::string name;
    std::string hashed;
    bool rehash;
  };
  const Case cases[] = {
      {"lower cost", encriptString("secret-pw", 4).value(), true},
      {"same cost", encriptString("secret-pw", 6).value(), false},
      {"higher cost", encriptString("secret-pw", 7).value(), true},
      {"malformed", "$2a$04$short", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasher->NeedsRehash(c.hashed), c.rehash);
  }
}

}  // namespace
}  // namespace tallyport::password
