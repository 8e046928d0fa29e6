// The service's counters and histograms, as the admin listener shows them in
// the Prometheus text exposition format (version 0.0.4): requests by route
// and status, request durations by route, requests the HTTP layer refused by
// reason, bcrypt time by operation, the login throttle's counts, the
// account operations (with account management), and the
// public listener's and the database pool's gauges and counters read at
// rendering time.
//
// Thread safety: the Observe functions may run on any number of threads at
// once (relaxed atomic counters); Render may run at the same time and then
// shows each counter as it stood when read, so a histogram's count may run a
// request ahead of or behind its buckets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/server.h"
#include "pg/pool.h"

namespace tallyport {

class Metrics {
 public:
  // Requests are counted under the route their path names exactly; every
  // other path (redirects, unknown paths) under "other", so that the number
  // of series stays fixed.
  enum class Route : std::uint8_t { kUsers, kSessions, kWhoami, kOther };
  enum class BcryptOp : std::uint8_t { kHash, kCompare };
  // What the login throttle failed to do in the database: claim an attempt
  // (with the login's lookup), or clear one after a right password.
  enum class ThrottleOp : std::uint8_t { kRead, kWrite };
  // What a user did to the account (account management).
  enum class AccountOp : std::uint8_t { kPasswordChange, kRevokeSessions, kDelete };

  static Route RouteOf(std::string_view path);

  void ObserveRequest(std::string_view path, int status, std::chrono::nanoseconds elapsed);
  void ObserveBcrypt(BcryptOp op, std::chrono::nanoseconds elapsed);
  // A request the HTTP layer answered with 400, 408, 413, 431 or 503 itself.
  void ObserveRejection(http::Rejection why);
  // A failed login counted against its address.
  void ObserveLoginFailure() { login_failures_.fetch_add(1, std::memory_order_relaxed); }
  // A login refused because its address was banned.
  void ObserveLoginRefusal() { login_refusals_.fetch_add(1, std::memory_order_relaxed); }
  // A claim or a clear that failed (see ThrottleOp).
  void ObserveThrottleError(ThrottleOp op) {
    throttle_errors_[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
  }

  // A password change, a sign-out everywhere or a deletion that succeeded.
  void ObserveAccount(AccountOp op) {
    account_ops_[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
  }
  // Lists the account operations from now on (with account management);
  // call before rendering on other threads.
  void ShowAccountOps() { show_account_ops_ = true; }

  // The exposition text; the pool's gauges are included when `pool` is set,
  // the listener's connections and request memory when `listener` is.
  std::string Render(const pg::Pool* pool, const http::Server* listener = nullptr) const;

 private:
  static constexpr std::size_t kRoutes = 4;
  static constexpr int kMinStatus = 100;
  static constexpr int kMaxStatus = 599;
  static constexpr std::size_t kStatuses = kMaxStatus - kMinStatus + 1;
  static constexpr std::size_t kBuckets = 14;  // upper bounds, +Inf apart

  struct Histogram {
    std::array<std::atomic<std::uint64_t>, kBuckets + 1> counts{};  // last: above every bound
    std::atomic<std::uint64_t> sum_nanos{0};
    void Observe(std::chrono::nanoseconds elapsed, const std::array<double, kBuckets>& bounds);
  };

  // Each appends one group of families to the exposition text.
  void AppendRequests(std::string& out) const;
  void AppendRejections(std::string& out) const;
  void AppendBcrypt(std::string& out) const;
  void AppendLogins(std::string& out) const;
  void AppendAccountOps(std::string& out) const;
  static void AppendPool(std::string& out, const pg::Pool& pool);
  static void AppendListener(std::string& out, const http::Server& listener);
  static void AppendHistogram(std::string& out, std::string_view name, std::string_view labels,
                              const Histogram& h, const std::array<double, kBuckets>& bounds);

  std::array<std::array<std::atomic<std::uint64_t>, kStatuses>, kRoutes> requests_{};
  std::array<std::atomic<std::uint64_t>, kRoutes> odd_status_{};  // outside 100..599
  std::array<Histogram, kRoutes> durations_{};
  std::array<Histogram, 2> bcrypt_{};
  std::array<std::atomic<std::uint64_t>, 5> rejections_{};  // by http::Rejection
  std::atomic<std::uint64_t> login_failures_{0};
  std::atomic<std::uint64_t> login_refusals_{0};
  std::array<std::atomic<std::uint64_t>, 2> throttle_errors_{};  // by ThrottleOp
  std::array<std::atomic<std::uint64_t>, 3> account_ops_{};      // by AccountOp
  bool show_account_ops_ = false;
};

}  // namespace tallyport
