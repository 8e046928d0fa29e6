/*
 * Tests the JSON writer against fixed expectations and against the reader. Table tests pin down
 * each escape rule, integer output and map key order. A round-trip test passes seeded random byte
 * strings through AppendString and checks that the reader recovers what ReplaceInvalidUtf8, an
 * independent strict decoder, predicts.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace tallyport::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(WriterTest, EscapesStrings) {
  const struct {
    std::string_view in;
    std::string_view want;
  } kCases[] = {
      {"", R"("")"},
      {"plain text / 123 ~", R"("plain text / 123 ~")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\x08\x0b\x0c\x1b\x1f", 7),
       R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"'\x7f", "\"'\x7f\""},
      // Non-ASCII characters are written as themselves...
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF\""},
      // ...except the line and paragraph separators, not their neighbours.
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      // One \ufffd for each byte outside a valid sequence.
      {"\xFF", R"("\ufffd")"},
      {"a\xE2\x82z", R"("a\ufffd\ufffdz")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\xE0\x9F\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      {"\xBF\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
      {"x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"\xE2\x80<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

TEST(WriterTest, AppendsAfterExistingContent) {
  std::string out = "[";
  AppendString(out, "a");
  out += ',';
  AppendInt(out, 7);
  EXPECT_EQ(out, R"(["a",7)");
}

TEST(WriterTest, AppendsIntegers) {
  const struct {
    std::int64_t in;
    std::string_view want;
  } kCases[] = {
      {0, "0"},
      {42, "42"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendInt(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// std::map<std::string, ...> compares keys through char_traits<char>, which orders bytes as
// unsigned. So "" comes first, "B" precedes "a", and the key with a high first byte sorts after
// every ASCII key.
TEST(WriterTest, AppendsStringMapSortedByKeyBytes) {
  std::string out;
  AppendStringMap(out, {});
  EXPECT_EQ(out, "{}");

  out.clear();
  AppendStringMap(out, {{"error", "email: cannot be blank."}});
  EXPECT_EQ(out, R"({"error":"email: cannot be blank."})");

  out.clear();
  AppendStringMap(
      out, {{"b", "2"}, {"\xC3\xA9", "<"}, {"a", "1"}, {"B", "\"q\""}, {"", "e"}, {"ab", "3"}});
  EXPECT_EQ(out,
            "{\"\":\"e\",\"B\":\"\\\"q\\\"\",\"a\":\"1\",\"ab\":\"3\",\"b\":\"2\","
            "\"\xC3\xA9\":\"\\u003c\"}");
}

// The text a strict decoder makes of `s`: one U+FFFD for each byte that does
// not start a complete, shortest-form sequence of a scalar value.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
      out += s[i++];
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // len is the sequence length, cp starts with the lead's payload bits, and min is the
      // smallest code point that needs len bytes, so a smaller result is an overlong form.
      len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
      // Continuation bytes and bytes from 0xF8 up begin no sequence; len 0 makes ok false below.
      len = 0, cp = 0, min = 1;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = cp << 6 | (b & 0x3F);
    }
    // A lead from 0xF5 to 0xF7 passes the mask above but decodes past 0x10FFFF and fails here, as
    // do encoded surrogates.
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (ok) {
      out += s.substr(i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Strings of bytes chosen to hit every escaping and UTF-8 rule: ASCII specials,
// lead bytes at the edges of their ranges, and continuation bytes.
std::vector<std::string> RoundTripInputs() {
  std::vector<std::string> inputs = {"", "a@b.co", "\xE2\x80\xA8\xE2\x80\xA9", "\xF0\x9F\x98\x80",
                                     std::string(300, '<')};
  // Every byte value alone, so each lead, continuation and ASCII byte is tried in isolation.
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  const unsigned char kAlphabet[] = {'a',  '"',  '\\', '<',  '>',  '&',  '\n', 0x00, 0x1F, 0x7F,
                                     0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA8, 0xBF, 0xC0, 0xC2, 0xDF,
                                     0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, '/',  'u'};
  // A fixed seed makes the random inputs identical on every run, so failures reproduce.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 1);
  for (int n = 0; n < 20000; ++n) {
    std::string s(length(rng), '\0');
    for (char& c : s) c = static_cast<char>(kAlphabet[pick(rng)]);
    inputs.push_back(std::move(s));
  }
  return inputs;
}

TEST(WriterTest, ReaderGivesBackWhatWriterWrote) {
  for (const std::string& in : RoundTripInputs()) {
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string want = ReplaceInvalidUtf8(in);
    std::string body = R"({"email":)";
    AppendString(body, in);
    body += '}';
    // The output itself is valid UTF-8 with nothing the escaping table forbids.
    ASSERT_EQ(ReplaceInvalidUtf8(body), body);
    for (const std::string_view banned : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      ASSERT_EQ(body.find(banned), std::string::npos) << banned;
    }
    for (const char c : body) ASSERT_GE(static_cast<unsigned char>(c), 0x20);

    // No input equals "unset": the fixed inputs differ and the alphabet holds none of its letters
    // but u. A reader that never assigns the field therefore fails the comparison.
    std::string email = "unset";
    const StringField fields[] = {{"email", &email}};
    const base::Status status = DecodeRecord(body, false, "request", fields);
    ASSERT_TRUE(status) << status.error().Text();
    ASSERT_EQ(email, want);
  }
}

TEST(WriterTest, ReaderComplaintIsEscapedForTheClient) {
  std::string unused;
  const StringField fields[] = {{"email", &unused}};
  const base::Status status = DecodeRecord("<html>", false, "request", fields);
  ASSERT_FALSE(status);
  std::string out;
  AppendStringMap(out, {{"error", status.error().Text()}});
  EXPECT_EQ(out, R"({"error":"invalid character '\u003c' looking for beginning of value"})");
}

}  // namespace
}  // namespace tallyport::json
