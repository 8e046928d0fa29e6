// Running an I/O context on the calling thread so that no exception ends the
// process.
//
// Thread safety: any number of threads may run the same context at once.
#pragma once

#include <boost/asio/io_context.hpp>

namespace tallyport {

// Runs `io` until it has no work or is stopped. An exception that escapes a
// handler is reported on standard error as "http: unexpected failure[: WHAT]"
// and running resumes.
void RunContext(boost::asio::io_context& io);

}  // namespace tallyport
