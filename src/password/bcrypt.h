// bcrypt password hashing and comparison, producing and reading the usual
// 60-character text "$2a$<cost>$<22 salt chars><31 hash chars>".
//
// Thread safety: every function is pure apart from drawing salt from the
// system's random source, and is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyport::password {

inline constexpr int kMinCost = 4;
inline constexpr int kMaxCost = 31;
inline constexpr int kDefaultCost = 4;
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr std::size_t kSaltBytes = 16;
// The cipher's output for one password (EksDigest), of which the text keeps
// the first 23 bytes.
inline constexpr std::size_t kDigestBytes = 24;

using BcryptSalt = std::array<std::uint8_t, kSaltBytes>;
using BcryptDigest = std::array<std::uint8_t, kDigestBytes>;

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

// The steps of encriptString and BcryptCompare, for callers that run the
// cipher themselves (several passwords at once): hashing is NewHashSalt, the
// cipher on (password, salt, cost), then BcryptHashText; comparing is
// ParseBcrypt, the cipher on (password, salt, cost) read from the text, then
// BcryptMatches.

// A stored bcrypt text read into its parts; the views point into the text.
struct BcryptStored {
  std::string_view version;  // major digit and optional minor letter
  int cost = 0;              // within 4..31
  std::string_view salt_text;
  BcryptSalt salt{};
  std::string_view hash;  // 31 characters
};

// Reads "$" major [minor letter] "$" two-digit cost "$" 22 salt characters
// and 31 hash characters; nullopt when `hashed` is not of that form or its
// cost lies outside 4..31 (BcryptCompare then gives false).
std::optional<BcryptStored> ParseBcrypt(std::string_view hashed);

// A fresh salt for hashing `password`. Errors: "bcrypt: password length
// exceeds 72 bytes" for more than 72 bytes, or the random source's error.
base::Result<BcryptSalt> NewHashSalt(std::string_view password);

// The version "2a" text for the cipher's `digest` under `salt` and `cost`.
std::string BcryptHashText(const BcryptSalt& salt, int cost, const BcryptDigest& digest);

// True when `digest`, computed under `stored`'s salt and cost, gives
// `stored`'s text. Takes time independent of where the texts differ.
bool BcryptMatches(const BcryptStored& stored, const BcryptDigest& digest);

// Overwrites `digests` with zeros, in a way the compiler cannot leave out.
void ScrubDigests(std::span<BcryptDigest> digests);

// The cost written in `hashed`, or nullopt when BcryptCompare would refuse
// the text as malformed (it then matches no password).
std::optional<int> BcryptCost(std::string_view hashed);

}  // namespace tallyport::password
