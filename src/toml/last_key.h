// The last key read before a point in a TOML document, which the decoder's
// syntax errors name. The TOML parser reports only where it failed, so this
// follows the document's key structure from its start on its own.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tallyport::toml {

// A dotted key path as text: parts joined by ".", each part that is not a
// bare key (ASCII letters, digits, "_" and "-") quoted as base::AppendQuoted
// does.
std::string KeyText(std::span<const std::string> parts);

// The path, as KeyText, of the last key read in `text` before byte `offset`:
// the last table header's path followed by the path of the key being defined,
// inline tables included ("a.b" for "a = { b = ..."). A key, table header or
// value that starts at or before `offset` is read whole. Empty when no key
// starts by then.
std::string LastKeyBefore(std::string_view text, std::size_t offset);

}  // namespace tallyport::toml
