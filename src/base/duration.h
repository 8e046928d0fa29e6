// Durations as the service writes them in logs and error texts.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

namespace tallyport::base {

// A duration in the compact form "0s", "850ns", "850.2\u00b5s" (a micro sign),
// "1.5ms", "10s", "2m3.5s", "1h0m0s": the largest unit below a second, or
// hours, minutes and seconds from a second on, with trailing zeros of a
// fraction dropped; negative durations lead with "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tallyport::base
