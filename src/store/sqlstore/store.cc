#include "store/sqlstore/store.h"

#include <utility>

namespace tallyport::store::sqlstore {

Store::Store(std::shared_ptr<pg::Pool> db, Hasher hasher)
    : db_(std::move(db)), user_repository_(*db_, std::move(hasher)) {}

std::unique_ptr<Store> NewStore(std::shared_ptr<pg::Pool> db, Hasher hasher) {
  return std::make_unique<Store>(std::move(db), std::move(hasher));
}

}  // namespace tallyport::store::sqlstore
