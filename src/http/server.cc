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
#include "base/text.h"
#include "http/framing.h"
#include "http/listen_address.h"
#include "http/request_parser.h"
#include "http/url.h"

namespace tallyport::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// A read buffer grown beyond this by a large header is released afterwards.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;
// The most one read takes in at once.
constexpr std::size_t kReadLimit = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The error of a read or parse that would pass the request memory budget.
class BudgetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tallyport.http.budget"; }
  std::string message(int) const override { return "request memory budget spent"; }
};

const error_code& OverBudget() {
  static const BudgetCategory category;
  static const error_code ec(1, category);
  return ec;
}

// The capacity `buffer` has once `n` bytes are prepared in it (as
// basic_flat_buffer::prepare grows it: to twice its content or to the content
// and `n`, whichever is more, within its largest size).
std::size_t CapacityAfterPrepare(const beast::flat_buffer& buffer, std::size_t n) {
  const std::size_t size = buffer.size();
  if (n <= buffer.capacity() - size) return buffer.capacity();
  return std::min(buffer.max_size(), std::max(2 * size, size + n));
}

// The system's text for an error, starting in lower case ("address already
// in use").
std::string SystemText(const error_code& ec) { return base::SystemMessageText(ec.message()); }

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

// The refusal a read error calls for, or nullopt when the error is the peer
// going away (or the socket failing) rather than the request.
std::optional<Rejection> RejectionOf(const error_code& ec) {
  static const error_code kSample = bhttp::error::bad_method;
  if (ec == bhttp::error::body_limit) return Rejection::kBodyTooLarge;
  if (ec == bhttp::error::header_limit) return Rejection::kHeadTooLarge;
  if (ec == OverBudget()) return Rejection::kOverBudget;
  if (ec.category() == kSample.category() && ec != bhttp::error::end_of_stream &&
      ec != bhttp::error::partial_message) {
    return Rejection::kMalformed;
  }
  return std::nullopt;
}

// Waits for `delay` on the socket's executor.
asio::awaitable<void> Pause(tcp::socket& socket, std::chrono::milliseconds delay) {
  error_code ec;
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(delay);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
  co_await Pause(socket, delay);
  socket.close(ec);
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

// A connection as Shutdown and the time-outs see it. A connection waits for
// input in two states: kIdle, before the first byte of its next request, and
// kHead, with part of a request head in hand; kBusy covers the rest (body,
// handler, reply). Once the server has been stopping for drain_wait, it takes
// every waiting connection by moving it to kTaken and shutting its
// descriptor's reading side: reads then return what the kernel already
// holds, then end of stream, so a request that has arrived is still served
// and a missing one is no longer waited for. A wait past its time-out is
// taken the same way, a head's as kHeadExpired, so that the connection knows
// to answer 408. A connection stays taken for the rest of its life.
// The server takes connections only under the registry's lock, and a
// connection leaves the set under that lock before it closes its socket, so
// the descriptor is never one that was reused.
enum class ConnState : std::uint8_t { kIdle, kHead, kBusy, kTaken, kHeadExpired };

bool IsTaken(ConnState s) { return s == ConnState::kTaken || s == ConnState::kHeadExpired; }

// A connection's state and the tick count when it entered that state, in
// one word, so that the time-outs take only a wait they saw (a connection
// that moved on and came back has a later count).
constexpr std::uint64_t Pack(ConnState state, std::uint64_t since) {
  return since << 8 | static_cast<std::uint64_t>(state);
}
ConnState StateOf(std::uint64_t word) { return static_cast<ConnState>(word & 0xff); }
std::uint64_t SinceOf(std::uint64_t word) { return word >> 8; }

struct Tracked {
  int fd = -1;
  std::atomic<std::uint64_t> word{Pack(ConnState::kBusy, 0)};

  // Takes the connection when it is in `from`.
  void Take(ConnState from) {
    std::uint64_t seen = word.load();
    while (StateOf(seen) == from) {
      if (word.compare_exchange_weak(seen, Pack(ConnState::kTaken, SinceOf(seen)))) {
        ::shutdown(fd, SHUT_RD);
        return;
      }
    }
  }
  // Takes the connection, as `as`, when it is still as `seen`.
  void TakeIfUnchanged(std::uint64_t seen, ConnState as) {
    if (word.compare_exchange_strong(seen, Pack(as, SinceOf(seen)))) ::shutdown(fd, SHUT_RD);
  }
};

// The ticks a time-out spans: enough that a wait is never ended before its
// time-out, whenever between two ticks it began (ticks lie at least
// `interval` apart); 0 for no time-out.
std::uint64_t TicksFor(std::chrono::milliseconds timeout, std::chrono::nanoseconds interval) {
  if (timeout.count() <= 0) return 0;
  const std::chrono::nanoseconds t = timeout;
  return static_cast<std::uint64_t>((t.count() + interval.count() - 1) / interval.count()) + 1;
}

// How often the time-outs are checked: an eighth of the shorter one, within
// 5 ms and 1 s.
std::chrono::nanoseconds TickInterval(const ServerOptions& options) {
  std::chrono::milliseconds shortest{0};
  for (std::chrono::milliseconds t : {options.header_timeout, options.idle_timeout}) {
    if (t.count() > 0 && (shortest.count() == 0 || t < shortest)) shortest = t;
  }
  const std::chrono::nanoseconds eighth = std::chrono::nanoseconds(shortest) / 8;
  return std::clamp<std::chrono::nanoseconds>(eighth, std::chrono::milliseconds(5),
                                              std::chrono::seconds(1));
}

}  // namespace

