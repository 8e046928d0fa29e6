// Gathers concurrent requests for one kind of statement. The first request
// runs at once; those that arrive while a batch runs queue, and the next
// batch takes them all. Under load this spends one statement (and for
// writes one commit) on several requests; a request arriving alone waits for
// nothing.
//
// Thread safety: Submit may be called from any thread. One batch runs at a
// time, on the executor of the caller that found the batcher idle.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tallyport::store::sqlstore {

template <class Item>
class Batcher {
 public:
  using Batch = std::vector<std::shared_ptr<Item>>;
  // Runs one batch and sets every item's result.
  using Runner = std::function<boost::asio::awaitable<void>(const Batch&)>;
  // Items with equal keys never share a batch: a later one waits for the
  // next round.
  using Key = std::function<std::string_view(const Item&)>;

  Batcher(Runner run, std::size_t max_batch, Key exclusive = {})
      : run_(std::move(run)), max_batch_(max_batch), exclusive_(std::move(exclusive)) {}

  // Queues `item` and returns once the batch that took it has run. An
  // exception from the runner is rethrown to every caller in that batch.
  boost::asio::awaitable<void> Submit(std::shared_ptr<Item> item) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Shared with the flusher, so that it outlives a send whose receiver
    // resumes on another thread.
    auto waiter = std::make_shared<Waiter>(ex);
    bool start = false;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(Entry{std::move(item), waiter});
      start = !flushing_;
      flushing_ = true;
    }
    if (start) boost::asio::co_spawn(ex, Flush(), boost::asio::detached);
    co_await waiter->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waiter->failure) std::rethrow_exception(waiter->failure);
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : done(ex, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
    std::exception_ptr failure;  // written before the send on `done`
  };
  struct Entry {
    std::shared_ptr<Item> item;
    std::shared_ptr<Waiter> waiter;
  };

  boost::asio::awaitable<void> Flush() {
    for (;;) {
      std::vector<Entry> taken;
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) {
          flushing_ = false;
          break;
        }
        std::unordered_set<std::string_view> keys;
        std::vector<Entry> later;
        for (Entry& e : pending_) {
          const bool fits = taken.size() < max_batch_ &&
                            (!exclusive_ || keys.insert(exclusive_(*e.item)).second);
          (fits ? taken : later).push_back(std::move(e));
        }
        pending_.swap(later);
      }
      Batch batch;
      batch.reserve(taken.size());
      for (const Entry& e : taken) batch.push_back(e.item);
      std::exception_ptr failure;
      try {
        co_await run_(batch);
      } catch (...) {
        failure = std::current_exception();
      }
      for (const Entry& e : taken) {
        e.waiter->failure = failure;
        e.waiter->done.try_send(boost::system::error_code{});
      }
    }
  }

  Runner run_;
  std::size_t max_batch_;
  Key exclusive_;
  std::mutex mu_;
  std::vector<Entry> pending_;  // guarded by mu_
  bool flushing_ = false;       // guarded by mu_
};

}  // namespace tallyport::store::sqlstore
