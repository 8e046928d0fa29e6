#include "tallyport/service.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "tallyport/database.h"
#include "tallyport/run_context.h"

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
unsigned IOThreads(unsigned configured) {
  if (configured > 0) return configured;
  return std::max(1u, HardwareThreads() - 1);
}

// The password threads: by default one per hardware thread.
unsigned PasswordThreads(unsigned configured) {
  return configured > 0 ? configured : HardwareThreads();
}

// The admin listener's bounds: its clients are a few probes and scrapers,
// and its requests bodiless GETs of a few hundred bytes.
constexpr std::size_t kAdminMaxConns = 32;
constexpr std::size_t kAdminRequestMemory = std::size_t{4} << 20;
// Descriptors the process keeps for itself besides the pool's and the admin
// listener's connections: the standard streams, the listening sockets, the
// reactor's epoll, eventfd and timerfd, the signal set's pipe, a database
// cancel request, the resolver's files while the pool connects, and room to
// spare.
constexpr std::int64_t kOwnDescriptors = 32;

}  // namespace

Service::Service(Settings settings)
    : settings_(std::move(settings)),
      io_threads_(IOThreads(settings_.io_threads)),
      io_(static_cast<int>(io_threads_)) {}

base::Result<std::unique_ptr<Service>> Service::Build(const Config& config) {
  auto settings = CheckSettings(config);
  if (!settings) return std::unexpected(settings.error());
  std::unique_ptr<Service> s(new Service(std::move(*settings)));
  if (auto st = s->OpenDB(); !st) return std::unexpected(st.error());
  base::Status built = s->BuildHandlers();
  if (built) built = s->Listen();
  if (!built) {
    s->pool_->Close();
    return std::unexpected(built.error());
  }
  return s;
}

base::Status Service::OpenDB() {
  pg::PoolOptions options;
  options.max_conns = settings_.database_max_conns;
  options.prepared = settings_.database_prepared;
  options.statement_timeout = settings_.database_timeout;
  auto db = newDB(io_, settings_.database_url, options);
  if (!db) return std::unexpected(db.error());
  pool_ = std::move(*db);
  if (settings_.account_management) {
    if (auto st = CheckAccountColumns(io_, *pool_); !st) {
      pool_->Close();
      return st;
    }
  }
  return {};
}

base::Status Service::BuildHandlers() {
  // Counted only when something can show them.
  if (!settings_.admin_addr.empty()) metrics_.emplace();
  workers_.emplace(PasswordThreads(settings_.bcrypt_threads));
  auto passwords =
      password::PasswordHasher::OnQueue(settings_.bcrypt_cost, workers_->queue(), BcryptObserver());
  if (!passwords) return base::Fail("password hasher: " + passwords.error().Text());
  passwords_ = std::move(*passwords);
  store_ = store::sqlstore::NewStore(pool_, passwords_, settings_.account_management);
  sessionStore_.emplace(settings_.session_key, settings_.cookies);
  RouteOptions options;
  options.session_logout = settings_.session_logout;
  options.account_management = settings_.account_management;
  options.allowed_origins = settings_.cors_allowed_origins;
  options.password_policy = settings_.password_policy;
  server_ = newServer(*store_, *sessionStore_, 2, passwords_, std::move(options));
  if (metrics_ && settings_.account_management) metrics_->ShowAccountOps();
  server_->SetMetrics(counted());
  if (settings_.login_limits) {
    throttle_.emplace(*pool_, *settings_.login_limits, settings_.account_management);
    server_->SetLoginThrottle(&*throttle_);
  }
  return {};
}

password::PasswordHasher::Observer Service::BcryptObserver() {
  Metrics* metrics = counted();
  if (metrics == nullptr) return {};
  return [metrics](password::PasswordHasher::Op op, std::string_view,
                   std::chrono::nanoseconds took) {
    metrics->ObserveBcrypt(op == password::PasswordHasher::Op::kHash ? Metrics::BcryptOp::kHash
                                                                     : Metrics::BcryptOp::kCompare,
                           took);
  };
}

// http_max_conns, or by default what the soft open-file limit leaves once
// the pool's connections, the admin listener's and the process's own
// descriptors are kept: a flood of connections can then never keep the pool
// from opening a connection or the admin listener from answering. Fails when
// the limit leaves none.
base::Result<std::size_t> Service::ClientConnections() const {
  if (settings_.http_max_conns > 0) return settings_.http_max_conns;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (rlim_t{1} << 30)) {
    limit.rlim_cur = rlim_t{1} << 30;
  }
  const std::int64_t files = static_cast<std::int64_t>(limit.rlim_cur);
  const std::int64_t kept = pool_->MaxConns() +
                            (settings_.admin_addr.empty() ? 0 : std::int64_t{kAdminMaxConns}) +
                            kOwnDescriptors;
  if (files <= kept) {
    return base::Fail("http_max_conns: the open-file limit of " + std::to_string(files) +
                      " leaves no descriptor for client connections beyond the " +
                      std::to_string(kept) +
                      " kept for the database pool, the admin listener and the process; raise "
                      "the limit or set http_max_conns");
  }
  return static_cast<std::size_t>(files - kept);
}

