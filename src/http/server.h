// HTTP/1.0 and HTTP/1.1 server over plain TCP: listens on one address,
// accepts connections and serves every request on them with one Handler.
// Each connection is its own coroutine; replies are held in memory and framed
// by the server once the handler has returned. There are no time-outs.
//
// Thread safety: Listen is called once, before serving, on one thread. After
// that Serve and the connection coroutines may run on an io_context driven
// by several threads; Shutdown and OpenConnections may be called from any
// thread. The handler and the error sink are called from those threads
// concurrently. The Server must outlive the io_context's run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"

namespace tallyport::http {

struct ServerOptions {
  // Largest request line plus header block, in bytes; larger ones get 431.
  std::uint32_t header_limit = (1u << 20) + 4096;
  // Largest request body, in bytes; larger ones get 413.
  std::uint64_t body_limit = 1u << 20;
  // Receives each of the server's own error lines (accept errors, handler
  // failures), without a trailing line feed; may hold inner line feeds. When
  // empty the lines go to standard error as they are.
  std::function<void(std::string_view)> error_sink;
  // How long a connection that the server ends after an error reply stays
  // open for reading (its sending side shut) before it is closed, so that the
  // client can read the reply before unread input resets the connection.
  std::chrono::milliseconds close_delay{500};
  // After Shutdown, how long a connection that has not sent its first
  // request yet is given to send it before it is closed.
  std::chrono::milliseconds first_request_wait{250};
};

class Server {
 public:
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

  // The accept loop: spawns a coroutine per connection on the io_context.
  // Temporary accept failures are reported to the error sink as
  // "http: Accept error: TEXT; retrying in 5ms" and retried after a pause
  // that doubles from 5 ms up to 1 s; any other failure ends the loop and is
  // returned ("accept tcp ADDR: accept: TEXT"). The result is success only
  // after Shutdown. Call after a successful Listen.
  boost::asio::awaitable<base::Status> Serve();

  // Stops serving without cutting a request short: connections the kernel
  // has already completed are accepted, then the listening socket closes
  // (Serve returns success); connections waiting for their next request are
  // closed, those that have not sent their first one yet after
  // first_request_wait, and a connection with a request in progress closes
  // once its reply, marked "Connection: close", is written. Safe to call from
  // any thread and more than once.
  void Shutdown();

  // Connections still open, in any state.
  std::size_t OpenConnections() const;

  // The bound port (useful after listening on port 0).
  std::uint16_t port() const;

 private:
  // The open connections as Shutdown sees them; shared with each
  // connection's coroutine, whose frame may outlive the Server when the
  // io_context is destroyed later.
  struct Registry;
  class Tracking;

  boost::asio::awaitable<base::Status> AcceptLoop();  // on accept_strand_
  void StopAccepting();                               // on accept_strand_
  boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket);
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
