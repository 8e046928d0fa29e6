// The login throttle's contract: how login attempts for one address are
// counted, banned and let through, whatever keeps the counts.
//
// Implementations are shared by every request and must be safe for
// concurrent use; their answers belong to the caller.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "model/user.h"
#include "store/login_limits.h"
#include "store/store.h"

namespace tallyport::store {

// A login attempt's claim on its address's count, taken atomically before
// any password work, so that however many attempts arrive at once, through
// however many instances, at most `max_failures` of them per window are
// admitted.
struct LoginClaim {
  // The attempt was counted and may compare its password; otherwise the
  // address is banned and the attempt must be refused.
  bool admitted = false;
  // For an admitted attempt: its place in its address's count within the
  // window (1 for the first), and the window, as the store identifies it.
  // 0 when nothing was counted (an address no user can have).
  std::int64_t number = 0;
  std::int64_t window = 0;
  // For a refused attempt: what is left of the address's ban, in whole
  // seconds rounded up.
  std::chrono::seconds banned_for{0};
};

// What a regulated login reads and claims before any password work.
struct LoginLookup {
  // As FindByEmail gives it.
  base::Result<model::User> user = base::Fail("not looked up");
  // The attempt's claim, or the error that kept it from being taken.
  base::Result<LoginClaim> claim = base::Fail("not looked up");
};

class LoginThrottle {
 public:
  virtual ~LoginThrottle() = default;

  // The limits it regulates by.
  virtual const LoginLimits& limits() const = 0;

  // The user with exactly this address, as UserRepository::FindByEmail gives
  // it, and a claim for one login attempt on the address, both in one round
  // trip: unless the address is banned, the attempt is counted (it stays
  // counted as a failure until Clear takes it back), and the attempt that
  // reaches limits().max_failures bans the address. Unknown addresses are
  // counted as known ones are. A database error fails both; an address
  // holding a zero byte is ErrRecordNotFound with an admitted claim that
  // counted nothing, without a statement.
  virtual boost::asio::awaitable<LoginLookup> Claim(std::string_view email) = 0;

  // After the password of `claim`'s attempt proved right: takes back the
  // attempts counted for the address up to and including that one, within
  // the claim's window only, and lifts the ban when fewer than
  // limits().max_failures remain. Attempts counted after it stay counted.
  // Success (also when nothing was left to take back), or a database error.
  virtual boost::asio::awaitable<base::Status> Clear(std::string_view email,
                                                     const LoginClaim& claim) = 0;
};

}  // namespace tallyport::store