struct Server::Registry {
  std::atomic<bool> stopping{false};
  // Set drain_wait after stopping: waiting connections wait no longer.
  std::atomic<bool> draining{false};
  // True from a successful Listen until the accept loop has closed the
  // listening socket or ended.
  std::atomic<bool> listening{false};
  // Accepted connections whose coroutine has not yet entered the set.
  std::atomic<std::size_t> starting{0};
  // Accepted sockets not yet closed: what max_connections bounds.
  std::atomic<std::size_t> sockets{0};
  // Connections closed at accept because max_connections were open.
  std::atomic<std::uint64_t> refused{0};
  // Bytes the connections have charged against `budget` (0: no budget).
  std::atomic<std::size_t> charged{0};
  std::size_t budget = 0;
  // Ticks so far; a wait is past its time-out once `*_ticks` more have run
  // (0: no time-out). Set before serving.
  std::atomic<std::uint64_t> ticks{0};
  std::uint64_t idle_ticks = 0;
  std::uint64_t head_ticks = 0;
  std::mutex mu;
  std::unordered_set<Tracked*> conns;  // guarded by mu

  void TakeWaiting() {
    std::lock_guard lock(mu);
    for (Tracked* t : conns) {
      t->Take(ConnState::kIdle);
      t->Take(ConnState::kHead);
    }
  }

  // Counts a tick and takes every wait past its time-out.
  void Tick() {
    const std::uint64_t now = ticks.fetch_add(1) + 1;
    std::lock_guard lock(mu);
    for (Tracked* t : conns) {
      const std::uint64_t seen = t->word.load();
      const ConnState state = StateOf(seen);
      const std::uint64_t after = state == ConnState::kIdle   ? idle_ticks
                                  : state == ConnState::kHead ? head_ticks
                                                              : 0;
      if (after == 0 || now - SinceOf(seen) < after) continue;
      t->TakeIfUnchanged(seen,
                         state == ConnState::kHead ? ConnState::kHeadExpired : ConnState::kTaken);
    }
  }

  // Moves a connection's share of the budget from `share` to `bytes`. False,
  // leaving it as it was, when growing it would pass the budget. Without a
  // budget nothing is counted.
  bool Recharge(std::size_t& share, std::size_t bytes) {
    if (budget == 0 || bytes == share) return true;
    if (bytes < share) {
      charged.fetch_sub(share - bytes);
      share = bytes;
      return true;
    }
    const std::size_t more = bytes - share;
    std::size_t now = charged.load();
    do {
      if (more > budget || now > budget - more) return false;
    } while (!charged.compare_exchange_weak(now, now + more));
    share = bytes;
    return true;
  }

  std::size_t Open() {
    std::lock_guard lock(mu);
    return conns.size() + starting.load();
  }
  bool Stopped() { return stopping.load() && !listening.load() && Open() == 0; }
};

