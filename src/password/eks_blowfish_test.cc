/*
 * Tests the multi-lane EksBlowfishHash kernel in three ways: it must reproduce the published
 * bcrypt vectors alone and in four-lane groups, and match a digest built from Botan's Blowfish on
 * random inputs. It is also checked on NUL bytes, on the 72-byte cut and on rejected costs.
 * Decode64, SaltOf and HashOf turn a stored text back into the raw salt and the 23 hash bytes that
 * the lanes' digests are compared with.
 */
#include "password/eks_blowfish.h"

#include <botan/blowfish.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "password/bcrypt.h"
#include "password/bcrypt_vectors_test.h"

namespace tallyport::password {
namespace {

using namespace std::string_literals;

// The bytes of bcrypt's base-64 text `text` (alphabet "./A-Za-z0-9", no
// padding, leftover bits dropped).
std::vector<std::uint8_t> Decode64(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    // Each character adds 6 bits; a byte is emitted once 8 are pending. For example, 22 salt
    // characters give 132 bits, that is 16 bytes with 4 bits dropped, and 31 hash characters give
    // 186 bits, that is 23 bytes with 2 dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> nbits));
    }
  }
  return out;
}

std::array<std::uint8_t, kSaltBytes> SaltOf(std::string_view hashed) {
  // Assumes the 7-character prefix "$2a$NN$", which every shared vector has.
  const auto bytes = Decode64(hashed.substr(7, 22));
  std::array<std::uint8_t, kSaltBytes> salt;
  std::copy_n(bytes.begin(), kSaltBytes, salt.begin());
  return salt;
}

// The 23 hash bytes a bcrypt text ends with.
std::vector<std::uint8_t> HashOf(std::string_view hashed) {
  return Decode64(hashed.substr(hashed.size() - 31));
}

// The text keeps only 23 digest bytes, so the 24th is left out of the comparison.
std::vector<std::uint8_t> First23(const EksDigest& d) { return {d.begin(), d.begin() + 23}; }

// The digest Botan's Blowfish gives for `password` alone: its salted key
// schedule on the password and a NUL, then 64 encryptions of the magic text.
EksDigest BotanDigest(std::string_view password, const std::array<std::uint8_t, kSaltBytes>& salt,
                      int cost) {
  // Builds the key as the password and one NUL, then encrypts the 24-byte magic text as three
  // 8-byte blocks, 64 times in place.
  const std::string key = std::string(password) + '\0';
  constexpr std::string_view kMagic = "OrpheanBeholderScryDoubt";
  EksDigest text;
  std::copy(kMagic.begin(), kMagic.end(), text.begin());
  Botan::Blowfish blowfish;
  blowfish.salted_set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                          salt.data(), salt.size(), static_cast<std::size_t>(cost));
  for (int i = 0; i < 64; ++i) blowfish.encrypt_n(text.data(), text.data(), text.size() / 8);
  return text;
}

// Runs the kernel with N lanes.
template <std::size_t N>
std::array<EksDigest, N> HashLanes(int cost, const std::array<EksLane, N>& lanes) {
  // The digests start zeroed; a failed call is reported through EXPECT and returns these zeros,
  // which then also fail the comparisons.
  std::array<EksDigest, N> out{};
  const auto st =
      EksBlowfishHash<N>(cost, std::span<const EksLane, N>(lanes), std::span<EksDigest, N>(out));
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return out;
}

// Each vector alone, and in every position of four lanes whose other lanes
// hold the other vectors of the same cost.
TEST(EksBlowfishTest, PublishedVectors) {
  const std::vector<BcryptVector>& vectors = PublishedVectors();
  for (std::size_t v = 0; v < vectors.size(); ++v) {
    const BcryptVector& want = vectors[v];
    SCOPED_TRACE(want.hashed);
    // The cost comes from characters 4 and 5, so "$2a$05$..." gives 5.
    const int cost = std::stoi(want.hashed.substr(4, 2));
    const auto alone = HashLanes<1>(cost, {EksLane{want.password, SaltOf(want.hashed)}});
    EXPECT_EQ(First23(alone[0]), HashOf(want.hashed));

    std::array<EksLane, 4> lanes;
    std::array<std::size_t, 4> which;
    for (std::size_t i = 0; i < 4; ++i) {
      // Lane 0 is vector v itself. The other lanes take the next vectors that share its first 7
      // characters (version and cost), since all lanes share one cost. The search always stops at
      // v at the latest. With only three "$2a$06$" vectors, one of them fills two lanes, and the
      // lone "$2b$05$" vector fills all four.
      std::size_t w = (v + i) % vectors.size();
      while (vectors[w].hashed.substr(0, 7) != want.hashed.substr(0, 7)) {
        w = (w + 1) % vectors.size();
      }
      which[i] = w;
      lanes[i] = EksLane{vectors[w].password, SaltOf(vectors[w].hashed)};
    }
    const auto four = HashLanes<4>(cost, lanes);
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("lane " + std::to_string(i) + ": " + vectors[which[i]].hashed);
      EXPECT_EQ(First23(four[i]), HashOf(vectors[which[i]].hashed));
    }
  }
}

