/*
 * Decodes TOML text into caller-supplied bindings: each top-level key is matched to a Binding by
 * name, exactly first and then case-folded, and its value is written through the binding's typed
 * pointer. Parsing is done by toml++; a parse error is rewritten as a "toml: line N" text naming
 * the last key before the error position, and a type mismatch as an "incompatible types" text
 * naming the value's type and the destination's. Keys are visited in document order, so the first
 * mismatch reported is the earliest in the file, and decoding stops there.
 */
#include "toml/decoder.h"

#include <toml++/toml.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/quote.h"
#include "base/text.h"
#include "toml/last_key.h"

namespace tallyport::toml {
namespace {

// A UTF-8 byte order mark, stripped before parsing.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Byte offset of a 1-based line and column, the column counted in code points.
std::size_t OffsetOf(std::string_view text, std::size_t line, std::size_t column) {
  // A line past the end of the text gives text.size().
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line; ++l) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return text.size();
    ++pos;
  }
  for (std::size_t c = 1; c < column && pos < text.size() && text[pos] != '\n'; ++c) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

std::string SyntaxErrorText(std::string_view text, const ::toml::parse_error& e) {
  const std::size_t line = e.source().begin.line;
  // The error's line and column become a byte offset so LastKeyBefore can look at the text before
  // it.
  const std::string last_key = LastKeyBefore(text, OffsetOf(text, line, e.source().begin.column));
  std::string message(e.description());
  // The redefinition message is replaced by one naming the key, only when a key was found.
  if (message.find("cannot redefine existing") != std::string::npos && !last_key.empty()) {
    message = "Key '" + last_key + "' has already been defined.";
  }
  // The result reads "toml: line N (last key K): message", with K as AppendQuoted writes it and
  // the parenthesis left out when no key was found.
  std::string out = "toml: line " + std::to_string(line);
  if (!last_key.empty()) {
    out += " (last key ";
    base::AppendQuoted(out, last_key);
    out += ")";
  }
  return out + ": " + message;
}

std::string_view TypeName(const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::string:
      return "string";
    case ::toml::node_type::integer:
      return "int64";
    case ::toml::node_type::floating_point:
      return "float64";
    case ::toml::node_type::boolean:
      return "bool";
    case ::toml::node_type::date:
      return "local date";
    case ::toml::node_type::time:
      return "local time";
    case ::toml::node_type::date_time:
      // A date-time with an offset is "datetime", one without it "local datetime".
      return node.as_date_time()->get().offset.has_value() ? "datetime" : "local datetime";
    case ::toml::node_type::array:
      return "array";
    case ::toml::node_type::table:
      return "table";
    case ::toml::node_type::none:
      break;
  }
  return "none";
}

// An exact match is searched over all bindings before any case-folded one, so with bindings "Port"
// then "port", the key "port" picks the second.
const Binding* FindBinding(std::string_view key, std::span<const Binding> bindings) {
  for (const Binding& b : bindings) {
    if (b.name == key) return &b;
  }
  for (const Binding& b : bindings) {
    if (base::EqualFold(key, b.name)) return &b;
  }
  return nullptr;
}

// Stores the node's value in `*target` when it is a T; otherwise returns
// `type_name`, the destination's type for the error text.
template <class T>
std::optional<std::string_view> StoreAs(const ::toml::node& node, T* target,
                                        std::string_view type_name) {
  // as<T> gives null unless the node holds exactly a T, so an integer destination given 1.5 or "1"
  // is a mismatch, not a conversion.
  const auto* value = node.as<T>();
  if (value == nullptr) return type_name;
  *target = value->get();
  return std::nullopt;
}

