#include "tallyport/tallyport.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "http/server.h"
#include "log/logger.h"
#include "session/cookie_store.h"
#include "store/sqlstore/store.h"
#include "tallyport/admin.h"
#include "tallyport/metrics.h"
#include "tallyport/server.h"

namespace tallyport {
namespace {

namespace asio = boost::asio;

unsigned HardwareThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The threads that run the I/O context. Threads sharing one context wake
// each other for nearly every event; on a small machine one thread does the
// I/O of a core's worth of requests with about a quarter less CPU per
// request, and bcrypt has threads of its own. So by default all hardware
// threads but one.
unsigned IOThreads(std::int64_t configured) {
  if (configured > 0) return static_cast<unsigned>(configured);
  return std::max(1u, HardwareThreads() - 1);
}

// Runs the context until it has no work or is stopped. An exception that
// escapes a handler never ends the process: it is reported and running
// resumes.
void RunContext(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::WriteStdLine(std::string("http: unexpected failure: ") + e.what());
    } catch (...) {
      log::WriteStdLine("http: unexpected failure");
    }
  }
}

// Threads that hash and compare passwords, so that a bcrypt run (about a
// millisecond of CPU) never holds up the I/O threads that serve cheap
// requests. They run at a lower priority (nice 10): under mixed load the
// cheap requests are served first and bcrypt takes the CPU that is left.
class PasswordWorkers {
 public:
  // `n` threads; new hashes are made at `cost`. Each run's time goes to
  // `metrics` when set.
  PasswordWorkers(unsigned n, int cost, Metrics* metrics)
      : cost_(cost), metrics_(metrics), io_(static_cast<int>(n)), work_(io_.get_executor()) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNice);
        RunContext(io_);
      });
    }
  }
  ~PasswordWorkers() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  store::sqlstore::Hasher Hasher() {
    return [ex = io_.get_executor(), cost = cost_, metrics = metrics_](model::User& u) {
      return asio::co_spawn(ex, Hash(&u, cost, metrics), asio::use_awaitable);
    };
  }
  PasswordChecker Checker() {
    return [ex = io_.get_executor(), metrics = metrics_](const model::User& u,
                                                         std::string_view password) {
      return asio::co_spawn(ex, Compare(&u, password, metrics), asio::use_awaitable);
    };
  }

 private:
  static constexpr int kNice = 10;

  // Runs `run`, its time counted under `op` when `metrics` is set.
  template <class Run>
  static auto Timed(Metrics* metrics, Metrics::BcryptOp op, Run run) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    if (metrics != nullptr) metrics->ObserveBcrypt(op, std::chrono::steady_clock::now() - start);
    return result;
  }
  static asio::awaitable<base::Status> Hash(model::User* u, int cost, Metrics* metrics) {
    co_return Timed(metrics, Metrics::BcryptOp::kHash, [&] { return u->BeforeCreate(cost); });
  }
  static asio::awaitable<bool> Compare(const model::User* u, std::string_view password,
                                       Metrics* metrics) {
    co_return Timed(metrics, Metrics::BcryptOp::kCompare,
                    [&] { return u->ComparePassword(password); });
  }

  int cost_;
  Metrics* metrics_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

base::Result<std::shared_ptr<pg::Pool>> newDB(asio::io_context& io, std::string_view databaseURL,
                                              pg::PoolOptions options) {
  auto pool = pg::Pool::Open(io.get_executor(), databaseURL, options);
  if (!pool) return std::unexpected(pool.error());
  std::optional<base::Status> ping;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ping = co_await (*pool)->Ping(); }, asio::detached);
  RunContext(io);
  io.restart();
  if (!ping) return base::Fail("ping did not complete");
  if (!*ping) return std::unexpected(ping->error());
  return *pool;
}

