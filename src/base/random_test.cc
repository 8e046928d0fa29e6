/*
 * Checks that formatting changes only the version and variant bits, and that generated identifiers
 * have the version 4 shape and never repeat.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace tallyport::base {
namespace {

TEST(UUIDTest, FormatsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(FormatUUIDv4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(FormatUUIDv4(zeros), "00000000-0000-4000-8000-000000000000");
  std::array<std::uint8_t, 16> counting;
  // The bytes run 0x0f, 0x20 and on, with the last wrapping round to 0x0e. Byte 6 (0x75) becomes
  // 0x45, while byte 8 (0x97) already has variant bits 10.
  for (std::uint8_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i * 0x11 + 0x0f);
  EXPECT_EQ(FormatUUIDv4(counting), "0f203142-5364-4586-97a8-b9cadbecfd0e");
}

TEST(UUIDTest, FreshValuesHaveTheVersion4Shape) {
  std::set<std::string> seen;
  // 200 identifiers cover several batches of 32, so pool refills are tested too.
  for (int i = 0; i < 200; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    for (char c : *id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tallyport::base
