// The route table and the middleware through the server, on an in-memory
// store: cross-origin clients, and, over a real socket with two I/O threads,
// how the replies are framed and the request log names the peer.
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tallyport/handler_test_support.h"
#include "tallyport/metrics.h"

namespace tallyport::handler_test {
namespace {

using boost::asio::awaitable;
using ServerTest = HandlerTest;

// Pages on other origins: with listed origins, a listed page's requests get
// its origin back with credentials, whatever the status, and its preflights
// to the routes are answered, logged and counted like other requests; with
// the default "*" and from other pages, OPTIONS stays the router's 405.
TEST_F(ServerTest, CrossOriginClients) {
  const std::string kPage = "Origin: http://page.example:8080";
  const std::string kAsk = "Access-Control-Request-Method: POST";
  const std::string kListed =
      "Access-Control-Allow-Origin: http://page.example:8080\n"
      "Access-Control-Allow-Credentials: true\nVary: Origin\n";
  const std::string kPreflight =
      "Access-Control-Allow-Headers: Content-Type\n"
      "Access-Control-Max-Age: 600\n";
  struct Case {
    bool listed;  // the server allows kPage; else it has the default "*"
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string cors;  // the reply's Access-Control-* and Vary headers
    bool routed;       // request identifier and log lines
  };
  const Case cases[] = {
      {true,
       "OPTIONS",
       "/users",
       {kPage, kAsk, "Access-Control-Request-Headers: content-type"},
       204,
       kListed + "Access-Control-Allow-Methods: POST\n" + kPreflight,
       true},
      {true,
       "OPTIONS",
       "/sessions",
       {kPage, kAsk, "Access-Control-Request-Headers: content-type"},
       204,
       kListed + "Access-Control-Allow-Methods: POST\n" + kPreflight,
       true},
      // The preflight carries no cookie and does not meet the gate.
      {true,
       "OPTIONS",
       "/private/whoami",
       {kPage, "Access-Control-Request-Method: GET"},
       204,
       kListed + "Access-Control-Allow-Methods: GET\nAccess-Control-Max-Age: 600\n",
       true},
      {true, "GET", "/private/whoami", {kPage}, 401, kListed, true},
      {true, "POST", "/users", {kPage}, 400, kListed, true},
      // Requests that may change state from pages on other origins are
      // refused; the service's own origin (its Host, here 127.0.0.1 on the
      // default port) is not another origin.
      {true, "POST", "/users", {"Origin: http://other.example", kAsk}, 403, "Vary: Origin\n", true},
      {true, "POST", "/sessions", {"Origin: http://other.example"}, 403, "Vary: Origin\n", true},
      {true, "POST", "/users", {"Origin: null"}, 403, "Vary: Origin\n", true},
      {true, "POST", "/users", {"Origin: http://127.0.0.1:8000"}, 403, "Vary: Origin\n", true},
      {true, "POST", "/users", {"Origin: http://127.0.0.1"}, 400, "Vary: Origin\n", true},
      // Behind a TLS proxy: a Host without a port takes the origin's default.
      {true, "POST", "/users", {"Origin: https://127.0.0.1"}, 400, "Vary: Origin\n", true},
      {true,
       "GET",
       "/private/whoami",
       {"Origin: http://other.example"},
       401,
       "Vary: Origin\n",
       true},
      {true, "POST", "/users", {}, 400, "Vary: Origin\n", true},
      {true, "OPTIONS", "/users", {"Origin: http://other.example", kAsk}, 405, "", false},
      {true, "OPTIONS", "/users", {kPage}, 405, "", false},
      {true, "OPTIONS", "/nowhere", {kPage, kAsk}, 404, "", false},
      {true, "GET", "/users", {kPage}, 405, "", false},
      {false, "OPTIONS", "/users", {kPage, kAsk}, 405, "", false},
      {false, "POST", "/users", {kPage}, 400, "Access-Control-Allow-Origin: *\n", true},
      {false,
       "POST",
       "/sessions",
       {"Origin: http://other.example"},
       400,
       "Access-Control-Allow-Origin: *\n",
       true},
  };
  ServerParts listed;
  listed.Build("test-session-key", {}, {.allowed_origins = {"http://page.example:8080"}});
  Metrics metrics;
  listed.srv_->SetMetrics(&metrics);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + ::testing::PrintToString(c.headers));
    ServerParts& parts = c.listed ? listed : *this;
    const std::size_t logged = parts.Log().size();
    Reply r = Serve(*parts.srv_, c.method, c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    std::string cors;
    for (const auto& [name, value] : r.headers) {
      if (name.starts_with("Access-Control-") || name == "Vary") cors += name + ": " + value + "\n";
    }
    EXPECT_EQ(cors, c.cors);
    EXPECT_EQ(r.Header("X-Request-Id").has_value(), c.routed);
    const std::string log = parts.Log().substr(logged);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.routed ? 2 : 0) << log;
    if (c.status == 204) {
      EXPECT_NE(log.find("msg=\"completed 204 No Content in "), std::string::npos) << log;
    }
  }
  const std::string shown = metrics.Render(nullptr);
  for (const char* want : {
           "\ntallyport_http_requests_total{route=\"/users\",status=\"204\"} 1\n",
           "\ntallyport_http_requests_total{route=\"/users\",status=\"405\"} 3\n",
           "\ntallyport_http_requests_total{route=\"/private/whoami\",status=\"204\"} 1\n",
       }) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << "\nin:\n" << shown;
  }
}

