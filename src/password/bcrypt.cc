/*
 * Produces and checks bcrypt password texts: "$", a version, "$", two cost digits, "$", then 22
 * salt and 31 hash characters. encriptString draws a random salt (NewHashSalt), gets the digest
 * from EksBlowfishHash via Digest, and formats the text. BcryptCompare parses a stored text,
 * recomputes the digest with that text's own salt and cost, and compares the two formatted texts
 * in constant time. Digests and intermediate hash characters are scrubbed after use.
 */
#include "password/bcrypt.h"

#include <botan/mem_ops.h>

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "base/random.h"
#include "base/text.h"
#include "password/eks_blowfish.h"

namespace tallyport::password {
namespace {

// bcrypt's alphabet puts '.' and '/' first, then upper case, lower case and digits; Index64 is its
// inverse.
constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The first 23 bytes encode to 31 characters: seven full 3-byte groups give 28, and the last 2
// bytes give 3.
constexpr std::size_t kHashBytes = 23;  // of the 24 the cipher produces
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kHashChars = 31;
// The shortest accepted text: "$2$" (3), "04$" (3), then 22 + 31 characters, for 59 in all; a
// version with a letter makes 60.
constexpr std::size_t kMinHashedSize = 59;

// bcrypt's base-64: its own alphabet, no padding.
std::string Encode64(std::span<const std::uint8_t> in) {
  std::string out;
  // Each full 3-byte group yields 4 characters and a tail of n bytes yields n+1, hence (4n+2)/3:
  // 16 bytes give 22 and 23 give 31.
  out.reserve((in.size() * 4 + 2) / 3);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (n > 1) v |= std::uint32_t{in[i + 1]} << 8;
    if (n > 2) v |= in[i + 2];
    // Takes n+1 six-bit groups from the top of the 24-bit value. For a 1-byte tail of 0xFF, v is
    // 0xFF0000, giving indices 63 and 48, "9" then "u".
    for (std::size_t k = 0; k <= n; ++k) out += kAlphabet[(v >> (18 - 6 * k)) & 0x3f];
  }
  return out;
}

int Index64(char c) {
  if (c == '.') return 0;
  if (c == '/') return 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 2;
  if (c >= 'a' && c <= 'z') return c - 'a' + 28;
  if (c >= '0' && c <= '9') return c - '0' + 54;
  return -1;
}

// Decodes the 22 salt characters into 16 bytes; the 4 bits left over in the
// last character are ignored. Returns nullopt on a character outside the
// alphabet.
std::optional<std::array<std::uint8_t, kSaltBytes>> DecodeSalt(std::string_view text) {
  std::array<std::uint8_t, kSaltBytes> out{};
  std::uint32_t bits = 0;
  int nbits = 0;
  std::size_t n = 0;
  // Six bits are shifted in per character, and a byte is taken once eight are held, keeping the
  // low leftover bits. 22 characters give 132 bits: 16 bytes, with 4 bits that never complete a
  // byte.
  for (char c : text.substr(0, kSaltChars)) {
    const int v = Index64(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      if (n < out.size()) out[n++] = static_cast<std::uint8_t>(bits >> nbits);
      bits &= (1u << nbits) - 1;
    }
  }
  return out;
}

static_assert(std::is_same_v<BcryptDigest, EksDigest>);

// The cipher's digest for one password. Errors: a cost outside 4..31.
base::Result<BcryptDigest> Digest(std::string_view password, const BcryptSalt& salt, int cost) {
  // EksBlowfishHash works on a fixed-size batch of lanes; here the batch holds one password and
  // salt.
  const EksLane lane{password, salt};
  std::array<EksDigest, 1> digest;
  if (auto st = EksBlowfishHash<1>(cost, std::span<const EksLane, 1>(&lane, 1), digest); !st) {
    return std::unexpected(st.error());
  }
  const BcryptDigest out = digest[0];
  // The batch array is scrubbed once its digest is copied out.
  Botan::secure_scrub_memory(digest.data(), sizeof digest);
  return out;
}

// The 31 characters the text keeps of `digest`.
std::string HashChars(const BcryptDigest& digest) {
  return Encode64(std::span<const std::uint8_t>(digest.data(), kHashBytes));
}

std::string FormatText(std::string_view version, int cost, std::string_view salt_text,
                       std::string_view hash_text) {
  std::string out;
  out.reserve(7 + version.size() + salt_text.size() + hash_text.size());
  out += '$';
  out += version;
  out += '$';
  // The cost is written as exactly two digits, so 4 becomes "04".
  out += static_cast<char>('0' + cost / 10);
  out += static_cast<char>('0' + cost % 10);
  out += '$';
  out += salt_text;
  out += hash_text;
  return out;
}

}  // namespace

