#include "base/duration.h"

#include <cstdint>

namespace tallyport::base {
namespace {

// ".digits" of frac / 10^prec with trailing zeros dropped; "" when zero.
std::string FracText(std::uint64_t frac, int prec) {
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  const std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string s;
  if (u == 0) {
    s = "0s";
  } else if (u < 1000ULL) {
    s = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    s = std::to_string(u / 1000) + FracText(u % 1000, 3) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    s = std::to_string(u / 1000000) + FracText(u % 1000000, 6) + "ms";
  } else {
    const std::uint64_t secs = u / 1000000000ULL;
    const std::uint64_t h = secs / 3600, m = (secs / 60) % 60;
    if (h > 0) s += std::to_string(h) + "h";
    if (h > 0 || m > 0) s += std::to_string(m) + "m";
    s += std::to_string(secs % 60) + FracText(u % 1000000000ULL, 9) + "s";
  }
  if (negative) s.insert(s.begin(), '-');
  return s;
}

}  // namespace tallyport::base
