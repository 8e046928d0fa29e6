// The service's configuration record, its defaults, and its decoding from a
// TOML file.
//
// DecodeConfigFile overlays the top-level keys of a TOML file on a Config by
// the names in kConfigKeys, with the matching rules and error texts of
// toml::DecodeFile. Case-folded names match too ("BIND_ADDR" sets BindAddr),
// and keys that name no field are ignored.
//
// The functions are reentrant; a Config is a plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "model/password_policy.h"
#include "session/cookie_store.h"
#include "store/login_limits.h"

namespace tallyport {

struct Config {
  std::string BindAddr = ":8000";
  std::string DatabaseURL =
      "host=localhost port=5432 user=postgres dbname=corvane_dev sslmode=disable";
  std::string SessionKey;
  // Most database connections the pool opens; 0 means two per hardware
  // thread.
  std::int64_t DatabaseMaxConns = 0;
  // Threads that hash and compare passwords; 0 means one per hardware
  // thread.
  std::int64_t BcryptThreads = 0;
  // Threads that run the network and database I/O; 0 means one per hardware
  // thread but one (at least one).
  std::int64_t IOThreads = 0;
  // bcrypt cost of new password hashes (4 to 31; each step doubles the
  // work). Stored hashes keep verifying at their own cost.
  std::int64_t BcryptCost = 4;
  // The rules a new password must meet: its least length in bytes (6 to
  // 72), and whether one that is commonly used, or is the account's address
  // or its part before the last '@' (in any ASCII case), is refused.
  std::int64_t PasswordMinLength = 6;
  bool PasswordRejectCommon = false;
  // Whether the pool runs statements as named prepared statements; false
  // sends each one unnamed, for transaction-pooling proxies in front of the
  // database that do not keep prepared statements.
  bool DatabasePrepared = true;
  // "host:port" of the admin listener (/healthz, /readyz, /metrics); empty
  // means none.
  std::string AdminAddr;
  // How long SIGTERM and SIGINT let requests in progress finish, as a
  // duration ("10s", "1m30s", "500ms"); empty leaves the signals' default
  // action, which ends the process at once.
  std::string ShutdownGrace;
  // How long a database statement may take from being sent to its result,
  // as a duration; "0s" means no limit. A statement cut off is cancelled on
  // the server, its connection dropped, and its requests answered as for a
  // failed statement.
  std::string DatabaseTimeout = "10s";
  // Origins of the web pages that may call the service from a browser.
  // "*" (alone) lets any page read the replies but never send the session
  // cookie; a list of origins ("https://app.example") lets those pages send
  // it with credentials and answers their preflight requests.
  std::vector<std::string> CorsAllowedOrigins = {"*"};

  // Session cookies.
  // A file holding the session key, read once at start-up (see
  // LoadSessionKey); exclusive with SessionKey.
  std::string SessionKeyFile;
  // Keys whose cookies still verify; cookies are signed with SessionKey
  // only. For changing the key without ending every session.
  std::vector<std::string> SessionPreviousKeys;
  // Attributes of the cookies the service sets: Secure, HttpOnly, and
  // SameSite ("", "Lax", "Strict" or "None"; "" sends none).
  bool CookieSecure = false;
  bool CookieHttpOnly = false;
  std::string CookieSameSite;
  // Whether DELETE /sessions exists, answering 204 with a Set-Cookie that
  // expires the session cookie.
  bool SessionLogout = false;
  // Whether a user's sessions can be revoked, and the account routes exist
  // (PUT /private/password, DELETE /private/sessions, DELETE /private/user).
  // Needs the users table's session_generation column.
  bool AccountManagement = false;
  // Failed logins (401) for one address within LoginFailureWindow that ban
  // it for LoginBan; 0 regulates nothing and never touches the failed-login
  // table.
  std::int64_t LoginMaxFailures = 0;
  // Durations; each must be above zero while LoginMaxFailures is.
  std::string LoginFailureWindow = "10m";
  std::string LoginBan = "15m";

