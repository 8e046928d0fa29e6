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
#include <string>

#include "base/error.h"
#include "http/message.h"
#include "http/router.h"
#include "log/logger.h"
#include "model/user.h"
#include "session/cookie_store.h"
#include "store/store.h"
#include "tallyport/metrics.h"

namespace tallyport {

// Keys of request-context values set by the middleware.
enum class ctxKey : std::int8_t {};
inline constexpr ctxKey ctxKeyUser{1};
inline constexpr ctxKey ctxKeyRequestID{2};

// The session that carries the logged-in user, and the cookie of that name.
inline constexpr std::string_view kSessionName = "brambleheath";

extern const base::Error errIncorrectEmailOrPassword;
extern const base::Error errNotAuthenticated;

// Compares a candidate password with a user's EncryptedPassword.
using PasswordChecker =
    std::function<boost::asio::awaitable<bool>(const model::User&, std::string_view)>;
// Sets a user's EncryptedPassword from its Password (model::User::BeforeCreate)
// at the configured cost, or fails with the hashing error.
using PasswordHasher = std::function<boost::asio::awaitable<base::Status>(model::User&)>;

// How login treats passwords. Login runs exactly one comparison per request
// whose body it could read: against the stored hash, or, for an address it
// cannot find, against a dummy hash made at `cost`. A successful login whose
// stored hash has a lower cost stores a new hash of the password made by
// `hasher`.
struct PasswordOptions {
  PasswordChecker checker;         // empty: compare on the calling thread
  PasswordHasher hasher;           // empty: hash on the calling thread at `cost`
  int cost = model::kDefaultCost;  // the cost of new hashes
};

class server {
 public:
  server(store::Store& store, const session::CookieStore& sessionStore, int log_fd,
         PasswordOptions passwords = {});

  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // Counts every request in `metrics` from now on; call before serving. `metrics` must outlive the
  // server.
  void SetMetrics(Metrics* metrics) { metrics_ = metrics; }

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
  http::Handler handleWhoami();
  boost::asio::awaitable<void> upgradePassword(const model::User& u, std::string_view password);

  http::Router router_;
  log::Logger logger_;
  store::Store& store_;
  const session::CookieStore& sessionStore_;
  PasswordOptions passwords_;
  std::string dummy_hash_;
  Metrics* metrics_ = nullptr;
};

// Builds the server with its logger on `log_fd` (standard error in the
// service). `passwords.cost` should be the cost the store hashes new
// passwords at.
std::unique_ptr<server> newServer(store::Store& store, const session::CookieStore& sessionStore,
                                  int log_fd = 2, PasswordOptions passwords = {});

}  // namespace tallyport
