/*
 * Builds a Store whose single UserRepository runs on the pool the Store holds; NewStore returns
 * one in a unique_ptr.
 */
#include "store/sqlstore/store.h"

#include <utility>

namespace tallyport::store::sqlstore {

Store::Store(std::shared_ptr<pg::Pool> db,
             std::shared_ptr<const password::PasswordHasher> passwords, bool session_generations)
    : db_(std::move(db)), user_repository_(*db_, std::move(passwords), session_generations) {}

std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db,
                                std::shared_ptr<const password::PasswordHasher> passwords,
                                bool session_generations) {
  return std::make_unique<Store>(std::move(db), std::move(passwords), session_generations);
}

}  // namespace tallyport::store::sqlstore
