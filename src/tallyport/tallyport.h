// Start-up: opens the database, builds the store, the session store, the
// HTTP server and the optional admin listener, and serves until serving
// fails or a signal shuts the service down.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "pg/pool.h"
#include "tallyport/config.h"

namespace tallyport {

// Opens the pool for the connection string and pings it once (one
// connection, the empty statement). Runs `io` on the calling thread until
// the ping is done, then restarts it; exactly one of handle and error is
// set.
base::Result<std::shared_ptr<pg::Pool>> newDB(boost::asio::io_context& io,
                                              std::string_view databaseURL,
                                              pg::PoolOptions options = {});

// Runs the service (see service.h): builds it, then serves until serving
// fails or a signal shuts it down. Returns an error when start-up or serving
// failed (the pool is closed first when it had been opened), and success
// only after a graceful shutdown (see Config::ShutdownGrace).
base::Status Start(const Config& config);

}  // namespace tallyport
