/*
 * Renders a byte string as a double-quoted, escaped text, and tests code points for printability.
 * AppendQuoted copies runs of plain ASCII in bulk and passes each other position to DecodeRune. It
 * then picks an escape from the result, using IsPrint and its range tables for non-ASCII runes.
 * CutText reuses DecodeRune to shorten text without splitting a valid multi-byte sequence.
 */
#include "log/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tallyport::log {
namespace {

#include "log/printable_table.inc"

// Relies on `table` holding ascending, non-overlapping [low, high] pairs: the search finds the
// first pair whose high is at least c, and c lies inside only if that pair's low is also at or
// below it.
template <class T, std::size_t N>
bool InRanges(const T (&table)[N][2], char32_t c) {
  // First range whose upper bound is at or above c.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                    [](const T(&range)[2], char32_t v) { return range[1] < v; });
  return it != std::end(table) && (*it)[0] <= c;
}

struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// Decodes the UTF-8 sequence at the start of `s` (not empty). An invalid or
// truncated sequence yields valid == false with width 1, so the caller deals
// with one byte and resynchronises on the next.
DecodedRune DecodeRune(std::string_view s) {
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {c0, 1, true};
  constexpr DecodedRune kInvalid{0xFFFD, 1, false};
  std::size_t more;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    more = 1;
    rune = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    more = 2;
    rune = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    more = 3;
    rune = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // no overlong forms
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kInvalid;
  }
  // Fewer than `more` bytes follow the lead byte, so the sequence is truncated.
  if (s.size() <= more) return kInvalid;
  // Example: E2 82 AC starts with rune 0x2, becomes 0x82 after the first continuation byte and
  // 0x20AC after the second, with width 3.
  for (std::size_t i = 1; i <= more; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, more + 1, true};
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` nibbles, most significant first; v 0x1F with 2 digits gives "1f".
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c <= 0xFFFF) return InRanges(kPrintable16, c);
  return InRanges(kPrintable32, c);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && IsPlainAscii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const DecodedRune d = DecodeRune(s.substr(i));
    // A bad byte is shown by its own value, so the bytes a, FF, b come out as a, \xff, b between
    // quotes, and scanning resumes at the very next byte.
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (d.rune < 0x80) {
      switch (d.rune) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:  // other controls and DEL
          out += "\\x";
          AppendHex(out, d.rune, 2);
      }
    } else if (IsPrint(d.rune)) {
      // Printable non-ASCII runes are copied as their original UTF-8 bytes.
      out.append(s.data() + i, d.width);
    } else if (d.rune <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, d.rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, d.rune, 8);
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // This is the exact size when nothing needs escaping; escapes grow the string further.
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Returns the longest prefix of at most `max` bytes that ends on a sequence boundary; for bytes 61
// C3 A9 and max 2 it keeps only the first byte, since the two-byte rune would end at 3.
std::string_view CutText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    const std::size_t width = DecodeRune(s.substr(end)).width;
    if (end + width > max) break;
    end += width;
  }
  return s.substr(0, end);
}

}  // namespace tallyport::log
