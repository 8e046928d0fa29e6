// The tallyport binary under faults: the database going away and coming back
// under load, a database server process stopped (one backend, then the whole
// server) under load, more requests than pool connections, running out of
// file descriptors, ten thousand idle keep-alive connections, slow clients,
// and secrets kept out of every log line and reply. Runs against the
// PostgreSQL server named by TALLYPORT_TEST_DSN, stops and starts it through
// TALLYPORT_TEST_PGCTL and stops its processes with SIGSTOP, so it must not
// run beside other database tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace tallyport {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::Conn;
using testing::Credentials;
using testing::Error;
using testing::Instance;
using testing::LaunchOptions;
using testing::MakeRequest;
using testing::Reply;

constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kConnectPrefix =
    "failed to connect to `host=127.0.0.1 user=postgres database=tallyport_test`: ";

// The value of `key` in a keyword/value connection string without quoting.
std::string DsnValue(const std::string& dsn, const std::string& key) {
  std::size_t at = (" " + dsn).find(" " + key + "=");
  if (at == std::string::npos) return "";
  std::size_t from = at + key.size() + 1;
  return dsn.substr(from, dsn.find(' ', from) - from);
}

std::string DsnWithout(const std::string& dsn, const std::string& key) {
  std::string out;
  std::size_t start = 0;
  while (start <= dsn.size()) {
    std::size_t end = std::min(dsn.find(' ', start), dsn.size());
    std::string word = dsn.substr(start, end - start);
    if (!word.empty() && !word.starts_with(key + "=")) out += (out.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out;
}

// The parent of process `pid`, or -1.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int ppid = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t child = std::stoi(name);
    if (ParentOf(child) == pid) out.push_back(child);
  }
  return out;
}

// Makes sure this process (and the children it starts) may open `need`
// files: the soft limit is raised to the hard one, and as root the hard one
// too. Returns an empty text, or why the limit stays too low.
std::string EnsureOpenFileLimit(rlim_t need) {
  if (testing::RaiseOpenFileLimit() >= need) return "";
  rlimit limit{need, need};
  if (::geteuid() == 0 && ::setrlimit(RLIMIT_NOFILE, &limit) == 0) return "";
  return "this test opens about " + std::to_string(need) + " files, above the hard limit of " +
         std::to_string(testing::RaiseOpenFileLimit()) + "; raise it (ulimit -Hn) or run as root";
}

// One request on a fresh connection; a Reply with status 0 when none came.
Reply Call(int port, const std::string& raw) {
  auto r = testing::RoundTrip(port, raw);
  return r ? std::move(*r) : Reply{};
}

bool IsCreated(const Reply& r, const std::string& email) {
  return r.status == 201 && r.body.starts_with("{\"id\":") &&
         r.body.ends_with(",\"email\":\"" + email + "\"}\n");
}

bool IsLoggedIn(const Reply& r) {
  return r.status == 200 && r.body.empty() && r.Count("Set-Cookie") == 1 &&
         r.Header("Set-Cookie")->starts_with("brambleheath=");
}

// "Cookie: brambleheath=..." from a successful login, or "".
std::string CookieOf(const Reply& login) {
  if (!IsLoggedIn(login)) return "";
  std::string set = *login.Header("Set-Cookie");
  return "Cookie: " + set.substr(0, set.find(';'));
}

// The number of lines in a request log; fails the test on a line that is not
// a request-log entry (a crash report, a panic, an error line).
int CountLogLines(const std::string& log) {
  int n = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    std::string line = log.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
    EXPECT_NE(line.find(" level=info msg=\""), std::string::npos) << line;
    ++n;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return n;
}

