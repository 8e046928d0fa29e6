// Dates as HTTP writes them in Date and Expires fields.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tallyport::http {

// `t` (Unix seconds) as an IMF-fixdate in UTC, e.g. "Fri, 15 Jan 2027
// 10:00:00 GMT". Defined for every value: dates before 1970 count back in
// the proleptic Gregorian calendar, and a year beyond 9999 is written with
// all its digits.
std::string FormatDate(std::int64_t t);

}  // namespace tallyport::http
