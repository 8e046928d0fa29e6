#include "http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/request_parser.h"
#include "testing/testing.h"

namespace tallyport::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Eventually;

// Replaces the value of every Date header with "X" after checking its form.
std::string MaskDate(std::string reply) {
  std::size_t pos = 0;
  while ((pos = reply.find("\r\nDate: ", pos)) != std::string::npos) {
    pos += 8;
    std::size_t end = reply.find("\r\n", pos);
    std::string date = reply.substr(pos, end - pos);
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    bool ok = date.size() == 29 && date[3] == ',' && date.ends_with(" GMT") && date[19] == ':';
    reply.replace(pos, end - pos, ok ? "X" : "BAD(" + date + ")");
  }
  return reply;
}

// Every reply `conn` receives until the server closes the connection (or
// sends nothing for 5 s), in order, with the Date masked. `head_only` for
// replies to HEAD.
std::string ReadAll(testing::Conn& conn, bool head_only = false) {
  std::string out;
  while (std::optional<testing::Reply> reply = conn.Read(head_only, 5s)) {
    out += reply->raw;
    if (reply->closed) break;
  }
  return MaskDate(out);
}

// The next reply on `conn` with the Date masked; "" when the connection
// closed first.
std::string ReadOne(testing::Conn& conn) {
  std::optional<testing::Reply> reply = conn.Read(false, 5s);
  return reply ? MaskDate(reply->raw) : "";
}

constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nDate: X\r\nContent-Length: 28\r\n\r\n"
    "413 Request Entity Too Large";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kSmall =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
    "Content-Length: 6\r\n\r\nhello\n";
