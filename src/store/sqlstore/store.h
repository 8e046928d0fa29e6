// The PostgreSQL implementation of the storage contract: a Store over the
// shared connection pool, handing out its one UserRepository.
//
// Thread safety: one Store serves every request at once; it changes nothing
// after construction (see user_repository.h for the repository).
#pragma once

#include <memory>

#include "pg/pool.h"
#include "store/sqlstore/user_repository.h"
#include "store/store.h"

namespace tallyport::store::sqlstore {

class Store final : public store::Store {
 public:
  // The pool stays owned by the caller's start-up code, which closes it.
  explicit Store(std::shared_ptr<pg::Pool> db, Hasher hasher = {});

  store::UserRepository& User() override { return user_repository_; }

 private:
  std::shared_ptr<pg::Pool> db_;
  UserRepository user_repository_;
};

// A Store over `db`, hashing passwords with `hasher` (inline when empty).
std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db, Hasher hasher = {});

}  // namespace tallyport::store::sqlstore
