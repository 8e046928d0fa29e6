// The PostgreSQL implementation of the storage contract: a Store over the
// shared connection pool, handing out its one UserRepository.
//
// Thread safety: one Store serves every request at once; it changes nothing
// after construction (see user_repository.h for the repository).
#pragma once

#include <memory>

#include "password/hasher.h"
#include "pg/pool.h"
#include "store/sqlstore/user_repository.h"
#include "store/store.h"

namespace tallyport::store::sqlstore {

class Store final : public store::Store {
 public:
  // The pool stays owned by the caller's start-up code, which closes it.
  // Create hashes new users' passwords with `passwords`. With
  // `session_generations`, users are read with their session generation
  // (see UserRepository).
  Store(std::shared_ptr<pg::Pool> db, std::shared_ptr<const password::PasswordHasher> passwords,
        bool session_generations = false);

  store::UserRepository& User() override { return user_repository_; }

 private:
  std::shared_ptr<pg::Pool> db_;
  UserRepository user_repository_;
};

// A Store over `db` whose repository hashes new users' passwords with
// `passwords`.
std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db,
                                std::shared_ptr<const password::PasswordHasher> passwords,
                                bool session_generations = false);

}  // namespace tallyport::store::sqlstore
