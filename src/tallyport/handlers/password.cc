// PUT /private/password: the user changes the password, giving the current
// one; every other session of the user ends.
#include <string>

#include "model/password_policy.h"
#include "password/bcrypt.h"
#include "tallyport/handlers/credentials.h"
#include "tallyport/server.h"

namespace tallyport {

using boost::asio::awaitable;

http::Handler server::handlePasswordChange() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    const model::User* u = gateUser(w, r);
    if (u == nullptr) co_return;
    passwordChange req;
    if (!readPasswords(w, r, req, /*with_new=*/true)) co_return;
    model::ValidationErrors invalid;
    model::ValidateNewPassword(invalid, "new_password", req.NewPassword, u->Email,
                               options_.password_policy);
    if (!invalid.empty()) {
      error(w, r, 422, base::Error(invalid.Text()));
      co_return;
    }
    // What the hasher refuses, as at registration, but before any password
    // work.
    if (req.NewPassword.size() > password::kMaxPasswordBytes) {
      error(w, r, 422, base::Error(std::string(password::kErrPasswordTooLong)));
      co_return;
    }
    if (!co_await verifyCurrentPassword(w, r, *u, req.Password)) co_return;
    auto hashed = co_await passwords_->Hash(req.NewPassword);
    if (!hashed) {
      error(w, r, 422, hashed.error());
      co_return;
    }
    auto generation = co_await store_.User().ChangePassword(u->ID, *hashed);
    if (!generation) {
      storeError(w, r, generation.error());
      co_return;
    }
    if (metrics_ != nullptr) metrics_->ObserveAccount(Metrics::AccountOp::kPasswordChange);
    // The session this request came with was revoked with the others; the
    // reply carries one of the new generation.
    auto got = sessionStore_.Get(r, kSessionName);
    got.session->values[std::string(kSessionGenerationKey)] = *generation;
    if (auto st = sessionStore_.Save(r, w, *got.session); !st) {
      error(w, r, 500, st.error());
      co_return;
    }
    respond(w, r, 204);
  };
}

}  // namespace tallyport
