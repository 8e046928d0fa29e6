/*
 * Parses HTTP request targets into a Request and converts URL paths between escaped, decoded and
 * canonical forms. ParseRequestTarget splits off the query, uses SchemeLength to recognise an
 * absolute-form prefix, and decodes the rest with UnescapePath. It leaves the path uncleaned.
 * CleanPath and IsCleanPath work on decoded paths.
 */
#include "http/url.h"

#include <vector>

#include "base/text.h"

namespace tallyport::http {
namespace {

using base::HexDigitValue;
using base::IsAsciiDigit;
using base::IsAsciiLetter;

// Length of a leading "scheme:" name (without the colon), or 0 when the text
// does not start with one.
std::size_t SchemeLength(std::string_view s) {
  // A scheme must start with a letter, so "1http:" gives 0.
  if (s.empty() || !IsAsciiLetter(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two bytes must follow the '%': for "/%4" (size 3), i = 1 and 1 + 2 >= 3, so it fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigitValue(s[i + 1]);
    int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%2F" gives 2 * 16 + 15 = 47, the byte '/'; i += 2 plus the loop's ++i moves past
    // both digits.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kPathSafe = "-._~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned keeps the shifts below in 0..15 even for bytes above 0x7F: 0xC3 gives kHex[12] 'C'
    // and kHex[3] '3'.
    auto c = static_cast<unsigned char>(ch);
    bool keep =
        IsAsciiLetter(ch) || IsAsciiDigit(ch) || kPathSafe.find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // Using <= lets the loop see the empty segment after a trailing slash; pos passes size only
  // after the segment that ends at size.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    // A '..' with nothing to pop is dropped, so "/../a" gives "/a".
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  // When every segment is removed, as in "/a/..", the result is the root with no extra trailing
  // slash.
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The scan starts after the leading slash. Only the last segment may be empty, which covers "/"
  // and a trailing slash.
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view seg = path.substr(pos, end - pos);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    // An empty segment followed by another slash is a doubled slash, as in "//a".
    if (seg.empty()) return false;
    pos = slash + 1;
  }
}

bool ParseRequestTarget(std::string_view target, Request& req) {
  // Every output is reset first. On a false return, raw_query and has_query may already hold the
  // query, as with "/bad%zz?q".
  req.path.clear();
  req.raw_query.clear();
  req.has_query = false;
  req.absolute_prefix.clear();
  if (target == "*") {
    req.path.assign(1, '*');
    return true;
  }
  std::string_view rest = target;
  // The query is split off before unescaping, so a "%3F" in the path stays in the path.
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    req.has_query = true;
    req.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    std::size_t scheme_len = SchemeLength(rest);
    if (scheme_len == 0 || rest.substr(scheme_len, 3) != "://") return false;
    std::size_t authority_end = rest.find('/', scheme_len + 3);
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    req.absolute_prefix.reserve(authority_end);
    for (std::size_t i = 0; i < scheme_len; ++i) {
      char c = rest[i];
      req.absolute_prefix.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    req.absolute_prefix.append(rest.substr(scheme_len, authority_end - scheme_len));
    // With no path after the authority, rest becomes empty and req.path ends up "".
    rest = rest.substr(authority_end);
  }
  auto path = UnescapePath(rest);
  if (!path) return false;
  req.path = std::move(*path);
  return true;
}

}  // namespace tallyport::http
