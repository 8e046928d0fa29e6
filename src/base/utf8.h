// UTF-8 decoding and encoding, for the readers and writers of text that must
// tell valid sequences from stray bytes (the JSON reader and writer, quoted
// log values, TOML keys).
//
// Pure functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyport::base {

// The encoding of U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// One character read from UTF-8 text.
struct Utf8Char {
  // The code point; U+FFFD when `length` is 0.
  char32_t code_point;
  // Bytes of the sequence (1 to 4); 0 when the text does not start with a
  // valid sequence.
  std::size_t length;
};

// Decodes the sequence at the start of `s`, which must not be empty. A valid
// sequence is one of 1 to 4 bytes in shortest form, encoding neither a
// surrogate nor a code point above U+10FFFF, wholly inside `s`; anything else
// (a stray continuation byte, an overlong form, an encoded surrogate, a
// sequence cut short) gives length 0.
Utf8Char DecodeUtf8(std::string_view s);

// Appends the UTF-8 encoding of `cp`, which must be below U+110000.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace tallyport::base
