/*
 * Implements the batching bcrypt queue and the hasher built on it. A queued hasher draws the salt
 * on the caller's thread and pushes a BcryptJob. The job's finish turns the digest into a hash
 * text or a match. Queued bridges that callback to an awaitable and posts the result to the
 * caller's executor. Worker threads call RunBatch, which takes same-cost jobs through TakeBatch,
 * runs them through one multi-lane cipher call and finishes each with its digest and an equal
 * share of the time. Close fails every job still waiting.
 */
#include "password/hasher.h"

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <span>
#include <utility>

#include "password/bcrypt.h"

namespace tallyport::password {
namespace {

namespace asio = boost::asio;

// Only the dummy hash's cost matters: the outcome of a comparison with it is
// never used.
constexpr std::string_view kDummyPassword = "unused";

// Runs the first N jobs of `batch` through one cipher call.
template <std::size_t N>
base::Status RunLanes(std::deque<BcryptJob>& batch, std::array<EksDigest, kMaxLanes>& digests) {
  // A deque is not contiguous, so the lanes are copied into an array; lane i's digest lands in
  // digests[i], the slot that job i's finish later reads.
  std::array<EksLane, N> lanes;
  for (std::size_t i = 0; i < N; ++i) lanes[i] = batch[i].lane;
  // TakeBatch gives every job of a batch the same cost, so the front job's cost serves all N
  // lanes.
  return EksBlowfishHash<N>(batch.front().cost, std::span<const EksLane, N>(lanes),
                            std::span<EksDigest, N>(digests.data(), N));
}

base::Status RunCipher(std::deque<BcryptJob>& batch, std::array<EksDigest, kMaxLanes>& digests) {
  // Maps the runtime batch size to a compile-time lane count. RunBatch never passes an empty
  // batch, so the default case is a full batch of four.
  switch (batch.size()) {
    case 1:
      return RunLanes<1>(batch, digests);
    case 2:
      return RunLanes<2>(batch, digests);
    case 3:
      return RunLanes<3>(batch, digests);
    default:
      return RunLanes<4>(batch, digests);
  }
}

// Queues a job for `lane` at `cost` and resumes the awaiting coroutine, on
// its own executor, with what `finish` makes of the digest on the thread
// that ran it. `finish(Result<EksDigest>, nanoseconds)` returns a T.
template <class T, class Finish>
asio::awaitable<T> Queued(BcryptQueue& queue, int cost, EksLane lane, Finish finish) {
  auto initiate = [&](auto handler) {
    // Keeps the caller's executor, and so its io_context's run(), from running out of work while
    // the job waits in the queue or runs.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    queue.Push(BcryptJob{
        cost, lane,
        [finish = std::move(finish), handler = std::move(handler), work = std::move(work)](
            base::Result<EksDigest> digest, std::chrono::nanoseconds took) mutable {
          // Runs on the thread that finishes the job, so building the text or matching happens
          // there. Posting then resumes the caller on its own executor, not on that thread.
          T result = finish(std::move(digest), took);
          asio::post(work.get_executor(),
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
        }});
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace

BcryptQueue::~BcryptQueue() { Close(); }

void BcryptQueue::Push(BcryptJob job) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      jobs_.push_back(std::move(job));
      ready_.notify_one();
      return;
    }
  }
  // Finished outside the lock with zero time, so a finish that calls back into the queue does not
  // block on mu_.
  job.finish(base::Fail(std::string(kErrQueueClosed)), {});
}

std::deque<BcryptJob> BcryptQueue::TakeBatch() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  std::deque<BcryptJob> batch;
  // Close has already emptied jobs_. The empty batch makes RunBatch return 0.
  if (closed_) return batch;
  // Example with four lanes: queued costs 4,4,5,4,4,4,5,4 give the first, second, fourth and fifth
  // jobs. The jobs left, 5,4,5,4, keep their order, so the two cost-5 jobs form the next batch and
  // the two cost-4 jobs the one after.
  const int cost = jobs_.front().cost;
  for (auto it = jobs_.begin(); it != jobs_.end() && batch.size() < kMaxLanes;) {
    if (it->cost != cost) {
      ++it;
      continue;
    }
    batch.push_back(std::move(*it));
    it = jobs_.erase(it);
  }
  return batch;
}

std::size_t BcryptQueue::RunBatch() {
  std::deque<BcryptJob> batch = TakeBatch();
  if (batch.empty()) return 0;
  std::array<EksDigest, kMaxLanes> digests;
  const auto start = std::chrono::steady_clock::now();
  const base::Status ran = RunCipher(batch, digests);
  // An even split of the cipher's time: four lanes taking 8 ms report 2 ms each.
  const auto share = (std::chrono::steady_clock::now() - start) / batch.size();
  // A job whose finish throws must not strand the others of its batch.
  std::exception_ptr thrown;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      if (ran) {
        batch[i].finish(digests[i], share);
      } else {
        batch[i].finish(std::unexpected(ran.error()), share);
      }
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  }
  ScrubDigests(digests);
  // Digests are scrubbed before this. Only the first exception leaves, and the batch's jobs have
  // already left jobs_, so the queue stays usable.
  if (thrown) std::rethrow_exception(thrown);
  return batch.size();
}

