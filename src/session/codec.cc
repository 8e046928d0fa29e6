/*
 * Signs and checks string-keyed values whose entries hold either a 64-bit integer or a string.
 * EncodeValues packs the entries into a versioned, tagged binary form and Base64UrlEncode turns
 * that into text v. Sign frames it as "t|v|" plus a raw HMAC-SHA256 tag over name|t|v and
 * base64url-encodes the frame. Verify undoes each step: it checks the tag against the current key
 * and then each previous key, rejects timestamps that are too old, and decodes the values. Each
 * key's KeyedHmac keeps a mutex-guarded stack of keyed MAC objects so that concurrent calls can
 * reuse them instead of keying a new one each time.
 */
#include "session/codec.h"

#include <botan/hash.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>

#include <array>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace tallyport::session {
namespace {

// The length of an HMAC-SHA256 tag in bytes; Verify requires exactly this many after the second
// '|'.
constexpr std::size_t kTagLength = 32;
constexpr std::size_t kHmacBlockLength = 64;  // SHA-256 block size
// The serial form's first byte; DecodeValues rejects any other.
constexpr std::uint8_t kFormatVersion = 1;
// Type bytes that come before each serial item; keys always carry kTagString.
constexpr std::uint8_t kTagInt = 'i';
constexpr std::uint8_t kTagString = 's';
// Smallest entry: key tag, key length, empty key, value tag, length, "".
constexpr std::size_t kMinEntryLength = 1 + 2 + 1 + 2;

// The base64url alphabet: index i encodes the 6-bit value i.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

// Every byte value not in the alphabet, '=' included, maps to kInvalid; for example 'A' maps to 0
// and '_' to 63.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

// The offset is the input byte where decoding stopped.
base::Error IllegalBase64(std::size_t offset) {
  return base::Error("illegal base64 data at input byte " + std::to_string(offset));
}

base::Error CodecError(std::string_view message) {
  std::string text(kErrorPrefix);
  text.append(message);
  return base::Error(std::move(text));
}

// The cause follows " - caused by: ", so the text reads prefix + message + " - caused by: " +
// cause.
base::Error CodecError(std::string_view message, const base::Error& cause) {
  std::string text(kErrorPrefix);
  text.append(message);
  text.append(" - caused by: ");
  text.append(cause.Text());
  return base::Error(std::move(text));
}

// A serialiser failure, wrapped as the codec reports it.
base::Error SerialError(const base::Error& cause) {
  // Wraps twice: cause X reads as prefix + "error - caused by: " + prefix + "error - caused by: "
  // + X.
  return CodecError("error", CodecError("error", cause));
}

// Writes the low 16 bits high byte first; 300 gives 0x01 0x2C.
void PutU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// The length check comes before anything is written, so a string that is too long adds nothing to
// `out`.
base::Status PutString(std::string& out, std::string_view s, std::string_view what) {
  if (s.size() > kMaxSerialLength) {
    return base::Fail(std::string(what) + " of " + std::to_string(s.size()) +
                      " bytes is longer than " + std::to_string(kMaxSerialLength));
  }
  out.push_back(static_cast<char>(kTagString));
  PutU16(out, s.size());
  out.append(s);
  return {};
}

// Reads the serialised form with bounds checks on every step.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  // Never underflows: pos_ advances only after a bounds check.
  std::size_t left() const { return data_.size() - pos_; }

