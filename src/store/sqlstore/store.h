// The PostgreSQL implementation of the storage contract: users live in the
// "users" table, reached through the shared connection pool.
//
// Thread safety: one Store and its repository serve every request at once;
// the repository's queue of users waiting to be written is guarded by a lock,
// and nothing else changes after construction.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "pg/pool.h"
#include "store/store.h"

namespace tallyport::store::sqlstore {

// Runs password hashing. The default runs it inline on the calling thread;
// start-up may hand it to a pool of CPU threads instead.
using Hasher = std::function<boost::asio::awaitable<base::Status>(model::User&)>;

class Store;

class UserRepository final : public store::UserRepository {
 public:
  explicit UserRepository(Store& store) : store_(store) {}

  boost::asio::awaitable<base::Status> Create(model::User& u) override;
  boost::asio::awaitable<base::Result<model::User>> Find(std::int64_t id) override;
  boost::asio::awaitable<base::Result<model::User>> FindByEmail(std::string_view email) override;

 private:
  struct PendingInsert;

  boost::asio::awaitable<base::Result<model::User>> findOne(std::string_view sql, std::string param);
  // Writes the queued users until the queue is empty, one INSERT for all
  // that gathered while the previous one ran.
  boost::asio::awaitable<void> flushInserts();
  boost::asio::awaitable<void> insertBatch(const std::vector<std::shared_ptr<PendingInsert>>& batch);
  boost::asio::awaitable<void> insertOne(PendingInsert& p);

  Store& store_;
  std::mutex insert_mu_;
  std::vector<std::shared_ptr<PendingInsert>> pending_;  // guarded by insert_mu_
  bool flushing_ = false;                                // guarded by insert_mu_
};

class Store final : public store::Store {
 public:
  // The pool stays owned by the caller's start-up code, which closes it.
  explicit Store(std::shared_ptr<pg::Pool> db, Hasher hasher = {});

  store::UserRepository& User() override { return userRepository_; }

 private:
  friend class UserRepository;

  std::shared_ptr<pg::Pool> db_;
  Hasher hasher_;
  UserRepository userRepository_;
};

std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db, Hasher hasher = {});

}  // namespace tallyport::store::sqlstore
