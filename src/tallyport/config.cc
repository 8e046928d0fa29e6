/*
 * Turns configuration into runtime settings. DecodeConfigFile overlays a TOML file on a Config
 * through kConfigKeys, and LoadSessionKey may then fill SessionKey from a key file or a
 * credential. CheckSettings checks ranges, durations, origins, cookie attributes and the login
 * throttle, and converts the values into a Settings. CheckSettings copies SessionKey, so a key
 * from a file reaches Settings only when LoadSessionKey has run first. Each check fails with the
 * first problem's text, led by the key's name, and the private helpers write their parsed values
 * straight into the caller's output.
 */
#include "tallyport/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "base/quote.h"
#include "http/cors.h"
#include "password/bcrypt.h"
#include "session/cookie_store.h"
#include "toml/decoder.h"

namespace tallyport {
namespace {

// The binding that decodes `key` into its field of `cfg`.
toml::Binding BindingFor(const ConfigKey& key, Config& cfg) {
  // std::visit calls the lambda with whichever member pointer the variant holds. &(cfg.*member) is
  // then a pointer to that field of this cfg, so the binding points into cfg and must not outlive
  // it.
  return {
      key.name,
      std::visit([&cfg](auto member) -> decltype(toml::Binding::target) { return &(cfg.*member); },
                 key.field)};
}

}  // namespace

Config NewConfig() { return Config{}; }

base::Status DecodeConfigFile(const std::string& path, Config& cfg) {
  std::vector<toml::Binding> bindings;
  // Because the bindings point into cfg, decoding writes straight into it; this is why a failed
  // decode can leave cfg partly updated.
  for (const ConfigKey& key : kConfigKeys) bindings.push_back(BindingFor(key, cfg));
  return toml::DecodeFile(path, bindings);
}

namespace {

// The key held by the file at `path`: its bytes less one trailing "\n" or
// "\r\n". Fails with base::ReadRegularFile's error, or when others may read
// or write the file, when it is empty, or when the key is shorter than
// kMinSessionKeyFileBytes.
base::Result<std::string> ReadKeyFile(const std::string& path) {
  auto file = base::ReadRegularFile(path);
  if (!file) return std::unexpected(file.error());
  // Either "other" bit alone refuses the file. Group bits are not checked, so 0640 passes.
  if ((file->mode & (S_IROTH | S_IWOTH)) != 0) {
    // The permission bits only: four octal digits.
    char mode[16];
    // Masking with 07777 drops the file-type bits: a regular file with st_mode 0100604 prints as
    // "0604".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file->mode & 07777));
    // Examples: 0602 has no read bit and gives "write", 0604 gives "read", and 0606 gives "read
    // and write".
    const std::string_view may = (file->mode & S_IROTH) == 0   ? "write"
                                 : (file->mode & S_IWOTH) == 0 ? "read"
                                                               : "read and write";
    return base::Fail("permissions " + std::string(mode) + " for " + path +
                      " are too open: others may " + std::string(may) +
                      " it (use mode 0600 or 0640)");
  }
  std::string key = std::move(file->bytes);
  // This test runs before trimming, so a file holding only "\n" passes here and then fails the
  // length check with 0 bytes.
  if (key.empty()) return base::Fail(path + " is empty");
  // Only one line ending is removed: "key\n\n" keeps its last "\n" as part of the key.
  if (key.ends_with("\r\n")) {
    key.resize(key.size() - 2);
  } else if (key.ends_with('\n')) {
    key.pop_back();
  }
  // The length is counted after trimming, so a 32-byte key followed by "\n" (33 bytes in the file)
  // passes.
  if (key.size() < kMinSessionKeyFileBytes) {
    return base::Fail("the key in " + path + " is " + std::to_string(key.size()) +
                      " bytes long; it must be at least " +
                      std::to_string(kMinSessionKeyFileBytes) +
                      " bytes (e.g. head -c 32 /dev/urandom | base64)");
  }
  return key;
}

}  // namespace

base::Status LoadSessionKey(std::string_view credentials_dir, Config& cfg) {
  // An explicit key file is used before the credential is considered, and setting it beside a key
  // in the configuration is refused.
  if (!cfg.SessionKeyFile.empty()) {
    if (!cfg.SessionKey.empty()) {
      return base::Fail("session_key and session_key_file are both set; set only one");
    }
    auto key = ReadKeyFile(cfg.SessionKeyFile);
    if (!key) return base::Fail("session_key_file: " + key.error().Text());
    cfg.SessionKey = std::move(*key);
    return {};
  }
  // A key in the configuration wins, and an empty credentials_dir means there is no credential to
  // look for.
  if (!cfg.SessionKey.empty() || credentials_dir.empty()) return {};
  const std::string path = std::string(credentials_dir) + "/" + std::string(kSessionKeyCredential);
  struct stat st;
  // Only a missing file or folder is skipped. Any other stat failure, for example EACCES, falls
  // through to ReadKeyFile, which reports its own error.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  auto key = ReadKeyFile(path);
  if (!key) return base::Fail("session_key credential: " + key.error().Text());
  cfg.SessionKey = std::move(*key);
  return {};
}

namespace {

// Far above any useful limit; keeps the count within the table's integer.
constexpr std::int64_t kMaxLoginFailures = 1000000;
// The kernel's default ceiling on a process's open files (fs.nr_open).
constexpr std::int64_t kMaxHTTPConns = 1 << 20;
// 1 TiB: far above any machine this runs on, and within a size_t of bytes.
constexpr std::int64_t kMaxRequestMemoryMiB = 1 << 20;

// "KEY must lie between LO and HI, not VALUE" unless LO <= value <= HI.
base::Status CheckRange(std::string_view key, std::int64_t value, std::int64_t lo,
                        std::int64_t hi) {
  // Both bounds are inclusive: with 0 and 256, both 0 and 256 pass and 257 fails.
  if (value >= lo && value <= hi) return {};
  return base::Fail(std::string(key) + " must lie between " + std::to_string(lo) + " and " +
                    std::to_string(hi) + ", not " + std::to_string(value));
}

// cors_allowed_origins: each entry an origin as browsers send it, or "*"
// alone.
base::Status CheckOrigins(const std::vector<std::string>& origins) {
  for (const std::string& origin : origins) {
    // A "*" entry skips the origin check; the count below decides whether it may stand.
    if (origin == "*") continue;
    if (auto st = http::CheckOrigin(origin); !st) {
      return base::Fail("cors_allowed_origins: " + st.error().Text());
    }
  }
  // Browsers never send credentials to "*", so a list mixing it with
  // origins cannot do what it seems to ask for.
  const auto stars = std::count(origins.begin(), origins.end(), "*");
  if (stars > 0 && stars < static_cast<std::ptrdiff_t>(origins.size())) {
    return base::Fail(
        "cors_allowed_origins: \"*\" allows every origin and cannot be listed with others");
  }
  return {};
}

// The previous session keys and the cookie attributes, into `out`.
base::Status CheckCookies(const Config& config, session::CookieOptions& out) {
  for (std::size_t i = 0; i < config.SessionPreviousKeys.size(); ++i) {
    if (config.SessionPreviousKeys[i].empty()) {
      // Entries are numbered from 1 in the message, so the first entry is "entry 1".
      return base::Fail("session_previous_keys: entry " + std::to_string(i + 1) + " is empty");
    }
  }
  const std::optional<session::SameSite> same_site = session::ParseSameSite(config.CookieSameSite);
  if (!same_site) {
    return base::Fail(R"(cookie_same_site must be "", "Lax", "Strict" or "None", not )" +
                      base::Quote(config.CookieSameSite));
  }
  // SameSite=None is accepted only together with cookie_secure.
  if (*same_site == session::SameSite::kNone && !config.CookieSecure) {
    return base::Fail(R"(cookie_same_site = "None" needs cookie_secure = true)");
  }
  // out is written only after every check has passed, so a failure leaves it untouched.
  out.previous_keys = config.SessionPreviousKeys;
  out.attributes.secure = config.CookieSecure;
  out.attributes.http_only = config.CookieHttpOnly;
  out.attributes.same_site = *same_site;
  return {};
}

// The login throttle's count and durations; `out` set when the count is
// above 0.
base::Status CheckLoginThrottle(const Config& config, std::optional<store::LoginLimits>& out) {
  if (auto st = CheckRange("login_max_failures", config.LoginMaxFailures, 0, kMaxLoginFailures);
      !st) {
    return st;
  }
  std::chrono::nanoseconds window{0}, ban{0};
  // The table ties each key's text to the local it fills, so one loop parses both durations and
  // names the right key in errors.
  const struct {
    std::string_view key;
    const std::string& text;
    std::chrono::nanoseconds& parsed;
  } login_durations[] = {
      {"login_failure_window", config.LoginFailureWindow, window},
      {"login_ban", config.LoginBan, ban},
  };
  for (const auto& d : login_durations) {
    auto parsed = base::ParseDuration(d.text);
    if (!parsed) return base::Fail(std::string(d.key) + ": " + parsed.error().Text());
    // Both durations must parse even when the throttle is off; only the above-zero rule depends on
    // login_max_failures.
    if (config.LoginMaxFailures > 0 && *parsed <= std::chrono::nanoseconds::zero()) {
      return base::Fail(std::string(d.key) + ": must be above 0s while login_max_failures is set");
    }
    d.parsed = *parsed;
  }
  if (config.LoginMaxFailures > 0) {
    // Rounding up to microseconds keeps a positive duration positive: 1ns becomes 1µs, not 0.
    out = store::LoginLimits{config.LoginMaxFailures,
                             std::chrono::ceil<std::chrono::microseconds>(window),
                             std::chrono::ceil<std::chrono::microseconds>(ban)};
  }
  return {};
}

// The HTTP time-outs, parsed into `out` (rounded up to milliseconds); empty
// means none.
base::Status CheckHTTPTimeouts(const Config& config, Settings& out) {
  const struct {
    std::string_view key;
    const std::string& text;
    std::chrono::milliseconds& parsed;
  } timeouts[] = {
      {"http_header_timeout", config.HTTPHeaderTimeout, out.http_header_timeout},
      {"http_idle_timeout", config.HTTPIdleTimeout, out.http_idle_timeout},
  };
  for (const auto& t : timeouts) {
    // An empty text leaves the field at zero, meaning no limit; "0s" parses to the same zero.
    if (t.text.empty()) continue;
    auto parsed = base::ParseDuration(t.text);
    if (!parsed) return base::Fail(std::string(t.key) + ": " + parsed.error().Text());
    // Rounding up keeps short limits from vanishing: 1500µs becomes 2ms, and 1ns becomes 1ms
    // rather than zero.
    t.parsed = std::chrono::ceil<std::chrono::milliseconds>(*parsed);
  }
  return {};
}

}  // namespace

base::Result<Settings> CheckSettings(const Config& config) {
  const struct {
    std::string_view key;
    std::int64_t value, lo, hi;
  } ranges[] = {
      {"database_max_conns", config.DatabaseMaxConns, 0, 10000},
      {"io_threads", config.IOThreads, 0, 256},
      {"bcrypt_threads", config.BcryptThreads, 0, 256},
      {"bcrypt_cost", config.BcryptCost, password::kMinCost, password::kMaxCost},
      {"password_min_length", config.PasswordMinLength, model::kMinPasswordBytes,
       model::kMaxPolicyMinPasswordBytes},
      {"http_max_conns", config.HTTPMaxConns, 0, kMaxHTTPConns},
      {"http_max_request_memory_mib", config.HTTPMaxRequestMemoryMiB, 1, kMaxRequestMemoryMiB},
  };
  // The table is checked in order, so the first failure reported follows the order the header
  // documents.
  for (const auto& r : ranges) {
    if (auto st = CheckRange(r.key, r.value, r.lo, r.hi); !st) return std::unexpected(st.error());
  }
  Settings out;
  out.bind_addr = config.BindAddr;
  out.database_url = config.DatabaseURL;
  out.session_key = config.SessionKey;
  // The ranges above keep each of these within its type.
  out.database_max_conns = static_cast<int>(config.DatabaseMaxConns);
  out.bcrypt_threads = static_cast<unsigned>(config.BcryptThreads);
  out.io_threads = static_cast<unsigned>(config.IOThreads);
  out.bcrypt_cost = static_cast<int>(config.BcryptCost);
  out.password_policy.min_length = static_cast<std::size_t>(config.PasswordMinLength);
  out.password_policy.reject_common = config.PasswordRejectCommon;
  out.database_prepared = config.DatabasePrepared;
  out.admin_addr = config.AdminAddr;
  out.http_max_conns = static_cast<std::size_t>(config.HTTPMaxConns);
  // MiB are turned into bytes by shifting: the default 64 becomes 64 << 20 = 67108864.
  out.http_max_request_memory = static_cast<std::size_t>(config.HTTPMaxRequestMemoryMiB) << 20;
  // An empty grace leaves shutdown_grace unset. The text is kept so messages name the value as it
  // was written.
  if (!config.ShutdownGrace.empty()) {
    auto grace = base::ParseDuration(config.ShutdownGrace);
    if (!grace) return base::Fail("shutdown_grace: " + grace.error().Text());
    out.shutdown_grace = *grace;
    out.shutdown_grace_text = config.ShutdownGrace;
  }
  // Unlike shutdown_grace and the HTTP timeouts, database_timeout has no exemption for empty text;
  // the text always goes through ParseDuration.
  auto timeout = base::ParseDuration(config.DatabaseTimeout);
  if (!timeout) return base::Fail("database_timeout: " + timeout.error().Text());
  out.database_timeout = *timeout;
  if (auto st = CheckOrigins(config.CorsAllowedOrigins); !st) return std::unexpected(st.error());
  out.cors_allowed_origins = config.CorsAllowedOrigins;
  // CheckCookies fills out.cookies itself; session_key was copied separately above.
  if (auto st = CheckCookies(config, out.cookies); !st) return std::unexpected(st.error());
  out.session_logout = config.SessionLogout;
  out.account_management = config.AccountManagement;
  if (auto st = CheckLoginThrottle(config, out.login_limits); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = CheckHTTPTimeouts(config, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace tallyport