constexpr std::string_view kEmpty = "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  ~ServerTest() override { Stop(); }

  // Listens on `bind_addr` and serves on two threads, with the options
  // changed by `adjust` when given.
  void Start(std::string bind_addr = "127.0.0.1:0",
             const std::function<void(ServerOptions&)>& adjust = {}) {
    ServerOptions options;
    options.error_sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    options.on_rejection = [this](Rejection why) {
      std::lock_guard lock(mu_);
      rejections_.push_back(why);
    };
    options.close_delay = 20ms;
    options.drain_wait = 300ms;
    if (adjust) adjust(options);
    server_ = std::make_unique<Server>(
        io_, [this](ResponseWriter& w, Request& r) { return Handle(w, r); }, options);
    auto listening = server_->Listen(bind_addr);
    ASSERT_TRUE(listening.has_value()) << listening.error().Text();
    port_ = server_->port();
    asio::co_spawn(io_, server_->Serve(), [this](std::exception_ptr, base::Status st) {
      std::lock_guard lock(mu_);
      served_ = std::move(st);
    });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void Stop() {
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Occupies both I/O threads until `release` is set, so that nothing the
  // server has queued runs meanwhile; false when they were not both taken.
  bool HoldIoThreads(std::promise<void>& release) {
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      asio::post(io_, [held, released] {
        ++*held;
        released.wait();
      });
    }
    return testing::Eventually([&] { return held->load() == 2; });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The rejections reported since the last call.
  std::vector<Rejection> TakeRejections() {
    std::lock_guard lock(mu_);
    return std::exchange(rejections_, {});
  }

  // Sends one request on a fresh connection and reads until the server
  // closes it, with the Date masked.
  std::string Exchange(std::string_view request) {
    testing::Conn client(port_);
    EXPECT_TRUE(client.ok());
    client.Send(request);
    return ReadAll(client, request.starts_with("HEAD "));
  }

  asio::awaitable<void> Handle(ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      w.Write("hello\n");
    } else if (r.path == "/empty") {
    } else if (r.path == "/big") {
      w.Write(std::string(3000, 'x'));
    } else if (r.path == "/headers") {
      w.Header().Set("X-Zeta", "1");
      w.Header().Set("Content-Type", "application/json");
      w.Header().Add("X-Alpha", "a");
      w.Header().Add("X-Alpha", "b\r\nInjected: yes");
      w.WriteHeader(201);
      w.Header().Set("X-Late", "dropped");
      w.Write("{}\n");
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (r.path == "/remote") {
      w.Write(r.remote_addr);
    } else if (r.path == "/slow") {
      slow_running_ = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(300ms);
      co_await timer.async_wait(asio::use_awaitable);
      w.Write("slow\n");
    } else if (r.path == "/panic") {
      throw std::runtime_error("boom");
    } else if (r.path == "/refuse") {
      w.WriteHeader(400);
    } else {
      std::string text = r.method + " " + r.path + " ?" + r.raw_query + " " + r.absolute_prefix +
                         " [" + r.body + "]";
      for (const auto& [name, value] : r.headers.All()) text += " " + name + "=" + value;
      if (r.body_truncated) text += " truncated";
      w.Write(text);
    }
    co_return;
  }

  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Rejection> rejections_;
  std::optional<base::Status> served_;     // what Serve returned, once it has
  std::atomic<bool> slow_running_{false};  // a /slow handler has begun
};

std::string Reply(std::string_view status_line, std::string_view headers, std::string_view body) {
  return std::string(status_line) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(ServerTest, FramesRepliesExactly) {
  Start();
  const std::string big(3000, 'x');
  const std::string kText = "Content-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       Reply("HTTP/1.1 200 OK", kText + "Connection: close\r\nDate: X\r\n", "hello\n")},
      {"GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n"},
      {"GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kText +
           "Connection: close\r\nDate: X\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + big +
           "\r\n0\r\n\r\n"},
      {"GET /big HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + kText + "Date: X\r\n\r\n" + big},
      {"GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + kText + "Date: X\r\n\r\n" + big},
      {"GET /small HTTP/1.0\r\n\r\n", Reply("HTTP/1.0 200 OK", kText + "Date: X\r\n", "hello\n")},
      {"HEAD /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + kText + "Connection: close\r\nDate: X\r\nContent-Length: 6\r\n\r\n"},
      {"GET /headers HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       Reply("HTTP/1.1 201 Created",
             "Content-Type: application/json\r\nX-Alpha: a\r\nX-Alpha: b  Injected: yes\r\n"
             "X-Zeta: 1\r\nConnection: close\r\nDate: X\r\n",
             "{}\n")},
      {"GET /nocontent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: X\r\n\r\n"},
      // The server answers OPTIONS * itself; other methods with * reach the handler.
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n"},
      {"GET * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       Reply("HTTP/1.1 200 OK", kText + "Connection: close\r\nDate: X\r\n",
             "GET * ?  [] Host=h Connection=close")},
      // Method as sent, path decoded, query raw, headers in arrival order.
      {"post /a%2Fb?x=%41 HTTP/1.1\r\nHost: h\r\nX-B: 2\r\nx-a:  1 \r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nabc",
       Reply("HTTP/1.1 200 OK", kText + "Connection: close\r\nDate: X\r\n",
             "post /a/b ?x=%41  [abc] Host=h X-B=2 x-a=1 Content-Length=3 Connection=close")},
      {"GET http://example.com/p?q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       Reply("HTTP/1.1 200 OK", kText + "Connection: close\r\nDate: X\r\n",
             "GET /p ?q http://example.com [] Host=h Connection=close")},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: dropped\r\n\r\n",
       Reply("HTTP/1.1 200 OK", kText + "Connection: close\r\nDate: X\r\n",
             "POST /c ?  [abcde] Host=h Transfer-Encoding=chunked Connection=close")},
      // An empty Host names no host, as for a target without an authority.
      {"GET /e HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n",
       Reply("HTTP/1.1 200 OK", kText + "Connection: close\r\nDate: X\r\n",
             "GET /e ?  [] Host= Connection=close")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(Exchange(c.request), c.want);
  }
}

TEST_F(ServerTest, KeepsConnectionsAlive) {
  Start();
  {
    SCOPED_TRACE("HTTP/1.1, one request after another, then pipelined");
    testing::Conn client(port_);
    for (int i = 0; i < 3; ++i) {
      client.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(ReadOne(client), kSmall);
    }
    client.Send(
        "GET /empty HTTP/1.1\r\nHost: h\r\n\r\nGET /small HTTP/1.1\r\nHost: "
        "h\r\n\r\nGET /empty HTTP/1.1\r\nHost: h\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_EQ(ReadAll(client),
              std::string(kEmpty) + std::string(kSmall) +
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
  }
  {
    SCOPED_TRACE("HTTP/1.0 with keep-alive");
    testing::Conn client(port_);
    const std::string want =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
        "Date: X\r\nContent-Length: 6\r\n\r\nhello\n";
    for (int i = 0; i < 2; ++i) {
      client.Send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      EXPECT_EQ(ReadOne(client), want);
    }
    client.Send("GET /small HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadAll(client),
              Reply("HTTP/1.0 200 OK", "Content-Type: text/plain; charset=utf-8\r\nDate: X\r\n",
                    "hello\n"));
  }
  {
    SCOPED_TRACE("HTTP/1.0 with a transfer coding: served, then closed despite keep-alive");
    testing::Conn client(port_);
    client.Send(
        "POST /c HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
        "\r\n3\r\nabc\r\n0\r\n\r\nGET /small HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadAll(client),
              Reply("HTTP/1.0 200 OK", "Content-Type: text/plain; charset=utf-8\r\nDate: X\r\n",
                    "POST /c ?  [abc] Connection=keep-alive Transfer-Encoding=chunked"));
  }
}

TEST_F(ServerTest, RefusesMalformedRequests) {
  Start();
  const std::string requests[] = {
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET users HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nNo Colon\r\n\r\n",
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/0.9\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Exchange(request), kBadRequest);
    EXPECT_EQ(TakeRejections(), std::vector<Rejection>{Rejection::kMalformed});
  }
  // A handler's own 400 is no rejection of the server's.
  EXPECT_EQ(
      Exchange("GET /refuse HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(TakeRejections().empty());
}

TEST_F(ServerTest, AnswersContinueBeforeReadingTheBody) {
  Start();
  testing::Conn client(port_);
  client.Send("POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
  EXPECT_EQ(ReadOne(client), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  const std::string want =
      Reply("HTTP/1.1 200 OK", "Content-Type: text/plain; charset=utf-8\r\nDate: X\r\n",
            "POST /c ?  [hello] Host=h Content-Length=5 Expect=100-Continue");
  EXPECT_EQ(ReadOne(client), want);
}

// Sends `head` and then `body_size` bytes of body (chunked when asked) from
// another thread, and reads the whole reply on this one.
std::string ExchangeLarge(std::uint16_t port, std::string head, std::size_t body_size,
                          bool chunked) {
  testing::Conn client(port);
  std::thread writer([&] {
    client.Send(head);
    const std::string piece(64 * 1024, 'b');
    for (std::size_t sent = 0; sent < body_size; sent += piece.size()) {
      client.Send(chunked ? "10000\r\n" + piece + "\r\n" : piece);
    }
  });
  std::string reply = ReadAll(client);
  client.ShutdownWrite();
  writer.join();
  return reply;
}

TEST_F(ServerTest, LimitsHeaderAndBodySize) {
  Start();
  const std::size_t kTwoMiB = 2 << 20;
  EXPECT_EQ(ExchangeLarge(port_,
                          "GET /small HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kTwoMiB, 'a') +
                              "\r\n\r\n",
                          0, false),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // A header value just under the limit is served.
  std::string just_under = "GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Big: " +
                           std::string((1 << 20) + 4000 - 60, 'a') + "\r\n\r\n";
  EXPECT_EQ(ExchangeLarge(port_, just_under, 0, false),
            Reply("HTTP/1.1 200 OK",
                  "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
                  "hello\n"));

  EXPECT_EQ(ExchangeLarge(port_, "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 2097152\r\n\r\n",
                          kTwoMiB, false),
            kTooLarge);
  // No 100 Continue for a body that is too large.
  EXPECT_EQ(
      Exchange(
          "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\nExpect: 100-continue\r\n\r\n"),
      kTooLarge);
  EXPECT_EQ(
      ExchangeLarge(port_, "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
                    kTwoMiB, true),
      kTooLarge);
  // A body of exactly the limit is served.
  std::string reply = ExchangeLarge(
      port_,
      "POST /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n",
      1 << 20, false);
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(TakeRejections(),
            (std::vector<Rejection>{Rejection::kHeadTooLarge, Rejection::kBodyTooLarge,
                                    Rejection::kBodyTooLarge, Rejection::kBodyTooLarge}));
}

// The bodies of the server's own refusals are the options'. A body over the
// limit is answered as a handler's reply would be: in the request's version,
// chunked when long, without its body to HEAD.
TEST_F(ServerTest, RefusesWithTheOptionsBodies) {
  const std::string long_body(3000, 'l');
  Start("127.0.0.1:0", [&](ServerOptions& o) {
    o.refusal_bodies.head_too_large = "head";
    o.refusal_bodies.body_too_large = long_body;
    o.refusal_bodies.malformed = "bad";
  });
  std::string fields;
  for (int i = 0; i < 1000; ++i) fields += "a:\r\n";  // with Host, one too many
  const std::string closing = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  struct Case {
    std::string request;
    std::string want;
    Rejection why;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n" + closing + "\r\nbad",
       Rejection::kMalformed},
      {"GET / HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + closing + "\r\nhead",
       Rejection::kHeadTooLarge},
      {"POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n" + closing +
           "Date: X\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + long_body + "\r\n0\r\n\r\n",
       Rejection::kBodyTooLarge},
      {"HEAD /c HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.0 413 Request Entity Too Large\r\n" + closing + "Date: X\r\n\r\n",
       Rejection::kBodyTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(Exchange(c.request), c.want);
    EXPECT_EQ(TakeRejections(), std::vector<Rejection>{c.why});
  }
}

// Sends `head`, then `filler` up to `times` times from another thread while
// the server reads, and reads the whole reply on this one.
std::string SendUntilRefused(std::uint16_t port, const std::string& head, const std::string& filler,
                             int times) {
  testing::Conn client(port);
  std::thread writer([&] {
    client.Send(head);
    for (int i = 0; i < times; ++i) client.Send(filler);
  });
  std::string reply = ReadAll(client);
  client.ShutdownWrite();
  writer.join();
  return reply;
}

// Every byte a request makes the server hold counts: chunk-size lines and
// trailers with the head against the head limit, so that a line or trailer
// section without end is refused once the limit is passed instead of
// growing the read buffer; fields against the field limit. Each refusal is
// 431 and the end of the connection.
TEST_F(ServerTest, BoundsWhatARequestHolds) {
  Start("127.0.0.1:0", [](ServerOptions& o) {
    o.limits.head = 4096;
    o.limits.fields = 10;
  });
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  const std::string chunked =
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string fields;
  for (int i = 0; i < 9; ++i) fields += "a:\r\n";  // with Host, 10
  std::string small_chunks;
  for (int i = 0; i < 1000; ++i) small_chunks += "1\r\nx\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::string filler;  // sent again and again, 1 MiB in all at most
    std::string want;
  };
  const Case cases[] = {
      {"a chunk-size line without end", chunked + "1;a=", std::string(4096, 'b'), k431},
      {"a trailer section without end", chunked + "0\r\n", "x: y\r\n", k431},
      {"a head without end", "GET / HTTP/1.1\r\nX: ", std::string(4096, 'a'), k431},
      // 1,000 chunk-size lines of 3 bytes and their CRLFs: 5,000 bytes of
      // framing for 1,000 bytes of body.
      {"many small chunks", chunked + small_chunks + "0\r\n\r\n", "", k431},
      {"too many fields", "GET /small HTTP/1.1\r\nHost: h\r\n" + fields + "b:\r\n\r\n", "", k431},
      {"as many fields as allowed",
       "GET /small HTTP/1.1\r\nHost: h\r\n" + fields.substr(4) + "Connection: close\r\n\r\n", "",
       Reply("HTTP/1.1 200 OK",
             "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
             "hello\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        SendUntilRefused(port_, c.head, c.filler,
                         c.filler.empty() ? 0 : (1 << 20) / static_cast<int>(c.filler.size())),
        c.want);
    const std::vector<Rejection> want_rejections =
        c.want == k431 ? std::vector<Rejection>{Rejection::kHeadTooLarge}
                       : std::vector<Rejection>{};
    EXPECT_EQ(TakeRejections(), want_rejections);
  }
}

// A body's storage grows with the bytes that arrive, not with the length the
// head announces.
TEST(RequestParserTest, BodyStorageFollowsWhatArrives) {
  const std::string heads[] = {
      "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(100, 'a'),
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(100, 'a'),
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head.substr(0, 50));
    Request req;
    RequestParser parser(req, RequestLimits{});
    boost::beast::flat_buffer buffer;
    const std::size_t n =
        boost::asio::buffer_copy(buffer.prepare(head.size()), boost::asio::buffer(head));
    buffer.commit(n);
    auto ec = parser.Feed(buffer);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_header_done());
    ec = parser.Feed(buffer);
    ASSERT_FALSE(ec && ec != boost::beast::http::error::need_more) << ec.message();
    EXPECT_EQ(req.body, std::string(100, 'a'));
    EXPECT_LE(req.body.capacity(), 200u);
  }
}

TEST_F(ServerTest, HandsOverTruncatedBodies) {
  Start();
  testing::Conn client(port_);
  client.Send("POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  client.ShutdownWrite();
  EXPECT_EQ(ReadAll(client),
            Reply("HTTP/1.1 200 OK", "Content-Type: text/plain; charset=utf-8\r\nDate: X\r\n",
                  "POST /c ?  [abc] Host=h Content-Length=10 truncated"));
}

TEST_F(ServerTest, HandlerFailureClosesOnlyItsConnection) {
  Start();
  testing::Conn client(port_);
  client.Send("GET /panic HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadAll(client), "");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string prefix =
      "http: panic serving 127.0.0.1:" + std::to_string(client.LocalPort()) + ": boom\n";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_GT(lines[0].size(), prefix.size());  // the stack follows

  EXPECT_EQ(Exchange("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
            Reply("HTTP/1.1 200 OK",
                  "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
                  "hello\n"));
}

TEST_F(ServerTest, ReportsRemoteAddressOnEveryInterface) {
  Start(":0");
  {
    testing::Conn client(port_);
    ASSERT_TRUE(client.ok());
    client.Send("GET /remote HTTP/1.0\r\n\r\n");
    std::string reply = ReadAll(client);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n127.0.0.1:" + std::to_string(client.LocalPort())))
        << reply;
  }
  // Where this machine has an IPv6 loopback address, the server listening on
  // every interface must answer on it.
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool has_ipv6 =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) close(probe);
  if (!has_ipv6) GTEST_SKIP() << "this machine has no IPv6 loopback address";
  testing::Conn client(port_, /*ipv6=*/true);
  ASSERT_TRUE(client.ok()) << "the server does not listen on [::1]";
  client.Send("GET /remote HTTP/1.0\r\n\r\n");
  std::string reply = ReadAll(client);
  EXPECT_TRUE(reply.ends_with("\r\n\r\n[::1]:" + std::to_string(client.LocalPort()))) << reply;
}

TEST_F(ServerTest, ListenErrors) {
  Start();
  const std::string in_use = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {in_use, "listen tcp " + in_use + ": bind: address already in use"},
      {"8000", "listen tcp: address 8000: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
      {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
      {":99999", "listen tcp: address :99999: invalid port"},
      {":no-such-service", "listen tcp: address :no-such-service: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Server other(io_, nullptr);
    auto got = other.Listen(c.addr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  Server named(io_, nullptr);
  EXPECT_TRUE(named.Listen("localhost:0").has_value());
  EXPECT_NE(named.port(), 0);
}

TEST(LocalEndpointTest, ReachesTheListenerFromThisHost) {
  asio::io_context io;
  struct Case {
    std::string addr;
    std::string want;  // "address port", or the error
  };
  const Case cases[] = {
      {":9101", "127.0.0.1 9101"},
      {"0.0.0.0:9101", "127.0.0.1 9101"},
      {"[::]:9101", "::1 9101"},
      {"[::1]:80", "::1 80"},
      {"10.1.2.3:http", "10.1.2.3 80"},
      {"localhost:9101", "127.0.0.1 9101"},
      {"9101", "listen tcp: address 9101: missing port in address"},
      {":no-such-service", "listen tcp: address :no-such-service: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = LocalEndpoint(io, c.addr);
    EXPECT_EQ(
        got ? got->address().to_string() + " " + std::to_string(got->port()) : got.error().Text(),
        c.want);
  }
}

TEST_F(ServerTest, RetriesTemporaryAcceptFailures) {
  Start();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Nothing runs on the I/O threads while the descriptors are used up: the
  // sanitizers' runtime opens a pipe on a thread for a moment now and then,
  // which would take the one descriptor left for the client.
  std::promise<void> release;
  const bool held = HoldIoThreads(release);
  // Use up every descriptor but the one the client connects with, so that
  // the server's accept fails with EMFILE.
  std::vector<int> spare;
  for (int fd; (fd = dup(pipe_fds[0])) >= 0;) spare.push_back(fd);
  const int dup_errno = errno;
  if (!spare.empty()) {
    close(spare.back());
    spare.pop_back();
  }
  testing::Conn client(port_);
  const bool connected = client.ok();
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return Lines().size() >= 2; }));
  for (int fd : spare) close(fd);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(held);
  ASSERT_EQ(dup_errno, EMFILE);
  ASSERT_TRUE(connected);

  client.Send("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadAll(client),
            Reply("HTTP/1.1 200 OK",
                  "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
                  "hello\n"));
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 2u);
  const std::string what = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
                           ": accept: too many open files; retrying in ";
  EXPECT_EQ(lines[0], what + "5ms");
  EXPECT_EQ(lines[1], what + "10ms");
}

TEST_F(ServerTest, ShutdownLetsRequestsInProgressFinish) {
  Start();
  // Two connections idle after a request, one request in progress, and two
  // connections that have not sent a request yet. Of each pair, one sends a
  // request after the shutdown began (a client's next request, a proxy's
  // first, on its way), and one never does.
  testing::Conn used(port_);
  testing::Conn quiet(port_);
  for (testing::Conn* c : {&used, &quiet}) {
    c->Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(ReadOne(*c), kSmall);
  }
  testing::Conn busy(port_);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  testing::Conn late(port_);
  testing::Conn silent(port_);
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 5; }));
  ASSERT_TRUE(Eventually([&] { return slow_running_.load(); }));

  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown();
  late.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  used.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  auto closing = [](std::string_view body) {
    return Reply("HTTP/1.1 200 OK",
                 "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
                 body);
  };
  EXPECT_EQ(ReadAll(used), closing("hello\n"));
  EXPECT_EQ(ReadAll(late), closing("hello\n"));
  EXPECT_EQ(ReadAll(busy), closing("slow\n"));
  for (testing::Conn* c : {&quiet, &silent}) {
    EXPECT_EQ(ReadAll(*c), "");
    const auto closed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(closed, 300ms);
    EXPECT_LT(closed, 3s) << "a waiting connection was not closed";
  }
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));

  testing::Conn after(port_);
  EXPECT_FALSE(after.ok()) << "still accepting after Shutdown";
  std::lock_guard lock(mu_);
  ASSERT_TRUE(served_.has_value());
  EXPECT_TRUE(served_->has_value()) << served_->error().Text();
  EXPECT_TRUE(lines_.empty());
}

// A request that reached the server's socket while no I/O thread could read
// it, with the shutdown begun and drain_wait passed meanwhile, is still
// served; a connection with part of a head is closed after drain_wait
// instead of holding the shutdown open.
TEST_F(ServerTest, ShutdownServesWhatArrivedAndStopsWaitingForHeads) {
  Start("127.0.0.1:0", [](ServerOptions& o) { o.drain_wait = 100ms; });
  testing::Conn used(port_);
  used.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadOne(used), kSmall);
  testing::Conn stalled(port_);
  stalled.Send("G");
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 2; }));
  std::this_thread::sleep_for(50ms);  // the server has read the "G"

  // Hold both I/O threads while the request arrives and the shutdown begins.
  std::promise<void> release;
  ASSERT_TRUE(HoldIoThreads(release));
  used.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  server_->Shutdown();
  std::this_thread::sleep_for(150ms);
  release.set_value();

  EXPECT_EQ(ReadAll(used),
            Reply("HTTP/1.1 200 OK",
                  "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
                  "hello\n"));
  EXPECT_EQ(ReadAll(stalled), "");
  const auto stalled_closed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(stalled_closed, 100ms);
  EXPECT_LT(stalled_closed, 3s) << "the stalled connection was not closed";
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

