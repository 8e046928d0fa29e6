#include "model/validation.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyport::model {
namespace {

using namespace std::string_literals;

struct AddressCase {
  std::string address;
  bool valid;
};

void ExpectAddresses(const std::vector<AddressCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.address));
    EXPECT_EQ(IsEmail(c.address), c.valid);
  }
}

TEST(IsEmailTest, LocalPart) {
  ExpectAddresses({
      {"user@example.com", true},
      {"First.Last+tag@Example.COM", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},  // all 19 symbols
      {"a.b.c@example.com", true},
      {".a@example.com", false},
      {"a.@example.com", false},
      {"a..b@example.com", false},
      {"(a)@example.com", false},
      {"a\\b@example.com", false},
      {"@example.com", false},
      {"a@@example.com", false},
      {"a\0b@example.com"s, false},
  });
}

TEST(IsEmailTest, QuotedLocalPart) {
  ExpectAddresses({
      {"\"@example.com", true},        // one double quote alone
      {"\"a\"@example.com", true},     // one unit, then the closing quote
      {"\"a\"b\"@example.com", true},  // each character opens with its own quote
      {"\"a b\"@example.com", false},  // a run inside one pair is refused
      {"\"ab\"@example.com", false},
      {"\"(\"\"@example.com", true},   // "(" and an escaped double quote
      {"\"(\n\"@example.com", false},  // a line feed cannot be escaped
      {"\"\x01\"@example.com", true},
      {"\"\0\"@example.com"s, false},
      {"\"\\\"@example.com", false},      // backslash is not quoted text
      {"\" \r\n a\"@example.com", true},  // folding white space inside a unit
      {"\"a \r\n \"@example.com", true},  // and before the closing quote
      {"\"\t\"@example.com", false},
      {"\"a\r\n\"@example.com", false},  // CRLF must be followed by a blank
      {"\"a\r\n \"@example.com", true},
      {"\"\r\n \"@example.com", false},  // folding white space alone is no unit
      {"\"\xc3\xa9\"@example.com", true},
  });
}

TEST(IsEmailTest, Domain) {
  ExpectAddresses({
      {"a@b.c", true},
      {"a@example", false},       // no dot after the at sign
      {"a@example.c0m", true},    // digits inside the top label
      {"a@example.com1", false},  // last label ends in a digit
      {"a@1.2.3", false},
      {"a@1.2.c", true},
      {"a@example.com.", true},  // one final dot
      {"a@example.com..", false},
      {"a@.example.com", false},
      {"a@a..b.com", true},    // a label may hold inner dots
      {"a@a-_~.com", false},   // a label must end with a label character
      {"a@a-_~.b.com", true},  // unless it runs on past the dot
      {"a@-a.com", false},
      {"a@a.c-_~m", true},
      {"a@a.-com", false},
      {"a@a.com-", false},
      {"a@a.c.m", true},
      {"a@a.c_", false},
      {"a@ex ample.com", false},
  });
}

TEST(IsEmailTest, SurroundingTextIsRefused) {
  ExpectAddresses({
      {" a@example.com", false},
      {"a@example.com ", false},
      {"a@example.com\n", false},
      {"\ta@example.com", false},
  });
}

TEST(IsEmailTest, ExtendedSetBounds) {
  // Each character is tried in the local part and as the top label.
  const std::vector<std::pair<std::string, bool>> chars = {
      {"\u009f", false}, {"\u00a0", true},  {"\u00e9", true},      {"\ud7ff", true},
      {"\ue000", false}, {"\uf8ff", false}, {"\uf900", true},      {"\ufdcf", true},
      {"\ufdd0", false}, {"\ufdef", false}, {"\ufdf0", true},      {"\uffef", true},
      {"\ufff0", false}, {"\ufffd", false}, {"\U00010000", false}, {"\U0001F600", false},
  };
  for (const auto& [ch, valid] : chars) {
    SCOPED_TRACE(testing::PrintToString(ch));
    EXPECT_EQ(IsEmail(ch + "@example.com"), valid);
    EXPECT_EQ(IsEmail("\"" + ch + "\"@example.com"), valid);
    EXPECT_EQ(IsEmail("a@" + ch + ".com"), valid);
    EXPECT_EQ(IsEmail("a@example." + ch), valid);
  }
  EXPECT_TRUE(IsEmail("jos\u00e9@ex\u00e4mple.\u00fc\u00fc"));
}

