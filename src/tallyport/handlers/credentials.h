// The bodies the handlers read: a registration's or a login's email address
// and password, and an account operation's current and new password, read
// from JSON, the passwords wiped when the record goes.
//
// Thread safety: a record belongs to the one request that read it.
#pragma once

#include <string>

#include "base/error.h"
#include "http/message.h"

namespace tallyport {

struct credentials {
  std::string Email;
  std::string Password;

  credentials() = default;
  credentials(const credentials&) = delete;
  credentials& operator=(const credentials&) = delete;
  ~credentials();
};

// Decodes the request's body into `req` (members matched exactly, then
// without regard to letter case), then wipes the body, which holds the
// password as sent. Errors: the JSON reader's texts.
base::Status readCredentials(http::Request& r, credentials& req);

// The body of a password change ({"password", "new_password"}) or of an
// account deletion ({"password"}).
struct passwordChange {
  std::string Password;  // the current one
  std::string NewPassword;

  passwordChange() = default;
  passwordChange(const passwordChange&) = delete;
  passwordChange& operator=(const passwordChange&) = delete;
  ~passwordChange();
};

// Decodes the request's body into `req` as readCredentials does, reading
// new_password only `with_new`, then wipes the body.
base::Status readPasswordChange(http::Request& r, passwordChange& req, bool with_new);

}  // namespace tallyport
