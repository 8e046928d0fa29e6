// Opening the database: the pool for the configured connection string,
// proven by one ping before anything else is built.
//
// Thread safety: called once, on the thread that starts the service.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "pg/pool.h"

namespace tallyport {

// Opens the pool for the connection string and pings it once (one
// connection, the empty statement). Runs `io` on the calling thread until
// the ping is done, then restarts it; exactly one of handle and error is
// set.
base::Result<std::shared_ptr<pg::Pool>> newDB(boost::asio::io_context& io,
                                              std::string_view databaseURL,
                                              pg::PoolOptions options = {});

}  // namespace tallyport