// Connections that the kernel completed while no I/O thread could accept them
// (a proxy opens one per request, so there are some at any moment) count
// until they are served: the server is not Stopped, and a process that waits
// for that before ending resets none of them.
TEST_F(ServerTest, ShutdownServesTheListenQueueBeforeItStops) {
  constexpr int kQueued = 6;
  Start();
  std::promise<void> release;
  ASSERT_TRUE(HoldIoThreads(release));
  std::vector<std::unique_ptr<testing::Conn>> queued;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::make_unique<testing::Conn>(port_));
    ASSERT_TRUE(queued.back()->ok());
    queued.back()->Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  server_->Shutdown();
  EXPECT_FALSE(server_->Stopped()) << "stopped with the listen queue unserved";
  release.set_value();

  EXPECT_TRUE(Eventually([&] { return server_->Stopped(); }));
  EXPECT_EQ(server_->OpenConnections(), 0u);
  for (auto& c : queued) {
    EXPECT_EQ(ReadAll(*c),
              Reply("HTTP/1.1 200 OK",
                    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
                    "hello\n"));
  }
}

// The server's end of the connection whose peer is `client`, found among
// this process's descriptors; -1 when there is none.
int ServerSideOf(const testing::Conn& client, std::uint16_t server_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client.LocalPort()) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

