#include "tallyport/server.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/duration.h"
#include "base/random.h"
#include "http/cors.h"
#include "json/reader.h"
#include "json/writer.h"
#include "base/quote.h"
#include "base/wipe.h"

namespace tallyport {

const base::Error errIncorrectEmailOrPassword("incorrect email or password");
const base::Error errNotAuthenticated("not authenticated");
const base::Error errTooManyFailedLogins("too many failed logins");
const base::Error errCrossOriginRefused("cross-origin request refused");

namespace {

using boost::asio::awaitable;

// The most bytes of a request target the request log shows. A target holds
// no space, so the marker after a cut one cannot be read as part of it.
constexpr std::size_t kLoggedTargetLimit = 4096;

// Appends `target` to a log message, cut after kLoggedTargetLimit bytes
// (never inside a UTF-8 character) and then followed by
// " [cut at N of M bytes]" with N the bytes shown and M the target's size.
void AppendLoggedTarget(std::string& msg, std::string_view target) {
  const std::string_view shown = base::CutText(target, kLoggedTargetLimit);
  msg += shown;
  if (shown.size() == target.size()) return;
  msg += " [cut at ";
  msg += std::to_string(shown.size());
  msg += " of ";
  msg += std::to_string(target.size());
  msg += " bytes]";
}

}  // namespace

server::server(store::Store& store, const session::CookieStore& sessionStore, int log_fd,
               std::shared_ptr<const password::PasswordHasher> passwords, ServerOptions options)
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
                                  ServerOptions options) {
  return std::make_unique<server>(store, sessionStore, log_fd, std::move(passwords),
                                  std::move(options));
}

awaitable<void> server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (metrics_ == nullptr) return router_.Serve(w, r);
  return ServeCounted(w, r);
}

// Counts every request, also those the router answers itself (404, 405,
// redirects), which the logging middleware never sees.
awaitable<void> server::ServeCounted(http::ResponseWriter& w, http::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  co_await router_.Serve(w, r);
  metrics_->ObserveRequest(r.path, w.status(), std::chrono::steady_clock::now() - start);
}

void server::configureRouter() {
  const http::Cors cors(options_.allowed_origins);
  router_.Use([this](http::Handler next) { return SetRequestID(std::move(next)); });
  router_.Use([this](http::Handler next) { return logRequest(std::move(next)); });
  router_.Use(cors.Headers());
  if (cors.ListsOrigins()) {
    router_.Use(
        [this, cors](http::Handler next) { return refuseCrossOriginWrites(cors, std::move(next)); });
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
  http::Router& priv = router_.PathPrefix(std::string(kPrivatePrefix));
  priv.Use([this](http::Handler next) { return authenticateUser(std::move(next)); });
  priv.Handle(std::string(kWhoamiRoute.path.substr(kPrivatePrefix.size())),
              {std::string(kWhoamiRoute.method)}, handleWhoami());
}

void server::respond(http::ResponseWriter& w, const http::Request&, int code) {
  w.WriteHeader(code);
}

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

void server::error(http::ResponseWriter& w, const http::Request& r, int code,
                   const base::Error& err) {
  respond(w, r, code, std::map<std::string, std::string>{{"error", err.Text()}});
}

http::Handler server::SetRequestID(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    auto id = base::NewUUIDv4();
    // A failed draw abandons the request: the connection is closed unanswered.
    if (!id) throw std::runtime_error(id.error().Text());
    w.Header().Set("X-Request-Id", *id);
    r.context.Set(ctxKeyRequestID, std::move(*id));
    co_await next(w, r);
  };
}

http::Handler server::logRequest(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w,
                                        http::Request& r) -> awaitable<void> {
    // A view of the identifier: the context holds it for the whole request.
    std::string_view request_id;
    if (const std::any* v = r.context.Get(ctxKeyRequestID)) {
      if (const auto* s = std::any_cast<std::string>(v)) request_id = *s;
    }
    const log::Field fields[] = {{"remote_addr", r.remote_addr}, {"request_id", request_id}};
    // Room for both messages of a usual request at once.
    std::string msg;
    msg.reserve(64 + r.target.size());
    msg += "started ";
    msg += r.method;
    msg += ' ';
    AppendLoggedTarget(msg, r.target);
    logger_.Info(msg, fields);
    auto start = std::chrono::steady_clock::now();
    co_await next(w, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    msg = "completed ";
    msg += std::to_string(w.status());
    msg += ' ';
    msg += http::StatusText(w.status());
    msg += " in ";
    msg += base::FormatDuration(elapsed);
    logger_.Info(msg, fields);
  };
}

http::Handler server::refuseCrossOriginWrites(http::Cors cors, http::Handler next) {
  return [this, cors = std::move(cors), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    if (cors.RefusesWrite(r)) {
      error(w, r, 403, errCrossOriginRefused);
      co_return;
    }
    co_await next(w, r);
  };
}

http::Handler server::authenticateUser(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w,
                                        http::Request& r) -> awaitable<void> {
    auto got = sessionStore_.Get(r, kSessionName);
    if (got.error) {
      error(w, r, 500, *got.error);
      co_return;
    }
    auto it = got.session->values.find("user_id");
    if (it == got.session->values.end()) {
      error(w, r, 401, errNotAuthenticated);
      co_return;
    }
    const auto* id = std::get_if<std::int64_t>(&it->second);
    if (id == nullptr) {
      error(w, r, 401, errNotAuthenticated);
      co_return;
    }
    auto u = co_await store_.User().Find(*id);
    if (!u) {
      error(w, r, 401, errNotAuthenticated);
      co_return;
    }
    r.context.Set(ctxKeyUser, std::move(*u));
    co_await next(w, r);
  };
}

