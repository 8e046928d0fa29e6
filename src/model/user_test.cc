/*
 * Tests the user record end to end. It covers Validate's joined text for each pairing of empty,
 * malformed and good email with empty, short, long and good password; byte-based length limits; a
 * stored hash making the password optional; hashing and comparison through BeforeCreate and
 * ComparePassword; and the JSON form before and after Sanitaze.
 */
#include "model/user.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyport::model {
namespace {

// Uses the default policy (6 to 100 bytes, no list) and returns "" on success, since Text() on no
// errors still gives ".".
std::string ValidationText(const User& user) {
  auto status = user.Validate();
  return status.has_value() ? "" : status.error().Text();
}

TEST(UserValidateTest, EightTexts) {
  const std::string good_email = "user@example.com";
  const std::string bad_email = "user@example";
  const std::string good_pw = "secret1";
  const std::string short_pw = "12345";
  const std::string long_pw(101, 'p');
  struct Case {
    std::string email, password, text;
  };
  // In every expected text the email message precedes the password message, following the byte
  // order of the member map.
  const std::vector<Case> cases = {
      {"", "", "email: cannot be blank; password: cannot be blank."},
      {"", short_pw, "email: cannot be blank; password: the length must be between 6 and 100."},
      {"", long_pw, "email: cannot be blank; password: the length must be between 6 and 100."},
      {"", good_pw, "email: cannot be blank."},
      {bad_email, "", "email: must be a valid email address; password: cannot be blank."},
      {bad_email, short_pw,
       "email: must be a valid email address; password: the length must be between 6 and 100."},
      {bad_email, good_pw, "email: must be a valid email address."},
      {good_email, "", "password: cannot be blank."},
      {good_email, short_pw, "password: the length must be between 6 and 100."},
      {good_email, good_pw, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email + " / " + c.password);
    EXPECT_EQ(ValidationText(User{.Email = c.email, .Password = c.password}), c.text);
  }
}

TEST(UserValidateTest, PasswordLengthInBytes) {
  const std::string kTooShortOrLong = "password: the length must be between 6 and 100.";
  struct Case {
    std::string password, text;
  };
  // Length counts bytes, not characters: three é are 6 bytes and pass, while two are 4 bytes and
  // fail. Six blanks pass because only an empty value counts as blank.
  const std::vector<Case> cases = {
      {std::string(5, 'a'), kTooShortOrLong},
      {std::string(6, 'a'), ""},
      {std::string(100, 'a'), ""},
      {std::string(101, 'a'), kTooShortOrLong},
      {"\u00e9\u00e9\u00e9", ""},  // three 2-byte characters
      {"\u00e9\u00e9", kTooShortOrLong},
      {"      ", ""},  // blanks are not empty
      {"     ", kTooShortOrLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.password));
    EXPECT_EQ(ValidationText(User{.Email = "a@b.cd", .Password = c.password}), c.text);
  }
}

TEST(UserValidateTest, StoredHashMakesPasswordOptional) {
  // With a stored hash and no plain password, Validate passes and BeforeCreate succeeds without
  // touching the hash, since it hashes only a non-empty Password.
  User user{.Email = "a@b.cd", .EncryptedPassword = "$2a$04$stored"};
  EXPECT_EQ(ValidationText(user), "");
  ASSERT_TRUE(user.BeforeCreate().has_value());
  EXPECT_EQ(user.EncryptedPassword, "$2a$04$stored");

  // A plain password set next to the hash is still checked: "abc" is 3 bytes, below 6.
  user.Password = "abc";
  EXPECT_EQ(ValidationText(user), "password: the length must be between 6 and 100.");
}

TEST(UserBeforeCreateTest, HashesAndKeepsPassword) {
  // 72 bytes is the most bcrypt takes. The text is 60 characters: "$2a$", two cost digits, "$", 22
  // salt characters and 31 hash characters, with the cost expected as 04.
  User user{.Email = "a@b.cd", .Password = std::string(72, 'z')};
  ASSERT_TRUE(user.BeforeCreate().has_value());
  EXPECT_EQ(user.Password, std::string(72, 'z'));
  EXPECT_EQ(user.EncryptedPassword.size(), 60u);
  EXPECT_EQ(user.EncryptedPassword.substr(0, 7), "$2a$04$");
  EXPECT_TRUE(user.ComparePassword(std::string(72, 'z')));
  // Dropping the last byte must fail to match, so all 72 bytes take part in the hash.
  EXPECT_FALSE(user.ComparePassword(std::string(71, 'z')));
}

TEST(UserBeforeCreateTest, OverlongPasswordValidatesButIsNotHashed) {
  // 73 bytes is within validation's limit of 100, but BeforeCreate refuses it and leaves the old
  // hash in place.
  User user{.Email = "a@b.cd", .Password = std::string(73, 'z'), .EncryptedPassword = "old"};
  EXPECT_EQ(ValidationText(user), "");
  auto status = user.BeforeCreate();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(user.EncryptedPassword, "old");
}

TEST(UserComparePasswordTest, EmptyOrShortStoredTextIsFalse) {
  // Before hashing, the stored text is empty and every comparison is false. Cutting the hash to 58
  // characters puts it under ParseBcrypt's minimum of 59, so even the right password is refused.
  User user{.Password = "secret1"};
  EXPECT_FALSE(user.ComparePassword("secret1"));
  EXPECT_FALSE(user.ComparePassword(""));
  ASSERT_TRUE(user.BeforeCreate().has_value());
  EXPECT_TRUE(user.ComparePassword("secret1"));
  user.EncryptedPassword.resize(58);
  EXPECT_FALSE(user.ComparePassword("secret1"));
}

TEST(UserJsonTest, PasswordOnlyWhenPresentHashNever) {
  User user{.ID = 42,
            .Email = "\"Q\"@Example.com",
            .Password = "secret1",
            .EncryptedPassword = "$2a$04$hash"};
  // Starting from "x" shows that AppendJson appends rather than replaces. The email's quotes come
  // out escaped and the hash is absent.
  std::string out = "x";
  user.AppendJson(out);
  EXPECT_EQ(out, R"(x{"id":42,"email":"\"Q\"@Example.com","password":"secret1"})");

  user.Sanitaze();
  EXPECT_EQ(user.Password, "");
  out.clear();
  user.AppendJson(out);
  EXPECT_EQ(out, R"({"id":42,"email":"\"Q\"@Example.com"})");

  out.clear();
  User{}.AppendJson(out);
  EXPECT_EQ(out, R"({"id":0,"email":""})");
}

}  // namespace
}  // namespace tallyport::model