TEST_F(ServerTest, AcceptedConnectionsProbeTheirPeers) {
  Start("127.0.0.1:0", [](ServerOptions& o) {
    o.keepalive_idle = 7s;
    o.keepalive_interval = 3s;
    o.keepalive_probes = 4;
  });
  testing::Conn client(port_);
  client.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadOne(client), kSmall);
  const int fd = ServerSideOf(client, port_);
  ASSERT_GE(fd, 0);
  struct Case {
    int level, name, want;
  };
  const Case cases[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                        {IPPROTO_TCP, TCP_KEEPIDLE, 7},
                        {IPPROTO_TCP, TCP_KEEPINTVL, 3},
                        {IPPROTO_TCP, TCP_KEEPCNT, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(fd, c.level, c.name, &value, &len), 0);
    EXPECT_EQ(value, c.want);
  }
}

// At the bound a new connection is closed at once, unanswered and counted;
// the open ones are served on, and once one closes a new one is served.
TEST_F(ServerTest, ClosesConnectionsBeyondTheBound) {
  Start("127.0.0.1:0", [](ServerOptions& o) { o.max_connections = 2; });
  testing::Conn first(port_);
  testing::Conn second(port_);
  for (testing::Conn* c : {&first, &second}) {
    c->Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(ReadOne(*c), kSmall);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    testing::Conn beyond(port_);
    ASSERT_TRUE(beyond.ok());
    beyond.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadAll(beyond), "");
    EXPECT_TRUE(beyond.PeerClosed(100ms)) << "left open";
  }
  Server::Stats stats = server_->GetStats();
  EXPECT_EQ(stats.open_connections, 2u);
  EXPECT_EQ(stats.max_connections, 2u);
  EXPECT_EQ(stats.refused_connections, 3u);
  second.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadOne(second), kSmall);

  first.ShutdownWrite();
  EXPECT_EQ(ReadAll(first), "");
  ASSERT_TRUE(Eventually([&] { return server_->GetStats().open_connections == 1; }));
  EXPECT_EQ(Exchange("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
            Reply("HTTP/1.1 200 OK",
                  "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n",
                  "hello\n"));
  EXPECT_EQ(server_->GetStats().refused_connections, 3u);
  EXPECT_TRUE(TakeRejections().empty());
}

