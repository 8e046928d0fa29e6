// Start-up: opens the database, builds the store, the session store and the
// HTTP server, and serves until serving fails.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "pg/pool.h"
#include "tallyport/config.h"

namespace tallyport {

// Opens the pool for the connection string and pings it once (one
// connection, the empty statement). Runs `ex`'s context on the calling
// thread until the ping is done; exactly one of handle and error is set.
base::Result<std::shared_ptr<pg::Pool>> newDB(boost::asio::io_context& io,
                                              std::string_view databaseURL,
                                              pg::PoolOptions options = {});

// Runs the service. Returns only when start-up or serving failed, with that
// error; the pool is closed first when it had been opened.
base::Error Start(const Config& config);

}  // namespace tallyport
