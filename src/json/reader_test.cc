/*
 * Tests DecodeRecord mostly through a record with two fields, email and password, under the type
 * name "request". Decode returns the error text and both fields together as an Outcome, so one
 * comparison checks all three. Most tests are tables of cases run in a loop, with SCOPED_TRACE
 * naming the failing body. The cases cover member reading, name matching, the exact error texts,
 * how the end of the body is handled, bytes after the first value, type mismatches, string
 * decoding and the nesting limit.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tallyport::json {
namespace {

// What decoding a body into the two-field record gave: the error text ("" on
// success) and both fields.
struct Outcome {
  std::string error;
  std::string email;
  std::string password;

  // The defaulted comparison checks all three members, so a case also fails when a field it
  // expects to stay empty was filled.
  bool operator==(const Outcome&) const = default;
};

// Googletest finds PrintTo through argument-dependent lookup and uses it to show Outcome values in
// failure messages.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{error=\"" << o.error << "\", email=\"" << o.email << "\", password=\"" << o.password
      << "\"}";
}

Outcome Decode(std::string_view body, bool truncated = false) {
  Outcome out;
  // The order of the fields matters: when no field name matches exactly, the first field whose
  // name matches under case folding is chosen.
  const StringField fields[] = {{"email", &out.email}, {"password", &out.password}};
  const base::Status status = DecodeRecord(body, truncated, "request", fields);
  // The error is set only on failure. The fields keep whatever was read before the failure, which
  // the mismatch tests depend on.
  if (!status) out.error = status.error().Text();
  return out;
}

// Keeps only the error text, for tables that check nothing else.
std::string ErrorOf(std::string_view body, bool truncated = false) {
  return Decode(body, truncated).error;
}

// Covers white space around every token and unknown members of every kind. It also covers later
// duplicates winning, including duplicates spelled in another case, and null members leaving
// fields as they were.
TEST(ReaderTest, ReadsMembers) {
  const struct {
    std::string_view body;
    Outcome want;
  } kCases[] = {
      {R"({"email":"a@b.co","password":"secret"})", {"", "a@b.co", "secret"}},
      {" \t\r\n{ \"email\" :\n\"a\" , \"password\"\t:\r\"b\" }", {"", "a", "b"}},
      {"{}", {}},
      {"null", {}},
      {" null ", {}},
      // Unknown members are skipped whatever their values.
      {R"({"id":5,"x":{"a":[1,-2.5e+3,{"b":null}],"c":"\u00e9"},"email":"e","y":[true,false,null],)"
       R"("z":{},"w":[],"v":"s"})",
       {"", "e", ""}},
      // Later members win; null leaves the field as it was.
      {R"({"email":"a","email":"b"})", {"", "b", ""}},
      {R"({"email":"a","EMAIL":"b"})", {"", "b", ""}},
      {R"({"email":"a","email":null,"password":null})", {"", "a", ""}},
      {R"({"email":"","password":""})", {"", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Decode(c.body), c.want);
  }
}

TEST(ReaderTest, MatchesNamesExactlyThenByCaseFolding) {
  const struct {
    std::string_view body;
    Outcome want;
  } kCases[] = {
      {R"({"EMAIL":"a","PassWord":"b"})", {"", "a", "b"}},
      {R"({"\u0065mail":"a","pass\u0057ord":"b"})", {"", "a", "b"}},
      // U+017F LATIN SMALL LETTER LONG S folds to s, raw or escaped.
      {"{\"pa\xC5\xBFsword\":\"a\"}", {"", "", "a"}},
      {"{\"PA\\u017fSWORD\":\"b\"}", {"", "", "b"}},
      // Near misses select nothing.
      {R"({"e-mail":"a","emai":"b","emails":"c","password ":"d"," email":"e"})", {}},
      // U+0130 and U+0131 have no simple folding to i.
      {"{\"ema\xC4\xB0l\":\"a\",\"ema\xC4\xB1l\":\"b\"}", {}},
      // An invalid byte becomes U+FFFD, which matches nothing.
      {"{\"email\xFF\":\"a\"}", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Decode(c.body), c.want);
  }
}

// The same token string is reused for all three calls, so each expectation also shows whether the
// latest call left the field alone.
TEST(ReaderTest, KelvinSignFoldsToK) {
  std::string token;
  const StringField fields[] = {{"token", &token}};
  ASSERT_TRUE(
      DecodeRecord("{\"TO\xE2\x84\xAA"
                   "EN\":\"x\"}",
                   false, "request", fields));
  EXPECT_EQ(token, "x");
  ASSERT_TRUE(DecodeRecord(R"({"to\u212Aen":"y"})", false, "request", fields));
  EXPECT_EQ(token, "y");
  // The sign stands for k only, not for other letters.
  ASSERT_TRUE(
      DecodeRecord("{\"\xE2\x84\xAA"
                   "oken\":\"z\"}",
                   false, "request", fields));
  // Still "y": the sign folds to k, which makes the third name "koken" rather than "token", so no
  // field is selected and the value stays as it was.
  EXPECT_EQ(token, "y");
}

// "Name" equals the second field exactly and sets upper to "1". "NAME" has no exact match, so it
// goes to the first field that folds equal, and lower gets "2".
TEST(ReaderTest, ExactNamePreferredOverFoldedOne) {
  std::string lower, upper;
  const StringField fields[] = {{"name", &lower}, {"Name", &upper}};
  ASSERT_TRUE(DecodeRecord(R"({"Name":"1","NAME":"2"})", false, "request", fields));
  EXPECT_EQ(lower, "2");  // no exact match: the first field that folds equal
  EXPECT_EQ(upper, "1");
}

// The field starts as "kept", so a top-level null or a null member would show up if either one
// cleared it.
TEST(ReaderTest, NullLeavesRecordUntouched) {
  std::string email = "kept";
  const StringField fields[] = {{"email", &email}};
  ASSERT_TRUE(DecodeRecord("null", false, "request", fields));
  ASSERT_TRUE(DecodeRecord(R"({"email":null})", false, "request", fields));
  EXPECT_EQ(email, "kept");
}

// Each case checks the full error text. For example, in {"email":01} the number ends after the
// leading 0, so the record reader next sees '1' where a comma or '}' must come. The text therefore
// says "after object key:value pair" and not "in numeric literal".
TEST(ReaderTest, SyntaxErrors) {
  const struct {
    std::string_view body;
    std::string_view error;
  } kCases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"  }", "invalid character '}' looking for beginning of value"},
      {"{x", "invalid character 'x' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"email":01})", "invalid character '1' after object key:value pair"},
      {R"({"email":"a"])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1}", "invalid character '}' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"{\"email\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {std::string_view("\"\x00\"", 3), "invalid character '\\x00' in string literal"},
      {"\"\x1f\"", "invalid character '\\x1f' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\')", "invalid character '\\'' in string escape code"},
      {R"("\U0041")", "invalid character 'U' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"email":"\u00"})", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"- 1", "invalid character ' ' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1E-x", "invalid character 'x' in exponent of numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fal", "unexpected EOF"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"nuLl", "invalid character 'L' in literal null (expecting 'l')"},
      {"[nulL]", "invalid character 'L' in literal null (expecting 'l')"},
      // How the offending byte is quoted.
      {"'", "invalid character '\\'' looking for beginning of value"},
      {"\"", "unexpected EOF"},
      {"[\"\"\"]", "invalid character '\"' after array element"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"<", "invalid character '<' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x07\x08\x0b\x0c\r", "invalid character '\\a' looking for beginning of value"},
      {"{\x08", "invalid character '\\b' looking for beginning of object key string"},
      {"{\"a\"\x0b", "invalid character '\\v' after object key"},
      {"[1\x0c", "invalid character '\\f' after array element"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x80", "invalid character '\\x80' looking for beginning of value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      // Errors deep inside skipped members.
      {R"({"x":[1,{"b":[true,x]}]})", "invalid character 'x' looking for beginning of value"},
      {R"({"x":{"a":1,"b" 2}})", "invalid character '2' after object key"},
      {R"({"x":{"a":1 "b":2}})", "invalid character '\"' after object key:value pair"},
      {R"({"x":[[1]]]})", "invalid character ']' after object key:value pair"},
      {R"({"x":{"a":[1}})", "invalid character '}' after array element"},
      {R"({"x":{1:2}})", "invalid character '1' looking for beginning of object key string"},
      {R"({"x":{"a":1,}})", "invalid character '}' looking for beginning of object key string"},
      // A syntax error wins over a type mismatch found before it.
      {R"({"password":1,"email":x})", "invalid character 'x' looking for beginning of value"},
      {"[1,2,x]", "invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ErrorOf(c.body), c.error);
  }
}

// A body cut off inside a value gives "unexpected EOF". A body that is empty or only white space
// gives "EOF" unless it is truncated.
TEST(ReaderTest, EndOfBody) {
  const struct {
    std::string_view body;
    bool truncated;
    std::string_view error;
  } kCases[] = {
      {"", false, "EOF"},
      {" \t\r\n", false, "EOF"},
      {"", true, "unexpected EOF"},
      {"  ", true, "unexpected EOF"},
      {"{", false, "unexpected EOF"},
      {"{ ", false, "unexpected EOF"},
      {R"({"email")", false, "unexpected EOF"},
      {R"({"email":)", false, "unexpected EOF"},
      {R"({"email":"ab)", false, "unexpected EOF"},
      {R"({"email":"ab\)", false, "unexpected EOF"},
      {R"({"email":"\u00e)", false, "unexpected EOF"},
      {R"({"email":"a")", false, "unexpected EOF"},
      {R"({"email":"a",)", false, "unexpected EOF"},
      {R"({"x":1)", false, "unexpected EOF"},
      {R"({"x":[1,{"y":)", false, "unexpected EOF"},
      {"[", false, "unexpected EOF"},
      {"[1,", false, "unexpected EOF"},
      {"\"abc", false, "unexpected EOF"},
      {"tr", false, "unexpected EOF"},
      {"nul", false, "unexpected EOF"},
      {"-", false, "unexpected EOF"},
      {"1.", false, "unexpected EOF"},
      {"1e", false, "unexpected EOF"},
      {"1e+", false, "unexpected EOF"},
      // A complete value at the end of the body.
      {"1", false, "json: cannot unmarshal number into value of type request"},
      {"-0.5e-7", false, "json: cannot unmarshal number into value of type request"},
      {"null", false, ""},
      {"{}", false, ""},
      // A truncated body ending right after a scalar might have gone on; a
      // closing bracket ends the value by itself.
      {"null", true, "unexpected EOF"},
      {"12", true, "unexpected EOF"},
      {"\"s\"", true, "unexpected EOF"},
      {"null ", true, ""},
      {"12 ", true, "json: cannot unmarshal number into value of type request"},
      {"{}", true, ""},
      {"[]", true, "json: cannot unmarshal array into value of type request"},
      {R"({"email":"a"})", true, ""},
      {R"({"email":"a")", true, "unexpected EOF"},
      {"{\"email\":\"a\nb", true, "invalid character '\\n' in string literal"},
  };
  for (const auto& c : kCases) {
    // The trace notes the truncated flag because some bodies appear both with and without it.
    SCOPED_TRACE(testing::Message() << c.body << (c.truncated ? " (truncated)" : ""));
    EXPECT_EQ(ErrorOf(c.body, c.truncated), c.error);
  }
}

// Reading stops once the first value is complete. For example, "01" is the number 0 followed by
// bytes that are never examined, so the only error is the top-level number mismatch. "[]]"
// likewise ends at the first ']'.
TEST(ReaderTest, IgnoresWhatFollowsTheFirstValue) {
  const struct {
    std::string_view body;
    Outcome want;
  } kCases[] = {
      {R"({"email":"a"} not json at all)", {"", "a", ""}},
      {R"({"email":"a"}{"email":"b"})", {"", "a", ""}},
      {"{\"email\":\"a\"}}}\xff\x00", {"", "a", ""}},
      {"nullx", {}},
      {"null,", {}},
      {"1x", {"json: cannot unmarshal number into value of type request", "", ""}},
      {"01", {"json: cannot unmarshal number into value of type request", "", ""}},
      {"-0-", {"json: cannot unmarshal number into value of type request", "", ""}},
      {"1.5.", {"json: cannot unmarshal number into value of type request", "", ""}},
      {"\"s\"x", {"json: cannot unmarshal string into value of type request", "", ""}},
      {"truex", {"json: cannot unmarshal bool into value of type request", "", ""}},
      {"[]]", {"json: cannot unmarshal array into value of type request", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Decode(c.body), c.want);
  }
}

// Top-level values other than an object or null fail with the value's kind. Selected members whose
// value is not a string fail with the field name as written in StringField.
TEST(ReaderTest, TypeMismatches) {
  const struct {
    std::string_view body;
    std::string_view error;
  } kCases[] = {
      {"[]", "json: cannot unmarshal array into value of type request"},
      {R"(["email","a"])", "json: cannot unmarshal array into value of type request"},
      {R"("s")", "json: cannot unmarshal string into value of type request"},
      {"-12.5", "json: cannot unmarshal number into value of type request"},
      {"true", "json: cannot unmarshal bool into value of type request"},
      {"false", "json: cannot unmarshal bool into value of type request"},
      {R"({"password":123})",
       "json: cannot unmarshal number into field request.password of type string"},
      {R"({"email":true})", "json: cannot unmarshal bool into field request.email of type string"},
      {R"({"email":false})", "json: cannot unmarshal bool into field request.email of type string"},
      {R"({"email":{"a":"b"}})",
       "json: cannot unmarshal object into field request.email of type string"},
      // The field's own name is reported, not the member's spelling.
      {R"({"EMAIL":[]})", "json: cannot unmarshal array into field request.email of type string"},
      // Unknown members may hold any kind of value.
      {R"({"id":1,"admin":true,"roles":[],"meta":{}})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ErrorOf(c.body), c.error);
  }
}

TEST(ReaderTest, MismatchStillReadsOtherMembersAndReportsTheFirst) {
  EXPECT_EQ(Decode(R"({"password":1,"email":"a@b.co","EMAIL":[2],"password":"x","email":{}})"),
            (Outcome{"json: cannot unmarshal number into field request.password of type string",
                     "a@b.co", "x"}));
}

// Each literal is placed inside an email member, so it goes through the same reading path as a
// record string. Literals with no escapes and no bytes of 0x80 or above are stored directly, and
// all others are decoded.
TEST(ReaderTest, DecodesStrings) {
  const struct {
    std::string_view literal;  // between the quotes
    std::string_view want;
  } kCases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(a\u0041\u00e9\u20AC)", "aA\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", std::string_view("\0", 1)},
      {"<>&'\x7f", "<>&'\x7f"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Surrogate pairs, in either case of hex.
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD800\uDC00\uDBFF\uDFFF)", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates become U+FFFD; what follows is read on its own.
      {R"(\ud800x)", "\xEF\xBF\xBDx"},
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {R"(\udc00\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\udc00\udc00)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(\ud800\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\ud800\n)", "\xEF\xBF\xBD\n"},
      // One U+FFFD for each byte that is not part of a valid sequence.
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xE2\x82z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\\n", "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.literal);
    // Wraps the literal as the value of an email member, so the expected Outcome has an empty
    // error and an empty password.
    std::string body = R"({"email":")";
    body += c.literal;
    body += R"("})";
    EXPECT_EQ(Decode(body), (Outcome{"", std::string(c.want), ""}));
  }
}

// Builds the deeply nested bodies for the depth test; reserve avoids regrowing when n is in the
// millions.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Inside a record, the record's own object counts as depth 1. So 9999 nested containers in a
// member reach exactly 10000, and one more fails. A top-level array starts at depth 0, so 10000
// nested arrays are allowed there.
TEST(ReaderTest, BoundsNestingDepth) {
  constexpr std::string_view kDepthError = "json: nesting depth exceeds 10000";
  const int kMost = kMaxDepth - 1;  // inside the record's own object
  const struct {
    std::string body;
    std::string_view error;
  } kCases[] = {
      {R"({"x":)" + Repeat("[", kMost) + Repeat("]", kMost) + R"(,"email":"a"})", ""},
      {R"({"x":)" + Repeat("[", kMost + 1) + Repeat("]", kMost + 1) + "}", kDepthError},
      {R"({"x":)" + Repeat(R"({"a":)", kMost) + "1" + Repeat("}", kMost) + "}", ""},
      {R"({"x":)" + Repeat(R"({"a":)", kMost + 1), kDepthError},
      {R"({"email":)" + Repeat("[", kMost + 1), kDepthError},
      {Repeat("[", kMaxDepth) + Repeat("]", kMaxDepth),
       "json: cannot unmarshal array into value of type request"},
      {Repeat("[", kMaxDepth + 1), kDepthError},
      {Repeat("[", kMaxDepth), "unexpected EOF"},
      // Far beyond any stack's worth of recursion.
      {Repeat("[", 1'000'000), kDepthError},
      {Repeat(R"([{"a":)", 1'000'000), kDepthError},
  };
  for (const auto& c : kCases) {
    // Only the start of each body is traced, since some bodies are a million or more bytes long.
    SCOPED_TRACE(c.body.substr(0, 20));
    EXPECT_EQ(ErrorOf(c.body), c.error);
  }
}

}  // namespace
}  // namespace tallyport::json
