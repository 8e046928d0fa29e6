/*
 * Compares, matches and trims byte views using ASCII rules only, and lowers a first letter.
 */
#include "base/text.h"

namespace tallyport::base {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool EqualFold(std::string_view key, std::string_view name) {
  static constexpr std::string_view kKelvin = "\u212A";  // folds with k
  static constexpr std::string_view kLongS = "\u017F";   // folds with s
  std::size_t i = 0;
  for (const char n : name) {
    // The key ran out while name bytes remain, so it is shorter and cannot match.
    if (i == key.size()) return false;
    const std::string_view rest = key.substr(i);
    const char want = AsciiLower(n);
    if (static_cast<unsigned char>(rest[0]) < 0x80) {
      if (AsciiLower(rest[0]) != want) return false;
      ++i;
    } else if (want == 'k' && rest.starts_with(kKelvin)) {
      i += kKelvin.size();
    } else if (want == 's' && rest.starts_with(kLongS)) {
      i += kLongS.size();
    } else {
      return false;
    }
  }
  // Rejects a key with bytes left over once the name is used up, such as "session_keyy".
  return i == key.size();
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  const std::size_t first = s.find_first_not_of(chars);
  // When every byte is trimmed, the result is an empty view at the end of s that still points into
  // s.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

std::string LowerFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = AsciiLower(out[0]);
  return out;
}

}  // namespace tallyport::base