// Stores an array of strings in `*target`. Returns the destination's type for
// the error text and the offending node: "[]string" and `node` when it is no
// array, "string" and the first element that is no string.
std::optional<std::pair<std::string_view, const ::toml::node*>> StoreStrings(
    const ::toml::node& node, std::vector<std::string>* target) {
  const ::toml::array* array = node.as_array();
  if (array == nullptr) return std::pair(std::string_view("[]string"), &node);
  // Elements are collected in a local vector, so `*target` keeps its old value when any element
  // fails; for ["a", 1] the result is "string" and the node 1.
  std::vector<std::string> values;
  for (const ::toml::node& element : *array) {
    const auto* value = element.as_string();
    if (value == nullptr) return std::pair(std::string_view("string"), &element);
    values.push_back(value->get());
  }
  *target = std::move(values);
  return std::nullopt;
}

std::optional<std::string_view> Store(const ::toml::node& node, const Binding& binding) {
  // The destination names here are "string", "integer" and "bool"; a target that is neither a
  // string nor an int64 pointer is taken as bool*. Decode handles the string-vector case before
  // calling this.
  if (auto* const* s = std::get_if<std::string*>(&binding.target)) {
    return StoreAs(node, *s, "string");
  }
  if (auto* const* i = std::get_if<std::int64_t*>(&binding.target)) {
    return StoreAs(node, *i, "integer");
  }
  return StoreAs(node, std::get<bool*>(binding.target), "bool");
}

std::string MismatchText(const ::toml::key& key, const ::toml::node& node,
                         std::string_view destination) {
  std::string out = "toml: ";
  if (key.source().begin.line > 0) out += "line " + std::to_string(key.source().begin.line) + " ";
  out += "(last key ";
  const std::string part(key.str());
  base::AppendQuoted(out, KeyText(std::span(&part, 1)));
  out += "): incompatible types: TOML value has type ";
  out += TypeName(node);
  out += "; destination has type ";
  out += destination;
  return out;
}

// The top-level entries of `root` in the order they appear in the document.
std::vector<std::pair<const ::toml::key*, const ::toml::node*>> InDocumentOrder(
    const ::toml::table& root) {
  std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries;
  for (auto&& [key, node] : root) entries.emplace_back(&key, &node);
  // Sorting on the key's line and column restores text order, whatever order the table iterates
  // in.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const ::toml::source_position pa = a.first->source().begin, pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

}  // namespace

base::Status Decode(std::string_view text, std::span<const Binding> bindings) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // UTF-16 text puts a zero byte beside each ASCII character, so a NUL in the first six bytes is
  // taken as UTF-16.
  if (text.substr(0, 6).find('\0') != std::string_view::npos) {
    return base::Fail(
        "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
        "UTF-8");
  }
  ::toml::table root;
  try {
    // toml++ reports syntax errors by throwing parse_error, which is turned into a failed Status
    // here.
    root = ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    return base::Fail(SyntaxErrorText(text, e));
  }
  // Only top-level keys are visited; keys without a binding are ignored, and a table under a bound
  // name fails as a type mismatch.
  for (const auto& [key, node] : InDocumentOrder(root)) {
    const Binding* binding = FindBinding(key->str(), bindings);
    if (binding == nullptr) continue;
    if (auto* const* v = std::get_if<std::vector<std::string>*>(&binding->target)) {
      if (auto mismatch = StoreStrings(*node, *v)) {
        // For an array the error names the key's line but the offending element's type, e.g. int64
        // for ["a", 1].
        return base::Fail(MismatchText(*key, *mismatch->second, mismatch->first));
      }
      continue;
    }
    if (auto mismatch = Store(*node, *binding)) {
      // Decoding stops at the first mismatch; bindings stored before it keep their new values.
      return base::Fail(MismatchText(*key, *node, *mismatch));
    }
  }
  return {};
}

base::Status DecodeFile(const std::string& path, std::span<const Binding> bindings) {
  base::Result<std::string> text = base::ReadFile(path);
  // A read error is returned as ReadFile gave it.
  if (!text) return std::unexpected(text.error());
  return Decode(*text, bindings);
}

}  // namespace tallyport::toml
