#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyport::base {
namespace {

TEST(QuoteTest, EscapesByCharacterClass) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Bytes outside valid UTF-8: stray, truncated, overlong, surrogate,
      // above U+10FFFF. Each byte is escaped on its own.
      {"a\xff!", R"("a\xff!")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82!", R"("\xe2\x82!")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Printable characters above DEL pass unchanged.
      {"caf\u00e9", "\"caf\u00e9\""},
      {"e\u0301", "\"e\u0301\""},  // combining mark
      {"\u20ac\u00bd", "\"\u20ac\u00bd\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},  // the replacement character itself is valid
      // Non-printable characters above DEL.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, AppendsToExistingText) {
  std::string out = "k=";
  AppendQuoted(out, "a b");
  EXPECT_EQ(out, R"(k="a b")");
}

TEST(QuoteTest, CutsTextBetweenCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"abc", 0, ""},
      // A two-, three- and four-byte character that does not fit whole is
      // left out whole.
      {"ab\u00e9", 3, "ab"},
      {"ab\u00e9", 4, "ab\u00e9"},
      {"a\u20ac", 3, "a"},
      {"a\u20ac", 2, "a"},
      {"\U0001F600x", 3, ""},
      {"\U0001F600x", 4, "\U0001F600"},
      // Bytes outside UTF-8 are characters of their own: a cut may fall
      // between them, and a truncated sequence is not a character to keep
      // whole.
      {"\xff\xff\xff", 2, "\xff\xff"},
      {"a\xe2\x82\xe2\x82\xac", 3, "a\xe2\x82"},
      {"a\xe2\x82\xe2\x82\xac", 5, "a\xe2\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in) + " at " + std::to_string(c.max));
    EXPECT_EQ(CutText(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace tallyport::base
