#include "tallyport/password_workers.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tallyport {

PasswordWorkers::PasswordWorkers(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // Failure leaves the thread at the normal priority, which only costs
      // the cheap requests some latency under load.
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kNice);
      while (queue_.RunBatch() != 0) {
      }
    });
  }
}

PasswordWorkers::~PasswordWorkers() {
  queue_.Close();
  for (auto& t : threads_) t.join();
}

}  // namespace tallyport
