// Start-up: opens the database, builds the store, the session store, the
// HTTP server and the optional admin listener, and serves until serving
// fails or a signal shuts the service down.
#pragma once

#include "base/error.h"
#include "tallyport/config.h"
#include "tallyport/database.h"

namespace tallyport {

// Runs the service (see service.h): builds it, then serves until serving
// fails or a signal shuts it down. Returns an error when start-up or serving
// failed (the pool is closed first when it had been opened), and success
// only after a graceful shutdown (see Config::ShutdownGrace).
base::Status Start(const Config& config);

}  // namespace tallyport
