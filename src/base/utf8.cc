/*
 * Decodes one UTF-8 character from the front of a view and accepts only well-formed sequences. It
 * also encodes a code point back into UTF-8 bytes.
 */
#include "base/utf8.h"

namespace tallyport::base {

Utf8Char DecodeUtf8(std::string_view s) {
  // Callers test for length 0 as the sign of invalid input; the code point is then U+FFFD.
  constexpr Utf8Char kInvalid{0xFFFD, 0};
  // s[0] is read without a check, so callers must pass a view that is not empty.
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t more;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // Leads 0xC0 and 0xC1 could only encode values below 0x80, so they are rejected, along with
  // continuation bytes used as leads and any lead above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return kInvalid;
  }
  // Fewer bytes remain than the lead byte calls for.
  if (s.size() <= more) return kInvalid;
  for (std::size_t i = 1; i <= more; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return kInvalid;
    // For "\xe2\x82\xac", cp starts at 0x2, becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, more + 1};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // 0xE9 encodes as 0xC3 0xA9, that is 0xC0|3 and 0x80|0x29.
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

}  // namespace tallyport::base
