// The middleware of the chain: the request identifier, the request log, the
// refusal of cross-origin writes and the authentication gate.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"
#include "base/random.h"
#include "http/cors.h"
#include "tallyport/server.h"

namespace tallyport {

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
  return
      [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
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

namespace {

// The session generation a cookie's values carry: 0 when they carry none (a
// cookie issued before account management), -1 when it is not an integer,
// which no user's generation equals.
std::int64_t SessionGenerationOf(const session::Values& values) {
  auto it = values.find(std::string(kSessionGenerationKey));
  if (it == values.end()) return 0;
  const auto* generation = std::get_if<std::int64_t>(&it->second);
  return generation != nullptr ? *generation : -1;
}

}  // namespace

http::Handler server::authenticateUser(http::Handler next) {
  return
      [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> awaitable<void> {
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
        if (!u || (options_.account_management &&
                   SessionGenerationOf(got.session->values) != u->SessionGeneration)) {
          error(w, r, 401, errNotAuthenticated);
          co_return;
        }
        r.context.Set(ctxKeyUser, std::move(*u));
        co_await next(w, r);
      };
}

}  // namespace tallyport
