// The signed-cookie codec: turns a session's values into a cookie value signed
// with HMAC-SHA256 and back, and the small encodings it is made of.
//
// Cookie value: base64url-with-padding of the frame  T "|" V "|" M, where T is
// the issue time in decimal Unix seconds, V is base64url-with-padding of the
// serialised values, and M is the 32 raw bytes of HMAC-SHA256 under the key
// over  name "|" T "|" V.  The cookie name is signed but not carried, so a value
// cannot be moved to a cookie of another name. Nothing is encrypted.
//
// Serialised values (EncodeValues / DecodeValues), all integers big-endian:
//   u8 format version (1), u16 entry count, then per entry, in key order:
//   u8 tag 's', u16 key length, key bytes,
//   u8 tag 'i' + 8-byte two's-complement int64   or
//   u8 tag 's' + u16 length + string bytes.
// The decoder is strict: every length is checked against the bytes left, keys
// must be strings and unique, and trailing bytes are refused.
//
// Every codec error text is kErrorPrefix, the message ("error" when there is
// none) and, when it wraps a cause, " - caused by: " and the cause's text. A
// serialisation or deserialisation failure is wrapped twice:
//   "tpcookie: error - caused by: tpcookie: error - caused by: <serialiser text>".
//
// A Codec signs with one key and verifies under that key or any of a list of
// previous keys, so that a key can be replaced without refusing the cookies
// issued under the one before.
//
// Thread safety: the free functions are pure. A Codec is immutable after
// construction and may be shared by any number of threads; each Sign and
// Verify works on its own MAC object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace Botan {
class MessageAuthenticationCode;
}  // namespace Botan

namespace tallyport::session {

// A session value: a signed 64-bit integer or a byte string.
using Value = std::variant<std::int64_t, std::string>;
using Values = std::map<std::string, Value, std::less<>>;

// Prefix of every codec error text.
inline constexpr std::string_view kErrorPrefix = "tpcookie: ";
// Oldest accepted issue time, in seconds before now (inclusive).
inline constexpr std::int64_t kMaxAge = 2592000;
// Longest cookie value accepted on save and on get, in characters.
inline constexpr std::size_t kMaxLength = 4096;
// Longest key or string value the serialiser writes, and most entries.
inline constexpr std::size_t kMaxSerialLength = 0xffff;

// The error of every Sign, and of every Verify, of a Codec without a key:
// "tpcookie: hash key is not set". Callers tell it apart by identity.
extern const base::Error ErrHashKeyNotSet;

// base64url (RFC 4648 section 5 alphabet) with "=" padding.
std::string Base64UrlEncode(std::string_view data);
// Decodes padded base64url and nothing else: no other alphabet, no missing
// padding, no whitespace, no non-zero unused bits. On failure the error text is
// "illegal base64 data at input byte N", N being the offset of the first
// character that cannot be decoded (for a missing or cut-short final group, the
// offset where that group starts).
base::Result<std::string> Base64UrlDecode(std::string_view text);

// Serialises values in the form above. Fails (serialiser text only, no codec
// prefix) when a key or string is longer than kMaxSerialLength bytes or there
// are more than kMaxSerialLength entries.
base::Result<std::string> EncodeValues(const Values& values);
// Parses the form above. Fails with the serialiser's own text (no codec prefix)
// on any malformed input; never reads outside `data`.
base::Result<Values> DecodeValues(std::string_view data);

// Signs cookie values under one HMAC-SHA256 key and verifies them under it or
// a previous one.
class Codec {
 public:
  // `key` is taken byte for byte; it may be empty, in which case every Sign and
  // every Verify fails with ErrHashKeyNotSet, whatever the previous keys.
  // `previous_keys` (byte for byte too; empty ones are skipped) are tried in
  // order after `key` when a tag is checked, and never sign.
  explicit Codec(std::string_view key, std::span<const std::string> previous_keys = {});
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // The cookie value for `values` under the cookie `name`, issued at `now`
  // (Unix seconds). Errors: "hash key is not set", the wrapped serialiser
  // error, "the value is too long".
  base::Result<std::string> Sign(std::string_view name, const Values& values,
                                 std::int64_t now) const;

  // Checks a cookie value presented under `name` at `now` and gives its values.
  // Checks in order, first failure wins: ErrHashKeyNotSet; "the value is
  // too long" (over kMaxLength); "base64 decode failed" caused by the decoder's
  // text; "the value is not valid" (fewer than three parts, or a tag that is
  // not the 32 bytes expected under the key nor under any previous key; each
  // compared in constant time); "invalid timestamp";
  // "expired timestamp" (issued more than kMaxAge seconds before now; future
  // times pass); V's base64 error as above; the wrapped deserialiser error.
  base::Result<Values> Verify(std::string_view name, std::string_view value,
                              std::int64_t now) const;

 private:
  // HMAC-SHA256 under one key: MAC objects keyed once and kept between
  // tags. A MAC is ready for the next message when it has given a tag, so a
  // tag takes one from the idle list (keying a new one when the list is
  // empty) and puts it back, and costs no allocation once the list holds as
  // many MACs as tags are made at once.
  class KeyedHmac {
   public:
    explicit KeyedHmac(std::string_view key);
    ~KeyedHmac();
    // HMAC-SHA256 of  name "|" t "|" v  into out[32]; false when the MAC
    // cannot be made.
    bool Tag(std::string_view name, std::string_view t, std::string_view v,
             std::uint8_t* out) const;

   private:
    std::unique_ptr<Botan::MessageAuthenticationCode> Take() const;
    void Give(std::unique_ptr<Botan::MessageAuthenticationCode> mac) const;

    std::string key_;  // wiped on destruction
    mutable std::mutex mu_;
    mutable std::vector<std::unique_ptr<Botan::MessageAuthenticationCode>> idle_;  // by mu_
  };

  bool empty_key_;
  // The key first, then the previous keys.
  std::vector<std::unique_ptr<KeyedHmac>> macs_;
};

}  // namespace tallyport::session
