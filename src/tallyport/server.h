// The service's HTTP handler: the route table, the middleware chain, the
// three endpoints and the reply operations.
//
// Thread safety: built once at start-up, then only read; ServeHTTP runs on
// every I/O thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/cors.h"
#include "http/message.h"
#include "http/router.h"
#include "log/logger.h"
#include "model/password_policy.h"
#include "model/user.h"
#include "password/hasher.h"
#include "session/cookie_store.h"
#include "store/login_throttle.h"
#include "store/store.h"
#include "tallyport/metrics.h"
#include "tallyport/routes.h"

namespace tallyport {

// Keys of request-context values set by the middleware.
enum class ctxKey : std::int8_t {};
inline constexpr ctxKey ctxKeyUser{1};
inline constexpr ctxKey ctxKeyRequestID{2};

// The session that carries the logged-in user, and the cookie of that name.
inline constexpr std::string_view kSessionName = "brambleheath";
// The session value that holds the user's session generation at login,
// with account management.
inline constexpr std::string_view kSessionGenerationKey = "session_generation";

extern const base::Error errIncorrectEmailOrPassword;
extern const base::Error errNotAuthenticated;
// The reply to a wrong current password where an account operation asks
// for it.
extern const base::Error errIncorrectPassword;
// The reply to a login for an address that is banned.
extern const base::Error errTooManyFailedLogins;
// The reply to a request that may change state from a page on an origin
// that is not listed (with origins listed).
extern const base::Error errCrossOriginRefused;

struct passwordChange;  // handlers/credentials.h

// What the configuration changes in the route table.
struct RouteOptions {
  // Adds DELETE /sessions (kLogoutRoute), which expires the session cookie.
  bool session_logout = false;
  // The origins of the pages that may call the routes (http::Cors).
  std::vector<std::string> allowed_origins = {"*"};
  // The rules a new password must meet (model::ValidateNewPassword).
  model::PasswordPolicy password_policy = {};
  // Sessions that can be revoked, and the account routes (kPasswordRoute,
  // kRevokeSessionsRoute, kUserDeleteRoute). The store must read users with
  // their session generation.
  bool account_management = {};
};

class server {
 public:
  server(store::Store& store, const session::CookieStore& sessionStore, int log_fd,
         std::shared_ptr<const password::PasswordHasher> passwords, RouteOptions options = {});

  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // Counts every request in `metrics` from now on; call before serving. `metrics` must outlive the
  // server.
  void SetMetrics(Metrics* metrics) { metrics_ = metrics; }

  // Regulates login attempts per address with `throttle` from now on; call
  // before serving. Until then logins are not regulated and no login count
  // is read or written. `throttle` must outlive the server. While regulated, every login
  // claims an attempt for its address in its lookup, before any password
  // work: a login for a banned address answers 429 with Retry-After and
  // compares nothing; an admitted attempt stays counted when it answers 401,
  // and a right password takes back what its claim counted. A claim that
  // cannot be taken fails the lookup with it (401, never 429); one that
  // cannot be taken back leaves the login as it is; both are counted in the
  // metrics.
  void SetLoginThrottle(store::LoginThrottle* throttle) { throttle_ = throttle; }

  // The reply operations: the status, then at most one JSON value and a line
  // feed, written once.
  void respond(http::ResponseWriter& w, const http::Request& r, int code);
  void respond(http::ResponseWriter& w, const http::Request& r, int code, const model::User& u);
  void respond(http::ResponseWriter& w, const http::Request& r, int code,
               const std::map<std::string, std::string>& data);
  void error(http::ResponseWriter& w, const http::Request& r, int code, const base::Error& err);

 private:
  void configureRouter();
  boost::asio::awaitable<void> ServeCounted(http::ResponseWriter& w, http::Request& r);

  http::Handler SetRequestID(http::Handler next);
  http::Handler logRequest(http::Handler next);
  http::Handler authenticateUser(http::Handler next);
  http::Handler refuseCrossOriginWrites(http::Cors cors, http::Handler next);

