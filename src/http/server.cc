#include "http/server.h"

#include <execinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/system_error.h"
#include "http/date.h"
#include "http/request_parser.h"
#include "http/url.h"

namespace tallyport::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Replies with bodies up to this size go out with a Content-Length; longer
// ones are chunked (HTTP/1.1) or delimited by closing (HTTP/1.0).
constexpr std::size_t kMaxLengthBody = 2048;
// A read buffer grown beyond this by a large header is released afterwards.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
// The most one read takes in at once.
constexpr std::size_t kReadLimit = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kTooLargeBody = "{\"error\":\"http: request body too large\"}\n";

// The system's text for an error, starting in lower case ("address already
// in use").
std::string SystemText(const error_code& ec) { return base::SystemMessageText(ec.message()); }

std::string FormatAddress(const asio::ip::address& addr) {
  if (addr.is_v6()) {
    const asio::ip::address_v6 v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    return "[" + v6.to_string() + "]";
  }
  return addr.to_string();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  return FormatAddress(ep.address()) + ":" + std::to_string(ep.port());
}

// Splits "host:port" or "[host]:port"; on failure returns false with the
// problem in `problem`.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port, std::string& problem) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    problem = "missing port in address";
    return false;
  }
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (s.starts_with('[')) {
    std::size_t end = s.find(']');
    if (end == std::string_view::npos) {
      problem = "missing ']' in address";
      return false;
    }
    if (end + 1 != colon) {
      problem = end + 1 < s.size() && s[end + 1] == ':' ? "too many colons in address"
                                                        : "missing port in address";
      return false;
    }
    host.assign(s.substr(1, end - 1));
    open_from = 1;
    close_from = end + 1;
  } else {
    host.assign(s.substr(0, colon));
    if (host.find(':') != std::string::npos) {
      problem = "too many colons in address";
      return false;
    }
  }
  if (s.find('[', open_from) != std::string_view::npos) {
    problem = "unexpected '[' in address";
    return false;
  }
  if (s.find(']', close_from) != std::string_view::npos) {
    problem = "unexpected ']' in address";
    return false;
  }
  port.assign(s.substr(colon + 1));
  return true;
}

// A port number or service name; on failure returns nullopt with the problem.
std::optional<std::uint16_t> LookupPort(const std::string& port, std::string& problem) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    if (value > 65535) {
      problem = "invalid port";
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    problem = "unknown port";
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

bool IsTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    text = FormatDate(now);
    cached = now;
  }
  return text;
}

std::string Backtrace() {
  std::array<void*, 64> frames{};
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    out.append(symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return Headers::NameEquals(a, b); }

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Appends a header text with line breaks turned into spaces, so a value can
// never start a header of its own.
void AppendFieldText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendStatusLine(std::string& out, unsigned version, int code) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(code));
  out.push_back(' ');
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out.append("status code ").append(std::to_string(code));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

// The reply of a request the server refuses before any handler sees it.
std::string PlainReply(int code) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

struct FramedReply {
  std::string head;
  std::string chunk_size;  // "bb8\r\n" for a chunked body, else ""
  std::string_view body;
  std::string_view trailer;  // "\r\n0\r\n\r\n" for a chunked body, else ""
  bool keep_alive = false;
};