constexpr std::string_view kOverBudget =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable";

// A budget of 72 KiB: a request whose head or body alone would pass it is
// refused with 503, also when each stays within its own limit; a small one
// is served. What was charged is given back.
TEST_F(ServerTest, RefusesARequestBeyondTheMemoryBudget) {
  Start("127.0.0.1:0", [](ServerOptions& o) { o.request_memory = 72 << 10; });
  const std::string closing =
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: X\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::size_t body_size;
    std::string want;
  };
  const Case cases[] = {
      {"a head of 100 KiB",
       "GET /small HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100 << 10, 'a') + "\r\n\r\n", 0,
       std::string(kOverBudget)},
      {"a body of 128 KiB",
       "POST /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 131072\r\n\r\n",
       128 << 10, std::string(kOverBudget)},
      {"a head of 20 KiB",
       "GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Big: " +
           std::string(20 << 10, 'a') + "\r\n\r\n",
       0, Reply("HTTP/1.1 200 OK", closing, "hello\n")},
      // At its peak a body is held twice, in the read buffer and in the
      // request, as much of it as one read took: 2 x 24 KiB fits however
      // the bytes arrive.
      {"a body of 24 KiB",
       "POST /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 24576\r\n\r\n",
       24 << 10, "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: X\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExchangeLarge(port_, c.head, c.body_size, false), c.want);
    const std::vector<Rejection> want_rejections =
        c.want == kOverBudget ? std::vector<Rejection>{Rejection::kOverBudget}
                              : std::vector<Rejection>{};
    EXPECT_EQ(TakeRejections(), want_rejections);
    EXPECT_TRUE(Eventually([&] { return server_->GetStats().request_memory == 0; }))
        << server_->GetStats().request_memory;
  }
}

