// The JSON reader: decodes the first JSON value of a request body into a
// record of string fields, failing with the texts that clients receive.
// Stateless; safe from any thread (each call writes only the fields it is
// given).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyport::json {

// One string field of a record: its JSON name, which must be ASCII, and the
// string that receives the member's value.
struct StringField {
  std::string_view name;
  std::string* value;
};

// Containers (objects and arrays, the top-level value included) nested deeper
// than this make the reader fail.
inline constexpr int kMaxDepth = 10000;

// Reads the first JSON value of `body` into the fields of a record named
// `type_name`. `truncated` says that the peer cut the body short.
//
// Leading space, tab, CR and LF are skipped. Reading stops as soon as the
// value is complete; whatever follows is never examined. A top-level object
// fills the record; null leaves it untouched. Each member selects the field
// whose name equals it exactly or, failing that, the first field whose name
// equals it under Unicode simple case folding (ASCII letters regardless of
// case, U+212A KELVIN SIGN as k, U+017F LONG S as s); names are compared after
// unescaping. Other members are skipped but must be well formed. A string
// value replaces the field (so a later duplicate wins); null leaves it as it
// is. Strings have their escapes decoded, each byte that is not part of a
// valid UTF-8 sequence and each \u escape of an unpaired surrogate becomes
// U+FFFD, and surrogate pairs are combined.
//
// Fails, the first applicable text winning, with:
// - "EOF": the body is empty or white space only ("unexpected EOF" when
//   `truncated`);
// - "unexpected EOF": the body ends inside the value, or a truncated body
//   ends right after a top-level string, number or literal, which the next
//   byte might have continued;
// - "invalid character 'C' CONTEXT": a syntax error at byte C. C is a
//   printable ASCII byte as itself, except that a single quote is \' and a
//   backslash is \\; \a \b \f \n \r \t \v for those control characters; \xhh
//   (lower-case hex) for every other byte, including DEL and 0x80 to 0xFF;
// - "json: nesting depth exceeds 10000": too many nested containers;
// - "json: cannot unmarshal KIND into value of type TYPE": the top-level
//   value is a string, number, bool or array;
// - "json: cannot unmarshal KIND into field TYPE.NAME of type string": the
//   value of a selected member is a number, bool, object or array. The rest of
//   the body is still read and its members taken; the first such mismatch is
//   returned.
// After a syntax error, an early end or excess depth the fields may hold
// values already read.
base::Status DecodeRecord(std::string_view body, bool truncated, std::string_view type_name,
                          std::span<const StringField> fields);

}  // namespace tallyport::json
