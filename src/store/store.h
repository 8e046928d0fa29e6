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

// How failed logins for one address are regulated. A failure starts a
// window of `window` when none runs (none yet, it has passed, or the
// address's last ban has); the `max_failures`th failure within it bans the
// address for `ban`, counted from that failure.
struct LoginLimits {
  std::int64_t max_failures = 0;  // at least 1
  std::chrono::microseconds window{0};
  std::chrono::microseconds ban{0};
};

// An address's standing with the login throttle.
struct LoginStanding {
  // Failed logins are on record for the address (maybe stale ones).
  bool counted = false;
  // What is left of the address's ban, in whole seconds rounded up; zero
  // when it has none.
  std::chrono::seconds banned_for{0};
};

// What a login reads about an address before any password work.
struct LoginLookup {
  // As FindByEmail gives it.
  base::Result<model::User> user = base::Fail("not looked up");
  // The address's standing, or the error that kept it from being read.
  base::Result<LoginStanding> standing = base::Fail("not looked up");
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

  // The user with exactly this address, as FindByEmail gives it, and the
  // address's standing with the login throttle, both read together. Unknown
  // addresses have a standing as known ones do. A database error fails
  // both; an address holding a zero byte is ErrRecordNotFound with no
  // standing on record, without a statement.
  virtual boost::asio::awaitable<LoginLookup> FindForLogin(std::string_view email) = 0;

  // Counts one failed login for the address under `limits`, banning it when
  // this failure reaches limits.max_failures. Success, or a database error.
  // An address holding a zero byte is never counted (no user can have it).
  virtual boost::asio::awaitable<base::Status> AddLoginFailure(std::string_view email,
                                                               const LoginLimits& limits) = 0;

  // Forgets the failed logins on record for the address. Success (also when
  // there were none), or a database error.
  virtual boost::asio::awaitable<base::Status> ClearLoginFailures(std::string_view email) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The store's one repository, the same object on every call.
  virtual UserRepository& User() = 0;
};

}  // namespace tallyport::store