TEST(IsEmailTest, InvalidUtf8NeverMatches) {
  ExpectAddresses({
      {"a\xff@example.com", false},
      {"\xc3@example.com", false},  // truncated sequence
      {"\xc2\x20@example.com", false},
      {"\xc1\xa1@example.com", false},          // overlong 'a'
      {"\xe0\x82\xa0@example.com", false},      // overlong U+00A0
      {"\xed\xa0\x80@example.com", false},      // surrogate half
      {"\xf4\x90\x80\x80@example.com", false},  // beyond U+10FFFF
      {"\"\xff\"@example.com", false},
      {"a@exam\x80ple.com", false},
      {"a@example.co\xa0", false},
  });
}

TEST(IsEmailTest, MegabyteAddressesAreDecided) {
  std::string local;
  for (int i = 0; i < 250000; ++i) local += "a.";
  local.pop_back();
  std::string domain;
  for (int i = 0; i < 250000; ++i) domain += "a.";
  EXPECT_FALSE(IsEmail(local + "@" + domain + "1"));
  EXPECT_TRUE(IsEmail(local + "@" + domain + "z"));

  std::string quoted;
  for (int i = 0; i < 150000; ++i) quoted += "\" \r\n a";
  EXPECT_TRUE(IsEmail(quoted + "\"@x.yz"));
  EXPECT_FALSE(IsEmail(quoted + "\r\n\"@x.yz"));

  std::string dashes = "a@";
  for (int i = 0; i < 350000; ++i) dashes += "a-.";
  EXPECT_FALSE(IsEmail(dashes + "a"));
  EXPECT_TRUE(IsEmail(dashes + "a.bc"));
}

TEST(RuleTest, RequiredAndRequiredIf) {
  EXPECT_EQ(Required()(""), "cannot be blank");
  EXPECT_EQ(Required()(" "), std::nullopt);
  EXPECT_EQ(requiredIf(true)(""), "cannot be blank");
  EXPECT_EQ(requiredIf(true)("x"), std::nullopt);
  EXPECT_EQ(requiredIf(false)(""), std::nullopt);
}

TEST(RuleTest, EmailSyntaxPassesEmptyValue) {
  EXPECT_EQ(EmailSyntax()(""), std::nullopt);
  EXPECT_EQ(EmailSyntax()("a@b.cd"), std::nullopt);
  EXPECT_EQ(EmailSyntax()("a@b"), "must be a valid email address");
}

TEST(RuleTest, LengthCountsBytes) {
  const Rule rule = Length(6, 100);
  EXPECT_EQ(rule(""), std::nullopt);
  EXPECT_EQ(rule("\u00e9\u00e9\u00e9"), std::nullopt);
  EXPECT_EQ(rule("abcde"), "the length must be between 6 and 100");
  EXPECT_EQ(Length(2, 3)("abcd"), "the length must be between 2 and 3");
}

TEST(ValidationErrorsTest, TextSortsMembersAndKeepsFirstRuleOnly) {
  ValidationErrors errors;
  ValidateMember(errors, "password", "", {Required(), Length(6, 100)});
  ValidateMember(errors, "email", "bad", {Required(), EmailSyntax()});
  ValidateMember(errors, "zeta", "ok", {Required()});
  EXPECT_EQ(errors.members().size(), 2u);
  EXPECT_EQ(errors.Text(), "email: must be a valid email address; password: cannot be blank.");
}

}  // namespace
}  // namespace tallyport::model
