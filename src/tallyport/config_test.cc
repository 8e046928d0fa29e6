#include "tallyport/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace tallyport {
namespace {

const std::string kDefaultURL =
    "host=localhost port=5432 user=postgres dbname=corvane_dev sslmode=disable";

class DecodeConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unlink(Path().c_str());
    rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/tallyport.toml"; }
  void Write(const std::string& content) const {
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << content;
  }

  std::string dir_;
};

TEST_F(DecodeConfigFileTest, Defaults) {
  const Config cfg = NewConfig();
  EXPECT_EQ(cfg.BindAddr, ":8000");
  EXPECT_EQ(cfg.DatabaseURL, kDefaultURL);
  EXPECT_EQ(cfg.SessionKey, "");
  EXPECT_EQ(cfg.BcryptCost, 4);
  EXPECT_TRUE(cfg.DatabasePrepared);
  EXPECT_EQ(cfg.AdminAddr, "");
  EXPECT_EQ(cfg.ShutdownGrace, "");
  EXPECT_EQ(cfg.DatabaseTimeout, "10s");
}

TEST(ParseDurationTest, FormsAndErrors) {
  using std::chrono::nanoseconds;
  const std::pair<std::string_view, std::int64_t> good[] = {
      {"0", 0},
      {"10s", 10'000'000'000},
      {"1.5s", 1'500'000'000},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"2h", 7'200'000'000'000},
      {"250us", 250'000},
      {"250\xC2\xB5s", 250'000},
      {"7ns", 7},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h1m1s1ms", 3'661'001'000'000},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), want);
  }
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"", "invalid duration \"\""},
      {"10", "invalid duration \"10\""},
      {"-1s", "invalid duration \"-1s\""},
      {"1x", "invalid duration \"1x\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1s ", "invalid duration \"1s \""},
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\""},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST_F(DecodeConfigFileTest, OverlaysKeysOnDefaults) {
  struct Case {
    std::string file;
    std::string bind_addr = ":8000";
    std::string database_url = kDefaultURL;
    std::string session_key = "";
  };
  const Case cases[] = {
      {""},
      {"# only a comment\n\n   # and another\n"},
      {"\xEF\xBB\xBF# after a byte order mark\nbind_addr = ':1'\n", ":1"},
      {"bind_addr = \"127.0.0.1:9000\"\n"
       "database_url = 'host=db password=p\\w'\n"
       "session_key = \"\"\"\nse\"cr\\u00e9t\"\"\"\n",
       "127.0.0.1:9000", "host=db password=p\\w", "se\"cr\u00e9t"},
      {"session_key = '''\nraw\\n\nkey'''\n", ":8000", kDefaultURL, "raw\\n\nkey"},
      {"bind_addr = \"\"\n", ""},
      {"BIND_ADDR = ':9000'\n", ":9000"},
      {"BindAddr = ':9000'\nDatabaseURL = 'x'\n"},
      {"[server]\nbind_addr = ':9000'\nsession_key = 1\n"},
      {"server.bind_addr = ':9000'\n[[servers]]\nbind_addr = 1\n"},
      {"unknown = 1\nother = [1, 2]\n"},
      // U+212A KELVIN SIGN folds with k, U+017F LONG S with s.
      {"\"SESSION_\u212AEY\" = 'k1'\n", ":8000", kDefaultURL, "k1"},
      {"\"\u017Fession_key\" = 'k2'\n", ":8000", kDefaultURL, "k2"},
      {"session_ke = 'x'\nsession_keyy = 'y'\n\"session_\u212A\" = 'z'\n"},
      // Keys apply in file order: the later of two spellings wins.
      {"BIND_ADDR = ':1'\nbind_addr = ':2'\n", ":2"},
      {"bind_addr = ':2'\nBIND_ADDR = ':1'\n", ":1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Config cfg = NewConfig();
    const base::Status st = DecodeConfigFile(Path(), cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(cfg.BindAddr, c.bind_addr);
    EXPECT_EQ(cfg.DatabaseURL, c.database_url);
    EXPECT_EQ(cfg.SessionKey, c.session_key);
  }
}

TEST_F(DecodeConfigFileTest, IntegerAndBooleanKeys) {
  struct Case {
    std::string file;
    std::int64_t max_conns = 0;
    std::int64_t cost = 4;
    bool prepared = true;
    std::string admin_addr = "";
    std::string shutdown_grace = "";
    std::int64_t io_threads = 0;
    std::string database_timeout = "10s";
  };
  const Case cases[] = {
      {"admin_addr = \"127.0.0.1:9101\"\nshutdown_grace = \"10s\"\n", 0, 4, true, "127.0.0.1:9101",
       "10s"},
      {"database_max_conns = 8\n", 8},
      {"io_threads = 3\n", 0, 4, true, "", "", 3},
      {"bcrypt_cost = 12\n", 0, 12},
      {"database_prepared = false\n", 0, 4, false},
      {"DATABASE_PREPARED = false\ndatabase_prepared = true\n", 0, 4, true},
      {"database_timeout = \"2.5s\"\n", 0, 4, true, "", "", 0, "2.5s"},
      {"database_timeout = '0s'\n", 0, 4, true, "", "", 0, "0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Config cfg = NewConfig();
    const base::Status st = DecodeConfigFile(Path(), cfg);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(cfg.DatabaseMaxConns, c.max_conns);
    EXPECT_EQ(cfg.BcryptCost, c.cost);
    EXPECT_EQ(cfg.DatabasePrepared, c.prepared);
    EXPECT_EQ(cfg.AdminAddr, c.admin_addr);
    EXPECT_EQ(cfg.ShutdownGrace, c.shutdown_grace);
    EXPECT_EQ(cfg.IOThreads, c.io_threads);
    EXPECT_EQ(cfg.DatabaseTimeout, c.database_timeout);
  }

  const std::pair<std::string, std::string> mismatches[] = {
      {"database_max_conns = \"8\"\n",
       "toml: line 1 (last key \"database_max_conns\"): incompatible types: TOML value has type "
       "string; destination has type integer"},
      {"bcrypt_cost = 10.0\n",
       "toml: line 1 (last key \"bcrypt_cost\"): incompatible types: TOML value has type "
       "float64; destination has type integer"},
      {"database_prepared = 0\n",
       "toml: line 1 (last key \"database_prepared\"): incompatible types: TOML value has type "
       "int64; destination has type bool"},
      {"database_timeout = 10\n",
       "toml: line 1 (last key \"database_timeout\"): incompatible types: TOML value has type "
       "int64; destination has type string"},
  };
  for (const auto& [file, want] : mismatches) {
    SCOPED_TRACE(file);
    Write(file);
    Config cfg = NewConfig();
    const base::Status st = DecodeConfigFile(Path(), cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), want);
  }
}

TEST_F(DecodeConfigFileTest, TypeMismatches) {
  struct Case {
    std::string file;
    int line;
    std::string key;
    std::string type;
  };
  const Case cases[] = {
      {"bind_addr = 8000\n", 1, "bind_addr", "int64"},
      {"# c\n\nBIND_ADDR = 1.5\n", 3, "BIND_ADDR", "float64"},
      {"session_key = true\n", 1, "session_key", "bool"},
      {"session_key = 1979-05-27T07:32:00-08:00\n", 1, "session_key", "datetime"},
      {"session_key = 1979-05-27 07:32:00\n", 1, "session_key", "local datetime"},
      {"session_key = 1979-05-27\n", 1, "session_key", "local date"},
      {"session_key = 07:32:00\n", 1, "session_key", "local time"},
      {"database_url = ['a']\n", 1, "database_url", "array"},
      {"database_url = { host = 'a' }\n", 1, "database_url", "table"},
      {"x = 1\n\n[bind_addr]\nport = 1\n", 3, "bind_addr", "table"},
      {"[[bind_addr]]\n", 1, "bind_addr", "array"},
      {"\nbind_addr.port = 1\n", 2, "bind_addr", "table"},
      // The first offending key in the file is reported.
      {"session_key = 1\nbind_addr = 2\n", 1, "session_key", "int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Config cfg = NewConfig();
    const base::Status st = DecodeConfigFile(Path(), cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "toml: line " + std::to_string(c.line) + " (last key \"" + c.key +
                                     "\"): incompatible types: TOML value has type " + c.type +
                                     "; destination has type string");
  }
}

TEST_F(DecodeConfigFileTest, SyntaxErrors) {
  struct Case {
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"bind_addr = ':1'\nbind_addr = ':2'\n",
       "toml: line 2 (last key \"bind_addr\"): Key 'bind_addr' has already been defined."},
      {"[server]\nport = 1\nport = 2\n",
       "toml: line 3 (last key \"server.port\"): Key 'server.port' has already been defined."},
      {"[server]\nport = 1\n\n[server]\n",
       "toml: line 4 (last key \"server\"): Key 'server' has already been defined."},
      {"= 1\n",
       "toml: line 1: Error while parsing root table: expected keys, tables, whitespace or "
       "comments, saw '='"},
      {"bind_addr = ':1'\nsession_key = \n",
       "toml: line 2 (last key \"session_key\"): Error while parsing key-value pair: expected "
       "value, saw '\\n'"},
      // The last key follows tables, inline tables and quoted keys, and is not
      // fooled by key-like text inside multi-line strings.
      {"[a]\nb = [1,\n  2,,]\n",
       "toml: line 3 (last key \"a.b\"): Error while parsing array: expected value or closing ']', "
       "saw comma"},
      {"x = { y = 1, z = }\n",
       "toml: line 1 (last key \"x.z\"): Error while parsing key-value pair: expected value, saw "
       "'}'"},
      {"a = [ { b = 1 }, { c = = } ]\n",
       "toml: line 1 (last key \"a.c\"): Error while parsing value: could not determine value "
       "type"},
      {"\"a b\" = 1 2\n",
       "toml: line 1 (last key \"\\\"a b\\\"\"): Error while parsing key-value pair: expected a "
       "comment or whitespace, saw '2'"},
      {"s = '''\nfake = 1\n'''\nq = @\n",
       "toml: line 4 (last key \"q\"): Error while parsing value: could not determine value type"},
      // A NUL byte within the first six bytes, as in UTF-16 text.
      {std::string("\xFF\xFE"
                   "b\0i\0",
                   6),
       "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
       "UTF-8"},
      {std::string("k = 1\0", 6),
       "toml: line 1: files cannot contain NULL bytes; probably using UTF-16; TOML files must be "
       "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Config cfg = NewConfig();
    const base::Status st = DecodeConfigFile(Path(), cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST_F(DecodeConfigFileTest, FileErrors) {
  Config cfg = NewConfig();
  base::Status st = DecodeConfigFile(dir_ + "/missing.toml", cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "open " + dir_ + "/missing.toml: no such file or directory");

  st = DecodeConfigFile(dir_, cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(cfg.BindAddr, ":8000");
}

TEST(DecodeTomlTest, IntegerKeys) {
  std::int64_t port = 5432;
  std::string name;
  const TomlBinding bindings[] = {{"port", &port}, {"name", &name}};

  ASSERT_TRUE(DecodeToml("PORT = 8_080\nname = 'n'\n", bindings).has_value());
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(name, "n");

  const base::Status st = DecodeToml("\nport = '80'\n", bindings);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "toml: line 2 (last key \"port\"): incompatible types: TOML value has type string; "
            "destination has type integer");
}

TEST(CheckRangesTest, BoundsAndDurations) {
  struct Case {
    std::string name;
    void (*set)(Config&);
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"largest values",
       [](Config& c) {
         c.DatabaseMaxConns = 10000;
         c.IOThreads = 256;
         c.BcryptThreads = 256;
         c.BcryptCost = 31;
       },
       ""},
      {"max conns below", [](Config& c) { c.DatabaseMaxConns = -1; },
       "database_max_conns must lie between 0 and 10000, not -1"},
      {"max conns above", [](Config& c) { c.DatabaseMaxConns = 10001; },
       "database_max_conns must lie between 0 and 10000, not 10001"},
      {"io threads below", [](Config& c) { c.IOThreads = -1; },
       "io_threads must lie between 0 and 256, not -1"},
      {"io threads above", [](Config& c) { c.IOThreads = 257; },
       "io_threads must lie between 0 and 256, not 257"},
      {"bcrypt threads below", [](Config& c) { c.BcryptThreads = -1; },
       "bcrypt_threads must lie between 0 and 256, not -1"},
      {"bcrypt threads above", [](Config& c) { c.BcryptThreads = 257; },
       "bcrypt_threads must lie between 0 and 256, not 257"},
      {"cost below", [](Config& c) { c.BcryptCost = 3; },
       "bcrypt_cost must lie between 4 and 31, not 3"},
      {"cost above", [](Config& c) { c.BcryptCost = 32; },
       "bcrypt_cost must lie between 4 and 31, not 32"},
      {"bad grace", [](Config& c) { c.ShutdownGrace = "soon"; },
       "shutdown_grace: invalid duration \"soon\""},
      {"bad timeout", [](Config& c) { c.DatabaseTimeout = "-1s"; },
       "database_timeout: invalid duration \"-1s\""},
      {"empty timeout", [](Config& c) { c.DatabaseTimeout = ""; },
       "database_timeout: invalid duration \"\""},
      // The first failing check decides, in the order of the keys above.
      {"every key wrong",
       [](Config& c) {
         c.DatabaseTimeout = "x";
         c.ShutdownGrace = "x";
         c.BcryptCost = 0;
         c.BcryptThreads = -1;
         c.IOThreads = -1;
         c.DatabaseMaxConns = -1;
       },
       "database_max_conns must lie between 0 and 10000, not -1"},
      {"durations wrong", [](Config& c) { c.DatabaseTimeout = c.ShutdownGrace = "x"; },
       "shutdown_grace: invalid duration \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    c.set(cfg);
    auto checked = CheckRanges(cfg);
    EXPECT_EQ(checked.has_value() ? "" : checked.error().Text(), c.text);
  }
}

TEST(CheckRangesTest, ParsesTheDurations) {
  Config cfg = NewConfig();
  auto defaults = CheckRanges(cfg);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->shutdown_grace, std::nullopt);
  EXPECT_EQ(defaults->database_timeout, std::chrono::seconds(10));

  cfg.ShutdownGrace = "1m30s";
  cfg.DatabaseTimeout = "0s";
  auto set = CheckRanges(cfg);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->shutdown_grace, std::chrono::seconds(90));
  EXPECT_EQ(set->database_timeout, std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace tallyport
