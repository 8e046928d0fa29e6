// bcrypt password hashing and comparison, producing and reading the usual
// 60-character text "$2a$<cost>$<22 salt chars><31 hash chars>".
//
// Thread safety: every function is pure apart from drawing salt from the
// system's random source, and is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyport::model {

inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;
inline constexpr int kDefaultCost = 4;
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr std::size_t kSaltBytes = 16;

inline constexpr std::string_view kErrPasswordTooLong = "bcrypt: password length exceeds 72 bytes";

// Hashes `text` at `cost` with a fresh 16-byte salt and returns the
// version "2a" text. Errors: "bcrypt: password length exceeds 72 bytes" for
// more than 72 bytes, a cost outside 4..31, or the random source's error.
base::Result<std::string> encriptString(std::string_view text, int cost = kDefaultCost);

// The version "2a" text of `password` under the given salt and cost; only
// the first 72 bytes of the password (with its terminating NUL) take part.
// Errors: a cost outside 4..31 or a failure inside the cipher.
base::Result<std::string> BcryptText(std::string_view password,
                                     std::span<const std::uint8_t, kSaltBytes> salt, int cost);

// True when `password` hashes to `hashed` under the version, cost and salt
// read from `hashed`. A malformed or empty `hashed` gives false. The final
// comparison takes time independent of where the texts differ.
bool BcryptCompare(std::string_view hashed, std::string_view password);

// The cost written in `hashed`, or nullopt when BcryptCompare would refuse
// the text as malformed (it then matches no password).
std::optional<int> BcryptCost(std::string_view hashed);

}  // namespace tallyport::model
