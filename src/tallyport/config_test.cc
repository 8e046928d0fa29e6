/*
 * Tests the configuration path from defaults to checked settings. NewConfig supplies the defaults,
 * and DecodeConfigFile overlays the top-level keys of a TOML file onto a Config. LoadSessionKey
 * fills SessionKey from a key file or a credential folder, and CheckSettings bounds-checks a
 * Config and converts it into the service's types. Each case starts from a fresh NewConfig so no
 * earlier case leaks values. Error texts are compared in full, so any change to a message's
 * wording must be copied here.
 */
#include "tallyport/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tallyport {
namespace {

// The DatabaseURL that NewConfig sets; overlay cases whose file has no database_url key expect it
// unchanged.
const std::string kDefaultURL =
    "host=localhost port=5432 user=postgres dbname=corvane_dev sslmode=disable";

// Gives each test its own mkdtemp folder holding one fixed file name, so every Write replaces the
// previous case's file.
class DecodeConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer; the ASSERT stops the test before any case runs without a folder.
    std::string tmpl = testing::TempDir() + "config_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The file must go first because rmdir only removes an empty folder; unlink simply fails when
    // no case wrote the file.
    unlink(Path().c_str());
    rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/tallyport.toml"; }
  void Write(const std::string& content) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before DecodeConfigFile opens it. trunc makes a short case fully replace a longer
    // one, and binary keeps bytes such as the byte order mark exactly as written.
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << content;
  }

  std::string dir_;
};

// Pins every default the other tests rely on for keys a file leaves out.
TEST_F(DecodeConfigFileTest, Defaults) {
  const Config cfg = NewConfig();
  EXPECT_EQ(cfg.BindAddr, ":8000");
  EXPECT_EQ(cfg.DatabaseURL, kDefaultURL);
  EXPECT_EQ(cfg.SessionKey, "");
  EXPECT_EQ(cfg.BcryptCost, 4);
  EXPECT_EQ(cfg.PasswordMinLength, 6);
  EXPECT_FALSE(cfg.PasswordRejectCommon);
  EXPECT_TRUE(cfg.DatabasePrepared);
  EXPECT_EQ(cfg.AdminAddr, "");
  EXPECT_EQ(cfg.ShutdownGrace, "");
  EXPECT_EQ(cfg.DatabaseTimeout, "10s");
  EXPECT_EQ(cfg.CorsAllowedOrigins, std::vector<std::string>{"*"});
  EXPECT_EQ(cfg.SessionKeyFile, "");
  EXPECT_TRUE(cfg.SessionPreviousKeys.empty());
  EXPECT_FALSE(cfg.CookieSecure);
  EXPECT_FALSE(cfg.CookieHttpOnly);
  EXPECT_EQ(cfg.CookieSameSite, "");
  EXPECT_FALSE(cfg.SessionLogout);
  EXPECT_FALSE(cfg.AccountManagement);
  EXPECT_EQ(cfg.HTTPMaxConns, 0);
  EXPECT_EQ(cfg.HTTPMaxRequestMemoryMiB, 64);
  EXPECT_EQ(cfg.HTTPHeaderTimeout, "");
  EXPECT_EQ(cfg.HTTPIdleTimeout, "");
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
  // Every case rewrites the file and decodes into a fresh Config; SCOPED_TRACE prints the file
  // contents with any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Config cfg = NewConfig();
    const base::Status st = DecodeConfigFile(Path(), cfg);
    // A failed decode ends the whole test here, skipping later cases, and shows the error text.
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(cfg.BindAddr, c.bind_addr);
    EXPECT_EQ(cfg.DatabaseURL, c.database_url);
    EXPECT_EQ(cfg.SessionKey, c.session_key);
  }
}

// Fields are filled by position, so a case must spell out every earlier field to reach a later
// one, e.g. io_threads = 3 needs the five values before it.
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
  // The DATABASE_PREPARED then database_prepared case expects true, showing again that the later
  // spelling of a key wins.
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

  // Each wrong-typed value must fail with this exact message, naming the line and key; 10.0 is not
  // taken as an integer, nor 0 as a bool.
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
  // Structured bindings split each pair into the file text and the exact message it must produce.
  for (const auto& [file, want] : mismatches) {
    SCOPED_TRACE(file);
    Write(file);
    Config cfg = NewConfig();
    const base::Status st = DecodeConfigFile(Path(), cfg);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), want);
  }
}

