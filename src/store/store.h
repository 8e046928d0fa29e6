// The storage contract the HTTP layer uses to reach users, and its errors.
//
// Implementations are shared by every request and must be safe for
// concurrent use. Records returned by the finders belong to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "model/user.h"

namespace tallyport::store {

// A missing row. Callers recognise it by identity (Is), never by its text.
extern const base::Error ErrRecordNotFound;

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

  // The account's own operations, for account management only; they need
  // the users table's session_generation column.
  //
  // Raises user `id`'s session generation, revoking every session issued
  // under an older one: the new generation, ErrRecordNotFound, or a
  // database error.
  virtual boost::asio::awaitable<base::Result<std::int64_t>> RevokeSessions(std::int64_t id) = 0;
  // Replaces user `id`'s password hash with `hash` and raises its session
  // generation, in one statement: the new generation, ErrRecordNotFound, or
  // a database error.
  virtual boost::asio::awaitable<base::Result<std::int64_t>> ChangePassword(
      std::int64_t id, std::string_view hash) = 0;
  // Deletes user `id` and the login throttle's counts for its address:
  // success, ErrRecordNotFound, or a database error.
  virtual boost::asio::awaitable<base::Status> Delete(std::int64_t id) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // The store's one repository, the same object on every call.
  virtual UserRepository& User() = 0;
};

}  // namespace tallyport::store
