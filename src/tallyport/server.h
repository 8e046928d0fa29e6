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
#include <vector>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "http/router.h"
#include "log/logger.h"
#include "model/password_hasher.h"
#include "model/user.h"
#include "session/cookie_store.h"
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

extern const base::Error errIncorrectEmailOrPassword;
extern const base::Error errNotAuthenticated;
// The reply to a login for an address that is banned.
extern const base::Error errTooManyFailedLogins;

// What the configuration changes in the route table.
struct ServerOptions {
  // Adds DELETE /sessions (kLogoutRoute), which expires the session cookie.
  bool session_logout = false;
  // The origins of the pages that may call the routes (http::Cors).
  std::vector<std::string> allowed_origins = {"*"};
};

class server {
 public:
  server(store::Store& store, const session::CookieStore& sessionStore, int log_fd,
         std::shared_ptr<const model::PasswordHasher> passwords, ServerOptions options = {});

  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // Counts every request in `metrics` from now on; call before serving. `metrics` must outlive the
  // server.
  void SetMetrics(Metrics* metrics) { metrics_ = metrics; }

  // Regulates failed logins per address by `limits` from now on; call
  // before serving. Until then logins are not regulated and the store's
  // failed-login records are never read or written. While regulated, a
  // login for a banned address answers 429 with Retry-After before any
  // password work; a 401 counts one failure for its address, and a 200
  // clears the address's failures when it had any. A count that cannot be
  // read or written leaves the login as unregulated ones are, and is counted
  // in the metrics.
  void SetLoginLimits(const store::LoginLimits& limits) { loginLimits_ = limits; }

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

  http::Handler handleUsersCreate();
  http::Handler handleSessionCreate();
  http::Handler handleSessionDelete();
  http::Handler handleWhoami();
  boost::asio::awaitable<void> upgradePassword(const model::User& u, std::string_view password);

  // What a login reads before its password work: the user, and, while
  // logins are regulated and it could be read, the address's standing.
  struct loginCheck {
    base::Result<model::User> user = base::Fail("not looked up");
    std::optional<store::LoginStanding> standing;
  };
  boost::asio::awaitable<loginCheck> lookUpLogin(std::string_view email);
  // Answers 429 and returns true when the address is banned.
  bool refuseBannedLogin(http::ResponseWriter& w, const http::Request& r, const loginCheck& login);
  // Records the login's outcome for its address: a failure counts, a
  // success clears the failures it had.
  boost::asio::awaitable<void> settleLogin(std::string_view email, const loginCheck& login,
                                           bool succeeded);

  http::Router router_;
  log::Logger logger_;
  store::Store& store_;
  const session::CookieStore& sessionStore_;
  std::shared_ptr<const model::PasswordHasher> passwords_;
  const ServerOptions options_;
  Metrics* metrics_ = nullptr;
  std::optional<store::LoginLimits> loginLimits_;
};

// Builds the server with its logger on `log_fd` (standard error in the
// service). Login compares and upgrades passwords with `passwords`, the
// hasher the store hashes new users' passwords with. Login runs exactly one
// comparison per request whose body it could read: against the stored hash,
// or, for an address it cannot find, against the hasher's dummy hash. A
// successful login whose stored hash has a lower cost than the hasher's
// stores a new hash of the password. A login that carries a session cookie
// which fails verification (another key, altered, expired, malformed) goes on
// as if it carried none and sets a fresh cookie; without a session key it
// fails with 500 as every login does. With `options.session_logout`,
// DELETE /sessions answers 204 with no body and a Set-Cookie that expires
// the session cookie, whatever cookie the request carries.
//
// Pages on other origins may use the service as `options.allowed_origins` says
// (http::Cors): "*" lets any page read the replies without the session
// cookie; a list of origins lets those pages send the cookie too, and
// answers their preflight requests to the routes with the methods each
// route serves and the Content-Type request header.
std::unique_ptr<server> newServer(store::Store& store, const session::CookieStore& sessionStore,
                                  int log_fd,
                                  std::shared_ptr<const model::PasswordHasher> passwords,
                                  ServerOptions options = {});

}  // namespace tallyport
