/*
 * Runs an io_context on the calling thread and writes any escaped exception to standard error,
 * then calls run() again until it returns normally.
 */
#include "tallyport/run_context.h"

#include <exception>
#include <string>

#include "log/logger.h"

namespace tallyport {

void RunContext(boost::asio::io_context& io) {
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

}  // namespace tallyport
