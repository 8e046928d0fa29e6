// The tallyport binary end to end: command line, configuration, start-up
// failures and the three endpoints against the real PostgreSQL server named
// by TALLYPORT_TEST_DSN.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "support.h"

namespace tallyport {
namespace {

using testing::Conn;
using testing::Credentials;
using testing::Instance;
using testing::MakeRequest;
using testing::Reply;
using testing::Service;
using testing::TomlString;

const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = testing::Env("TALLYPORT_TEST_DSN");
    ASSERT_FALSE(dsn_.empty()) << "run under scripts/with-test-db";
    dir_ = launcher_.dir();
  }

  // Starts main_ and waits until it listens; returns its port.
  int StartService(const testing::LaunchOptions& options = {}) {
    EXPECT_TRUE(launcher_.Start(main_, options)) << main_.Log();
    return main_.port;
  }

  testing::Launcher launcher_;
  std::string dsn_, dir_;
  Instance main_;
};

TEST_F(BinaryTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // "" when only the usage is printed
  };
  const std::string usage = std::string("Usage of ") + TALLYPORT_BINARY +
                            ":\n  -config_path string\n    \tpath to config file (default "
                            "\"configs/tallyport.toml\")\n";
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"--help=1"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"-config_path"}, 2, "flag needs an argument: -config_path\n"},
      {{"---config_path=a"}, 2, "bad flag syntax: ---config_path=a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto [status, err] = testing::RunBinary(c.args, dir_ + "/stderr");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.first_line + usage);
  }
}