// Keeps a connection in the server's set for as long as its socket is open.
class Server::Tracking {
 public:
  Tracking(std::shared_ptr<Registry> registry, int fd) : registry_(std::move(registry)) {
    tracked_.fd = fd;
    std::lock_guard lock(registry_->mu);
    registry_->conns.insert(&tracked_);
    // Spawn counted it as starting; from here the set counts it, and under
    // the same lock, so that OpenConnections never counts it twice.
    registry_->starting.fetch_sub(1);
  }
  ~Tracking() { Leave(); }
  Tracking(const Tracking&) = delete;
  Tracking& operator=(const Tracking&) = delete;

  // Moves to `next` unless the connection was taken. A connection that
  // starts to wait after drain_wait has passed is taken at once.
  void Enter(ConnState next) {
    const std::uint64_t since = registry_->ticks.load(std::memory_order_relaxed);
    std::uint64_t current = tracked_.word.load();
    while (!IsTaken(StateOf(current)) &&
           !tracked_.word.compare_exchange_weak(current, Pack(next, since))) {
    }
    if (IsTaken(StateOf(current)) || next == ConnState::kBusy) return;
    if (registry_->draining.load()) tracked_.Take(next);
  }
  // True once the server has shut the reading side.
  bool taken() const { return IsTaken(StateOf(tracked_.word.load())); }
  // True once the server has shut the reading side for a head past its
  // time-out.
  bool head_expired() const { return StateOf(tracked_.word.load()) == ConnState::kHeadExpired; }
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

std::size_t Server::OpenConnections() const { return registry_->Open(); }

bool Server::Stopped() const { return registry_->Stopped(); }

Server::Stats Server::GetStats() const {
  Stats stats;
  stats.open_connections = registry_->sockets.load(std::memory_order_relaxed);
  stats.max_connections = options_.max_connections;
  stats.refused_connections = registry_->refused.load(std::memory_order_relaxed);
  stats.request_memory = registry_->charged.load(std::memory_order_relaxed);
  stats.request_memory_limit = options_.request_memory;
  return stats;
}

Server::Server(asio::io_context& io, Handler handler, ServerOptions options)
    : io_(io),
      handler_(std::move(handler)),
      options_(std::move(options)),
      acceptor_(io),
      accept_strand_(asio::make_strand(io)),
      registry_(std::make_shared<Registry>()) {
  registry_->budget = options_.request_memory;
  const std::chrono::nanoseconds interval = TickInterval(options_);
  registry_->idle_ticks = TicksFor(options_.idle_timeout, interval);
  registry_->head_ticks = TicksFor(options_.header_timeout, interval);
}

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
  base::Result<BindTarget> target = ResolveBindAddress(io_, bind_addr);
  if (!target) return base::Fail(target.error());
  std::optional<tcp::endpoint> endpoint = target->endpoint;
  const std::uint16_t port = target->port;
  const std::string& shown = target->shown;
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
      endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
    } else {
      error_code ignored;
      acceptor_.close(ignored);
      acceptor_.open(tcp::v4(), ec);
      if (ec) return fail("socket", ec);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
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
  registry_->listening.store(true);
  return {};
}

asio::awaitable<base::Status> Server::Serve() {
  if (registry_->idle_ticks != 0 || registry_->head_ticks != 0) {
    asio::co_spawn(io_, TimeWaits(registry_, TickInterval(options_)), asio::detached);
  }
  co_return co_await asio::co_spawn(accept_strand_, AcceptLoop(), asio::use_awaitable);
}

// One timer for every connection, rather than one per wait: a wait costs
// its connection only the tick count it notes on entering it. Each
// interval starts when the last tick has ended, so a late tick never
// shortens the next interval.
asio::awaitable<void> Server::TimeWaits(std::shared_ptr<Registry> registry,
                                        std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!registry->Stopped()) {
    timer.expires_after(interval);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    registry->Tick();
  }
}

void Server::StopAccepting() {
  // Connections the kernel has completed but nobody accepted would be reset
  // by the close: take them first, so that their requests are served.
  error_code ec;
  acceptor_.non_blocking(true, ec);
  while (!ec) {
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (!ec) Admit(std::move(socket));
  }
  acceptor_.close(ec);
  registry_->listening.store(false);
}

