/*
 * Tests the new-password rules through ValidateNewPassword and User::Validate by comparing the
 * joined error text each produces under policies that combine a raised minimum length with the
 * common-password switch. Table cases cover the order of the checks (blank, then length, then the
 * common list), matching against the whole address and its local part, and case folding. Separate
 * tests check that every table entry is found in both cases and that near misses are not.
 */
#include "model/password_policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "model/user.h"

namespace tallyport::model {
namespace {

// The policies cover each pairing of the two fields: the default (6 bytes, rule off), a raised
// minimum, the rule alone, both together, and the largest minimum a configuration may ask for.
constexpr PasswordPolicy kDefault{};
constexpr PasswordPolicy kMin8{.min_length = 8};
constexpr PasswordPolicy kCommon{.reject_common = true};
constexpr PasswordPolicy kMin8Common{.min_length = 8, .reject_common = true};
constexpr PasswordPolicy kMin72{.min_length = 72};

// Returns "" when nothing failed, because Text() on an empty error set would still give a lone
// ".".
std::string NewPasswordText(std::string_view member, std::string_view password,
                            std::string_view email, const PasswordPolicy& policy,
                            bool required = true) {
  ValidationErrors errors;
  ValidateNewPassword(errors, member, password, email, policy, required);
  return errors.empty() ? "" : errors.Text();
}

// Every case uses the member "password" and the same address. "ALICE.SMITH" is refused because it
// equals the part before the last '@' when case is ignored. "alice.smith@" and "example.com" are
// neither the whole address nor that part, so they pass.
TEST(ValidateNewPasswordTest, RulesInOrderUnderEachPolicy) {
  const std::string kEmail = "Alice.Smith@Example.com";
  const std::string kCommonText = "password: must not be a commonly used password.";
  struct Case {
    std::string name, password;
    PasswordPolicy policy;
    std::string text;
  };
  // Under kMin8Common, "123456" is 6 bytes, below 8, so the length message wins and the list is
  // never consulted. "12345678" clears the length check and then hits the list.
  const std::vector<Case> cases = {
      {"blank first", "", kMin8Common, "password: cannot be blank."},
      {"min 8, 7 bytes", "abcdefg", kMin8, "password: the length must be between 8 and 100."},
      {"min 8, 8 bytes", "abcdefgh", kMin8, ""},
      {"min 8, 101 bytes", std::string(101, 'a'), kMin8,
       "password: the length must be between 8 and 100."},
      {"min 72, 71 bytes", std::string(71, 'a'), kMin72,
       "password: the length must be between 72 and 100."},
      {"min 72, 72 bytes", std::string(72, 'a'), kMin72, ""},
      {"common, rule off", "123456", kDefault, ""},
      {"common", "123456", kCommon, kCommonText},
      {"common, other case", "PassWord1", kCommon, kCommonText},
      {"common with symbol", "iloveyou!", kCommon, kCommonText},
      {"near miss", "trustno2", kCommon, ""},
      {"near miss, appended symbol", "dragon!", kCommon, ""},
      {"length before common", "123456", kMin8Common,
       "password: the length must be between 8 and 100."},
      {"common passes length 8", "12345678", kMin8Common, kCommonText},
      {"whole address, other case", "alice.smith@example.COM", kCommon, kCommonText},
      {"local part, other case", "ALICE.SMITH", kCommon, kCommonText},
      {"local part, rule off", "alice.smith", kDefault, ""},
      {"local part and more", "alice.smith@", kCommon, ""},
      {"domain", "example.com", kCommon, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewPasswordText("password", c.password, kEmail, c.policy), c.text);
  }
}

// The member name given is the one shown in the text. With required false, an empty password
// yields no error at all, since both Length and NotCommonPassword pass on an empty value.
TEST(ValidateNewPasswordTest, MemberNameAndRequired) {
  EXPECT_EQ(NewPasswordText("new_password", "abcdefg", "a@b.cd", kMin8Common),
            "new_password: the length must be between 8 and 100.");
  EXPECT_EQ(NewPasswordText("new_password", "password", "a@b.cd", kMin8Common),
            "new_password: must not be a commonly used password.");
  EXPECT_EQ(NewPasswordText("new_password", "", "a@b.cd", kMin8Common),
            "new_password: cannot be blank.");
  EXPECT_EQ(NewPasswordText("new_password", "", "a@b.cd", kMin8Common, false), "");
}

// The local part is cut at the last '@', so for "bob@home"@example.com the compared text is the
// whole quoted part, quotes included; the fragment "bob that stops at the inner '@' passes.
TEST(NotCommonPasswordTest, LocalPartEndsAtTheLastAt) {
  const Rule rule = NotCommonPassword(R"("bob@home"@example.com)");
  EXPECT_EQ(rule(R"("BOB@HOME")"), std::string(kMsgCommonPassword));
  EXPECT_EQ(rule(R"("bob)"), std::nullopt);
  EXPECT_EQ(rule(""), std::nullopt);
  // No address to compare with: only the list counts.
  EXPECT_EQ(NotCommonPassword("")("zq8#Lw2!x"), std::nullopt);
  // An address with nothing before its '@' still refuses a password equal to the whole address.
  EXPECT_EQ(NotCommonPassword("@example.com")("@example.com"), std::string(kMsgCommonPassword));
}

// Every entry is found: the table is sorted as the lookup needs, lower-case,
// and within the bounds the lookup assumes.
TEST(IsCommonPasswordTest, FindsEveryEntryInEitherCase) {
  // Keeps the loop below from passing vacuously on an empty table.
  ASSERT_FALSE(CommonPasswords().empty());
  // Each entry can be found by binary search only if the table is sorted by byte value. The
  // upper-cased copy shows that lookups fold case back onto the lower-case entries.
  for (std::string_view p : CommonPasswords()) {
    ASSERT_TRUE(IsCommonPassword(p)) << p;
    std::string upper(p);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(IsCommonPassword(upper)) << upper;
  }
}

TEST(IsCommonPasswordTest, ListEntriesOnly) {
  for (std::string_view p : {"123456", "password", "qwerty", "QWERTY", "1qaz2wsx", "trustno1"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(IsCommonPassword(p));
  }
  // Shorter than any password accepted, longer than any entry, or a byte
  // away from one.
  using namespace std::string_view_literals;
  // "123456 " differs from an entry by a trailing blank, "p\xC3\xA4ssword" swaps a letter for a
  // two-byte UTF-8 character, and the embedded NUL keeps that view nine bytes long, so none of
  // these equals an entry.
  for (std::string_view p : {"1234"sv, "abc"sv, "password1password1password1"sv, "123456 "sv,
                             "p\xC3\xA4ssword"sv, "pass\0word"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(p)));
    EXPECT_FALSE(IsCommonPassword(p));
  }
}

// Validate hands its policy to ValidateNewPassword. "letmein" is 7 bytes, so under kCommon it
// reaches the list, under kMin8Common it stops at length, and under the default it passes, leaving
// only the email error.
TEST(UserValidateWithPolicyTest, OneErrorPerMemberJoined) {
  User user{.Email = "user@example", .Password = "letmein"};
  EXPECT_EQ(user.Validate(kCommon).error().Text(),
            "email: must be a valid email address; password: must not be a commonly used "
            "password.");
  EXPECT_EQ(user.Validate(kMin8Common).error().Text(),
            "email: must be a valid email address; password: the length must be between 8 and "
            "100.");
  EXPECT_EQ(user.Validate().error().Text(), "email: must be a valid email address.");
}

}  // namespace
}  // namespace tallyport::model
