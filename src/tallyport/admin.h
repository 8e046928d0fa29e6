// The admin listener's handler: GET /healthz (200 while the process runs),
// GET /readyz (200 while a pool connection answers the empty statement
// within kReadinessBound and the service is not shutting down, else 503
// with the reason) and
// GET /metrics (the Prometheus text of a Metrics, with the pool's and the
// public listener's gauges). Nothing else: the public routes are not served
// here.
//
// Thread safety: built once before serving; ServeHTTP runs on every I/O
// thread at once, and SetDraining may be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "pg/pool.h"
#include "tallyport/metrics.h"

namespace tallyport {

class AdminHandler {
 public:
  // How long /readyz waits for a pool connection to answer: under the one
  // second that probers commonly allow, and hundreds of times what a
  // connection needs even when the pool is busy, so that it answers
  // promptly while the database hangs and is 200 whenever a connection can
  // run a statement.
  static constexpr std::chrono::milliseconds kReadinessBound{500};

  // `listener` (the public one) may be null.
  AdminHandler(const Metrics& metrics, pg::Pool& pool, const http::Server* listener);
  AdminHandler(const AdminHandler&) = delete;
  AdminHandler& operator=(const AdminHandler&) = delete;

  // From now on /readyz answers 503 "shutting down".
  void SetDraining() { draining_.store(true); }

  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

 private:
  const Metrics& metrics_;
  pg::Pool& pool_;
  const http::Server* listener_;
  std::atomic<bool> draining_{false};
  http::Router router_;
};

}  // namespace tallyport
