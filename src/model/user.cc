/*
 * Implements the user record: Validate gathers the email and new-password rules into one
 * ValidationErrors and returns them as a single error. BeforeCreate and ComparePassword hash and
 * check through the bcrypt functions. Sanitaze wipes the plain password.
 */
#include "model/user.h"

#include <utility>

#include "base/wipe.h"
#include "json/writer.h"
#include "model/validation.h"

namespace tallyport::model {

base::Status User::Validate(const PasswordPolicy& policy) const {
  // A stored hash makes an empty Password acceptable, but a non-empty one is still held to the
  // policy.
  const bool no_hash = EncryptedPassword.empty();
  ValidationErrors errors;
  ValidateMember(errors, "email", Email, {Required(), EmailSyntax()});
  ValidateNewPassword(errors, "password", Password, Email, policy, no_hash);
  if (errors.empty()) return {};
  return base::Fail(errors.Text());
}

base::Status User::BeforeCreate(int cost) {
  if (Password.empty()) return {};
  auto hashed = password::encriptString(Password, cost);
  if (!hashed) return std::unexpected(hashed.error());
  EncryptedPassword = std::move(*hashed);
  return {};
}

bool User::ComparePassword(std::string_view password) const {
  return password::BcryptCompare(EncryptedPassword, password);
}

void User::Sanitaze() { base::Wipe(Password); }

void User::AppendJson(std::string& out) const {
  out += "{\"id\":";
  json::AppendInt(out, ID);
  out += ",\"email\":";
  json::AppendString(out, Email);
  if (!Password.empty()) {
    out += ",\"password\":";
    json::AppendString(out, Password);
  }
  out += '}';
}

}  // namespace tallyport::model
