// HTTP/1.0 and HTTP/1.1 server over plain TCP: listens on one address,
// accepts connections and serves every request on them with one Handler.
// Each connection is its own coroutine; replies are held in memory and framed
// by the server once the handler has returned. By default there are no
// time-outs (TCP keepalive probes find peers that have gone away); the
// options can bound the wait for a request head and for the next request.
//
// What one connection makes the server hold is bounded: its read buffer by
// the head limit, a request's head, chunk-size lines and trailers together by
// the head limit, its header fields by the field limit, its body by the body
// limit (and by twice the bytes that have arrived). What all connections
// hold together can be bounded too: their number, and the memory of the
// requests they are reading.
//
// Thread safety: Listen is called once, before serving, on one thread. After
// that Serve and the connection coroutines may run on an io_context driven
// by several threads; Shutdown, OpenConnections, Stopped and GetStats may be
// called from any thread. The handler, the error sink and the rejection hook
// are called from those threads concurrently. The Server must outlive the
// io_context's run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/framing.h"
#include "http/listen_address.h"
#include "http/message.h"

namespace tallyport::http {

class RequestParser;

struct ServerOptions {
  // What one request may make the server hold (see RequestLimits): a head
  // over `limits.head` (counted with a chunked body's chunk-size lines and
  // trailers) or with more than `limits.fields` fields gets 431, a body over
  // `limits.body` gets 413. `limits.head` is also the read buffer's largest
  // size.
  RequestLimits limits;
  // Most connections open at once; 0 means no bound. A connection accepted
  // while this many are open is closed at once, without a reply, and counted
  // (Stats::refused_connections). A connection counts from its accept until
  // its socket is closed, also while a refusal's reply is read.
  std::size_t max_connections = 0;
  // Most bytes that the requests being read on every connection may hold
  // together, until each is handed to the handler: what a read buffer holds
  // beyond its first kBaseReadBuffer bytes (which count with the connection),
  // the head's text and one record per field, and the body's storage. 0 means
  // no bound, and nothing is counted. A connection whose next read would
  // grow its buffer past the budget, or whose parsed request has passed it,
  // is answered 503 and closed (Rejection::kOverBudget).
  std::size_t request_memory = 0;
  // How long a request head may take once its first byte has arrived; zero
  // means no limit. Past it the connection is answered 408 and closed
  // (Rejection::kHeadTimeout), unless the head arrived meanwhile.
  std::chrono::milliseconds header_timeout{0};
  // How long a connection may wait for the first byte of a request, after its
  // accept or after a reply that kept it open; zero means no limit. Past it
  // the connection's reading side is shut: a request already on its way is
  // still served, and the connection then closes, without a reply of its own.
  std::chrono::milliseconds idle_timeout{0};
  // Called once for each request the server answers with 400, 408, 413, 431
  // or 503 itself. May be empty.
  std::function<void(Rejection)> on_rejection;
  // What the server answers those requests with. A body over its limit is
  // answered as a handler's reply would be (in the request's version, with a
  // Date and a Content-Type of text/plain unless the body is empty); the
  // others in HTTP/1.1, as text/plain ended by the close.
  RefusalBodies refusal_bodies;
  // Receives each of the server's own error lines (accept errors, handler
  // failures), without a trailing line feed; may hold inner line feeds. When
  // empty the lines go to standard error as they are.
  std::function<void(std::string_view)> error_sink;
  // How long a connection that the server ends after an error reply stays
  // open for reading (its sending side shut) before it is closed, so that the
  // client can read the reply before unread input resets the connection.
  std::chrono::milliseconds close_delay{500};
  // After Shutdown, how long a connection waiting for a request (kept alive
  // after a reply, just accepted, or with part of a request head in hand) is
  // given to send it before its reading side is shut.
  std::chrono::milliseconds drain_wait{250};
  // TCP keepalive on accepted connections: the first probe after this much
  // silence, then one every `keepalive_interval`; after `keepalive_probes`
  // unanswered ones the kernel ends the connection. A zero idle time leaves
  // keepalive off.
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{10};
  int keepalive_probes = 3;
};

// The first read on a connection takes up to this many bytes into its read
// buffer; so much of the buffer counts with the connection, not against
// ServerOptions::request_memory.
inline constexpr std::size_t kBaseReadBuffer = 512;

class Server {
 public:
  // What the server holds now and has refused, as counted for the options'
  // bounds.
  struct Stats {
    std::size_t open_connections = 0;       // sockets accepted and not yet closed
    std::size_t max_connections = 0;        // the bound; 0: none
    std::uint64_t refused_connections = 0;  // closed at accept for the bound
    std::size_t request_memory = 0;         // bytes charged now; 0 without a budget
    std::size_t request_memory_limit = 0;   // the budget; 0: none
  };

