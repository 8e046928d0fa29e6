// Fuzzes the HTTP request reading of one connection: the input is the byte
// stream a client sends (after one leading byte that sets how many bytes each
// read returns, so requests also arrive split at every point). Requests are
// read as the server reads them, with its parser, limits and target parsing,
// one after another while the connection stays open, and each is served by a
// router holding the service's route table and cross-origin middleware.
//
// Besides crashes and sanitizer reports, it checks:
//  - the read buffer never holds more than the head limit, and a request
//    served holds no more than the head limit in head, chunk-size lines and
//    trailers together, no more body than the body limit and no more fields
//    than the field limit;
//  - no header name or value holds CR, LF or NUL;
//  - path cleaning: the result starts with "/", is clean (no empty, "." or
//    ".." segment) and cleaning it again changes nothing;
//  - path escaping: only A-Z a-z 0-9 - . _ ~ $ & + , / : ; = @ and %XX
//    (upper-case hex) appear, and unescaping gives the path back;
//  - the router: an unclean path gets 301 whose Location is the escaped clean
//    path (after the absolute-form prefix, before the query), never starts
//    with "//" or "/\", and reads back as a request target for the clean path
//    with the same prefix and query; a clean path runs the route whose path
//    and method it names, else gets 405 (known path) or 404.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/cors.h"
#include "http/message.h"
#include "http/request_parser.h"
#include "http/router.h"
#include "http/url.h"
#include "tallyport/routes.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tallyport::http::Request;
using tallyport::http::ResponseWriter;

// Smaller than the server's defaults so that the 431 and 413 paths are
// within reach.
constexpr tallyport::http::RequestLimits kLimits{4096, 2048, 16};
constexpr int kMaxRequests = 16;