// Unfinished heads on many connections share one budget: once it is spent
// the next one to grow is refused, those within it wait on, a small request
// on another connection is served from the room that is left, and closing
// them gives everything back.
TEST_F(ServerTest, UnfinishedHeadsShareTheMemoryBudget) {
  constexpr std::size_t kBudget = 72 << 10;
  constexpr int kHeads = 8;
  Start("127.0.0.1:0", [](ServerOptions& o) {
    o.request_memory = kBudget;
    // Long enough that every refusal is read before its close resets it.
    o.close_delay = 5s;
  });
  testing::Conn good(port_);
  good.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadOne(good), kSmall);

  // What one head of 17 KiB holds, unfinished: its read buffer and the
  // start line and field parsed so far. A few fit in the budget, not all.
  const std::string head = "GET /small HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17 << 10, 'a');
  std::vector<std::unique_ptr<testing::Conn>> heads;
  heads.push_back(std::make_unique<testing::Conn>(port_));
  heads.back()->Send(head);
  std::size_t one = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::size_t now = server_->GetStats().request_memory;
    const bool settled = now == one && now > (17 << 10);
    one = now;
    return settled;
  })) << one;
  const std::size_t fit = kBudget / one;
  ASSERT_GE(fit, 2u);
  ASSERT_LT(fit, static_cast<std::size_t>(kHeads));

  for (int i = 1; i < kHeads; ++i) {
    heads.push_back(std::make_unique<testing::Conn>(port_));
    heads.back()->Send(head);
  }
  std::vector<std::unique_ptr<testing::Conn>> waiting;
  for (auto& c : heads) {
    std::optional<testing::Reply> reply = c->Read(false, 1s);
    if (reply) {
      EXPECT_EQ(reply->raw, kOverBudget);
    } else {
      waiting.push_back(std::move(c));
    }
  }
  heads.clear();
  // As many as fit, or one fewer when a refused head still held its share
  // as the next one grew.
  EXPECT_LE(waiting.size(), fit);
  ASSERT_GE(waiting.size() + 1, fit);
  EXPECT_EQ(TakeRejections(),
            std::vector<Rejection>(kHeads - waiting.size(), Rejection::kOverBudget));
  EXPECT_EQ(server_->GetStats().request_memory, waiting.size() * one);

  good.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(ReadOne(good), kSmall);
  // Once alone, a waiting head that arrives whole has room for its field
  // beside its buffer, and is served.
  waiting.resize(1);
  ASSERT_TRUE(Eventually([&] { return server_->GetStats().request_memory == one; }));
  waiting.front()->Send("\r\n\r\n");
  EXPECT_EQ(ReadOne(*waiting.front()), kSmall);

  waiting.clear();
  good.ShutdownWrite();
  EXPECT_EQ(ReadAll(good), "");
  EXPECT_TRUE(Eventually([&] {
    return server_->GetStats().request_memory == 0 && server_->OpenConnections() == 0;
  })) << server_->GetStats().request_memory;
}

