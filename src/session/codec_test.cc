/*
 * Unit tests for the signed-cookie codec, in three layers: padded base64url, the strict value
 * serialiser, and the Codec that joins them into signed frames. The helpers SignedValue and
 * Decoded build and open frames without going through Codec, so a test can sign any T and V,
 * including ones Sign never writes, and check Verify's error order. Each failing case compares the
 * full error text, so the codec prefix and the double "caused by" wrapping are fixed by these
 * tests. The key tests cover an empty key, previous keys, keys longer than the hash block and one
 * Codec shared by several threads.
 */
#include "session/codec.h"

#include <botan/hash.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "session/hmac_for_test.h"

namespace tallyport::session {
namespace {

// The literal "brambleheath" written out in expected messages below must stay equal to kName,
// because the name is part of the signed text.
constexpr std::string_view kName = "brambleheath";
constexpr std::string_view kKey = "test-session-key";
// A fixed clock for signing and checking, so that the age tests do not depend on the real time.
constexpr std::int64_t kNow = 1797415200;

// A cookie value with the given T and V, correctly signed under `key`.
std::string SignedValue(std::string_view key, std::string_view name, std::string_view t,
                        std::string_view v) {
  // The frame is built by hand, so T may be anything, such as letters, a sign or an overflowing
  // number, and the tag is still right. This lets a test reach the checks that come after the tag
  // comparison.
  std::string signed_text = std::string(name) + "|" + std::string(t) + "|" + std::string(v);
  return Base64UrlEncode(std::string(t) + "|" + std::string(v) + "|" +
                         HmacSha256(key, signed_text));
}

std::string Decoded(std::string_view text) {
  // EXPECT rather than ASSERT, because this helper returns a value; on failure it gives "" and the
  // calling test fails on its own comparison.
  auto r = Base64UrlDecode(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or("");
}

TEST(Base64UrlTest, EncodesAndDecodesWithUrlAlphabetAndPadding) {
  struct Case {
    std::string data, text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8="},
      {std::string("\x00|\xff", 3), "AHz_"},
  };
  // All 256 byte values in one run, so every 6-bit group and every alphabet character is exercised
  // at least once.
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string encoded = Base64UrlEncode(every_byte);
  auto back = Base64UrlDecode(encoded);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, every_byte);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64UrlEncode(c.data), c.text);
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, c.data);
  }
}

