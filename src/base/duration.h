// Durations as the service reads them from its configuration and writes them
// in logs and error texts.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyport::base {

// A duration in the compact form "0s", "850ns", "850.2\u00b5s" (a micro sign),
// "1.5ms", "10s", "2m3.5s", "1h0m0s": the largest unit below a second, or
// hours, minutes and seconds from a second on, with trailing zeros of a
// fraction dropped; negative durations lead with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses a duration: one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "\u00b5s" or "\u03bcs", "ms", "s", "m",
// "h"), as in "10s", "1.5s", "1m30s"; "0" alone is zero. Negative, unitless
// and out-of-range values (beyond about 292 years) fail with
// `invalid duration "TEXT"`, the text quoted as AppendQuoted does.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tallyport::base