// Time-outs of 200 ms, each alone, and none: what a stalled head, a
// connection idle after a reply, one that never sent a byte and one in the
// middle of a head meet when they wait three times that.
TEST_F(ServerTest, HeadTimeoutAnswers408) {
  Start("127.0.0.1:0", [](ServerOptions& o) { o.header_timeout = 200ms; });
  testing::Conn stalled(port_);
  stalled.Send("GET /small HTTP/1.1\r\nHost:");
  EXPECT_EQ(ReadAll(stalled),
            "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n408 Request Timeout");
  EXPECT_EQ(TakeRejections(), std::vector<Rejection>{Rejection::kHeadTimeout});

  // Waiting for a request is no head: it may last.
  testing::Conn fresh(port_);
  testing::Conn used(port_);
  used.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadOne(used), kSmall);
  std::this_thread::sleep_for(600ms);
  for (testing::Conn* c : {&fresh, &used}) {
    c->Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadOne(*c), kSmall);
  }
  EXPECT_TRUE(TakeRejections().empty());
}

TEST_F(ServerTest, IdleTimeoutClosesWaitingConnections) {
  Start("127.0.0.1:0", [](ServerOptions& o) { o.idle_timeout = 200ms; });
  testing::Conn fresh(port_);
  testing::Conn used(port_);
  used.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadOne(used), kSmall);
  // A head in progress is no idle wait.
  testing::Conn slow(port_);
  slow.Send("GET /small HTTP/1.1\r\nHost:");
  for (testing::Conn* c : {&fresh, &used}) {
    EXPECT_EQ(ReadAll(*c), "");
    EXPECT_TRUE(c->PeerClosed(100ms)) << "left open";
  }
  slow.Send(" h\r\n\r\n");
  EXPECT_EQ(ReadOne(slow), kSmall);
  EXPECT_TRUE(TakeRejections().empty());
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
}

TEST_F(ServerTest, WithoutTimeoutsConnectionsWait) {
  Start();
  testing::Conn fresh(port_);
  testing::Conn used(port_);
  used.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(ReadOne(used), kSmall);
  testing::Conn slow(port_);
  slow.Send("GET /small HTTP/1.1\r\nHost:");
  std::this_thread::sleep_for(600ms);
  slow.Send(" h\r\n\r\n");
  EXPECT_EQ(ReadOne(slow), kSmall);
  for (testing::Conn* c : {&fresh, &used}) {
    c->Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ReadOne(*c), kSmall);
  }
  EXPECT_EQ(server_->OpenConnections(), 3u);
  EXPECT_EQ(server_->GetStats().refused_connections, 0u);
}

}  // namespace
}  // namespace tallyport::http
