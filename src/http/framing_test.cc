/*
 * Table-driven checks of FrameReply and Refusal. Each case drives a writer as a handler would,
 * frames the result, and compares every byte on the wire and the keep-alive outcome. Wire
 * normalizes the server's Date so that the expected text does not depend on the clock.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace tallyport::http {
namespace {

// Every byte a framed reply puts on the wire, its Date value as "X".
std::string Wire(const FramedReply& reply) {
  // The pieces are joined in the order a send uses: head, chunk-size line, body, trailer.
  const std::string all =
      reply.head + reply.chunk_size + std::string(reply.body) + std::string(reply.trailer);
  // Only a real IMF-fixdate line is replaced, so a handler's own "Date: then" stays visible and
  // shows that it was kept.
  return std::regex_replace(all,
                            std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                       "\\d{2}:\\d{2}:\\d{2} GMT\r\n"),
                            "Date: X\r\n");
}

Request MakeRequest(std::string method, unsigned version) {
  Request r;
  r.method = std::move(method);
  r.version = version;
  return r;
}

// What a handler does to the writer, then how the server frames it.
TEST(FrameReplyTest, Table) {
  // 3000 bytes is over kMaxLengthBody, which forces chunking in 1.1 and close-delimiting in 1.0;
  // 3000 is "bb8" in hex.
  const std::string big(3000, 'b');
  struct Case {
    std::string name;
    std::string method;
    unsigned version;
    bool keep_alive, force_close;
    std::function<void(ResponseWriter&)> handler;
    std::string wire;
    bool kept_alive;
  };
  const Case cases[] = {
      {"fields sorted by name, a body with its type and length", "GET", 11, true, false,
       [](ResponseWriter& w) {
         // The fields are set in reverse order, so the expected output shows the sort by name
         // rather than insertion order.
         w.Header().Set("X-B", "b");
         w.Header().Set("X-A", "a");
         w.WriteHeader(201);
         w.Write("hello\n");
       },
       "HTTP/1.1 201 Created\r\nX-A: a\r\nX-B: b\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Date: X\r\nContent-Length: 6\r\n\r\nhello\n",
       true},
      {"nothing written is an empty 200", "GET", 11, true, false, [](ResponseWriter&) {},
       "HTTP/1.1 200 OK\r\nDate: X\r\nContent-Length: 0\r\n\r\n", true},
      {"a request that does not keep the connection", "POST", 11, false, false,
       [](ResponseWriter& w) { w.WriteHeader(204); },
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: X\r\n\r\n", false},
      {"HTTP/1.0 kept alive says so", "GET", 10, true, false,
       [](ResponseWriter& w) { w.Write("x"); },
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n"
       "Date: X\r\nContent-Length: 1\r\n\r\nx",
       true},
      {"HEAD describes the body it leaves out", "HEAD", 11, true, false,
       [](ResponseWriter& w) { w.Write("hello"); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
       "Content-Length: 5\r\n\r\n",
       true},
      {"a long body is chunked in HTTP/1.1", "GET", 11, true, false,
       [&big](ResponseWriter& w) { w.Write(big); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
       "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           big + "\r\n0\r\n\r\n",
       true},
      {"and ended by the close in HTTP/1.0", "GET", 10, true, false,
       [&big](ResponseWriter& w) { w.Write(big); },
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n\r\n" + big,
       false},
      {"the handler's framing fields dropped, its Date, type and close kept, line breaks "
       "flattened",
       "GET", 11, true, false,
       [](ResponseWriter& w) {
         // The framing fields are dropped in favour of the server's Content-Length, while Date,
         // Content-Type and Connection are kept. "Close" still stops keep-alive because tokens
         // match without regard to case.
         w.Header().Set("Content-Length", "99");
         w.Header().Set("Transfer-Encoding", "chunked");
         w.Header().Set("Date", "then");
         w.Header().Set("Content-Type", "application/json");
         w.Header().Set("Connection", "Close");
         // CR and LF each become a space, hence "a  Injected: 1" with two spaces, on one line
         // rather than as a new field.
         w.Header().Set("X-Split", "a\r\nInjected: 1");
         w.Write("{}");
       },
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: application/json\r\nDate: then\r\n"
       "X-Split: a  Injected: 1\r\nContent-Length: 2\r\n\r\n{}",
       false},
      {"forced to close", "GET", 11, true, true, [](ResponseWriter& w) { w.WriteHeader(500); },
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nDate: X\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"a status without a reason phrase", "GET", 11, true, false,
       [](ResponseWriter& w) { w.WriteHeader(599); },
       "HTTP/1.1 599 status code 599\r\nDate: X\r\nContent-Length: 0\r\n\r\n", true},
  };
  // The whole table runs inside one test, so SCOPED_TRACE labels each failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request req = MakeRequest(c.method, c.version);
    // A fresh writer per case means no status, header or body carries over.
    ResponseWriter w;
    c.handler(w);
    const FramedReply reply = FrameReply(req, w, c.keep_alive, c.force_close);
    EXPECT_EQ(Wire(reply), c.wire);
    EXPECT_EQ(reply.keep_alive, c.kept_alive);
  }
}

TEST(RefusalTest, Table) {
  const RefusalBodies bodies;
  struct Case {
    Rejection why;
    unsigned version;
    std::string wire;
  };
  // kHeadTooLarge gets an HTTP/1.0 request to show that refusals other than 413 still answer in
  // HTTP/1.1. The 413's Content-Length of 28 is the length of its default body.
  const Case cases[] = {
      {Rejection::kMalformed, 11,
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request"},
      {Rejection::kHeadTooLarge, 10,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
      {Rejection::kHeadTimeout, 11,
       "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n408 Request Timeout"},
      {Rejection::kOverBudget, 11,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n503 Service Unavailable"},
      // As a handler's reply would be, in the request's version, closing.
      {Rejection::kBodyTooLarge, 10,
       "HTTP/1.0 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nDate: X\r\nContent-Length: 28\r\n\r\n413 Request Entity Too Large"},
  };
  for (const Case& c : cases) {
    // The enum has no printer, so the trace shows its number.
    SCOPED_TRACE(static_cast<int>(c.why));
    FramedReply as_reply;
    // Refusal returns one string; putting it in head alone lets Wire normalize the 413's Date.
    as_reply.head = Refusal(c.why, MakeRequest("POST", c.version), bodies);
    EXPECT_EQ(Wire(as_reply), c.wire);
  }
}

}  // namespace
}  // namespace tallyport::http
