/*
 * Converts between nanosecond counts and compact duration texts. FormatDuration picks one unit by
 * magnitude and writes any fraction through FracText. ParseDuration walks the text term by term
 * with TakeDurationTerm and sums in 128-bit integers, so a term or running total past the int64
 * range is caught before the final narrowing.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/quote.h"

namespace tallyport::base {
namespace {

// ".digits" of frac / 10^prec with trailing zeros dropped; "" when zero.
std::string FracText(std::uint64_t frac, int prec) {
  // Digits are filled from the right, so leading zeros survive: frac 5 with prec 3 gives "005" and
  // then ".005", while frac 500 gives ".5".
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? std::string() : "." + digits;
}

constexpr __int128 kMaxNanos = INT64_MAX;

struct DurationUnit {
  std::string_view name;
  std::int64_t nanos;
};

// Longer names first, so that "ms" is not read as "m" followed by "s".
constexpr DurationUnit kDurationUnits[] = {
    {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000},      {"\xCE\xBCs", 1000},
    {"ms", 1000000}, {"s", 1000000000}, {"m", 60LL * 1000000000}, {"h", 3600LL * 1000000000}};

// Takes one number with its unit ("1.5s") from the front of `rest` and
// returns its nanoseconds; nothing when it is malformed or its whole part
// alone exceeds the int64 range.
std::optional<__int128> TakeDurationTerm(std::string_view& rest) {
  __int128 whole = 0;
  std::size_t i = 0;
  bool digits = false;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    whole = whole * 10 + (rest[i] - '0');
    // Checked after each digit, so whole never exceeds INT64_MAX and whole * unit.nanos stays well
    // inside __int128.
    if (whole > kMaxNanos) return std::nullopt;
    digits = true;
  }
  __int128 frac = 0;
  __int128 scale = 1;
  if (i < rest.size() && rest[i] == '.') {
    for (++i; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      if (scale < 1000000000000000000LL) {  // digits beyond 18 are below a nanosecond
        frac = frac * 10 + (rest[i] - '0');
        scale *= 10;
      }
      digits = true;
    }
  }
  // A number with no digits on either side of the point, as in "s" or ".s", fails here.
  if (!digits) return std::nullopt;
  rest.remove_prefix(i);
  for (const DurationUnit& unit : kDurationUnits) {
    if (rest.starts_with(unit.name)) {
      rest.remove_prefix(unit.name.size());
      // The fraction is truncated toward zero: "1.5s" gives 1 * 10^9 + 5 * 10^9 / 10 = 1500000000.
      return whole * unit.nanos + frac * unit.nanos / scale;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude 2^63 has no int64 form.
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
    // Hours are not reduced modulo 24, and minutes are printed whenever hours are, so one hour
    // reads "1h0m0s".
    const std::uint64_t h = secs / 3600, m = (secs / 60) % 60;
    if (h > 0) s += std::to_string(h) + "h";
    if (h > 0 || m > 0) s += std::to_string(m) + "m";
    s += std::to_string(secs % 60) + FracText(u % 1000000000ULL, 9) + "s";
  }
  if (negative) s.insert(s.begin(), '-');
  return s;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] {
    std::string msg = "invalid duration ";
    AppendQuoted(msg, text);
    return Fail(std::move(msg));
  };
  // Only "0" may lack a unit; "10" fails in the term loop.
  if (text == "0") return std::chrono::nanoseconds{0};
  if (text.empty()) return invalid();
  __int128 total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::optional<__int128> term = TakeDurationTerm(rest);
    if (!term) return invalid();
    total += *term;
    // Checked after each term, so the sum stays within __int128 and the final cast never narrows a
    // value above INT64_MAX.
    if (total > kMaxNanos) return invalid();
  }
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace tallyport::base
