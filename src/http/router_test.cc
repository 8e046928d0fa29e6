/*
 * Checks the router and the CORS helpers by running handlers synchronously and comparing status,
 * sent headers, body and a trace string. The RouterTest fixture builds one route table whose Trace
 * middleware and Reply handlers append their names to trace_, so each case shows which wrappers
 * ran and in what order. Its Serve helper parses the target, adds Origin headers and clears the
 * trace before each request. The CorsTest cases call AllowOrigins, Cors and CheckOrigin directly,
 * without a router.
 */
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

// One request's result: status and body as written, sent headers as Dump text, and the trace left
// by the fixture's middleware and handlers.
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
  // AllowOrigins is installed after Trace("root"), so it sits inside it. It adds no trace of its
  // own, which is why traces begin root> and never name it.
  RouterTest() {
    router_.Use(Trace("root"));
    router_.Use(AllowOrigins({"*"}));
    router_.Handle("/users", {"POST"}, Reply("users"));
    router_.Handle("/sessions", {"POST"}, Reply("sessions"));
    // The sub-router's routes get the full /private prefix, and its gate middleware runs inside
    // the root's, so GET /private/whoami traces root>gate>whoami.
    Router& priv = router_.PathPrefix("/private");
    priv.Use(Trace("gate"));
    priv.Handle("/whoami", {"GET"}, Reply("whoami"));
  }

  // Captures this to reach trace_, so the middleware must not outlive the fixture. The name and >
  // are appended before next runs, so a trace lists wrappers outermost first.
  Middleware Trace(std::string name) {
    return [this, name](Handler next) -> Handler {
      return [this, name, next](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        trace_ += name + ">";
        co_await next(w, r);
      };
    };
  }

  // Ends a chain: appends its name with no separator, writes 200 and echoes the name as the body.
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
    // Each entry becomes its own Origin header, in list order, which the cases with two values
    // rely on.
    for (auto& o : origins) req.headers.Add("Origin", o);
    ResponseWriter w;
    // Cleared per request, so each Outcome holds only that request's trace.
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
  // Columns: method, target, Origin values, then the expected status, sent headers, body and
  // trace. Every 301, 404 and 405 row expects an empty trace, meaning no middleware ran. /%75sers
  // reaches /users, but /users%2F is a 404, so the escaped slash stays inside the segment.
  // //%5Cevil.com redirects to a path with one leading slash. An absolute-form target keeps its
  // scheme and host in Location.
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
  // Two POST routes on /x: Find stops at the first full match in registration order, so
  // post-second never runs.
  router.Handle("/x", {"POST"}, Reply("post-first"));
  router.Handle("/x", {"POST"}, Reply("post-second"));
  router.Handle("/any", {}, Reply("any"));
  // Installed after the routes, yet Rebuild recomposes them, so every trace below still begins
  // late>.
  router.Use(Trace("late"));
  Router& sub = router.PathPrefix("/p");
  sub.Handle("/y", {"GET"}, Reply("sub"));
  // A sub-router's middleware added after its route still wraps /p/y, inside late.
  sub.Use(Trace("sub-late"));

  EXPECT_EQ(Serve(router, "POST", "/x").trace, "late>post-first");
  EXPECT_EQ(Serve(router, "GET", "/x").trace, "late>get");
  // An empty method list accepts any method token, even a nonstandard one.
  EXPECT_EQ(Serve(router, "BREW", "/any").trace, "late>any");
  EXPECT_EQ(Serve(router, "GET", "/p/y").trace, "late>sub-late>sub");
  EXPECT_EQ(Serve(router, "PUT", "/x").status, 405);
  // The sub-router's path-only match comes back to the root as a 405.
  EXPECT_EQ(Serve(router, "PUT", "/p/y").status, 405);
  // /p/z begins with the prefix but names no route, so the sub-router reports no match and the
  // root answers 404.
  EXPECT_EQ(Serve(router, "GET", "/p/z").status, 404);
}

