// Opening the database: the pool for the configured connection string,
// proven by one ping before anything else is built, and the check of the
// columns that account management needs.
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

// Proves that the database has what account management needs, with one
// statement a table on `pool`, running `io` as newDB does. Errors, for the
// first that is missing: "account_management needs the users table's
// session_generation column: apply db/migrations/002_session_generation.sql
// (SERVER'S TEXT)", "account_management needs the login_failures table:
// apply db/migrations/001_login_failures.sql (SERVER'S TEXT)", or the
// database's error.
base::Status CheckAccountColumns(boost::asio::io_context& io, pg::Pool& pool);

}  // namespace tallyport
