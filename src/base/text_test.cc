/*
 * Table tests of the ASCII text helpers, covering the bytes next to the letters, non-ASCII input
 * and the two non-ASCII characters that EqualFold accepts.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tallyport::base {
namespace {

TEST(TextTest, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`' are 0x40 and 0x60, 0x20 apart just as 'A' and 'a' are, and the two-byte É and é
  // differ only in their second byte. Neither pair matches, because only ASCII letters are
  // lowered.
  const Case cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"COOKIE", "cookie", true},
      {"cookie", "cookies", false},
      {"a-b", "a_b", false},
      // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a'.
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    // Each pair is checked both ways, so the result must not depend on the order of the arguments.
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal);
  }
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string_view key, name;
    bool equal;
  };
  // The KELVIN SIGN and LONG S each stand only for their own letter. A key that runs out early or
  // runs past the name fails, as does any other non-ASCII byte, including a KELVIN SIGN cut short
  // to two bytes.
  const Case cases[] = {
      {"session_key", "session_key", true},
      {"SESSION_KEY", "session_key", true},
      {"session_key", "SESSION_KEY", true},
      {"SESSION_\u212AEY", "session_key", true},  // KELVIN SIGN
      {"\u017Fession_key", "session_key", true},  // LONG S
      {"\u212A", "K", true},
      {"\u212A", "s", false},
      {"\u017F", "k", false},
      {"session_ke", "session_key", false},
      {"session_keyy", "session_key", false},
      {"session_\u212A", "session_key", false},
      {"\xC3\xA9", "e", false},
      {"\xE2\x84", "k", false},  // a KELVIN SIGN cut short
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " / " + std::string(c.name));
    EXPECT_EQ(EqualFold(c.key, c.name), c.equal);
  }
}

TEST(TextTest, Trim) {
  struct Case {
    std::string_view in, chars, want;
  };
  // \v and \f stay when the set does not hold them. An input made only of set bytes, or an empty
  // input, gives an empty view, and an empty set trims nothing.
  const Case cases[] = {
      {"  a b \t", " \t", "a b"},
      {"\r\n a=1 \r\n", " \t\r\n", "a=1"},
      {"\v\fa\v\f", " \t\r\n", "\v\fa\v\f"},
      {"\v\fa\v\f", kAsciiSpace, "a"},
      {"   ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"xx", "", "xx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Trim(c.in, c.chars), c.want);
  }
  // TrimSpace removes all six kAsciiSpace bytes from both ends.
  EXPECT_EQ(TrimSpace(" \t\n\v\f\rport\r\f\v\n\t "), "port");
}

TEST(TextTest, LowerFirst) {
  // Only the first byte is lowered: a leading acronym loses its case, while a non-ASCII first
  // byte, such as the first byte of É, is left as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"No such file", "no such file"},
      {"no such file", "no such file"},
      {"RFS specific error", "rFS specific error"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(LowerFirst(in), want);
  }
}

}  // namespace
}  // namespace tallyport::base
