#include "pg/conn.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/text.h"

namespace tallyport::pg {
namespace {

namespace asio = boost::asio;
using asio::posix::descriptor_base;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

// A result of libpq's, cleared when it goes out of scope.
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClear>;

// The text between the first pair of double quotes after `from`.
std::string_view BetweenQuotes(std::string_view s, std::size_t from = 0) {
  std::size_t open = s.find('"', from);
  if (open == std::string_view::npos) return {};
  std::size_t close = s.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return s.substr(open + 1, close - open - 1);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// The address part of libpq's "connection to server ..." lead-in, as
// "tcp HOST:PORT" or "unix PATH".
std::string DialTarget(std::string_view lead_in) {
  if (lead_in.starts_with("connection to server on socket ")) {
    return "unix " + std::string(BetweenQuotes(lead_in));
  }
  // connection to server at "HOST" (ADDR), port PORT
  // connection to server at "HOST", port PORT
  std::string_view host = BetweenQuotes(lead_in);
  std::size_t paren = lead_in.find(" (");
  if (paren != std::string_view::npos) {
    std::size_t close = lead_in.find(')', paren);
    if (close != std::string_view::npos) host = lead_in.substr(paren + 2, close - paren - 2);
  }
  std::string_view port;
  std::size_t port_at = lead_in.rfind(", port ");
  if (port_at != std::string_view::npos) port = lead_in.substr(port_at + 7);
  return "tcp " + JoinHostPort(host, port);
}

// Parses a server report as libpq words it in verbose mode,
// "SEVERITY:  CODE: message", into "SEVERITY: message (SQLSTATE CODE)".
std::optional<std::string> ServerReport(std::string_view line) {
  std::size_t sep = line.find(":  ");
  if (sep == std::string_view::npos || sep == 0 || sep > 16) return std::nullopt;
  std::string_view severity = line.substr(0, sep);
  for (char c : severity) {
    if (!std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string_view rest = line.substr(sep + 3);
  bool has_code = rest.size() > 7 && rest.substr(5, 2) == ": ";
  for (std::size_t i = 0; has_code && i < 5; ++i) {
    char c = rest[i];
    has_code =
        std::isdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c));
  }
  if (!has_code) return std::string(severity) + ": " + std::string(rest);
  return std::string(severity) + ": " + std::string(rest.substr(7)) + " (SQLSTATE " +
         std::string(rest.substr(0, 5)) + ")";
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The last attempt in libpq's text: each attempt starts a line with one of
// these lead-ins.
std::string_view LastAttempt(std::string_view msg) {
  std::size_t best = 0;
  for (std::string_view lead : {"connection to server ", "could not translate host name "}) {
    for (std::size_t at = msg.find(lead); at != std::string_view::npos;
         at = msg.find(lead, at + 1)) {
      if ((at == 0 || msg[at - 1] == '\n') && at > best) best = at;
    }
  }
  return msg.substr(best);
}

ConnectStage StageOf(ConnStatusType status) {
  switch (status) {
    case CONNECTION_STARTED:
    case CONNECTION_NEEDED:
      return ConnectStage::kDial;
    case CONNECTION_MADE:
      return ConnectStage::kStartup;
    default:
      return ConnectStage::kReceive;
  }
}

void IgnoreNotice(void*, const char*) {}

// Sends cancel requests one at a time on a thread of its own, started on
// first use and kept for the life of the process.
class Canceller {
 public:
  static constexpr std::size_t kMaxPending = 16;

  // Never destroyed: its thread may be inside PQcancel when the process
  // ends.
  static Canceller& Get() {
    static Canceller* const canceller = new Canceller;
    return *canceller;
  }

  void Submit(PGcancel* cancel) {
    {
      std::lock_guard lock(mu_);
      if (pending_.size() < kMaxPending && Start()) {
        pending_.push_back(cancel);
        cancel = nullptr;
      }
    }
    cv_.notify_one();
    if (cancel != nullptr) PQfreeCancel(cancel);
  }

 private:
  // Starts the thread unless it runs; false when it cannot be started.
  // Called with mu_ held.
  bool Start() {
    if (started_) return true;
    try {
      std::thread([this] { Run(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    return true;
  }

  void Run() {
    for (;;) {
      PGcancel* cancel = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !pending_.empty(); });
        cancel = pending_.front();
        pending_.pop_front();
      }
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> pending_;  // guarded by mu_
  bool started_ = false;           // guarded by mu_
};

// Keeps Asio from closing a descriptor that libpq owns: releases it from the
// reactor however the wait ends.
struct ReleaseOnExit {
  asio::posix::stream_descriptor& sd;
  ~ReleaseOnExit() {
    if (sd.is_open()) sd.release();
  }
};

enum class Wait { kReady, kTimeout, kError };

// Waits until `fd` is ready for `what`, registering it with the reactor for
// this wait only: libpq may have replaced the socket since the last one. With
// a timer, gives up when the timer expires first.
asio::awaitable<std::pair<Wait, boost::system::error_code>> WaitSocket(
    int fd, descriptor_base::wait_type what, asio::steady_timer* timer) {
  if (fd < 0) co_return std::pair(Wait::kError, asio::error::bad_descriptor);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex);
  boost::system::error_code ec;
  sd.assign(fd, ec);
  if (ec) co_return std::pair(Wait::kError, ec);
  ReleaseOnExit release{sd};
  if (timer == nullptr) {
    auto [wait_ec] = co_await sd.async_wait(what, kAwait);
    co_return std::pair(wait_ec ? Wait::kError : Wait::kReady, wait_ec);
  }
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (sd.async_wait(what, kAwait) || timer->async_wait(kAwait));
  if (first.index() == 0) {
    auto [wait_ec] = std::get<0>(first);
    co_return std::pair(wait_ec ? Wait::kError : Wait::kReady, wait_ec);
  }
  auto [timer_ec] = std::get<1>(first);
  co_return std::pair(timer_ec ? Wait::kError : Wait::kTimeout, timer_ec);
}

std::string DialTargetOf(PGconn* c) {
  const char* host = PQhost(c);
  const char* port = PQport(c);
  std::string_view h = host != nullptr ? host : "";
  std::string_view p = port != nullptr ? port : "";
  if (h.starts_with('/')) return "unix " + std::string(h) + "/.s.PGSQL." + std::string(p);
  const char* addr = PQhostaddr(c);
  if (addr != nullptr && addr[0] != '\0') h = addr;
  return "tcp " + JoinHostPort(h, p);
}

base::Error ResultError(const PGresult* r, PGconn* conn) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  if (severity == nullptr) severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* message = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (severity != nullptr && message != nullptr && code != nullptr) {
    return base::Error(std::string(severity) + ": " + message + " (SQLSTATE " + code + ")", code);
  }
  std::string text = ClientErrorText(PQresultErrorMessage(r));
  if (text.empty()) text = ClientErrorText(PQerrorMessage(conn));
  if (text.empty())
    text = "unexpected result status " + std::string(PQresStatus(PQresultStatus(r)));
  // A result the client made itself without a code reports the connection.
  const bool lost = PQstatus(conn) == CONNECTION_BAD;
  return base::Error(std::move(text), lost ? std::string(kConnectionFailure) : std::string());
}

}  // namespace

Deadline Deadline::In(std::chrono::nanoseconds bound) {
  if (bound.count() <= 0) return {};
  return Deadline{std::chrono::steady_clock::now() + bound, bound};
}

void CancelInBackground(PGcancel* cancel) {
  if (cancel != nullptr) Canceller::Get().Submit(cancel);
}

namespace {

// The reason that the words of libpq's error line name, whatever the stage
// of the attempt; nullopt when they name none.
std::optional<std::string_view> ReasonOfLine(std::string_view line) {
  if (Contains(line, "SSL") || Contains(line, "certificate")) return "tls error";
  if (Contains(line, "GSSAPI")) return "failed GSS auth";
  if (Contains(line, "SCRAM") || Contains(line, "SASL")) return "failed SASL auth";
  if (Contains(line, "no password supplied")) return "failed to write password message";
  for (std::string_view refusal :
       {"session is read-only", "session is not read-only", "server is in hot standby mode",
        "server is not in hot standby mode"}) {
    if (line == refusal) return "ValidateConnect failed";
  }
  if (line.starts_with("could not send")) return "failed to write startup message";
  if (line.starts_with("server closed the connection unexpectedly") ||
      line.starts_with("could not receive data from server")) {
    return "failed to receive message";
  }
  if (Contains(line, "expected authentication request") || Contains(line, "unexpected message") ||
      Contains(line, "invalid response")) {
    return "received unexpected message";
  }
  return std::nullopt;
}

}  // namespace

ConnectFailure ClassifyConnectError(std::string_view msg, ConnectStage stage) {
  std::string_view attempt = LastAttempt(msg);
  constexpr std::string_view kResolve = "could not translate host name ";
  if (attempt.starts_with(kResolve)) {
    std::string_view line = FirstLine(attempt);
    std::string_view problem;
    if (std::size_t at = line.find(" to address: "); at != std::string_view::npos) {
      problem = line.substr(at + 13);
    }
    return {"hostname resolving error",
            "lookup " + std::string(BetweenQuotes(line)) + ": " + base::LowerFirst(problem)};
  }
  std::string target;
  std::string_view rest = attempt;
  if (attempt.starts_with("connection to server ")) {
    std::size_t failed = attempt.find(" failed: ");
    if (failed != std::string_view::npos) {
      target = DialTarget(attempt.substr(0, failed));
      rest = attempt.substr(failed + 9);
    }
  }
  std::string_view line = FirstLine(rest);
  std::string_view next = rest.size() > line.size() ? FirstLine(rest.substr(line.size() + 1)) : "";
  std::string cause(line);

  if (auto report = ServerReport(line)) return {"server error", *report};
  if (next.starts_with("\tIs the server running")) {
    return {"dial error", "dial " + target + ": connect: " + base::LowerFirst(line)};
  }
  if (auto reason = ReasonOfLine(line)) return {std::string(*reason), cause};
  switch (stage) {
    case ConnectStage::kStart:
      return {"invalid connection settings", cause};
    case ConnectStage::kDial:
      return {"dial error",
              target.empty() ? cause : "dial " + target + ": " + base::LowerFirst(line)};
    case ConnectStage::kStartup:
      return {"failed to write startup message", cause};
    case ConnectStage::kReceive:
      break;
  }
  return {"failed to receive message", cause};
}

std::string ConnectFailureText(std::string_view host, std::string_view user,
                               std::string_view database, const ConnectFailure& failure) {
  std::string text = "failed to connect to `host=" + std::string(host) +
                     " user=" + std::string(user) + " database=" + std::string(database) +
                     "`: " + failure.reason;
  if (!failure.cause.empty()) text += " (" + failure.cause + ")";
  return text;
}

std::string_view SqlState(const base::Error& e) { return e.Code(); }

bool ConnectionFailed(const base::Error& e) {
  const std::string_view code = e.Code();
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

std::string ClientErrorText(std::string_view msg) {
  std::string out;
  while (!msg.empty()) {
    std::string_view line = FirstLine(msg);
    msg.remove_prefix(std::min(msg.size(), line.size() + 1));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '\t') continue;
    bool extra = false;
    for (std::string_view field : {"DETAIL:", "HINT:", "LOCATION:", "QUERY:", "CONTEXT:"}) {
      extra = extra || line.starts_with(field);
    }
    if (extra) continue;
    if (!out.empty()) out += "; ";
    out.append(line);
  }
  return out;
}

namespace {

using PGconnPtr = std::unique_ptr<PGconn, void (*)(PGconn*)>;

// Starts a non-blocking connection with the settings' keywords; the result
// may hold nullptr (out of memory) or a connection already CONNECTION_BAD.
PGconnPtr StartConnect(const ConnSettings& settings) {
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : settings.params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PGconnPtr(PQconnectStartParams(keys.data(), values.data(), 0), &PQfinish);
}

// The error of a failed connection attempt `c` (nullptr when none was
// allocated), naming the host, user and database libpq used.
base::Error ConnectError(const ConnSettings& settings, PGconn* c, ConnectFailure failure) {
  const char* host = c != nullptr ? PQhost(c) : nullptr;
  const char* user = c != nullptr ? PQuser(c) : nullptr;
  const char* db = c != nullptr ? PQdb(c) : nullptr;
  const std::string h = host != nullptr ? host : settings.host;
  const std::string u = user != nullptr ? user : settings.user;
  const std::string d = db != nullptr ? db : settings.database;
  const char* port = c != nullptr ? PQport(c) : nullptr;
  // Host, user and database are named as they are, unless libpq read one
  // out of a password's place (a URL password with an unescaped "@", whose
  // rest it takes for the host and port): that one is hidden wherever it
  // shows, the port too.
  const Redactor& r = settings.redactor;
  failure.cause = r.Hide(r.Hide(r.Hide(std::move(failure.cause), h), u), d);
  if (port != nullptr) failure.cause = r.Hide(std::move(failure.cause), port);
  return base::Error(ConnectFailureText(r.Shown(h), r.Shown(u), r.Shown(d), failure),
                     std::string(kCannotConnect));
}

// Drives PQconnectPoll on `c` until the connection is made (nullopt) or
// fails, or `bound` passes (with `timer` set to it; no timer, no bound).
asio::awaitable<std::optional<ConnectFailure>> PollConnect(PGconn* c, Deadline bound,
                                                           asio::steady_timer* timer) {
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  ConnectStage stage = ConnectStage::kDial;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) co_return ClassifyConnectError(PQerrorMessage(c), stage);
    stage = StageOf(PQstatus(c));
    auto what =
        polling == PGRES_POLLING_READING ? descriptor_base::wait_read : descriptor_base::wait_write;
    auto [result, ec] = co_await WaitSocket(PQsocket(c), what, timer);
    if (result == Wait::kTimeout) {
      std::string after = base::FormatDuration(bound.bound);
      if (stage == ConnectStage::kDial) {
        co_return ConnectFailure{
            "dial error", "timeout: dial " + DialTargetOf(c) + ": no connection within " + after};
      }
      co_return ConnectFailure{"failed to receive message",
                               "timeout: no reply from server within " + after};
    }
    if (result == Wait::kError) {
      co_return ConnectFailure{
          stage == ConnectStage::kDial ? "dial error" : "failed to receive message",
          "waiting for the socket: " + ec.message()};
    }
    polling = PQconnectPoll(c);
  }
  co_return std::nullopt;
}

// `io` is the executor the finished connection's waits run on.
asio::awaitable<base::Result<std::unique_ptr<Conn>>> ConnectOnStrand(const ConnSettings& settings,
                                                                     asio::any_io_executor io,
                                                                     Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  PGconnPtr conn = StartConnect(settings);
  auto fail = [&](ConnectFailure failure) {
    return base::Fail(ConnectError(settings, conn.get(), std::move(failure)));
  };
  if (!conn) co_return fail({"failed to allocate connection", "out of memory"});
  PGconn* c = conn.get();
  PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
  PQsetNoticeProcessor(c, &IgnoreNotice, nullptr);
  if (PQstatus(c) == CONNECTION_BAD) {
    co_return fail(ClassifyConnectError(PQerrorMessage(c), ConnectStage::kStart));
  }

  // The earlier of connect_timeout and the caller's deadline, and the bound
  // that texts name.
  Deadline bound = Deadline::In(settings.connect_timeout);
  if (deadline.at < bound.at) bound = deadline;
  std::optional<asio::steady_timer> timer;
  if (!bound.None()) timer.emplace(ex, bound.at);
  if (auto failure = co_await PollConnect(c, bound, timer ? &*timer : nullptr)) {
    co_return fail(std::move(*failure));
  }
  if (PQsetnonblocking(c, 1) != 0) {
    co_return fail({"failed to receive message", ClientErrorText(PQerrorMessage(c))});
  }
  auto adopted = Conn::Adopt(conn.release(), std::move(io));
  if (!adopted) co_return fail({"failed to receive message", adopted.error().Text()});
  co_return std::move(*adopted);
}

}  // namespace

asio::awaitable<base::Result<std::unique_ptr<Conn>>> Conn::Connect(asio::any_io_executor ex,
                                                                   const ConnSettings& settings,
                                                                   Deadline deadline) {
  co_return co_await asio::co_spawn(asio::make_strand(ex), ConnectOnStrand(settings, ex, deadline),
                                    asio::use_awaitable);
}

base::Result<std::unique_ptr<Conn>> Conn::Adopt(PGconn* conn, asio::any_io_executor ex) {
  const int fd = ::fcntl(PQsocket(conn), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    PQfinish(conn);
    return base::Fail("copying the socket: " + base::LowerFirst(std::strerror(err)));
  }
  std::unique_ptr<Conn> c(new Conn(conn, fd, std::move(ex)));
  boost::system::error_code ec;
  c->socket_.assign(fd, ec);
  if (ec) return base::Fail("registering the socket: " + ec.message());
  return c;
}

Conn::Conn(PGconn* conn, int fd, asio::any_io_executor ex)
    : conn_(conn), fd_(fd), cancel_(PQgetCancel(conn)), socket_(std::move(ex)) {}

void Conn::CutOff() {
  cut_off_.store(true, std::memory_order_release);
  // A shut-down socket is readable and writable at once, which ends any
  // wait on it.
  ::shutdown(fd_, SHUT_RDWR);
}

void Conn::CancelOnServer() {
  // Made while connected: libpq makes none once it has dropped the socket.
  CancelInBackground(cancel_);
  cancel_ = nullptr;
}

Conn::~Conn() {
  // The copy leaves the reactor and closes while it still names the socket.
  boost::system::error_code ignored;
  if (socket_.is_open()) {
    socket_.close(ignored);
  } else {
    ::close(fd_);
  }
  PQfinish(conn_);
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
}

asio::awaitable<boost::system::error_code> Conn::WaitReady(descriptor_base::wait_type what) {
  // libpq closes its descriptor when it drops the connection.
  if (PQsocket(conn_) < 0 || !socket_.is_open()) co_return asio::error::bad_descriptor;
  auto [wait_ec] = co_await socket_.async_wait(what, kAwait);
  co_return wait_ec;
}

bool Conn::Reusable() const {
  return !poisoned_ && !WasCutOff() && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::CheckIdle() {
  for (int round = 0; round < 16; ++round) {
    if (!Reusable()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return true;
    if (PQconsumeInput(conn_) == 0) return false;
  }
  return Reusable();
}

base::Error Conn::LostError() const {
  std::string text = ClientErrorText(PQerrorMessage(conn_));
  return base::Error(text.empty() ? "connection is closed" : text, std::string(kConnectionFailure));
}

asio::awaitable<base::Status> Conn::Flush() {
  for (;;) {
    int pending = PQflush(conn_);
    if (pending == 0) co_return base::Status{};
    if (pending < 0) co_return std::unexpected(LostError());
    // Statements and parameters are small; the server never has to be read
    // from to make room for them.
    if (auto ec = co_await WaitReady(descriptor_base::wait_write)) {
      poisoned_ = true;
      co_return base::Fail("waiting to write to the server: " + ec.message(),
                           std::string(kConnectionFailure));
    }
  }
}

namespace {

// Appends the rows of the tuples result `r` to `rows`, NULL as nullopt.
void AppendRows(const PGresult* r, std::vector<Row>& rows) {
  const int count = PQntuples(r);
  const int cols = PQnfields(r);
  rows.reserve(rows.size() + static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Row row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int j = 0; j < cols; ++j) {
      if (PQgetisnull(r, i, j)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(
            std::string(PQgetvalue(r, i, j), static_cast<std::size_t>(PQgetlength(r, i, j))));
      }
    }
    rows.push_back(std::move(row));
  }
}

}  // namespace

asio::awaitable<base::Status> Conn::Collect(QueryResult* out) {
  std::optional<base::Error> first_error;
  for (;;) {
    bool lost = false;
    while (PQisBusy(conn_) != 0) {
      if (auto ec = co_await WaitReady(descriptor_base::wait_read)) {
        poisoned_ = true;
        co_return base::Fail("waiting to read from the server: " + ec.message(),
                             std::string(kConnectionFailure));
      }
      if (PQconsumeInput(conn_) == 0) {
        lost = true;
        break;
      }
    }
    // Lost with no result parsed: asking libpq for one would wait on the
    // dead socket and add its own complaint to the text.
    if (lost && (PQstatus(conn_) != CONNECTION_BAD || PQisBusy(conn_) != 0)) {
      poisoned_ = true;
      co_return std::unexpected(first_error ? *first_error : LostError());
    }
    // With the connection gone libpq hands out what it has without waiting:
    // the server's last report if one came.
    const ResultPtr result(PQgetResult(conn_));
    if (!result) break;
    PGresult* r = result.get();
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
        if (out != nullptr && !first_error) AppendRows(r, out->rows);
        break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        poisoned_ = true;
        co_return base::Fail("unexpected COPY from a statement", "08P01");
      default:
        if (!first_error) first_error = ResultError(r, conn_);
        break;
    }
  }
  if (first_error) co_return std::unexpected(*first_error);
  co_return base::Status{};
}

asio::awaitable<Conn::Outcome> Conn::Exec(std::string_view sql,
                                          std::span<const std::optional<std::string>> params,
                                          bool prepare) {
  if (!Reusable()) co_return Outcome{std::unexpected(LostError()), true};
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      co_return Outcome{base::Fail("parameter $" + std::to_string(i + 1) + " contains a zero byte"),
                        false};
    }
  }