// Sends `request` once on every connection in `fds`, opening with a
// non-blocking connect each that is not open yet (-1), with at most `window`
// requests outstanding so that the listen queue never overflows. Returns each
// connection's reply (status 0 when it failed or `bound` ran out). The
// connections stay open.
std::vector<Reply> ExchangeAll(std::vector<int>& fds, int port, const std::string& request,
                               std::size_t window, std::chrono::seconds bound) {
  const std::size_t n = fds.size();
  std::vector<Reply> replies(n);
  std::vector<std::string> in(n);
  std::vector<char> reading(n, 0);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t next = 0, active = 0, finished = 0;
  auto finish = [&](std::size_t i) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
    --active;
    ++finished;
  };
  const auto deadline = steady_clock::now() + bound;
  std::vector<epoll_event> events(1024);
  while (finished < n && steady_clock::now() < deadline) {
    while (active < window && next < n) {
      std::size_t i = next++;
      ++active;
      if (fds[i] < 0) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fds[i] < 0 ||
            (::connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
             errno != EINPROGRESS)) {
          --active;
          ++finished;
          continue;
        }
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    int got = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < got; ++e) {
      const std::size_t i = events[e].data.u64;
      if (!reading[i]) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len);
        // The request is small enough for one send into an empty buffer.
        if (err != 0 || ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
          finish(i);
          continue;
        }
        reading[i] = 1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fds[i], &ev);
        continue;
      }
      char buf[4096];
      ssize_t r;
      while ((r = ::recv(fds[i], buf, sizeof buf, 0)) > 0)
        in[i].append(buf, static_cast<std::size_t>(r));
      if (testing::ParseReply(in[i], replies[i]) > 0 || r == 0 || errno != EAGAIN) finish(i);
    }
  }
  ::close(ep);
  return replies;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = testing::Env("TALLYPORT_TEST_DSN");
    pgctl_ = testing::Env("TALLYPORT_TEST_PGCTL");
    ASSERT_FALSE(dsn_.empty() || pgctl_.empty()) << "run under scripts/with-test-db";
    dir_ = launcher_.dir();
    tag_ = "f" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
  }

  void TearDown() override {
    for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
    if (db_down_) Pgctl("start");
  }

  // Stops (SIGSTOP) or continues (SIGCONT) the processes `pids`; stopped
  // ones are continued at the end of the test whatever happens.
  void Signal(const std::vector<pid_t>& pids, int sig) {
    for (pid_t pid : pids) {
      EXPECT_EQ(::kill(pid, sig), 0) << pid;
      if (sig == SIGSTOP) {
        stopped_.insert(pid);
      } else {
        stopped_.erase(pid);
      }
    }
  }

  bool Pgctl(const std::string& command) {
    bool ok = std::system((pgctl_ + " " + command).c_str()) == 0;
    if (ok) db_down_ = command == "stop";
    return ok;
  }

  // Registers and logs in one user; returns {201 body, cookie header}.
  std::pair<std::string, std::string> Owner(int port) {
    const std::string email = tag_ + "owner@example.com";
    Reply created = Call(port, MakeRequest("POST", "/users", Credentials(email, "owner-pw")));
    EXPECT_TRUE(IsCreated(created, email)) << created.raw;
    Reply login = Call(port, MakeRequest("POST", "/sessions", Credentials(email, "owner-pw")));
    std::string cookie = CookieOf(login);
    EXPECT_FALSE(cookie.empty()) << login.raw;
    return {created.body, cookie};
  }

  std::string dsn_, pgctl_, dir_, tag_;
  bool db_down_ = false;
  std::set<pid_t> stopped_;
  testing::Launcher launcher_;
  Instance main_;
};

