// POST /users: registration; DELETE /private/user: the user deletes the
// account, giving the password.
#include <utility>

#include "base/wipe.h"
#include "tallyport/handlers/credentials.h"
#include "tallyport/server.h"

namespace tallyport {

using boost::asio::awaitable;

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
    // The store checks every record it creates; a new password must also
    // meet the configured policy, which only registration knows.
    if (auto st = u.Validate(options_.password_policy); !st) {
      error(w, r, 422, st.error());
      co_return;
    }
    if (auto st = co_await store_.User().Create(u); !st) {
      error(w, r, 422, st.error());
      co_return;
    }
    u.Sanitaze();
    respond(w, r, 201, u);
  };
}

http::Handler server::handleUserDelete() {
  return [this](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
    const model::User* u = gateUser(w, r);
    if (u == nullptr) co_return;
    passwordChange req;
    if (!readPasswords(w, r, req, /*with_new=*/false)) co_return;
    if (!co_await verifyCurrentPassword(w, r, *u, req.Password)) co_return;
    if (auto st = co_await store_.User().Delete(u->ID); !st) {
      storeError(w, r, st.error());
      co_return;
    }
    if (metrics_ != nullptr) metrics_->ObserveAccount(Metrics::AccountOp::kDelete);
    sessionStore_.Expire(w, kSessionName);
    respond(w, r, 204);
  };
}

}  // namespace tallyport
