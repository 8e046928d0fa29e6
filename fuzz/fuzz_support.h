// Helpers shared by the fuzz targets: a check that turns a broken property
// into a crash libFuzzer reports (and keeps the input of), and a UTF-8
// decoder written from the encoding's definition, independent of the code
// under test, to compute expected values.
//
// Thread safety: pure functions; the check writes to standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tallyport::fuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// Aborts, naming the condition, when `cond` is false.
#define TP_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::tallyport::fuzz::CheckFailed(__FILE__, __LINE__, #cond))

// The Unicode scalar value encoded at the start of `s` and its length, or a
// length of 0 when `s` does not start with a well-formed UTF-8 sequence
// (decoded by value: shortest form, no surrogates, at most U+10FFFF).
struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;
};

inline Decoded DecodeUtf8(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < n) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, n};
}

inline bool IsValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = DecodeUtf8(s);
    if (d.length == 0) return false;
    s.remove_prefix(d.length);
  }
  return true;
}

// `s` with each byte that does not belong to a well-formed sequence replaced
// by U+FFFD.
inline std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const Decoded d = DecodeUtf8(s);
    if (d.length == 0) {
      out.append("\xEF\xBF\xBD");
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, d.length));
      s.remove_prefix(d.length);
    }
  }
  return out;
}

}  // namespace tallyport::fuzz