// jobs_ is emptied under the lock and its jobs are finished after it. notify_all makes every
// thread in TakeBatch return an empty batch.
void BcryptQueue::Close() {
  std::deque<BcryptJob> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (auto& job : dropped) job.finish(base::Fail(std::string(kErrQueueClosed)), {});
}

PasswordHasher::PasswordHasher(int cost, BcryptQueue* queue, Observer observe,
                               std::string dummy_hash)
    : cost_(cost),
      queue_(queue),
      observe_(std::move(observe)),
      dummy_hash_(std::move(dummy_hash)) {}

base::Result<std::shared_ptr<const PasswordHasher>> PasswordHasher::Make(int cost,
                                                                         BcryptQueue* queue,
                                                                         Observer observe) {
  // The dummy hash is made once, at this cost, so each CompareDummy costs one full run; an
  // out-of-range cost fails here.
  auto dummy = encriptString(kDummyPassword, cost);
  if (!dummy) return std::unexpected(dummy.error());
  return std::shared_ptr<const PasswordHasher>(
      new PasswordHasher(cost, queue, std::move(observe), std::move(*dummy)));
}

base::Result<std::shared_ptr<const PasswordHasher>> PasswordHasher::OnQueue(int cost,
                                                                            BcryptQueue& queue,
                                                                            Observer observe) {
  return Make(cost, &queue, std::move(observe));
}

base::Result<std::shared_ptr<const PasswordHasher>> PasswordHasher::Inline(int cost,
                                                                           Observer observe) {
  return Make(cost, nullptr, std::move(observe));
}

asio::awaitable<base::Result<std::string>> PasswordHasher::Hash(std::string_view password) const {
  if (queue_ == nullptr) co_return HashNow(password);
  co_return co_await HashQueued(password);
}

asio::awaitable<bool> PasswordHasher::Compare(std::string_view hashed,
                                              std::string_view password) const {
  if (queue_ == nullptr) co_return CompareNow(hashed, password);
  co_return co_await CompareQueued(hashed, password);
}

asio::awaitable<void> PasswordHasher::CompareDummy(std::string_view password) const {
  (void)co_await Compare(dummy_hash_, password);
}

bool PasswordHasher::NeedsRehash(std::string_view hashed) const {
  const std::optional<int> cost = BcryptCost(hashed);
  // An unreadable cost, as in a malformed or empty text, never asks for a rehash.
  return cost && *cost != cost_;
}

base::Result<std::string> PasswordHasher::HashNow(std::string_view password) const {
  const auto start = std::chrono::steady_clock::now();
  auto hashed = encriptString(password, cost_);
  Observe(Op::kHash, hashed ? std::string_view(*hashed) : std::string_view(), start);
  return hashed;
}

bool PasswordHasher::CompareNow(std::string_view hashed, std::string_view password) const {
  const auto start = std::chrono::steady_clock::now();
  const bool match = BcryptCompare(hashed, password);
  Observe(Op::kCompare, hashed, start);
  return match;
}

asio::awaitable<base::Result<std::string>> PasswordHasher::HashQueued(
    std::string_view password) const {
  const auto start = std::chrono::steady_clock::now();
  // Drawn on the calling thread. A failure here, such as a password over 72 bytes, is observed
  // with an empty hash and never queued.
  auto salt = NewHashSalt(password);
  if (!salt) {
    Observe(Op::kHash, {}, start);
    co_return std::unexpected(salt.error());
  }
  const int cost = cost_;
  auto text = co_await Queued<base::Result<std::string>>(
      *queue_, cost, EksLane{password, *salt},
      [this, cost, salt = *salt](base::Result<EksDigest> digest,
                                 std::chrono::nanoseconds took) -> base::Result<std::string> {
        // Only a closed queue fails a job; the hasher may be gone by then.
        if (!digest) return std::unexpected(digest.error());
        std::string text = BcryptHashText(salt, cost, *digest);
        // Observed on the worker thread, with the run's share of its batch's time.
        Observe(Op::kHash, text, took);
        return text;
      });
  co_return text;
}

asio::awaitable<bool> PasswordHasher::CompareQueued(std::string_view hashed,
                                                    std::string_view password) const {
  // A malformed hash matches nothing and costs no cipher run.
  const std::optional<BcryptStored> stored = ParseBcrypt(hashed);
  if (!stored) co_return CompareNow(hashed, password);
  co_return co_await Queued<bool>(
      *queue_, stored->cost, EksLane{password, stored->salt},
      [this, hashed, &stored](base::Result<EksDigest> digest, std::chrono::nanoseconds took) {
        if (!digest) return false;  // as for a hash above
        const bool match = BcryptMatches(*stored, *digest);
        Observe(Op::kCompare, hashed, took);
        return match;
      });
}

void PasswordHasher::Observe(Op op, std::string_view hash,
                             std::chrono::steady_clock::time_point start) const {
  Observe(op, hash, std::chrono::steady_clock::now() - start);
}

void PasswordHasher::Observe(Op op, std::string_view hash, std::chrono::nanoseconds took) const {
  if (observe_) observe_(op, hash, took);
}

}  // namespace tallyport::password
