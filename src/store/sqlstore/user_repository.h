// The PostgreSQL UserRepository: users live in the "users" table, reached
// through the shared connection pool.
//
// Concurrent statements of one kind are batched (see batcher.h): users that
// arrive while an INSERT runs are written by the next one together, and
// lookups likewise share a SELECT. One request's data fails only that
// request: values that cannot be sent or stored are kept out of shared
// statements, and a shared statement that fails for any reason but a lost
// connection is run again member by member.
//
// Thread safety: one repository serves every request at once; the batchers'
// queues are guarded by their locks, and nothing else changes after
// construction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/user.h"
#include "password/hasher.h"
#include "pg/pool.h"
#include "store/sqlstore/batcher.h"
#include "store/store.h"

namespace tallyport::store::sqlstore {

class UserRepository final : public store::UserRepository {
 public:
  // `db` must outlive the repository. Create hashes new users' passwords
  // with `passwords`. With `session_generations`, the finders read each
  // user's session generation too (the column account management adds);
  // without, they read what they always have.
  UserRepository(pg::Pool& db, std::shared_ptr<const password::PasswordHasher> passwords,
                 bool session_generations = false);

  boost::asio::awaitable<base::Status> Create(model::User& u) override;
  boost::asio::awaitable<base::Result<model::User>> Find(std::int64_t id) override;
  boost::asio::awaitable<base::Result<model::User>> FindByEmail(std::string_view email) override;
  boost::asio::awaitable<base::Status> UpdateEncryptedPassword(std::int64_t id,
                                                               std::string_view verified,
                                                               std::string_view hash) override;
  boost::asio::awaitable<base::Result<std::int64_t>> RevokeSessions(std::int64_t id) override;
  boost::asio::awaitable<base::Result<std::int64_t>> ChangePassword(std::int64_t id,
                                                                    std::string_view hash) override;
  boost::asio::awaitable<base::Status> Delete(std::int64_t id) override;

 private:
  // What a batch member holds until its statement has run; made once, so
  // that a request does not allocate errors it will not report.
  static inline const base::Error kNotWritten{"not written"};
  static inline const base::Error kNotLookedUp{"not looked up"};
  // A user waiting to be written, and the identifier it was given.
  struct NewUser {
    const model::User* user = nullptr;
    base::Result<std::int64_t> id = std::unexpected(kNotWritten);
  };
  // A lookup by identifier (in decimal) or by address, and what it found.
  struct Lookup {
    std::string key;
    base::Result<model::User> user = std::unexpected(kNotLookedUp);
  };
  enum class By { kID, kEmail };

  // Writes every user of the batch in one statement where it can, and sets
  // each one's identifier or error.
  boost::asio::awaitable<void> InsertBatch(const Batcher<NewUser>::Batch& batch);
  // Writes one user alone and sets its identifier or error.
  boost::asio::awaitable<void> InsertOne(NewUser& n);
  // The user with `key`, through the batcher of its kind.
  boost::asio::awaitable<base::Result<model::User>> FindBy(By by, std::string key);
  // Looks up every key of the batch in one statement where it can, and sets
  // each one's user or error.
  boost::asio::awaitable<void> FindBatch(By by, const Batcher<Lookup>::Batch& batch);
  // Looks up one key alone: the user, ErrRecordNotFound or the database's
  // error.
  boost::asio::awaitable<base::Result<model::User>> FindOne(By by, const std::string& key);

  // The generation a statement that raises it returned.
  boost::asio::awaitable<base::Result<std::int64_t>> RaiseGeneration(
      std::string_view sql, std::span<const std::optional<std::string>> params);

  pg::Pool& db_;
  std::shared_ptr<const password::PasswordHasher> passwords_;
  // The columns the finders read, and their statements.
  const std::size_t columns_;
  const std::string find_user_, find_user_by_email_, find_users_, find_users_by_email_;
  Batcher<NewUser> inserts_;
  Batcher<Lookup> by_id_;
  Batcher<Lookup> by_email_;
};

}  // namespace tallyport::store::sqlstore