  // Reads `width` bytes as a big-endian number; on short data it fails without moving pos_. Uses
  // here are 1, 2 and 8 bytes wide.
  base::Result<std::uint64_t> Uint(std::size_t width) {
    if (left() < width) return EndError();
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      v = (v << 8) | static_cast<std::uint8_t>(data_[pos_ + i]);
    }
    pos_ += width;
    return v;
  }

  // The view points into the data given to the constructor, so it lives only as long as that data.
  base::Result<std::string_view> Bytes(std::size_t n) {
    if (left() < n) return EndError();
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  // A u16 length and that many bytes.
  base::Result<std::string_view> String() {
    auto n = Uint(2);
    if (!n) return std::unexpected(n.error());
    return Bytes(static_cast<std::size_t>(*n));
  }

 private:
  std::unexpected<base::Error> EndError() const {
    // The error names the data's total size, not the position where reading stopped.
    return base::Fail("unexpected end of data at byte " + std::to_string(data_.size()));
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// Two lowercase hex digits after "0x"; 200 gives "0xc8".
std::string Hex(std::uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {'0', 'x', kDigits[b >> 4], kDigits[b & 0xf]};
}

// Signed 64-bit decimal with an optional leading "+" or "-"; nothing else.
// Empty when `s` is not such a number or is out of range.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a leading '-' but not '+', so '+' is stripped by hand; "+-5" is refused
  // because, once stripped, from_chars would take the '-'.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  // ec catches empty input and values outside int64 range; ptr != end refuses trailing characters
  // such as "12a".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A key as HMAC uses it: HMAC hashes a key longer than the block first; doing
// it here gives the same tag and keeps long keys within what the MAC object
// accepts. Empty when the hash is not available.
std::string MacKey(std::string_view key) {
  // Keys up to one block are used as they are.
  if (key.size() <= kHmacBlockLength) return std::string(key);
  auto hash = Botan::HashFunction::create("SHA-256");
  if (!hash) return {};
  hash->update(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  const auto digest = hash->final_stdvec();
  // The 32-byte digest stands in for the long key.
  return std::string(digest.begin(), digest.end());
}

}  // namespace

// Shared error that Sign and Verify return when the current key is empty.
const base::Error ErrHashKeyNotSet(std::string(kErrorPrefix) + "hash key is not set");

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // Four characters for every started group of three bytes; 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[k]));
  };
  for (; i + 3 <= data.size(); i += 3) {
    // Example: "abc" is 0x616263, whose 6-bit groups 24, 22, 9, 35 give "YWJj".
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two leftover bytes are padded with "==" or "=" to a full group of four.
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  // Padding can make this a slight overestimate; empty input returns an empty string.
  out.reserve(text.size() / 4 * 3);
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Whole groups of four alphabet characters before the last group, which
  // may hold padding; the loop below takes over at the first group that is
  // anything else, and reports it.
  for (; i + 4 < n; i += 4) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data() + i);
    const std::uint8_t a = kDecodeTable[in[0]], b = kDecodeTable[in[1]], c = kDecodeTable[in[2]],
                       d = kDecodeTable[in[3]];
    // Alphabet values are below 64, so the OR equals 0xff exactly when one of the four is
    // kInvalid.
    if ((a | b | c | d) == kInvalid) break;  // alphabet values stay below 64
    const char bytes[3] = {static_cast<char>(a << 2 | b >> 4),
                           static_cast<char>((b & 0x0f) << 4 | c >> 2),
                           static_cast<char>((c & 0x03) << 6 | d)};
    out.append(bytes, 3);
  }
  // Handles the last group, and the first bad group together with everything after it, checking
  // padding and length.
  for (; i < n; i += 4) {
    const std::size_t len = std::min<std::size_t>(4, n - i);
    std::uint8_t d[4] = {0, 0, 0, 0};
    // The number of characters before the padding: 2 for "xx==", 3 for "xxx=" and 4 when there is
    // none.
    std::size_t data_chars = len;
    for (std::size_t j = 0; j < len; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding: only as "xx==" or "xxx=" in the input's last group.
        if (j < 2) return std::unexpected(IllegalBase64(i + j));
        if (len < 4) return std::unexpected(IllegalBase64(i));
        // Refuses "xx=y": a '=' in third place needs a '=' in fourth.
        if (j == 2 && text[i + 3] != '=') return std::unexpected(IllegalBase64(i + 3));
        // Padding is allowed only in the input's last group.
        if (i + 4 != n) return std::unexpected(IllegalBase64(i + 4));
        data_chars = j;
        break;
      }
      const std::uint8_t v = kDecodeTable[static_cast<std::uint8_t>(c)];
      if (v == kInvalid) return std::unexpected(IllegalBase64(i + j));
      d[j] = v;
    }
    // A group of fewer than four characters is refused at its start; "YWJ" fails at byte 0.
    if (len < 4) return std::unexpected(IllegalBase64(i));
    const std::uint32_t v =
        std::uint32_t{d[0]} << 18 | std::uint32_t{d[1]} << 12 | std::uint32_t{d[2]} << 6 | d[3];
    out.push_back(static_cast<char>(v >> 16));
    if (data_chars == 2) {
      // Only canonical encodings are accepted: in "xx==" the second character's low four bits must
      // be zero. "YQ==" decodes to "a", but "YR==" fails at byte i+1.
      if ((d[1] & 0x0f) != 0) return std::unexpected(IllegalBase64(i + 1));
      continue;
    }
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (data_chars == 3) {
      // Likewise in "xxx=" the third character's low two bits must be zero.
      if ((d[2] & 0x03) != 0) return std::unexpected(IllegalBase64(i + 2));
      continue;
    }
    out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// Layout: the version byte, a u16 entry count, then for each entry an 's'-tagged key followed by
