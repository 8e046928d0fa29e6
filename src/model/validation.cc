#include "model/validation.h"

#include <re2/re2.h>

#include <utility>

namespace tallyport::model {
namespace {

// Builds the address grammar as one pattern. Character classes are written
// by code point; RE2 in UTF-8 mode turns them into byte sequences of valid
// UTF-8 only, so stray or truncated sequences, overlong forms and surrogate
// halves match no class and the address is refused.
std::string AddressPattern() {
  // Code points beyond ASCII that may appear in atoms, quoted text and labels.
  const std::string ext = R"re(\x{A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF})re";
  const std::string atom = R"re([A-Za-z0-9!#$%&'*+\-/=?^_`{|}~)re" + ext + "]";
  const std::string qtext = R"re([\x01-\x08\x0B\x0C\x0E-\x1F\x21\x23-\x5B\x5D-\x7F)re" + ext + "]";
  const std::string escaped = R"re([\x01-\x09\x0B-\x7F])re";
  const std::string fws = R"re((?:[ \t]*\r\n)?[ \t]+)re";
  const std::string label_char = "[A-Za-z0-9" + ext + "]";
  const std::string label_inner = R"re([A-Za-z0-9\-._~)re" + ext + "]";
  const std::string top_end = "[A-Za-z" + ext + "]";
  const std::string top_inner = R"re([A-Za-z0-9\-_~)re" + ext + "]";

  const std::string dot_atom = atom + "+(?:\\." + atom + "+)*";
  // Every unit opens with its own double quote; one more closes the form.
  const std::string quoted =
      "(?:\"(?:" + fws + ")?(?:" + qtext + "|\\(" + escaped + "))*(?:" + fws + ")?\"";
  const std::string label = label_char + "(?:" + label_inner + "*" + label_char + ")?";
  const std::string top_label = top_end + "(?:" + top_inner + "*" + top_end + ")?";
  return "(?:" + dot_atom + "|" + quoted + ")@(?:" + label + "\\.)+" + top_label + "\\.?";
}

const RE2& AddressRegexp() {
  static const RE2* const re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    return new RE2(AddressPattern(), options);
  }();
  return *re;
}

}  // namespace

Rule Required() {
  return [](std::string_view value) -> std::optional<std::string> {
    if (value.empty()) return std::string(kMsgRequired);
    return std::nullopt;
  };
}

Rule requiredIf(bool condition) {
  if (condition) return Required();
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Rule EmailSyntax() {
  return [](std::string_view value) -> std::optional<std::string> {
    if (value.empty() || IsEmail(value)) return std::nullopt;
    return std::string(kMsgEmail);
  };
}

Rule Length(std::size_t min, std::size_t max) {
  return [min, max](std::string_view value) -> std::optional<std::string> {
    if (value.empty() || (value.size() >= min && value.size() <= max)) return std::nullopt;
    return "the length must be between " + std::to_string(min) + " and " + std::to_string(max);
  };
}

bool IsEmail(std::string_view value) {
  const RE2& re = AddressRegexp();
  return re.ok() && RE2::FullMatch(re2::StringPiece(value.data(), value.size()), re);
}

void ValidationErrors::Add(std::string member, std::string message) {
  members_.insert_or_assign(std::move(member), std::move(message));
}

std::string ValidationErrors::Text() const {
  std::string text;
  for (const auto& [name, message] : members_) {
    if (!text.empty()) text += "; ";
    text += name;
    text += ": ";
    text += message;
  }
  text += '.';
  return text;
}

void ValidateMember(ValidationErrors& errors, std::string_view member, std::string_view value,
                    std::initializer_list<Rule> rules) {
  for (const Rule& rule : rules) {
    if (auto message = rule(value)) {
      errors.Add(std::string(member), std::move(*message));
      return;
    }
  }
}

}  // namespace tallyport::model