// Random passwords of 0 to 80 bytes, about one byte in eight a NUL, and
// the lengths around the 72-byte limit.
std::string RandomPassword(std::mt19937& rng) {
  static constexpr std::size_t kEdgeLengths[] = {0, 71, 72, 73};
  // Draws values 0 to 84: 0 to 80 are lengths, and 81 to 84 map to the edge lengths 0, 71, 72 and
  // 73.
  std::uniform_int_distribution<std::size_t> pick(0, 80 + std::size(kEdgeLengths));
  std::size_t length = pick(rng);
  if (length > 80) length = kEdgeLengths[length - 81];
  // Values 256 to 287 become NUL; with 0 itself, that is 33 of 288 values.
  std::uniform_int_distribution<int> byte(0, 255 + 32);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const int b = byte(rng);
    out.push_back(static_cast<char>(b > 255 ? 0 : b));
  }
  return out;
}

// Compares N lanes of random inputs with Botan, `rounds` times.
template <std::size_t N>
void ExpectSameAsBotan(std::mt19937& rng, int cost, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::array<std::string, N> passwords;
    std::array<EksLane, N> lanes;
    for (std::size_t i = 0; i < N; ++i) {
      // The string is stored before the lane's view is taken, so the view points at the text that
      // stays in the array.
      passwords[i] = RandomPassword(rng);
      for (auto& b : lanes[i].salt) b = static_cast<std::uint8_t>(rng());
      lanes[i].password = passwords[i];
    }
    const auto digests = HashLanes<N>(cost, lanes);
    for (std::size_t i = 0; i < N; ++i) {
      SCOPED_TRACE(testing::Message() << N << " lanes, cost " << cost << ", lane " << i
                                      << ", password " << testing::PrintToString(passwords[i]));
      EXPECT_EQ(digests[i], BotanDigest(passwords[i], lanes[i].salt, cost));
    }
  }
}

TEST(EksBlowfishTest, SameAsBotanInEveryLane) {
  // A fixed seed makes every run draw the same inputs. Most calls use cost 4 to stay quick, and
  // one 3-lane call checks cost 6.
  std::mt19937 rng(20240611);
  ExpectSameAsBotan<1>(rng, 4, 8);
  ExpectSameAsBotan<2>(rng, 4, 4);
  ExpectSameAsBotan<3>(rng, 4, 3);
  ExpectSameAsBotan<4>(rng, 4, 2);
  ExpectSameAsBotan<3>(rng, 6, 1);
}

// Passwords that differ only after a NUL byte, or only past the 72nd byte.
TEST(EksBlowfishTest, NulBytesCountAndTheTailPast72DoesNot) {
  const std::array<std::uint8_t, kSaltBytes> salt{1, 2, 3};
  const std::string p72(72, 'k');
  // All four lanes share one salt, {1, 2, 3} and then zeros, so any difference between digests
  // comes from the passwords alone.
  const auto d = HashLanes<4>(4, {EksLane{"a\0b"s, salt}, EksLane{"a\0c"s, salt},
                                  EksLane{p72, salt}, EksLane{p72 + "tail", salt}});
  EXPECT_NE(d[0], d[1]);
  EXPECT_EQ(d[2], d[3]);
  EXPECT_EQ(d[0], BotanDigest("a\0b"s, salt, 4));
  EXPECT_EQ(d[1], BotanDigest("a\0c"s, salt, 4));
}

TEST(EksBlowfishTest, CostOutsideTheRange) {
  const std::pair<int, std::string> cases[] = {
      {3, "bcrypt: cost 3 is outside the range 4 to 31"},
      {32, "bcrypt: cost 32 is outside the range 4 to 31"},
      {-1, "bcrypt: cost -1 is outside the range 4 to 31"},
  };
  for (const auto& [cost, text] : cases) {
    SCOPED_TRACE(cost);
    const std::array<EksLane, 2> lanes{EksLane{"pw", {}}, EksLane{"pw", {}}};
    std::array<EksDigest, 2> out;
    // EksDigest{7} is 7 followed by zeros; it marks the digests so the test can see that a refused
    // cost leaves them unchanged.
    out.fill(EksDigest{7});
    const auto st =
        EksBlowfishHash<2>(cost, std::span<const EksLane, 2>(lanes), std::span<EksDigest, 2>(out));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), text);
    EXPECT_EQ(out[0], EksDigest{7});
    EXPECT_EQ(out[1], EksDigest{7});
  }
}

}  // namespace
}  // namespace tallyport::password