  Server(boost::asio::io_context& io, Handler handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port". An empty host listens on every
  // interface (IPv6 and IPv4 where possible); the host may be a name or an
  // address literal (IPv6 in brackets); the port a number or a service name;
  // "" means ":http". Errors: "listen tcp: address ADDR: PROBLEM" for an
  // address that cannot be split or resolved ("missing port in address",
  // "too many colons in address", "invalid port", "unknown port",
  // "no such host", ...), and "listen tcp ADDR: bind: TEXT" (also "socket:"
  // and "listen:") with ADDR the resolved address (":8000", "127.0.0.1:80")
  // and TEXT the system's error text in lower case.
  base::Status Listen(std::string_view bind_addr);

  // The accept loop: spawns a coroutine per connection on the io_context,
  // or closes the connection at once while max_connections are open.
  // Temporary accept failures are reported to the error sink as
  // "http: Accept error: TEXT; retrying in 5ms" and retried after a pause
  // that doubles from 5 ms up to 1 s; any other failure ends the loop and is
  // returned ("accept tcp ADDR: accept: TEXT"). The result is success only
  // after Shutdown. Call after a successful Listen.
  boost::asio::awaitable<base::Status> Serve();

  // Stops serving without cutting a request short: connections the kernel
  // has already completed are accepted, then the listening socket closes
  // (Serve returns success). Connections waiting for a request (between
  // requests, not yet sent their first, or inside a request head) have their
  // reading side shut after drain_wait; whatever had already arrived on them
  // is still read and served. Every reply from then on is marked
  // "Connection: close", and a connection closes once it is written. Safe to
  // call from any thread and more than once.
  void Shutdown();

  // Connections still open, in any state, counted from their accept until
  // the server has begun to close them (a refusal's reply may still be read).
  std::size_t OpenConnections() const;

  Stats GetStats() const;

  // True once Shutdown has run its course: the listening socket is closed,
  // after the connections the kernel had completed were accepted, and every
  // accepted connection has closed. Until then the process must not end:
  // the kernel would reset what is still queued or open.
  bool Stopped() const;

  // The bound port (useful after listening on port 0).
  std::uint16_t port() const;

 private:
  // The open connections as Shutdown sees them; shared with each
  // connection's coroutine, whose frame may outlive the Server when the
  // io_context is destroyed later.
  struct Registry;
  class Tracking;
  // One accepted connection: its socket, its place in the registry, its
  // read buffer and its share of the request memory.
  struct Connection;
  // What reading a request came to.
  struct Incoming;

  boost::asio::awaitable<base::Status> AcceptLoop();  // on accept_strand_
  // Ends the waits past their time-out every `interval` until the server
  // has stopped.
  static boost::asio::awaitable<void> TimeWaits(std::shared_ptr<Registry> registry,
                                                std::chrono::nanoseconds interval);
  void StopAccepting();                             // on accept_strand_
  void Admit(boost::asio::ip::tcp::socket socket);  // Spawn, or close at the bound
  void Spawn(boost::asio::ip::tcp::socket socket);  // starts ServeConnection

  // A connection's life: read a request, handle it, frame and write the
  // reply, until one of them ends the connection. The steps below run on
  // the connection's coroutine.
  boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Incoming> ReadRequest(Connection& conn, Request& req);
  boost::asio::awaitable<boost::system::error_code> AwaitRequest(Connection& conn);
  boost::asio::awaitable<boost::system::error_code> ReadAndParse(Connection& conn,
                                                                 RequestParser& parser, bool whole);
  boost::asio::awaitable<boost::system::error_code> ReadBody(Connection& conn,
                                                             RequestParser& parser, Request& req);
  boost::asio::awaitable<bool> Handle(const std::string& remote, Request& req, ResponseWriter& w);
  boost::asio::awaitable<bool> WriteReply(Connection& conn, const Request& req, ResponseWriter& w,
                                          bool keep_alive);
  boost::asio::awaitable<void> Close(Connection& conn);
  boost::asio::awaitable<void> Refuse(Connection& conn, Rejection why, Request& req);
  void ReportError(std::string_view line) const;

  boost::asio::io_context& io_;
  Handler handler_;
  ServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Serialises the accept loop with Shutdown's cancel.
  boost::asio::strand<boost::asio::io_context::executor_type> accept_strand_;
  std::string local_text_;  // the listening address, "[::]:8000"
  std::shared_ptr<Registry> registry_;
};

}  // namespace tallyport::http
