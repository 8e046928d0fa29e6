// Hostile and malformed requests against the running tallyport binary: each
// gets its exact error reply, the process survives, and a plain request on a
// new connection is served afterwards. A flood of unfinished heads beside
// well-behaved clients: the bounds on connections and request memory hold,
// and the well-behaved clients are served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace tallyport {
namespace {

using testing::Conn;
using testing::Error;
using testing::MakeRequest;
using testing::Metric;
using testing::Reply;
using namespace std::string_literals;
using namespace std::chrono_literals;

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kTooLarge = "{\"error\":\"http: request body too large\"}\n";

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Chunked(std::string_view target, std::string_view chunks) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::Env("TALLYPORT_TEST_DSN").empty()) << "run under scripts/with-test-db";
  }

  // Starts the service with an admin listener and `extra` appended to its
  // configuration.
  void StartService(const std::string& extra = "") {
    ASSERT_TRUE(launcher_.Start(main_, {.admin = true, .extra = extra})) << main_.Log();
    port_ = main_.port;
    admin_ = main_.admin;
  }

  // Serves a plain request on a new connection.
  void ExpectStillServing() {
    auto r = testing::RoundTrip(port_, MakeRequest("GET", "/nothing", ""));
    ASSERT_TRUE(r) << "no reply after the hostile request";
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, kNotFound);
    EXPECT_TRUE(main_.process.Running());
  }

  testing::Launcher launcher_;
  testing::Instance main_;
  int port_ = 0;
  int admin_ = 0;
};

