#include "tallyport/password_workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tallyport/run_context.h"

namespace tallyport {

PasswordWorkers::PasswordWorkers(unsigned n) : io_(static_cast<int>(n)), work_(io_.get_executor()) {
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // Failure leaves the thread at the normal priority, which only costs
      // the cheap requests some latency under load.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNice);
      RunContext(io_);
    });
  }
}

PasswordWorkers::~PasswordWorkers() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace tallyport