base::Status Start(const Config& config) {
  if (config.DatabaseMaxConns < 0 || config.DatabaseMaxConns > 10000) {
    return base::Fail("database_max_conns must lie between 0 and 10000, not " +
                      std::to_string(config.DatabaseMaxConns));
  }
  if (config.IOThreads < 0 || config.IOThreads > 256) {
    return base::Fail("io_threads must lie between 0 and 256, not " +
                      std::to_string(config.IOThreads));
  }
  if (config.BcryptThreads < 0 || config.BcryptThreads > 256) {
    return base::Fail("bcrypt_threads must lie between 0 and 256, not " +
                      std::to_string(config.BcryptThreads));
  }
  if (config.BcryptCost < model::kMinCost || config.BcryptCost > model::kMaxCost) {
    return base::Fail("bcrypt_cost must lie between " + std::to_string(model::kMinCost) + " and " +
                      std::to_string(model::kMaxCost) + ", not " +
                      std::to_string(config.BcryptCost));
  }
  std::optional<std::chrono::nanoseconds> grace;
  if (!config.ShutdownGrace.empty()) {
    auto parsed = base::ParseDuration(config.ShutdownGrace);
    if (!parsed) return base::Fail("shutdown_grace: " + parsed.error().Text());
    grace = *parsed;
  }
  auto database_timeout = base::ParseDuration(config.DatabaseTimeout);
  if (!database_timeout) return base::Fail("database_timeout: " + database_timeout.error().Text());
  const int bcrypt_cost = static_cast<int>(config.BcryptCost);
  const unsigned io_threads = IOThreads(config.IOThreads);
  asio::io_context io(static_cast<int>(io_threads));
  pg::PoolOptions pool_options;
  pool_options.max_conns = static_cast<int>(config.DatabaseMaxConns);
  pool_options.prepared = config.DatabasePrepared;
  pool_options.statement_timeout = *database_timeout;
  auto db = newDB(io, config.DatabaseURL, pool_options);
  if (!db) return std::unexpected(db.error());
  std::shared_ptr<pg::Pool> pool = *db;

  // Counted only when something can show them.
  std::optional<Metrics> metrics;
  if (!config.AdminAddr.empty()) metrics.emplace();
  Metrics* const counted = metrics ? &*metrics : nullptr;

  PasswordWorkers workers(
      config.BcryptThreads > 0 ? static_cast<unsigned>(config.BcryptThreads) : HardwareThreads(),
      bcrypt_cost, counted);
  auto st = store::sqlstore::NewStore(pool, workers.Hasher());
  session::CookieStore sessionStore(config.SessionKey);
  PasswordOptions passwords;
  passwords.checker = workers.Checker();
  passwords.hasher = workers.Hasher();
  passwords.cost = bcrypt_cost;
  auto srv = newServer(*st, sessionStore, 2, std::move(passwords));
  srv->SetMetrics(counted);

  http::ServerOptions options;
  options.error_sink = [](std::string_view line) { log::WriteStdLine(line); };
  // A body over the limit is answered as the service's other errors are.
  options.refusal_bodies.body_too_large = "{\"error\":\"http: request body too large\"}\n";
  // Waiting connections get a moment to send a request already on its way,
  // but never more than half the grace period.
  if (grace) {
    options.drain_wait = std::min(
        options.drain_wait, std::chrono::duration_cast<std::chrono::milliseconds>(*grace / 2));
  }
  // Requests the public listener refuses itself are counted; the admin
  // listener's are not.
  http::ServerOptions public_options = options;
  if (counted != nullptr) {
    public_options.on_rejection = [counted](http::Rejection why) {
      counted->ObserveRejection(why);
    };
  }
  http::Server httpServer(
      io, [&srv](http::ResponseWriter& w, http::Request& r) { return srv->ServeHTTP(w, r); },
      public_options);
  if (auto listened = httpServer.Listen(config.BindAddr); !listened) {
    pool->Close();
    return listened;
  }

  std::optional<AdminHandler> admin;
  std::optional<http::Server> adminServer;
  if (metrics) {
    admin.emplace(*metrics, *pool);
    adminServer.emplace(
        io, [&admin](http::ResponseWriter& w, http::Request& r) { return admin->ServeHTTP(w, r); },
        options);
    if (auto listened = adminServer->Listen(config.AdminAddr); !listened) {
      pool->Close();
      return base::Fail("admin_addr: " + listened.error().Text());
    }
  }

  std::mutex failure_mu;
  std::optional<base::Error> failure;  // guarded by failure_mu until the threads are joined
  auto serve = [&](http::Server& server) -> asio::awaitable<void> {
    auto served = co_await server.Serve();
    // Success means Shutdown was called; the shutdown sequence stops the
    // context once the requests in progress are done.
    if (served) co_return;
    {
      std::lock_guard lock(failure_mu);
      if (!failure) failure = served.error();
    }
    io.stop();
  };
  asio::co_spawn(io, serve(httpServer), asio::detached);
  if (adminServer) asio::co_spawn(io, serve(*adminServer), asio::detached);

  // With a grace period, the first SIGTERM or SIGINT stops accepting, marks
  // the service not ready, waits for open connections to finish, then
  // closes the pool and ends Start with success; a second signal, or the end
  // of the grace period, ends the process at once with a fatal line.
  std::optional<asio::signal_set> signals;
  bool stopped = false;
  if (grace) {
    signals.emplace(io, SIGTERM, SIGINT);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          signals->async_wait([](const boost::system::error_code& again, int) {
            if (!again) log::Fatal("shutdown: interrupted by a second signal");
          });
          if (admin) admin->SetDraining();
          httpServer.Shutdown();
          const auto deadline = std::chrono::steady_clock::now() + *grace;
          asio::steady_timer timer(io);
          // Polls until `server` has no connection left or the deadline has
          // passed; true when it has none.
          auto drained = [&](http::Server& server) -> asio::awaitable<bool> {
            while (server.OpenConnections() > 0) {
              if (std::chrono::steady_clock::now() >= deadline) co_return false;
              timer.expires_after(std::chrono::milliseconds(5));
              co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            co_return true;
          };
          if (!co_await drained(httpServer)) {
            log::Fatal("shutdown: " + std::to_string(httpServer.OpenConnections()) +
                       " connections still open after " + config.ShutdownGrace);
          }
          if (adminServer) {
            adminServer->Shutdown();
            co_await drained(*adminServer);
          }
          pool->Close();
          stopped = true;
          io.stop();
        },
        asio::detached);
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([&io] { RunContext(io); });
  RunContext(io);
  for (auto& t : threads) t.join();

  pool->Close();
  if (stopped && !failure) return {};
  return base::Fail(failure.value_or(base::Error("http: server stopped")).Text());
}

}  // namespace tallyport
