/*
 * Formats Unix seconds as an HTTP date. FormatDate splits the time into whole days and seconds of
 * the day with floor division, takes the weekday from the day count and the calendar date from
 * CivilFromDays, then formats the fields with snprintf.
 */
#include "http/date.h"

#include <cstdio>

namespace tallyport::http {
namespace {

// Floor division, so that days before 1970 round down.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so one is subtracted when there is a remainder and the
  // signs differ. FloorDiv(-1, 86400): -1/86400 is 0, minus 1 gives -1.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

struct CivilDate {
  std::int64_t year;
  std::int64_t month;  // 1 to 12
  std::int64_t day;    // 1 to 31
};

// The date `days` days after 1970-01-01 (proleptic Gregorian; eras of 400
// years).
CivilDate CivilFromDays(std::int64_t days) {
  // Shifts the count so that day 0 is 0000-03-01. Years then start in March, and a leap day falls
  // at the end of its year.
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year, because the computed year began the
  // previous March.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string FormatDate(std::int64_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = FloorDiv(t, 86400);
  // Lies in 0 to 86399 even for negative times: t = -1 gives days -1 and secs 86399, printed as
  // 23:59:59.
  const std::int64_t secs = t - days * 86400;
  // days % 7 can be negative, so 7 is added. The 4 maps day 0 to Thursday: days -1 gives
  // (-1+7+4)%7 = 3, "Wed".
  const std::int64_t weekday = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  const CivilDate date = CivilFromDays(days);
  char buf[64];
  // %04lld pads short years to four digits and prints longer ones in full.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday],
                static_cast<int>(date.day), kMonths[date.month - 1],
                static_cast<long long>(date.year), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

}  // namespace tallyport::http
