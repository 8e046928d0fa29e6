/*
 * Tests the public bcrypt functions end to end. BcryptCompare is checked against the shared
 * published vectors and against hand-altered texts, and BcryptText against a fixed salt.
 * BcryptCost is checked on valid and malformed texts. encriptString is checked on the 72-byte
 * limit, NUL bytes, cost errors and a fresh salt on each call.
 */
#include "password/bcrypt.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "password/bcrypt_vectors_test.h"

namespace tallyport::password {
namespace {

using namespace std::string_literals;

TEST(BcryptCompareTest, PublishedVectors) {
  for (const auto& v : PublishedVectors()) {
    SCOPED_TRACE(v.hashed);
    EXPECT_TRUE(BcryptCompare(v.hashed, v.password));
    // Builds a wrong password by flipping the lowest bit of the first byte, so "U*U" becomes
    // "T*U"; the empty password has no byte to flip and becomes "x". The flip lands within the
    // first 72 bytes, so the long vectors must fail too.
    std::string wrong = v.password.empty() ? "x" : v.password;
    if (!v.password.empty()) wrong[0] ^= 1;
    EXPECT_FALSE(BcryptCompare(v.hashed, wrong));
  }
}

TEST(BcryptTextTest, ReproducesPublishedVectorFromRawSalt) {
  // "CCCCCCCCCCCCCCCCCCCCC." decodes to 10 41 04 repeated five times, then 10.
  std::array<std::uint8_t, kSaltBytes> salt;
  for (std::size_t i = 0; i < 15; ++i)
    salt[i] = std::array<std::uint8_t, 3>{0x10, 0x41, 0x04}[i % 3];
  salt[15] = 0x10;
  // Passing the salt bytes directly skips the random source, so the output must equal the first
  // published vector exactly.
  auto text = BcryptText("U*U", salt, 5);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW");

  // Cost 32 is one past kMaxCost; the error text carries the rejected cost.
  auto bad_cost = BcryptText("U*U", salt, 32);
  ASSERT_FALSE(bad_cost.has_value());
  EXPECT_EQ(bad_cost.error().Text(), "bcrypt: cost 32 is outside the range 4 to 31");
}

TEST(BcryptCompareTest, VersionForms) {
  const std::string tail = "$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // Only the version field varies: no minor letter, an unusual letter, or a major digit below 2 is
  // still accepted, while a major digit above 2 is refused.
  EXPECT_TRUE(BcryptCompare("$2" + tail, "U*U"));  // no minor letter: 59 characters
  EXPECT_TRUE(BcryptCompare("$2x" + tail, "U*U"));
  EXPECT_TRUE(BcryptCompare("$1a" + tail, "U*U"));
  EXPECT_FALSE(BcryptCompare("$3a" + tail, "U*U"));
}

TEST(BcryptCompareTest, MalformedTextsAreFalse) {
  const std::string valid = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  // Each entry breaks one part of the valid text: its length, the leading '$', the version, the
  // cost's digits or range, a separator, or the salt alphabet.
  const std::vector<std::string> texts = {
      "",
      valid.substr(0, 58),
      valid.substr(0, 59),  // hash cut short
      valid + "A",          // hash too long
      "#" + valid.substr(1),
      "$\xb2"s + "a" + valid.substr(3),  // major above '2'
      "$2\xe1" + valid.substr(3),        // minor not a letter
      "$2ab" + valid.substr(3),          // two minor letters
      "$2a$03$" + valid.substr(7),       // cost below 4
      "$2a$32$" + valid.substr(7),       // cost above 31
      "$2a$5$$" + valid.substr(7),
      "$2a$+5$" + valid.substr(7),
      "$2a$05!" + valid.substr(7),
      "$2a$05$CCCCCCCCCC!CCCCCCCCCC." + valid.substr(29),  // salt outside the alphabet
      "$2a$05$" + std::string(53, '$'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(BcryptCompare(text, "U*U"));
    // BcryptCost gives nullopt wherever BcryptCompare finds a text malformed.
    EXPECT_EQ(BcryptCost(text), std::nullopt);
  }
}

TEST(BcryptCostTest, ReadsTheStoredCost) {
  const std::string tail = "$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  const std::pair<std::string, int> cases[] = {
      {"$2a$05" + tail, 5}, {"$2$04" + tail, 4}, {"$2b$12" + tail, 12}, {"$2y$31" + tail, 31}};
  for (const auto& [text, cost] : cases) EXPECT_EQ(BcryptCost(text), cost) << text;
  auto made = encriptString("pw", 7);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(BcryptCost(*made), 7);
}

TEST(EncriptStringTest, LengthLimitAndNulBytes) {
  const std::string p72(72, 'k');
  auto h72 = encriptString(p72);
  ASSERT_TRUE(h72.has_value());
  EXPECT_TRUE(BcryptCompare(*h72, p72));
  // Bytes past the 72nd never reach the key, so appending "tail" still matches, while dropping one
  // 'k' does not.
  EXPECT_TRUE(BcryptCompare(*h72, p72 + "tail"));  // only 72 bytes take part
  EXPECT_FALSE(BcryptCompare(*h72, p72.substr(0, 71)));

  auto h73 = encriptString(std::string(73, 'k'));
  ASSERT_FALSE(h73.has_value());
  EXPECT_EQ(h73.error().Text(), "bcrypt: password length exceeds 72 bytes");

  // The s suffix keeps the embedded NUL, so with_nul has 5 bytes, while "ab" is only 2, so its key
  // ends at its own NUL.
  const std::string with_nul = "ab\0cd"s;
  auto h = encriptString(with_nul);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(BcryptCompare(*h, with_nul));
  EXPECT_FALSE(BcryptCompare(*h, "ab"));
  EXPECT_FALSE(BcryptCompare(*h, "ab\0ce"s));

  // The key is the password and one zero byte, cut after 72 bytes: a
  // 71-byte password is also matched by itself, a NUL and anything; a
  // shorter one only by itself.
  const std::string p71(71, 'k');
  auto h71 = encriptString(p71);
  ASSERT_TRUE(h71.has_value());
  // p71 plus a NUL is 72 bytes, exactly p71's key, so the tail is cut off; at the next line a 't'
  // stands where the NUL belongs.
  EXPECT_TRUE(BcryptCompare(*h71, p71 + "\0tail"s));
  EXPECT_FALSE(BcryptCompare(*h71, p71 + "tail"));
  const std::string p70(70, 'k');
  auto h70 = encriptString(p70);
  ASSERT_TRUE(h70.has_value());
  // p70's key is 71 bytes, but p70 plus a NUL gives a 72-byte key of 70 'k' and two zeros; the key
  // is cycled over its own length, so the words differ.
  EXPECT_FALSE(BcryptCompare(*h70, p70 + "\0"s));
  EXPECT_FALSE(BcryptCompare(*h70, p70 + "\0tail"s));

  auto low = encriptString("secret", 3);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().Text(), "bcrypt: cost 3 is outside the range 4 to 31");
}

TEST(EncriptStringTest, FreshSaltEachTime) {
  auto a = encriptString("correct horse");
  auto b = encriptString("correct horse");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // The same password gives different texts because each call draws a new salt.
  EXPECT_NE(*a, *b);
  for (const std::string& h : {*a, *b}) {
    SCOPED_TRACE(h);
    // With the default cost 4, the text is 60 characters and starts "$2a$04$"; the rest uses only
    // the bcrypt base-64 alphabet.
    ASSERT_EQ(h.size(), 60u);
    EXPECT_EQ(h.substr(0, 7), "$2a$04$");
    EXPECT_EQ(
        h.find_first_not_of("./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
        std::string::npos);
    EXPECT_TRUE(BcryptCompare(h, "correct horse"));
    EXPECT_FALSE(BcryptCompare(h, "correct horsf"));
  }
}

}  // namespace
}  // namespace tallyport::password
