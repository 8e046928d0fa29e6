#include "pg/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "testing/run_sync.h"
#include "pg/pool.h"

namespace tallyport::pg {
namespace {

namespace asio = boost::asio;

TEST(ClassifyConnectErrorTest, NamesReasonAndCause) {
  struct Case {
    std::string name;
    std::string message;  // as libpq words it
    ConnectStage stage;
    std::string reason;
    std::string cause;
  };
  const Case cases[] = {
      {"refused by address",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       ConnectStage::kDial, "dial error", "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"refused by name, last address counts",
       "connection to server at \"localhost\" (::1), port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n"
       "connection to server at \"localhost\" (127.0.0.1), port 5432 failed: Network is "
       "unreachable\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       ConnectStage::kDial, "dial error",
       "dial tcp 127.0.0.1:5432: connect: network is unreachable"},
      {"IPv6 address",
       "connection to server at \"db\" (fd00::1), port 5432 failed: No route to host\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       ConnectStage::kDial, "dial error", "dial tcp [fd00::1]:5432: connect: no route to host"},
      {"socket",
       "connection to server on socket \"/tmp/.s.PGSQL.1\" failed: No such file or directory\n"
       "\tIs the server running locally and accepting connections on that socket?\n",
       ConnectStage::kDial, "dial error",
       "dial unix /tmp/.s.PGSQL.1: connect: no such file or directory"},
      {"host name",
       "could not translate host name \"nosuch.invalid\" to address: Name or service not known\n",
       ConnectStage::kStart, "hostname resolving error",
       "lookup nosuch.invalid: name or service not known"},
      {"wrong password",
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password "
       "authentication failed for user \"postgres\"\nLOCATION:  auth_failed, auth.c:334\n",
       ConnectStage::kReceive, "server error",
       "FATAL: password authentication failed for user \"postgres\" (SQLSTATE 28P01)"},
      {"second host refuses the login",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n"
       "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  3D000: database "
       "\"nosuch\" does not exist\nLOCATION:  InitPostgres, postinit.c:948\n",
       ConnectStage::kReceive, "server error",
       "FATAL: database \"nosuch\" does not exist (SQLSTATE 3D000)"},
      {"TLS required",
       "connection to server at \"127.0.0.1\", port 5432 failed: server does not support SSL, but "
       "SSL was required\n",
       ConnectStage::kReceive, "tls error", "server does not support SSL, but SSL was required"},
      {"read-only session",
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: session is read-only\n",
       ConnectStage::kReceive, "ValidateConnect failed", "session is read-only"},
      {"no password",
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: fe_sendauth: no password "
       "supplied\n",
       ConnectStage::kReceive, "failed to write password message",
       "fe_sendauth: no password supplied"},
      {"closed during start-up",
       "connection to server at \"db\" (10.0.0.1), port 5432 failed: server closed the connection "
       "unexpectedly\n\tThis probably means the server terminated abnormally\n",
       ConnectStage::kReceive, "failed to receive message",
       "server closed the connection unexpectedly"},
      {"refused settings", "invalid gssencmode value: \"maybe\"\n", ConnectStage::kStart,
       "invalid connection settings", "invalid gssencmode value: \"maybe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectFailure got = ClassifyConnectError(c.message, c.stage);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.cause, c.cause);
  }
}

TEST(ClientErrorTextTest, KeepsMessageLines) {
  EXPECT_EQ(ClientErrorText("server closed the connection unexpectedly\n"
                            "\tThis probably means the server terminated abnormally\n"
                            "\tbefore or while processing the request.\n"),
            "server closed the connection unexpectedly");
  EXPECT_EQ(ClientErrorText("no connection to the server\n"), "no connection to the server");
  EXPECT_EQ(ClientErrorText("FATAL:  57P01: terminating connection\nLOCATION:  ProcessInterrupts\n"
                            "server closed the connection unexpectedly\n\tThis probably means\n"),
            "FATAL:  57P01: terminating connection; server closed the connection unexpectedly");
}

TEST(ConnectionFailedTest, ClassifiesByCode) {
  const struct {
    std::string code;
    bool connection;
  } cases[] = {
      {std::string(kCannotConnect), true},
      {std::string(kNoConnection), true},
      {std::string(kConnectionFailure), true},
      {"08P01", true},
      {"57P01", true},   // terminated by an administrator
      {"57P03", true},   // the server cannot take connections now
      {"57014", false},  // a statement cancelled on its own connection
      {"23505", false},
      {"22021", false},
      {"54000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const base::Error e("text", c.code);
    EXPECT_EQ(SqlState(e), c.code);
    EXPECT_EQ(ConnectionFailed(e), c.connection);
  }
  // The code is never read back from the text.
  EXPECT_EQ(SqlState(base::Error("ERROR: x (SQLSTATE 23505)")), "");
}

// Connection failures that need no database server.
class PoolDialTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> OpenPool(const std::string& conninfo) {
    auto pool = Pool::Open(io_.get_executor(), conninfo, PoolOptions{.max_conns = 2});
    EXPECT_TRUE(pool.has_value());
    return pool ? *pool : nullptr;
  }

  asio::io_context io_;
};

TEST_F(PoolDialTest, RefusedConnectionNamesTheTarget) {
  // A port that was just free: nothing listens on it.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(probe.local_endpoint().port());
  probe.close();

  auto pool = OpenPool("host=127.0.0.1 port=" + port +
                       " user=alice password=secret dbname=shop sslmode=disable");
  ASSERT_TRUE(pool);
  for (int i = 0; i < 2; ++i) {  // the slot is freed again after a failure
    SCOPED_TRACE(i);
    base::Status st = testing::RunSync(io_, pool->Ping());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(
        st.error().Text(),
        "failed to connect to `host=127.0.0.1 user=alice database=shop`: dial error (dial tcp "
        "127.0.0.1:" +
            port + ": connect: connection refused)");
    Pool::Stats stats = pool->GetStats();
    EXPECT_EQ(stats.open, 0);
    EXPECT_EQ(stats.opened_total, 0u);
  }
}

TEST_F(PoolDialTest, ConnectTimeoutCutsOffASilentServer) {
  // Accepts connections into its backlog and never answers.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(silent.local_endpoint().port());

  auto pool = OpenPool("host=127.0.0.1 port=" + port +
                       " user=alice password=secret dbname=shop sslmode=disable connect_timeout=1");
  ASSERT_TRUE(pool);
  base::Result<QueryResult> got = testing::RunSync(io_, pool->Query("SELECT 1", {}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "failed to connect to `host=127.0.0.1 user=alice database=shop`: failed to receive "
            "message (timeout: no reply from server within 1s)");
  EXPECT_EQ(pool->GetStats().open, 0);
}

// The connection string's connect_timeout and the caller's deadline both
// bound a connection attempt; the earlier one ends it and names itself.
TEST_F(PoolDialTest, DeadlinesBoundConnecting) {
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(silent.local_endpoint().port()) +
                          " user=alice dbname=shop sslmode=disable";
  const std::string prefix =
      "failed to connect to `host=127.0.0.1 user=alice database=shop`: failed to receive message "
      "(timeout: no reply from server within ";
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    std::string extra;
    milliseconds statement_timeout;
    milliseconds ping_limit;  // 0: run a statement instead
    std::string within;
  };
  const Case cases[] = {
      {"bounded ping", "", milliseconds(0), milliseconds(300), "300ms"},
      {"statement timeout", "", milliseconds(300), milliseconds(0), "300ms"},
      {"connect_timeout first", " connect_timeout=1", milliseconds(0), milliseconds(5000), "1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::Open(io_.get_executor(), dsn + c.extra,
                           PoolOptions{.max_conns = 1, .statement_timeout = c.statement_timeout});
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    std::string text;
    if (c.ping_limit.count() > 0) {
      base::Status st = testing::RunSync(io_, (*pool)->PingWithin(c.ping_limit));
      ASSERT_FALSE(st.has_value());
      text = st.error().Text();
    } else {
      base::Result<QueryResult> got = testing::RunSync(io_, (*pool)->Query("SELECT 1", {}));
      ASSERT_FALSE(got.has_value());
      text = got.error().Text();
    }
    EXPECT_EQ(text, prefix + c.within + ")");
    EXPECT_EQ((*pool)->GetStats().open, 0);
  }
}

// A password planted in unusable or unreachable connection strings of every
// form: no four bytes of it may show in the error that becomes the fatal
// line, whatever libpq quotes of the string.
TEST_F(PoolDialTest, NoPartOfAPasswordInOpenOrPingErrors) {
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(probe.local_endpoint().port());
  probe.close();
  const std::string p = "Sesame-42-Qz";
  const std::string refused =
      "dial error (dial tcp 127.0.0.1:" + port + ": connect: connection refused)";
  struct Case {
    std::string conninfo;
    std::string want;  // the error of Open, or of Ping when Open succeeds
  };
  const Case cases[] = {
      // URL form: libpq quotes the whole string.
      // URL form that a URL parser refuses too (a bracketed address
      // unclosed, followed by junk, or empty): the keyword/value rules mask
      // the user information.
      {"postgres://ann:" + p + "@[::1",
       "cannot parse `postgres://ann:xxxxxx@[::1`: failed to parse as URL (end of string reached "
       "when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgres://ann:xxxxxx@[::1\")"},
      {"postgres://ann:" + p + "@[::1]x/db",
       "cannot parse `postgres://ann:xxxxxx@[::1]x/db`: failed to parse as URL (unexpected "
       "character \"x\" at position 34 in URI (expected \":\" or \"/\"): "
       "\"postgres://ann:xxxxxx@[::1]x/db\")"},
      {"postgres://ann:" + p + "@[]/db",
       "cannot parse `postgres://ann:xxxxxx@[]/db`: failed to parse as URL (IPv6 host address may "
       "not be empty in URI: \"postgres://ann:xxxxxx@[]/db\")"},
      {"postgres://ann:Sesame@42-Qz@[::1",
       "cannot parse `postgres://ann:xxxxxx@[::1`: invalid port "
       "(invalid port number: \":1\")"},
      // URL form: libpq or a check quotes a piece of the password.
      {"postgres://ann:Sesame-42%ZZ-Qz@db/app",
       "cannot parse `postgres://ann:xxxxxx@db/app`: failed to parse as URL (invalid "
       "percent-encoded token: \"xxxxx\")"},
      {"postgres://ann:Sesame%2D42%00-Qz@db/app",
       "cannot parse `postgres://ann:xxxxx@db/app`: failed to parse as URL (forbidden value %00 "
       "in percent-encoded value: \"xxxxx\")"},
      {"postgres://ann@db/app?sslmode=disable&password=" + p + "%zz",
       "cannot parse `postgres://ann@db/app?sslmode=disable&password=xxxxx`: failed to parse as "
       "URL (invalid percent-encoded token: \"xxxxx\")"},
      {"postgres://ann@db/app?password=" + p + "&sslmode",
       "cannot parse `postgres://ann@db/app?password=xxxxx&sslmode`: failed to parse as URL "
       "(missing key/value separator \"=\" in URI query parameter: \"xxxxx\")"},
      {"postgres://ann:Sesa/me-42-Qz@db/app",
       "cannot parse `postgres://ann:xxxxxx@db/app`: invalid port (invalid port number: "
       "\"xxxxx\")"},
      // URL form: the rest of the string is at fault.
      {"postgres://ann:" + p + "@db.example:54x32/app",
       "cannot parse `postgres://ann:xxxxxx@db.example:54x32/app`: invalid port (invalid port "
       "number: \"54x32\")"},
      {"postgres://ann:" + p + "@db/app?nosuch=1",
       "cannot parse `postgres://ann:xxxxx@db/app?nosuch=1`: failed to parse as URL (invalid URI "
       "query parameter: \"nosuch\")"},
      {"postgres://ann:" + p + "@db/app?sslmode=sometimes",
       "cannot parse `postgres://ann:xxxxx@db/app?sslmode=sometimes`: failed to configure TLS "
       "(invalid sslmode value: \"sometimes\")"},
      // Keyword/value form, bare, spaced and quoted.
      {"host=db password=" + p + " port=54x32",
       "cannot parse `host=db password=xxxxx port=54x32`: invalid port (invalid port number: "
       "\"54x32\")"},
      {"host=db password='" + p,
       "cannot parse `host=db password=xxxxx`: failed to parse as DSN (unterminated quoted string "
       "in connection info string)"},
      {"host=db password='Sesame\\'42-Qz port=x",
       "cannot parse `host=db password=xxxxx`: failed to parse as DSN (unterminated quoted string "
       "in connection info string)"},
      {"host=db password='Sesame 42-Qz' nosuch=1",
       "cannot parse `host=db password=xxxxx nosuch=1`: failed to parse as DSN (invalid "
       "connection option \"nosuch\")"},
      {"password = " + p + " host=db sslmode=sometimes",
       "cannot parse `password=xxxxx host=db sslmode=sometimes`: failed to configure TLS "
       "(invalid sslmode value: \"sometimes\")"},
      {"host=db password=" + p + " user",
       "cannot parse `host=db password=xxxxx user`: failed to parse as DSN (missing \"=\" after "
       "\"user\" in connection info string)"},
      {"host=db password=" + p + " target_session_attrs=nope",
       "cannot parse `host=db password=xxxxx target_session_attrs=nope`: unknown "
       "target_session_attrs value: nope"},
      // Strings that parse; the connection fails.
      {"host=127.0.0.1 port=" + port + " user=ann password=" + p + " dbname=app",
       "failed to connect to `host=127.0.0.1 user=ann database=app`: " + refused},
      {"postgres://ann:" + p + "@127.0.0.1:" + port + "/app",
       "failed to connect to `host=127.0.0.1 user=ann database=app`: " + refused},
      // An unescaped "@": libpq takes what follows it for the host.
      {"postgres://ann:Sesame@42-Qz@127.0.0.1:" + port + "/app",
       "failed to connect to `host=xxxxx user=ann database=app`: hostname resolving error (lookup "
       "xxxxx: name or service not known)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    std::string text;
    auto pool = Pool::Open(io_.get_executor(), c.conninfo, PoolOptions{.max_conns = 1});
    if (!pool) {
      text = pool.error().Text();
    } else {
      base::Status st = testing::RunSync(io_, (*pool)->Ping());
      ASSERT_FALSE(st.has_value());
      text = st.error().Text();
    }
    EXPECT_EQ(text, c.want);
    for (std::size_t i = 0; i + 4 <= p.size(); ++i) {
      EXPECT_EQ(text.find(p.substr(i, 4)), std::string::npos) << p.substr(i, 4);
    }
  }
}

// Host, user and database are named as they are, also when the password
// holds them: only what libpq reads out of the password's place is hidden.
TEST_F(PoolDialTest, NamesHostUserAndDatabaseAsTheyAre) {
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(probe.local_endpoint().port());
  probe.close();
  const std::string refused =
      ": dial error (dial tcp 127.0.0.1:" + port + ": connect: connection refused)";
  struct Case {
    std::string conninfo;
    std::string names;   // the text between the backquotes
    std::string secret;  // the part of the password that names nothing
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=" + port + " user=alice password=alice-secret-pw dbname=nowhere",
       "host=127.0.0.1 user=alice database=nowhere", "-secret-pw"},
      {"postgres://bob:bob-secret-pw@127.0.0.1:" + port + "/nowhere",
       "host=127.0.0.1 user=bob database=nowhere", "-secret-pw"},
      {"host=127.0.0.1 port=" + port +
           " user=carol password='carol@127.0.0.1/nowhere:s3cr3t' dbname=nowhere",
       "host=127.0.0.1 user=carol database=nowhere", ":s3cr3t"},
      {"postgresql://dave:nowhere:dave%40127.0.0.1-pw@127.0.0.1:" + port +
           "/nowhere?sslpassword=dave-ssl-pw",
       "host=127.0.0.1 user=dave database=nowhere", "-ssl-pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto pool = Pool::Open(io_.get_executor(), c.conninfo, PoolOptions{.max_conns = 1});
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    base::Status st = testing::RunSync(io_, (*pool)->Ping());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to connect to `" + c.names + "`" + refused);
    for (std::size_t i = 0; i + 4 <= c.secret.size(); ++i) {
      EXPECT_EQ(st.error().Text().find(c.secret.substr(i, 4)), std::string::npos);
    }
  }
}

TEST_F(PoolDialTest, ClosedPoolRefusesCalls) {
  auto pool = OpenPool("host=127.0.0.1 port=1");
  ASSERT_TRUE(pool);
  pool->Close();
  base::Status st = testing::RunSync(io_, pool->Ping());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "closed pool");
}

}  // namespace
}  // namespace tallyport::pg
