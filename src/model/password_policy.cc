/*
 * Rejects a new password that is on the common list or equals the user's own address, and passes
 * that rule, with the required and length rules, to ValidateMember. IsCommonPassword
 * binary-searches the sorted list with a lowercased copy of the candidate.
 */
#include "model/password_policy.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace tallyport::model {
namespace {

// kCommonPasswords: generated at build time from the packaged list (see
// gen_common_passwords.py), sorted by byte value for the binary search (a
// test finds every entry).
#include "model/common_passwords.inc"

// This is computed at compile time, so the buffer in IsCommonPassword can be a fixed array.
constexpr std::size_t kLongestCommonPassword = [] {
  std::size_t longest = 0;
  for (std::string_view p : kCommonPasswords) longest = std::max(longest, p.size());
  return longest;
}();

static_assert(kLongestCommonPassword <= kMaxValidPasswordBytes);

// `password` equals the whole address or its part before the last '@'.
bool IsOwnAddress(std::string_view password, std::string_view email) {
  if (email.empty()) return false;
  if (base::EqualsIgnoreCase(password, email)) return true;
  const std::size_t at = email.rfind('@');
  return at != std::string_view::npos && at > 0 &&
         base::EqualsIgnoreCase(password, email.substr(0, at));
}

}  // namespace

std::span<const std::string_view> CommonPasswords() { return kCommonPasswords; }

bool IsCommonPassword(std::string_view password) {
  // A candidate longer than every entry cannot match, and this bound keeps the copy within buf.
  if (password.size() < kMinPasswordBytes || password.size() > kLongestCommonPassword) {
    return false;
  }
  std::array<char, kLongestCommonPassword> buf;
  std::ranges::transform(password, buf.begin(), base::AsciiLower);
  return std::ranges::binary_search(kCommonPasswords,
                                    std::string_view(buf.data(), password.size()));
}

Rule NotCommonPassword(std::string_view email) {
  // The address is copied because the rule may outlive the caller's view. An empty value always
  // passes this rule.
  return [email = std::string(email)](std::string_view value) -> std::optional<std::string> {
    if (value.empty() || !(IsCommonPassword(value) || IsOwnAddress(value, email))) {
      return std::nullopt;
    }
    return std::string(kMsgCommonPassword);
  };
}

void ValidateNewPassword(ValidationErrors& errors, std::string_view member,
                         std::string_view password, std::string_view email,
                         const PasswordPolicy& policy, bool required) {
  // Used in place of the common-password rule when the policy turns it off, so the rule list keeps
  // its three entries.
  const Rule passes = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  ValidateMember(errors, member, password,
                 {requiredIf(required), Length(policy.min_length, kMaxValidPasswordBytes),
                  policy.reject_common ? NotCommonPassword(email) : passes});
}

}  // namespace tallyport::model