// At the bound the connection is closed at once rather than left in the
// listen queue: no connection frees a place for it while the open ones wait
// for requests that may never come, so it would wait without end, and its
// client is better told now to go elsewhere. It gets no reply: one written
// now could be lost to the reset that closing the socket with its request
// unread would cause.
void Server::Admit(tcp::socket socket) {
  if (options_.max_connections != 0 && registry_->sockets.load() >= options_.max_connections) {
    registry_->refused.fetch_add(1, std::memory_order_relaxed);
    error_code ignored;
    socket.close(ignored);
    return;
  }
  Spawn(std::move(socket));
}

void Server::Spawn(tcp::socket socket) {
  // Counted from here, not from when the coroutine first runs, so that a
  // connection accepted by the last sweep is never missed by OpenConnections,
  // and the next accept sees it against max_connections.
  registry_->starting.fetch_add(1);
  registry_->sockets.fetch_add(1);
  asio::co_spawn(io_, ServeConnection(std::move(socket)), asio::detached);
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
      Admit(std::move(socket));
      continue;
    }
    if (registry_->stopping.load()) continue;
    std::string text = "accept tcp " + local_text_ + ": accept: " + SystemText(ec);
    if (!IsTemporaryAcceptError(ec)) {
      registry_->listening.store(false);
      co_return base::Fail(std::move(text));
    }
    delay = delay.count() == 0 ? milliseconds{5} : std::min(delay * 2, milliseconds{1000});
    ReportError("http: Accept error: " + text + "; retrying in " + FormatDelay(delay));
    timer.expires_after(delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

struct Server::Connection {
  // Counts the socket as open (Spawn counted it) until the socket has closed.
  struct OpenSocket {
    std::shared_ptr<Registry> registry;
    ~OpenSocket() { registry->sockets.fetch_sub(1); }
  };

  Connection(const std::shared_ptr<Registry>& registry, tcp::socket accepted,
             const ServerOptions& options)
      : open{registry}, socket(std::move(accepted)), tracking(registry, socket.native_handle()) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    SetKeepalive(socket, options);
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (!ec) remote = FormatEndpoint(peer);
    buffer.max_size(options.limits.head);
  }
  ~Connection() { open.registry->Recharge(share, 0); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sets the connection's share of the request memory to what a read buffer
  // of `capacity` bytes and a request holding `request_held` bytes take.
  // False, leaving the share as it was, when that would pass the budget.
  bool Charge(std::size_t capacity, std::size_t request_held) {
    const std::size_t buffered = capacity > kBaseReadBuffer ? capacity - kBaseReadBuffer : 0;
    return open.registry->Recharge(share, buffered + request_held);
  }

  // The room for the next read, once what the read may grow the buffer to,
  // with `request_held` bytes of a request, is charged; nullopt when that
  // would pass the budget.
  std::optional<beast::flat_buffer::mutable_buffers_type> PrepareRead(std::size_t request_held) {
    const std::size_t room = beast::read_size(buffer, kReadLimit);
    if (!Charge(CapacityAfterPrepare(buffer, room), request_held)) return std::nullopt;
    return buffer.prepare(room);
  }

  // Declared first, so that it counts the socket until it has closed.
  OpenSocket open;
  tcp::socket socket;
  // Declared after the socket, so that it leaves the registry first.
  Tracking tracking;
  // May hold the start of the next request after a reply.
  beast::flat_buffer buffer;
  std::string remote;     // the peer, "127.0.0.1:5000"
  std::size_t share = 0;  // bytes charged against the request memory budget
};

struct Server::Incoming {
  enum Kind {
    kRequest,  // read; the handler is to see it
    kRefused,  // the server answers it itself, then ends the connection
    kGone,     // the peer went away, or the shutdown took the connection first
  };

  static Incoming Arrived(bool keep_alive) { return {kRequest, Rejection::kMalformed, keep_alive}; }
  static Incoming Refused(Rejection why) { return {kRefused, why, false}; }
  static Incoming Gone() { return {kGone, Rejection::kMalformed, false}; }
  // For a read that failed with `ec`.
  static Incoming Failed(const error_code& ec) {
    const std::optional<Rejection> why = RejectionOf(ec);
    return why ? Refused(*why) : Gone();
  }

  Kind kind;
  Rejection why;    // kRefused: why
  bool keep_alive;  // kRequest: the connection may carry another request
};

asio::awaitable<void> Server::ServeConnection(tcp::socket socket) {
  Connection conn(registry_, std::move(socket), options_);
  for (;;) {
    Request req;
    req.remote_addr = conn.remote;
    const Incoming in = co_await ReadRequest(conn, req);
    if (in.kind == Incoming::kRefused) co_await Refuse(conn, in.why, req);
    if (in.kind != Incoming::kRequest) co_return;
    ResponseWriter w;
    if (!co_await Handle(conn.remote, req, w)) co_return;
    if (!co_await WriteReply(conn, req, w, in.keep_alive)) co_return;
  }
}

// Reads the next request on the connection into `req`: its head, then its
// body. Outcomes: kRequest, with req.body_truncated set when the peer ended
// its stream inside the body; kRefused; kGone.
asio::awaitable<Server::Incoming> Server::ReadRequest(Connection& conn, Request& req) {
  RequestParser parser(req, options_.limits);
  if (conn.buffer.size() == 0) {
    const error_code ec = co_await AwaitRequest(conn);
    if (ec == OverBudget()) co_return Incoming::Refused(Rejection::kOverBudget);
    if (ec) co_return Incoming::Gone();
  }
  conn.tracking.Enter(ConnState::kHead);
  error_code ec = co_await ReadAndParse(conn, parser, /*whole=*/false);
  if (ec) {
    // A head cut short by its time-out gets 408, one that broke a rule
    // meanwhile the rule's reply.
    if (!RejectionOf(ec) && conn.tracking.head_expired()) {
      co_return Incoming::Refused(Rejection::kHeadTimeout);
    }
    co_return Incoming::Failed(ec);
  }
  conn.tracking.Enter(ConnState::kBusy);
  if (!CompleteHead(parser, req)) co_return Incoming::Refused(Rejection::kMalformed);
  const bool keep_alive = KeepsAlive(parser, req);
  // A read buffer grown by a large head is given back before the body,
  // down to what the body is read with.
  beast::flat_buffer& buffer = conn.buffer;
  if (buffer.capacity() > kKeptBufferCapacity && buffer.size() < kKeptBufferCapacity) {
    buffer.shrink_to_fit();
    buffer.reserve(std::min<std::size_t>(kKeptBufferCapacity, options_.limits.head));
    conn.Charge(buffer.capacity(), parser.Held());  // less than before: always room
  }
  if (!parser.is_done()) {
    ec = co_await ReadBody(conn, parser, req);
    if (ec) co_return Incoming::Failed(ec);
  }
  // Handed to the handler: what the request holds no longer counts.
  conn.Charge(buffer.capacity(), 0);
  co_return Incoming::Arrived(keep_alive);
}

// Between requests the connection is idle until the next request's first
// bytes arrive. They are read here, into the buffer that the head is then
// parsed from: a read that waits costs no system call of its own, while
// waiting for readability would re-arm the socket with epoll before every
// request. Outcomes: success once bytes have arrived; OverBudget; end of
// stream when the stream ended (or the shutdown or the idle time-out took the
// connection) first; the socket's error.
asio::awaitable<error_code> Server::AwaitRequest(Connection& conn) {
  conn.tracking.Enter(ConnState::kIdle);
  auto room = conn.PrepareRead(0);
  if (!room) co_return OverBudget();
  error_code ec;
  const std::size_t n =
      co_await conn.socket.async_read_some(*room, asio::redirect_error(asio::use_awaitable, ec));
  conn.buffer.commit(n);
  co_return ec;
}

// Reads from the connection into its buffer and feeds `parser` until the
// head has been parsed (or, with `whole`, the whole request), charging what
// the buffer may grow to before each read, and the buffer with what the
// parser has stored after each parse step. Outcomes: success;
// the parser's errors; OverBudget; end_of_stream or partial_message when the
// stream ended first; the socket's error.
asio::awaitable<error_code> Server::ReadAndParse(Connection& conn, RequestParser& parser,
                                                 bool whole) {
  for (;;) {
    error_code ec = parser.FeedBuffered(conn.buffer, whole);
    if (ec && ec != bhttp::error::need_more) co_return ec;
    if (!conn.Charge(conn.buffer.capacity(), parser.Held())) co_return OverBudget();
    if (!ec) co_return ec;
    // The parser refuses a head that would fill the buffer before the
    // buffer is full; this is only a guard.
    if (beast::read_size(conn.buffer, kReadLimit) == 0) {
      co_return error_code(bhttp::error::header_limit);
    }
    auto room = conn.PrepareRead(parser.Held());
    if (!room) co_return OverBudget();
    const std::size_t n =
        co_await conn.socket.async_read_some(*room, asio::redirect_error(asio::use_awaitable, ec));
    conn.buffer.commit(n);
    if (ec == asio::error::eof) co_return parser.FeedEof();
    if (ec) co_return ec;
  }
}

// Reads the rest of a request whose head has been read, after a
// "100 Continue" when an HTTP/1.1 client waits for one. Outcomes: success
// once the body is whole, or once it has been cut short by the peer (the
// handler still gets what arrived: req.body_truncated); the parser's errors;
// the socket's error, or end of stream when the shutdown cut it short (the
// request never reached the server).
asio::awaitable<error_code> Server::ReadBody(Connection& conn, RequestParser& parser,
                                             Request& req) {
  error_code ec;
  if (req.version == 11 && base::EqualsIgnoreCase(req.headers.Get("Expect"), "100-continue")) {
    co_await asio::async_write(conn.socket, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
  ec = co_await ReadAndParse(conn, parser, /*whole=*/true);
  if (!ec || RejectionOf(ec) || conn.tracking.taken()) co_return ec;
  req.body_truncated = true;
  co_return error_code{};
}

// Runs the handler on `req`; the server answers "OPTIONS *" itself, with an
// empty 200. Outcomes: true once `w` holds the reply; false when the handler
// threw: the failure, with the stack, has gone to the error sink, and the
// connection is to end without a reply.
asio::awaitable<bool> Server::Handle(const std::string& remote, Request& req, ResponseWriter& w) {
  if (req.method == "OPTIONS" && req.target == "*") co_return true;
  std::optional<std::string> failure;
  try {
    co_await handler_(w, req);
  } catch (const std::exception& e) {
    failure = "http: panic serving " + remote + ": " + e.what() + "\n" + Backtrace();
  } catch (...) {
    failure = "http: panic serving " + remote + ": unknown exception\n" + Backtrace();
  }
  if (!failure) co_return true;
  ReportError(*failure);
  co_return false;
}

// Frames the reply `w` holds and sends it. Outcomes: true when the
// connection stays open for the next request; false once it has ended (a
// write error, a request cut short, a reply that closes the connection).
asio::awaitable<bool> Server::WriteReply(Connection& conn, const Request& req, ResponseWriter& w,
                                         bool keep_alive) {
  // While the server shuts down, a connection stays open only for a
  // request that has already arrived in part.
  const bool stay = keep_alive && (!registry_->stopping.load() || conn.buffer.size() > 0);
  const FramedReply reply = FrameReply(req, w, stay, false);
  error_code ec;
  co_await asio::async_write(conn.socket, reply.Buffers(),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec || req.body_truncated) co_return false;
  if (!reply.keep_alive) {
    co_await Close(conn);
    co_return false;
  }
  beast::flat_buffer& buffer = conn.buffer;
  if (buffer.size() == 0 && buffer.capacity() > kKeptBufferCapacity) {
    buffer.shrink_to_fit();
    conn.Charge(buffer.capacity(), 0);  // less than before: always room
  }
  co_return true;
}

// Ends the connection after a reply that closes it. Input the client sent
// after its request would turn the close into a reset that can destroy the
// reply; when there is some, the client is given close_delay to read first.
asio::awaitable<void> Server::Close(Connection& conn) {
  error_code ec;
  const bool unread = conn.socket.available(ec) > 0;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (unread) co_await Pause(conn.socket, options_.close_delay);
  conn.tracking.Leave();
  conn.socket.close(ec);
}

// Answers a request the server refuses itself, reports it to the rejection
// hook and ends the connection. What the request and the read buffer hold is
// freed, and leaves the budget, before the client is given time to read.
asio::awaitable<void> Server::Refuse(Connection& conn, Rejection why, Request& req) {
  conn.tracking.Leave();
  if (options_.on_rejection) options_.on_rejection(why);
  std::string reply = Refusal(why, req, options_.refusal_bodies);
  req = Request();
  conn.buffer = beast::flat_buffer();
  conn.Charge(0, 0);
  co_await ReplyAndClose(conn.socket, std::move(reply), options_.close_delay);
}

}  // namespace tallyport::http