TEST(Base64UrlTest, RefusesAnythingButPaddedUrlAlphabet) {
  struct Case {
    std::string text;
    int offset;
  };
  // Each offset is where the decoder gives up. "Zg" and "Zg=" report 0, the start of the
  // incomplete final group. "Zh==" reports 1 because the second character carries non-zero unused
  // bits. "Zg==Zg==" reports 4, the first byte after a padded group.
  const std::vector<Case> cases = {
      {"Zm9v+A==", 4},  // standard alphabet
      {"Zm/v", 2},      // standard alphabet
      {"Zg", 0},        // missing padding
      {"Zm9vYg", 4},    // missing padding after a full group
      {"Zg=", 0},       // cut-short padding
      {"Z===", 1},      // padding too early
      {"=AAA", 0},      // padding first
      {"Zg=x", 3},      // data after padding within the group
      {"Zg==Zg==", 4},  // data after the padded group
      {"Zh==", 1},      // unused bits set
      {"Zm9=", 2},      // unused bits set
      {" Zg==", 0},     // whitespace
      {"Zm9v\n", 4},
      {"Zm9vYm/yYmFy", 6},  // inside a middle group
      {"Zm9vYmF5Zg==Zg==", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(ValuesTest, RoundTripsKindsAndBytes) {
  // The last case uses an empty key and bytes that are NUL, "|" and 0xff, which the
  // length-prefixed form must carry through unchanged.
  const std::vector<Values> cases = {
      {},
      {{"user_id", std::int64_t{42}}},
      {{"min", std::numeric_limits<std::int64_t>::min()},
       {"max", std::numeric_limits<std::int64_t>::max()},
       {"neg", std::int64_t{-1}}},
      {{"", std::string()}, {std::string("k\0|", 3), std::string("v\0\xff|", 4)}},
  };
  for (const auto& values : cases) {
    SCOPED_TRACE(values.size());
    auto encoded = EncodeValues(values);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
    auto decoded = DecodeValues(*encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, values);
  }
}

TEST(ValuesTest, WritesTheDocumentedForm) {
  auto encoded = EncodeValues({{"user_id", std::int64_t{-2}}, {"a", std::string("xy")}});
  ASSERT_TRUE(encoded.has_value());
  // Entries come out in key order ("a" before "user_id"), as the std::map gives them. -2 in
  // big-endian two's complement is seven 0xff bytes followed by 0xfe.
  const std::string want = std::string("\x01\x00\x02", 3) +        // version, 2 entries
                           std::string("s\x00\x01", 3) + "a" +     // key "a"
                           std::string("s\x00\x02xy", 5) +         // "xy"
                           std::string("s\x00\x07user_id", 10) +   // key "user_id"
                           "i" + std::string(7, '\xff') + "\xfe";  // -2
  EXPECT_EQ(*encoded, want);
}

TEST(ValuesTest, DecoderRefusesMalformedInput) {
  struct Case {
    std::string data, error;
  };
  // "s", a u16 length of 7 and "user_id" make ten bytes, so an entry's value tag sits at byte 13.
  const std::string user = std::string("s\x00\x07user_id", 10);
  // Offsets worked from the data: a count of 4 is refused by the count check. A count of 2 passes
  // it, and the read of the second entry fails at 3+10+9 = 22, the end of the input. A 256-byte
  // string with only "abc" left fails at 19, the input length. The second "user_id" entry starts
  // at 3+10+3 = 16.
  const std::vector<Case> cases = {
      {"", "unexpected end of data at byte 0"},
      {"\x01", "unexpected end of data at byte 1"},
      {std::string("\x02\x00\x00", 3), "unknown format version 2"},
      {std::string("\x01\x00\x04", 3) + user + "i" + std::string(8, '\0'),
       "entry count 4 exceeds the data"},
      {std::string("\x01\x00\x02", 3) + user + "i" + std::string(8, '\0'),
       "unexpected end of data at byte 22"},
      {std::string("\x01\xff\xff", 3), "entry count 65535 exceeds the data"},
      {std::string("\x01\x00\x01i", 4) + std::string(8, '\0') + "s" + std::string(2, '\0'),
       "key at byte 3 is not a string"},
      {std::string("\x01\x00\x01", 3) + user + "x" + std::string(8, '\0'),
       "unknown value tag 0x78 at byte 13"},
      {std::string("\x01\x00\x01", 3) + user + std::string("s\x01\x00", 3) + "abc",
       "unexpected end of data at byte 19"},
      {std::string("\x01\x00\x01s\xff\xff", 6) + std::string(8, 'k'),
       "unexpected end of data at byte 14"},
      {std::string("\x01\x00\x02", 3) + user + std::string("s\x00\x00", 3) + user +
           std::string("s\x00\x00", 3),
       "duplicate key at byte 16"},
      {std::string("\x01\x00\x00", 3) + "z", "trailing data at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto decoded = DecodeValues(c.data);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

// Every cut-short or one-byte-altered form of a valid encoding is handled
// without reading outside the input (the sanitizers watch this test).
TEST(ValuesTest, DecoderSurvivesTruncationAndMutation) {
  auto encoded = EncodeValues({{"user_id", std::int64_t{7}}, {"name", std::string("abc")}});
  ASSERT_TRUE(encoded.has_value());
  // Only proper prefixes are tried (n < size); each must fail, since the full encoding is the only
  // complete one.
  for (std::size_t n = 0; n < encoded->size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DecodeValues(std::string_view(*encoded).substr(0, n)).has_value());
  }
  for (std::size_t i = 0; i < encoded->size(); ++i) {
    // 0x69 and 0x73 are the 'i' and 's' tags, and 0x00, 0xff and 0x7f push length and count bytes
    // to their extremes. Any mutation that still decodes must round-trip.
    for (int b : {0x00, 0x01, 0x69, 0x73, 0x7f, 0xff}) {
      std::string mutated = *encoded;
      mutated[i] = static_cast<char>(b);
      if (auto decoded = DecodeValues(mutated)) {
        auto again = EncodeValues(*decoded);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(DecodeValues(*again).value(), *decoded);
      }
    }
  }
}

TEST(ValuesTest, EncoderRefusesOversizedStrings) {
  // 65536 is one past kMaxSerialLength. The last check shows that 65535 itself is accepted.
  const std::string big(65536, 'x');
  auto value = EncodeValues({{"k", big}});
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().Text(), "string of 65536 bytes is longer than 65535");
  auto key = EncodeValues({{big, std::int64_t{1}}});
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Text(), "key of 65536 bytes is longer than 65535");
  EXPECT_TRUE(EncodeValues({{"k", std::string(65535, 'x')}}).has_value());
}

class CodecTest : public ::testing::Test {
 protected:
  // A valid cookie holding user_id 42, issued at kNow.
  std::string Valid() {
    auto value = codec_.Sign(kName, {{"user_id", std::int64_t{42}}}, kNow);
    EXPECT_TRUE(value.has_value());
    return value.value_or("");
  }
  // `value`'s frame with the byte at `index` changed, encoded again.
  static std::string Altered(const std::string& value, std::size_t index) {
    std::string frame = Decoded(value);
    // Flipping the low bit changes one frame byte but leaves the frame the same size.
    frame[index] ^= 0x01;
    return Base64UrlEncode(frame);
  }

  Codec codec_{kKey};
};

TEST_F(CodecTest, SignedValueHasTheDocumentedFrame) {
  const std::string frame = Decoded(Valid());
  const std::string t = std::to_string(kNow);
  const std::string v = Base64UrlEncode(EncodeValues({{"user_id", std::int64_t{42}}}).value());
  EXPECT_EQ(frame, t + "|" + v + "|" + HmacSha256(kKey, "brambleheath|" + t + "|" + v));
  auto values = codec_.Verify(kName, Valid(), kNow);
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  EXPECT_EQ(*values, (Values{{"user_id", std::int64_t{42}}}));
}

TEST_F(CodecTest, VerifyReportsEachFailure) {
  const std::string valid = Valid();
  // std::to_string(kNow) has 10 digits, so V begins at frame offset 11, and t_len + 3 = 13 falls
  // inside V.
  const std::size_t t_len = std::to_string(kNow).size();
  const std::string v = Base64UrlEncode(EncodeValues({{"user_id", std::int64_t{1}}}).value());
  std::string plus = valid;
  // '+' and '/' belong to the standard alphabet and are refused, at outer offsets 5 and 9.
  plus[5] = '+';
  std::string slash = valid;
  slash[9] = '/';
  std::string unpadded = Base64UrlEncode("x|y|z");  // 5 bytes: "eHx5fHo="
  // Dropping the "=" leaves 7 characters; the cut-short final group starts at offset 4, which is
  // the offset the error reports.
  unpadded.pop_back();
  struct Case {
    std::string name, value, error;
  };
  // The altered, foreign-key and wrong-name cases all fail at the tag comparison, before the
  // timestamp or V is looked at. This is why "V altered" gives "not valid" even when the flip
  // breaks V's base64.
  const std::vector<Case> cases = {
      {"T altered", Altered(valid, 0), "tpcookie: the value is not valid"},
      {"V altered", Altered(valid, t_len + 3), "tpcookie: the value is not valid"},
      {"M altered", Altered(valid, Decoded(valid).size() - 1), "tpcookie: the value is not valid"},
      {"other key", Codec("other-key").Sign(kName, {}, kNow).value(),
       "tpcookie: the value is not valid"},
      {"other name", codec_.Sign("othercookie", {}, kNow).value(),
       "tpcookie: the value is not valid"},
      {"one part", Base64UrlEncode("12345"), "tpcookie: the value is not valid"},
      {"two parts", Base64UrlEncode("12345|" + v), "tpcookie: the value is not valid"},
      {"short tag", Base64UrlEncode(Decoded(valid).substr(0, Decoded(valid).size() - 1)),
       "tpcookie: the value is not valid"},
      {"long tag", Base64UrlEncode(Decoded(valid) + "x"), "tpcookie: the value is not valid"},
      {"4097 characters", std::string(4097, 'A'), "tpcookie: the value is too long"},
      {"4096 characters are decoded", std::string(4096, 'A'), "tpcookie: the value is not valid"},
      {"plus", plus,
       "tpcookie: base64 decode failed - caused by: illegal base64 data at input byte 5"},
      {"slash", slash,
       "tpcookie: base64 decode failed - caused by: illegal base64 data at input byte 9"},
      {"missing padding", unpadded,
       "tpcookie: base64 decode failed - caused by: illegal base64 data at input byte 4"},
      {"letters in T", SignedValue(kKey, kName, "17974152OO", v), "tpcookie: invalid timestamp"},
      {"empty T", SignedValue(kKey, kName, "", v), "tpcookie: invalid timestamp"},
      {"double sign", SignedValue(kKey, kName, "+-1797415200", v), "tpcookie: invalid timestamp"},
      {"T overflows", SignedValue(kKey, kName, "9223372036854775808", v),
       "tpcookie: invalid timestamp"},
      {"V not base64", SignedValue(kKey, kName, "1797415200", "Zg"),
       "tpcookie: base64 decode failed - caused by: illegal base64 data at input byte 0"},
      {"S malformed", SignedValue(kKey, kName, "1797415200", Base64UrlEncode("\x02")),
       "tpcookie: error - caused by: tpcookie: error - caused by: unknown format version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = codec_.Verify(kName, c.value, kNow);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().Text(), c.error);
  }
}

TEST_F(CodecTest, AcceptsUpToMaxAgeAndAnyFutureTime) {
  const std::string v = Base64UrlEncode(EncodeValues({{"user_id", std::int64_t{9}}}).value());
  struct Case {
    std::string t;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::to_string(kNow - 2592000), true},
      {std::to_string(kNow - 2592001), false},
      {std::to_string(kNow + 86400 * 365), true},
      {"+" + std::to_string(kNow), true},
      {"-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto values = codec_.Verify(kName, SignedValue(kKey, kName, c.t, v), kNow);
    if (c.ok) {
      ASSERT_TRUE(values.has_value()) << values.error().Text();
      EXPECT_EQ(*values, (Values{{"user_id", std::int64_t{9}}}));
    } else {
      ASSERT_FALSE(values.has_value());
      EXPECT_EQ(values.error().Text(), "tpcookie: expired timestamp");
    }
  }
}

// The tag is raw bytes and may hold "|"; only the first two split the frame.
TEST_F(CodecTest, TagHoldingABarVerifies) {
  std::int64_t now = kNow;
  std::string value;
  // Each step changes T, and with it the tag, so the loop ends at the first time whose 32 tag
  // bytes hold a "|". The search starts at size - 32, so it looks only at the tag. Verify then
  // runs at that same time, so the cookie is not expired.
  for (;; ++now) {
    value = codec_.Sign(kName, {{"user_id", std::int64_t{5}}}, now).value();
    const std::string frame = Decoded(value);
    if (frame.find('|', frame.size() - 32) != std::string::npos) break;
  }
  auto values = codec_.Verify(kName, value, now);
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  EXPECT_EQ(*values, (Values{{"user_id", std::int64_t{5}}}));
}

TEST_F(CodecTest, SignReportsEachFailure) {
  // Worked size: the serialised values are 3+4+3003 = 3010 bytes, V is 4016 characters, the frame
  // is 10+1+4016+1+32 = 4060 bytes and the cookie is 5416 characters, over kMaxLength.
  auto too_long = codec_.Sign(kName, {{"s", std::string(3000, 'x')}}, kNow);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().Text(), "tpcookie: the value is too long");

  // 70000 is over kMaxSerialLength, so the serialiser fails before any length check on the cookie.
  auto unserialisable = codec_.Sign(kName, {{"s", std::string(70000, 'x')}}, kNow);
  ASSERT_FALSE(unserialisable.has_value());
  EXPECT_EQ(unserialisable.error().Text(),
            "tpcookie: error - caused by: tpcookie: error - caused by: "
            "string of 70000 bytes is longer than 65535");
}

TEST(CodecKeyTest, EmptyKeyRefusesSignAndVerify) {
  const std::vector<std::string> previous = {"old-key"};
  const std::string old_cookie = Codec("old-key").Sign(kName, {}, kNow).value();
  const Codec no_key("");
  const Codec no_key_but_previous("", previous);
  // A previous key that would verify old_cookie does not help, because an empty key refuses
  // everything. The 5000-character value shows that ErrHashKeyNotSet comes before the length
  // check.
  for (const Codec* codec : {&no_key, &no_key_but_previous}) {
    auto sign = codec->Sign(kName, {}, kNow);
    ASSERT_FALSE(sign.has_value());
    EXPECT_EQ(sign.error().Text(), "tpcookie: hash key is not set");
    EXPECT_TRUE(sign.error().Is(ErrHashKeyNotSet));
    for (const std::string& value : {std::string(5000, '!'), old_cookie}) {
      auto verify = codec->Verify(kName, value, kNow);
      ASSERT_FALSE(verify.has_value());
      EXPECT_TRUE(verify.error().Is(ErrHashKeyNotSet)) << verify.error().Text();
    }
  }
}

// A cookie verifies under the key or any previous key; only the key signs.
TEST(CodecKeyTest, PreviousKeysVerifyButNeverSign) {
  const std::string long_old(100, 'o');
  // The empty entry must be skipped, and the 100-byte key is longer than the 64-byte SHA-256
  // block.
  const std::vector<std::string> previous = {"old-1", "", long_old};
  const Codec codec("new-key", previous);
  const Values values{{"user_id", std::int64_t{3}}};
  const std::string t = std::to_string(kNow);
  const std::string v = Base64UrlEncode(EncodeValues(values).value());

  auto signed_value = codec.Sign(kName, values, kNow);
  ASSERT_TRUE(signed_value.has_value());
  // Sign's output equals a frame signed by hand under "new-key", so the previous keys are never
  // used for signing.
  EXPECT_EQ(*signed_value, SignedValue("new-key", kName, t, v));

  struct Case {
    std::string name, value, error;  // error empty: verifies
  };
  const std::vector<Case> cases = {
      {"the key", SignedValue("new-key", kName, t, v), ""},
      {"first previous key", SignedValue("old-1", kName, t, v), ""},
      {"long previous key", Codec(long_old).Sign(kName, values, kNow).value(), ""},
      {"empty previous key is skipped", SignedValue("", kName, t, v),
       "tpcookie: the value is not valid"},
      {"another key", SignedValue("old-2", kName, t, v), "tpcookie: the value is not valid"},
      {"previous key, other name", SignedValue("old-1", "other", t, v),
       "tpcookie: the value is not valid"},
      {"previous key, expired", SignedValue("old-1", kName, std::to_string(kNow - 2592001), v),
       "tpcookie: expired timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = codec.Verify(kName, c.value, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, values);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// One codec used again and again, from several threads at once, as the
// I/O threads use the service's, forged values among the good ones: each
// tag is the plain HMAC of its own message, whichever MAC object made it
// and whatever it made before.
TEST(CodecKeyTest, TagsStayExactUnderReuseFromManyThreads) {
  const Codec codec("shared-key", std::vector<std::string>{"old-key"});
  // Atomic because all four threads count into it. The test checks the total once they have
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th) {
    threads.emplace_back([&, th] {
      for (std::int64_t i = 0; i < 200; ++i) {
        // th * 1000 + i is distinct for each thread and iteration, from 0 to 3199, so a tag
        // computed for the wrong message would not match. T goes back at most 199 seconds, well
        // inside kMaxAge.
        const Values values{{"user_id", th * 1000 + i}};
        const std::string t = std::to_string(kNow - i);
        const std::string v = Base64UrlEncode(EncodeValues(values).value());
        // A forged value goes through a whole tag and is refused; the MAC
        // it used must come back clean for the next request.
        if (codec.Verify(kName, SignedValue("forger-key", kName, t, v), kNow)) ++wrong;
        auto value = codec.Sign(kName, values, kNow - i);
        if (!value || *value != SignedValue("shared-key", kName, t, v)) ++wrong;
        auto back = codec.Verify(kName, SignedValue("old-key", kName, t, v), kNow);
        if (!back || *back != values) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Keys longer than the hash block (and than Botan's MAC key limit) sign as
// plain HMAC-SHA256 of the whole key would.
TEST(CodecKeyTest, LongKeysMatchPlainHmac) {
  // 64 is exactly the SHA-256 block size, 65 is one byte over it, and 5000 is over the 4096
  // cut-off used below.
  for (std::size_t len : {64, 65, 5000}) {
    SCOPED_TRACE(len);
    std::string key(len, 'k');
    // The last byte differs from the rest, so a key that was cut short would give a different tag.
    key[len - 1] = 'z';
    const std::string t = std::to_string(kNow);
    const std::string v = Base64UrlEncode(EncodeValues({}).value());
    std::string expected_tag;
    if (len <= 4096) {
      expected_tag = HmacSha256(key, "brambleheath|" + t + "|" + v);
    } else {
      // RFC 2104: a key longer than the block is replaced by its hash.
      auto hash = Botan::HashFunction::create_or_throw("SHA-256");
      hash->update(key);
      // The 32-byte digest replaces the key for the expected tag only. The codec itself is given
      // the full 5000-byte key.
      auto digest = hash->final_stdvec();
      expected_tag =
          HmacSha256(std::string(digest.begin(), digest.end()), "brambleheath|" + t + "|" + v);
    }
    auto value = Codec(key).Sign(kName, {}, kNow);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(Decoded(*value), t + "|" + v + "|" + expected_tag);
  }
}

}  // namespace
}  // namespace tallyport::session
