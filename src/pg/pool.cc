#include "pg/pool.h"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "base/duration.h"
#include "pg/conn.h"
#include "pg/conninfo.h"

namespace tallyport::pg {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kClosedText = "closed pool";

class PoolImpl final : public Pool, public std::enable_shared_from_this<PoolImpl> {
 public:
  PoolImpl(asio::any_io_executor ex, ConnSettings settings, int max_conns, bool prepared,
           std::chrono::nanoseconds statement_timeout)
      : ex_(std::move(ex)),
        settings_(std::move(settings)),
        max_conns_(max_conns),
        prepared_(prepared),
        statement_timeout_(statement_timeout),
        deadline_timer_(ex_) {}

  ~PoolImpl() override { Close(); }

  asio::awaitable<base::Status> Ping() override { return PingBy(Deadline{}); }

  asio::awaitable<base::Status> PingWithin(std::chrono::nanoseconds limit) override {
    return PingBy(Deadline::In(limit));
  }

  asio::awaitable<base::Result<QueryResult>> Query(
      std::string_view sql, std::span<const std::optional<std::string>> params) override {
    for (int attempt = 0;; ++attempt) {
      auto conn =
          co_await Acquire(Deadline::In(statement_timeout_), Deadline::In(statement_timeout_));
      if (!conn) co_return std::unexpected(conn.error());
      const Deadline deadline = Deadline::In(statement_timeout_);
      Watch(conn->get(), deadline);
      Conn::Outcome out = co_await (*conn)->Exec(sql, params, prepared_);
      Unwatch(**conn, deadline, out);
      Release(std::move(*conn));
      if (!out.result && out.retry_safe && attempt == 0) continue;
      co_return std::move(out.result);
    }
  }

  void Close() override {
    {
      std::lock_guard lock(watch_mu_);
      if (watched_.empty()) {
        armed_for_ = std::chrono::steady_clock::time_point::max();
        deadline_timer_.cancel();
      }
    }
    std::vector<std::unique_ptr<Conn>> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      waiters.swap(waiters_);
      open_ -= static_cast<int>(idle.size());
    }
    idle.clear();
    for (auto& w : waiters) Deliver(w, Grant::Closed());
  }

  Stats GetStats() const override {
    std::lock_guard lock(mu_);
    return Stats{.open = open_,
                 .in_use = in_use_,
                 .idle = static_cast<int>(idle_.size()),
                 .waiting = static_cast<int>(waiters_.size()),
                 .opened_total = opened_total_,
                 .waited_total = waited_total_,
                 .wait_nanos = wait_nanos_};
  }

  int MaxConns() const override { return max_conns_; }

 private:
  asio::awaitable<base::Status> PingBy(Deadline deadline) {
    for (int attempt = 0;; ++attempt) {
      auto conn = co_await Acquire(deadline, deadline);
      if (!conn) co_return std::unexpected(conn.error());
      Watch(conn->get(), deadline);
      Conn::Outcome out = co_await (*conn)->Ping();
      Unwatch(**conn, deadline, out);
      Release(std::move(*conn));
      if (!out.result && out.retry_safe && attempt == 0) continue;
      if (!out.result) co_return std::unexpected(out.result.error());
      co_return base::Status{};
    }
  }

  // Deadlines of statements in flight. One timer, armed for the earliest
  // deadline, cuts off each statement that reaches its own (Conn::CutOff).
  // A statement costs two short critical sections and no timer operation
  // unless its deadline is the earliest (a bounded ping among statements
  // with the longer statement_timeout); under steady load the timer wakes
  // about once per statement_timeout. It is left armed when the last
  // statement ends (cancelling and re-arming it for every statement that
  // runs alone cost a measured 2 us of CPU per statement), so it fires once
  // more, finds nothing, and stops.

  // Watches `conn` until Unwatch.
  void Watch(Conn* conn, Deadline deadline) {
    if (deadline.None()) return;
    std::lock_guard lock(watch_mu_);
    watched_.emplace_back(conn, deadline.at);
    if (deadline.at < armed_for_) ArmDeadlineTimer(deadline.at);
  }

  // Stops watching `conn`. A statement the timer cut off, if it failed,
  // is asked to stop on the server too and fails with the timeout's text.
  void Unwatch(Conn& conn, Deadline deadline, Conn::Outcome& out) {
    if (deadline.None()) return;
    {
      std::lock_guard lock(watch_mu_);
      auto it = std::find_if(watched_.begin(), watched_.end(),
                             [&](const auto& w) { return w.first == &conn; });
      if (it != watched_.end()) {
        *it = watched_.back();
        watched_.pop_back();
      }
    }
    if (!conn.WasCutOff() || out.result) return;
    conn.CancelOnServer();
    out = Conn::Outcome{
        base::Fail("timeout: no result from server within " + base::FormatDuration(deadline.bound),
                   std::string(kStatementTimedOut)),
        false};
  }