TEST_F(HostileTest, EachGetsItsReplyAndTheServiceGoesOn) {
  StartService();
  const std::string tag = "hostile" + std::to_string(::getpid());
  const std::string big_header(std::size_t{1} << 20, 'a');
  // With Host, 1,000 and 1,001 fields.
  const std::vector<std::string> fields_999(999, "a: b");
  const std::vector<std::string> fields_1000(1000, "a: b");
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
    bool closes;              // the server ends the connection after the reply
    bool half_close = false;  // the client shuts its sending side after the request
  };
  const std::vector<Case> cases = {
      // Framing the parser refuses: a plain 400 and the connection closed.
      {"garbage request line", "\x01\x02garbage\r\n\r\n", 400, "400 Bad Request", true},
      {"not HTTP", "hello world\r\n\r\n", 400, "400 Bad Request", true},
      {"bad method byte", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request", true},
      {"unknown version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400, "400 Bad Request", true},
      {"NUL in the target", "GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, "400 Bad Request", true},
      {"NUL in the method", "G\0T / HTTP/1.1\r\nHost: x\r\n\r\n"s, 400, "400 Bad Request", true},
      {"NUL in a header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400, "400 Bad Request",
       true},
      {"control byte in a header name",
       "GET / HTTP/1.1\r\nHost: x\r\nX\x01"
       "A: a\r\n\r\n",
       400, "400 Bad Request", true},
      {"bare line feeds", "GET /nothing HTTP/1.1\nHost: x\n\n", 400, "400 Bad Request", true},
      {"chunk size not hex", Chunked("/users", "zz\r\nabc\r\n0\r\n\r\n"), 400, "400 Bad Request",
       true},
      {"chunk without its CRLF", Chunked("/users", "3\r\nabcX0\r\n\r\n"), 400, "400 Bad Request",
       true},
      {"chunk size overflows", Chunked("/users", "ffffffffffffffffffff\r\n"), 400,
       "400 Bad Request", true},
      {"bad trailer", Chunked("/users", "2\r\n{}\r\n0\r\nbad trailer\r\n\r\n"), 400,
       "400 Bad Request", true},
      {"Content-Length with chunked",
       "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, "400 Bad Request", true},
      {"two Content-Lengths",
       "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       "400 Bad Request", true},
      {"negative Content-Length", "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
       400, "400 Bad Request", true},
      {"Content-Length overflows",
       "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400,
       "400 Bad Request", true},
      // A coding other than chunked last leaves the body's end unknown: the
      // bytes after the head must not be served as a request of their own.
      {"unknown transfer coding",
       "POST /users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET "
       "/private/whoami HTTP/1.1\r\nHost: x\r\n\r\n",
       400, "400 Bad Request", true},
      {"chunked before another coding",
       "POST /users HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nGET "
       "/private/whoami HTTP/1.1\r\nHost: x\r\n\r\n",
       400, "400 Bad Request", true},
      // Sizes.
      {"header block over the limit",
       "GET / HTTP/1.1\r\nX-Big: " + big_header + std::string(5000, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large", true},
      {"many small headers", "GET / HTTP/1.1\r\n" + Repeat("X: y\r\n", 200000) + "\r\n", 431,
       "431 Request Header Fields Too Large", true},
      // A whole head of 1 MiB held while its body is awaited: 260,000 empty
      // fields would cost far more than their bytes.
      {"260,000 empty fields",
       "POST /users HTTP/1.1\r\nHost: x\r\n" + Repeat("a:\r\n", 260000) +
           "Content-Length: 1\r\n\r\n",
       431, "431 Request Header Fields Too Large", true},
      {"1,001 fields", MakeRequest("GET", "/nothing", "", fields_1000), 431,
       "431 Request Header Fields Too Large", true},
      {"1,000 fields", MakeRequest("GET", "/nothing", "", fields_999), 404, std::string(kNotFound),
       false},
      // Chunk-size lines and trailers count with the head.
      {"chunk-size line without end",
       Chunked("/users", "1;a=" + std::string((1u << 20) + 8192, 'b')), 431,
       "431 Request Header Fields Too Large", true},
      {"trailer section without end", Chunked("/users", "0\r\n" + Repeat("x: y\r\n", 180000)), 431,
       "431 Request Header Fields Too Large", true},
      // Host: exactly one in HTTP/1.1, at most one in HTTP/1.0.
      {"HTTP/1.1 without Host", "GET /nothing HTTP/1.1\r\n\r\n", 400, "400 Bad Request", true},
      {"two Host fields", "GET /nothing HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request", true},
      {"HTTP/1.0 with two Host fields", "GET /nothing HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400,
       "400 Bad Request", true},
      {"HTTP/1.0 without Host", "GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 404,
       std::string(kNotFound), false},
      // A transfer coding in HTTP/1.0 leaves the framing in doubt: answered,
      // then closed even though the client asked to keep it open.
      {"HTTP/1.0 chunked",
       "POST /nothing HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       404, std::string(kNotFound), true},
      {"request line of 1 MiB", "GET /" + big_header + " HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       std::string(kNotFound), false},
      {"request line over the limit",
       "GET /" + big_header + std::string(4096, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431,
       "431 Request Header Fields Too Large", true},
      {"body over 1 MiB by Content-Length",
       MakeRequest("POST", "/users", std::string((1u << 20) + 1, 'a')), 413, std::string(kTooLarge),
       true},
      {"body over 1 MiB chunked",
       Chunked("/users", "100001\r\n" + std::string((1u << 20) + 1, 'a') + "\r\n0\r\n\r\n"), 413,
       std::string(kTooLarge), true},
      {"announced body over 1 MiB with 100-continue",
       "POST /users HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "2000000\r\n\r\n",
       413, std::string(kTooLarge), true},
      // Bytes that are not UTF-8, where the request is framed well.
      {"invalid UTF-8 in the path", "GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       std::string(kNotFound), false},
      {"invalid UTF-8 in the query",
       "GET /private/whoami?a=\xff\xfe\"x HTTP/1.1\r\nHost: x\r\n\r\n", 401,
       Error("not authenticated"), false},
      // Logged cut to 4 KiB of the target, not as 4 MB of escapes.
      {"1,000,000 bytes of 0xFF in the query",
       "GET /private/whoami?" + std::string(1000000, '\xff') + " HTTP/1.1\r\nHost: x\r\n\r\n", 401,
       Error("not authenticated"), false},
      {"invalid UTF-8 in a header",
       MakeRequest("GET", "/private/whoami", "", {"X-A: \xff\xc0", "Origin: \xfe"}), 401,
       Error("not authenticated"), false},
      {"invalid UTF-8 in the cookie",
       MakeRequest("GET", "/private/whoami", "", {"Cookie: brambleheath=\xff\xfe"}), 401,
       Error("not authenticated"), false},
      {"cookie of 100,000 bytes",
       MakeRequest("GET", "/private/whoami", "",
                   {"Cookie: brambleheath=" + std::string(100000, 'A')}),
       500, Error("tpcookie: the value is too long"), false},
      {"invalid UTF-8 in the JSON address",
       MakeRequest("POST", "/users",
                   "{\"email\":\"" + tag + "\xff@example.com\",\"password\":\"secret-pw\"}"),
       422, Error("email: must be a valid email address."), false},
      {"invalid UTF-8 in a JSON member name",
       MakeRequest("POST", "/sessions", "{\"\xff\xfe\":1,\"password\":\"\xc3(\"}"), 401,
       Error("incorrect email or password"), false},
      {"100,000 nested arrays", MakeRequest("POST", "/users", std::string(100000, '[')), 400,
       Error("json: nesting depth exceeds 10000"), false},
      {"100,000 nested objects", MakeRequest("POST", "/sessions", "{" + Repeat("\"a\":{", 100000)),
       400, Error("json: nesting depth exceeds 10000"), false},
      {"body cut short by the client",
       "POST /users HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"email\":", 400,
       Error("unexpected EOF"), true, true},
  };
  // What the HTTP layer answers itself: 431, 413, and 400 with its plain
  // text (a handler's 400 is JSON).
  int head_too_large = 0, body_too_large = 0, malformed = 0;
  for (const Case& c : cases) {
    head_too_large += c.status == 431 ? 1 : 0;
    body_too_large += c.status == 413 ? 1 : 0;
    malformed += c.status == 400 && c.body == "400 Bad Request" ? 1 : 0;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.ok());
    conn.Send(c.request);
    if (c.half_close) conn.ShutdownWrite();
    std::optional<Reply> r = conn.Read();
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, c.status) << r->status_line;
    EXPECT_EQ(r->body, c.body);
    if (c.closes) {
      EXPECT_TRUE(r->closed || conn.PeerClosed()) << "connection left open";
    } else {
      EXPECT_FALSE(conn.PeerClosed(std::chrono::milliseconds(50))) << "connection closed";
    }
    ExpectStillServing();
  }

  // Requests on one connection, the last one malformed: each earlier one is
  // answered, then the 400, then the end.
  Conn conn(port_);
  conn.Send(MakeRequest("GET", "/nothing", "") + MakeRequest("GET", "/nothing", "") +
            "GARBAGE\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 400);
  EXPECT_TRUE(last->closed);

  ++malformed;

  auto metrics = testing::RoundTrip(admin_, MakeRequest("GET", "/metrics", ""));
  ASSERT_TRUE(metrics);
  for (const std::string& want : {
           "\ntallyport_http_rejections_total{reason=\"head_too_large\"} " +
               std::to_string(head_too_large) + "\n",
           "\ntallyport_http_rejections_total{reason=\"body_too_large\"} " +
               std::to_string(body_too_large) + "\n",
           "\ntallyport_http_rejections_total{reason=\"malformed\"} " + std::to_string(malformed) +
               "\n",
       }) {
    EXPECT_NE(metrics->body.find(want), std::string::npos) << want << "in:\n" << metrics->body;
  }

  // Only request-log lines were written: no failure, no panic; each of them
  // bounded, the long target cut with its marker.
  std::string log = main_.Log();
  std::size_t start = 0;
  std::vector<std::string> cut;  // the request ids of lines with a cut target
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    std::string line = log.substr(start, end - start);
    EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line.substr(0, 200);
    EXPECT_LT(line.size(), 20000u) << line.substr(0, 200);
    if (line.find(" [cut at 4096 of 1000016 bytes]\" ") != std::string::npos) {
      cut.push_back(line.substr(line.find(" request_id=")));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(cut.size(), 1u);
  // Its completion is logged too.
  std::size_t lines_of_request = 0;
  for (std::size_t at = log.find(cut[0]); at != std::string::npos; at = log.find(cut[0], at + 1)) {
    ++lines_of_request;
  }
  EXPECT_EQ(lines_of_request, 2u);
}

// Forty connections each send an unfinished head of 60 KiB to a service
// that holds at most 24 connections and 1 MiB of requests being read, and
// ends heads after 5 s. Those beyond 24 are closed at once, those beyond the
// budget answered 503, the rest wait; meanwhile clients connected before log
// in and ask whoami on their connections and the admin listener answers;
// the waiting heads are answered 408 at their deadline, and then nothing is
// held.
TEST_F(HostileTest, FloodOfUnfinishedHeadsBesideWellBehavedClients) {
  constexpr int kMaxConns = 24;
  constexpr unsigned long long kBudget = 1 << 20;
  constexpr int kFlood = 40;
  constexpr int kClients = 2;
  StartService(
      "http_max_conns = 24\nhttp_max_request_memory_mib = 1\n"
      "http_header_timeout = \"5s\"\n");
  const std::string email = "flood" + std::to_string(::getpid()) + "@example.com";
  const std::string credentials = testing::Credentials(email, "secret-pw");
  auto created = testing::RoundTrip(port_, MakeRequest("POST", "/users", credentials));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;

  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Conn>(port_));
    clients.back()->Send(MakeRequest("GET", "/nothing", ""));
    auto r = clients.back()->Read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 404);
  }

  // Each head on its own thread, which reads the reply as soon as it comes:
  // a refusal's reply is lost to the reset that closing with the rest of
  // the head unread causes, if it is not read first.
  const std::string head =
      "GET /nothing HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60 << 10, 'a');
  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(flood.back()->ok());
  }
  std::vector<std::optional<Reply>> replies(kFlood);
  std::vector<std::thread> senders;
  for (int i = 0; i < kFlood; ++i) {
    senders.emplace_back([&, i] {
      flood[i]->Send(head);
      replies[i] = flood[i]->Read(false, 20s);
    });
  }
  // Once the heads have arrived, nothing more grows.
  std::string held = Metric(admin_, "tallyport_http_request_memory_bytes");
  for (int i = 0, same = 0; i < 100 && same < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string now = Metric(admin_, "tallyport_http_request_memory_bytes");
    same = now == held ? same + 1 : 0;
    held = now;
  }
  EXPECT_LE(std::stoull(held), kBudget);
  EXPECT_LE(std::stoi(Metric(admin_, "tallyport_http_connections")), kMaxConns);

  // The well-behaved clients, on their own connections.
  for (auto& c : clients) {
    c->Send(MakeRequest("POST", "/sessions", credentials));
    auto login = c->Read();
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200) << login->body;
    const std::string set = login->Header("Set-Cookie").value_or("");
    c->Send(MakeRequest("GET", "/private/whoami", "", {"Cookie: " + set.substr(0, set.find(';'))}));
    auto whoami = c->Read();
    ASSERT_TRUE(whoami);
    EXPECT_EQ(whoami->status, 200) << whoami->body;
    EXPECT_NE(whoami->body.find("\"email\":\"" + email + "\""), std::string::npos);
  }
  auto ready = testing::RoundTrip(admin_, MakeRequest("GET", "/readyz", ""));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);

  // Every head meets one of three ends: closed unanswered at accept, 503 at
  // once, or 408 at its deadline.
  for (auto& t : senders) t.join();
  int closed = 0, over_budget = 0, timed_out = 0;
  for (const std::optional<Reply>& r : replies) {
    if (!r) {
      ++closed;
    } else if (r->status == 503 && r->body == "503 Service Unavailable" && r->closed) {
      ++over_budget;
    } else if (r->status == 408 && r->body == "408 Request Timeout" && r->closed) {
      ++timed_out;
    } else {
      ADD_FAILURE() << r->raw.substr(0, 200);
    }
  }
  EXPECT_GE(closed, kFlood - (kMaxConns - kClients));
  EXPECT_GT(over_budget, 0);
  EXPECT_GT(timed_out, 0);
  EXPECT_EQ(Metric(admin_, "tallyport_http_connections_refused_total"), std::to_string(closed));
  EXPECT_EQ(Metric(admin_, "tallyport_http_rejections_total{reason=\"memory_budget\"}"),
            std::to_string(over_budget));
  EXPECT_EQ(Metric(admin_, "tallyport_http_rejections_total{reason=\"head_timeout\"}"),
            std::to_string(timed_out));
  flood.clear();
  clients.clear();
  std::string left;
  for (int i = 0; i < 100 && (left = Metric(admin_, "tallyport_http_request_memory_bytes")) != "0";
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left, "0");
  ExpectStillServing();
}

}  // namespace
}  // namespace tallyport