TEST_F(FaultsTest, DatabaseOutageUnderLoad) {
  ASSERT_TRUE(launcher_.Start(main_, {.extra = "database_max_conns = 4\n"}));
  const int port = main_.port;
  const auto [user_json, cookie] = Owner(port);
  ASSERT_FALSE(cookie.empty());
  const std::string owner = tag_ + "owner@example.com";
  const std::string refused = std::string(kConnectPrefix) +
                              "dial error (dial tcp 127.0.0.1:" + DsnValue(dsn_, "port") +
                              ": connect: connection refused)";
  // Texts a client may fairly see while the server is going down or coming
  // up: statements cut off, connections refused during shutdown or start-up,
  // or reset when the server closes its listening socket with the
  // connection still in its queue.
  const std::set<std::string> transitional = {
      refused,
      std::string(kConnectPrefix) + "dial error (dial tcp 127.0.0.1:" + DsnValue(dsn_, "port") +
          ": connect: connection reset by peer)",
      std::string(kConnectPrefix) +
          "server error (FATAL: the database system is shutting down (SQLSTATE 57P03))",
      std::string(kConnectPrefix) +
          "server error (FATAL: the database system is starting up (SQLSTATE 57P03))",
      std::string(kConnectPrefix) +
          "failed to receive message (server closed the connection unexpectedly)",
      "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)",
  };
  // libpq's own text for a connection lost mid-statement, with what it adds.
  auto is_transitional = [&](const std::string& text) {
    return transitional.contains(text) ||
           text.starts_with("server closed the connection unexpectedly");
  };

  enum Phase : int { kUp, kStopping, kDown, kStarting, kBack };
  struct Exchange {
    char kind;  // 'r'egister, 'l'ogin, 'w'hoami
    int sent, done;
    Reply reply;
    std::string email;
  };
  constexpr int kThreads = 3;
  std::atomic<int> phase{kUp};
  std::atomic<bool> stop{false};
  std::atomic<int> recovered[3] = {};  // successes sent after the restart, by kind
  std::vector<std::vector<Exchange>> exchanges(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000 && !stop; ++i) {
        auto run = [&](char kind, int k, const std::string& raw, const std::string& email,
                       bool (*ok)(const Reply&, const std::string&)) {
          int sent = phase;
          Reply r = Call(port, raw);
          if (sent == kBack && ok(r, email)) ++recovered[k];
          exchanges[t].push_back({kind, sent, phase, std::move(r), email});
        };
        std::string email = tag_ + std::to_string(t) + "-" + std::to_string(i) + "@example.com";
        run('r', 0, MakeRequest("POST", "/users", Credentials(email, "load-pw")), email, IsCreated);
        run('l', 1, MakeRequest("POST", "/sessions", Credentials(owner, "owner-pw")), "",
            [](const Reply& r, const std::string&) { return IsLoggedIn(r); });
        run('w', 2, MakeRequest("GET", "/private/whoami", "", {cookie}), user_json,
            [](const Reply& r, const std::string& body) {
              return r.status == 200 && r.body == body;
            });
      }
    });
  }
  std::this_thread::sleep_for(400ms);
  phase = kStopping;
  const bool stopped = Pgctl("stop");
  phase = kDown;
  std::this_thread::sleep_for(2s);
  phase = kStarting;
  const bool started = Pgctl("start");
  phase = kBack;
  const auto back = steady_clock::now();
  while (steady_clock::now() - back < 15s &&
         !(recovered[0] >= kThreads && recovered[1] >= kThreads && recovered[2] >= kThreads)) {
    std::this_thread::sleep_for(10ms);
  }
  const auto recovery = steady_clock::now() - back;
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(stopped && started);
  EXPECT_TRUE(main_.process.Running());
  EXPECT_LT(recovery, 15s) << "requests did not succeed again after the restart";

  const std::string incorrect = Error("incorrect email or password");
  const std::string unauthenticated = Error("not authenticated");
  std::set<std::string> created;    // addresses answered with 201
  std::map<std::string, int> seen;  // "kind status body" while the server was changing state
  int total = 0, refused_seen = 0, down_logins = 0, down_whoamis = 0;
  for (const auto& list : exchanges) {
    for (const Exchange& x : list) {
      ++total;
      SCOPED_TRACE(std::string(1, x.kind) + " sent in phase " + std::to_string(x.sent) +
                   ", done in phase " + std::to_string(x.done) + ": " + x.reply.raw);
      ASSERT_NE(x.reply.status, 0) << "no reply";
      bool ok = false, failed = false;
      switch (x.kind) {
        case 'r':
          ok = IsCreated(x.reply, x.email);
          if (ok) created.insert(x.email);
          failed = x.reply.status == 422 && x.reply.body.starts_with("{\"error\":\"") &&
                   is_transitional(x.reply.body.substr(10, x.reply.body.size() - 10 - 3));
          if (x.reply.body == Error(refused)) ++refused_seen;
          break;
        case 'l':
          ok = IsLoggedIn(x.reply);
          failed = x.reply.status == 401 && x.reply.body == incorrect;
          break;
        case 'w':
          ok = x.reply.status == 200 && x.reply.body == x.email;
          failed = x.reply.status == 401 && x.reply.body == unauthenticated;
          break;
      }
      if (x.sent == kUp && x.done == kUp) {
        EXPECT_TRUE(ok) << "failed while the database was up";
      } else if (x.sent == kDown && x.done == kDown) {
        // The database is down for the whole exchange: the exact replies.
        if (x.kind == 'r') {
          EXPECT_EQ(x.reply.body, Error(refused));
        }
        down_logins += x.kind == 'l' ? 1 : 0;
        down_whoamis += x.kind == 'w' ? 1 : 0;
        EXPECT_TRUE(failed);
      } else {
        EXPECT_TRUE(ok || failed);
        if (!ok)
          ++seen[std::string(1, x.kind) + " " + std::to_string(x.reply.status) + " " +
                 x.reply.body];
      }
    }
  }
  EXPECT_GT(refused_seen, 0);
  EXPECT_GT(down_logins, 0);
  EXPECT_GT(down_whoamis, 0);

  // Every 201 is in the table and nothing else is.
  created.insert(owner);
  std::vector<std::string> rows =
      testing::Query("SELECT email FROM users WHERE left(email, " + std::to_string(tag_.size()) +
                     ") = '" + tag_ + "'");
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), created);
  EXPECT_EQ(rows.size(), created.size());

  // Two log lines for every request, and nothing else.
  EXPECT_EQ(CountLogLines(main_.Log()), 2 * (total + 2));
  std::string transitions;
  for (const auto& [text, n] : seen) transitions += std::to_string(n) + " x " + text + "|";
  RecordProperty("transitional_replies", transitions);
  RecordProperty(
      "recovery_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()));
}