  // Called with watch_mu_ held, as is every use of the timer.
  void ArmDeadlineTimer(std::chrono::steady_clock::time_point at) {
    armed_for_ = at;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([pool = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = pool.lock()) self->CutOffOverdue();
    });
  }

  // Cuts off every watched statement past its deadline, and arms the timer
  // for the earliest one left. With none left the timer stays unarmed.
  void CutOffOverdue() {
    std::lock_guard lock(watch_mu_);
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& [conn, at] : watched_) {
      if (at <= now) {
        if (!conn->WasCutOff()) conn->CutOff();
      } else {
        next = std::min(next, at);
      }
    }
    armed_for_ = std::chrono::steady_clock::time_point::max();
    if (next != std::chrono::steady_clock::time_point::max()) ArmDeadlineTimer(next);
  }

  // What a caller is given: a connection, or leave to open one in a free
  // slot, or word that the pool is closed or that its wait ran out.
  struct Grant {
    std::unique_ptr<Conn> conn;
    bool may_open = false;
    bool closed = false;
    bool timed_out = false;

    static Grant Closed() {
      Grant g;
      g.closed = true;
      return g;
    }
    static Grant OpenSlot() {
      Grant g;
      g.may_open = true;
      return g;
    }
  };

  // A caller queued for a grant. The grant may arrive before or after the
  // caller suspends; whichever comes second completes the wait. A wait with
  // a deadline has a timer that takes the waiter off the queue.
  struct Waiter {
    explicit Waiter(asio::any_io_executor e) : ex(std::move(e)) {}
    asio::any_io_executor ex;
    std::mutex mu;
    std::optional<Grant> grant;  // guarded by mu
    // Boost 1.81's any_completion_handler recurses without end on move
    // assignment, so it is only ever move-constructed, in place.
    std::optional<asio::any_completion_handler<void(Grant)>> handler;  // guarded by mu
    std::optional<asio::steady_timer> timer;                           // guarded by mu
  };

  // Takes an idle connection or a free slot when nobody is queued ahead;
  // otherwise queues `ex`'s caller and returns the waiter to suspend on.
  std::variant<Grant, std::shared_ptr<Waiter>> TakeOrQueue(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (closed_) return Grant::Closed();
    if (waiters_.empty()) {
      if (!idle_.empty()) {
        Grant g;
        g.conn = std::move(idle_.back());
        idle_.pop_back();
        ++in_use_;
        return g;
      }
      if (open_ < max_conns_) {
        ++open_;
        ++connecting_;
        return Grant::OpenSlot();
      }
    }
    auto w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
    return w;
  }

  asio::awaitable<Grant> Await(std::shared_ptr<Waiter> w, Deadline deadline) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Grant)>(
        [w, deadline, pool = weak_from_this()](auto handler) {
          std::unique_lock lock(w->mu);
          if (!w->grant) {
            w->handler.emplace(std::move(handler));
            if (!deadline.None()) {
              w->timer.emplace(w->ex, deadline.at);
              w->timer->async_wait([w, pool](const boost::system::error_code& ec) {
                if (ec) return;
                if (auto self = pool.lock()) self->Abandon(w);
              });
            }
            return;
          }
          Grant g = std::move(*w->grant);
          w->grant.reset();
          lock.unlock();
          asio::post(w->ex, [h = std::move(handler), g = std::move(g)]() mutable {
            std::move(h)(std::move(g));
          });
        },
        asio::use_awaitable);
  }

  // Takes a waiter whose deadline has passed off the queue and wakes it,
  // unless a grant has reached it first.
  void Abandon(const std::shared_ptr<Waiter>& w) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), w);
      if (it == waiters_.end()) return;
      waiters_.erase(it);
    }
    Grant g;
    g.timed_out = true;
    Deliver(w, std::move(g));
  }

  // Hands `g` to a waiter already taken off the queue.
  static void Deliver(const std::shared_ptr<Waiter>& w, Grant g) {
    std::optional<asio::any_completion_handler<void(Grant)>> h;
    {
      std::lock_guard lock(w->mu);
      if (w->timer) w->timer->cancel();
      if (!w->handler) {
        w->grant = std::move(g);
        return;
      }
      h.emplace(std::move(*w->handler));
      w->handler.reset();
    }
    asio::post(w->ex,
               [h = std::move(*h), g = std::move(g)]() mutable { std::move(h)(std::move(g)); });
  }

  // Takes a connection, queueing until `wait` at most, and opening one by
  // `connect` when the grant is a free slot.
  asio::awaitable<base::Result<std::unique_ptr<Conn>>> Acquire(Deadline wait, Deadline connect) {
    auto ex = co_await asio::this_coro::executor;
    auto taken = TakeOrQueue(ex);
    Grant g;
    if (auto* ready = std::get_if<Grant>(&taken)) {
      g = std::move(*ready);
    } else {
      const auto queued = std::chrono::steady_clock::now();
      g = co_await Await(std::get<std::shared_ptr<Waiter>>(taken), wait);
      const auto waited = std::chrono::steady_clock::now() - queued;
      std::lock_guard lock(mu_);
      ++waited_total_;
      wait_nanos_ += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count());
    }
    if (g.closed) co_return base::Fail(std::string(kClosedText), std::string(kNoConnection));
    if (g.timed_out) {
      co_return base::Fail("timeout: no connection free within " + base::FormatDuration(wait.bound),
                           std::string(kCannotConnect));
    }
    if (g.conn) {
      if (g.conn->CheckIdle()) co_return std::move(g.conn);
      // The server dropped it while idle (a restart, say): replace it in the
      // same slot.
      g.conn.reset();
      std::lock_guard lock(mu_);
      --in_use_;
      ++connecting_;
    }
    auto conn = co_await Conn::Connect(ex_, settings_, connect);
    if (!conn) {
      FreeSlot();
      co_return std::unexpected(conn.error());
    }
    {
      std::lock_guard lock(mu_);
      --connecting_;
      ++in_use_;
      ++opened_total_;
    }
    co_return std::move(*conn);
  }

  // Gives up a slot that holds no connection, passing it to the first waiter.
  void FreeSlot() {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      --connecting_;
      --open_;
      if (closed_ || waiters_.empty()) return;
      w = std::move(waiters_.front());
      waiters_.pop_front();
      ++open_;
      ++connecting_;
    }
    Deliver(w, Grant::OpenSlot());
  }

  void Release(std::unique_ptr<Conn> conn) {
    const bool reusable = conn->Reusable();
    std::unique_ptr<Conn> drop;
    std::shared_ptr<Waiter> w;
    Grant g;
    {
      std::lock_guard lock(mu_);
      --in_use_;
      if (!reusable || closed_) {
        drop = std::move(conn);
        --open_;
        if (!closed_ && !waiters_.empty()) {
          ++open_;
          ++connecting_;
          g.may_open = true;
        }
      } else if (!waiters_.empty()) {
        ++in_use_;
        g.conn = std::move(conn);
      } else {
        idle_.push_back(std::move(conn));
      }
      if ((g.may_open || g.conn) && !waiters_.empty()) {
        w = std::move(waiters_.front());
        waiters_.pop_front();
      }
    }
    drop.reset();
    if (w) Deliver(w, std::move(g));
  }

  const asio::any_io_executor ex_;
  const ConnSettings settings_;
  const int max_conns_;
  const bool prepared_;
  const std::chrono::nanoseconds statement_timeout_;

  std::mutex watch_mu_;
  // Statements in flight with a deadline: their connection and deadline.
  std::vector<std::pair<Conn*, std::chrono::steady_clock::time_point>>
      watched_;                        // guarded by watch_mu_
  asio::steady_timer deadline_timer_;  // guarded
  // When the timer is armed to fire; max when it is not armed.
  std::chrono::steady_clock::time_point armed_for_ =
      std::chrono::steady_clock::time_point::max();  // guarded by watch_mu_

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;      // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_
  int open_ = 0;                                 // guarded by mu_
  int in_use_ = 0;                               // guarded by mu_
  int connecting_ = 0;                           // guarded by mu_
  std::uint64_t opened_total_ = 0;               // guarded by mu_
  std::uint64_t waited_total_ = 0;               // guarded by mu_
  std::uint64_t wait_nanos_ = 0;                 // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
};

}  // namespace

base::Result<std::shared_ptr<Pool>> Pool::Open(asio::any_io_executor ex, std::string_view conninfo,
                                               PoolOptions options) {
  auto settings = ParseConnString(conninfo, ProcessEnv());
  if (!settings) return std::unexpected(settings.error());
  int max_conns = options.max_conns;
  if (max_conns <= 0)
    max_conns = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::make_shared<PoolImpl>(std::move(ex), std::move(*settings), max_conns,
                                    options.prepared, options.statement_timeout);
}

asio::awaitable<base::Status> Pool::PingWithin(std::chrono::nanoseconds) { return Ping(); }

}  // namespace tallyport::pg
