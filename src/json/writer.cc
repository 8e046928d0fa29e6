/*
 * Writes compact JSON into a caller's string. AppendStringMap builds an object by calling
 * AppendString for each key and value. AppendString copies runs of bytes that kPlainByte accepts
 * in single appends, and stops only at other bytes. Those are escaped by AppendAsciiEscape,
 * replaced, or kept as whole UTF-8 sequences.
 */
#include "json/writer.h"

#include <charconv>

#include "base/text.h"
#include "base/utf8.h"

namespace tallyport::json {
namespace {

// True for the bytes that AppendString copies without a closer look: printable
// ASCII and DEL, except '"', '\\', '<', '>' and '&'.
constexpr auto kPlainByte = base::ByteTable([](unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
});

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      // Other control characters and < > &.
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(escape, sizeof(escape));
      return;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Room for the input and both quotes; escapes can still grow the string past this.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied to `out`
  while (p != end) {
    const unsigned char c = *p;
    if (kPlainByte[c]) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n =
          base::DecodeUtf8(std::string_view(reinterpret_cast<const char*>(p), end - p)).length;
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      const bool line_separator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
      if (n != 0 && !line_separator) {
        p += n;
        continue;
      }
      // The pending plain run is flushed before any replacement or escape, so the output keeps the
      // input's order.
      out.append(reinterpret_cast<const char*>(run), p - run);
      if (n == 0) {
        out.append("\\ufffd");
        ++p;
      } else {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      }
    } else {
      out.append(reinterpret_cast<const char*>(run), p - run);
      AppendAsciiEscape(out, c);
      ++p;
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), end - run);
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  // The 24-byte buffer holds the longest value, the 20 characters of the minimum with its sign, so
  // to_chars cannot run out of room here.
  const auto result = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, result.ptr);
}

void AppendStringMap(std::string& out, const std::map<std::string, std::string>& members) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, key);
    out.push_back(':');
    AppendString(out, value);
  }
  out.push_back('}');
}

}  // namespace tallyport::json
