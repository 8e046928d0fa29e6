#include "pg/conninfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "pg/pool.h"

namespace tallyport::pg {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(MaskPasswordTest, HidesEveryPassword) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // URL form that parses as a URL: the password becomes "xxxxx".
      {"postgres://alice:secret@db.example:5432/app?sslmode=disable",
       "postgres://alice:xxxxx@db.example:5432/app?sslmode=disable"},
      {"postgresql://alice:se%40cr:et@h1:5432,h2/app", "postgresql://alice:xxxxx@h1:5432,h2/app"},
      {"postgres://alice@h/app", "postgres://alice@h/app"},
      {"postgres://h/app?sslmode=disable&password=secret&user=u",
       "postgres://h/app?sslmode=disable&password=xxxxx&user=u"},
      {"postgres://u:secret@h/app?sslpassword=secret2",
       "postgres://u:xxxxx@h/app?sslpassword=xxxxx"},
      {"postgres://u:12/secret@h/app", "postgres://u:xxxxxx@h/app"},
      // URL form that does not parse: the keyword/value rules apply.
      {"postgres://alice:se cret@h/app", "postgres://alice:xxxxxx@h/app"},
      {"postgres://alice:p%zz@h/app", "postgres://alice:xxxxxx@h/app"},
      {"postgres://h:port/app?password=secret&x=1", "postgres://h:port/app?password=xxxxx"},
      {"postgres://u:secret@[::1/db", "postgres://u:xxxxxx@[::1/db"},
      {"postgres://u:secret@[::1]x/db", "postgres://u:xxxxxx@[::1]x/db"},
      {"postgres://u:secret@[]/db", "postgres://u:xxxxxx@[]/db"},
      {"postgres://u:secret@h<1>/db", "postgres://u:xxxxxx@h<1>/db"},
      {"postgres://u:secret@h/d%zz", "postgres://u:xxxxxx@h/d%zz"},
      // A query is no part of a URL's parsing: its escapes are left to the
      // client library.
      {"postgres://u:secret@h/d?application_name=%zz",
       "postgres://u:xxxxx@h/d?application_name=%zz"},
      {"postgres://u:secret@h:5432:1/db", "postgres://u:xxxxxx@h:5432:1/db"},
      // Bracketed addresses, a zone among them, and empty hosts and ports
      // are a URL's.
      {"postgres://u:secret@[::1]:5432,[fe80::1%25eth0],:/db",
       "postgres://u:xxxxx@[::1]:5432,[fe80::1%25eth0],:/db"},
      // Forms where a plain reading would show the password: "#" is no
      // fragment to the client library, query keys are read decoded, a
      // "password=" inside user information must not hide the "@", and a
      // password may hold colons.
      {"postgres://u@h:5432/db?sslmode=disable#x&password=secret&port=abc",
       "postgres://u@h:5432/db?sslmode=disable#x&password=xxxxx&port=abc"},
      {"postgres://u@h/db?pass%77ord=secret&port=x", "postgres://u@h/db?pass%77ord=xxxxx&port=x"},
      {"postgresql://u:secret password=a@h/db?port=x", "postgresql://u:xxxxxx@"},
      {"postgres://u:sec:ret@h/d b?port=abc", "postgres://u:xxxxxx@h/d b?port=abc"},
      {"postgresql://u:sec ret:a?x=a@host/db", "postgresql://u:xxxxxx@host/db"},
      {"u: password='@h/db secret' host=h", "u:xxxxxx@ host=h"},
      {"postgres://u: password='@a%/:d secret' host=h", "postgres://u:xxxxxx@ host=h"},
      {std::string("postgres://h/db?pass%77ord=secret&\0port=x", 41),
       std::string("postgres://h/db?pass%77ord=xxxxx&\0port=x", 40)},
      // Keyword/value form.
      {"host=h password=secret user=u", "host=h password=xxxxx user=u"},
      {"password='sec ret' host=h", "password=xxxxx host=h"},
      {"password='sec\\' ret' host=h", "password=xxxxx host=h"},
      {"password=sec\\ ret host=h", "password=xxxxx host=h"},
      {"password = secret host=h", "password=xxxxx host=h"},
      {"host=h password='secret", "host=h password=xxxxx"},
      {"host=h sslpassword=secret", "host=h sslpassword=xxxxx"},
      {"host=h password=a password=b", "host=h password=xxxxx password=xxxxx"},
      // A quote inside an unquoted value: libpq reads the second password on
      // its own.
      {"host=:password=' password='secret' port=1", "host=:password=xxxxx port=1"},
      {"host=h options=a:secret@b:c:d@e", "host=h options=a:xxxxxx@b:c:xxxxxx@e"},
      {"host=h port=5432", "host=h port=5432"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
}

// An environment made of a map, so that no test depends on the process's.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::filesystem::temp_directory_path() / "pg_conninfo_test.XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string file = path_ + "/" + name;
    std::ofstream(file) << content;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ParseConnStringTest, RejectsUnusableStrings) {
  TempDir dir;
  const std::string services = dir.Write("services.conf",
                                         "# comment\n"
                                         "[good]\n"
                                         "host=svc.example\n"
                                         "[badport]\n"
                                         "port=abc\n"
                                         "[broken]\n"
                                         "hostname\n"
                                         "[nested]\n"
                                         "service=good\n");
  struct Case {
    std::string conninfo;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"host='abc password=secret",
       {},
       "cannot parse `host='abc password=xxxxx`: failed to parse as DSN (unterminated quoted "
       "string in connection info string)"},
      {"host=h nosuch=1 password=secret",
       {},
       "cannot parse `host=h nosuch=1 password=xxxxx`: failed to parse as DSN (invalid connection "
       "option \"nosuch\")"},
      {"postgres://u:secret@h/db?bogus=1",
       {},
       "cannot parse `postgres://u:xxxxx@h/db?bogus=1`: failed to parse as URL (invalid URI query "
       "parameter: \"bogus\")"},
      {"postgres://u:p%zz@h/db",
       {},
       "cannot parse `postgres://u:xxxxxx@h/db`: failed to parse as URL (invalid percent-encoded "
       "token: \"xxxxx\")"},
      {"host=h port=abc",
       {},
       "cannot parse `host=h port=abc`: invalid port (invalid port number: \"abc\")"},
      {"host=h port=0",
       {},
       "cannot parse `host=h port=0`: invalid port (invalid port number: \"0\")"},
      {"host=h port=65536",
       {},
       "cannot parse `host=h port=65536`: invalid port (invalid port number: \"65536\")"},
      {"postgres://u:secret@h1:5432,h2:x/db",
       {},
       "cannot parse `postgres://u:xxxxxx@h1:5432,h2:x/db`: invalid port (invalid port number: "
       "\"x\")"},
      {"host=a,b port=1,2,3",
       {},
       "cannot parse `host=a,b port=1,2,3`: invalid port (could not match 3 port numbers to 2 "
       "hosts)"},
      {"host=h",
       {{"PGPORT", "99999"}},
       "cannot parse `host=h`: invalid port (invalid port number: \"99999\")"},
      {"host=h connect_timeout=soon",
       {},
       "cannot parse `host=h connect_timeout=soon`: invalid connect_timeout (invalid integer value "
       "\"soon\")"},
      {"host=h connect_timeout=-1",
       {},
       "cannot parse `host=h connect_timeout=-1`: invalid connect_timeout (negative timeout)"},
      {"host=h sslmode=always",
       {},
       "cannot parse `host=h sslmode=always`: failed to configure TLS (invalid sslmode value: "
       "\"always\")"},
      // A value is quoted as it is when the password merely holds it.
      {"host=h password=always-on sslmode=always",
       {},
       "cannot parse `host=h password=xxxxx sslmode=always`: failed to configure TLS (invalid "
       "sslmode value: \"always\")"},
      {"postgres://u:54x32-pw@h:54x32/db",
       {},
       "cannot parse `postgres://u:xxxxxx@h:54x32/db`: invalid port (invalid port number: "
       "\"54x32\")"},
      {"host=h target_session_attrs=primary-ish",
       {},
       "cannot parse `host=h target_session_attrs=primary-ish`: unknown target_session_attrs "
       "value: "
       "primary-ish"},
      {"host=h",
       {{"PGTARGETSESSIONATTRS", "writable"}},
       "cannot parse `host=h`: unknown target_session_attrs value: writable"},
      {"service=missing password=secret",
       {{"PGSERVICEFILE", services}, {"PGSYSCONFDIR", dir.path()}},
       "cannot parse `service=missing password=xxxxx`: failed to read service (unable to find "
       "service: missing)"},
      {"host=h",
       {{"PGSERVICE", "missing"}, {"PGSERVICEFILE", services}, {"PGSYSCONFDIR", dir.path()}},
       "cannot parse `host=h`: failed to read service (unable to find service: missing)"},
      {"service=broken",
       {{"PGSERVICEFILE", services}},
       "cannot parse `service=broken`: failed to read service (failed to read service file: syntax "
       "error in service file \"" +
           services + "\", line 7)"},
      {"service=nested",
       {{"PGSERVICEFILE", services}},
       "cannot parse `service=nested`: failed to read service (failed to read service file: nested "
       "service entries not supported in service file \"" +
           services + "\", line 9)"},
      {"service=badport",
       {{"PGSERVICEFILE", services}},
       "cannot parse `service=badport`: invalid port (invalid port number: \"abc\")"},
      // A service file named outright must be readable, whatever the
      // system's file holds.
      {"service=good",
       {{"PGSERVICEFILE", dir.path() + "/none.conf"}, {"PGSYSCONFDIR", dir.path()}},
       "cannot parse `service=good`: failed to read service (failed to read service file: open " +
           dir.path() + "/none.conf: no such file or directory)"},
      {"service=good",
       {{"PGSERVICEFILE", dir.path()}},
       "cannot parse `service=good`: failed to read service (failed to read service file: read " +
           dir.path() + ": is a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto got = ParseConnString(c.conninfo, FakeEnv(c.env));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseConnStringTest, MergesLikeLibpq) {
  TempDir dir;
  const std::string user_file = dir.Write("user.conf", "[app]\nhost=from-user-file\nport=6000\n");
  dir.Write("pg_service.conf", "[app]\nhost=from-system-file\n[sys]\ndbname=sysdb\nuser=sysuser\n");
  struct Case {
    std::string conninfo;
    std::map<std::string, std::string> env;
    std::string host, user, database;
    std::chrono::seconds timeout;
  };
  const Case cases[] = {
      // The string wins over the service, which wins over the environment.
      {"service=app dbname=d user=u",
       {{"PGSERVICEFILE", user_file}, {"PGSYSCONFDIR", dir.path()}, {"PGHOST", "from-env"}},
       "from-user-file",
       "u",
       "d",
       std::chrono::seconds(0)},
      {"host=h service=app user=u dbname=d connect_timeout=7",
       {{"PGSERVICEFILE", user_file}},
       "h",
       "u",
       "d",
       std::chrono::seconds(7)},
      // A service missing from the user's file is looked up in the system's.
      {"service=sys host=h",
       {{"PGSERVICEFILE", user_file}, {"PGSYSCONFDIR", dir.path()}},
       "h",
       "sysuser",
       "sysdb",
       std::chrono::seconds(0)},
      {"",
       {{"PGHOST", "envhost"}, {"PGUSER", "envuser"}, {"PGCONNECT_TIMEOUT", "3"}},
       "envhost",
       "envuser",
       "envuser",
       std::chrono::seconds(3)},
      {"postgresql://u:pw@h1,h2:5433/db?connect_timeout=0",
       {},
       "h1,h2",
       "u",
       "db",
       std::chrono::seconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto got = ParseConnString(c.conninfo, FakeEnv(c.env));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->database, c.database);
    EXPECT_EQ(got->connect_timeout, c.timeout);
  }
}

TEST(ParseConnStringTest, PassesTheStringsOwnNonEmptySettingsAndKeepalives) {
  auto got = ParseConnString("host=h port='' user=u password='p w'", FakeEnv({{"PGPORT", "6000"}}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->params,
              ElementsAre(Pair("user", "u"), Pair("password", "p w"), Pair("host", "h"),
                          Pair("keepalives_idle", "15"), Pair("keepalives_interval", "5"),
                          Pair("keepalives_count", "3"), Pair("tcp_user_timeout", "30000")));

  got = ParseConnString("postgres://u:p%20w@h:5433/db?sslmode=require", FakeEnv({}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->params,
              ElementsAre(Pair("user", "u"), Pair("password", "p w"), Pair("dbname", "db"),
                          Pair("host", "h"), Pair("port", "5433"), Pair("sslmode", "require"),
                          Pair("keepalives_idle", "15"), Pair("keepalives_interval", "5"),
                          Pair("keepalives_count", "3"), Pair("tcp_user_timeout", "30000")));

  // Keepalive settings of the string or its service are left to them.
  TempDir dir;
  const std::string services = dir.Write("s.conf", "[svc]\nkeepalives_count=9\n");
  got = ParseConnString("service=svc keepalives_idle=60 tcp_user_timeout=0",
                        FakeEnv({{"PGSERVICEFILE", services}}));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_THAT(got->params,
              ElementsAre(Pair("service", "svc"), Pair("keepalives_idle", "60"),
                          Pair("tcp_user_timeout", "0"), Pair("keepalives_interval", "5")));
}

TEST(PoolOpenTest, ReportsParseErrorsAndConnectsToNothing) {
  boost::asio::io_context io;
  auto bad = Pool::Open(io.get_executor(), "host=h port=x password=secret");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().Text(),
      "cannot parse `host=h port=x password=xxxxx`: invalid port (invalid port number: \"x\")");

  // Nothing listens on port 1; Open still succeeds because it does not dial.
  auto pool = Pool::Open(io.get_executor(), "host=127.0.0.1 port=1", PoolOptions{.max_conns = 3});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  EXPECT_EQ((*pool)->MaxConns(), 3);
  EXPECT_EQ((*pool)->GetStats().open, 0);
  EXPECT_EQ((*pool)->GetStats().opened_total, 0u);

  auto by_default = Pool::Open(io.get_executor(), "");
  ASSERT_TRUE(by_default.has_value());
  EXPECT_EQ((*by_default)->MaxConns(),
            2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace tallyport::pg
