// The JSON writer: compact output with HTML-safe string escaping.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tallyport::json {

// Appends `s` as a JSON string: quotes, backslash escapes for '"', '\\',
// \n \r \t, \u00XX for other control characters, \u003c \u003e \u0026 for
// < > &, \u2028 and \u2029, and \ufffd for each byte that is not part of a
// valid UTF-8 sequence. Every other character is written as itself.
void AppendString(std::string& out, std::string_view s);

// Appends a decimal integer, with a leading minus sign when negative.
void AppendInt(std::string& out, std::int64_t v);

// Appends an object of string members in the map's order: by key in
// ascending byte order (bytes compared as unsigned).
void AppendStringMap(std::string& out, const std::map<std::string, std::string>& members);

}  // namespace tallyport::json
