// The rules every new password must meet (at registration, and wherever a
// password is replaced): its length within the configured bounds and, when
// the policy asks for it, that it is neither a commonly used password nor
// the account's own address.
//
// Thread safety: a PasswordPolicy is a plain value; the functions are pure
// and the list of common passwords is a constant table, so all are safe from
// any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "model/validation.h"

namespace tallyport::model {

// The bounds a password's length in bytes may take: the least a
// configuration may ask for, the most bcrypt hashes without truncating, and
// the longest password validation lets through (bcrypt refuses what lies
// between 72 and this when hashing).
inline constexpr std::size_t kMinPasswordBytes = 6;
inline constexpr std::size_t kMaxPolicyMinPasswordBytes = 72;
inline constexpr std::size_t kMaxValidPasswordBytes = 100;

inline constexpr std::string_view kMsgCommonPassword = "must not be a commonly used password";

struct PasswordPolicy {
  // The least length in bytes, kMinPasswordBytes to
  // kMaxPolicyMinPasswordBytes.
  std::size_t min_length = kMinPasswordBytes;
  // Refuse passwords on the common list and the account's own address.
  bool reject_common = false;

  bool operator==(const PasswordPolicy&) const = default;
};

// The list of common passwords: the entries of at least kMinPasswordBytes
// bytes of a ranked list of leaked passwords, lower-case, sorted by byte
// value.
std::span<const std::string_view> CommonPasswords();

// True when `password`, with its ASCII letters lower-cased, is on
// CommonPasswords(), found by binary search. The list comes lower-cased from
// its source, whose makers folded case when they counted, so each entry
// stands for all its case variants: "Password1" is as common as "password1".
bool IsCommonPassword(std::string_view password);

// Passes on an empty value; otherwise fails with "must not be a commonly
// used password" when the value IsCommonPassword or equals `email`, or the
// part of `email` before its last '@', with ASCII letters compared without
// regard to case.
Rule NotCommonPassword(std::string_view email);

// Checks `password` as the new password of the account whose address is
// `email`, recording the first failure under `member` ("password" at
// registration, "new_password" where a password is replaced), in this
// order: blank ("cannot be blank", only when `required`), then the length
// ("the length must be between <policy.min_length> and 100"), then, with
// `policy.reject_common`, NotCommonPassword.
void ValidateNewPassword(ValidationErrors& errors, std::string_view member,
                         std::string_view password, std::string_view email,
                         const PasswordPolicy& policy, bool required = true);

}  // namespace tallyport::model
