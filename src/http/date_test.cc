/*
 * Compares FormatDate against fixed strings. The cases cover the epoch, one second before it, leap
 * days in 2000 and 2024, March 2100 after a February with no leap day, and the last second of
 * 9999.
 */
#include "http/date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tallyport::http {
namespace {

TEST(FormatDateTest, FormatsUtcFixdate) {
  struct Case {
    std::int64_t t;
    std::string text;
  };
  // -1 checks that floor division moves negative times back into the previous day and year.
  const std::vector<Case> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709164799, "Wed, 28 Feb 2024 23:59:59 GMT"},
      {1800007200, "Fri, 15 Jan 2027 10:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(FormatDate(c.t), c.text);
  }
}

}  // namespace
}  // namespace tallyport::http
