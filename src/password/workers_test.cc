#include "password/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace tallyport::password {
namespace {

using std::chrono::nanoseconds;

// A job at cost 4 whose finish hands its outcome to `done`.
password::BcryptJob Reporting(std::promise<bool>& done) {
  return {4, {}, [&done](base::Result<password::EksDigest> digest, nanoseconds) {
            done.set_value(digest.has_value());
          }};
}

// A job whose finish throws, as one whose reply cannot be allocated would.
password::BcryptJob Throwing() {
  return {4, {}, [](base::Result<password::EksDigest>, nanoseconds) {
            throw std::runtime_error("no memory for the reply");
          }};
}

TEST(WorkersTest, AThrowingJobEndsNeitherTheThreadNorTheProcess) {
  Workers workers(1);
  std::promise<bool> first, second, later;
  // However the jobs fall into batches, those after the thrower run on the
  // same, still living, thread.
  workers.queue().Push(Reporting(first));
  workers.queue().Push(Throwing());
  workers.queue().Push(Reporting(second));
  workers.queue().Push(Reporting(later));
  for (std::promise<bool>* p : {&first, &second, &later}) {
    std::future<bool> f = p->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

}  // namespace
}  // namespace tallyport::password