// Mixes quote styles and an upper-case key to show these keys follow the same matching as the
// others.
TEST_F(DecodeConfigFileTest, ConnectionKeys) {
  Write(
      "http_max_conns = 5000\nhttp_max_request_memory_mib = 16\n"
      "http_header_timeout = '10s'\nHTTP_IDLE_TIMEOUT = \"1m\"\n");
  Config cfg = NewConfig();
  const base::Status st = DecodeConfigFile(Path(), cfg);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(cfg.HTTPMaxConns, 5000);
  EXPECT_EQ(cfg.HTTPMaxRequestMemoryMiB, 16);
  EXPECT_EQ(cfg.HTTPHeaderTimeout, "10s");
  EXPECT_EQ(cfg.HTTPIdleTimeout, "1m");

  // Reuses the already filled cfg; only the error text is checked, not what cfg holds afterwards.
  Write("http_header_timeout = 10\n");
  const base::Status wrong = DecodeConfigFile(Path(), cfg);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(),
            "toml: line 1 (last key \"http_header_timeout\"): incompatible types: TOML value "
            "has type int64; destination has type string");
}

// A boolean key spelled in upper case must still set PasswordRejectCommon.
TEST_F(DecodeConfigFileTest, PasswordPolicyKeys) {
  Write("password_min_length = 8\nPASSWORD_REJECT_COMMON = true\n");
  Config cfg = NewConfig();
  const base::Status st = DecodeConfigFile(Path(), cfg);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(cfg.PasswordMinLength, 8);
  EXPECT_TRUE(cfg.PasswordRejectCommon);

  Write("password_reject_common = 'yes'\n");
  const base::Status wrong = DecodeConfigFile(Path(), cfg);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(),
            "toml: line 1 (last key \"password_reject_common\"): incompatible types: TOML value "
            "has type string; destination has type bool");
}

// An array of strings decodes into SessionPreviousKeys in file order.
TEST_F(DecodeConfigFileTest, SessionCookieKeys) {
  Write(
      "session_key_file = '/run/secrets/key'\n"
      "session_previous_keys = ['old-1', 'old-2']\n"
      "cookie_secure = true\ncookie_http_only = true\ncookie_same_site = 'Strict'\n"
      "session_logout = true\naccount_management = true\n");
  Config cfg = NewConfig();
  const base::Status st = DecodeConfigFile(Path(), cfg);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(cfg.SessionKeyFile, "/run/secrets/key");
  EXPECT_EQ(cfg.SessionPreviousKeys, (std::vector<std::string>{"old-1", "old-2"}));
  EXPECT_TRUE(cfg.CookieSecure);
  EXPECT_TRUE(cfg.CookieHttpOnly);
  EXPECT_EQ(cfg.CookieSameSite, "Strict");
  EXPECT_TRUE(cfg.SessionLogout);
  EXPECT_TRUE(cfg.AccountManagement);

  // A single string is not accepted where a list is wanted; the destination type is named
  // []string.
  Write("session_previous_keys = 'old'\n");
  const base::Status wrong = DecodeConfigFile(Path(), cfg);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(),
            "toml: line 1 (last key \"session_previous_keys\"): incompatible types: TOML value "
            "has type string; destination has type []string");
}

