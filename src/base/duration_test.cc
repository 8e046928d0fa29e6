#include "base/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tallyport::base {
namespace {

TEST(FormatDurationTest, Forms) {
  using std::chrono::nanoseconds;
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

}  // namespace
}  // namespace tallyport::base
