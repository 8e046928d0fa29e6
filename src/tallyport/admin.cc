/*
 * Builds the admin router once, in the constructor, mapping three paths to handlers that write
 * plain-text replies the client must not cache; ServeHTTP only forwards to that router. /readyz
 * reads the draining flag first and only then pings the pool within kReadinessBound, putting the
 * ping's error text in its 503 body. /metrics renders the shared Metrics with the pool and the
 * public listener, which may be null.
 */
#include "tallyport/admin.h"

namespace tallyport {
namespace {

using boost::asio::awaitable;

// Every plain reply is marked no-store, so a prober or a proxy never answers from a stale cached
// status.
void Plain(http::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(code);
  w.Write(text);
}

}  // namespace

AdminHandler::AdminHandler(const Metrics& metrics, pg::Pool& pool, const http::Server* listener)
    : metrics_(metrics), pool_(pool), listener_(listener) {
  router_.Handle("/healthz", {"GET", "HEAD"},
                 [](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
                   Plain(w, 200, "ok\n");
                   co_return;
                 });
  router_.Handle("/readyz", {"GET", "HEAD"},
                 [this](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
                   // The flag is read before the ping, so a draining service answers 503 at once
                   // without taking a pool connection.
                   if (draining_.load()) {
                     Plain(w, 503, "shutting down\n");
                     co_return;
                   }
                   // A failed or slow ping becomes 503 with its error text; the bound keeps the
                   // probe prompt while the database hangs.
                   base::Status ping = co_await pool_.PingWithin(kReadinessBound);
                   if (!ping) {
                     Plain(w, 503, ping.error().Text() + "\n");
                     co_return;
                   }
                   Plain(w, 200, "ok\n");
                 });
  router_.Handle("/metrics", {"GET", "HEAD"},
                 [this](http::ResponseWriter& w, http::Request&) -> awaitable<void> {
                   w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
                   w.Header().Set("Cache-Control", "no-store");
                   w.WriteHeader(200);
                   // The pool and the listener are passed by pointer each time, so the gauges show
                   // their state at the moment of the scrape.
                   w.Write(metrics_.Render(&pool_, listener_));
                   co_return;
                 });
}

awaitable<void> AdminHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  return router_.Serve(w, r);
}

}  // namespace tallyport
