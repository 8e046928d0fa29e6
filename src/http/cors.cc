#include "http/cors.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace tallyport::http {
namespace {

struct CorsState {
  bool allow_any = false;
  std::vector<std::string> origins;
  Handler next;
};

void SetAllowOrigin(const CorsState& state, ResponseWriter& w, const Request& r) {
  std::string_view origin = r.headers.Get("Origin");
  if (origin.empty()) return;
  if (state.allow_any) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
  } else if (std::find(state.origins.begin(), state.origins.end(), origin) != state.origins.end()) {
    w.Header().Set("Access-Control-Allow-Origin", std::string(origin));
  }
}

// The state is held by value so the coroutine keeps it alive on its own.
boost::asio::awaitable<void> ServeCors(std::shared_ptr<const CorsState> state, ResponseWriter& w,
                                       Request& r) {
  SetAllowOrigin(*state, w, r);
  co_await state->next(w, r);
}

}  // namespace

Middleware AllowOrigins(std::vector<std::string> origins) {
  bool allow_any = std::find(origins.begin(), origins.end(), "*") != origins.end();
  if (allow_any) origins = {"*"};
  return [allow_any, origins = std::move(origins)](Handler next) -> Handler {
    auto state = std::make_shared<CorsState>();
    state->allow_any = allow_any;
    state->origins = origins;
    state->next = std::move(next);
    return [state = std::shared_ptr<const CorsState>(std::move(state))](
               ResponseWriter& w, Request& r) { return ServeCors(state, w, r); };
  };
}

}  // namespace tallyport::http
