// One libpq connection driven from Asio: connecting, preparing and running
// statements, the rows they return, and the texts and codes of their
// failures.
//
// Thread safety: a Conn is used by one caller at a time (the pool hands it
// out to one coroutine); it may move between threads between calls. CutOff
// and WasCutOff alone may be called from any thread meanwhile. Once
// connected, a copy of its socket's descriptor stays registered with the
// reactor until the Conn is destroyed; libpq's own descriptor never is.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "pg/conninfo.h"

struct pg_conn;
struct pg_cancel;

namespace tallyport::pg {

// One result row, text format; std::nullopt is SQL NULL.
using Row = std::vector<std::optional<std::string>>;

struct QueryResult {
  std::vector<Row> rows;
};

// Codes the client gives failures of the connection itself, from SQLSTATE
// class 08 as the server uses it.
inline constexpr std::string_view kCannotConnect = "08001";      // no connection could be opened
inline constexpr std::string_view kNoConnection = "08003";       // the pool is closed
inline constexpr std::string_view kConnectionFailure = "08006";  // lost during a statement
// A statement cut off at its deadline: its connection is dropped, and
// whether it took effect on the server is unknown.
inline constexpr std::string_view kStatementTimedOut = "08007";

// The SQLSTATE of a failure: the server's code for its errors, one of the
// codes above for a failed connection, empty for any other failure (a
// parameter the client refuses to send, say).
std::string_view SqlState(const base::Error& e);

// True when `e` says that the connection failed, not the statement: none
// could be opened, it was lost, or the server ended it (class 08 and
// 57P01 to 57P03), or the pool is closed. Such a failure says nothing about
// the statement's parameters.
bool ConnectionFailed(const base::Error& e);

// Why a connection attempt failed, split from libpq's error text.
struct ConnectFailure {
  std::string reason;
  std::string cause;  // empty when there is none
};

// How far a connection attempt had got when libpq gave up.
enum class ConnectStage {
  kStart,    // refused before any network activity (settings, host names)
  kDial,     // TCP or socket connect in progress
  kStartup,  // connected, sending the start-up packet
  kReceive,  // waiting for the server's answers
};

// Classifies libpq's error text for a failed connection attempt. Only the
// last host's attempt counts when several hosts were tried.
ConnectFailure ClassifyConnectError(std::string_view libpq_message, ConnectStage stage);

// "failed to connect to `host=H user=U database=D`: REASON" plus " (CAUSE)".
std::string ConnectFailureText(std::string_view host, std::string_view user,
                               std::string_view database, const ConnectFailure& failure);

// When a piece of database work must be done, and the bound it came from,
// which failure texts name.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  std::chrono::nanoseconds bound{0};

  // From now on for `bound`; a zero or negative bound is no deadline.
  static Deadline In(std::chrono::nanoseconds bound);
  bool None() const { return at == std::chrono::steady_clock::time_point::max(); }
};

// Sends the cancel request `cancel` (from PQgetCancel) on a thread of its
// own and frees it; never blocks the caller. libpq's PQcancel waits until the
// server has taken the request, which a stopped server never does, so the
// requests run one at a time on one background thread, at most 16 wait, and
// a request beyond that is dropped (its connection is closed anyway). Each
// request's socket carries the connection's keepalive settings, so a vanished
// host ends it.
void CancelInBackground(pg_cancel* cancel);

// libpq's own error text shortened to its message lines: trailing line breaks,
// indented hint lines and detail/location lines are dropped, the rest joined
// with "; ".
std::string ClientErrorText(std::string_view libpq_message);

class Conn {
 public:
  // The outcome of one statement. `retry_safe` is set when the statement
  // certainly did not run (the connection failed before it was sent, or
  // while preparing it), so it may run once more on another connection.
  struct Outcome {
    base::Result<QueryResult> result;
    bool retry_safe = false;
  };

  // Opens a connection with `settings`. The attempt runs on a strand of `ex`
  // and is bounded by the settings' connect_timeout and by `deadline`,
  // whichever ends first; failures read
  // "failed to connect to `host=H user=U database=D`: REASON (CAUSE)", with
  // any part of the string's passwords hidden.
  static boost::asio::awaitable<base::Result<std::unique_ptr<Conn>>> Connect(
      boost::asio::any_io_executor ex, const ConnSettings& settings, Deadline deadline = {});

  // Takes ownership of `conn`, an open libpq connection in non-blocking mode,
  // whatever the outcome; waits for its socket run on `ex`'s context. Fails,
  // closing `conn`, when its socket cannot be copied or registered with the
  // reactor: "copying the socket: REASON" or "registering the socket: REASON".
  static base::Result<std::unique_ptr<Conn>> Adopt(pg_conn* conn, boost::asio::any_io_executor ex);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `sql` as a named prepared statement, preparing it first when this
  // connection has not yet; with `prepare` false, sends it unnamed instead
  // and keeps nothing on the server. Server errors read
  // "SEVERITY: message (SQLSTATE code)"; other failures carry libpq's text.
  boost::asio::awaitable<Outcome> Exec(std::string_view sql,
                                       std::span<const std::optional<std::string>> params,
                                       bool prepare = true);

  // Runs the empty statement ";".
  boost::asio::awaitable<Outcome> Ping();

  // Ends the statement in flight from outside, as its deadline does: shuts
  // the socket down, so that whatever waits on it wakes and fails, and
  // leaves the connection unusable. Safe from any thread while the Conn
  // lives.
  void CutOff();
  bool WasCutOff() const { return cut_off_.load(std::memory_order_acquire); }

  // Asks the server to cancel what this connection runs, without waiting
  // (see CancelInBackground); once only.
  void CancelOnServer();

  // For a connection that has sat idle: reads what the server sent meanwhile
  // (notices, or a termination and end of stream) without waiting. False when
  // the connection is no longer usable.
  bool CheckIdle();

  // True when the connection can serve another statement: open, idle, not in
  // a transaction, and not left mid-statement by a failed wait.
  bool Reusable() const;

 private:
  // Waits until the socket is ready for `what`. The copy of the socket is
  // registered once; each wait re-arms it, so readiness that arrived before
  // the wait began is still seen.
  boost::asio::awaitable<boost::system::error_code> WaitReady(
      boost::asio::posix::descriptor_base::wait_type what);
  // Sends whatever libpq holds in its output buffer.
  boost::asio::awaitable<base::Status> Flush();
  // Reads every result of the statement in flight. Rows go to `out` when it
  // is not null. The error is the first failing result's text, or libpq's
  // text when the connection failed.
  boost::asio::awaitable<base::Status> Collect(QueryResult* out);
  // The connection's own failure, as a statement error.
  base::Error LostError() const;

  // Owns `conn` and `fd`, the copy of its socket, which Adopt registers.
  Conn(pg_conn* conn, int fd, boost::asio::any_io_executor ex);

  pg_conn* conn_;
  // A copy of libpq's socket descriptor, owned here. libpq closes its own
  // when it drops the connection, and the number may then name another
  // file at once; waits and CutOff use the copy, which names the socket
  // until the Conn goes.
  const int fd_;
  pg_cancel* cancel_;                             // for CancelOnServer; null once used
  boost::asio::posix::stream_descriptor socket_;  // fd_, registered once
  std::atomic<bool> cut_off_{false};
  bool poisoned_ = false;
  std::uint64_t next_statement_ = 0;

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> prepared_;
};

}  // namespace tallyport::pg
