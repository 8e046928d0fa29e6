#include "tallyport/handlers/credentials.h"

#include "base/wipe.h"
#include "json/reader.h"

namespace tallyport {

credentials::~credentials() { base::Wipe(Password); }

base::Status readCredentials(http::Request& r, credentials& req) {
  const json::StringField fields[] = {{"email", &req.Email}, {"password", &req.Password}};
  auto st = json::DecodeRecord(r.body, r.body_truncated, "request", fields);
  base::Wipe(r.body);
  return st;
}

}  // namespace tallyport