  // Client connections and what they may hold.
  // Most client connections open at once; 0 derives it from the open-file
  // limit, less the descriptors kept for the database pool, the admin
  // listener and the process. A connection beyond it is closed at once.
  std::int64_t HTTPMaxConns = 0;
  // Most memory, in MiB, that the requests being read on every connection
  // may hold together before each reaches its handler; beyond it a
  // connection is answered 503 and closed.
  std::int64_t HTTPMaxRequestMemoryMiB = 64;
  // Durations: how long a request head may take once its first byte has
  // arrived (then 408 and the close), and how long a connection may wait for
  // a request's first byte (then the close); empty or zero means no limit.
  std::string HTTPHeaderTimeout;
  std::string HTTPIdleTimeout;
};

// A Config holding the defaults.
Config NewConfig();

// One decodable top-level key: its TOML name (ASCII) and the field it sets.
// The field's type gives the TOML type it takes: std::string takes a string,
// std::int64_t an integer, bool a boolean, std::vector<std::string> an array
// of strings.
struct ConfigKey {
  std::string_view name;
  std::variant<std::string Config::*, std::int64_t Config::*, bool Config::*,
               std::vector<std::string> Config::*>
      field;
};

// The keys of Config, in field order.
inline constexpr ConfigKey kConfigKeys[] = {
    {"bind_addr", &Config::BindAddr},
    {"database_url", &Config::DatabaseURL},
    {"session_key", &Config::SessionKey},
    {"database_max_conns", &Config::DatabaseMaxConns},
    {"bcrypt_threads", &Config::BcryptThreads},
    {"io_threads", &Config::IOThreads},
    {"bcrypt_cost", &Config::BcryptCost},
    {"password_min_length", &Config::PasswordMinLength},
    {"password_reject_common", &Config::PasswordRejectCommon},
    {"database_prepared", &Config::DatabasePrepared},
    {"admin_addr", &Config::AdminAddr},
    {"shutdown_grace", &Config::ShutdownGrace},
    {"database_timeout", &Config::DatabaseTimeout},
    {"cors_allowed_origins", &Config::CorsAllowedOrigins},
    {"session_key_file", &Config::SessionKeyFile},
    {"session_previous_keys", &Config::SessionPreviousKeys},
    {"cookie_secure", &Config::CookieSecure},
    {"cookie_http_only", &Config::CookieHttpOnly},
    {"cookie_same_site", &Config::CookieSameSite},
    {"session_logout", &Config::SessionLogout},
    {"account_management", &Config::AccountManagement},
    {"login_max_failures", &Config::LoginMaxFailures},
    {"login_failure_window", &Config::LoginFailureWindow},
    {"login_ban", &Config::LoginBan},
    {"http_max_conns", &Config::HTTPMaxConns},
    {"http_max_request_memory_mib", &Config::HTTPMaxRequestMemoryMiB},
    {"http_header_timeout", &Config::HTTPHeaderTimeout},
    {"http_idle_timeout", &Config::HTTPIdleTimeout},
};

// Reads the file at `path` and decodes it over `cfg` by kConfigKeys. On error
// `cfg` may have been partly updated.
base::Status DecodeConfigFile(const std::string& path, Config& cfg);

// The name of the credential that holds the session key, as a file in the
// folder named by CREDENTIALS_DIRECTORY (systemd's LoadCredential= sets both).
inline constexpr std::string_view kSessionKeyCredential = "session_key";

// The fewest bytes a key from a file may have: HMAC-SHA256's own size.
inline constexpr std::size_t kMinSessionKeyFileBytes = 32;

// Takes the session key from a file, once, at start-up. A key file must be a
// regular file (opened without blocking, so that a FIFO or a device cannot
// hang start-up) that others may neither read nor write; its bytes less one
// trailing "\n" or "\r\n" are the key, which must have at least
// kMinSessionKeyFileBytes bytes. A file that breaks a rule fails with one of
//   "PATH is not a regular file but a KIND" (base::ReadRegularFile)
//   "permissions 0644 for PATH are too open: others may read it (use mode
//    0600 or 0640)" (or "write", or "read and write")
//   "PATH is empty"
//   "the key in PATH is N bytes long; it must be at least 32 bytes (e.g.
//    head -c 32 /dev/urandom | base64)"
// or base::ReadRegularFile's open and read errors, each after the prefix
// named below. A key written in the configuration file (SessionKey) is taken
// as it is, empty or short.
//  - `cfg.SessionKeyFile` set: fails with "session_key and session_key_file
//    are both set; set only one" when `cfg.SessionKey` is set too, and with
//    "session_key_file: " followed by the file's error; otherwise sets
//    SessionKey from that file. The credential is not looked at.
//  - Otherwise, with `cfg.SessionKey` empty and a file kSessionKeyCredential
//    in the folder `credentials_dir` (empty: none), sets SessionKey from that
//    file; fails with "session_key credential: " followed by the file's
//    error. A key set in the configuration file wins and the credential is
//    not read. Succeeds, changing nothing, when there is no such folder or
//    file.
base::Status LoadSessionKey(std::string_view credentials_dir, Config& cfg);

// What the service runs with: a Config whose values have passed
// CheckSettings, in the types the service uses. Only CheckSettings makes one,
// so a Settings never holds a value out of range.
struct Settings {
  std::string bind_addr;
  std::string database_url;
  // The session key (from the file, the key file or the credential) and
  // the cookies' previous keys and attributes.
  std::string session_key;
  session::CookieOptions cookies;
  int database_max_conns = 0;   // 0: two per hardware thread
  unsigned bcrypt_threads = 0;  // 0: one per hardware thread
  unsigned io_threads = 0;      // 0: one per hardware thread but one
  int bcrypt_cost = 4;
  model::PasswordPolicy password_policy = {};
  bool database_prepared = true;
  std::string admin_addr;  // empty: none
  // Unset when shutdown_grace is empty: the signals keep their default
  // action. The text as written names it in messages.
  std::optional<std::chrono::nanoseconds> shutdown_grace;
  std::string shutdown_grace_text;
  std::chrono::nanoseconds database_timeout{0};
  std::vector<std::string> cors_allowed_origins;
  bool session_logout = false;
  bool account_management = false;
  // Set when login_max_failures is above 0.
  std::optional<store::LoginLimits> login_limits;
  std::size_t http_max_conns = 0;           // 0: derived from the open-file limit
  std::size_t http_max_request_memory = 0;  // bytes
  // Zero: no limit.
  std::chrono::milliseconds http_header_timeout{0};
  std::chrono::milliseconds http_idle_timeout{0};
};

// Checks what the TOML types leave open, in this order, and fails with the
// first check's text; otherwise returns the Settings the values make:
//   "database_max_conns must lie between 0 and 10000, not N"
//   "io_threads must lie between 0 and 256, not N"
//   "bcrypt_threads must lie between 0 and 256, not N"
//   "bcrypt_cost must lie between 4 and 31, not N"
//   "password_min_length must lie between 6 and 72, not N"
//   "http_max_conns must lie between 0 and 1048576, not N"
//   "http_max_request_memory_mib must lie between 1 and 1048576, not N"
//   "shutdown_grace: " followed by base::ParseDuration's error (unless empty)
//   "database_timeout: " followed by base::ParseDuration's error
//   "cors_allowed_origins: " followed by http::CheckOrigin's error, for the
//     first entry other than "*" that fails it
//   "cors_allowed_origins: \"*\" allows every origin and cannot be listed
//     with others"
//   "session_previous_keys: entry N is empty" (N counted from 1)
//   "cookie_same_site must be \"\", \"Lax\", \"Strict\" or \"None\", not Q"
//     (Q the value quoted as base::Quote does)
//   "cookie_same_site = \"None\" needs cookie_secure = true"
//   "login_max_failures must lie between 0 and 1000000, not N"
//   "login_failure_window: " followed by base::ParseDuration's error, or
//     "must be above 0s while login_max_failures is set"
//   "login_ban: " likewise
//   "http_header_timeout: " followed by base::ParseDuration's error (unless
//     empty)
//   "http_idle_timeout: " likewise
// Returns the parsed durations otherwise.
base::Result<Settings> CheckSettings(const Config& config);

}  // namespace tallyport
