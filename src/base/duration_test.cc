/*
 * Table tests for FormatDuration and ParseDuration, each row traced by its input so that a failing
 * row is named.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tallyport::base {
namespace {

TEST(FormatDurationTest, Forms) {
  using std::chrono::nanoseconds;
  // Rows cross each unit boundary, such as 999 to 1000 ns and the step past a second, and check
  // that trailing fraction zeros are dropped.
  const std::pair<long long, std::string> cases[] = {
      {0, "0s"},
      {7, "7ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {40000, "40\xC2\xB5s"},
      {1250000, "1.25ms"},
      {1234567, "1.234567ms"},
      {300000000, "300ms"},
      {1500000000LL, "1.5s"},
      {2000000000LL, "2s"},
      {61500000000LL, "1m1.5s"},
      {90000000000LL, "1m30s"},
      {3600000000000LL, "1h0m0s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& [ns, text] : cases) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(FormatDuration(nanoseconds(ns)), text);
  }
}

TEST(ParseDurationTest, FormsAndErrors) {
  using std::chrono::nanoseconds;
  // The last row is the largest accepted value: 2562047 hours, 47 minutes and 16.854775807 seconds
  // sum to exactly INT64_MAX nanoseconds.
  const std::pair<std::string_view, std::int64_t> good[] = {
      {"0", 0},
      {"10s", 10'000'000'000},
      {"1.5s", 1'500'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"2h", 7'200'000'000'000},
      {"250us", 250'000},
      {"250\xC2\xB5s", 250'000},
      {"7ns", 7},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h1m1s1ms", 3'661'001'000'000},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), want);
  }
  // Every failure quotes the whole input. The "854775808" row is one nanosecond past INT64_MAX and
  // is caught by the running total, while the 20-digit row is caught inside a single term's whole
  // part.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "invalid duration \"\""},
      {"10", "invalid duration \"10\""},
      {"-1s", "invalid duration \"-1s\""},
      {"1x", "invalid duration \"1x\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1s ", "invalid duration \"1s \""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    // ASSERT ends the row before error() would be read on a success.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
  }
}

}  // namespace
}  // namespace tallyport::base
