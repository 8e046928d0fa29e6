// ASCII text helpers: case-insensitive comparison, the case-folded matching
// of keys against ASCII names, trimming, and lower-casing a first letter.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tallyport::base {

// The bytes the C library's isspace() accepts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// True for the bytes '0' to '9'.
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// True for the ASCII letters 'A' to 'Z' and 'a' to 'z'.
constexpr bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for the bytes of kAsciiSpace.
constexpr bool IsAsciiSpace(char c) { return kAsciiSpace.find(c) != std::string_view::npos; }

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` with an ASCII upper-case letter made lower case; any other byte as it
// is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once ASCII letters are lower-cased; other
// bytes must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True when `key` (UTF-8) equals the ASCII `name` under Unicode simple case
// folding: ASCII letters in either case, and also U+212A KELVIN SIGN for k
// and U+017F LATIN SMALL LETTER LONG S for s, the only non-ASCII characters
// that fold to ASCII letters. False for any other non-ASCII byte in `key`.
bool EqualFold(std::string_view key, std::string_view name);

// `s` without the leading and trailing bytes that occur in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars);

// `s` without leading and trailing kAsciiSpace bytes.
std::string_view TrimSpace(std::string_view s);

// `s` with its first byte passed through AsciiLower.
std::string LowerFirst(std::string_view s);

// `in_class` of every byte, as a table indexed by the byte: scans that test
// each byte of a value look it up instead of working the rule out again.
template <class Rule>
constexpr std::array<bool, 256> ByteTable(Rule in_class) {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = in_class(static_cast<unsigned char>(b));
  return table;
}

}  // namespace tallyport::base