// Requests to a known path with a method no route serves, taken over from
// the 405 when accepted: they run the root's middleware only, with the
// methods served on the path.
TEST_F(RouterTest, UnservedMethods) {
  Router router;
  router.Use(Trace("root"));
  router.Handle("/x", {"GET"}, Reply("get"));
  // Lists GET again: /x's unserved list keeps each method once, in first-registered order, giving
  // GET;POST;.
  router.Handle("/x", {"POST", "GET"}, Reply("post"));
  router.Handle("/any", {}, Reply("any"));
  Router& sub = router.PathPrefix("/p");
  sub.Use(Trace("gate"));
  sub.Handle("/y", {"GET"}, Reply("sub"));
  // Accepts only OPTIONS, compared exactly. make joins the served methods with a semicolon after
  // each and answers 204 with that list as the body.
  router.HandleUnservedMethods([](const Request& r) { return r.method == "OPTIONS"; },
                               [this](std::vector<std::string> methods) -> Handler {
                                 std::string list;
                                 for (const auto& m : methods) list += m + ";";
                                 return [this, list](ResponseWriter& w,
                                                     Request&) -> asio::awaitable<void> {
                                   trace_ += "unserved";
                                   w.WriteHeader(204);
                                   w.Write(list);
                                   co_return;
                                 };
                               });
  // Registered after the hook, and still covered.
  sub.Handle("/z", {"DELETE"}, Reply("late"));

  struct Case {
    std::string method;
    std::string_view target;
    int status;
    std::string_view body;
    std::string_view trace;
  };
  // OPTIONS /p/y traces root>unserved without gate, because the unserved chain skips the
  // sub-router's middleware. PUT /x stays 405 because accepts is false. OPTIONS /any fully matches
  // its any-method route. OPTIONS /p is 404 because a prefix is not a route. //x redirects before
  // any matching.
  const Case cases[] = {
      {"OPTIONS", "/x", 204, "GET;POST;", "root>unserved"},
      {"OPTIONS", "/p/y", 204, "GET;", "root>unserved"},
      {"OPTIONS", "/p/z", 204, "DELETE;", "root>unserved"},
      {"PUT", "/x", 405, "", ""},
      {"OPTIONS", "/any", 200, "any", "root>any"},
      {"OPTIONS", "/nowhere", 404, "404 page not found\n", ""},
      {"OPTIONS", "/p", 404, "404 page not found\n", ""},
      {"OPTIONS", "//x", 301, "", ""},
      {"GET", "/p/y", 200, "sub", "root>gate>sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::string(c.target));
    Outcome got = Serve(router, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.trace, c.trace);
  }
}

// The inner handler records the headers set by the time it runs, then answers 401. The sent
// headers must equal that record, so AllowOrigins sets everything before calling in, adds nothing
// afterwards and keeps the inner status.
TEST(CorsTest, HeadersAreSetBeforeTheInnerHandlerRuns) {
  constexpr std::string_view kVary = "Vary: Origin\n";
  const std::string kListedA =
      "Access-Control-Allow-Origin: http://a.example\nAccess-Control-Allow-Credentials: true\n";
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> origins;
    std::string want;  // the reply's headers
  };
  // With *, a single non-empty Origin gets * and no Vary; a listed origin is echoed with
  // credentials and Vary: Origin. The rows show the first Origin value deciding: an empty first
  // value hides a listed second one, and a listed first value wins over an unlisted second.
  // Matching is exact, case and trailing slash included. An empty allow list sets nothing.
  const Case cases[] = {
      {{"*"}, {"http://a.example"}, "Access-Control-Allow-Origin: *\n"},
      {{"http://b.example", "*"}, {"http://a.example"}, "Access-Control-Allow-Origin: *\n"},
      {{"*"}, {}, ""},
      {{"*"}, {""}, ""},
      {{"*"}, {"", "http://a.example"}, ""},
      {{"http://b.example", "http://a.example"}, {"http://a.example"}, kListedA + "Vary: Origin\n"},
      {{"http://a.example"}, {"http://a.example", "http://c.example"}, kListedA + "Vary: Origin\n"},
      // Another origin, or none, reads a reply that does not name it; the
      // reply still depends on Origin.
      {{"http://a.example"}, {"http://c.example"}, std::string(kVary)},
      {{"http://a.example"}, {"http://A.example"}, std::string(kVary)},
      {{"http://a.example"}, {"http://a.example/"}, std::string(kVary)},
      {{"http://a.example"}, {"null"}, std::string(kVary)},
      {{"http://a.example"}, {}, std::string(kVary)},
      {{"http://a.example"}, {"", "http://a.example"}, std::string(kVary)},
      {{}, {"http://a.example"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.allowed) + " " + ::testing::PrintToString(c.origins));
    std::string seen_inside;
    Handler inner = [&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      seen_inside = Dump(w.Header());
      w.WriteHeader(401);
      co_return;
    };
    // AllowOrigins returns middleware; applying it to inner yields the wrapped handler, with no
    // router involved.
    Handler h = AllowOrigins(c.allowed)(inner);
    Request req;
    for (const auto& o : c.origins) req.headers.Add("Origin", o);
    ResponseWriter w;
    testing::RunSync(h(w, req));
    EXPECT_EQ(seen_inside, c.want);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(Dump(w.sent_header()), c.want);
  }
}

