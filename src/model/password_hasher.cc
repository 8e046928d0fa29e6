/*
 * Wraps bcrypt with an optional executor hop and timing. Make builds the dummy hash once at the
 * configured cost. Hash and Compare either call HashNow/CompareNow directly or spawn them on the
 * executor and await the result. Each Now method times its User call and reports it through
 * Observe. CompareDummy reuses Compare on the dummy user.
 */
#include "model/password_hasher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "model/bcrypt.h"

namespace tallyport::model {
namespace {

namespace asio = boost::asio;

// Only the dummy hash's cost matters: the outcome of a comparison with it is
// never used.
constexpr std::string_view kDummyPassword = "unused";

}  // namespace

PasswordHasher::PasswordHasher(int cost, std::optional<asio::any_io_executor> executor,
                               Observer observe, std::string dummy_hash)
    : cost_(cost), executor_(std::move(executor)), observe_(std::move(observe)) {
  dummy_.EncryptedPassword = std::move(dummy_hash);
}

base::Result<std::shared_ptr<const PasswordHasher>> PasswordHasher::Make(
    int cost, std::optional<asio::any_io_executor> executor, Observer observe) {
  // A failure here, such as a cost out of range, stops construction, so a built hasher holds a
  // dummy hash made at its cost.
  auto dummy = encriptString(kDummyPassword, cost);
  if (!dummy) return std::unexpected(dummy.error());
  return std::shared_ptr<const PasswordHasher>(
      new PasswordHasher(cost, std::move(executor), std::move(observe), std::move(*dummy)));
}

base::Result<std::shared_ptr<const PasswordHasher>> PasswordHasher::OnExecutor(
    int cost, asio::any_io_executor executor, Observer observe) {
  return Make(cost, std::move(executor), std::move(observe));
}

base::Result<std::shared_ptr<const PasswordHasher>> PasswordHasher::Inline(int cost,
                                                                           Observer observe) {
  return Make(cost, std::nullopt, std::move(observe));
}

asio::awaitable<base::Status> PasswordHasher::Hash(User& u) const {
  if (!executor_) co_return HashNow(u);
  // The lambda holds `u` by reference, so `u` must outlive the spawned run; the co_await keeps the
  // caller suspended until that run ends.
  co_return co_await asio::co_spawn(
      *executor_, [this, &u]() -> asio::awaitable<base::Status> { co_return HashNow(u); },
      asio::use_awaitable);
}

asio::awaitable<bool> PasswordHasher::Compare(const User& u, std::string_view password) const {
  if (!executor_) co_return CompareNow(u, password);
  // `password` is a view captured by value; the characters it points at must stay alive until this
  // await completes.
  co_return co_await asio::co_spawn(
      *executor_,
      [this, &u, password]() -> asio::awaitable<bool> { co_return CompareNow(u, password); },
      asio::use_awaitable);
}

asio::awaitable<void> PasswordHasher::CompareDummy(std::string_view password) const {
  (void)co_await Compare(dummy_, password);
}

bool PasswordHasher::NeedsUpgrade(std::string_view hashed) const {
  const std::optional<int> cost = BcryptCost(hashed);
  // A malformed text has no cost and gives false, as does a hash at or above cost_.
  return cost && *cost < cost_;
}

base::Status PasswordHasher::HashNow(User& u) const {
  const auto start = std::chrono::steady_clock::now();
  auto hashed = u.BeforeCreate(cost_);
  // On failure the observer gets an empty hash rather than the unchanged old one.
  Observe(Op::kHash, hashed ? std::string_view(u.EncryptedPassword) : std::string_view(), start);
  return hashed;
}

bool PasswordHasher::CompareNow(const User& u, std::string_view password) const {
  const auto start = std::chrono::steady_clock::now();
  const bool match = u.ComparePassword(password);
  Observe(Op::kCompare, u.EncryptedPassword, start);
  return match;
}

void PasswordHasher::Observe(Op op, std::string_view hash,
                             std::chrono::steady_clock::time_point start) const {
  if (observe_) observe_(op, hash, std::chrono::steady_clock::now() - start);
}

}  // namespace tallyport::model