// The credential folder and the key file hold what the case puts there, as
// real files; the configuration file may have set a key already.
TEST(LoadSessionKeyTest, TakesTheKeyFromTheKeyFileOrTheCredential) {
  // kNone and kMissing create nothing, and differ only in what the loop names. kFolderAsFile puts
  // a directory where a file is expected, kFifo a named pipe, and kNullDevice a symlink to
  // /dev/null.
  enum Layout { kNone, kMissing, kEmptyFolder, kFile, kFolderAsFile, kFifo, kNullDevice };
  struct Case {
    std::string name;
    std::string configured;  // SessionKey after decoding the file
    Layout credential;       // kNone: no folder named; kMissing: folder named but missing
    std::string credential_content;
    Layout key_file;  // kNone: session_key_file not set; kMissing: names a missing file
    std::string key_file_content;
    std::string want_key;
    std::string want_error;  // "DIR" stands for the case's folder
    mode_t mode = 0600;      // of each file the case writes
  };
  // f is 42 bytes, comfortably over the 32-byte minimum that k meets exactly.
  const std::string k(32, 'k');  // the shortest key a file may hold
  const std::string f = "f-" + std::string(40, 'f');
  // The suffix every too-short-key message must end with.
  const std::string too_short =
      "; it must be at least 32 bytes (e.g. head -c 32 /dev/urandom | base64)";
  // The cases expect one trailing "\n" or "\r\n" to be dropped, a lone "\r" or NUL bytes to be
  // kept, and emptiness to be judged before trimming. For example "\r\n" alone is not empty, so
  // after trimming it reports 0 bytes, and 31 bytes plus CRLF reports 31. Other-user bits (0604,
  // 0602, 0666) are refused while 0640 and 0400 pass. A key file error is reported even when a
  // valid credential is present.
  const Case cases[] = {
      {"no credentials", "", kNone, "", kNone, "", "", ""},
      {"folder named but missing", "", kMissing, "", kNone, "", "", ""},
      {"folder without the file", "", kEmptyFolder, "", kNone, "", "", ""},
      {"key with newline", "", kFile, k + "\n", kNone, "", k, ""},
      {"key without newline", "", kFile, k, kNone, "", k, ""},
      {"key with CRLF", "", kFile, k + "\r\n", kNone, "", k, ""},
      {"only one newline dropped", "", kFile, k + "\n\n", kNone, "", k + "\n", ""},
      {"only one CRLF dropped", "", kFile, k + "\r\n\r\n", kNone, "", k + "\r\n", ""},
      {"a lone CR is kept", "", kFile, k + "\r", kNone, "", k + "\r", ""},
      {"binary key kept byte for byte", "", kFile, std::string("a\0 b", 4) + k + "\r\n", kNone, "",
       std::string("a\0 b", 4) + k, ""},
      {"configured key wins", "from-file", kFile, k + "\n", kNone, "", "from-file", ""},
      {"configured key wins over an unreadable one", "from-file", kFolderAsFile, "", kNone, "",
       "from-file", ""},
      {"credential is a folder", "", kFolderAsFile, "", kNone, "", "",
       "session_key credential: DIR/session_key is not a regular file but a directory"},
      {"credential empty", "", kFile, "", kNone, "", "",
       "session_key credential: DIR/session_key is empty"},
      {"credential short", "", kFile, "k3y\n", kNone, "", "",
       "session_key credential: the key in DIR/session_key is 3 bytes long" + too_short},
      {"credential readable by others", "", kFile, k, kNone, "", "",
       "session_key credential: permissions 0604 for DIR/session_key are too open: others may "
       "read it (use mode 0600 or 0640)",
       0604},
      {"key file", "", kNone, "", kFile, f + "\n", f, ""},
      {"key file keeps all but one newline", "", kNone, "", kFile, f + "\n\n", f + "\n", ""},
      {"key file wins over the credential", "", kFile, k + "\n", kFile, f + "\n", f, ""},
      {"key file readable by its group", "", kNone, "", kFile, f, f, "", 0640},
      {"key file read-only", "", kNone, "", kFile, f, f, "", 0400},
      {"key file readable by others", "", kNone, "", kFile, f, "",
       "session_key_file: permissions 0644 for DIR/key are too open: others may read it (use "
       "mode 0600 or 0640)",
       0644},
      {"key file writable by others", "", kNone, "", kFile, f, "",
       "session_key_file: permissions 0602 for DIR/key are too open: others may write it (use "
       "mode 0600 or 0640)",
       0602},
      {"key file open to all", "", kNone, "", kFile, f, "",
       "session_key_file: permissions 0666 for DIR/key are too open: others may read and write "
       "it (use mode 0600 or 0640)",
       0666},
      {"empty key file", "", kFile, k + "\n", kFile, "", "", "session_key_file: DIR/key is empty"},
      {"key file holding a line end only", "", kNone, "", kFile, "\r\n", "",
       "session_key_file: the key in DIR/key is 0 bytes long" + too_short},
      {"key one byte short", "", kNone, "", kFile, k.substr(1) + "\r\n", "",
       "session_key_file: the key in DIR/key is 31 bytes long" + too_short},
      {"key file and session_key", "from-file", kNone, "", kFile, f + "\n", "from-file",
       "session_key and session_key_file are both set; set only one"},
      {"key file missing", "", kFile, k + "\n", kMissing, "", "",
       "session_key_file: open DIR/key: no such file or directory"},
      {"key file is a folder", "", kNone, "", kFolderAsFile, "", "",
       "session_key_file: DIR/key is not a regular file but a directory"},
      // Opening a FIFO for reading waits for a writer unless it is opened
      // without blocking: this case hangs if it is not.
      {"key file is a FIFO", "", kNone, "", kFifo, "", "",
       "session_key_file: DIR/key is not a regular file but a FIFO"},
      {"key file links to a device", "", kNone, "", kNullDevice, "", "",
       "session_key_file: DIR/key is not a regular file but a character device"},
  };
  // Each case gets a new folder, since layouts differ and leftovers would change the outcome;
  // remove_all deletes it afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = testing::TempDir() + "credentials_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    // Captures the case only to use its mode for the files it writes.
    auto lay_out = [&c](Layout layout, const std::string& path, const std::string& content) {
      if (layout == kFile) {
        std::ofstream(path, std::ios::binary) << content;
        // chmod after writing makes the mode exact instead of depending on the process umask, so
        // the permission checks see what the case asks for.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
      } else if (layout == kFolderAsFile) {
        std::filesystem::create_directory(path);
      } else if (layout == kFifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else if (layout == kNullDevice) {
        // The expected message names a character device, so the type check is expected to follow
        // this link to /dev/null.
        std::filesystem::create_symlink("/dev/null", path);
      }
    };
    lay_out(c.credential, dir + "/session_key", c.credential_content);
    lay_out(c.key_file, dir + "/key", c.key_file_content);
    Config cfg = NewConfig();
    cfg.SessionKey = c.configured;
    // A kMissing key file still sets the path, to dir/key, which was never created.
    if (c.key_file != kNone) cfg.SessionKeyFile = dir + "/key";
    // An empty name means no folder is given, and dir/gone names a folder that does not exist;
    // otherwise the credential is looked up as session_key inside dir.
    const std::string named = c.credential == kNone      ? ""
                              : c.credential == kMissing ? dir + "/gone"
                                                         : dir;
    const base::Status st = LoadSessionKey(named, cfg);
    std::string want_error = c.want_error;
    // Puts the real temporary folder in place of each DIR, since its name is random.
    for (auto at = want_error.find("DIR"); at != std::string::npos; at = want_error.find("DIR")) {
      want_error.replace(at, 3, dir);
    }
    // An empty string stands for success, so one comparison covers both outcomes; the key is
    // checked on errors too, to pin what cfg holds after a failure.
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), want_error);
    EXPECT_EQ(cfg.SessionKey, c.want_key);
    std::filesystem::remove_all(dir);
  }
}

