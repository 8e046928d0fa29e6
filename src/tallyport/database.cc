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
  std::optional<base::Status> ping;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ping = co_await (*pool)->Ping(); }, asio::detached);
  RunContext(io);
  io.restart();
  if (!ping) return base::Fail("ping did not complete");
  if (!*ping) return std::unexpected(ping->error());
  return *pool;
}

base::Status CheckAccountColumns(asio::io_context& io, pg::Pool& pool) {
  std::optional<base::Result<pg::QueryResult>> probe;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        probe = co_await pool.Query("SELECT session_generation FROM users LIMIT 0", {});
        // The pool's statement timer stays armed for a while after the
        // statement; it is left to fire once the service runs.
        io.stop();
      },
      asio::detached);
  RunContext(io);
  io.restart();
  if (!probe) return base::Fail("the check of the users table did not complete");
  if (*probe) return {};
  const base::Error& err = probe->error();
  // undefined_column: a database made before the column was added.
  if (err.Code() == "42703") {
    return base::Fail(
        "account_management needs the users table's session_generation column: apply "
        "db/migrations/002_session_generation.sql (" +
        err.Text() + ")");
  }
  return std::unexpected(err);
}

}  // namespace tallyport
