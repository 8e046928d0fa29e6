// Decodes the top-level keys of a TOML document into variables bound by name.
//
// A key names a binding when it equals the binding's name exactly, or else
// when it equals it under Unicode simple case folding (base::EqualFold); the
// first binding in the list wins. Keys that name no binding, and tables whose
// name is no binding's, are ignored. Keys are applied in the order they
// appear in the document, so of two keys naming the same binding the later
// one wins.
//
// Errors, as texts:
//   open/read failure    the system's error naming the operation and path,
//                        e.g. "open configs/x.toml: no such file or directory"
//   NUL in first 6 bytes "toml: line 1: files cannot contain NULL bytes; probably
//                        using UTF-16; TOML files must be UTF-8"
//   syntax error         "toml: line N: MSG", or "toml: line N (last key \"K\"): MSG"
//                        once a key has been read; K is the dotted path of the
//                        last key (table headers included) read before the
//                        error. A key defined twice reads
//                        "Key 'K' has already been defined."
//   wrong value type     "toml: line N (last key \"K\"): incompatible types: TOML
//                        value has type T; destination has type D", N the line
//                        of the key, D "string", "integer", "bool" or
//                        "[]string", and T one of:
//                          string          "string"
//                          integer         "int64"
//                          float           "float64"
//                          boolean         "bool"
//                          offset date-time "datetime"
//                          local date-time "local datetime"
//                          local date      "local date"
//                          local time      "local time"
//                          array, array of tables  "array"
//                          table, inline table     "table"
//                        For a "[]string" destination whose array holds a
//                        value other than a string, T is that value's type
//                        and D is "string".
// The key K is quoted with escapes as base::AppendQuoted does.
//
// The functions are reentrant; they write only through the bindings given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tallyport::toml {

// A top-level key (ASCII) and the variable its value goes to. The variable's
// type gives the TOML type it takes: std::string a string, std::int64_t an
// integer, bool a boolean, std::vector<std::string> an array of strings
// (which replaces the whole vector; an empty array empties it).
struct Binding {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, bool*, std::vector<std::string>*> target;
};

// Decodes the TOML document `text` into `bindings`. On error some bindings
// may have been written.
base::Status Decode(std::string_view text, std::span<const Binding> bindings);

// Reads the file at `path` and decodes it as Decode does.
base::Status DecodeFile(const std::string& path, std::span<const Binding> bindings);

}  // namespace tallyport::toml
