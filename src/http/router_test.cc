#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/cors.h"
#include "http/url.h"
#include "testing/run_sync.h"

namespace tallyport::http {
namespace {

namespace asio = boost::asio;

// "Name: value\n" per header, in order.
std::string Dump(const Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers.All()) out += name + ": " + value + "\n";
  return out;
}

struct Outcome {
  int status = 0;
  std::string headers;
  std::string body;
  std::string trace;
};

// The route table of the service: two POST routes on the root, a "/private"
// sub-router with its own middleware and one GET route. Middleware and
// handlers append their names to a trace.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Use(Trace("root"));
    router_.Use(AllowOrigins({"*"}));
    router_.Handle("/users", {"POST"}, Reply("users"));
    router_.Handle("/sessions", {"POST"}, Reply("sessions"));
    Router& priv = router_.PathPrefix("/private");
    priv.Use(Trace("gate"));
    priv.Handle("/whoami", {"GET"}, Reply("whoami"));
  }

  Middleware Trace(std::string name) {
    return [this, name](Handler next) -> Handler {
      return [this, name, next](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        trace_ += name + ">";
        co_await next(w, r);
      };
    };
  }

  Handler Reply(std::string name) {
    return [this, name](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      trace_ += name;
      w.WriteHeader(200);
      w.Write(name);
      co_return;
    };
  }

  Outcome Serve(const Router& router, std::string method, std::string_view target,
                std::vector<std::string> origins = {}) {
    Request req;
    req.method = std::move(method);
    req.target = std::string(target);
    EXPECT_TRUE(ParseRequestTarget(target, req)) << target;
    for (auto& o : origins) req.headers.Add("Origin", o);
    ResponseWriter w;
    trace_.clear();
    testing::RunSync(router.Serve(w, req));
    return {w.status(), Dump(w.sent_header()), w.body(), trace_};
  }

  Router router_;
  std::string trace_;
};

constexpr std::string_view kNotFoundHeaders =
    "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";

TEST_F(RouterTest, Dispatch) {
  struct Case {
    std::string method;
    std::string_view target;
    std::vector<std::string> origins;
    int status;
    std::string_view headers;
    std::string_view body;
    std::string_view trace;
  };
  const Case cases[] = {
      {"POST", "/users", {}, 200, "", "users", "root>users"},
      {"POST", "/sessions", {}, 200, "", "sessions", "root>sessions"},
      {"GET", "/private/whoami", {}, 200, "", "whoami", "root>gate>whoami"},
      {"POST", "/%75sers", {}, 200, "", "users", "root>users"},
      {"POST",
       "/users",
       {"http://a.example"},
       200,
       "Access-Control-Allow-Origin: *\n",
       "users",
       "root>users"},
      {"GET", "/private/whoami", {""}, 200, "", "whoami", "root>gate>whoami"},
      {"GET", "/private/whoami", {"", "http://a.example"}, 200, "", "whoami", "root>gate>whoami"},
      // Unknown paths: 404, no middleware.
      {"POST", "/users/", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      {"POST", "/users%2F", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      {"GET", "/Private/whoami", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      {"GET", "/private", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      {"GET", "/private/", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      {"GET", "/private/whoami/", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      {"GET", "/privatewhoami", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      {"GET", "/", {}, 404, kNotFoundHeaders, "404 page not found\n", ""},
      // Known path, other method: 405 with nothing set, no middleware.
      {"GET", "/users", {"http://a.example"}, 405, "", "", ""},
      {"OPTIONS", "/users", {"http://a.example"}, 405, "", "", ""},
      {"post", "/users", {}, 405, "", "", ""},
      {"HEAD", "/private/whoami", {}, 405, "", "", ""},
      {"POST", "/private/whoami", {}, 405, "", "", ""},
      // Unclean paths: 301 to the clean, escaped path plus the query.
      {"POST", "//users", {}, 301, "Location: /users\n", "", ""},
      {"POST", "/users/../sessions", {}, 301, "Location: /sessions\n", "", ""},
      {"GET", "//private//whoami?a=1", {}, 301, "Location: /private/whoami?a=1\n", "", ""},
      {"GET", "/private/./whoami?", {}, 301, "Location: /private/whoami?\n", "", ""},
      {"GET", "//%5Cevil.com", {}, 301, "Location: /%5Cevil.com\n", "", ""},
      {"GET", "//a%20b/%3F", {}, 301, "Location: /a%20b/%3F\n", "", ""},
      {"GET", "*", {}, 301, "Location: /%2A\n", "", ""},
      {"GET",
       "http://example.com//users?x=1",
       {},
       301,
       "Location: http://example.com/users?x=1\n",
       "",
       ""},
      {"GET", "http://example.com", {}, 301, "Location: http://example.com/\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::string(c.target));
    Outcome got = Serve(router_, c.method, c.target, c.origins);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.trace, c.trace);
  }
}

TEST_F(RouterTest, FirstFullMatchWinsAndLaterMiddlewareStillWraps) {
  Router router;
  router.Handle("/x", {"GET"}, Reply("get"));
  router.Handle("/x", {"POST"}, Reply("post-first"));
  router.Handle("/x", {"POST"}, Reply("post-second"));
  router.Handle("/any", {}, Reply("any"));
  router.Use(Trace("late"));
  Router& sub = router.PathPrefix("/p");
  sub.Handle("/y", {"GET"}, Reply("sub"));
  sub.Use(Trace("sub-late"));

  EXPECT_EQ(Serve(router, "POST", "/x").trace, "late>post-first");
  EXPECT_EQ(Serve(router, "GET", "/x").trace, "late>get");
  EXPECT_EQ(Serve(router, "BREW", "/any").trace, "late>any");
  EXPECT_EQ(Serve(router, "GET", "/p/y").trace, "late>sub-late>sub");
  EXPECT_EQ(Serve(router, "PUT", "/x").status, 405);
  EXPECT_EQ(Serve(router, "PUT", "/p/y").status, 405);
  EXPECT_EQ(Serve(router, "GET", "/p/z").status, 404);
}

TEST(AllowOriginsTest, SetsHeaderBeforeTheInnerHandlerRuns) {
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> origins;
    std::string_view want;  // "" for no header
  };
  const Case cases[] = {
      {{"*"}, {"http://a.example"}, "*"},
      {{"http://b.example", "*"}, {"http://a.example"}, "*"},
      {{"*"}, {}, ""},
      {{"*"}, {""}, ""},
      {{"*"}, {"", "http://a.example"}, ""},
      {{"http://a.example", "http://b.example"}, {"http://b.example"}, "http://b.example"},
      {{"http://a.example"}, {"http://c.example"}, ""},
      {{"http://a.example"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string seen_inside;
    Handler inner = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      seen_inside = std::string(w.Header().Get("Access-Control-Allow-Origin"));
      w.WriteHeader(401);
      co_return;
    };
    Handler h = AllowOrigins(c.allowed)(inner);
    Request req;
    for (const auto& o : c.origins) req.headers.Add("Origin", o);
    ResponseWriter w;
    testing::RunSync(h(w, req));
    EXPECT_EQ(seen_inside, c.want);
    EXPECT_EQ(w.status(), 401);
    std::string want_headers =
        c.want.empty() ? "" : "Access-Control-Allow-Origin: " + std::string(c.want) + "\n";
    EXPECT_EQ(Dump(w.sent_header()), want_headers);
  }
}

}  // namespace
}  // namespace tallyport::http
