// The tallyport binary end to end: command line, configuration, start-up
// failures and the three endpoints against the real PostgreSQL server named
// by TALLYPORT_TEST_DSN.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "testing/testing.h"

namespace tallyport {
namespace {

using testing::Conn;
using testing::MakeRequest;
using testing::Reply;
using testing::Service;
using testing::TomlString;

// Matches a log timestamp and then captures the message. The match covers the whole stderr text,
// so it must be exactly one such line.
const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

// Runs the binary once to completion; returns {status, stderr}.
std::pair<int, std::string> RunOnce(const std::vector<std::string>& args,
                                    const std::string& cwd_config_dir = "") {
  // Stderr goes into the chosen directory. Passing another directory keeps a run from overwriting
  // a running service's stderr file.
  std::string dir = cwd_config_dir.empty() ? testing::TempDir() : cwd_config_dir;
  Service s;
  EXPECT_TRUE(s.Start(TALLYPORT_BINARY, args, dir + "/stderr"));
  int status = s.Wait(std::chrono::seconds(30));
  return {status, testing::ReadFile(dir + "/stderr")};
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty when the variable is unset; every test then fails at the next assertion.
    dsn_ = testing::Env("TALLYPORT_TEST_DSN");
    ASSERT_FALSE(dsn_.empty()) << "run under scripts/with-test-db";
    dir_ = testing::TempDir();
  }

  // Values go through TomlString, so a DSN with quotes or spaces stays one TOML string.
  std::string WriteConfig(const std::string& bind, const std::string& dsn,
                          const std::string& key = "e2e-key") {
    std::string path = dir_ + "/config.toml";
    testing::WriteFile(path, "bind_addr = " + TomlString(bind) + "\ndatabase_url = " +
                                 TomlString(dsn) + "\nsession_key = " + TomlString(key) + "\n");
    return path;
  }

  // Starts the service on a free port; returns the port.
  int StartService(const std::string& key = "e2e-key") {
    // The port is free when probed but is not held, so the service binds it afterwards.
    int port = testing::FreePort();
    std::string cfg = WriteConfig("127.0.0.1:" + std::to_string(port), dsn_, key);
    EXPECT_TRUE(service_.Start(TALLYPORT_BINARY, {"-config_path", cfg}, dir_ + "/stderr"));
    EXPECT_TRUE(service_.WaitListening(port));
    return port;
  }

  std::string Stderr() { return testing::ReadFile(dir_ + "/stderr"); }

  // Opens a fresh connection and reads the first cell of the first row. It gives -1 when the
  // statement returns no rows.
  long long Count(const std::string& sql) {
    PGconn* c = PQconnectdb(dsn_.c_str());
    PGresult* r = PQexec(c, sql.c_str());
    long long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(c);
    return n;
  }

  std::string dsn_, dir_;
  Service service_;
};

TEST_F(BinaryTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // "" when only the usage is printed
  };
  // The whole stderr must be the optional first line followed by this usage text.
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
    // For -h and --help=1 the first line is empty, so stderr is the usage alone with status 0.
    auto [status, err] = RunOnce(c.args);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // With no file text, this path is never written, so the binary reports the failure to open it.
    std::string path = dir_ + "/missing.toml";
    if (!c.file.empty()) {
      path = dir_ + "/c.toml";
      testing::WriteFile(path, c.file);
    }
    auto [status, err] = RunOnce({"-config_path=" + path});
    EXPECT_EQ(status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
    EXPECT_EQ(m[1].str(), c.text);
  }
}

TEST_F(BinaryTest, DatabaseFailuresNeverListen) {
  int port = testing::FreePort();
  // Nothing is started on this port, so the first case fails when dialing.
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
    std::string cfg = WriteConfig("127.0.0.1:" + std::to_string(port), c.dsn);
    auto [status, err] = RunOnce({"-config_path", cfg});
    EXPECT_EQ(status, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
    // A position of 0 from rfind means the message begins with the prefix.
    EXPECT_EQ(m[1].str().rfind(c.prefix, 0), 0u) << m[1].str();
    // The password from the DSN must not appear anywhere in stderr, even though the connection
    // details do.
    EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
    // A failed connection shows that the service never started listening.
    EXPECT_FALSE(Conn(port).ok());
  }
}

TEST_F(BinaryTest, PortInUseIsFatal) {
  int port = StartService();
  std::string other = testing::TempDir();
  std::string cfg = other + "/c.toml";
  // Binds ":port" with no host while the first service still holds the port. The expected fatal
  // line is the bind error.
  testing::WriteFile(cfg, "bind_addr = \":" + std::to_string(port) + "\"\ndatabase_url = " +
                              TomlString(dsn_) + "\n");
  // Runs in its own directory so the first service's stderr stays untouched.
  auto [status, err] = RunOnce({"-config_path", cfg}, other);
  EXPECT_EQ(status, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(err, m, kFatalLine)) << err;
  EXPECT_EQ(m[1].str(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

TEST_F(BinaryTest, RegisterLoginWhoami) {
  int port = StartService();
  EXPECT_EQ(Stderr(), "");  // nothing is printed while all goes well

  // The process id keeps the address unique across runs against the shared database. The capital E
  // is checked at the lowercase login below.
  std::string email = "e2e-" + std::to_string(::getpid()) + "@Example.com";
  std::string body = R"({"email":")" + email + R"(","password":"correct horse"})";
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
  // A duplicate address comes back as 422 carrying the database's unique-constraint error text.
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
  // Keeps only name=value, the part before the first ';', for the Cookie header.
  std::string cookie = "Cookie: " + set.substr(0, set.find(';'));

  auto who = testing::RoundTrip(port, MakeRequest("GET", "/private/whoami", "", {cookie}));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->status, 200);
  EXPECT_EQ(who->body, "{\"id\":" + id + ",\"email\":\"" + email + "\"}\n");

  auto lower = testing::RoundTrip(
      port, MakeRequest("POST", "/sessions",
                        R"({"email":"e2e-)" + std::to_string(::getpid()) +
                            R"(@example.com","password":"correct horse"})"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 401);  // addresses compare exactly as sent

  // Every routed request wrote a start and an end line.
  std::string log = Stderr();
  // Five requests (create, duplicate, login, whoami, lowercase login) at two lines each give 10
  // lines.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 10) << log;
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
        // i = 4 reuses 3 and i = 9 reuses 8, so each thread sends 8 distinct addresses out of 10.
        std::string body = R"({"email":")" + tag + std::to_string(t) + "-" + std::to_string(n) +
                           R"(@example.com","password":"secret-pw"})";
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
  // 30 threads × 8 distinct addresses = 240 created; 30 × 2 repeats = 60 refused.
  EXPECT_EQ(created.load(), 240);
  EXPECT_EQ(other.load(), 60);
  // The pid-based tag limits the count to this run's rows, so the table must hold exactly the
  // successful registrations.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE email LIKE '" + tag + "%'"), created.load());
}

}  // namespace
}  // namespace tallyport
