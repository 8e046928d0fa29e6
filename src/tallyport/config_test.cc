#include "tallyport/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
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
    std::int64_t login_max_failures = 0;
    std::string login_failure_window = "10m";
    std::string login_ban = "15m";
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
      {"login_max_failures = 5\nlogin_failure_window = \"1h\"\nlogin_ban = \"30s\"\n", 0, 4, true,
       "", "", 0, "10s", 5, "1h", "30s"},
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
    EXPECT_EQ(cfg.LoginMaxFailures, c.login_max_failures);
    EXPECT_EQ(cfg.LoginFailureWindow, c.login_failure_window);
    EXPECT_EQ(cfg.LoginBan, c.login_ban);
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

// The credential folder holds what the case puts there; the configuration
// file may have set a key already.
TEST(LoadSessionKeyCredentialTest, TakesTheKeyOnlyWhenTheFileLeftItEmpty) {
  struct Case {
    std::string name;
    std::string configured;  // SessionKey after decoding the file
    enum { kNoFolder, kMissingFolder, kEmptyFolder, kFile, kFolderAsFile } layout;
    std::string content;
    std::string want_key;
    std::string want_error;  // "DIR" stands for the credential folder
  };
  const Case cases[] = {
      {"no credentials", "", Case::kNoFolder, "", "", ""},
      {"folder named but missing", "", Case::kMissingFolder, "", "", ""},
      {"folder without the file", "", Case::kEmptyFolder, "", "", ""},
      {"key with newline", "", Case::kFile, "k3y\n", "k3y", ""},
      {"key without newline", "", Case::kFile, "k3y", "k3y", ""},
      {"only one newline stripped", "", Case::kFile, "k3y\n\n", "k3y\n", ""},
      {"binary key kept byte for byte", "", Case::kFile, std::string("a\0 b\r\n", 6),
       std::string("a\0 b\r", 5), ""},
      {"configured key wins", "from-file", Case::kFile, "k3y\n", "from-file", ""},
      {"configured key wins over an unreadable one", "from-file", Case::kFolderAsFile, "",
       "from-file", ""},
      {"unreadable", "", Case::kFolderAsFile, "", "",
       "session_key credential: read DIR/session_key: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = testing::TempDir() + "credentials_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    const std::string file = dir + "/session_key";
    if (c.layout == Case::kFile) {
      std::ofstream(file, std::ios::binary) << c.content;
    } else if (c.layout == Case::kFolderAsFile) {
      std::filesystem::create_directory(file);
    }
    Config cfg = NewConfig();
    cfg.SessionKey = c.configured;
    const std::string named = c.layout == Case::kNoFolder        ? ""
                              : c.layout == Case::kMissingFolder ? dir + "/gone"
                                                                 : dir;
    const base::Status st = LoadSessionKeyCredential(named, cfg);
    std::string want_error = c.want_error;
    if (auto at = want_error.find("DIR"); at != std::string::npos) want_error.replace(at, 3, dir);
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), want_error);
    EXPECT_EQ(cfg.SessionKey, c.want_key);
    std::filesystem::remove_all(dir);
  }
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
      {"max failures below", [](Config& c) { c.LoginMaxFailures = -1; },
       "login_max_failures must lie between 0 and 1000000, not -1"},
      {"max failures above", [](Config& c) { c.LoginMaxFailures = 1000001; },
       "login_max_failures must lie between 0 and 1000000, not 1000001"},
      {"bad window", [](Config& c) { c.LoginFailureWindow = "10"; },
       "login_failure_window: invalid duration \"10\""},
      {"bad ban", [](Config& c) { c.LoginBan = "-15m"; }, "login_ban: invalid duration \"-15m\""},
      // Zero durations mean nothing while logins are not regulated.
      {"zero durations, unregulated",
       [](Config& c) {
         c.LoginFailureWindow = "0s";
         c.LoginBan = "0";
       },
       ""},
      {"zero window, regulated",
       [](Config& c) {
         c.LoginMaxFailures = 1;
         c.LoginFailureWindow = "0s";
       },
       "login_failure_window: must be above 0s while login_max_failures is set"},
      {"zero ban, regulated",
       [](Config& c) {
         c.LoginMaxFailures = 1000000;
         c.LoginBan = "0ms";
       },
       "login_ban: must be above 0s while login_max_failures is set"},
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
  EXPECT_EQ(defaults->login_failure_window, std::chrono::minutes(10));
  EXPECT_EQ(defaults->login_ban, std::chrono::minutes(15));

  cfg.ShutdownGrace = "1m30s";
  cfg.DatabaseTimeout = "0s";
  cfg.LoginMaxFailures = 5;
  cfg.LoginFailureWindow = "1m0.5s";
  cfg.LoginBan = "2s";
  auto set = CheckRanges(cfg);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->login_failure_window, std::chrono::milliseconds(60500));
  EXPECT_EQ(set->login_ban, std::chrono::seconds(2));
  EXPECT_EQ(set->shutdown_grace, std::chrono::seconds(90));
  EXPECT_EQ(set->database_timeout, std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace tallyport