// The admin listener's readiness follows the database; its liveness does not.
TEST_F(FaultsTest, ReadinessFollowsTheDatabase) {
  ASSERT_TRUE(launcher_.Start(main_, {.admin = true})) << main_.Log();
  const int admin = main_.admin;
  auto get = [&](const std::string& path) {
    auto r = testing::RoundTrip(admin, testing::MakeRequest("GET", path, ""));
    return r ? std::to_string(r->status) + " " + r->body : std::string("no reply");
  };
  EXPECT_EQ(get("/readyz"), "200 ok\n");

  ASSERT_TRUE(Pgctl("stop"));
  EXPECT_EQ(get("/readyz"), "503 " + std::string(kConnectPrefix) +
                                "dial error (dial tcp 127.0.0.1:" + DsnValue(dsn_, "port") +
                                ": connect: connection refused)\n");
  EXPECT_EQ(get("/healthz"), "200 ok\n");

  ASSERT_TRUE(Pgctl("start"));
  std::string ready;
  for (int i = 0; i < 100 && (ready = get("/readyz")) != "200 ok\n"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(ready, "200 ok\n");
}

// A database server process stopped under whoami load, as a host that
// vanishes without a reset looks: first the backend that serves the
// statements, then the whole server. With a two-second database_timeout:
// while one backend is stopped, the statement on it fails at the deadline
// and every other request is answered correctly well before it; while the
// whole server is stopped, every request fails within twice the deadline
// (a wait for a connection, then a statement or a connection attempt) and
// /readyz answers 503 promptly; after SIGCONT all is served again.
TEST_F(FaultsTest, StoppedServerProcessUnderLoad) {
  using std::chrono::milliseconds;
  constexpr milliseconds kDeadline = 2s;
  const std::string app = "stopped" + std::to_string(::getpid());
  ASSERT_TRUE(
      launcher_.Start(main_, {.database_url = dsn_ + " application_name=" + app,
                              .admin = true,
                              .extra = "database_max_conns = 4\ndatabase_timeout = \"2s\"\n"}))
      << main_.Log();
  const int admin = main_.admin;
  const int port = main_.port;
  const auto [user_json, cookie] = Owner(port);
  ASSERT_FALSE(cookie.empty());
  const std::string whoami = MakeRequest("GET", "/private/whoami", "", {cookie});
  const std::string unauthenticated = Error("not authenticated");

  struct Sample {
    steady_clock::time_point start, end;
    int status;
    std::string body;
  };
  std::mutex mu;
  std::vector<Sample> requests, probes;  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  constexpr int kClients = 4;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&] {
      std::optional<Conn> conn;
      while (!stop) {
        if (!conn || !conn->ok()) conn.emplace(port);
        const auto start = steady_clock::now();
        conn->Send(whoami);
        auto r = conn->Read();
        Sample s{start, steady_clock::now(), r ? r->status : 0, r ? r->body : "no reply"};
        if (!r || r->closed) conn.reset();
        std::lock_guard lock(mu);
        requests.push_back(std::move(s));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      const auto start = steady_clock::now();
      auto r = testing::RoundTrip(admin, MakeRequest("GET", "/readyz", ""));
      Sample s{start, steady_clock::now(), r ? r->status : 0, r ? r->body : "no reply"};
      {
        std::lock_guard lock(mu);
        probes.push_back(std::move(s));
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  auto finish = [&] {
    stop = true;
    for (auto& t : threads) t.join();
  };

  // The backend that served the latest statement: the pool hands out the
  // connection returned last, so under this load it serves nearly all.
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> hot =
      testing::Query("SELECT pid FROM pg_stat_activity WHERE application_name = '" + app +
                     "' ORDER BY state_change DESC LIMIT 1");
  if (hot.size() != 1) finish();
  ASSERT_EQ(hot.size(), 1u);
  const pid_t backend = std::stoi(hot[0]);
  const pid_t postmaster = ParentOf(backend);
  ASSERT_GT(postmaster, 1);

  const auto stop1 = steady_clock::now();
  Signal({backend}, SIGSTOP);
  std::this_thread::sleep_for(kDeadline + 1500ms);
  const auto cont1 = steady_clock::now();
  Signal({backend}, SIGCONT);
  std::this_thread::sleep_for(1s);

  // The whole server: the postmaster first, so that it starts no process
  // that would escape the stop.
  std::vector<pid_t> server = {postmaster};
  for (pid_t child : ChildrenOf(postmaster)) server.push_back(child);
  const auto stop2 = steady_clock::now();
  Signal({postmaster}, SIGSTOP);
  Signal(std::vector<pid_t>(server.begin() + 1, server.end()), SIGSTOP);
  std::this_thread::sleep_for(3 * kDeadline);
  const auto cont2 = steady_clock::now();
  Signal(server, SIGCONT);

  // Served again: a whoami and a readiness probe that began after SIGCONT
  // succeed.
  auto recovered = [&] {
    std::lock_guard lock(mu);
    bool whoami_ok = false, ready = false;
    for (const Sample& s : requests) {
      whoami_ok = whoami_ok || (s.start > cont2 && s.status == 200 && s.body == user_json);
    }
    for (const Sample& s : probes) ready = ready || (s.start > cont2 && s.status == 200);
    return whoami_ok && ready;
  };
  for (auto until = steady_clock::now() + 10s; !recovered() && steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  const bool back = recovered();
  finish();
  EXPECT_TRUE(back) << "not served again within 10 s of SIGCONT";
  EXPECT_TRUE(main_.process.Running());

  auto ms = [](steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
  };
  // One backend stopped.
  int victims = 0, cut_off = 0;
  steady_clock::duration slowest_victim{};
  for (const Sample& s : requests) {
    if (s.end < stop1 || s.start >= cont1) continue;
    SCOPED_TRACE("one backend stopped: whoami after " + ms(s.start - stop1) + " took " +
                 ms(s.end - s.start) + ": " + std::to_string(s.status) + " " + s.body);
    if (s.status == 200 && s.body == user_json) {
      ++victims;
      slowest_victim = std::max(slowest_victim, s.end - s.start);
    } else {
      // Only a statement on the stopped backend fails, at its deadline.
      EXPECT_EQ(s.status, 401);
      EXPECT_EQ(s.body, unauthenticated);
      EXPECT_GE(s.end - s.start, kDeadline);
      EXPECT_LT(s.end - s.start, kDeadline + 1s);
      ++cut_off;
    }
  }
  EXPECT_GT(cut_off, 0) << "no statement met the stopped backend";
  EXPECT_GT(victims, 100);
  EXPECT_LT(slowest_victim, kDeadline / 4) << "other requests waited behind the stopped backend";

  // The whole server stopped: failures come within twice the deadline,
  // never at SIGCONT.
  int failed = 0;
  for (const Sample& s : requests) {
    if (s.start < stop2 || s.start >= cont2) continue;
    SCOPED_TRACE("server stopped: whoami after " + ms(s.start - stop2) + " took " +
                 ms(s.end - s.start) + ": " + std::to_string(s.status) + " " + s.body);
    EXPECT_LT(s.end - s.start, 2 * kDeadline + 500ms);
    if (s.end < cont2) {
      EXPECT_TRUE((s.status == 200 && s.body == user_json) ||
                  (s.status == 401 && s.body == unauthenticated));
      failed += s.status == 401 ? 1 : 0;
    }
  }
  EXPECT_GT(failed, 0);

  // Readiness: prompt throughout; 503 while the whole server is stopped,
  // 200 again before SIGCONT of the one backend.
  int not_ready = 0;
  std::string last_while_one_stopped;
  for (const Sample& s : probes) {
    SCOPED_TRACE("readyz after " + ms(s.start - stop1) + " took " + ms(s.end - s.start) + ": " +
                 std::to_string(s.status) + " " + s.body);
    EXPECT_LT(s.end - s.start, 1s);
    if (s.start > stop1 + kDeadline + 500ms && s.end < cont1) {
      last_while_one_stopped = std::to_string(s.status) + " " + s.body;
    }
    if (s.start > stop2 + 100ms && s.end < cont2) {
      EXPECT_EQ(s.status, 503);
      EXPECT_TRUE(s.body.starts_with("timeout: ") ||
                  s.body.starts_with("failed to connect to `host=127.0.0.1 user=postgres "
                                     "database=tallyport_test`: "))
          << s.body;
      ++not_ready;
    }
  }
  EXPECT_EQ(last_while_one_stopped, "200 ok\n");
  EXPECT_GE(not_ready, 5);
  EXPECT_EQ(CountLogLines(main_.Log()), 2 * (static_cast<int>(requests.size()) + 2));
  RecordProperty("one_backend_stopped", std::to_string(victims) + " answered, slowest in " +
                                            ms(slowest_victim) + "; " + std::to_string(cut_off) +
                                            " cut off at the deadline");
  RecordProperty("server_stopped", std::to_string(failed) + " failed before SIGCONT, " +
                                       std::to_string(not_ready) + " readiness probes 503");
}

// A database_timeout that is no duration ends start-up with the fatal line,
// before the database is dialled.
TEST_F(FaultsTest, DatabaseTimeoutThatIsNoDurationIsFatal) {
  const std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  for (const std::string value : {"soon", "10", "-1s", ""}) {
    SCOPED_TRACE(value);
    auto [status, log] = launcher_.RunToExit({.database_url = "host=127.0.0.1 port=1",
                                              .extra = "database_timeout = \"" + value + "\"\n"});
    EXPECT_EQ(status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, fatal)) << log;
    EXPECT_EQ(m[1].str(), "database_timeout: invalid duration \"" + value + "\"");
  }
}

TEST_F(FaultsTest, MoreConcurrentRequestsThanPoolConnections) {
  constexpr int kMaxConns = 2;
  constexpr int kClients = 64;
  constexpr int kRounds = 5;
  const std::string app = "faults" + std::to_string(::getpid());
  ASSERT_TRUE(launcher_.Start(
      main_, {.database_url = dsn_ + " application_name=" + app,
              .extra = "database_max_conns = " + std::to_string(kMaxConns) + "\n"}));
  const int port = main_.port;
  const auto [user_json, cookie] = Owner(port);
  ASSERT_FALSE(cookie.empty());

  // The server's view: connections carrying the service's application name.
  std::atomic<bool> done{false};
  int most = 0, samples = 0;
  std::thread monitor([&] {
    PGconn* c = PQconnectdb(dsn_.c_str());
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'";
    while (!done) {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        most = std::max(most, std::atoi(PQgetvalue(r, 0, 0)));
        ++samples;
      }
      PQclear(r);
      std::this_thread::sleep_for(2ms);
    }
    PQfinish(c);
  });

  std::latch ready(kClients);
  std::atomic<int> good{0};
  std::mutex mu;
  std::vector<std::string> bad;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      Conn conn(port);
      ready.arrive_and_wait();
      const bool login = t % 2 == 1;
      for (int i = 0; i < kRounds; ++i) {
        conn.Send(login ? MakeRequest("POST", "/sessions",
                                      Credentials(tag_ + "owner@example.com", "owner-pw"))
                        : MakeRequest("GET", "/private/whoami", "", {cookie}));
        auto r = conn.Read();
        if (r && (login ? IsLoggedIn(*r) : r->status == 200 && r->body == user_json)) {
          ++good;
        } else {
          std::lock_guard lock(mu);
          bad.push_back(r ? r->raw : "no reply");
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  monitor.join();
  EXPECT_EQ(good, kClients * kRounds);
  EXPECT_TRUE(bad.empty()) << bad.size() << " failed, the first: " << bad.front();
  EXPECT_GT(samples, 0);
  EXPECT_GE(most, 1) << "the service's connections were never seen";
  EXPECT_LE(most, kMaxConns);
}

// A connection bound set above what the open-file limit allows leaves the
// accept loop to meet the limit itself: it retries, and serves again once
// descriptors are free.
TEST_F(FaultsTest, AcceptRetriesWhileFilesRunOut) {
  constexpr rlim_t kLimit = 64;
  ASSERT_TRUE(launcher_.Start(main_, {.file_limit = kLimit, .extra = "http_max_conns = 1000\n"}))
      << main_.Log();
  const int port = main_.port;
  // One request first: in the sanitizer build, the first type check of an
  // error category needs a free descriptor of its own (the sanitizer probes
  // memory through a pipe), and would fail once none is left.
  auto first = testing::RoundTrip(port, MakeRequest("GET", "/nothing", ""));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 404);
  const int used = testing::OpenFileCount(main_.process.pid());
  ASSERT_GT(used, 0);
  ASSERT_LT(used, static_cast<int>(kLimit));

  // Every free descriptor taken by an accepted connection, and some more
  // waiting in the listen queue.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < static_cast<int>(kLimit) - used + 8; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(conns.back()->ok());
  }
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:)" +
      std::to_string(port) + R"(: accept: too many open files; retrying in (\d+m?s))");
  std::vector<std::string> delays;
  for (auto until = steady_clock::now() + 5s; delays.size() < 5 && steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    delays.clear();
    std::string log = main_.Log();
    std::size_t start = 0, end;
    while ((end = log.find('\n', start)) != std::string::npos) {
      std::smatch m;
      std::string text = log.substr(start, end - start);
      EXPECT_TRUE(std::regex_match(text, m, line)) << text;
      delays.push_back(m[1].str());
      start = end + 1;
    }
  }
  ASSERT_GE(delays.size(), 5u) << main_.Log();
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms"}));

  // Connections already accepted are still served.
  conns.front()->Send(MakeRequest("GET", "/nothing", ""));
  auto r = conns.front()->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kNotFound);

  // Once descriptors are free again, new connections are served.
  conns.clear();
  std::optional<Reply> again;
  for (auto until = steady_clock::now() + 5s; steady_clock::now() < until;) {
    again = testing::RoundTrip(port, MakeRequest("GET", "/nothing", ""));
    if (again) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again) << "not served after the descriptors were freed";
  EXPECT_EQ(again->status, 404);
  EXPECT_TRUE(main_.process.Running());
}

