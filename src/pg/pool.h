// A bounded pool of asynchronous libpq connections driven by Asio.
//
// Thread safety: every public member may be called from any I/O thread at the
// same time. Connections are opened on demand up to max_conns; a caller that
// finds none free waits in FIFO order. Idle connections are reused, broken
// ones dropped and replaced on a later acquire. Each connection prepares a
// statement the first time it runs it and keeps it for its life, unless
// PoolOptions::prepared is false, when every statement is sent unnamed. The pool
// must outlive the calls made on it; close or release it before its
// io_context is destroyed. With a statement timeout, a timer of the pool's
// stays armed for up to that long after the last statement (an io_context
// run to completion returns only then), unless the pool is closed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pg/conn.h"

namespace tallyport::pg {

struct PoolOptions {
  // Upper bound on open connections; 0 means 2 per hardware thread.
  int max_conns = 0;
  // Run statements as named prepared statements, each prepared once per
  // connection. False sends every statement unnamed (parse, bind and execute
  // in one round trip), for transaction-pooling proxies that do not keep
  // prepared statements between transactions.
  bool prepared = true;
  // How long a statement may take from being sent to its result; zero means
  // no limit. A statement cut off is cancelled on the server and its
  // connection dropped. The wait for a pool connection and the opening of a
  // new one are bounded by it too (the opening by connect_timeout when that
  // is shorter), so a statement's call ends within twice this time.
  std::chrono::nanoseconds statement_timeout{0};
};

class Pool {
 public:
  // Parses the connection string by libpq's rules (URL or keyword/value form,
  // PG* environment variables, service file, password file) and makes a pool
  // that has no connection yet. Unusable strings give
  // "cannot parse `MASKED`: reason (cause)".
  static base::Result<std::shared_ptr<Pool>> Open(boost::asio::any_io_executor ex,
                                                  std::string_view conninfo,
                                                  PoolOptions options = {});

  virtual ~Pool() = default;

  // Takes a connection (opening one if needed) and runs the empty statement
  // ";" on it, with no time limit beyond the connection string's
  // connect_timeout. Connection failures read
  // "failed to connect to `host=H user=U database=D`: reason (cause)".
  virtual boost::asio::awaitable<base::Status> Ping() = 0;

  // As Ping, all within `limit`: the wait for a connection, opening one and
  // the statement. Past it the call fails with a text beginning "timeout: "
  // (or a connection failure whose cause does) and leaves nothing behind: a
  // queued wait leaves the queue, and a statement cut off is cancelled and
  // its connection dropped. The default runs Ping.
  virtual boost::asio::awaitable<base::Status> PingWithin(std::chrono::nanoseconds limit);

  // Runs `sql` (a named prepared statement unless PoolOptions::prepared is
  // false) with positional text parameters
  // ($1, $2, ...; std::nullopt sends NULL) and returns all rows in text form.
  // `sql` and `params` must stay valid until the call completes.
  // Server errors read "SEVERITY: message (SQLSTATE code)"; a connection lost
  // during the statement gives libpq's text (and the connection is dropped);
  // one cut off by PoolOptions::statement_timeout gives "timeout: no result
  // from server within BOUND" with the code kStatementTimedOut (and the
  // connection is dropped), and one that waited as long for a connection
  // "timeout: no connection free within BOUND" with the code kCannotConnect;
  // connection failures read as for Ping. A
  // statement that certainly did not
  // reach the server because its connection broke (while preparing it, say)
  // runs once more on another connection.
  virtual boost::asio::awaitable<base::Result<QueryResult>> Query(
      std::string_view sql, std::span<const std::optional<std::string>> params) = 0;

  // Closes all idle connections; connections in use close when returned.
  // Queued callers and later calls fail with "closed pool".
  virtual void Close() = 0;

  struct Stats {
    int open = 0;  // connections open now (idle + in use + connecting)
    int in_use = 0;
    int idle = 0;
    int waiting = 0;                 // callers queued for a connection
    std::uint64_t opened_total = 0;  // connections ever opened successfully
    std::uint64_t waited_total = 0;  // acquisitions that had to queue
    std::uint64_t wait_nanos = 0;    // time spent queued, summed over them
  };
  virtual Stats GetStats() const = 0;
  virtual int MaxConns() const = 0;
};

}  // namespace tallyport::pg
