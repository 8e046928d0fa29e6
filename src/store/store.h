// The storage contract the HTTP layer uses to reach users, and its errors.
//
// Implementations are shared by every request and must be safe for
// concurrent use. Records returned by the finders belong to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "model/user.h"

namespace tallyport::store {

// A missing row. Callers recognise it by identity (Is), never by its text.
extern const base::Error ErrRecordNotFound;

// How login attempts for one address are regulated. An attempt starts a
// window of `window` when none runs (none yet, it has passed, or the
// address's last ban has); within it, the `max_failures`th attempt that is
// admitted bans the address for `ban`, counted from that attempt's claim.
// An attempt whose password proves right takes back what it counted.
struct LoginLimits {
  std::int64_t max_failures = 0;  // at least 1
  std::chrono::microseconds window{0};
  std::chrono::microseconds ban{0};
};

// A login attempt's claim on its address's count, taken atomically before
// any password work, so that however many attempts arrive at once, through
// however many instances, at most `max_failures` of them per window are
// admitted.
struct LoginClaim {
  // The attempt was counted and may compare its password; otherwise the
  // address is banned and the attempt must be refused.
  bool admitted = false;
  // For an admitted attempt: its place in its address's count within the
  // window (1 for the first), and the window, as the store identifies it.
  // 0 when nothing was counted (an address no user can have).
  std::int64_t number = 0;
  std::int64_t window = 0;
  // For a refused attempt: what is left of the address's ban, in whole
  // seconds rounded up.
  std::chrono::seconds banned_for{0};
};

// What a regulated login reads and claims before any password work.
struct LoginLookup {
  // As FindByEmail gives it.
  base::Result<model::User> user = base::Fail("not looked up");
  // The attempt's claim, or the error that kept it from being taken.
  base::Result<LoginClaim> claim = base::Fail("not looked up");
};

class UserRepository {
 public:
  virtual ~UserRepository() = default;

  // Validates the record, hashes its password and inserts it. On success the
  // caller's record carries the generated ID and the hash. Errors: the
  // validation or hashing error, or the database's error, unchanged.
  virtual boost::asio::awaitable<base::Status> Create(model::User& u) = 0;

  // The user with this identifier, ErrRecordNotFound, or a database error.
  virtual boost::asio::awaitable<base::Result<model::User>> Find(std::int64_t id) = 0;

  // The user with exactly this address, ErrRecordNotFound, or a database
  // error. An address holding a zero byte, which no stored address can hold,
  // is ErrRecordNotFound without a statement.
  virtual boost::asio::awaitable<base::Result<model::User>> FindByEmail(std::string_view email) = 0;

  // Replaces the password hash of user `id` with `hash`, but only while the
  // row still holds `verified`, the hash a login has just checked. Success;
  // ErrRecordNotFound when no row has both that id and that hash (the user
  // is gone, or its hash changed meanwhile); or a database error.
  virtual boost::asio::awaitable<base::Status> UpdateEncryptedPassword(std::int64_t id,
                                                                       std::string_view verified,
                                                                       std::string_view hash) = 0;

  // The user with exactly this address, as FindByEmail gives it, and a
  // claim for one login attempt on the address under `limits`, both in one
  // statement: unless the address is banned, the attempt is counted (it
  // stays counted as a failure until ClearLoginFailures takes it back), and
  // the attempt that reaches limits.max_failures bans the address. Unknown
  // addresses are counted as known ones are. A database error fails both;
  // an address holding a zero byte is ErrRecordNotFound with an admitted
  // claim that counted nothing, without a statement.
  virtual boost::asio::awaitable<LoginLookup> FindForLogin(std::string_view email,
                                                           const LoginLimits& limits) = 0;

  // After the password of `claim`'s attempt proved right: takes back the
  // attempts counted for the address up to and including that one, within
  // the claim's window only, and lifts the ban when fewer than
  // limits.max_failures remain. Attempts counted after it stay counted.
  // Success (also when nothing was left to take back), or a database error.
  virtual boost::asio::awaitable<base::Status> ClearLoginFailures(std::string_view email,
                                                                  const LoginClaim& claim,
                                                                  const LoginLimits& limits) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The store's one repository, the same object on every call.
  virtual UserRepository& User() = 0;
};

}  // namespace tallyport::store