std::optional<BcryptStored> ParseBcrypt(std::string_view text) {
  // The version must be one digit from 0 to 2, optionally followed by one ASCII letter, as in "2",
  // "2a" or "2b".
  if (text.size() < kMinHashedSize || text[0] != '$' || !base::IsAsciiDigit(text[1]) ||
      text[1] > '2') {
    return std::nullopt;
  }
  std::size_t pos = 2;
  if (text[pos] != '$') {
    if (!base::IsAsciiLetter(text[pos])) return std::nullopt;
    ++pos;
  }
  BcryptStored out;
  out.version = text.substr(1, pos - 1);
  if (text[pos] != '$') return std::nullopt;
  ++pos;
  // After the version, exactly 3 cost characters plus 22 salt and 31 hash characters must remain,
  // so the total length is fixed by the version's length.
  if (text.size() != pos + 3 + kSaltChars + kHashChars || !base::IsAsciiDigit(text[pos]) ||
      !base::IsAsciiDigit(text[pos + 1]) || text[pos + 2] != '$') {
    return std::nullopt;
  }
  out.cost = (text[pos] - '0') * 10 + (text[pos + 1] - '0');
  if (out.cost < kMinCost || out.cost > kMaxCost) return std::nullopt;
  pos += 3;
  out.salt_text = text.substr(pos, kSaltChars);
  // The hash characters stay as text. They are compared only inside a formatted text, in
  // BcryptMatches.
  out.hash = text.substr(pos + kSaltChars);
  const auto salt = DecodeSalt(out.salt_text);
  if (!salt) return std::nullopt;
  out.salt = *salt;
  return out;
}

base::Result<BcryptSalt> NewHashSalt(std::string_view password) {
  // An over-long password is refused before any random bytes are drawn.
  if (password.size() > kMaxPasswordBytes) return base::Fail(std::string(kErrPasswordTooLong));
  BcryptSalt salt;
  if (auto drawn = base::RandomBytes(salt); !drawn) return std::unexpected(drawn.error());
  return salt;
}

std::string BcryptHashText(const BcryptSalt& salt, int cost, const BcryptDigest& digest) {
  // New texts always carry version "2a".
  return FormatText("2a", cost, Encode64(salt), HashChars(digest));
}

// Both texts are rebuilt from the stored version, cost and salt characters, so only the hash
// characters can differ. Since the salt is reused as stored text rather than re-encoded, the
// unused bits of its last character cannot cause a mismatch.
bool BcryptMatches(const BcryptStored& stored, const BcryptDigest& digest) {
  const std::string expected =
      FormatText(stored.version, stored.cost, stored.salt_text, stored.hash);
  std::string computed = HashChars(digest);
  const std::string actual = FormatText(stored.version, stored.cost, stored.salt_text, computed);
  Botan::secure_scrub_memory(computed.data(), computed.size());
  return expected.size() == actual.size() &&
         Botan::constant_time_compare(reinterpret_cast<const std::uint8_t*>(expected.data()),
                                      reinterpret_cast<const std::uint8_t*>(actual.data()),
                                      expected.size());
}

base::Result<std::string> BcryptText(std::string_view password,
                                     std::span<const std::uint8_t, kSaltBytes> salt, int cost) {
  // Copies the fixed-extent span into a BcryptSalt, the array type that Digest and the formatter
  // take.
  BcryptSalt copied;
  std::copy(salt.begin(), salt.end(), copied.begin());
  auto digest = Digest(password, copied, cost);
  if (!digest) return std::unexpected(digest.error());
  std::string out = BcryptHashText(copied, cost, *digest);
  Botan::secure_scrub_memory(digest->data(), digest->size());
  return out;
}

base::Result<std::string> encriptString(std::string_view text, int cost) {
  auto salt = NewHashSalt(text);
  if (!salt) return std::unexpected(salt.error());
  return BcryptText(text, *salt, cost);
}

bool BcryptCompare(std::string_view hashed, std::string_view password) {
  const auto stored = ParseBcrypt(hashed);
  if (!stored) return false;
  // The digest uses the stored salt and cost, so a text made at any cost within range is checked
  // at that cost.
  auto digest = Digest(password, stored->salt, stored->cost);
  // A failed digest counts as no match rather than as an error.
  if (!digest) return false;
  const bool match = BcryptMatches(*stored, *digest);
  Botan::secure_scrub_memory(digest->data(), digest->size());
  return match;
}

void ScrubDigests(std::span<BcryptDigest> digests) {
  Botan::secure_scrub_memory(digests.data(), digests.size_bytes());
}

// Returns the cost of a stored text, or nullopt when ParseBcrypt refuses it.
std::optional<int> BcryptCost(std::string_view hashed) {
  const auto stored = ParseBcrypt(hashed);
  if (!stored) return std::nullopt;
  return stored->cost;
}

}  // namespace tallyport::password