  std::vector<const char*> values(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    values[i] = params[i] ? params[i]->c_str() : nullptr;
  }

  int sent = 0;
  if (prepare) {
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      std::string name = "tp_" + std::to_string(++next_statement_);
      std::string text(sql);
      // A failure before the statement itself is sent leaves it unrun, so it
      // may run again elsewhere when the connection is what failed.
      if (PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr) == 0) {
        poisoned_ = true;
        co_return Outcome{std::unexpected(LostError()), true};
      }
      if (auto st = co_await Flush(); !st) co_return Outcome{std::unexpected(st.error()), true};
      if (auto st = co_await Collect(nullptr); !st) {
        co_return Outcome{std::unexpected(st.error()), !Reusable()};
      }
      it = prepared_.emplace(std::move(text), std::move(name)).first;
    }
    sent = PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, 0);
  } else {
    const std::string text(sql);
    sent = PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0);
  }
  if (sent == 0) {
    poisoned_ = true;
    co_return Outcome{std::unexpected(LostError()), false};
  }
  if (auto st = co_await Flush(); !st) co_return Outcome{std::unexpected(st.error()), false};
  QueryResult result;
  if (auto st = co_await Collect(&result); !st) {
    co_return Outcome{std::unexpected(st.error()), false};
  }
  co_return Outcome{std::move(result), false};
}

asio::awaitable<Conn::Outcome> Conn::Ping() {
  // The empty statement does nothing, so any failure of the connection leaves
  // it safe to try again elsewhere.
  if (!Reusable()) co_return Outcome{std::unexpected(LostError()), true};
  if (PQsendQuery(conn_, ";") == 0) {
    poisoned_ = true;
    co_return Outcome{std::unexpected(LostError()), true};
  }
  if (auto st = co_await Flush(); !st) co_return Outcome{std::unexpected(st.error()), true};
  if (auto st = co_await Collect(nullptr); !st) {
    co_return Outcome{std::unexpected(st.error()), !Reusable()};
  }
  co_return Outcome{QueryResult{}, false};
}

}  // namespace tallyport::pg
