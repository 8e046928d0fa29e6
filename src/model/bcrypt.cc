/*
 * Builds and checks bcrypt texts on top of the EKS Blowfish cipher. For hashing, HashPart feeds
 * the password and 16-byte salt to EksBlowfishHash and encodes 23 digest bytes with Encode64.
 * FormatText then assembles the "$version$cost$" prefix, the salt and the hash. Comparison runs
 * the other way: ParseHashed splits a stored text and decodes its salt, and HashPart recomputes
 * with that salt and cost. Both texts are rebuilt with the same prefix before a constant-time
 * comparison.
 */
#include "model/bcrypt.h"

#include <botan/mem_ops.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/random.h"
#include "model/eks_blowfish.h"

namespace tallyport::model {
namespace {

constexpr std::string_view kAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kHashBytes = 23;  // of the 24 the cipher produces
constexpr std::size_t kSaltChars = 22;
constexpr std::size_t kHashChars = 31;
constexpr std::size_t kMinHashedSize = 59;

// bcrypt's base-64: its own alphabet, no padding.
std::string Encode64(std::span<const std::uint8_t> in) {
  std::string out;
  // Each group of n bytes (1 to 3) yields n + 1 characters, so 16 salt bytes give 22 characters
  // and 23 hash bytes give 31, matching kSaltChars and kHashChars.
  out.reserve((in.size() * 4 + 2) / 3);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (n > 1) v |= std::uint32_t{in[i + 1]} << 8;
    if (n > 2) v |= in[i + 2];
    // Characters take 6-bit slices from the top of the 24-bit group; a short group stops after the
    // slices that carry its bits.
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
  for (char c : text.substr(0, kSaltChars)) {
    const int v = Index64(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      // Each character adds 6 pending bits, and a byte is emitted once 8 are present; e.g. "./"
      // gives indices 0 and 1, a first byte 0x00 and the 4 bits 0001 left over.
      if (n < out.size()) out[n++] = static_cast<std::uint8_t>(bits >> nbits);
      bits &= (1u << nbits) - 1;
    }
  }
  return out;
}

// The 31-character hash part for `password` under `salt` and `cost`.
// Errors: a cost outside 4..31.
base::Result<std::string> HashPart(std::string_view password,
                                   std::span<const std::uint8_t, kSaltBytes> salt, int cost) {
  EksLane lane{password, {}};
  std::copy(salt.begin(), salt.end(), lane.salt.begin());
  std::array<EksDigest, 1> digest;
  if (auto st = EksBlowfishHash<1>(cost, std::span<const EksLane, 1>(&lane, 1), digest); !st) {
    return std::unexpected(st.error());
  }
  std::string out = Encode64(std::span<const std::uint8_t>(digest[0].data(), kHashBytes));
  // Wipes the whole digest, including the byte that is not encoded.
  Botan::secure_scrub_memory(digest.data(), sizeof digest);
  return out;
}

std::string FormatText(std::string_view version, int cost, std::string_view salt_text,
                       std::string_view hash_text) {
  std::string out;
  out.reserve(7 + version.size() + salt_text.size() + hash_text.size());
  out += '$';
  out += version;
  out += '$';
  // Cost is written as exactly two digits, so 5 becomes "05"; ParseHashed reads it back the same
  // way.
  out += static_cast<char>('0' + cost / 10);
  out += static_cast<char>('0' + cost % 10);
  out += '$';
  out += salt_text;
  out += hash_text;
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The parts of a stored bcrypt text.
struct Hashed {
  std::string_view version;  // major digit and optional minor letter
  int cost = 0;
  std::string_view salt_text;
  std::array<std::uint8_t, kSaltBytes> salt{};
  std::string_view hash;  // 31 characters
};

// Reads "$" major [minor letter] "$" two-digit cost "$" 22 salt characters
// and 31 hash characters; nullopt when `text` is not of that form or its cost
// lies outside 4..31.
std::optional<Hashed> ParseHashed(std::string_view text) {
  // The shortest accepted text has no minor letter: 1 + 1 + 1 + 3 + 22 + 31 = 59 characters.
  // Majors above 2 are refused.
  if (text.size() < kMinHashedSize || text[0] != '$' || !IsDigit(text[1]) || text[1] > '2') {
    return std::nullopt;
  }
  std::size_t pos = 2;
  if (text[pos] != '$') {
    if (!IsLetter(text[pos])) return std::nullopt;
    ++pos;
  }
  Hashed out;
  out.version = text.substr(1, pos - 1);
  if (text[pos] != '$') return std::nullopt;
  ++pos;
  // The exact length leaves room for cost, '$', salt and hash; with version "2a", pos is 4 here
  // and the text must be 60 characters.
  if (text.size() != pos + 3 + kSaltChars + kHashChars || !IsDigit(text[pos]) ||
      !IsDigit(text[pos + 1]) || text[pos + 2] != '$') {
    return std::nullopt;
  }
  out.cost = (text[pos] - '0') * 10 + (text[pos + 1] - '0');
  if (out.cost < kMinCost || out.cost > kMaxCost) return std::nullopt;
  pos += 3;
  out.salt_text = text.substr(pos, kSaltChars);
  out.hash = text.substr(pos + kSaltChars);
  const auto salt = DecodeSalt(out.salt_text);
  if (!salt) return std::nullopt;
  out.salt = *salt;
  return out;
}

}  // namespace

base::Result<std::string> BcryptText(std::string_view password,
                                     std::span<const std::uint8_t, kSaltBytes> salt, int cost) {
  auto hash = HashPart(password, salt, cost);
  if (!hash) return std::unexpected(hash.error());
  return FormatText("2a", cost, Encode64(salt), *hash);
}

base::Result<std::string> encriptString(std::string_view text, int cost) {
  // The length limit is checked before any salt is drawn.
  if (text.size() > kMaxPasswordBytes) return base::Fail(std::string(kErrPasswordTooLong));
  std::array<std::uint8_t, kSaltBytes> salt;
  if (auto drawn = base::RandomBytes(salt); !drawn) return std::unexpected(drawn.error());
  return BcryptText(text, salt, cost);
}

bool BcryptCompare(std::string_view hashed, std::string_view password) {
  const auto parsed = ParseHashed(hashed);
  if (!parsed) return false;
  auto computed = HashPart(password, parsed->salt, parsed->cost);
  if (!computed) return false;
  // Rebuilding both texts with the stored prefix leaves only the hash parts free to differ. Both
  // are 31 characters after parsing, so the constant-time compare decides.
  const std::string expected =
      FormatText(parsed->version, parsed->cost, parsed->salt_text, parsed->hash);
  const std::string actual =
      FormatText(parsed->version, parsed->cost, parsed->salt_text, *computed);
  return expected.size() == actual.size() &&
         Botan::constant_time_compare(reinterpret_cast<const std::uint8_t*>(expected.data()),
                                      reinterpret_cast<const std::uint8_t*>(actual.data()),
                                      expected.size());
}

std::optional<int> BcryptCost(std::string_view hashed) {
  const auto parsed = ParseHashed(hashed);
  if (!parsed) return std::nullopt;
  return parsed->cost;
}

}  // namespace tallyport::model
