// POST /sessions, login, with the login throttle and the re-hash of a
// verified password; DELETE /sessions, logout.
#include <string>
#include <utility>

#include "password/bcrypt.h"
#include "tallyport/handlers/credentials.h"
#include "tallyport/server.h"

namespace tallyport {

using boost::asio::awaitable;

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
    if (options_.account_management) {
      got.session->values[std::string(kSessionGenerationKey)] = u->SessionGeneration;
    }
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

awaitable<bool> server::verifyCurrentPassword(http::ResponseWriter& w, const http::Request& r,
                                              const model::User& u, std::string_view password) {
  // Unregulated, the gate's row is the one to check; regulated, the claim
  // reads the row afresh with the attempt, and the gate's stands in only
  // when the user is gone since.
  loginCheck login{.user = u, .claim = std::nullopt};
  if (throttle_ != nullptr) {
    login = co_await lookUpLogin(u.Email);
    // A guess that could not be counted is not compared: the caller holds a
    // session, and the ban must not lapse while the claims fail.
    if (!login.claim) {
      error(
          w, r, 500,
          login.user ? base::Error("the login attempt could not be counted") : login.user.error());
      co_return false;
    }
  }
  if (refuseBannedLogin(w, r, login)) co_return false;
  const std::string& hash =
      login.user && login.user->ID == u.ID ? login.user->EncryptedPassword : u.EncryptedPassword;
  const bool right = co_await passwords_->Compare(hash, password);
  co_await settleLogin(u.Email, login, right);
  if (!right) error(w, r, 403, errIncorrectPassword);
  co_return right;
}

// DELETE /private/sessions: signs the user out everywhere.
http::Handler server::handleSessionsRevoke() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    const model::User* u = gateUser(w, r);
    if (u == nullptr) co_return;
    if (auto revoked = co_await store_.User().RevokeSessions(u->ID); !revoked) {
      storeError(w, r, revoked.error());
      co_return;
    }
    if (metrics_ != nullptr) metrics_->ObserveAccount(Metrics::AccountOp::kRevokeSessions);
    sessionStore_.Expire(w, kSessionName);
    respond(w, r, 204);
  };
}

http::Handler server::handleSessionDelete() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    sessionStore_.Expire(w, kSessionName);
    respond(w, r, 204);
    co_return;
  };
}

}  // namespace tallyport