// A connection's reading side over the fuzz input: each read returns at most
// `chunk` bytes; the end of the input is the peer closing.
class InputStream {
 public:
  InputStream(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (data_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(data_.data(), std::min(chunk_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// Reads and parses as the server does, until the head (or, with `whole`,
// the whole request) is parsed; counts the bytes read into `read`.
error_code ReadRequest(InputStream& stream, boost::beast::flat_buffer& buffer,
                       tallyport::http::RequestParser& parser, bool whole, std::size_t& read) {
  for (;;) {
    error_code ec = parser.FeedBuffered(buffer, whole);
    if (ec != bhttp::error::need_more) return ec;
    const std::size_t room = boost::beast::read_size(buffer, 65536);
    if (room == 0) return bhttp::error::header_limit;
    const std::size_t n = stream.read_some(buffer.prepare(room), ec);
    buffer.commit(n);
    read += n;
    TP_FUZZ_CHECK(buffer.size() <= kLimits.head);
    if (ec == asio::error::eof) return parser.FeedEof();
    if (ec) return ec;
  }
}

const char* const kRouteHeader = "X-Fuzz-Route";

tallyport::http::Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.Header().Set(kRouteHeader, name);
    w.Write("{}\n");
    co_return;
  };
}

// The service's routes and middleware, with handlers that only say which
// route ran.
const tallyport::http::Router& TheRouter() {
  static tallyport::http::Router* const router = [] {
    auto* r = new tallyport::http::Router;
    r->Use(tallyport::http::AllowOrigins({"*"}));
    const auto is_private = [](const tallyport::RouteSpec& route) {
      return route.path.starts_with(tallyport::kPrivatePrefix);
    };
    for (const tallyport::RouteSpec& route : tallyport::kRoutes) {
      if (is_private(route)) continue;
      r->Handle(std::string(route.path), {std::string(route.method)},
                Named(std::string(route.path)));
    }
    tallyport::http::Router& priv = r->PathPrefix(std::string(tallyport::kPrivatePrefix));
    priv.Use([](tallyport::http::Handler next) -> tallyport::http::Handler {
      return [next](ResponseWriter& w, Request& req) -> asio::awaitable<void> {
        w.Header().Set("X-Fuzz-Private", "1");
        co_await next(w, req);
      };
    });
    for (const tallyport::RouteSpec& route : tallyport::kRoutes) {
      if (!is_private(route)) continue;
      priv.Handle(std::string(route.path.substr(tallyport::kPrivatePrefix.size())),
                  {std::string(route.method)}, Named(std::string(route.path)));
    }
    return r;
  }();
  return *router;
}

bool IsCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  if (p == "/") return true;
  std::string_view rest = p.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool IsPathSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void CheckEscaped(std::string_view original, const std::string& escaped) {
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      TP_FUZZ_CHECK(i + 2 < escaped.size() && IsUpperHex(escaped[i + 1]) &&
                    IsUpperHex(escaped[i + 2]));
      i += 2;
    } else {
      TP_FUZZ_CHECK(IsPathSafe(escaped[i]));
    }
  }
  const auto back = tallyport::http::UnescapePath(escaped);
  TP_FUZZ_CHECK(back.has_value() && *back == original);
}

// Properties of the path helpers that hold for any bytes.
void CheckPathHelpers(std::string_view path) {
  const std::string cleaned = tallyport::http::CleanPath(path);
  TP_FUZZ_CHECK(IsCleanPath(cleaned));
  TP_FUZZ_CHECK(tallyport::http::CleanPath(cleaned) == cleaned);
  const std::string escaped = tallyport::http::EscapePath(cleaned);
  CheckEscaped(cleaned, escaped);
  TP_FUZZ_CHECK(!escaped.starts_with("//") && !escaped.starts_with("/\\"));
  CheckEscaped(path, tallyport::http::EscapePath(path));
}

void CheckHeaders(const tallyport::http::Headers& headers) {
  for (const auto& [name, value] : headers.All()) {
    TP_FUZZ_CHECK(!name.empty() &&
                  name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    TP_FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

void Serve(Request& req, ResponseWriter& w) {
  static asio::io_context* const io = new asio::io_context;
  io->restart();
  asio::co_spawn(*io, TheRouter().Serve(w, req), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io->run();
}

void CheckRouting(const Request& req, const ResponseWriter& w) {
  const std::string cleaned = tallyport::http::CleanPath(req.path);
  const std::string_view route = w.sent_header().Get(kRouteHeader);
  if (cleaned != req.path) {
    TP_FUZZ_CHECK(w.status() == 301 && route.empty());
    const std::string_view location = w.sent_header().Get("Location");
    std::string want = req.absolute_prefix + tallyport::http::EscapePath(cleaned);
    if (req.has_query) want += "?" + req.raw_query;
    TP_FUZZ_CHECK(location == want);
    for (char c : location) TP_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
    if (req.absolute_prefix.empty()) {
      TP_FUZZ_CHECK(location.starts_with('/') && !location.starts_with("//") &&
                    !location.starts_with("/\\"));
    }
    Request again;
    TP_FUZZ_CHECK(tallyport::http::ParseRequestTarget(location, again));
    TP_FUZZ_CHECK(again.path == cleaned);
    TP_FUZZ_CHECK(again.absolute_prefix == req.absolute_prefix);
    TP_FUZZ_CHECK(again.has_query == req.has_query && again.raw_query == req.raw_query);
    return;
  }
  bool known_path = false;
  const tallyport::RouteSpec* match = nullptr;
  for (const tallyport::RouteSpec& r : tallyport::kRoutes) {
    if (r.path != req.path) continue;
    known_path = true;
    if (r.method == req.method) match = &r;
  }
  if (match != nullptr) {
    TP_FUZZ_CHECK(w.status() == 200 && route == match->path);
    TP_FUZZ_CHECK(w.sent_header().Has("X-Fuzz-Private") == req.path.starts_with(tallyport::kPrivatePrefix));
    const bool origin = !req.headers.Get("Origin").empty();
    TP_FUZZ_CHECK(w.sent_header().Get("Access-Control-Allow-Origin") == (origin ? "*" : ""));
    return;
  }
  TP_FUZZ_CHECK(route.empty());
  TP_FUZZ_CHECK(w.status() == (known_path ? 405 : 404));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  const std::string_view stream_bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckPathHelpers(stream_bytes.substr(0, 256));

  InputStream stream(stream_bytes, chunk);
  boost::beast::flat_buffer buffer;
  buffer.max_size(kLimits.head);
  for (int n = 0; n < kMaxRequests; ++n) {
    Request req;
    tallyport::http::RequestParser parser(req, kLimits);
    const std::size_t left_before = buffer.size();
    std::size_t read = 0;
    error_code ec = ReadRequest(stream, buffer, parser, false, read);
    if (ec) return 0;  // 413, 431, 400 or the peer gone: the connection ends
    TP_FUZZ_CHECK(!req.method.empty() && !req.target.empty());
    TP_FUZZ_CHECK(req.headers.All().size() <= kLimits.fields);
    CheckHeaders(req.headers);
    if (!tallyport::http::CompleteHead(parser, req)) return 0;  // 400
    CheckPathHelpers(req.path);
    const bool keep_alive = tallyport::http::KeepsAlive(parser, req);
    if (!parser.is_done()) {
      ec = ReadRequest(stream, buffer, parser, true, read);
      if (ec && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
          ec != asio::error::eof) {
        return 0;  // 413, 431 or 400
      }
      if (ec) req.body_truncated = true;
    }
    TP_FUZZ_CHECK(req.body.size() <= kLimits.body);
    // Bytes taken for this request other than its body: head, chunk-size
    // lines, trailers.
    if (!req.body_truncated) {
      TP_FUZZ_CHECK(left_before + read - buffer.size() - req.body.size() <= kLimits.head);
    }
    // The server answers "OPTIONS *" itself.
    if (!(req.method == "OPTIONS" && req.target == "*")) {
      ResponseWriter w;
      Serve(req, w);
      CheckRouting(req, w);
    }
    if (!keep_alive || req.body_truncated) return 0;
  }
  return 0;
}
