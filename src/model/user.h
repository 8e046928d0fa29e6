// The user record: an account as registration receives it, as the store
// inserts and reads it and as replies show it, with its validation, password
// hashing and comparison, and its JSON form.
//
// Thread safety: a User is a plain value owned by one request; its methods
// touch only the record itself (hashing also draws from the system's random
// source, which is safe from any thread).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/password_policy.h"
#include "password/bcrypt.h"

namespace tallyport::model {

struct User {
  std::int64_t ID = 0;              // assigned by the database; 0 until stored
  std::string Email{};              // exactly as the client sent it
  std::string Password{};           // the plain password; never stored
  std::string EncryptedPassword{};  // the bcrypt text; never written to JSON
  // How many times the user's sessions were revoked; read from the store
  // only with account management on (0 otherwise); never written to JSON.
  std::int64_t SessionGeneration = 0;

  // Checks Email (required, address syntax) and Password (required while
  // EncryptedPassword is empty; then ValidateNewPassword's rules under
  // `policy`: by default 6 to 100 bytes). On failure the error's text is the
  // joined ValidationErrors text, e.g.
  // "email: must be a valid email address; password: cannot be blank.".
  base::Status Validate(const PasswordPolicy& policy = {}) const;

  // When Password is not empty, sets EncryptedPassword to its bcrypt text at
  // `cost`. Errors: "bcrypt: password length exceeds 72 bytes" or the random
  // source's error; EncryptedPassword is then left unchanged.
  base::Status BeforeCreate(int cost = password::kDefaultCost);

  // True when `password` matches EncryptedPassword; false for a wrong
  // password and for an empty or malformed EncryptedPassword.
  bool ComparePassword(std::string_view password) const;

  // Clears the plain password, wiping its storage (base::Wipe).
  void Sanitaze();

  // Appends {"id":N,"email":"..."} and, when Password is not empty,
  // ,"password":"..." before the closing brace. EncryptedPassword is never
  // written.
  void AppendJson(std::string& out) const;
};

}  // namespace tallyport::model
