/*
 * Decodes login and password-change bodies from a request's JSON into records whose destructors
 * wipe the passwords, then wipes the body. readPasswords wraps the decoding for handlers and
 * answers a 400 itself on failure.
 */
#include "tallyport/handlers/credentials.h"

#include "base/wipe.h"
#include "json/reader.h"
#include "tallyport/server.h"

namespace tallyport {

credentials::~credentials() { base::Wipe(Password); }

base::Status readCredentials(http::Request& r, credentials& req) {
  const json::StringField fields[] = {{"email", &req.Email}, {"password", &req.Password}};
  auto st = json::DecodeRecord(r.body, r.body_truncated, "request", fields);
  // Wiped whether or not decoding succeeded, since the body may hold the password as sent.
  base::Wipe(r.body);
  return st;
}

passwordChange::~passwordChange() {
  base::Wipe(Password);
  base::Wipe(NewPassword);
}

base::Status readPasswordChange(http::Request& r, passwordChange& req, bool with_new) {
  const json::StringField fields[] = {{"password", &req.Password},
                                      {"new_password", &req.NewPassword}};
  // With with_new false, the span holds only "password", so new_password is not read.
  auto st =
      json::DecodeRecord(r.body, r.body_truncated, "request", std::span(fields, with_new ? 2 : 1));
  base::Wipe(r.body);
  return st;
}

bool server::readPasswords(http::ResponseWriter& w, http::Request& r, passwordChange& req,
                           bool with_new) {
  auto st = readPasswordChange(r, req, with_new);
  if (!st) error(w, r, 400, st.error());
  // False means the 400 is already written, so the caller must stop.
  return st.has_value();
}

}  // namespace tallyport
