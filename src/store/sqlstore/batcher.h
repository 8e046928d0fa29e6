// Gathers concurrent requests for one kind of statement. The first request
// runs at once; those that arrive while a batch runs queue, and the next
// batch takes them all. Under load this spends one statement (and for
// writes one commit) on several requests; a request arriving alone waits for
// nothing.
//
// A batch that has run longer than its overdue threshold no longer holds
// the queue: it is left to finish (or to meet its statement deadline) on its
// own, and the next batch starts beside it, on another connection, so that
// one hung statement never stalls its kind. The threshold (kOverdueAfter,
// 200 ms) is far above what a batch takes normally, about a millisecond
// even with its wait for a pool connection under full load, so on the
// normal path batches still run one at a time; and far below the statement
// deadline, so that requests queued behind a hung statement wait about a
// fifth of a second rather than until it is cut off.
//
// Thread safety: Submit may be called from any thread. Batches run on the
// executor of the caller that started them; at most one batch that is not
// overdue runs at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

  static constexpr std::chrono::milliseconds kOverdueAfter{200};

  Batcher(Runner run, std::size_t max_batch, Key exclusive = {},
          std::chrono::steady_clock::duration overdue_after = kOverdueAfter)
      : core_(std::make_shared<Core>(std::move(run), max_batch, std::move(exclusive),
                                     overdue_after)) {}

  ~Batcher() { core_->StopWatching(); }
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Queues `item` and returns once the batch that took it has run. An
  // exception from the runner is rethrown to every caller in that batch.
  boost::asio::awaitable<void> Submit(std::shared_ptr<Item> item) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Shared with the flusher, so that it outlives a send whose receiver
    // resumes on another thread.
    auto waiter = std::make_shared<Waiter>(ex);
    std::uint64_t start = 0;
    {
      std::lock_guard lock(core_->mu);
      core_->pending.push_back(Entry{std::move(item), waiter});
      if (!core_->flushing) {
        core_->flushing = true;
        start = ++core_->live;
      }
    }
    if (start != 0) boost::asio::co_spawn(ex, Core::Flush(core_, start), boost::asio::detached);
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

  // The queue and its flushers; shared with them and with the overdue
  // watch, which may outlive the Batcher briefly.
  struct Core {
    Core(Runner r, std::size_t max, Key k, std::chrono::steady_clock::duration overdue)
        : run(std::move(r)), max_batch(max), exclusive(std::move(k)), overdue_after(overdue) {}

    // Runs batches while the queue has items and this flusher is the live
    // one; a flusher whose batch went overdue ends after delivering it.
    static boost::asio::awaitable<void> Flush(std::shared_ptr<Core> self, std::uint64_t id) {
      auto ex = co_await boost::asio::this_coro::executor;
      for (;;) {
        std::vector<Entry> taken;
        {
          std::lock_guard lock(self->mu);
          if (self->live != id) break;
          if (self->pending.empty()) {
            self->flushing = false;
            self->running = false;
            self->Unwatch();
            break;
          }
          std::unordered_set<std::string_view> keys;
          std::vector<Entry> later;
          for (Entry& e : self->pending) {
            const bool fits = taken.size() < self->max_batch &&
                              (!self->exclusive || keys.insert(self->exclusive(*e.item)).second);
            (fits ? taken : later).push_back(std::move(e));
          }
          self->pending.swap(later);
          self->running = true;
          self->started = std::chrono::steady_clock::now();
          if (!self->watching) self->Watch(self, ex, self->started + self->overdue_after);
        }
        Batch batch;
        batch.reserve(taken.size());
        for (const Entry& e : taken) batch.push_back(e.item);
        std::exception_ptr failure;
        try {
          co_await self->run(batch);
        } catch (...) {
          failure = std::current_exception();
        }
        for (const Entry& e : taken) {
          e.waiter->failure = failure;
          e.waiter->done.try_send(boost::system::error_code{});
        }
        std::lock_guard lock(self->mu);
        if (self->live != id) break;
        self->running = false;
      }
    }

    // Arms the overdue watch to look at the live batch at `at`. Called with
    // mu held; every use of the timer is.
    void Watch(const std::shared_ptr<Core>& self, const boost::asio::any_io_executor& ex,
               std::chrono::steady_clock::time_point at) {
      if (!watch) watch.emplace(ex);
      watch->expires_at(at);
      watching = true;
      const std::uint64_t arm = ++watch_arm;
      watch->async_wait(
          [weak = std::weak_ptr<Core>(self), ex, arm](const boost::system::error_code& ec) {
            if (auto core = weak.lock()) core->Look(core, ex, arm, ec);
          });
    }

    // Stops the watch. Called with mu held.
    void Unwatch() {
      if (!watching) return;
      watching = false;
      ++watch_arm;
      watch->cancel();
    }

    // The watch's look at the live batch: when it has run past the threshold,
    // its flusher is retired and, if requests wait, a new one takes them.
    void Look(const std::shared_ptr<Core>& self, const boost::asio::any_io_executor& ex,
              std::uint64_t arm, const boost::system::error_code& ec) {
      std::uint64_t start = 0;
      {
        std::lock_guard lock(mu);
        if (arm != watch_arm) return;  // stopped or armed again since
        watching = false;
        if (ec || stopped || !flushing || !running) return;
        const auto due = started + overdue_after;
        if (std::chrono::steady_clock::now() < due) {
          Watch(self, ex, due);
          return;
        }
        running = false;
        ++live;
        if (pending.empty()) {
          flushing = false;
        } else {
          start = live;
        }
      }
      if (start != 0) boost::asio::co_spawn(ex, Flush(self, start), boost::asio::detached);
    }

    void StopWatching() {
      std::lock_guard lock(mu);
      stopped = true;
      Unwatch();
    }

    const Runner run;
    const std::size_t max_batch;
    const Key exclusive;
    const std::chrono::steady_clock::duration overdue_after;

    std::mutex mu;
    std::vector<Entry> pending;  // guarded by mu
    // A live flusher exists and will take what is pending.
    bool flushing = false;  // guarded by mu
    // The live flusher's id; retired flushers hold older ones.
    std::uint64_t live = 0;  // guarded by mu
    // The live flusher's batch is running, since `started`.
    bool running = false;                           // guarded by mu
    std::chrono::steady_clock::time_point started;  // guarded by mu
    // Looks at the live batch once it may be overdue. Armed when a batch
    // starts and none is armed, so it wakes about once per threshold under
    // load and not at all when idle.
    std::optional<boost::asio::steady_timer> watch;  // guarded by mu
    bool watching = false;                           // guarded by mu
    std::uint64_t watch_arm = 0;                     // guarded by mu
    bool stopped = false;                            // guarded by mu
  };

  std::shared_ptr<Core> core_;
};

}  // namespace tallyport::store::sqlstore