// Frames the reply collected by `w`. `keep_alive` says whether the request
// allows the connection to stay open; `force_close` ends it regardless and
// says so in the reply.
FramedReply FrameReply(const Request& req, ResponseWriter& w, bool keep_alive, bool force_close) {
  FramedReply out;
  const int code = w.wrote_header() ? w.status() : 200;
  const Headers& headers = w.wrote_header() ? w.sent_header() : w.Header();
  const bool body_allowed = !(code >= 100 && code < 200) && code != 204 && code != 304;
  const bool head_method = req.method == "HEAD";
  std::string_view body = body_allowed ? std::string_view(w.body()) : std::string_view();
  const bool unsized = !head_method && body.size() > kMaxLengthBody;

  std::vector<const Headers::Field*> fields;
  fields.reserve(headers.All().size());
  bool has_type = false;
  bool has_date = false;
  bool handler_close = false;
  for (const Headers::Field& f : headers.All()) {
    if (EqualsIgnoreCase(f.first, "Content-Length") ||
        EqualsIgnoreCase(f.first, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(f.first, "Content-Type")) has_type = true;
    if (EqualsIgnoreCase(f.first, "Date")) has_date = true;
    if (EqualsIgnoreCase(f.first, "Connection") && HasToken(f.second, "close")) {
      handler_close = true;
    }
    fields.push_back(&f);
  }
  std::stable_sort(
      fields.begin(), fields.end(),
      [](const Headers::Field* a, const Headers::Field* b) { return a->first < b->first; });

  out.keep_alive = keep_alive && !force_close && !handler_close && !(unsized && req.version == 10);

  std::string& head = out.head;
  head.reserve(160);
  AppendStatusLine(head, req.version, code);
  for (const Headers::Field* f : fields) {
    AppendFieldText(head, f->first);
    head.append(": ");
    AppendFieldText(head, f->second);
    head.append("\r\n");
  }
  if (!body.empty() && !has_type) head.append("Content-Type: text/plain; charset=utf-8\r\n");
  if (force_close || (!handler_close && req.version == 11 && !keep_alive)) {
    head.append("Connection: close\r\n");
  } else if (!handler_close && req.version == 10 && out.keep_alive) {
    head.append("Connection: keep-alive\r\n");
  }
  if (!has_date) head.append("Date: ").append(HttpDate()).append("\r\n");
  if (body_allowed) {
    if (unsized) {
      if (req.version == 11) head.append("Transfer-Encoding: chunked\r\n");
    } else if (body.size() <= kMaxLengthBody) {
      head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
  }
  head.append("\r\n");

  if (head_method) return out;
  out.body = body;
  if (unsized && req.version == 11) {
    std::array<char, 24> size{};
    int n = std::snprintf(size.data(), size.size(), "%zx\r\n", body.size());
    out.chunk_size.assign(size.data(), static_cast<std::size_t>(n));
    out.trailer = "\r\n0\r\n\r\n";
  }
  return out;
}

// The reply to a request whose body exceeds the limit.
std::string TooLargeReply(const Request& req) {
  ResponseWriter w;
  w.WriteHeader(413);
  w.Write(kTooLargeBody);
  FramedReply reply = FrameReply(req, w, false, true);
  return reply.head + std::string(reply.body);
}

// True for a malformed request, as opposed to the peer going away.
bool IsParseError(const error_code& ec) {
  static const error_code kSample = bhttp::error::bad_method;
  return ec.category() == kSample.category() && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

// Ends the connection after an error reply: send it, shut the sending side,
// give the client time to read, then close.
asio::awaitable<void> ReplyAndClose(tcp::socket& socket, std::string reply,
                                    std::chrono::milliseconds delay) {
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(reply),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(delay);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  socket.close(ec);
}

// Reads from `socket` into `buffer` and feeds `parser` until the head has
// been parsed (or, with `whole`, the whole request). Outcomes: success; the
// parser's errors; end_of_stream or partial_message when the stream ended
// first; the socket's error.
asio::awaitable<error_code> ReadRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                        RequestParser& parser, bool whole) {
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  error_code ec;
  for (;;) {
    while (buffer.size() > 0 && !done()) {
      const std::size_t before = buffer.size();
      ec = parser.Feed(buffer);
      if (ec == bhttp::error::need_more) break;
      if (ec) co_return ec;
      if (buffer.size() == before) break;
    }
    if (done()) co_return error_code{};
    // The parser refuses a head that would fill the buffer before the
    // buffer is full; this is only a guard.
    const std::size_t room = beast::read_size(buffer, kReadLimit);
    if (room == 0) co_return error_code(bhttp::error::header_limit);
    const std::size_t n = co_await socket.async_read_some(
        buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == asio::error::eof) co_return parser.FeedEof();
    if (ec) co_return ec;
  }
}

// Turns on TCP keepalive with the options' timing.
void SetKeepalive(tcp::socket& socket, const ServerOptions& options) {
  if (options.keepalive_idle.count() <= 0) return;
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return;
  const int fd = socket.native_handle();
  const int idle = static_cast<int>(options.keepalive_idle.count());
  const int interval =
      static_cast<int>(std::max<std::int64_t>(options.keepalive_interval.count(), 1));
  const int probes = std::max(options.keepalive_probes, 1);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

// A connection as Shutdown sees it. A connection waits for input in two
// states: kIdle, before the first byte of its next request, and kHead, with
// part of a request head in hand; kBusy covers the rest (body, handler,
// reply). Once the server has been stopping for drain_wait, it takes every
// waiting connection by moving it to kTaken and shutting its descriptor's
// reading side: reads then return what the kernel already holds, then end of
// stream, so a request that has arrived is still served and a missing one is
// no longer waited for. A connection stays kTaken for the rest of its life.
// The server takes connections only under the registry's lock, and a
// connection leaves the set under that lock before it closes its socket, so
// the descriptor is never one that was reused.
enum class ConnState { kIdle, kHead, kBusy, kTaken };

struct Tracked {
  int fd = -1;
  std::atomic<ConnState> state{ConnState::kBusy};

  // Takes the connection when it is in `from`.
  void Take(ConnState from) {
    if (state.compare_exchange_strong(from, ConnState::kTaken)) ::shutdown(fd, SHUT_RD);
  }
};

struct Server::Registry {
  std::atomic<bool> stopping{false};
  // Set drain_wait after stopping: waiting connections wait no longer.
  std::atomic<bool> draining{false};
  std::mutex mu;
  std::unordered_set<Tracked*> conns;  // guarded by mu

  void TakeWaiting() {
    std::lock_guard lock(mu);
    for (Tracked* t : conns) {
      t->Take(ConnState::kIdle);
      t->Take(ConnState::kHead);
    }
  }
};

// Keeps a connection in the server's set for as long as its socket is open.
class Server::Tracking {
 public:
  Tracking(std::shared_ptr<Registry> registry, int fd) : registry_(std::move(registry)) {
    tracked_.fd = fd;
    std::lock_guard lock(registry_->mu);
    registry_->conns.insert(&tracked_);
  }
  ~Tracking() { Leave(); }
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

  // Moves to `next` unless the connection was taken. A connection that
  // starts to wait after drain_wait has passed is taken at once.
  void Enter(ConnState next) {
    ConnState current = tracked_.state.load();
    while (current != ConnState::kTaken && !tracked_.state.compare_exchange_weak(current, next)) {
    }
    if (current == ConnState::kTaken || next == ConnState::kBusy) return;
    if (registry_->draining.load()) tracked_.Take(next);
  }
  // True once the server has shut the reading side.
  bool taken() const { return tracked_.state.load() == ConnState::kTaken; }
  // Takes the connection out of the set; call before closing the socket.
  void Leave() {
    if (!in_) return;
    std::lock_guard lock(registry_->mu);
    registry_->conns.erase(&tracked_);
    in_ = false;
  }

 private:
  std::shared_ptr<Registry> registry_;
  Tracked tracked_;
  bool in_ = true;
};

// Waiting connections are given drain_wait before they are taken: a client
// that has just had a reply on a kept-alive connection, or has just
// connected, sends its next request a moment later, and closing at once would
// lose a request already on its way.
void Server::Shutdown() {
  if (registry_->stopping.exchange(true)) return;
  // The accept loop runs on accept_strand_: the cancel reaches it either
  // while it waits (it then sees `stopping`) or before it next checks.
  asio::post(accept_strand_, [this] {
    error_code ignored;
    acceptor_.cancel(ignored);
  });
  auto timer = std::make_shared<asio::steady_timer>(io_, options_.drain_wait);
  timer->async_wait([registry = registry_, timer](const error_code& ec) {
    if (ec) return;
    registry->draining.store(true);
    registry->TakeWaiting();
  });
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(registry_->mu);
  return registry_->conns.size();
}

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : io_(io),
      handler_(std::move(handler)),
      options_(std::move(options)),
      acceptor_(io),
      accept_strand_(asio::make_strand(io)),
      registry_(std::make_shared<Registry>()) {}

std::uint16_t Server::port() const {
  error_code ec;
  tcp::endpoint ep = acceptor_.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::ReportError(std::string_view line) const {
  if (options_.error_sink) {
    options_.error_sink(line);
    return;
  }
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

base::Status Server::Listen(std::string_view bind_addr) {
  const std::string written = bind_addr.empty() ? std::string(":http") : std::string(bind_addr);
  std::string host;
  std::string port_text;
  std::string problem;
  if (!SplitHostPort(written, host, port_text, problem)) {
    return base::Fail("listen tcp: address " + written + ": " + problem);
  }
  std::optional<std::uint16_t> port = LookupPort(port_text, problem);
  if (!port) return base::Fail("listen tcp: address " + written + ": " + problem);

  std::optional<tcp::endpoint> endpoint;  // unset: every interface
  std::string shown = ":" + std::to_string(*port);
  if (!host.empty()) {
    error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(io_);
      auto results =
          resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        bool not_found = !ec || ec == asio::error::host_not_found ||
                         ec == asio::error::host_not_found_try_again || ec == asio::error::no_data;
        return base::Fail("listen tcp: address " + written + ": " +
                          (not_found ? std::string("no such host") : SystemText(ec)));
      }
      // Prefer an IPv4 address, as a name usually means "this host".
      addr = results.begin()->endpoint().address();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          addr = entry.endpoint().address();
          break;
        }
      }
    }
    endpoint = tcp::endpoint(addr, *port);
    shown = FormatAddress(addr) + ":" + std::to_string(*port);
  }

  auto fail = [&](std::string_view op, const error_code& ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return base::Fail("listen tcp " + shown + ": " + std::string(op) + ": " + SystemText(ec));
  };
  error_code ec;
  if (endpoint) {
    acceptor_.open(endpoint->protocol(), ec);
    if (ec) return fail("socket", ec);
  } else {
    acceptor_.open(tcp::v6(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      endpoint = tcp::endpoint(asio::ip::address_v6::any(), *port);
    } else {
      error_code ignored;
      acceptor_.close(ignored);
      acceptor_.open(tcp::v4(), ec);
      if (ec) return fail("socket", ec);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), *port);
    }
  }
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor_.bind(*endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  tcp::endpoint local = acceptor_.local_endpoint(ec);
  local_text_ = ec ? shown : FormatEndpoint(local);
  return {};
}

asio::awaitable<base::Status> Server::Serve() {
  co_return co_await asio::co_spawn(accept_strand_, AcceptLoop(), asio::use_awaitable);
}

void Server::StopAccepting() {
  // Connections the kernel has completed but nobody accepted would be reset
  // by the close: take them first, so that their requests are served.
  error_code ec;
  acceptor_.non_blocking(true, ec);
  while (!ec) {
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (!ec) asio::co_spawn(io_, ServeConnection(std::move(socket)), asio::detached);
  }
  acceptor_.close(ec);
}

asio::awaitable<base::Status> Server::AcceptLoop() {
  using std::chrono::milliseconds;
  milliseconds delay{0};
  asio::steady_timer timer(accept_strand_);
  for (;;) {
    if (registry_->stopping.load()) {
      StopAccepting();
      co_return base::Status{};
    }
    error_code ec;
    tcp::socket socket(io_);
    co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      delay = milliseconds{0};
      asio::co_spawn(io_, ServeConnection(std::move(socket)), asio::detached);
      continue;
    }
    if (registry_->stopping.load()) continue;
    std::string text = "accept tcp " + local_text_ + ": accept: " + SystemText(ec);
    if (!IsTemporaryAcceptError(ec)) co_return base::Fail(std::move(text));
    delay = delay.count() == 0 ? milliseconds{5} : std::min(delay * 2, milliseconds{1000});
    ReportError("http: Accept error: " + text + "; retrying in " + FormatDelay(delay));
    timer.expires_after(delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> Server::Reject(tcp::socket& socket, Rejection why, std::string reply) {
  if (options_.on_rejection) options_.on_rejection(why);
  co_await ReplyAndClose(socket, std::move(reply), options_.close_delay);
}

asio::awaitable<void> Server::ServeConnection(tcp::socket socket) {
  Tracking tracking(registry_, socket.native_handle());
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  SetKeepalive(socket, options_);
  std::string remote;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (!ec) remote = FormatEndpoint(peer);
  beast::flat_buffer buffer;
  buffer.max_size(options_.limits.head);

  for (;;) {
    Request req;
    req.remote_addr = remote;
    RequestParser parser(req, options_.limits);

    // Between requests the connection is idle until the next request's first
    // bytes arrive. They are read here, into the buffer that the head is then
    // parsed from: a read that waits costs no system call of its own, while
    // waiting for readability would re-arm the socket with epoll before every
    // request.
    if (buffer.size() == 0) {
      tracking.Enter(ConnState::kIdle);
      const std::size_t n =
          co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, kReadLimit)),
                                          asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (n == 0) co_return;
    }
    tracking.Enter(ConnState::kHead);
    ec = co_await ReadRequest(socket, buffer, parser, /*whole=*/false);
    if (ec == bhttp::error::body_limit) {
      req.version = parser.version() == 10 ? 10 : 11;
      tracking.Leave();
      co_await Reject(socket, Rejection::kBodyTooLarge, TooLargeReply(req));
      co_return;
    }
    if (ec == bhttp::error::header_limit) {
      tracking.Leave();
      co_await Reject(socket, Rejection::kHeadTooLarge, PlainReply(431));
      co_return;
    }
    if (ec) {
      if (IsParseError(ec)) {
        tracking.Leave();
        co_await Reject(socket, Rejection::kMalformed, PlainReply(400));
      }
      co_return;
    }
    tracking.Enter(ConnState::kBusy);
    req.version = parser.version() == 10 ? 10 : 11;
    // With a coding other than chunked last, the body's end cannot be known:
    // its bytes must not be read as the next request. An HTTP/1.1 request
    // names its host exactly once; an HTTP/1.0 one at most once.
    const std::size_t hosts = req.headers.Values("Host").size();
    if ((req.headers.Has("Transfer-Encoding") && !parser.chunked()) || hosts > 1 ||
        (hosts == 0 && req.version == 11) || !ParseRequestTarget(req.target, req)) {
      tracking.Leave();
      co_await Reject(socket, Rejection::kMalformed, PlainReply(400));
      co_return;
    }
    // A transfer coding in an HTTP/1.0 request leaves its framing in doubt:
    // the connection ends after the reply.
    const bool keep_alive =
        parser.keep_alive() && !(req.version == 10 && req.headers.Has("Transfer-Encoding"));
    // A read buffer grown by a large head is given back before the body,
    // down to what the body is read with.
    if (buffer.capacity() > kKeptBufferCapacity && buffer.size() < kKeptBufferCapacity) {
      buffer.shrink_to_fit();
      buffer.reserve(std::min<std::size_t>(kKeptBufferCapacity, options_.limits.head));
    }

    if (!parser.is_done()) {
      if (req.version == 11 && EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue")) {
        co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      ec = co_await ReadRequest(socket, buffer, parser, /*whole=*/true);
      if (ec == bhttp::error::body_limit) {
        tracking.Leave();
        co_await Reject(socket, Rejection::kBodyTooLarge, TooLargeReply(req));
        co_return;
      }
      if (ec == bhttp::error::header_limit) {
        tracking.Leave();
        co_await Reject(socket, Rejection::kHeadTooLarge, PlainReply(431));
        co_return;
      }
      if (ec && IsParseError(ec)) {
        tracking.Leave();
        co_await Reject(socket, Rejection::kMalformed, PlainReply(400));
        co_return;
      }
      if (ec) {
        // The body did not arrive whole. Cut short by the shutdown, the
        // request never reached the server; cut short by the peer, the
        // handler still gets what arrived.
        if (tracking.taken()) co_return;
        req.body_truncated = true;
      }
    }

    ResponseWriter w;
    if (!(req.method == "OPTIONS" && req.target == "*")) {
      std::optional<std::string> failure;
      try {
        co_await handler_(w, req);
      } catch (const std::exception& e) {
        failure = "http: panic serving " + remote + ": " + e.what() + "\n" + Backtrace();
      } catch (...) {
        failure = "http: panic serving " + remote + ": unknown exception\n" + Backtrace();
      }
      if (failure) {
        ReportError(*failure);
        co_return;
      }
    }

    // While the server shuts down, a connection stays open only for a
    // request that has already arrived in part.
    const bool stay = keep_alive && (!registry_->stopping.load() || buffer.size() > 0);
    FramedReply reply = FrameReply(req, w, stay, false);
    const std::array<asio::const_buffer, 4> pieces = {
        asio::buffer(reply.head), asio::buffer(reply.chunk_size),
        asio::buffer(reply.body.data(), reply.body.size()),
        asio::buffer(reply.trailer.data(), reply.trailer.size())};
    co_await asio::async_write(socket, pieces, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || req.body_truncated) co_return;
    if (!reply.keep_alive) {
      // Input the client sent after this request would turn the close into a
      // reset that can destroy the reply; let it be read first.
      if (socket.available(ec) > 0) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        asio::steady_timer timer(socket.get_executor());
        timer.expires_after(options_.close_delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      } else {
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
      tracking.Leave();
      socket.close(ec);
      co_return;
    }
    if (buffer.size() == 0 && buffer.capacity() > kKeptBufferCapacity) buffer.shrink_to_fit();
  }
}

}  // namespace tallyport::http