// either 'i' plus 8 big-endian bytes or an 's'-tagged string.
base::Result<std::string> EncodeValues(const Values& values) {
  if (values.size() > kMaxSerialLength) {
    return base::Fail(std::to_string(values.size()) + " entries are more than " +
                      std::to_string(kMaxSerialLength));
  }
  std::string out;
  out.push_back(static_cast<char>(kFormatVersion));
  PutU16(out, values.size());
  for (const auto& [key, value] : values) {
    if (auto st = PutString(out, key, "key"); !st) return std::unexpected(st.error());
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      out.push_back(static_cast<char>(kTagInt));
      // The unsigned cast keeps the two's-complement bits, so -1 is written as eight 0xff bytes.
      const auto u = static_cast<std::uint64_t>(*i);
      for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((u >> shift) & 0xff));
      }
    } else {
      const auto& s = std::get<std::string>(value);
      if (auto st = PutString(out, s, "string"); !st) return std::unexpected(st.error());
    }
  }
  return out;
}

base::Result<Values> DecodeValues(std::string_view data) {
  Reader r(data);
  auto version = r.Uint(1);
  if (!version) return std::unexpected(version.error());
  if (*version != kFormatVersion) {
    return base::Fail("unknown format version " + std::to_string(*version));
  }
  auto count = r.Uint(2);
  if (!count) return std::unexpected(count.error());
  // Each entry needs at least kMinEntryLength bytes, so a count the data cannot hold is refused
  // before the loop; 12 bytes left allow at most 2 entries.
  if (*count > r.left() / kMinEntryLength) {
    return base::Fail("entry count " + std::to_string(*count) + " exceeds the data");
  }
  Values values;
  for (std::uint64_t e = 0; e < *count; ++e) {
    const std::size_t key_at = r.pos();
    auto key_tag = r.Uint(1);
    if (!key_tag) return std::unexpected(key_tag.error());
    if (*key_tag != kTagString) {
      return base::Fail("key at byte " + std::to_string(key_at) + " is not a string");
    }
    auto key = r.String();
    if (!key) return std::unexpected(key.error());
    const std::size_t value_at = r.pos();
    auto value_tag = r.Uint(1);
    if (!value_tag) return std::unexpected(value_tag.error());
    Value value;
    if (*value_tag == kTagInt) {
      auto u = r.Uint(8);
      if (!u) return std::unexpected(u.error());
      // Casting back restores the signed value from its two's-complement bits.
      value = static_cast<std::int64_t>(*u);
    } else if (*value_tag == kTagString) {
      auto s = r.String();
      if (!s) return std::unexpected(s.error());
      value = std::string(*s);
    } else {
      return base::Fail("unknown value tag " + Hex(static_cast<std::uint8_t>(*value_tag)) +
                        " at byte " + std::to_string(value_at));
    }
    // emplace keeps the first key and reports the second as a duplicate, which is refused rather
    // than silently overwritten.
    if (!values.emplace(std::string(*key), std::move(value)).second) {
      return base::Fail("duplicate key at byte " + std::to_string(key_at));
    }
  }
  // Leftover bytes are refused, so serial data that decodes has nothing after its last entry.
  if (r.left() != 0) return base::Fail("trailing data at byte " + std::to_string(r.pos()));
  return values;
}

// The current key always sits at the front of macs_, even when empty; empty previous keys are
// skipped. Sign and Verify check empty_key_ before any MAC is used.
Codec::Codec(std::string_view key, std::span<const std::string> previous_keys)
    : empty_key_(key.empty()) {
  macs_.push_back(std::make_unique<KeyedHmac>(key));
  for (const std::string& previous : previous_keys) {
    if (!previous.empty()) macs_.push_back(std::make_unique<KeyedHmac>(previous));
  }
}

Codec::~Codec() = default;

// Keys longer than a block are hashed first, as HMAC prescribes.
Codec::KeyedHmac::KeyedHmac(std::string_view key) : key_(MacKey(key)) {}

// Scrubs the key bytes before the string's memory is freed.
Codec::KeyedHmac::~KeyedHmac() { Botan::secure_scrub_memory(key_.data(), key_.size()); }

// Reuses an idle MAC when there is one; otherwise it creates and keys a new one outside the lock.
// Returns null when HMAC(SHA-256) cannot be created.
std::unique_ptr<Botan::MessageAuthenticationCode> Codec::KeyedHmac::Take() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto mac = std::move(idle_.back());
      idle_.pop_back();
      return mac;
    }
  }
  auto mac = Botan::MessageAuthenticationCode::create("HMAC(SHA-256)");
  if (mac) mac->set_key(reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size());
  return mac;
}

void Codec::KeyedHmac::Give(std::unique_ptr<Botan::MessageAuthenticationCode> mac) const {
  // Enough for every I/O thread's tags at once; more are dropped.
  constexpr std::size_t kMaxIdle = 64;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(mac));
}

