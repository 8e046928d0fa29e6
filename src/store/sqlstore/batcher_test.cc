// The batching of concurrent requests, with a runner that records its
// batches instead of running statements.
#include "store/sqlstore/batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tallyport::store::sqlstore {
namespace {

namespace asio = boost::asio;

struct Item {
  std::string key;
  int result = 0;
};

// Submits items named by `keys` at once on `io` and runs it to the end.
// Each batch takes a moment (a timer), as a statement would, and gives every
// item its batch's number; the batches' keys are recorded in order, and so is
// the most batches running at once. A batch with a key starting "hang" takes
// 400 ms, as a statement on a stopped server would until its deadline.
struct Harness {
  explicit Harness(std::size_t max, bool exclusive = false, bool fail_first = false,
                   std::chrono::milliseconds overdue = Batcher<Item>::kOverdueAfter)
      : batcher(
            [this, fail_first](const Batcher<Item>::Batch& b) -> asio::awaitable<void> {
              std::vector<std::string> keys;
              bool hang = false;
              for (const auto& i : b) {
                keys.push_back(i->key);
                hang = hang || i->key.starts_with("hang");
              }
              batches.push_back(keys);
              const int number = static_cast<int>(batches.size());
              most_running = std::max(most_running, ++running);
              asio::steady_timer t(co_await asio::this_coro::executor,
                                   std::chrono::milliseconds(hang ? 400 : 5));
              co_await t.async_wait(asio::use_awaitable);
              --running;
              if (fail_first && number == 1) throw std::runtime_error("batch failed");
              for (const auto& i : b) i->result = number;
            },
            max,
            exclusive ? Batcher<Item>::Key([](const Item& i) { return std::string_view(i.key); })
                      : Batcher<Item>::Key(),
            overdue) {}

  std::vector<std::future<void>> Submit(const std::vector<std::string>& keys) {
    std::vector<std::future<void>> done;
    for (const std::string& k : keys) {
      auto item = std::make_shared<Item>();
      item->key = k;
      items.push_back(item);
      done.push_back(asio::co_spawn(io, batcher.Submit(item), asio::use_future));
    }
    return done;
  }

  asio::io_context io;
  Batcher<Item> batcher;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::shared_ptr<Item>> items;
  int running = 0;
  int most_running = 0;
};

TEST(BatcherTest, FirstRunsAloneTheRestTogether) {
  struct Case {
    std::string name;
    std::size_t max;
    bool exclusive;
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> batches;
  };
  const std::vector<Case> cases = {
      {"one alone", 8, false, {"a"}, {{"a"}}},
      {"the rest together", 8, false, {"a", "b", "c", "d"}, {{"a"}, {"b", "c", "d"}}},
      {"at most max per batch",
       2,
       false,
       {"a", "b", "c", "d", "e"},
       {{"a"}, {"b", "c"}, {"d", "e"}}},
      {"equal keys share a batch", 8, false, {"a", "b", "b"}, {{"a"}, {"b", "b"}}},
      {"exclusive keys wait for the next",
       8,
       true,
       {"a", "b", "b", "c", "b"},
       {{"a"}, {"b", "c"}, {"b"}, {"b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.max, c.exclusive);
    auto done = h.Submit(c.keys);
    h.io.run();
    for (auto& d : done) d.get();
    EXPECT_EQ(h.batches, c.batches);
    EXPECT_EQ(h.most_running, 1);
    for (const auto& i : h.items) EXPECT_GT(i->result, 0) << i->key << " has no result";
  }
}

// A batch past the overdue threshold (50 ms here) no longer holds the queue:
// what waits, or comes later, runs beside it and finishes first.
TEST(BatcherTest, OverdueBatchDoesNotHoldTheQueue) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> arrivals;  // (ms after the start, key)
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> finished;
    int most_running;
  };
  const std::vector<Case> cases = {
      {"queued while it runs",
       {{0, "hang"}, {10, "b"}, {10, "c"}},
       {{"hang"}, {"b", "c"}},
       {"b", "c", "hang"},
       2},
      {"arriving once it is overdue",
       {{0, "hang"}, {100, "b"}, {110, "c"}},
       {{"hang"}, {"b"}, {"c"}},
       {"b", "c", "hang"},
       2},
      {"two overdue batches",
       {{0, "hang1"}, {10, "hang2"}, {70, "b"}},
       {{"hang1"}, {"hang2"}, {"b"}},
       {"b", "hang1", "hang2"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(8, false, false, std::chrono::milliseconds(50));
    std::vector<std::string> finished;
    for (const auto& [at, key] : c.arrivals) {
      auto item = std::make_shared<Item>();
      item->key = key;
      h.items.push_back(item);
      asio::co_spawn(
          h.io,
          [&, item, at]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(at));
            co_await t.async_wait(asio::use_awaitable);
            co_await h.batcher.Submit(item);
            finished.push_back(item->key);
          },
          asio::detached);
    }
    h.io.run();
    EXPECT_EQ(h.batches, c.batches);
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(h.most_running, c.most_running);
    for (const auto& i : h.items) EXPECT_GT(i->result, 0) << i->key << " has no result";
  }
}

TEST(BatcherTest, FailureReachesItsBatchOnly) {
  Harness h(8, false, /*fail_first=*/true);
  auto first = h.Submit({"a", "b"});
  h.io.run();
  EXPECT_THROW(first[0].get(), std::runtime_error);
  EXPECT_NO_THROW(first[1].get());
  EXPECT_EQ(h.items[1]->result, 2);

  // The batcher goes on working after a failed batch.
  h.io.restart();
  auto later = h.Submit({"c"});
  h.io.run();
  EXPECT_NO_THROW(later[0].get());
  EXPECT_EQ(h.items[2]->result, 3);
}

TEST(BatcherTest, SubmitsFromSeveralThreads) {
  Harness h(4);
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back(std::to_string(i));
  auto done = h.Submit(keys);
  std::thread other([&] { h.io.run(); });
  h.io.run();
  other.join();
  for (auto& d : done) d.get();
  std::size_t total = 0;
  for (const auto& b : h.batches) {
    EXPECT_LE(b.size(), 4u);
    total += b.size();
  }
  EXPECT_EQ(total, keys.size());
  for (const auto& i : h.items) EXPECT_GT(i->result, 0) << i->key;
}

}  // namespace
}  // namespace tallyport::store::sqlstore
