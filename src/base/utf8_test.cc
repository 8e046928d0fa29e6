/*
 * Checks DecodeUtf8 and AppendUtf8 against tables of byte strings. The tables cover the first and
 * last code point of each sequence length, each kind of invalid input, and a round trip of each
 * encoding back through the decoder.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tallyport::base {
namespace {

// Valid cases sit at the edges of each length: 0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000 and
// 0x10FFFF. "\xC3\xA9z" gives length 2, so the decoder reads only the first sequence and leaves
// "z". The cases ending in "(" have a lead byte followed by a byte that is not a continuation
// byte; they must fail like sequences that end too early.
TEST(Utf8Test, DecodesValidSequencesAndRejectsTheRest) {
  struct Case {
    std::string_view text;
    char32_t code_point;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9z", 0xE9, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x84\xAA", 0x212A, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      // Invalid: stray continuation, overlong forms, surrogates, above
      // U+10FFFF, bytes that never start a sequence, sequences cut short.
      {"\x80", 0xFFFD, 0},
      {"\xBF", 0xFFFD, 0},
      {"\xC0\x80", 0xFFFD, 0},
      {"\xC1\xBF", 0xFFFD, 0},
      {"\xE0\x9F\xBF", 0xFFFD, 0},
      {"\xED\xA0\x80", 0xFFFD, 0},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 0},
      {"\xF4\x90\x80\x80", 0xFFFD, 0},
      {"\xF5\x80\x80\x80", 0xFFFD, 0},
      {"\xFF", 0xFFFD, 0},
      {"\xC3", 0xFFFD, 0},
      {"\xE2\x84", 0xFFFD, 0},
      {"\xF0\x90\x80", 0xFFFD, 0},
      {"\xC3(", 0xFFFD, 0},
      {"\xE2\x84(", 0xFFFD, 0},
      {"\xF0\x90\x80(", 0xFFFD, 0},
  };
  for (const Case& c : cases) {
    // Prints the input bytes, so a failure names the case it came from.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Utf8Char got = DecodeUtf8(c.text);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
  }
}

TEST(Utf8Test, EncodesEachLengthAndRoundTrips) {
  const std::pair<char32_t, std::string_view> cases[] = {
      {0x00, std::string_view("\0", 1)},
      {U'a', "a"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, kReplacementChar},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, want] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    // The output starts as "x", so the test also checks that AppendUtf8 appends and does not
    // overwrite.
    std::string out = "x";
    AppendUtf8(out, cp);
    EXPECT_EQ(out, "x" + std::string(want));
    // Decoding the expected bytes must give back the same code point, with a length equal to the
    // whole encoding.
    const Utf8Char back = DecodeUtf8(want);
    EXPECT_EQ(back.code_point, cp);
    EXPECT_EQ(back.length, want.size());
  }
}

}  // namespace
}  // namespace tallyport::base