TEST_F(BinaryTest, ConfigurationFailuresEndWithTheFatalLine) {
  struct Case {
    std::string file;  // "" means: no file at the path
    std::string text;
  };
  const Case cases[] = {
      {"", "open " + dir_ + "/missing.toml: no such file or directory"},
      {"bind_addr = 8000\n",
       "toml: line 1 (last key \"bind_addr\"): incompatible types: TOML value has type int64; "
       "destination has type string"},
      {"bind_addr = \"a\"\nbind_addr = \"b\"\n",
       "toml: line 2 (last key \"bind_addr\"): Key 'bind_addr' has already been defined."},
      {"database_prepared = \"no\"\n",
       "toml: line 1 (last key \"database_prepared\"): incompatible types: TOML value has type "
       "string; destination has type bool"},
      {"bcrypt_cost = 3\n", "bcrypt_cost must lie between 4 and 31, not 3"},
      {"bcrypt_cost = 32\n", "bcrypt_cost must lie between 4 and 31, not 32"},
      {"password_min_length = 73\n", "password_min_length must lie between 6 and 72, not 73"},
      {"shutdown_grace = \"soon\"\n", "shutdown_grace: invalid duration \"soon\""},
      {"io_threads = -1\n", "io_threads must lie between 0 and 256, not -1"},
      {"shutdown_grace = \"-1s\"\n", "shutdown_grace: invalid duration \"-1s\""},
      {"cors_allowed_origins = [\"https://app.example/\"]\n",
       "cors_allowed_origins: \"https://app.example/\" is not an origin (scheme://host[:port], "
       "lower case, no path)"},
      {"cors_allowed_origins = [\"*\", \"https://app.example\"]\n",
       "cors_allowed_origins: \"*\" allows every origin and cannot be listed with others"},
      {"cors_allowed_origins = \"https://app.example\"\n",
       "toml: line 1 (last key \"cors_allowed_origins\"): incompatible types: TOML value has type "
       "string; destination has type []string"},
      {"session_previous_keys = [\"old\", \"\"]\n", "session_previous_keys: entry 2 is empty"},
      {"cookie_same_site = \"lax\"\n",
       "cookie_same_site must be \"\", \"Lax\", \"Strict\" or \"None\", not \"lax\""},
      {"cookie_same_site = \"None\"\ncookie_http_only = true\n",
       "cookie_same_site = \"None\" needs cookie_secure = true"},
      {"session_key = \"k\"\nsession_key_file = \"" + dir_ + "/key\"\n",
       "session_key and session_key_file are both set; set only one"},
      {"session_key_file = \"" + dir_ + "/no-key\"\n",
       "session_key_file: open " + dir_ + "/no-key: no such file or directory"},
      // A FIFO would block a reader until some writer came.
      {"session_key_file = \"" + dir_ + "/fifo-key\"\n",
       "session_key_file: " + dir_ + "/fifo-key is not a regular file but a FIFO"},
      {"session_key_file = \"" + dir_ + "/open-key\"\n",
       "session_key_file: permissions 0644 for " + dir_ +
           "/open-key are too open: others may read it (use mode 0600 or 0640)"},
      {"session_key_file = \"" + dir_ + "/short-key\"\n",
       "session_key_file: the key in " + dir_ +
           "/short-key is 9 bytes long; it must be at least 32 bytes (e.g. head -c 32 "
           "/dev/urandom | base64)"},
      {"http_max_conns = -1\n", "http_max_conns must lie between 0 and 1048576, not -1"},
      {"http_max_request_memory_mib = 0\n",
       "http_max_request_memory_mib must lie between 1 and 1048576, not 0"},
      {"http_header_timeout = \"10\"\n", "http_header_timeout: invalid duration \"10\""},
      {"http_idle_timeout = \"soon\"\n", "http_idle_timeout: invalid duration \"soon\""},
  };
  const std::string key(32, 'k');
  ASSERT_EQ(::mkfifo((dir_ + "/fifo-key").c_str(), 0600), 0);
  testing::WriteFile(dir_ + "/open-key", key + "\n");
  ASSERT_EQ(::chmod((dir_ + "/open-key").c_str(), 0644), 0);
  testing::WriteFile(dir_ + "/short-key", "too-short\n");
  ASSERT_EQ(::chmod((dir_ + "/short-key").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir_ + "/missing.toml";
    if (!c.file.empty()) {
      path = dir_ + "/c.toml";
      testing::WriteFile(path, c.file);
    }
    auto [status, err] = testing::RunBinary({"-config_path=" + path}, dir_ + "/stderr");
    EXPECT_EQ(status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
    EXPECT_EQ(m[1].str(), c.text);
  }
}

TEST_F(BinaryTest, DatabaseFailuresNeverListen) {
  int port = testing::FreePort();
  int dead = testing::FreePort();
  struct Case {
    std::string dsn;
    std::string prefix;
    std::string absent;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=" + std::to_string(dead) +
           " user=postgres password=hunter2secret dbname=corvane_dev sslmode=disable",
       "failed to connect to `host=127.0.0.1 user=postgres database=corvane_dev`: dial error",
       "hunter2secret"},
      {"host=127.0.0.1 password=hunter2secret dbname='unterminated", "cannot parse `",
       "hunter2secret"},
      {dsn_ + " password=wrong-password-123",
       "failed to connect to `host=127.0.0.1 user=postgres database=tallyport_test`: server "
       "error (FATAL: password authentication failed for user \"postgres\" (SQLSTATE 28P01))",
       "wrong-password-123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto [status, err] = launcher_.RunToExit(
        {.bind_addr = "127.0.0.1:" + std::to_string(port), .database_url = c.dsn});
    EXPECT_EQ(status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
    EXPECT_EQ(m[1].str().rfind(c.prefix, 0), 0u) << m[1].str();
    EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
    EXPECT_FALSE(Conn(port).ok());
  }
}

// The fatal line names the host, user and database as they are, also when
// the password holds them, and never the password.
TEST_F(BinaryTest, ConnectionFailuresNameHostUserAndDatabase) {
  const std::string port = testing::Env("PGPORT");
  ASSERT_FALSE(port.empty());
  const std::string carol = "carol" + std::to_string(::getpid());
  const std::string carol_password = carol + "-nowhere-pw";
  ASSERT_EQ(testing::Scalar("CREATE ROLE " + carol + " LOGIN PASSWORD '" + carol_password +
                            "'; SELECT 'made'"),
            "made");
  const std::string wrong_password = " (SQLSTATE 28P01))";
  struct Case {
    std::string dsn;
    std::string text;
    std::string secret;  // the part of the password that names nothing
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=" + port +
           " user=alice password=alice-secret-pw dbname=nowhere sslmode=disable",
       "failed to connect to `host=127.0.0.1 user=alice database=nowhere`: server error (FATAL: "
       "password authentication failed for user \"alice\"" +
           wrong_password,
       "-secret-pw"},
      {"postgres://bob:bob-secret-pw@127.0.0.1:" + port + "/nowhere?sslmode=disable",
       "failed to connect to `host=127.0.0.1 user=bob database=nowhere`: server error (FATAL: "
       "password authentication failed for user \"bob\"" +
           wrong_password,
       "-secret-pw"},
      {"postgresql://" + carol + ":" + carol_password + "@127.0.0.1:" + port +
           "/nowhere?sslmode=disable",
       "failed to connect to `host=127.0.0.1 user=" + carol +
           " database=nowhere`: server error (FATAL: database \"nowhere\" does not exist "
           "(SQLSTATE 3D000))",
       "-pw"},
  };
  const int listen = testing::FreePort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto [status, err] = launcher_.RunToExit(
        {.bind_addr = "127.0.0.1:" + std::to_string(listen), .database_url = c.dsn});
    EXPECT_EQ(status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
    EXPECT_EQ(m[1].str(), c.text);
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
  }
  EXPECT_EQ(testing::Scalar("DROP ROLE " + carol + "; SELECT 'dropped'"), "dropped");
}

TEST_F(BinaryTest, PortInUseIsFatal) {
  int port = StartService();
  auto [status, err] =
      launcher_.RunToExit({.bind_addr = ":" + std::to_string(port), .session_key = std::nullopt});
  EXPECT_EQ(status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
  EXPECT_EQ(m[1].str(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  // The admin listener's address in use is as fatal, and says which one.
  std::tie(status, err) = launcher_.RunToExit(
      {.session_key = std::nullopt, .extra = "admin_addr = \":" + std::to_string(port) + "\"\n"});
  EXPECT_EQ(status, 1);
  ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
  EXPECT_EQ(m[1].str(),
            "admin_addr: listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

// An open-file limit that leaves no descriptor for client connections, once
// the pool's, the admin listener's and the process's own are kept, is fatal
// unless http_max_conns is set.
TEST_F(BinaryTest, OpenFileLimitWithoutRoomIsFatal) {
  testing::LaunchOptions options = {
      .session_key = "k", .admin = true, .file_limit = 60, .extra = "database_max_conns = 4\n"};
  const auto [status, err] = launcher_.RunToExit(options);
  EXPECT_EQ(status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
  EXPECT_EQ(m[1].str(),
            "http_max_conns: the open-file limit of 60 leaves no descriptor for client "
            "connections beyond the 68 kept for the database pool, the admin listener and the "
            "process; raise the limit or set http_max_conns");

  options.extra += "http_max_conns = 8\n";
  Instance bounded;
  EXPECT_TRUE(launcher_.Start(bounded, options)) << bounded.Log();
}

// tallyport-ready reads the configuration as the service does and waits for
// /readyz on the admin listener it names, however admin_addr is written.
TEST_F(BinaryTest, ReadinessCheckFindsTheAdminListener) {
  const int admin = testing::FreePort();
  StartService({.extra = "admin_addr = \":" + std::to_string(admin) + "\"\n"});
  ASSERT_TRUE(main_.process.WaitListening(admin));
  const std::string free_port = std::to_string(testing::FreePort());
  struct Case {
    std::string file;  // "" means: no file at the path
    std::vector<std::string> args;
    int status;
    std::string err;  // "CFG" stands for the file's path
  };
  const std::string a = std::to_string(admin);
  const Case cases[] = {
      {"admin_addr = \":" + a + "\"\n", {}, 0, ""},
      {"ADMIN_ADDR = '0.0.0.0:" + a + "'\n", {}, 0, ""},
      {"admin_addr = \"localhost:" + a + "\"\n", {}, 0, ""},
      {"admin_addr = \"127.0.0.1:" + free_port + "\"\n",
       {"-wait", "300ms"},
       1,
       "tallyport-ready: no 200 from http://127.0.0.1:" + free_port +
           "/readyz within 300ms (last: connect: connection refused)\n"},
      {"bind_addr = \":1\"\n",
       {},
       1,
       "tallyport-ready: CFG sets no admin_addr: there is no /readyz to ask\n"},
      {"admin_addr = \"9101\"\n",
       {},
       1,
       "tallyport-ready: admin_addr: listen tcp: address 9101: missing port in address\n"},
      {"", {}, 1, "tallyport-ready: open CFG: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_ + (c.file.empty() ? "/missing.toml" : "/ready.toml");
    if (!c.file.empty()) testing::WriteFile(path, c.file);
    std::vector<std::string> args = {"-config_path", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Service ready;
    ASSERT_TRUE(ready.Start(TALLYPORT_READY_BINARY, args, dir_ + "/ready-stderr"));
    EXPECT_EQ(ready.Wait(std::chrono::seconds(30)), c.status);
    std::string want = c.err;
    if (auto at = want.find("CFG"); at != std::string::npos) want.replace(at, 3, path);
    EXPECT_EQ(testing::ReadFile(dir_ + "/ready-stderr"), want);
  }
}

// The admin listener answers health, readiness and metrics, and nothing of
// the public API; the public listener answers none of its routes; its
// requests are not logged.
TEST_F(BinaryTest, AdminListener) {
  ASSERT_TRUE(launcher_.Start(main_, {.admin = true, .extra = "database_max_conns = 3\n"}))
      << main_.Log();
  const int port = main_.port, admin = main_.admin;

  const std::string email = "admin" + std::to_string(::getpid()) + "@example.com";
  auto created =
      testing::RoundTrip(port, MakeRequest("POST", "/users", Credentials(email, "pw-admin")));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  auto who = testing::RoundTrip(port, MakeRequest("GET", "/private/whoami", ""));
  ASSERT_TRUE(who);
  ASSERT_EQ(who->status, 401);

  struct Case {
    int port;
    std::string method, target;
    int status;
    std::string body;  // exact, or "" to skip
  };
  const Case cases[] = {
      {admin, "GET", "/healthz", 200, "ok\n"},
      {admin, "GET", "/readyz", 200, "ok\n"},
      {admin, "POST", "/metrics", 405, ""},
      {admin, "POST", "/users", 404, "404 page not found\n"},
      {admin, "GET", "/private/whoami", 404, "404 page not found\n"},
      {port, "GET", "/metrics", 404, "404 page not found\n"},
      {port, "GET", "/healthz", 404, "404 page not found\n"},
      {port, "GET", "/readyz", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.method + " " + c.target);
    auto r = testing::RoundTrip(c.port, MakeRequest(c.method, c.target, ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }

  auto metrics = testing::RoundTrip(admin, MakeRequest("GET", "/metrics", ""));
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* want : {
           "\ntallyport_http_requests_total{route=\"/users\",status=\"201\"} 1\n",
           "\ntallyport_http_requests_total{route=\"/private/whoami\",status=\"401\"} 1\n",
           // The public 404s above, and nothing of the admin requests.
           "\ntallyport_http_requests_total{route=\"other\",status=\"404\"} 3\n",
           "\ntallyport_http_request_duration_seconds_count{route=\"/users\"} 1\n",
           "\ntallyport_bcrypt_duration_seconds_count{op=\"hash\"} 1\n",
           "\ntallyport_bcrypt_duration_seconds_count{op=\"compare\"} 0\n",
           "\ntallyport_db_pool_connections{state=\"in_use\"} 0\n",
           "\ntallyport_db_pool_max_connections 3\n",
           "\ntallyport_db_pool_waiting 0\n",
       }) {
    EXPECT_NE(metrics->body.find(want), std::string::npos) << want << "\nin:\n" << metrics->body;
  }
  // Two lines per routed public request (the 201 and the 401); the router's
  // own 404s and the admin requests are not logged.
  const std::string log = main_.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

// With a grace period, SIGTERM and SIGINT let the request in progress finish,
// close idle connections and end the process with status 0 and no output
// of its own; past the grace period the process ends with a fatal line;
// without one, the signal ends it at once.
TEST_F(BinaryTest, GracefulShutdown) {
  struct Case {
    std::string extra;
    int sig;
    int status;
    bool reply;         // the request in progress is answered
    std::string fatal;  // a pattern of the last line's text, when the process prints one
  };
  // At cost 12 a login takes a quarter of a second or more.
  const Case cases[] = {
      {"shutdown_grace = \"20s\"\n", SIGTERM, 0, true, ""},
      {"shutdown_grace = \"20s\"\n", SIGINT, 0, true, ""},
      // The login, and the idle connection when its reading side has not
      // yet been shut.
      {"shutdown_grace = \"1ms\"\n", SIGTERM, 1, false,
       "shutdown: [12] connections still open after 1ms"},
      {"", SIGTERM, 128 + SIGTERM, false, ""},
  };
  const std::string email = "grace" + std::to_string(::getpid()) + "@example.com";
  const std::string body = Credentials(email, "pw-grace");
  bool registered = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra + " signal " + std::to_string(c.sig));
    Instance grace;
    ASSERT_TRUE(launcher_.Start(grace, {.extra = "bcrypt_cost = 12\n" + c.extra, .name = "grace"}))
        << grace.Log();
    const int port = grace.port;
    if (!registered) {
      auto r = testing::RoundTrip(port, MakeRequest("POST", "/users", body));
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 201);
      registered = true;
    }
    const std::size_t before = grace.Log().size();

    Conn idle(port);  // a kept-alive connection between requests
    idle.Send(MakeRequest("GET", "/nowhere", ""));
    ASSERT_TRUE(idle.Read());
    Conn busy(port);
    busy.Send(MakeRequest("POST", "/sessions", body));
    // Signal once the login is under way.
    for (int i = 0; i < 400; ++i) {
      if (grace.Log().find("started POST /sessions") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    grace.process.Kill(c.sig);
    auto reply = busy.Read();
    EXPECT_TRUE(idle.PeerClosed());
    EXPECT_EQ(grace.process.Wait(std::chrono::seconds(30)), c.status);
    EXPECT_FALSE(Conn(port).ok()) << "still listening";
    if (c.reply) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_TRUE(reply->Header("Set-Cookie"));
      EXPECT_EQ(reply->Header("Connection"), "close");
    } else {
      EXPECT_FALSE(reply);
    }
    const std::string log = grace.Log().substr(before);
    const auto lines = std::count(log.begin(), log.end(), '\n');
    if (c.fatal.empty()) {
      // The request lines only: the login's start, and its end when it was
      // answered.
      EXPECT_EQ(lines, c.reply ? 2 : 1) << log;
    } else {
      std::smatch m;
      const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
      ASSERT_TRUE(std::regex_match(last, m, kFatalLine)) << log;
      EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.fatal))) << m[1].str();
    }
  }
}

// SIGTERM under keep-alive load, with a client stalled inside a request head
// beside it: every request sent before the signal is answered, every request
// the log shows started is completed and answered, and the stalled client
// does not hold the shutdown open until the end of the grace period.
TEST_F(BinaryTest, GracefulShutdownUnderLoad) {
  using std::chrono::steady_clock;
  constexpr int kClients = 4;
  const int port = StartService({.extra = "shutdown_grace = \"10s\"\n"});
  const std::string request = MakeRequest("GET", "/private/whoami", "");

  Conn stalled(port);
  ASSERT_TRUE(stalled.ok());
  stalled.Send("G");

  struct Sent {
    steady_clock::time_point at;  // when the request had been handed to the kernel
    bool answered;
  };
  std::vector<std::vector<Sent>> sent(kClients);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const auto deadline = steady_clock::now() + std::chrono::seconds(15);
      while (steady_clock::now() < deadline) {
        Conn conn(port);
        if (!conn.ok()) return;  // no longer listening
        for (;;) {
          conn.Send(request);
          const auto at = steady_clock::now();
          auto r = conn.Read(false, std::chrono::seconds(5));
          sent[i].push_back({at, r.has_value()});
          if (!r) break;
          if (r->status != 401) ++wrong;
          if (r->Header("Connection") == "close") break;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = steady_clock::now();
  main_.process.Kill(SIGTERM);
  const int status = main_.process.Wait(std::chrono::seconds(30));
  const auto stopped = steady_clock::now();
  for (auto& t : clients) t.join();

  const std::string log = main_.Log();
  EXPECT_EQ(status, 0) << log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_LT(stopped - signalled, std::chrono::seconds(5)) << "the stalled client held the shutdown";
  EXPECT_TRUE(stalled.PeerClosed(std::chrono::seconds(1)));
  EXPECT_EQ(wrong.load(), 0);
  long answered = 0, before_signal = 0, unanswered_before_signal = 0;
  for (const auto& list : sent) {
    for (const Sent& s : list) {
      answered += s.answered ? 1 : 0;
      if (s.at < signalled) {
        ++before_signal;
        unanswered_before_signal += s.answered ? 0 : 1;
      }
    }
  }
  EXPECT_GT(before_signal, 100) << "too little load to show anything";
  EXPECT_EQ(unanswered_before_signal, 0)
      << "of " << before_signal << " requests sent before SIGTERM";
  auto count = [&log](const std::string& text) {
    long n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const long started = count("msg=\"started GET /private/whoami\"");
  EXPECT_EQ(count("msg=\"completed 401 Unauthorized in "), started);
  EXPECT_EQ(answered, started);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * started)
      << "lines other than the request log";
}

TEST_F(BinaryTest, RegisterLoginWhoami) {
  int port = StartService();
  EXPECT_EQ(main_.Log(), "");  // nothing is printed while all goes well

  std::string email = "e2e-" + std::to_string(::getpid()) + "@Example.com";
  std::string body = Credentials(email, "correct horse");
  auto created = testing::RoundTrip(port, MakeRequest("POST", "/users", body));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created->body, m,
                               std::regex(R"(\{"id":(\d+),"email":")" + email + R"("\}\n)")))
      << created->body;
  std::string id = m[1].str();

  auto dup = testing::RoundTrip(port, MakeRequest("POST", "/users", body));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 422);
  EXPECT_EQ(dup->body,
            "{\"error\":\"ERROR: duplicate key value violates unique constraint "
            "\\\"users_email_key\\\" (SQLSTATE 23505)\"}\n");

  auto login = testing::RoundTrip(port, MakeRequest("POST", "/sessions", body));
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  std::string set = login->Header("Set-Cookie").value_or("");
  ASSERT_EQ(set.rfind("brambleheath=", 0), 0u) << set;
  std::regex cookie_form(
      R"(brambleheath=[A-Za-z0-9_=-]+; Path=/; Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT; Max-Age=2592000)");
  EXPECT_TRUE(std::regex_match(set, cookie_form)) << set;
  std::string cookie = "Cookie: " + set.substr(0, set.find(';'));

  auto who = testing::RoundTrip(port, MakeRequest("GET", "/private/whoami", "", {cookie}));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  EXPECT_EQ(who->body, "{\"id\":" + id + ",\"email\":\"" + email + "\"}\n");

  auto lower = testing::RoundTrip(
      port, MakeRequest("POST", "/sessions",
                        Credentials("e2e-" + std::to_string(::getpid()) + "@example.com",
                                    "correct horse")));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 401);  // addresses compare exactly as sent

  // Every routed request wrote a start and an end line.
  std::string log = main_.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10) << log;
}

// cors_allowed_origins from the configuration file reaches the listener: a
// page on a listed origin registers after a preflight, logs in and asks who
// it is with the cookie, each reply naming its origin with credentials, with
// every header as it goes out. Which requests get which headers, refusals
// and log lines, is the service's handler's to show (server_test); what a
// browser makes of them, the browser test's.
TEST_F(BinaryTest, CrossOriginClients) {
  using Lines = std::multiset<std::string>;
  const std::string page = "Origin: http://127.0.0.1:5173";
  const Lines credentials = {"Access-Control-Allow-Origin: http://127.0.0.1:5173",
                             "Access-Control-Allow-Credentials: true", "Vary: Origin"};
  auto with = [](Lines lines, const Lines& more) {
    lines.insert(more.begin(), more.end());
    return lines;
  };
  // The reply's header lines other than Date and X-Request-Id (the service
  // sends them in name order).
  auto headers = [](const Reply& r) {
    Lines out;
    for (const auto& [name, value] : r.headers) {
      if (name != "Date" && name != "X-Request-Id") out.insert(name + ": " + value);
    }
    return out;
  };
  const std::vector<std::string> preflight = {page, "Access-Control-Request-Method: POST",
                                              "Access-Control-Request-Headers: content-type"};

  const int port = StartService({.extra = "cors_allowed_origins = [\"http://127.0.0.1:5173\"]\n"});
  auto pre = testing::RoundTrip(port, MakeRequest("OPTIONS", "/users", "", preflight));
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(headers(*pre), with(credentials, {"Access-Control-Allow-Methods: POST",
                                              "Access-Control-Allow-Headers: Content-Type",
                                              "Access-Control-Max-Age: 600"}));
  EXPECT_TRUE(pre->Header("X-Request-Id"));

  const std::string body =
      Credentials("cors" + std::to_string(::getpid()) + "@example.com", "pw-cors");
  auto created = testing::RoundTrip(
      port, MakeRequest("POST", "/users", body, {page, "Content-Type: application/json"}));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(headers(*created),
            with(credentials, {"Content-Type: text/plain; charset=utf-8",
                               "Content-Length: " + std::to_string(created->body.size())}));
  auto login = testing::RoundTrip(port, MakeRequest("POST", "/sessions", body, {page}));
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string set = login->Header("Set-Cookie").value_or("");
  EXPECT_EQ(headers(*login), with(credentials, {"Set-Cookie: " + set, "Content-Length: 0"}));
  auto who = testing::RoundTrip(
      port,
      MakeRequest("GET", "/private/whoami", "", {page, "Cookie: " + set.substr(0, set.find(';'))}));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200) << who->body;
  EXPECT_EQ(who->Header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

// Session cookies across instances with different keys: a cookie of a
// retired key still verifies where that key is listed as a previous key, and
// a login through it is answered with a cookie of the new key; a login that
// carries a cookie its instance cannot verify gets a fresh one; the key may
// come from a file; logout expires the cookie with the login cookie's
// attributes. Without the new keys, login's cookie and DELETE /sessions are
// as they always were.
TEST_F(BinaryTest, SessionCookiesAcrossKeys) {
  const std::string email = "keys" + std::to_string(::getpid()) + "@example.com";
  const std::string body = Credentials(email, "pw-rotation");
  auto send = [](int port, const std::string& method, const std::string& target,
                 const std::string& request_body, const std::string& cookie = "") {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    auto r = testing::RoundTrip(port, MakeRequest(method, target, request_body, headers));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  };
  // The "name=value" part of a reply's Set-Cookie line.
  auto cookie_of = [](const Reply& r) {
    const std::string set = r.Header("Set-Cookie").value_or("");
    return set.substr(0, set.find(';'));
  };
  const std::string not_valid = "{\"error\":\"tpcookie: the value is not valid\"}\n";
  const std::regex expires_in_30_days(
      R"(brambleheath=[A-Za-z0-9_=-]+; Path=/; Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT; Max-Age=2592000)");

  // Instance A: key A and nothing else new.
  const int a = StartService({.session_key = "key-a"});
  ASSERT_EQ(send(a, "POST", "/users", body).status, 201);
  const Reply login_a = send(a, "POST", "/sessions", body);
  ASSERT_EQ(login_a.status, 200);
  const std::string set_a = login_a.Header("Set-Cookie").value_or("");
  EXPECT_TRUE(std::regex_match(set_a, expires_in_30_days)) << set_a;
  const std::string cookie_a = cookie_of(login_a);
  const Reply no_logout = send(a, "DELETE", "/sessions", "", cookie_a);
  EXPECT_EQ(no_logout.status, 405);
  EXPECT_EQ(no_logout.body, "");
  EXPECT_FALSE(no_logout.Header("X-Request-Id").has_value());
  EXPECT_FALSE(no_logout.Header("Set-Cookie").has_value());

  // Instance B: key B, key A kept as a previous key, cookie attributes and
  // logout.
  const std::string key_b = "key-b-0123456789abcdef0123456789";
  Instance service_b;
  ASSERT_TRUE(launcher_.Start(
      service_b,
      {.session_key = key_b,
       .extra = "session_previous_keys = [\"key-0\", \"key-a\"]\ncookie_secure = true\n"
                "cookie_http_only = true\ncookie_same_site = \"Strict\"\nsession_logout = true\n",
       .name = "b"}))
      << service_b.Log();
  const int b = service_b.port;

  const Reply who_b = send(b, "GET", "/private/whoami", "", cookie_a);
  EXPECT_EQ(who_b.status, 200) << who_b.body;
  const Reply login_b = send(b, "POST", "/sessions", body, cookie_a);
  ASSERT_EQ(login_b.status, 200) << login_b.body;
  const std::string set_b = login_b.Header("Set-Cookie").value_or("");
  const std::string attributes = "; HttpOnly; Secure; SameSite=Strict";
  ASSERT_GT(set_b.size(), attributes.size());
  EXPECT_TRUE(
      std::regex_match(set_b.substr(0, set_b.size() - attributes.size()), expires_in_30_days))
      << set_b;
  EXPECT_EQ(set_b.substr(set_b.size() - attributes.size()), attributes);
  const std::string cookie_b = cookie_of(login_b);
  EXPECT_EQ(send(b, "GET", "/private/whoami", "", cookie_b).status, 200);
  // Signed under B, not A: the instance that knows only A refuses it.
  const Reply b_at_a = send(a, "GET", "/private/whoami", "", cookie_b);
  EXPECT_EQ(b_at_a.status, 500);
  EXPECT_EQ(b_at_a.body, not_valid);

  // Instance C: key B from a file that only its owner may read (the line
  // end is not part of the key), and no previous keys, so A's cookie is a
  // stale one there.
  const std::string key_file = dir_ + "/session.key";
  testing::WriteFile(key_file, key_b + "\r\n");
  ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
  Instance service_c;
  ASSERT_TRUE(
      launcher_.Start(service_c, {.session_key = "",
                                  .extra = "session_key_file = " + TomlString(key_file) + "\n",
                                  .name = "c"}))
      << service_c.Log();
  const int c = service_c.port;
  EXPECT_EQ(send(c, "GET", "/private/whoami", "", cookie_b).status, 200);
  const Reply stale = send(c, "GET", "/private/whoami", "", cookie_a);
  EXPECT_EQ(stale.status, 500);
  EXPECT_EQ(stale.body, not_valid);
  const Reply login_c = send(c, "POST", "/sessions", body, cookie_a);
  ASSERT_EQ(login_c.status, 200) << login_c.body;
  EXPECT_TRUE(std::regex_match(login_c.Header("Set-Cookie").value_or(""), expires_in_30_days));
  const std::string cookie_c = cookie_of(login_c);
  EXPECT_EQ(send(c, "GET", "/private/whoami", "", cookie_c).status, 200);
  EXPECT_EQ(send(b, "GET", "/private/whoami", "", cookie_c).status, 200);

  // Logout on B, with a valid cookie and with a stale one.
  for (const std::string& cookie : {cookie_b, std::string("brambleheath=ab+d")}) {
    SCOPED_TRACE(cookie);
    const Reply out = send(b, "DELETE", "/sessions", "", cookie);
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(out.body, "");
    EXPECT_FALSE(out.Header("Content-Length").has_value());
    EXPECT_FALSE(out.Header("Content-Type").has_value());
    EXPECT_EQ(out.Count("Set-Cookie"), 1);
    EXPECT_EQ(
        out.Header("Set-Cookie"),
        "brambleheath=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0" + attributes);
    EXPECT_EQ(out.Header("X-Request-Id").value_or("").size(), 36u);
  }
  // A copy of the cookie taken before logout still verifies.
  EXPECT_EQ(send(b, "GET", "/private/whoami", "", cookie_b).status, 200);
}

// A raised bcrypt_cost applies to new hashes only: a user registered at the
// default cost still logs in. The raised-cost service also runs every
// statement unnamed (database_prepared = false).
TEST_F(BinaryTest, BcryptCostAppliesToNewHashes) {
  const std::string tag = "cost" + std::to_string(::getpid()) + "-";
  auto body = [&](const std::string& who, const std::string& password) {
    return Credentials(tag + who + "@example.com", password);
  };
  auto stored = [&](const std::string& who) {
    return testing::Scalar("SELECT encrypted_password FROM users WHERE email = $1",
                           {tag + who + "@example.com"});
  };

  const int old_port = StartService();
  auto old_user =
      testing::RoundTrip(old_port, MakeRequest("POST", "/users", body("old", "pw-old")));
  ASSERT_TRUE(old_user);
  ASSERT_EQ(old_user->status, 201) << old_user->body;
  EXPECT_EQ(stored("old").substr(0, 7), "$2a$04$");

  Instance raised;
  ASSERT_TRUE(launcher_.Start(
      raised, {.extra = "bcrypt_cost = 5\ndatabase_prepared = false\n", .name = "raised"}))
      << raised.Log();
  const int port = raised.port;

  auto new_user = testing::RoundTrip(port, MakeRequest("POST", "/users", body("new", "pw-new")));
  ASSERT_TRUE(new_user);
  ASSERT_EQ(new_user->status, 201) << new_user->body;
  const std::string hash = stored("new");
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.substr(0, 7), "$2a$05$") << hash;

  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {body("old", "pw-old"), 200}, {body("new", "pw-new"), 200},    {body("old", "pw-new"), 401},
      {body("new", "pw-old"), 401}, {body("nobody", "pw-old"), 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = testing::RoundTrip(port, MakeRequest("POST", "/sessions", c.body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

TEST_F(BinaryTest, ConcurrentRegistrationsMatchTheTable) {
  int port = StartService();
  const std::string tag = "conc" + std::to_string(::getpid()) + "-";
  std::atomic<int> created{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 30; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Every fifth address repeats one of the thread's earlier ones.
        int n = (i % 5 == 4) ? i - 1 : i;
        std::string body = Credentials(
            tag + std::to_string(t) + "-" + std::to_string(n) + "@example.com", "secret-pw");
        auto r = testing::RoundTrip(port, MakeRequest("POST", "/users", body));
        if (r && r->status == 201) {
          ++created;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 240);
  EXPECT_EQ(other.load(), 60);
  EXPECT_EQ(testing::Scalar("SELECT count(*) FROM users WHERE email LIKE $1", {tag + "%"}),
            std::to_string(created.load()));
}

}  // namespace
}  // namespace tallyport