// With origins listed, a page on another origin cannot log a browser in by
// posting a form (a text/plain body needs no preflight): the login is
// refused before the handler, with no password check and no cookie. A
// host:port Host matches an origin with that port.
TEST_F(ServerTest, ListedOriginsRefuseLoginsFromOtherPages) {
  ServerParts listed;
  listed.Build("test-session-key", {}, {.allowed_origins = {"http://page.example:8080"}});
  listed.store_.repo.Add("me@example.com", "secret-pw", 4);
  const std::string login = R"({"email":"me@example.com","password":"secret-pw"})";
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{"Origin: http://evil.example", "Content-Type: text/plain"}, 403},
      {{"Origin: http://page.example:8080"}, 200},
      {{}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    Reply r = Serve(*listed.srv_, "POST", "/sessions", login, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Count("Set-Cookie"), c.status == 200 ? 1 : 0);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"cross-origin request refused\"}\n");
      EXPECT_TRUE(r.Header("X-Request-Id").has_value());
    }
  }
  // The service's own origin, named by a Host with a port.
  http::Request own =
      testing::NewRequest("POST", "/sessions", login, {"Origin: http://api.example:8000"});
  own.headers.Set("Host", "API.example:8000");
  Reply r = testing::Record(
      [&](http::ResponseWriter& w, http::Request& q) { return listed.srv_->ServeHTTP(w, q); }, own);
  EXPECT_EQ(r.status, 200);
}

// The service's replies over a real connection with two I/O threads: what
// the connection adds to each (Content-Type, Content-Length) and how the
// request log names the peer.
class ServerOverSocketTest : public ::testing::Test, public ServerParts {
 protected:
  void SetUp() override {
    Build("test-session-key");
    http_ = std::make_unique<http::Server>(
        io_, [this](http::ResponseWriter& w, http::Request& r) { return srv_->ServeHTTP(w, r); },
        http::ServerOptions{});
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").has_value());
    boost::asio::co_spawn(
        io_, [this]() -> awaitable<void> { (void)co_await http_->Serve(); }, boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The listener goes before the context that owns its service; the handler
  // outlives the connections the context still holds.
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    http_.reset();
  }

  Reply Do(std::string_view method, std::string_view target, std::string_view body = "",
           const std::vector<std::string>& headers = {}) {
    auto r = testing::RoundTrip(http_->port(), MakeRequest(method, target, body, headers));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }

  boost::asio::io_context io_{2};
  std::unique_ptr<http::Server> http_;
  std::vector<std::thread> threads_;
};

TEST_F(ServerOverSocketTest, RepliesAreFramedOnTheWire) {
  store_.repo.Add("me@example.com", "secret-pw", password::kDefaultCost);
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string name;
    std::string method, target, body;
    std::vector<std::string> headers;
    int status;
    std::string reply;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {"registered",
       "POST",
       "/users",
       R"({"email":"a@example.com","password":"secret-pw"})",
       {},
       201,
       "{\"id\":2,\"email\":\"a@example.com\"}\n",
       text},
      {"refused registration",
       "POST",
       "/users",
       "{}",
       {},
       422,
       "{\"error\":\"email: cannot be blank; password: cannot be blank.\"}\n",
       text},
      {"unreadable body", "POST", "/users", "", {}, 400, "{\"error\":\"EOF\"}\n", text},
      {"login",
       "POST",
       "/sessions",
       R"({"email":"me@example.com","password":"secret-pw"})",
       {},
       200,
       "",
       std::nullopt},
      {"gate",
       "GET",
       "/private/whoami",
       "",
       {"Origin: http://x.example"},
       401,
       "{\"error\":\"not authenticated\"}\n",
       text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(c.reply.size()));
    EXPECT_EQ(r.Header("X-Request-Id").value_or("").size(), 36u);
  }
}

TEST_F(ServerOverSocketTest, RequestLogLines) {
  Reply r = Do("POST", "/users?x=\"1\"", "{}");
  ASSERT_EQ(r.status, 422);
  std::string id = r.Header("X-Request-Id").value_or("");
  Do("GET", "/nothing");  // router replies are not logged
  Do("GET", "/users");

  std::string log = Log();
  const std::regex line(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info msg="([^"\\]|\\.)*" remote_addr="127\.0\.0\.1:\d+" request_id=[0-9a-f-]{36}\n)re");
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < log.size();) {
    std::size_t e = log.find('\n', p);
    lines.push_back(log.substr(p, e - p + 1));
    p = e + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(l.find("request_id=" + id + "\n"), std::string::npos) << l;
  }
  EXPECT_NE(lines[0].find(R"(msg="started POST /users?x=\"1\"")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(msg="completed 422 Unprocessable Entity in )"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace tallyport::handler_test