http::ServerOptions Service::ListenerOptions() const {
  http::ServerOptions options;
  options.error_sink = [](std::string_view line) { log::WriteStdLine(line); };
  options.header_timeout = settings_.http_header_timeout;
  options.idle_timeout = settings_.http_idle_timeout;
  // A body over the limit is answered as the service's other errors are.
  options.refusal_bodies.body_too_large = "{\"error\":\"http: request body too large\"}\n";
  // Waiting connections get a moment to send a request already on its way,
  // but never more than half the grace period.
  if (settings_.shutdown_grace) {
    options.drain_wait = std::min(
        options.drain_wait,
        std::chrono::duration_cast<std::chrono::milliseconds>(*settings_.shutdown_grace / 2));
  }
  return options;
}

base::Status Service::Listen() {
  auto max_conns = ClientConnections();
  if (!max_conns) return std::unexpected(max_conns.error());
  const http::ServerOptions options = ListenerOptions();
  // Requests the public listener refuses itself are counted; the admin
  // listener's are not.
  http::ServerOptions public_options = options;
  public_options.max_connections = *max_conns;
  public_options.request_memory = settings_.http_max_request_memory;
  if (Metrics* metrics = counted()) {
    public_options.on_rejection = [metrics](http::Rejection why) {
      metrics->ObserveRejection(why);
    };
  }
  public_.emplace(
      io_, [this](http::ResponseWriter& w, http::Request& r) { return server_->ServeHTTP(w, r); },
      public_options);
  if (auto listened = public_->Listen(settings_.bind_addr); !listened) return listened;
  if (!metrics_) return {};
  admin_.emplace(*metrics_, *pool_, &*public_);
  http::ServerOptions admin_options = options;
  admin_options.max_connections = kAdminMaxConns;
  admin_options.request_memory = kAdminRequestMemory;
  adminServer_.emplace(
      io_, [this](http::ResponseWriter& w, http::Request& r) { return admin_->ServeHTTP(w, r); },
      admin_options);
  if (auto listened = adminServer_->Listen(settings_.admin_addr); !listened) {
    return base::Fail("admin_addr: " + listened.error().Text());
  }
  return {};
}

base::Status Service::Serve() {
  asio::co_spawn(io_, ServeListener(*public_), asio::detached);
  if (adminServer_) asio::co_spawn(io_, ServeListener(*adminServer_), asio::detached);
  if (settings_.shutdown_grace) {
    signals_.emplace(io_, SIGTERM, SIGINT);
    asio::co_spawn(io_, Drain(), asio::detached);
  }
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads_; ++i) threads.emplace_back([this] { RunContext(io_); });
  RunContext(io_);
  for (auto& t : threads) t.join();

  pool_->Close();
  if (stopped_ && !failure_) return {};
  return std::unexpected(failure_.value_or(base::Error("http: server stopped")));
}

asio::awaitable<void> Service::ServeListener(http::Server& listener) {
  auto served = co_await listener.Serve();
  // Success means Shutdown was called; Drain stops the context once the
  // requests in progress are done.
  if (served) co_return;
  {
    std::lock_guard lock(failure_mu_);
    if (!failure_) failure_ = served.error();
  }
  io_.stop();
}

// The first SIGTERM or SIGINT stops accepting, marks the service not ready,
// waits for open connections to finish, then closes the pool and ends Serve
// with success; a second signal, or the end of the grace period, ends the
// process at once with a fatal line.
asio::awaitable<void> Service::Drain() {
  auto [ec, signo] = co_await signals_->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  signals_->async_wait([](const boost::system::error_code& again, int) {
    if (!again) log::Fatal("shutdown: interrupted by a second signal");
  });
  if (admin_) admin_->SetDraining();
  public_->Shutdown();
  const auto deadline = std::chrono::steady_clock::now() + *settings_.shutdown_grace;
  if (!co_await Drained(*public_, deadline)) {
    log::Fatal("shutdown: " + std::to_string(public_->OpenConnections()) +
               " connections still open after " + settings_.shutdown_grace_text);
  }
  if (adminServer_) {
    adminServer_->Shutdown();
    co_await Drained(*adminServer_, deadline);
  }
  pool_->Close();
  stopped_ = true;
  io_.stop();
}

// Polls until `listener` has stopped (listening socket closed, no connection
// left) or `deadline` has passed; true when it has stopped.
asio::awaitable<bool> Service::Drained(http::Server& listener,
                                       std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(io_);
  while (!listener.Stopped()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

}  // namespace tallyport