// Under a low open-file limit the default connection bound keeps the
// descriptors that the pool, the admin listener and the process need:
// connections beyond it are closed at once and counted, no accept fails,
// clients already connected log in and ask whoami from several connections
// at once, and the admin listener answers.
TEST_F(FaultsTest, ConnectionBoundKeepsDescriptorsForThePoolAndAdmin) {
  constexpr rlim_t kLimit = 256;
  constexpr int kPool = 4;
  // The limit less the pool's 4, the admin listener's 32 and the process's 32.
  constexpr int kBound = 256 - kPool - 32 - 32;
  constexpr int kBeyond = 40;
  const std::string low = EnsureOpenFileLimit(1024);
  ASSERT_TRUE(low.empty()) << low;
  ASSERT_TRUE(
      launcher_.Start(main_, {.admin = true,
                              .file_limit = kLimit,
                              .extra = "database_max_conns = " + std::to_string(kPool) + "\n"}))
      << main_.Log();
  const int port = main_.port, admin = main_.admin;
  const auto [user_json, cookie] = Owner(port);
  ASSERT_FALSE(cookie.empty());
  auto sample = [&](const std::string& name) { return testing::Metric(admin, name); };
  EXPECT_EQ(sample("tallyport_http_max_connections"), std::to_string(kBound));
  // The registration's and the login's connections have closed.
  for (int i = 0; i < 100 && sample("tallyport_http_connections") != "0"; ++i) {
    std::this_thread::sleep_for(50ms);
  }

  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < kPool; ++i) {
    clients.push_back(std::make_unique<Conn>(port));
    clients.back()->Send(MakeRequest("GET", "/private/whoami", "", {cookie}));
    auto r = clients.back()->Read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->body, user_json);
  }
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < kBound - kPool + kBeyond; ++i) {
    idle.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(idle.back()->ok());
  }
  for (int i = 0;
       i < 100 && sample("tallyport_http_connections_refused_total") != std::to_string(kBeyond);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sample("tallyport_http_connections_refused_total"), std::to_string(kBeyond));
  EXPECT_EQ(sample("tallyport_http_connections"), std::to_string(kBound));
  // Accepted in order: the last ones were closed.
  for (int i = 0; i < kBeyond; ++i) EXPECT_TRUE(idle[idle.size() - 1 - i]->PeerClosed()) << i;
  EXPECT_FALSE(idle.front()->PeerClosed(50ms));

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (auto& c : clients) {
    threads.emplace_back([&, conn = c.get()] {
      for (int i = 0; i < 10; ++i) {
        conn->Send(
            MakeRequest("POST", "/sessions", Credentials(tag_ + "owner@example.com", "owner-pw")));
        auto login = conn->Read();
        conn->Send(MakeRequest("GET", "/private/whoami", "", {cookie}));
        auto whoami = conn->Read();
        if (login && IsLoggedIn(*login) && whoami && whoami->body == user_json) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kPool * 10);
  auto ready = testing::RoundTrip(admin, MakeRequest("GET", "/readyz", ""));
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "ok\n");
  EXPECT_EQ(main_.Log().find("too many open files"), std::string::npos) << main_.Log();

  // Once connections close, new ones are served.
  idle.clear();
  std::optional<Reply> again;
  for (auto until = steady_clock::now() + 5s; steady_clock::now() < until;) {
    again = testing::RoundTrip(port, MakeRequest("GET", "/nothing", ""));
    if (again) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, kNotFound);
}

TEST_F(FaultsTest, TenThousandKeepAliveConnections) {
  constexpr std::size_t kConns = 10000;
  const std::string low = EnsureOpenFileLimit(kConns + 1000);
  ASSERT_TRUE(low.empty()) << low;
  ASSERT_TRUE(launcher_.Start(
      main_, {.extra = "database_max_conns = 4\n"}));  // the child inherits the raised limit
  const int port = main_.port;
  const auto [user_json, cookie] = Owner(port);
  ASSERT_FALSE(cookie.empty());

  std::vector<int> fds(kConns, -1);
  auto count_bad = [](const std::vector<Reply>& replies, std::string& first) {
    int bad = 0;
    for (const Reply& r : replies) {
      if (r.status != 404 || r.body != kNotFound) {
        if (bad++ == 0) first = r.raw.empty() ? "no reply" : r.raw;
      }
    }
    return bad;
  };
  const std::string nothing = MakeRequest("GET", "/nothing", "");
  std::string first;
  std::vector<Reply> replies = ExchangeAll(fds, port, nothing, 1000, 60s);
  EXPECT_EQ(count_bad(replies, first), 0) << first;

  // Whoami load on new connections while the ten thousand stay open and ask
  // once more each.
  constexpr int kLoadThreads = 2, kLoadRequests = 250;
  std::atomic<int> load_good{0};
  std::vector<std::thread> load;
  for (int t = 0; t < kLoadThreads; ++t) {
    load.emplace_back([&] {
      for (int i = 0; i < kLoadRequests; ++i) {
        Reply r = Call(port, MakeRequest("GET", "/private/whoami", "", {cookie}));
        if (r.status == 200 && r.body == user_json) ++load_good;
      }
    });
  }
  replies = ExchangeAll(fds, port, nothing, 2000, 60s);
  for (auto& t : load) t.join();
  EXPECT_EQ(count_bad(replies, first), 0) << first;
  EXPECT_EQ(load_good, kLoadThreads * kLoadRequests);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(main_.process.Running());
  EXPECT_EQ(CountLogLines(main_.Log()), 2 * (2 + kLoadThreads * kLoadRequests));
}

// 1,000 slow clients trickle request heads, one byte each every 100 ms,
// while two clients ask whoami on their own connections: every whoami is
// answered correctly, and every slow client's request completes once its
// head does. What the slow clients cost the others is measured by
// bench/slow-clients.
TEST_F(FaultsTest, SlowClientsDoNotStarveOthers) {
  constexpr int kSlow = 1000;
  constexpr int kClients = 2;
  // Each client asks at least this often, and on until the slow clients
  // have trickled for half a second.
  constexpr int kRounds = 300;
  constexpr std::size_t kTrickles = 5;
  const std::string low = EnsureOpenFileLimit(kSlow + 200);
  ASSERT_TRUE(low.empty()) << low;
  ASSERT_TRUE(launcher_.Start(main_));
  const int port = main_.port;
  const auto [user_json, cookie] = Owner(port);
  ASSERT_FALSE(cookie.empty());
  const std::string whoami = MakeRequest("GET", "/private/whoami", "", {cookie});

  const std::string head(200, 'a');
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->Send("GET /nothing HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }

  std::atomic<bool> done{false};
  std::atomic<std::size_t> sent{0};  // bytes of `head` each slow client has sent
  std::thread trickle([&] {
    while (!done && sent < head.size()) {
      auto tick = steady_clock::now();
      for (std::size_t i = 0; i < slow.size(); ++i) {
        slow[i]->Send(std::string_view(head).substr(sent, 1));
        if (i % 10 == 9) std::this_thread::sleep_until(tick += 1ms);
      }
      ++sent;
    }
  });
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> bad;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      Conn conn(port);
      for (int i = 0; i < 100 * kRounds && (i < kRounds || sent < kTrickles); ++i) {
        conn.Send(whoami);
        auto r = conn.Read();
        if (!r || r->status != 200 || r->body != user_json) {
          std::lock_guard lock(mu);
          bad.push_back(r ? r->raw : "no reply");
          return;
        }
        ++served;
      }
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  trickle.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " failed, the first: " << bad.front();
  EXPECT_GE(served, kClients * kRounds);
  EXPECT_GE(sent, kTrickles);

  // The slow clients were kept: each request completes when its head does.
  for (auto& c : slow) c->Send("\r\n\r\n");
  int completed = 0;
  for (auto& c : slow) {
    auto r = c->Read();
    completed += r && r->status == 404 && r->body == kNotFound ? 1 : 0;
  }
  EXPECT_EQ(completed, kSlow);
  EXPECT_TRUE(main_.process.Running());
}
TEST_F(FaultsTest, SecretsStayOutOfLogsAndReplies) {
  const std::string run = std::to_string(::getpid());
  const std::string db_password = DsnValue(dsn_, "password");
  ASSERT_FALSE(db_password.empty());
  const std::string key = "Session-Key-" + run + "-k7Qw";
  const std::string right = "Right-Secret-" + run, wrong = "Wrong-Secret-" + run;
  const std::string bad_db = "BadDb-Secret-" + run, bad_file = "BadFile-Secret-" + run;
  const std::string no_password = DsnWithout(dsn_, "password");
  const std::string port = DsnValue(dsn_, "port");
  std::string seen;  // every log, fatal line and reply

  {
    // The password in the connection string; an outage in the middle.
    Instance in;
    ASSERT_TRUE(launcher_.Start(in, {.session_key = key}));
    const std::string email = tag_ + "a@example.com";
    std::vector<Reply> replies;
    auto call = [&](const std::string& raw) {
      replies.push_back(Call(in.port, raw));
      return replies.back();
    };
    EXPECT_TRUE(IsCreated(call(MakeRequest("POST", "/users", Credentials(email, right))), email));
    EXPECT_EQ(
        call(MakeRequest("POST", "/users", Credentials(tag_ + "s@example.com", "Short"))).body,
        Error("password: the length must be between 6 and 100."));
    EXPECT_EQ(call(MakeRequest("POST", "/sessions", Credentials(email, wrong))).status, 401);
    std::string cookie =
        CookieOf(call(MakeRequest("POST", "/sessions", Credentials(email, right))));
    EXPECT_FALSE(cookie.empty());
    EXPECT_EQ(call(MakeRequest("GET", "/private/whoami", "", {cookie})).status, 200);
    ASSERT_TRUE(Pgctl("stop"));
    EXPECT_TRUE(call(MakeRequest("POST", "/users", Credentials(tag_ + "b@example.com", right)))
                    .body.starts_with("{\"error\":\"" + std::string(kConnectPrefix)));
    EXPECT_EQ(call(MakeRequest("POST", "/sessions", Credentials(email, right))).status, 401);
    EXPECT_EQ(call(MakeRequest("GET", "/private/whoami", "", {cookie})).status, 401);
    ASSERT_TRUE(Pgctl("start"));
    for (const Reply& r : replies) seen += r.raw;
    seen += in.Log();
  }

  // The password from the password file only.
  const std::string passfile = dir_ + "/pgpass";
  testing::WriteFile(passfile,
                     "127.0.0.1:" + port + ":tallyport_test:postgres:" + db_password + "\n");
  ::chmod(passfile.c_str(), 0600);
  const std::vector<std::string> file_env = {"PGPASSWORD", "PGPASSFILE=" + passfile};
  {
    Instance in;
    ASSERT_TRUE(
        launcher_.Start(in, {.database_url = no_password, .session_key = key, .env = file_env}))
        << in.Log();
    Reply r =
        Call(in.port, MakeRequest("POST", "/users", Credentials(tag_ + "c@example.com", right)));
    EXPECT_TRUE(IsCreated(r, tag_ + "c@example.com")) << r.raw;
    seen += r.raw + in.Log();
  }

  // Start-ups refused for a wrong password end with the fatal line.
  const std::string refused_login =
      std::string(kConnectPrefix) +
      "server error (FATAL: password authentication failed for user \"postgres\" (SQLSTATE "
      "28P01))";
  const std::regex fatal(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  testing::WriteFile(passfile, "*:*:*:*:" + bad_file + "\n");
  struct Case {
    std::string name;
    LaunchOptions options;
    std::string text;  // the fatal line's text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"keyword form",
       {.database_url = no_password + " password=" + bad_db, .session_key = key},
       refused_login},
      {"URL form",
       {.database_url = "postgres://postgres:" + bad_db + "@127.0.0.1:" + port +
                        "/tallyport_test?sslmode=disable",
        .session_key = key},
       refused_login},
      {"password file",
       {.database_url = no_password, .session_key = key, .env = file_env},
       refused_login},
      {"unusable string",
       {.database_url = no_password + " password='" + bad_db + "' port=x", .session_key = key},
       "cannot parse `" + no_password + " password=xxxxx port=x`: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, log] = launcher_.RunToExit(c.options);
    EXPECT_EQ(status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, fatal)) << log;
    EXPECT_EQ(m[1].str().substr(0, c.text.size()), c.text);
    seen += log;
  }

  ASSERT_NE(seen.find("request_id="), std::string::npos);
  for (const std::string& secret : {db_password, key, right, wrong, bad_db, bad_file}) {
    for (const std::string& form : {secret, testing::Base64(secret), testing::Base64(secret, true),
                                    testing::Base64(secret).substr(0, secret.size() / 3 * 4)}) {
      EXPECT_EQ(seen.find(form), std::string::npos) << secret << " shows as " << form;
    }
  }
}

}  // namespace
}  // namespace tallyport
