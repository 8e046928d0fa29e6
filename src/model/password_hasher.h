// The service's one way into bcrypt: hashes a user's password at the
// configured cost, compares a candidate with a stored hash, compares against
// a dummy hash when there is no stored one, and tells when a stored hash is
// below the configured cost. Each run happens either on an executor given at
// construction (the password threads, so that bcrypt never holds up an I/O
// thread) or, when built Inline, on the calling thread.
//
// Thread safety: built once, then only read; every method may run on any
// number of threads at once. The observer is called on the thread that ran
// bcrypt, possibly on several at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/user.h"

namespace tallyport::model {

class PasswordHasher {
 public:
  enum class Op : std::uint8_t { kHash, kCompare };
  // Told of every bcrypt run: what it did, the hash it made (empty when
  // hashing failed) or compared against, and how long it took.
  using Observer = std::function<void(Op op, std::string_view hash, std::chrono::nanoseconds)>;

  // A hasher whose runs go to `executor`; their callers resume on their own
  // executors. Errors: a cost outside 4..31, or the random source's error
  // while drawing the dummy hash's salt.
  static base::Result<std::shared_ptr<const PasswordHasher>> OnExecutor(
      int cost, boost::asio::any_io_executor executor, Observer observe = {});
  // A hasher that runs bcrypt on the calling thread, for tests and tools.
  // Errors as for OnExecutor.
  static base::Result<std::shared_ptr<const PasswordHasher>> Inline(int cost,
                                                                    Observer observe = {});

  // The cost of new hashes.
  int cost() const { return cost_; }

  // Sets `u`'s EncryptedPassword from its Password at cost()
  // (User::BeforeCreate). Errors: those of BeforeCreate, with
  // EncryptedPassword left unchanged.
  boost::asio::awaitable<base::Status> Hash(User& u) const;

  // True when `password` matches `u`'s EncryptedPassword
  // (User::ComparePassword).
  boost::asio::awaitable<bool> Compare(const User& u, std::string_view password) const;

  // One comparison against a hash made at cost(), for a login whose user
  // was not found: it costs as much as a wrong password for a user whose
  // hash has that cost. Its outcome means nothing and is not returned.
  boost::asio::awaitable<void> CompareDummy(std::string_view password) const;

  // True when `hashed` is a bcrypt text whose cost is below cost().
  bool NeedsUpgrade(std::string_view hashed) const;

 private:
  PasswordHasher(int cost, std::optional<boost::asio::any_io_executor> executor, Observer observe,
                 std::string dummy_hash);
  static base::Result<std::shared_ptr<const PasswordHasher>> Make(
      int cost, std::optional<boost::asio::any_io_executor> executor, Observer observe);

  base::Status HashNow(User& u) const;
  bool CompareNow(const User& u, std::string_view password) const;
  void Observe(Op op, std::string_view hash, std::chrono::steady_clock::time_point start) const;

  int cost_;
  std::optional<boost::asio::any_io_executor> executor_;  // nullopt: the calling thread
  Observer observe_;
  User dummy_;  // holds only the dummy hash
};

}  // namespace tallyport::model