  http::Handler handleUsersCreate();
  http::Handler handleSessionCreate();
  http::Handler handleSessionDelete();
  http::Handler handleWhoami();
  http::Handler handlePasswordChange();
  http::Handler handleSessionsRevoke();
  http::Handler handleUserDelete();
  // The user the authentication gate found for `r`; answers 401 and
  // returns nullptr when there is none.
  const model::User* gateUser(http::ResponseWriter& w, const http::Request& r);
  // Reads a password change's or a deletion's body into `req`; answers 400
  // and returns false when it cannot be read.
  bool readPasswords(http::ResponseWriter& w, http::Request& r, passwordChange& req, bool with_new);
  // Checks `password` against the current password of `u` (the gate's
  // user), as a login for its address counts and regulates: answers 429 or
  // 403 and returns false when it is refused.
  boost::asio::awaitable<bool> verifyCurrentPassword(http::ResponseWriter& w,
                                                     const http::Request& r, const model::User& u,
                                                     std::string_view password);
  // Answers a failed account operation of the store: 401 when the user is
  // gone, 500 with the error otherwise.
  void storeError(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
  boost::asio::awaitable<void> rehashPassword(const model::User& u, std::string_view verified);

  // What a login reads before its password work: the user, and, while
  // logins are regulated and it could be taken, the attempt's claim.
  struct loginCheck {
    base::Result<model::User> user = base::Fail("not looked up");
    std::optional<store::LoginClaim> claim;
  };
  boost::asio::awaitable<loginCheck> lookUpLogin(std::string_view email);
  // Answers 429 and returns true when the attempt was refused (its address
  // is banned).
  bool refuseBannedLogin(http::ResponseWriter& w, const http::Request& r, const loginCheck& login);
  // Records the login's outcome: a failure stays counted; a success takes
  // back what its claim counted.
  boost::asio::awaitable<void> settleLogin(std::string_view email, const loginCheck& login,
                                           bool succeeded);

  http::Router router_;
  log::Logger logger_;
  store::Store& store_;
  const session::CookieStore& sessionStore_;
  std::shared_ptr<const password::PasswordHasher> passwords_;
  const RouteOptions options_;
  Metrics* metrics_ = nullptr;
  store::LoginThrottle* throttle_ = nullptr;  // unregulated when null
};

// Builds the server with its logger on `log_fd` (standard error in the
// service). Login compares and re-hashes passwords with `passwords`, the
// hasher the store hashes new users' passwords with. Login runs exactly one
// comparison per request whose body it could read: against the stored hash,
// or, for an address it cannot find, against the hasher's dummy hash. A
// successful login whose stored hash has another cost than the hasher's
// (lower or higher) stores a new hash of the password. A login that carries a session cookie
// which fails verification (another key, altered, expired, malformed) goes on
// as if it carried none and sets a fresh cookie; without a session key it
// fails with 500 as every login does. With `options.session_logout`,
// DELETE /sessions answers 204 with no body and a Set-Cookie that expires
// the session cookie, whatever cookie the request carries. Registration
// checks the record with `options.password_policy` before the store sees it,
// answering 422 with the validation's text (e.g. "password: must not be a
// commonly used password.").
//
// With `options.account_management`, a login writes the user's session
// generation into the cookie beside user_id, and the gate refuses (401) a
// cookie whose generation is not the user's: one issued before the user's
// last revocation. A cookie without one counts as generation 0, so cookies
// issued before account management was turned on stay valid until the
// first revocation. The account routes, each behind the gate:
//   PUT /private/password {"password", "new_password"}: 204 with a fresh
//     session cookie; every other session of the user is revoked.
//   DELETE /private/sessions: 204, the cookie expired; every session of the
//     user is revoked.
//   DELETE /private/user {"password"}: 204, the cookie expired; the user and
//     its address's login counts are gone.
// Refusals in this order: the gate's 401, the JSON reader's 400, the new
// password's 422 (the registration's rules under the name new_password),
// the login throttle's 429 while the address is banned, 403 {"error":
// "incorrect password"} for a wrong current password, which counts as a
// failed login of the address.
//
// Pages on other origins may use the service as `options.allowed_origins` says
// (http::Cors): "*" lets any page read the replies without the session
// cookie; a list of origins lets those pages send the cookie too, and
// answers their preflight requests to the routes with the methods each
// route serves and the Content-Type request header. With a list, a routed
// request that may change state from a page on any other origin
// (http::Cors::RefusesWrite) answers 403 {"error":"cross-origin request
// refused"} before the gate and the handler, so that such a page cannot
// log a browser in (or out) by posting a form.
std::unique_ptr<server> newServer(store::Store& store, const session::CookieStore& sessionStore,
                                  int log_fd,
                                  std::shared_ptr<const password::PasswordHasher> passwords,
                                  RouteOptions options = {});

}  // namespace tallyport
