// Reply framing, as pure functions: the bytes of a reply's head (status
// line, the handler's fields sorted by name, Content-Type, Connection, Date,
// Content-Length or chunked) for what a handler wrote, and the whole replies
// the server sends when it refuses a request itself.
//
// Thread safety: pure functions of their arguments but for the current
// time (Date), safe from any thread.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tallyport::http {

// Why the server itself refused a request, before any handler saw it.
enum class Rejection {
  kHeadTooLarge,  // 431: head, chunk-size lines and trailers over the head limit, or too many
                  // fields
  kBodyTooLarge,  // 413: body over the body limit
  kMalformed,     // 400: a request that cannot be read as HTTP/1.x
  kHeadTimeout,   // 408: a head not whole within the header time-out
  kOverBudget,    // 503: reading on would pass the request memory budget
};

// The bodies of the replies to the requests the server refuses itself, one
// for each Rejection. Each defaults to its status code and reason phrase.
struct RefusalBodies {
  std::string head_too_large = "431 Request Header Fields Too Large";
  std::string body_too_large = "413 Request Entity Too Large";
  std::string malformed = "400 Bad Request";
  std::string head_timeout = "408 Request Timeout";
  std::string over_budget = "503 Service Unavailable";
};

// Replies with bodies up to this size go out with a Content-Length; longer
// ones are chunked (HTTP/1.1) or delimited by closing (HTTP/1.0).
inline constexpr std::size_t kMaxLengthBody = 2048;
// A framed reply: the head, and for a body the pieces that go after it.
struct FramedReply {
  std::string head;
  std::string chunk_size;    // "bb8\r\n" for a chunked body, else ""
  std::string_view body;     // a view of the writer's body
  std::string_view trailer;  // "\r\n0\r\n\r\n" for a chunked body, else ""
  bool keep_alive = false;   // the connection stays open after it

  std::array<boost::asio::const_buffer, 4> Buffers() const {
    return {boost::asio::buffer(head), boost::asio::buffer(chunk_size),
            boost::asio::buffer(body.data(), body.size()),
            boost::asio::buffer(trailer.data(), trailer.size())};
  }
};

// Frames the reply collected by `w` for `req` (its version and method).
// `keep_alive` says whether the request allows the connection to stay open;
// `force_close` ends it regardless and says so in the reply. A reply without
// a status is 200. Fields the handler set for the framing (Content-Length,
// Transfer-Encoding) are dropped; line breaks in fields become spaces. A
// body of up to kMaxLengthBody bytes gets a Content-Length, a longer one is
// chunked (HTTP/1.1) or ended by the close (HTTP/1.0); a HEAD reply's head
// describes the body it leaves out.
FramedReply FrameReply(const Request& req, ResponseWriter& w, bool keep_alive, bool force_close);

// The whole reply to a request the server refuses itself: a body over its
// limit as a handler's 413 would be (in the request's version, closing);
// the others in HTTP/1.1 as text/plain ended by the close.
std::string Refusal(Rejection why, const Request& req, const RefusalBodies& bodies);

}  // namespace tallyport::http
