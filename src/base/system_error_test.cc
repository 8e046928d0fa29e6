/*
 * Checks errno wording against the C library's descriptions, the fallback for a value it does not
 * describe, and how each function treats a leading acronym.
 */
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace tallyport::base {
namespace {

TEST(SystemErrorTest, ErrnoText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EPIPE, "unknown error"), "broken pipe");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  EXPECT_EQ(ErrnoText(99999, "unknown error"), "unknown error");
  // ErrnoText lowers the first letter even when it begins an acronym, unlike SystemMessageText
  // below.
  EXPECT_EQ(ErrnoText(EDOTDOT), "rFS specific error");
}

TEST(SystemErrorTest, SystemMessageText) {
  // A message whose second letter is upper case, and a single letter with no second letter, both
  // come back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Address already in use", "address already in use"},
      {"Connection refused", "connection refused"},
      {"RFS specific error", "RFS specific error"},
      {"already lower", "already lower"},
      {"A", "A"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(SystemMessageText(in), want);
  }
}

}  // namespace
}  // namespace tallyport::base
