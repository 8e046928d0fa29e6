// The service's one way into bcrypt: hashes a password at the configured
// cost, compares a candidate with a stored hash, compares against a dummy
// hash when there is no stored one, and tells when a stored hash has another
// cost than the configured one. Each run goes either to a BcryptQueue given at
// construction (taken by the password threads, so that bcrypt never holds up
// an I/O thread) or, when built Inline, happens on the calling thread.
//
// Thread safety: BcryptQueue is safe from any number of threads. A
// PasswordHasher is built once, then only read; every method may run on any
// number of threads at once. The observer is called on the thread that ran
// bcrypt, possibly on several at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "password/bcrypt.h"
#include "password/eks_blowfish.h"

namespace tallyport::password {

inline constexpr std::string_view kErrQueueClosed = "bcrypt: the password threads have stopped";

// One bcrypt run waiting for a thread.
struct BcryptJob {
  // Called once with the lane's digest or the error, and the job's share of
  // its batch's time: on the thread that ran the batch, or on the one that
  // closed the queue before the job started.
  using Finish = std::move_only_function<void(base::Result<EksDigest>, std::chrono::nanoseconds)>;

  int cost = 0;
  EksLane lane;
  Finish finish;
};

// Jobs waiting for the threads that call RunBatch. A free thread takes the
// oldest job and, in the order they came, up to kMaxLanes - 1 more of the same
// cost (jobs of other costs wait for the next round), and runs them together
// through one EksBlowfishHash. Nothing waits for a batch to fill: a lone job
// runs at once.
class BcryptQueue {
 public:
  BcryptQueue() = default;
  BcryptQueue(const BcryptQueue&) = delete;
  BcryptQueue& operator=(const BcryptQueue&) = delete;
  // Closes the queue.
  ~BcryptQueue();

  // Queues `job`; after Close, finishes it at once with kErrQueueClosed.
  void Push(BcryptJob job);

  // Waits for jobs, runs one batch and finishes its jobs. Returns the number
  // of jobs run, or 0 once the queue is closed. When a job's finish throws,
  // the batch's other jobs are still finished and then the first exception
  // is rethrown; the queue stays usable.
  std::size_t RunBatch();

  // Wakes the threads in RunBatch, which then return 0, and finishes the jobs
  // not started with kErrQueueClosed. Batches already running still end.
  void Close();

 private:
  std::deque<BcryptJob> TakeBatch();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<BcryptJob> jobs_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

class PasswordHasher {
 public:
  enum class Op : std::uint8_t { kHash, kCompare };
  // Told of every bcrypt run: what it did, the hash it made (empty when
  // hashing failed) or compared against, and how long it took. Runs dropped
  // by a closing queue are not told.
  using Observer = std::function<void(Op op, std::string_view hash, std::chrono::nanoseconds)>;

  // A hasher whose runs go to `queue`, which must outlive it; their callers
  // resume on their own executors, which are kept from running out of work
  // meanwhile. Each observation gives the run's share of its batch's time.
  // Errors: a cost outside 4..31, or the random source's error while drawing
  // the dummy hash's salt.
  static base::Result<std::shared_ptr<const PasswordHasher>> OnQueue(int cost, BcryptQueue& queue,
                                                                     Observer observe = {});
  // A hasher that runs bcrypt on the calling thread, for tests and tools.
  // Errors as for OnQueue.
  static base::Result<std::shared_ptr<const PasswordHasher>> Inline(int cost,
                                                                    Observer observe = {});

  // The cost of new hashes.
  int cost() const { return cost_; }

  // The bcrypt text of `password` at cost() with a fresh salt (as
  // encriptString). Errors: "bcrypt: password length exceeds 72 bytes", the
  // random source's error, or kErrQueueClosed.
  boost::asio::awaitable<base::Result<std::string>> Hash(std::string_view password) const;

  // True when `password` matches the bcrypt text `hashed` (as
  // BcryptCompare): false for a malformed text.
  boost::asio::awaitable<bool> Compare(std::string_view hashed, std::string_view password) const;

  // One comparison against a hash made at cost(), for a login whose user
  // was not found: it costs as much as a wrong password for a user whose
  // hash has that cost. Its outcome means nothing and is not returned.
  boost::asio::awaitable<void> CompareDummy(std::string_view password) const;

  // True when `hashed` is a bcrypt text whose cost is not cost(), above or
  // below.
  bool NeedsRehash(std::string_view hashed) const;

 private:
  PasswordHasher(int cost, BcryptQueue* queue, Observer observe, std::string dummy_hash);
  static base::Result<std::shared_ptr<const PasswordHasher>> Make(int cost, BcryptQueue* queue,
                                                                  Observer observe);

  base::Result<std::string> HashNow(std::string_view password) const;
  bool CompareNow(std::string_view hashed, std::string_view password) const;
  boost::asio::awaitable<base::Result<std::string>> HashQueued(std::string_view password) const;
  boost::asio::awaitable<bool> CompareQueued(std::string_view hashed,
                                             std::string_view password) const;
  void Observe(Op op, std::string_view hash, std::chrono::steady_clock::time_point start) const;
  void Observe(Op op, std::string_view hash, std::chrono::nanoseconds took) const;

  int cost_;
  BcryptQueue* queue_;  // nullptr: the calling thread
  Observer observe_;
  std::string dummy_hash_;
};

}  // namespace tallyport::password
