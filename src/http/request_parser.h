// The request parser the server reads each request with: a Beast parser that
// fills a Request, keeping every header field in arrival order, with no limit
// on a single field's size, and that counts every byte a request makes the
// server hold against the request's limits.
//
// Thread safety: a parser and the Request it fills belong to one connection
// coroutine; neither may be shared between threads while parsing.
#pragma once

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/message.h"
#include "http/url.h"

namespace tallyport::http {

// Fills req.method, req.target, req.version (10 for HTTP/1.0, else 11) and
// req.headers from the head and appends the body (plain or chunked) to
// req.body. Trailer fields are read and dropped. The other fields of the
// Request are left as they are.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::system::error_code;

  RequestParser(Request& req, const RequestLimits& limits)
      : req_(req), head_limit_(limits.head), field_limit_(limits.fields) {
    header_limit(limits.head);
    body_limit(limits.body);
    body_expected_ = limits.body;
  }

  // Parses what `buffer` holds and consumes the bytes it used: up to the end
  // of the head while the head is incomplete, then as much of the body as
  // the buffer holds. Outcomes: success after progress (see is_header_done
  // and is_done); error::need_more when the buffer holds only part of the
  // next piece; error::header_limit when the head, the chunk-size lines and
  // the trailers, with the part of them still waiting in the buffer, exceed
  // the head limit, or the fields exceed the field limit; error::body_limit
  // for a body over its limit; another parse error for malformed input.
  error_code Feed(boost::beast::flat_buffer& buffer) {
    const bool in_head = !is_header_done();
    eager(!in_head);
    const std::uint64_t body_before = body_seen_;
    error_code ec;
    const std::size_t used = put(buffer.data(), ec);
    buffer.consume(used);
    if (in_head) head_bytes_ += used;
    framing_ += used - (body_seen_ - body_before);
    if (!ec || ec == boost::beast::http::error::need_more) {
      const std::uint64_t waiting = ec ? buffer.size() : 0;
      if (framing_ + waiting > head_limit_) ec = boost::beast::http::error::header_limit;
    }
    return ec;
  }

  // Feeds what `buffer` holds until the head (or, with `whole`, the whole
  // request) has been parsed. Outcomes: success once it has;
  // error::need_more when the buffer runs out first; Feed's errors.
  error_code FeedBuffered(boost::beast::flat_buffer& buffer, bool whole) {
    auto done = [&] { return whole ? is_done() : is_header_done(); };
    while (buffer.size() > 0 && !done()) {
      const std::size_t before = buffer.size();
      const error_code ec = Feed(buffer);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) return ec;
      if (buffer.size() == before) break;
    }
    return done() ? error_code{} : error_code(boost::beast::http::error::need_more);
  }

  // The bytes the request holds so far: the head's text (method, target and
  // fields are kept in the Request), the fields' records, and the body's
  // storage. Chunk-size lines and trailers are not kept.
  std::size_t Held() const {
    return static_cast<std::size_t>(head_bytes_) +
           req_.headers.All().capacity() * sizeof(Headers::Field) +
           (req_.body.capacity() > kInlineCapacity ? req_.body.capacity() : 0);
  }

  // The peer ended its stream. Outcomes: error::end_of_stream when nothing
  // of a request had arrived, error::partial_message when part of one had.
  error_code FeedEof() {
    if (!got_some()) return boost::beast::http::error::end_of_stream;
    error_code ec;
    put_eof(ec);
    return ec;
  }

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version == 10 ? 10 : 11;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override {
    if (is_header_done()) return;  // a trailer field
    if (++fields_ > field_limit_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    req_.headers.Add(std::string(name.data(), name.size()),
                     std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) body_expected_ = *length;
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    Append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    Append(body);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // Appends body bytes, growing the body's storage at most to twice what has
  // arrived and never beyond the announced length, so that a request that
  // announces a large body and sends none costs nothing.
  void Append(string_view bytes) {
    std::string& body = req_.body;
    const std::size_t need = body.size() + bytes.size();
    if (need > body.capacity()) {
      const std::uint64_t grown = std::max<std::uint64_t>(need, 2 * body.capacity());
      body.reserve(
          static_cast<std::size_t>(std::min(grown, std::max<std::uint64_t>(need, body_expected_))));
    }
    body.append(bytes.data(), bytes.size());
    body_seen_ += bytes.size();
  }

  // What a string holds without storage of its own.
  static inline const std::size_t kInlineCapacity = std::string().capacity();

  Request& req_;
  const std::uint64_t head_limit_;
  const std::size_t field_limit_;
  std::uint64_t body_expected_ = 0;  // the announced length, or the body limit
  std::uint64_t body_seen_ = 0;      // body bytes handed over so far
  std::uint64_t framing_ = 0;        // every other byte consumed so far
  std::uint64_t head_bytes_ = 0;     // the head's bytes, of framing_
  std::size_t fields_ = 0;
};

// Checks what a head read by `parser` must satisfy beyond HTTP/1.x syntax,
// and splits its target into req's path and query (ParseRequestTarget).
// False for a request to refuse as malformed: a body whose end cannot be
// known (a transfer coding other than chunked last), whose bytes must not be
// read as the next request; an HTTP/1.1 request that does not name its host
// exactly once, or an HTTP/1.0 one that names it twice; a target that is not
// one of the accepted forms.
inline bool CompleteHead(const RequestParser& parser, Request& req) {
  const std::size_t hosts = req.headers.Values("Host").size();
  if (req.headers.Has("Transfer-Encoding") && !parser.chunked()) return false;
  if (hosts > 1 || (hosts == 0 && req.version == 11)) return false;
  return ParseRequestTarget(req.target, req);
}

// True when the connection may carry another request after this one: the
// client asks for it, and an HTTP/1.0 request has no transfer coding, which
// would leave its framing in doubt.
inline bool KeepsAlive(const RequestParser& parser, const Request& req) {
  return parser.keep_alive() && !(req.version == 10 && req.headers.Has("Transfer-Encoding"));
}

}  // namespace tallyport::http
