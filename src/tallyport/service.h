// The running service: what start-up builds from a Config, in the order it
// is built (the database pool, metrics, the password threads and hasher, the
// store, the session store, the HTTP handler, the listeners), and the steps
// that serve it and, on a signal, drain it.
//
// Thread safety: Build and Serve run on the thread that called Start. While
// Serve runs, the I/O threads share what was built, which is only read after
// Build apart from the failure slot (guarded by failure_mu_) and the
// shutdown's own state (touched only by the drain coroutine until the
// threads are joined).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "http/server.h"
#include "password/hasher.h"
#include "password/workers.h"
#include "pg/pool.h"
#include "session/cookie_store.h"
#include "store/sqlstore/login_throttle.h"
#include "store/sqlstore/store.h"
#include "tallyport/admin.h"
#include "tallyport/config.h"
#include "tallyport/metrics.h"
#include "tallyport/server.h"

namespace tallyport {

class Service {
 public:
  // Checks `config` (CheckSettings), opens and pings the database (newDB),
  // builds every object and binds the listeners. Errors: the range check's
  // text, newDB's error, "password hasher: TEXT", "http_max_conns: TEXT"
  // when the open-file limit leaves no descriptor for client connections,
  // the public listener's error or "admin_addr: TEXT" for the admin
  // listener's; the pool is closed first when it had been opened.
  static base::Result<std::unique_ptr<Service>> Build(const Config& config);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Serves on the I/O threads until serving fails or a graceful shutdown
  // has ended, then closes the pool. Success only after a graceful
  // shutdown; otherwise the error that ended serving, or
  // "http: server stopped".
  base::Status Serve();

 private:
  explicit Service(Settings settings);

  base::Status OpenDB();
  base::Status BuildHandlers();
  base::Status Listen();
  Metrics* counted() { return metrics_ ? &*metrics_ : nullptr; }
  password::PasswordHasher::Observer BcryptObserver();
  http::ServerOptions ListenerOptions() const;
  base::Result<std::size_t> ClientConnections() const;

  boost::asio::awaitable<void> ServeListener(http::Server& listener);
  boost::asio::awaitable<void> Drain();
  boost::asio::awaitable<bool> Drained(http::Server& listener,
                                       std::chrono::steady_clock::time_point deadline);

  const Settings settings_;
  const unsigned io_threads_;
  boost::asio::io_context io_;
  std::shared_ptr<pg::Pool> pool_;
  std::optional<Metrics> metrics_;  // only when the admin listener can show them
  std::optional<password::Workers> workers_;
  std::shared_ptr<const password::PasswordHasher> passwords_;
  std::unique_ptr<store::sqlstore::Store> store_;
  std::optional<store::sqlstore::LoginThrottle> throttle_;  // with login_max_failures
  std::optional<session::CookieStore> sessionStore_;
  std::unique_ptr<server> server_;
  std::optional<http::Server> public_;
  std::optional<AdminHandler> admin_;
  std::optional<http::Server> adminServer_;

  std::mutex failure_mu_;
  std::optional<base::Error> failure_;  // guarded by failure_mu_ until the threads are joined
  std::optional<boost::asio::signal_set> signals_;
  bool stopped_ = false;  // a graceful shutdown has ended
};

}  // namespace tallyport
