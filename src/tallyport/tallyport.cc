#include "tallyport/tallyport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "http/server.h"
#include "log/logger.h"
#include "session/cookie_store.h"
#include "store/sqlstore/store.h"
#include "tallyport/server.h"

namespace tallyport {
namespace {

namespace asio = boost::asio;

unsigned IOThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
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

base::Error Start(const Config& config) {
  asio::io_context io(static_cast<int>(IOThreads()));

  if (config.DatabaseMaxConns < 0 || config.DatabaseMaxConns > 10000) {
    return base::Error("database_max_conns must lie between 0 and 10000, not " +
                       std::to_string(config.DatabaseMaxConns));
  }
  pg::PoolOptions pool_options;
  pool_options.max_conns = static_cast<int>(config.DatabaseMaxConns);
  auto db = newDB(io, config.DatabaseURL, pool_options);
  if (!db) return db.error();
  std::shared_ptr<pg::Pool> pool = *db;

  auto st = store::sqlstore::NewStore(pool);
  session::CookieStore sessionStore(config.SessionKey);
  auto srv = newServer(*st, sessionStore);

  http::ServerOptions options;
  options.error_sink = [](std::string_view line) { log::WriteStdLine(line); };
  http::Server httpServer(
      io,
      [&srv](http::ResponseWriter& w, http::Request& r) { return srv->ServeHTTP(w, r); },
      options);
  if (auto listened = httpServer.Listen(config.BindAddr); !listened) {
    pool->Close();
    return listened.error();
  }

  std::optional<base::Error> failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto served = co_await httpServer.Serve();
        failure = served ? base::Error("http: server stopped") : served.error();
        io.stop();
      },
      asio::detached);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < IOThreads(); ++i) threads.emplace_back([&io] { RunContext(io); });
  RunContext(io);
  for (auto& t : threads) t.join();

  pool->Close();
  return failure.value_or(base::Error("http: server stopped"));
}

}  // namespace tallyport
