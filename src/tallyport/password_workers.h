// Threads that hash and compare passwords, so that a bcrypt run (about a
// millisecond of CPU) never holds up the I/O threads that serve cheap
// requests. They run at a lower priority (nice 10): under mixed load the
// cheap requests are served first and bcrypt takes the CPU that is left.
// A model::PasswordHasher built on executor() sends its runs here.
//
// Thread safety: built and destroyed on one thread; executor() may be used
// from any thread while the workers live. Destruction stops the threads once
// their current runs end and drops the runs not yet started.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace tallyport {

class PasswordWorkers {
 public:
  // Starts `n` threads; `n` must be at least 1.
  explicit PasswordWorkers(unsigned n);
  PasswordWorkers(const PasswordWorkers&) = delete;
  PasswordWorkers& operator=(const PasswordWorkers&) = delete;
  ~PasswordWorkers();

  // Where runs go to be taken by the next free thread.
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  static constexpr int kNice = 10;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tallyport