// Each case mutates a fresh default Config through a captureless lambda, which converts to the
// plain function pointer in Case. Bounds are inclusive, e.g. 10000 connections pass and 10001
// fail. Durations need a unit unless they are a bare 0, and must not be negative or empty. Where
// several values are wrong, the cases pin which message comes first.
TEST(CheckSettingsTest, BoundsAndDurations) {
  struct Case {
    std::string name;
    void (*set)(Config&);
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"largest values",
       [](Config& c) {
         // The upper ends of each range must be accepted, not just values below them.
         c.DatabaseMaxConns = 10000;
         c.IOThreads = 256;
         c.BcryptThreads = 256;
         c.BcryptCost = 31;
         c.PasswordMinLength = 72;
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
      {"password length below", [](Config& c) { c.PasswordMinLength = 5; },
       "password_min_length must lie between 6 and 72, not 5"},
      {"password length above", [](Config& c) { c.PasswordMinLength = 73; },
       "password_min_length must lie between 6 and 72, not 73"},
      {"password length after the cost, before the connection keys",
       [](Config& c) {
         // HTTPMaxConns is wrong too, yet the password length must be reported, pinning that check
         // earlier.
         c.HTTPMaxConns = -1;
         c.PasswordMinLength = 0;
       },
       "password_min_length must lie between 6 and 72, not 0"},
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
         // A bare 0 is accepted as a duration, unlike "10" without a unit.
         c.LoginBan = "0";
       },
       ""},
      {"zero window, regulated",
       [](Config& c) {
         // Any positive LoginMaxFailures, from 1 up to 1000000, turns on the requirement that both
         // durations be above zero.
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
      {"connection bounds at their ends",
       [](Config& c) {
         // Both connection bounds accepted at their extremes: 1048576 connections and 1 MiB of
         // request memory.
         c.HTTPMaxConns = 1048576;
         c.HTTPMaxRequestMemoryMiB = 1;
       },
       ""},
      {"max http conns below", [](Config& c) { c.HTTPMaxConns = -1; },
       "http_max_conns must lie between 0 and 1048576, not -1"},
      {"max http conns above", [](Config& c) { c.HTTPMaxConns = 1048577; },
       "http_max_conns must lie between 0 and 1048576, not 1048577"},
      {"no request memory", [](Config& c) { c.HTTPMaxRequestMemoryMiB = 0; },
       "http_max_request_memory_mib must lie between 1 and 1048576, not 0"},
      {"request memory above", [](Config& c) { c.HTTPMaxRequestMemoryMiB = 1048577; },
       "http_max_request_memory_mib must lie between 1 and 1048576, not 1048577"},
      {"time-outs zero",
       [](Config& c) {
         // Zero time-outs pass; the other test shows they convert to 0 ms.
         c.HTTPHeaderTimeout = "0";
         c.HTTPIdleTimeout = "0s";
       },
       ""},
      {"bad head time-out", [](Config& c) { c.HTTPHeaderTimeout = "10"; },
       "http_header_timeout: invalid duration \"10\""},
      {"bad idle time-out", [](Config& c) { c.HTTPIdleTimeout = "-1m"; },
       "http_idle_timeout: invalid duration \"-1m\""},
      {"connection keys after the others",
       [](Config& c) {
         // Three keys wrong; bcrypt_cost must be named, so it is checked before both connection
         // keys.
         c.HTTPIdleTimeout = "x";
         c.HTTPMaxConns = -1;
         c.BcryptCost = 3;
       },
       "bcrypt_cost must lie between 4 and 31, not 3"},
      // The first failing check decides, in the order of the keys above.
      {"every key wrong",
       [](Config& c) {
         // Assigned in the reverse of check order, so the reported error follows the checks and
         // not the assignments.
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
      {"origins listed",
       [](Config& c) {
         // Bracketed IPv6 hosts with ports and plain http origins are accepted.
         c.CorsAllowedOrigins = {"https://app.example", "http://127.0.0.1:8080",
                                 "http://[::1]:3000"};
       },
       ""},
      {"no origin at all", [](Config& c) { c.CorsAllowedOrigins = {}; }, ""},
      {"empty origin",
       [](Config& c) {
         // The empty entry is rejected even after a valid one.
         c.CorsAllowedOrigins = {"https://app.example", ""};
       },
       "cors_allowed_origins: \"\" is not an origin (scheme://host[:port], lower case, no path)"},
      {"trailing slash", [](Config& c) { c.CorsAllowedOrigins = {"https://app.example/"}; },
       "cors_allowed_origins: \"https://app.example/\" is not an origin (scheme://host[:port], "
       "lower case, no path)"},
      {"default port", [](Config& c) { c.CorsAllowedOrigins = {"https://app.example:443"}; },
       "cors_allowed_origins: \"https://app.example:443\" names the default port, which browsers "
       "leave out"},
      {"star with an origin",
       [](Config& c) {
         // "*" is accepted only as the sole entry; the default list is exactly this single star.
         c.CorsAllowedOrigins = {"*", "https://app.example"};
       },
       "cors_allowed_origins: \"*\" allows every origin and cannot be listed with others"},
      // An entry that is no origin is named before the mix with "*".
      {"star with a bad entry",
       [](Config& c) {
         c.CorsAllowedOrigins = {"*", "app.example"};
       },
       "cors_allowed_origins: \"app.example\" is not an origin (scheme://host[:port], lower "
       "case, no path)"},
      {"previous keys",
       [](Config& c) {
         c.SessionPreviousKeys = {"a", "b"};
       },
       ""},
      {"empty previous key",
       [](Config& c) {
         // Entries are counted from 1, so the third, empty key is "entry 3".
         c.SessionPreviousKeys = {"a", "b", ""};
       },
       "session_previous_keys: entry 3 is empty"},
      {"only previous key empty", [](Config& c) { c.SessionPreviousKeys = {""}; },
       "session_previous_keys: entry 1 is empty"},
      {"every cookie attribute",
       [](Config& c) {
         // None passes here only because Secure is set alongside it.
         c.CookieSecure = c.CookieHttpOnly = true;
         c.CookieSameSite = "None";
       },
       ""},
      {"same site Lax", [](Config& c) { c.CookieSameSite = "Lax"; }, ""},
      {"same site Strict", [](Config& c) { c.CookieSameSite = "Strict"; }, ""},
      {"same site lower case", [](Config& c) { c.CookieSameSite = "lax"; },
       R"(cookie_same_site must be "", "Lax", "Strict" or "None", not "lax")"},
      {"same site unknown", [](Config& c) { c.CookieSameSite = "Unset\n"; },
       R"(cookie_same_site must be "", "Lax", "Strict" or "None", not "Unset\n")"},
      {"same site None without Secure", [](Config& c) { c.CookieSameSite = "None"; },
       R"(cookie_same_site = "None" needs cookie_secure = true)"},
  };
  // The expected text is empty for accepted cases, and the error text is compared whole otherwise.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = NewConfig();
    c.set(cfg);
    auto checked = CheckSettings(cfg);
    EXPECT_EQ(checked.has_value() ? "" : checked.error().Text(), c.text);
  }
}

// The settings a checked configuration makes, in the service's types.
TEST(CheckSettingsTest, ParsesIntoTheServicesTypes) {
  // NewConfig's values must convert cleanly: a default password policy, no grace period, no login
  // limits and an unset SameSite.
  Config cfg = NewConfig();
  auto defaults = CheckSettings(cfg);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->bind_addr, ":8000");
  EXPECT_EQ(defaults->bcrypt_cost, 4);
  EXPECT_EQ(defaults->password_policy, model::PasswordPolicy{});
  EXPECT_EQ(defaults->io_threads, 0u);
  EXPECT_EQ(defaults->shutdown_grace, std::nullopt);
  // The default "10s" text becomes 10 seconds.
  EXPECT_EQ(defaults->database_timeout, std::chrono::seconds(10));
  EXPECT_EQ(defaults->login_limits, std::nullopt);
  EXPECT_EQ(defaults->cookies.attributes.same_site, session::SameSite::kUnset);
  // Request memory is converted from MiB to bytes by shifting left 20 bits: 64 << 20 is 67108864.
  EXPECT_EQ(defaults->http_max_request_memory, std::size_t{64} << 20);
  // Empty HTTP time-outs become 0 ms.
  EXPECT_EQ(defaults->http_header_timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(defaults->http_idle_timeout, std::chrono::milliseconds(0));

  cfg.ShutdownGrace = "1m30s";
  cfg.DatabaseTimeout = "0s";
  cfg.IOThreads = 3;
  cfg.DatabaseMaxConns = 7;
  // A positive failure count makes login_limits present, built from the two durations set next.
  cfg.LoginMaxFailures = 5;
  // "1m0.5s" is 60 s plus 500 ms, giving the 60500 ms checked below.
  cfg.LoginFailureWindow = "1m0.5s";
  cfg.LoginBan = "2s";
  cfg.CookieSecure = true;
  cfg.CookieSameSite = "None";
  // Previous keys are copied into the cookie settings in the same order.
  cfg.SessionPreviousKeys = {"old"};
  cfg.HTTPMaxRequestMemoryMiB = 3;
  cfg.HTTPHeaderTimeout = "10s";
  // 1m30.0001s is 90000.1 ms; the expectation below shows it rounded up to 90001.
  cfg.HTTPIdleTimeout = "1m30.0001s";
  cfg.PasswordMinLength = 8;
  cfg.PasswordRejectCommon = true;
  auto set = CheckSettings(cfg);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->password_policy, (model::PasswordPolicy{.min_length = 8, .reject_common = true}));
  EXPECT_EQ(set->io_threads, 3u);
  EXPECT_EQ(set->database_max_conns, 7);
  ASSERT_TRUE(set->login_limits.has_value());
  EXPECT_EQ(set->login_limits->max_failures, 5);
  EXPECT_EQ(set->login_limits->window, std::chrono::milliseconds(60500));
  EXPECT_EQ(set->login_limits->ban, std::chrono::seconds(2));
  // "1m30s" becomes 90 seconds, while shutdown_grace_text keeps the spelling as written.
  EXPECT_EQ(set->shutdown_grace, std::chrono::seconds(90));
  EXPECT_EQ(set->shutdown_grace_text, "1m30s");
  // A "0s" database timeout is kept as zero, not treated as unset.
  EXPECT_EQ(set->database_timeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(set->cookies.attributes.same_site, session::SameSite::kNone);
  EXPECT_TRUE(set->cookies.attributes.secure);
  EXPECT_EQ(set->cookies.previous_keys, std::vector<std::string>{"old"});
  // 3 MiB is 3 << 20, which is 3145728 bytes.
  EXPECT_EQ(set->http_max_request_memory, std::size_t{3} << 20);
  EXPECT_EQ(set->http_header_timeout, std::chrono::seconds(10));
  // Rounded up to whole milliseconds.
  EXPECT_EQ(set->http_idle_timeout, std::chrono::milliseconds(90001));
}

}  // namespace
}  // namespace tallyport
