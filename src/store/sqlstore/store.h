// The PostgreSQL implementation of the storage contract: users live in the
// "users" table, reached through the shared connection pool.
//
// Concurrent statements of one kind are batched (see batcher.h): users that
// arrive while an INSERT runs are written by the next one together, and
// lookups likewise share a SELECT. One request's data fails only that
// request: values that cannot be sent or stored are kept out of shared
// statements, and a shared statement that fails for any reason but a lost
// connection is run again member by member.
//
// Thread safety: one Store and its repository serve every request at once;
// the batchers' queues are guarded by their locks, and nothing else changes
// after construction.
#pragma once

#include <memory>
#include <string>

#include "model/password_hasher.h"
#include "pg/pool.h"
#include "store/sqlstore/batcher.h"
#include "store/store.h"

namespace tallyport::store::sqlstore {

class Store;

class UserRepository final : public store::UserRepository {
 public:
  explicit UserRepository(Store& store);

  boost::asio::awaitable<base::Status> Create(model::User& u) override;
  boost::asio::awaitable<base::Result<model::User>> Find(std::int64_t id) override;
  boost::asio::awaitable<base::Result<model::User>> FindByEmail(std::string_view email) override;
  boost::asio::awaitable<base::Status> UpdateEncryptedPassword(std::int64_t id,
                                                               std::string_view verified,
                                                               std::string_view hash) override;

 private:
  // A user waiting to be written, and the identifier it was given.
  struct NewUser {
    const model::User* user = nullptr;
    base::Result<std::int64_t> id = base::Fail("not written");
  };
  // A lookup by identifier (in decimal) or by address, and what it found.
  struct Lookup {
    std::string key;
    base::Result<model::User> user = base::Fail("not looked up");
  };
  enum class By { kID, kEmail };

  boost::asio::awaitable<void> insertBatch(const Batcher<NewUser>::Batch& batch);
  boost::asio::awaitable<void> insertOne(NewUser& n);
  boost::asio::awaitable<base::Result<model::User>> find(By by, std::string key);
  boost::asio::awaitable<void> findBatch(By by, const Batcher<Lookup>::Batch& batch);
  boost::asio::awaitable<base::Result<model::User>> findOne(By by, const std::string& key);

  Store& store_;
  Batcher<NewUser> inserts_;
  Batcher<Lookup> byID_;
  Batcher<Lookup> byEmail_;
};

class Store final : public store::Store {
 public:
  // The pool stays owned by the caller's start-up code, which closes it.
  // Create hashes new users' passwords with `passwords`.
  Store(std::shared_ptr<pg::Pool> db, std::shared_ptr<const model::PasswordHasher> passwords);

  store::UserRepository& User() override { return userRepository_; }

 private:
  friend class UserRepository;

  std::shared_ptr<pg::Pool> db_;
  std::shared_ptr<const model::PasswordHasher> passwords_;
  UserRepository userRepository_;
};

std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db,
                                std::shared_ptr<const model::PasswordHasher> passwords);

}  // namespace tallyport::store::sqlstore
