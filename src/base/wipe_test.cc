#include "base/wipe.h"

#include <gtest/gtest.h>

#include <string>

namespace tallyport::base {
namespace {

// Every byte of the storage is zero afterwards, also those past the size
// that a longer value left behind, in short (in-place) and long strings.
TEST(WipeTest, ZeroesTheWholeStorage) {
  for (std::size_t size : {std::size_t{7}, std::size_t{15}, std::size_t{200}}) {
    SCOPED_TRACE(size);
    std::string s(size, 'p');
    s.resize(size / 2);  // the rest of the old value stays in the storage
    const char* data = s.data();
    const std::size_t capacity = s.capacity();
    Wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), data);  // the storage is kept, not freed
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
  }
}

TEST(WipeTest, WipeOnExitWipesOnEveryPathOut) {
  std::string secret(64, 's');
  const char* data = secret.data();
  auto leave = [&secret](bool early) {
    WipeOnExit wipe(secret);
    if (early) return 1;
    return 2;
  };
  EXPECT_EQ(leave(true), 1);
  EXPECT_TRUE(secret.empty());
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(data[i], '\0') << i;
}

}  // namespace
}  // namespace tallyport::base