TEST(CorsTest, Preflight) {
  const Cors listed({"http://a.example", "http://b.example:8080"});
  struct Case {
    std::string name;
    const Cors* cors;
    std::string method;
    std::vector<std::string> headers;  // "Name: value"
    bool preflight;
    std::string reply;  // the handler's headers, for a preflight
  };
  const Cors any({"*"});
  const std::string kA =
      "Access-Control-Allow-Origin: http://a.example\n"
      "Access-Control-Allow-Credentials: true\nVary: Origin\n"
      "Access-Control-Allow-Methods: POST, DELETE\n";
  const std::string kMaxAge = "Access-Control-Max-Age: 600\n";
  // Each preflight reply lists the methods passed to Preflight, POST and DELETE, whatever method
  // was asked. It grants Content-Type, matched regardless of case and named once, across several
  // header lines with empty items and tabs. It grants none of authorization, x-token or
  // x-content-type. A preflight needs OPTIONS in exact case, a non-empty
  // Access-Control-Request-Method, a listed first Origin and a Cors that does not allow every
  // origin.
  const Case cases[] = {
      {"json body",
       &listed,
       "OPTIONS",
       {"Origin: http://a.example", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: content-type"},
       true,
       kA + "Access-Control-Allow-Headers: Content-Type\n" + kMaxAge},
      {"no headers asked",
       &listed,
       "OPTIONS",
       {"Origin: http://a.example", "Access-Control-Request-Method: DELETE"},
       true,
       kA + kMaxAge},
      // The method asked for is not served: the list says what is, and the
      // browser refuses.
      {"unserved method",
       &listed,
       "OPTIONS",
       {"Origin: http://a.example", "Access-Control-Request-Method: PUT"},
       true,
       kA + kMaxAge},
      {"headers granted in part, once each, over several lines",
       &listed,
       "OPTIONS",
       {"Origin: http://a.example", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: x-token, CONTENT-TYPE",
        "Access-Control-Request-Headers: ,\tcontent-type ,authorization"},
       true,
       kA + "Access-Control-Allow-Headers: Content-Type\n" + kMaxAge},
      {"no header granted",
       &listed,
       "OPTIONS",
       {"Origin: http://a.example", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: authorization, x-content-type"},
       true,
       kA + kMaxAge},
      {"second origin with its port",
       &listed,
       "OPTIONS",
       {"Origin: http://b.example:8080", "Access-Control-Request-Method: POST"},
       true,
       "Access-Control-Allow-Origin: http://b.example:8080\n"
       "Access-Control-Allow-Credentials: true\nVary: Origin\n"
       "Access-Control-Allow-Methods: POST, DELETE\n" +
           kMaxAge},
      {"no request method", &listed, "OPTIONS", {"Origin: http://a.example"}, false, ""},
      {"empty request method",
       &listed,
       "OPTIONS",
       {"Origin: http://a.example", "Access-Control-Request-Method: "},
       false,
       ""},
      {"origin not listed",
       &listed,
       "OPTIONS",
       {"Origin: http://c.example", "Access-Control-Request-Method: POST"},
       false,
       ""},
      {"origin listed only as the second value",
       &listed,
       "OPTIONS",
       {"Origin: http://c.example", "Origin: http://a.example",
        "Access-Control-Request-Method: POST"},
       false,
       ""},
      {"no origin", &listed, "OPTIONS", {"Access-Control-Request-Method: POST"}, false, ""},
      {"not OPTIONS",
       &listed,
       "POST",
       {"Origin: http://a.example", "Access-Control-Request-Method: POST"},
       false,
       ""},
      {"lower-case options",
       &listed,
       "options",
       {"Origin: http://a.example", "Access-Control-Request-Method: POST"},
       false,
       ""},
      {"any origin answers none",
       &any,
       "OPTIONS",
       {"Origin: http://a.example", "Access-Control-Request-Method: POST"},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    for (const std::string& h : c.headers) {
      // Splits at the first colon and skips the colon and one space, so
      // "Access-Control-Request-Method: " yields an empty value.
      const std::size_t colon = h.find(':');
      req.headers.Add(h.substr(0, colon), h.substr(colon + 2));
    }
    // ASSERT ends the test at the first wrong classification instead of going on to check a reply.
    ASSERT_EQ(c.cors->IsPreflight(req), c.preflight);
    if (!c.preflight) continue;
    ResponseWriter w;
    // Preflight takes the served methods and returns a handler, which must answer 204 with an
    // empty body.
    testing::RunSync(c.cors->Preflight({"POST", "DELETE"})(w, req));
    EXPECT_EQ(w.status(), 204);
    EXPECT_EQ(Dump(w.sent_header()), c.reply);
    EXPECT_EQ(w.body(), "");
  }
}

TEST(CorsTest, CheckOrigin) {
  // An error quotes the input, then adds this suffix; a default port gets its own message instead.
  const std::string kNotOrigin = " is not an origin (scheme://host[:port], lower case, no path)";
  const std::pair<std::string, std::string> cases[] = {
      {"http://a.example", ""},
      {"https://app.example.com:8443", ""},
      {"http://127.0.0.1:1", ""},
      {"http://[::1]:65535", ""},
      {"http://localhost:80",
       "\"http://localhost:80\" names the default port, which browsers "
       "leave out"},
      {"https://a.example:443",
       "\"https://a.example:443\" names the default port, which "
       "browsers leave out"},
      {"https://a.example:80", ""},
      {"chrome-extension://abcdefghij", ""},
      {"", "\"\"" + kNotOrigin},
      {"*", "\"*\"" + kNotOrigin},
      {"null", "\"null\"" + kNotOrigin},
      {"a.example", "\"a.example\"" + kNotOrigin},
      {"//a.example", "\"//a.example\"" + kNotOrigin},
      {"http://", "\"http://\"" + kNotOrigin},
      {"http://a.example/", "\"http://a.example/\"" + kNotOrigin},
      {"http://a.example/app", "\"http://a.example/app\"" + kNotOrigin},
      {"http://a.example?x", "\"http://a.example?x\"" + kNotOrigin},
      {"HTTP://a.example", "\"HTTP://a.example\"" + kNotOrigin},
      {"http://A.example", "\"http://A.example\"" + kNotOrigin},
      {"http://user@a.example", "\"http://user@a.example\"" + kNotOrigin},
      {"http://a.example:", "\"http://a.example:\"" + kNotOrigin},
      {"http://a.example:0", "\"http://a.example:0\"" + kNotOrigin},
      {"http://a.example:080", "\"http://a.example:080\"" + kNotOrigin},
      {"http://a.example:65536", "\"http://a.example:65536\"" + kNotOrigin},
      {"http://a.example:8080:1", "\"http://a.example:8080:1\"" + kNotOrigin},
      {"http://[::1", "\"http://[::1\"" + kNotOrigin},
      {"http://[]", "\"http://[]\"" + kNotOrigin},
      {" http://a.example", "\" http://a.example\"" + kNotOrigin},
      {"http://\xC3\xA9.example", "\"http://\xC3\xA9.example\"" + kNotOrigin},
  };
  for (const auto& [origin, want] : cases) {
    SCOPED_TRACE(origin);
    const base::Status st = CheckOrigin(origin);
    // A status holding a value is success, compared here as an empty message.
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), want);
  }
}

}  // namespace
}  // namespace tallyport::http
