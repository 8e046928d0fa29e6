// Threads that hash and compare passwords, so that a bcrypt run (about a
// millisecond of CPU) never holds up the I/O threads that serve cheap
// requests. They run at a lower priority (nice 10): under mixed load the
// cheap requests are served first and bcrypt takes the CPU that is left.
// A PasswordHasher built on queue() sends its runs here; each free
// thread takes up to four queued runs of one cost and computes them together.
//
// Thread safety: built and destroyed on one thread; queue() may be used from
// any thread while the workers live. Destruction stops the threads once their
// current batches end; the runs not yet started finish with
// kErrQueueClosed (their callers resume if their executors still run).
#pragma once

#include <thread>
#include <vector>

#include "password/hasher.h"

namespace tallyport::password {

class Workers {
 public:
  // Starts `n` threads; `n` must be at least 1.
  explicit Workers(unsigned n);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers();

  // Where runs go to be taken by the next free thread.
  BcryptQueue& queue() { return queue_; }

 private:
  static constexpr int kNice = 10;

  BcryptQueue queue_;
  std::vector<std::thread> threads_;
};

}  // namespace tallyport::password
