#include "password/workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "log/logger.h"

namespace tallyport::password {
namespace {

// One batch of `queue`. An exception out of it (an allocation failing while a
// job finishes) is written to standard error and the thread goes on: ending
// the process would fail every request in progress, not just that job's.
std::size_t RunBatchLogged(BcryptQueue& queue) {
  try {
    return queue.RunBatch();
  } catch (const std::exception& e) {
    log::WriteStdLine(std::string("bcrypt: unexpected failure: ") + e.what());
  } catch (...) {
    log::WriteStdLine("bcrypt: unexpected failure");
  }
  return 1;
}

}  // namespace

Workers::Workers(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // Failure leaves the thread at the normal priority, which only costs
      // the cheap requests some latency under load.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNice);
      while (RunBatchLogged(queue_) != 0) {
      }
    });
  }
}

Workers::~Workers() {
  queue_.Close();
  for (auto& t : threads_) t.join();
}

}  // namespace tallyport::password
