// Validation of user records: single-value rules with their messages, the
// collected per-member errors and the email-address grammar.
//
// Thread safety: rules are immutable once made and may be shared; IsEmail is
// safe from any thread (its pattern is compiled once, on first use). A
// ValidationErrors value belongs to one caller.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tallyport::model {

inline constexpr std::string_view kMsgRequired = "cannot be blank";
inline constexpr std::string_view kMsgEmail = "must be a valid email address";

// A check of one value: std::nullopt when the value passes, otherwise the
// message that describes the failure.
using Rule = std::function<std::optional<std::string>(std::string_view value)>;

// Fails with "cannot be blank" on an empty value. Blanks are not empty.
Rule Required();

// Behaves as Required() when `condition` is true; always passes otherwise.
Rule requiredIf(bool condition);

// Passes on an empty value; otherwise the whole value must be an address
// (IsEmail), else "must be a valid email address".
Rule EmailSyntax();

// Passes on an empty value; otherwise its length in bytes must lie within
// [min, max], else "the length must be between <min> and <max>".
Rule Length(std::size_t min, std::size_t max);

// True when the whole of `value` matches the address grammar: a dot-atom or
// quoted local part, "@", a domain of dotted labels ending in a top label
// that begins and ends with a letter, and an optional final dot. Bytes that
// are not valid UTF-8 never match. Runs in time linear in the length.
bool IsEmail(std::string_view value);

// The failures of one validation: member name -> that member's message.
class ValidationErrors {
 public:
  // Records `message` for `member`, replacing an earlier one.
  void Add(std::string member, std::string message);

  bool empty() const { return members_.empty(); }
  const std::map<std::string, std::string>& members() const { return members_; }

  // "name: message" entries, names in ascending byte order, joined by "; ",
  // followed by one "."; for example "email: cannot be blank.".
  std::string Text() const;

 private:
  std::map<std::string, std::string> members_;
};

// Runs `rules` in order on `value`; the first failure's message is added to
// `errors` under `member` and the remaining rules are skipped.
void ValidateMember(ValidationErrors& errors, std::string_view member, std::string_view value,
                    std::initializer_list<Rule> rules);

}  // namespace tallyport::model
