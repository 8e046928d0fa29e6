// bcrypt's expensive key schedule (EksBlowfish) and its final encryption of
// "OrpheanBeholderScryDoubt", for 1 to 4 independent passwords in one call.
//
// Each lane has its own Blowfish state; the rounds of all lanes are written
// together, so that their chains of dependent table look-ups run side by side
// on one core. N lanes take about as long as one lane alone for N up to 4.
//
// Thread safety: pure functions of their arguments, safe from any thread.
// Each call uses about 4.2 KiB of stack per lane, wiped before it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "password/bcrypt.h"

namespace tallyport::password {

inline constexpr std::size_t kMaxLanes = 4;
inline constexpr std::size_t kEksDigestBytes = 24;

using EksDigest = std::array<std::uint8_t, kEksDigestBytes>;

// One password to hash. The key is the password's bytes followed by a NUL,
// NUL bytes inside the password kept, of which the first 72 bytes take part.
struct EksLane {
  std::string_view password;
  std::array<std::uint8_t, kSaltBytes> salt{};
};

// Runs EksBlowfishSetup(cost, salt, key) for each lane and encrypts
// "OrpheanBeholderScryDoubt" 64 times in ECB mode under the result, writing
// the 24 bytes to the lane's digest (bcrypt's text keeps the first 23).
// All lanes share the cost. N is 1, 2, 3 or 4.
// Errors: "bcrypt: cost C is outside the range 4 to 31"; the digests are then
// left as they were.
template <std::size_t N>
base::Status EksBlowfishHash(int cost, std::span<const EksLane, N> lanes,
                             std::span<EksDigest, N> digests);

}  // namespace tallyport::password
