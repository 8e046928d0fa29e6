/*
 * Opens the service's PostgreSQL pool and proves it usable before anything else depends on it. It
 * also checks for the schema pieces that account management needs. Each function starts one
 * coroutine on the caller's io_context, runs that context on the calling thread until it returns,
 * and then restarts it for the next user. Results come back through an optional filled in by the
 * coroutine, so an empty optional means the work never finished.
 */
#include "tallyport/database.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "tallyport/run_context.h"

namespace tallyport {

namespace asio = boost::asio;

base::Result<std::shared_ptr<pg::Pool>> newDB(asio::io_context& io, std::string_view databaseURL,
                                              pg::PoolOptions options) {
  auto pool = pg::Pool::Open(io.get_executor(), databaseURL, options);
  if (!pool) return std::unexpected(pool.error());
  // Stays empty unless the coroutine runs to its end; the lambda captures it and pool by
  // reference, which holds only because RunContext returns before this frame does.
  std::optional<base::Status> ping;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ping = co_await (*pool)->Ping(); }, asio::detached);
  RunContext(io);
  // After a run returns, the context is stopped, and later work on it would not start until it is
  // restarted.
  io.restart();
  if (!ping) return base::Fail("ping did not complete");
  if (!*ping) return std::unexpected(ping->error());
  return *pool;
}

base::Status CheckAccountColumns(asio::io_context& io, pg::Pool& pool) {
  // What each probe needs, the server's code for its absence, and the
  // migration that adds it.
  struct Probe {
    std::string_view sql, missing_code, needs, migration;
  };
  static constexpr Probe kProbes[] = {
      {"SELECT session_generation FROM users LIMIT 0", "42703",
       "the users table's session_generation column", "002_session_generation.sql"},
      {"SELECT 1 FROM login_failures LIMIT 0", "42P01", "the login_failures table",
       "001_login_failures.sql"},
  };
  std::optional<base::Status> checked;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Starts as success, so passing every probe leaves an empty Status.
        checked = base::Status{};
        for (const Probe& p : kProbes) {
          auto res = co_await pool.Query(p.sql, {});
          if (res) continue;
          // Only the probe's own SQLSTATE counts as the missing piece; any other failure is passed
          // on unchanged. For example, 42P01 from the first probe would come out as the database's
          // error.
          if (res.error().Code() == p.missing_code) {
            checked = base::Fail("account_management needs " + std::string(p.needs) +
                                 ": apply db/migrations/" + std::string(p.migration) + " (" +
                                 res.error().Text() + ")");
          } else {
            checked = std::unexpected(res.error());
          }
          // Stops at the first failure, so only one missing piece is reported.
          break;
        }
        // The pool's statement timer stays armed for a while after the
        // statements; it is left to fire once the service runs.
        io.stop();
      },
      asio::detached);
  RunContext(io);
  io.restart();
  // Empty only if the coroutine never reached its end.
  if (!checked) return base::Fail("the check of the tables did not complete");
  return *checked;
}

}  // namespace tallyport
