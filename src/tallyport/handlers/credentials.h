// The body of a registration or a login: an email address and a password,
// read from JSON, the password wiped when the record goes.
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

}  // namespace tallyport