namespace {

struct credentials {
  std::string Email;
  std::string Password;

  credentials() = default;
  credentials(const credentials&) = delete;
  credentials& operator=(const credentials&) = delete;
  ~credentials() { base::Wipe(Password); }
};

// Decodes the body into `req`, then wipes the body, which holds the
// password as sent.
base::Status readCredentials(http::Request& r, credentials& req) {
  const json::StringField fields[] = {{"email", &req.Email}, {"password", &req.Password}};
  auto st = json::DecodeRecord(r.body, r.body_truncated, "request", fields);
  base::Wipe(r.body);
  return st;
}

}  // namespace

http::Handler server::handleUsersCreate() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    credentials req;
    if (auto st = readCredentials(r, req); !st) {
      error(w, r, 400, st.error());
      co_return;
    }
    model::User u;
    const base::WipeOnExit wipe(u.Password);
    u.Email = std::move(req.Email);
    u.Password = std::move(req.Password);
    if (auto st = co_await store_.User().Create(u); !st) {
      error(w, r, 422, st.error());
      co_return;
    }
    u.Sanitaze();
    respond(w, r, 201, u);
  };
}

http::Handler server::handleSessionCreate() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    credentials req;
    if (auto st = readCredentials(r, req); !st) {
      error(w, r, 400, st.error());
      co_return;
    }
    auto login = co_await lookUpLogin(req.Email);
    if (refuseBannedLogin(w, r, login)) co_return;
    auto& u = login.user;
    if (!u) {
      co_await passwords_->CompareDummy(req.Password);
      co_await settleLogin(req.Email, login, false);
      error(w, r, 401, errIncorrectEmailOrPassword);
      co_return;
    }
    if (!co_await passwords_->Compare(u->EncryptedPassword, req.Password)) {
      co_await settleLogin(req.Email, login, false);
      error(w, r, 401, errIncorrectEmailOrPassword);
      co_return;
    }
    // The password is right: what the attempt counted is taken back whatever
    // the session work below answers.
    co_await settleLogin(req.Email, login, true);
    // A cookie that fails verification (signed under a key no longer in use,
    // altered, expired) is dropped and its empty session filled afresh;
    // without a key no cookie can be issued at all.
    auto got = sessionStore_.Get(r, kSessionName);
    if (got.error && got.error->Is(session::ErrHashKeyNotSet)) {
      error(w, r, 500, *got.error);
      co_return;
    }
    got.session->values["user_id"] = u->ID;
    if (auto st = sessionStore_.Save(r, w, *got.session); !st) {
      error(w, r, 500, st.error());
      co_return;
    }
    co_await rehashPassword(*u, req.Password);
    respond(w, r, 200);
  };
}

awaitable<server::loginCheck> server::lookUpLogin(std::string_view email) {
  loginCheck out;
  if (throttle_ == nullptr) {
    out.user = co_await store_.User().FindByEmail(email);
    co_return out;
  }
  store::LoginLookup found = co_await throttle_->Claim(email);
  out.user = std::move(found.user);
  if (found.claim) {
    out.claim = *found.claim;
  } else if (metrics_ != nullptr) {
    // The lookup failed with it: the login answers 401 as when the database
    // is down, after a comparison with the dummy hash only.
    metrics_->ObserveThrottleError(Metrics::ThrottleOp::kRead);
  }
  co_return out;
}

bool server::refuseBannedLogin(http::ResponseWriter& w, const http::Request& r,
                               const loginCheck& login) {
  if (!login.claim || login.claim->admitted) return false;
  if (metrics_ != nullptr) metrics_->ObserveLoginRefusal();
  w.Header().Set("Retry-After", std::to_string(login.claim->banned_for.count()));
  error(w, r, 429, errTooManyFailedLogins);
  return true;
}

awaitable<void> server::settleLogin(std::string_view email, const loginCheck& login,
                                    bool succeeded) {
  // Unregulated, the claim could not be taken, or it counted nothing.
  if (!login.claim || login.claim->number == 0) co_return;
  if (!succeeded) {
    // Counted already, before the password work.
    if (metrics_ != nullptr) metrics_->ObserveLoginFailure();
    co_return;
  }
  auto st = co_await throttle_->Clear(email, *login.claim);
  if (!st && metrics_ != nullptr) metrics_->ObserveThrottleError(Metrics::ThrottleOp::kWrite);
}

// After a successful login: when the stored hash has another cost than new
// hashes, higher or lower, stores a new hash of the password that was just
// verified, so that a wrong password for this address costs as much as one
// for an address that does not exist. Any failure leaves the stored hash as
// it was and the login as it is.
awaitable<void> server::rehashPassword(const model::User& u, std::string_view verified) {
  if (!passwords_->NeedsRehash(u.EncryptedPassword)) co_return;
  // Only the first 72 bytes of a password take part in its hash, so the new
  // hash matches exactly the passwords that the stored one matched.
  auto hashed = co_await passwords_->Hash(verified.substr(0, password::kMaxPasswordBytes));
  if (!hashed) co_return;
  // The row keeps its hash if it changed since it was read: another login
  // may have re-hashed it already.
  (void)co_await store_.User().UpdateEncryptedPassword(u.ID, u.EncryptedPassword, *hashed);
}

http::Handler server::handleSessionDelete() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    sessionStore_.Expire(w, kSessionName);
    respond(w, r, 204);
    co_return;
  };
}

http::Handler server::handleWhoami() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    const model::User* u = nullptr;
    if (const std::any* v = r.context.Get(ctxKeyUser)) u = std::any_cast<model::User>(v);
    if (u == nullptr) {
      error(w, r, 401, errNotAuthenticated);
      co_return;
    }
    respond(w, r, 200, *u);
  };
}

}  // namespace tallyport
