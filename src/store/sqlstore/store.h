// The PostgreSQL implementation of the storage contract: users live in the
// "users" table, reached through the shared connection pool.
//
// Thread safety: one Store and its repository serve every request at once;
// neither changes after construction.
#pragma once

#include <memory>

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
  boost::asio::awaitable<base::Result<model::User>> findOne(std::string_view sql, std::string param);

  Store& store_;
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
