// The PostgreSQL login throttle: login attempts are counted in the
// "login_failures" table, per SHA-256 of the address's bytes (see
// db/schema.sql), under one set of limits. A login's claim is taken in the
// same statement as its user is read: one upsert per address, whose row lock
// orders attempts arriving at once from any number of instances, the count's
// rules taken from the database's clock, so that every instance agrees.
// Claims and clears share statements as the store's lookups do (see
// batcher.h), each address at most once per statement; a shared statement
// that fails for any reason but a lost connection is run again address by
// address.
//
// Thread safety: one throttle serves every request at once; the batchers'
// queues are guarded by their locks, and nothing else changes after
// construction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pg/pool.h"
#include "store/login_throttle.h"
#include "store/sqlstore/batcher.h"

namespace tallyport::store::sqlstore {

class LoginThrottle final : public store::LoginThrottle {
 public:
  // `db` must outlive the throttle. With `session_generations`, the users a
  // claim finds carry their session generation (the column account
  // management adds).
  LoginThrottle(pg::Pool& db, const LoginLimits& limits, bool session_generations = false);

  const LoginLimits& limits() const override { return limits_; }
  boost::asio::awaitable<LoginLookup> Claim(std::string_view email) override;
  boost::asio::awaitable<base::Status> Clear(std::string_view email,
                                             const LoginClaim& claim) override;

 private:
  static inline const base::Error kNotLookedUp{"not looked up"};
  static inline const base::Error kNotWritten{"not written"};
  // A login's lookup and claim, and what they found.
  struct Lookup {
    std::string email;
    base::Result<model::User> user = std::unexpected(kNotLookedUp);
    base::Result<LoginClaim> claim = std::unexpected(kNotLookedUp);
  };
  // A successful login's clear of what its claim counted, and how it went.
  struct Clearing {
    std::string email;
    LoginClaim claim;
    base::Status status = std::unexpected(kNotWritten);
  };
  using Lookups = std::span<const std::shared_ptr<Lookup>>;
  using Clearings = std::span<const std::shared_ptr<Clearing>>;

  // Runs one claim statement for `lookups` (distinct addresses), then, when
  // it fails for something other than a lost connection and several shared
  // it, each lookup alone; sets every lookup's results.
  boost::asio::awaitable<void> ClaimBatch(Lookups lookups);
  // One claim statement; its error, with nothing set, when it fails.
  boost::asio::awaitable<base::Status> RunClaims(Lookups lookups);
  // Clears what the claims counted likewise, and sets each one's status.
  boost::asio::awaitable<void> ClearBatch(Clearings clears);

  pg::Pool& db_;
  const LoginLimits limits_;
  const std::string find_for_login_;
  Batcher<Lookup> claims_;
  Batcher<Clearing> clears_;
};

}  // namespace tallyport::store::sqlstore
