#include "base/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"

namespace tallyport::base {
namespace {

#include "base/printable_table.inc"

// Each row is an inclusive [low, high] range. lower_bound on the upper bounds needs the rows
// sorted and not overlapping, and c is printable only if the row it finds also starts at or below
// c.
template <class T, std::size_t N>
bool InRanges(const T (&table)[N][2], char32_t c) {
  // First range whose upper bound is at or above c.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                    [](const T(&range)[2], char32_t v) { return range[1] < v; });
  return it != std::end(table) && (*it)[0] <= c;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` nibbles, most significant first: v 0x1b with 2 digits gives "1b".
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

constexpr bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// IsPlainAscii by table, for the scan of the runs that are copied as they are.
constexpr auto kPlainAscii = ByteTable(IsPlainAscii);

// Appends the escape of an ASCII byte that is not printed as it is: a
// quote, a backslash, a control or DEL.
void AppendAsciiEscape(std::string& out, char c) {
  // A byte with no named escape falls through to \x, so ESC (0x1b) gives "\x1b" and DEL gives
  // "\x7f".
  constexpr std::string_view kNamed[][2] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\a", "\\a"},
                                            {"\b", "\\b"},  {"\f", "\\f"},  {"\n", "\\n"},
                                            {"\r", "\\r"},  {"\t", "\\t"},  {"\v", "\\v"}};
  for (const auto& [byte, escape] : kNamed) {
    if (byte.front() == c) {
      out += escape;
      return;
    }
  }
  out += "\\x";
  AppendHex(out, static_cast<unsigned char>(c), 2);
}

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
    while (run < s.size() && kPlainAscii[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    // The run stopped on a byte that needs an escape or that starts a non-ASCII character, so this
    // view is never empty.
    const Utf8Char d = DecodeUtf8(s.substr(i));
    // Length 0 marks an invalid sequence. Only its first byte is escaped, and the bytes after it
    // are examined again on the next pass.
    if (d.length == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (d.code_point < 0x80) {
      AppendAsciiEscape(out, static_cast<char>(d.code_point));
    } else if (IsPrint(d.code_point)) {
      out.append(s.data() + i, d.length);
    } else if (d.code_point <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, d.code_point, 4);
    } else {
      out += "\\U";
      AppendHex(out, d.code_point, 8);
    }
    i += std::max<std::size_t>(d.length, 1);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string_view CutText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    // An invalid byte counts as width 1. For "a\xe2\x82\xe2\x82\xac" with max 5, the bytes a, \xe2
    // and \x82 are kept one each; the valid three-byte euro sign would then reach 6, so it is left
    // out and the result is "a\xe2\x82".
    const std::size_t width = std::max<std::size_t>(DecodeUtf8(s.substr(end)).length, 1);
    if (end + width > max) break;
    end += width;
  }
  return s.substr(0, end);
}

}  // namespace tallyport::base
