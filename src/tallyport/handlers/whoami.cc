// GET /private/whoami: the user the authentication gate found.
#include <any>

#include "tallyport/server.h"

namespace tallyport {

using boost::asio::awaitable;

// Takes the user the authentication gate stored in the request context. When it is missing or of
// another type, this answers 401 itself, so callers only need to return on null.
const model::User* server::gateUser(http::ResponseWriter& w, const http::Request& r) {
  const std::any* v = r.context.Get(ctxKeyUser);
  const model::User* u = v != nullptr ? std::any_cast<model::User>(v) : nullptr;
  if (u == nullptr) error(w, r, 401, errNotAuthenticated);
  return u;
}

http::Handler server::handleWhoami() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    const model::User* u = gateUser(w, r);
    if (u == nullptr) co_return;
    respond(w, r, 200, *u);
  };
}

}  // namespace tallyport
