// The server: its construction, the route table and chain it installs, and
// the reply operations. The middleware live in middleware.cc, the handlers
// one resource to a file in handlers/.
#include "tallyport/server.h"

#include <chrono>
#include <utility>

#include "http/cors.h"
#include "json/writer.h"

namespace tallyport {

// Errors shared by the handlers and the middleware. Their Text() becomes the "error" field of the
// JSON body that error() writes.
const base::Error errIncorrectEmailOrPassword("incorrect email or password");
const base::Error errNotAuthenticated("not authenticated");
const base::Error errIncorrectPassword("incorrect password");
const base::Error errTooManyFailedLogins("too many failed logins");
const base::Error errCrossOriginRefused("cross-origin request refused");

using boost::asio::awaitable;

// The middleware that configureRouter installs capture `this`, so the server must stay at one
// address for as long as the router is used. newServer keeps it on the heap.
server::server(store::Store& store, const session::CookieStore& sessionStore, int log_fd,
               std::shared_ptr<const password::PasswordHasher> passwords, RouteOptions options)
    : logger_(log_fd),
      store_(store),
      sessionStore_(sessionStore),
      passwords_(std::move(passwords)),
      options_(std::move(options)) {
  configureRouter();
}

std::unique_ptr<server> newServer(store::Store& store, const session::CookieStore& sessionStore,
                                  int log_fd,
                                  std::shared_ptr<const password::PasswordHasher> passwords,
                                  RouteOptions options) {
  return std::make_unique<server>(store, sessionStore, log_fd, std::move(passwords),
                                  std::move(options));
}

awaitable<void> server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Without metrics, requests go straight to the router and are not timed.
  if (metrics_ == nullptr) return router_.Serve(w, r);
  return ServeCounted(w, r);
}

// Counts every request, also those the router answers itself (404, 405,
// redirects), which the logging middleware never sees.
awaitable<void> server::ServeCounted(http::ResponseWriter& w, http::Request& r) {
  // Taken before the router runs, so the duration covers every middleware and the handler.
  const auto start = std::chrono::steady_clock::now();
  co_await router_.Serve(w, r);
  // The raw path is passed on. The tests show that a path matching no route, such as "/users/", is
  // counted under "other".
  metrics_->ObserveRequest(r.path, w.status(), std::chrono::steady_clock::now() - start);
}

void server::configureRouter() {
  // Built once from allowed_origins, then copied into each lambda that needs it.
  const http::Cors cors(options_.allowed_origins);
  // Order matters: SetRequestID stores the identifier in the request context before logRequest
  // reads it for both of its log lines.
  router_.Use([this](http::Handler next) { return SetRequestID(std::move(next)); });
  router_.Use([this](http::Handler next) { return logRequest(std::move(next)); });
  router_.Use(cors.Headers());
  // Cross-origin writes are refused only when the Cors lists origins.
  if (cors.ListsOrigins()) {
    router_.Use([this, cors](http::Handler next) {
      return refuseCrossOriginWrites(cors, std::move(next));
    });
  }
  // Preflights run the middleware above, so they get an identifier, are
  // logged and counted like the requests they announce.
  router_.HandleUnservedMethods(
      [cors](const http::Request& r) { return cors.IsPreflight(r); },
      [cors](std::vector<std::string> methods) { return cors.Preflight(std::move(methods)); });
  router_.Handle(std::string(kUsersRoute.path), {std::string(kUsersRoute.method)},
                 handleUsersCreate());
  router_.Handle(std::string(kSessionsRoute.path), {std::string(kSessionsRoute.method)},
                 handleSessionCreate());
  if (options_.session_logout) {
    router_.Handle(std::string(kLogoutRoute.path), {std::string(kLogoutRoute.method)},
                   handleSessionDelete());
  }
  // The authentication gate is installed on this sub-router only, so it runs only for the routes
  // registered on priv.
  http::Router& priv = router_.PathPrefix(std::string(kPrivatePrefix));
  priv.Use([this](http::Handler next) { return authenticateUser(std::move(next)); });
  const auto handle = [&priv](const RouteSpec& route, http::Handler h) {
    // Routes are registered relative to the prefix: "/private/whoami".substr(8) gives "/whoami".
    priv.Handle(std::string(route.path.substr(kPrivatePrefix.size())), {std::string(route.method)},
                std::move(h));
  };
  handle(kWhoamiRoute, handleWhoami());
  // With account management on, authenticateUser also compares the cookie's session generation
  // with the user's.
  if (options_.account_management) {
    handle(kPasswordRoute, handlePasswordChange());
    handle(kRevokeSessionsRoute, handleSessionsRevoke());
    handle(kUserDeleteRoute, handleUserDelete());
  }
}

void server::respond(http::ResponseWriter& w, const http::Request&, int code) {
  w.WriteHeader(code);
}

// The body is the user's JSON followed by a newline.
void server::respond(http::ResponseWriter& w, const http::Request&, int code,
                     const model::User& u) {
  w.WriteHeader(code);
  std::string body;
  u.AppendJson(body);
  body.push_back('\n');
  w.Write(body);
}

void server::respond(http::ResponseWriter& w, const http::Request&, int code,
                     const std::map<std::string, std::string>& data) {
  w.WriteHeader(code);
  std::string body;
  json::AppendStringMap(body, data);
  body.push_back('\n');
  w.Write(body);
}

// The body is a JSON object with a single "error" key that holds err.Text().
void server::error(http::ResponseWriter& w, const http::Request& r, int code,
                   const base::Error& err) {
  respond(w, r, code, std::map<std::string, std::string>{{"error", err.Text()}});
}

void server::storeError(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  // A record that is not found answers 401 "not authenticated". Any other store failure answers
  // 500 with the error's own text.
  if (err.Is(store::ErrRecordNotFound)) {
    error(w, r, 401, errNotAuthenticated);
  } else {
    error(w, r, 500, err);
  }
}

}  // namespace tallyport