// Writes kTagLength bytes to `out` for the message name|t|v. Returns false for an empty key, a
// missing MAC or any exception; a MAC whose use threw is not returned to the idle stack.
bool Codec::KeyedHmac::Tag(std::string_view name, std::string_view t, std::string_view v,
                           std::uint8_t* out) const {
  if (key_.empty()) return false;
  try {
    std::unique_ptr<Botan::MessageAuthenticationCode> mac = Take();
    if (!mac) return false;
    auto add = [&](std::string_view s) {
      mac->update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    add(name);
    add("|");
    add(t);
    add("|");
    add(v);
    mac->final(out);
    // Only a MAC that finished without error goes back to the idle stack.
    Give(std::move(mac));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

base::Result<std::string> Codec::Sign(std::string_view name, const Values& values,
                                      std::int64_t now) const {
  if (empty_key_) return std::unexpected(ErrHashKeyNotSet);
  auto serial = EncodeValues(values);
  if (!serial) return std::unexpected(SerialError(serial.error()));
  const std::string v = Base64UrlEncode(*serial);
  // The issue time as decimal, so 1234 becomes "1234"; it and v contain no '|', which lets Verify
  // split on the first two bars even though the raw tag may contain '|' bytes.
  const std::string t = std::to_string(now);
  std::uint8_t tag[kTagLength];
  // Only the current key signs; previous keys are used only by Verify.
  if (!macs_.front()->Tag(name, t, v, tag)) {
    return std::unexpected(CodecError("HMAC-SHA256 is not available"));
  }
  std::string frame;
  frame.reserve(t.size() + v.size() + 2 + kTagLength);
  frame.append(t).append("|").append(v).append("|");
  frame.append(reinterpret_cast<const char*>(tag), kTagLength);
  std::string value = Base64UrlEncode(frame);
  // The limit applies to the final encoded text, the same length Verify checks first.
  if (value.size() > kMaxLength) return std::unexpected(CodecError("the value is too long"));
  return value;
}

base::Result<Values> Codec::Verify(std::string_view name, std::string_view value,
                                   std::int64_t now) const {
  if (empty_key_) return std::unexpected(ErrHashKeyNotSet);
  // Checking the length before decoding bounds the work done on oversized input.
  if (value.size() > kMaxLength) return std::unexpected(CodecError("the value is too long"));
  auto frame = Base64UrlDecode(value);
  if (!frame) return std::unexpected(CodecError("base64 decode failed", frame.error()));

  const std::string_view f = *frame;
  const std::size_t bar1 = f.find('|');
  if (bar1 == std::string_view::npos) return std::unexpected(CodecError("the value is not valid"));
  const std::size_t bar2 = f.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return std::unexpected(CodecError("the value is not valid"));
  const std::string_view t = f.substr(0, bar1);
  const std::string_view v = f.substr(bar1 + 1, bar2 - bar1 - 1);
  const std::string_view m = f.substr(bar2 + 1);

  // The tag after the second bar must be exactly 32 bytes.
  if (m.size() != kTagLength) return std::unexpected(CodecError("the value is not valid"));
  bool signed_here = false;
  // Tries the current key first, then each previous key in order; the first match accepts, so
  // values signed before a key change still verify.
  for (const auto& mac : macs_) {
    std::uint8_t tag[kTagLength];
    // A failure to compute a tag ends verification instead of moving on to the next key.
    if (!mac->Tag(name, t, v, tag)) {
      return std::unexpected(CodecError("HMAC-SHA256 is not available"));
    }
    // Compares in constant time, so the time taken does not depend on where the tags first differ.
    if (Botan::constant_time_compare(tag, reinterpret_cast<const std::uint8_t*>(m.data()),
                                     kTagLength)) {
      signed_here = true;
      break;
    }
  }
  if (!signed_here) return std::unexpected(CodecError("the value is not valid"));

  // The timestamp is read only after the tag has matched.
  const std::optional<std::int64_t> issued = ParseInt64(t);
  if (!issued) return std::unexpected(CodecError("invalid timestamp"));
  // The first test keeps now - kMaxAge from overflowing when now is near the int64 minimum; when
  // it fails, no age check is made. An issue time exactly now - kMaxAge still passes.
  if (now >= std::numeric_limits<std::int64_t>::min() + kMaxAge && *issued < now - kMaxAge) {
    return std::unexpected(CodecError("expired timestamp"));
  }

  // The payload is decoded only after the tag and age checks pass.
  auto serial = Base64UrlDecode(v);
  if (!serial) return std::unexpected(CodecError("base64 decode failed", serial.error()));
  auto values = DecodeValues(*serial);
  if (!values) return std::unexpected(SerialError(values.error()));
  return values;
}

}  // namespace tallyport::session
