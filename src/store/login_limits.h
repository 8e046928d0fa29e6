// The limits of the login throttle (see login_throttle.h), a plain value.
#pragma once

#include <chrono>
#include <cstdint>

namespace tallyport::store {

// How login attempts for one address are regulated. An attempt starts a
// window of `window` when none runs (none yet, it has passed, or the
// address's last ban has); within it, the `max_failures`th attempt that is
// admitted bans the address for `ban`, counted from that attempt's claim.
// An attempt whose password proves right takes back what it counted.
struct LoginLimits {
  std::int64_t max_failures = 0;  // at least 1
  std::chrono::microseconds window{0};
  std::chrono::microseconds ban{0};
};

}  // namespace tallyport::store
