// Double-quoted text with backslash escapes: the form of quoted values in log
// entries, of option defaults in the command-line usage text and of keys in
// configuration errors. Pure functions, safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tallyport::base {

// True for the ASCII space and for code points that Unicode classes as a
// letter, mark, number, punctuation or symbol (general categories L, M, N, P
// and S). Every other space, control, format, private-use, surrogate and
// unassigned code point is false.
bool IsPrint(char32_t c);

// Appends `s` to `out` between double quotes. A double quote or backslash gets
// a backslash before it; BEL, BS, FF, LF, CR, TAB and VT become \a \b \f \n \r
// \t \v; other bytes below the space, and DEL, become \x and two lower-case hex
// digits; a byte that is not part of a valid UTF-8 sequence becomes \x and its
// two hex digits; a printable character above DEL stays as it is; any other
// character becomes \u and four lower-case hex digits, or \U and eight above
// U+FFFF.
void AppendQuoted(std::string& out, std::string_view s);

// `s` quoted as AppendQuoted does.
std::string Quote(std::string_view s);

// The longest prefix of `s` of at most `max` bytes that does not end inside a
// valid UTF-8 sequence: `s` itself when it is no longer than `max`. Bytes
// outside valid UTF-8 count as single characters, as AppendQuoted treats
// them.
std::string_view CutText(std::string_view s, std::size_t max);

}  // namespace tallyport::base
