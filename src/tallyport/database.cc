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

}  // namespace tallyport
