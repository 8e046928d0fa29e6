#include "tallyport/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/file.h"
#include "model/bcrypt.h"
#include "toml/decoder.h"

namespace tallyport {
namespace {

// The binding that decodes `key` into its field of `cfg`.
toml::Binding BindingFor(const ConfigKey& key, Config& cfg) {
  return {
      key.name,
      std::visit([&cfg](auto member) -> decltype(toml::Binding::target) { return &(cfg.*member); },
                 key.field)};
}

}  // namespace

Config NewConfig() { return Config{}; }

base::Status DecodeConfigFile(const std::string& path, Config& cfg) {
  std::vector<toml::Binding> bindings;
  for (const ConfigKey& key : kConfigKeys) bindings.push_back(BindingFor(key, cfg));
  return toml::DecodeFile(path, bindings);
}

base::Status LoadSessionKeyCredential(std::string_view credentials_dir, Config& cfg) {
  if (!cfg.SessionKey.empty() || credentials_dir.empty()) return {};
  const std::string path = std::string(credentials_dir) + "/" + std::string(kSessionKeyCredential);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  auto key = base::ReadFile(path);
  if (!key) return base::Fail("session_key credential: " + key.error().Text());
  if (key->ends_with('\n')) key->pop_back();
  cfg.SessionKey = std::move(*key);
  return {};
}

namespace {

// Far above any useful limit; keeps the count within the table's integer.
constexpr std::int64_t kMaxLoginFailures = 1000000;

// "KEY must lie between LO and HI, not VALUE" unless LO <= value <= HI.
base::Status CheckRange(std::string_view key, std::int64_t value, std::int64_t lo,
                        std::int64_t hi) {
  if (value >= lo && value <= hi) return {};
  return base::Fail(std::string(key) + " must lie between " + std::to_string(lo) + " and " +
                    std::to_string(hi) + ", not " + std::to_string(value));
}

}  // namespace

base::Result<ConfigDurations> CheckRanges(const Config& config) {
  const struct {
    std::string_view key;
    std::int64_t value, lo, hi;
  } ranges[] = {
      {"database_max_conns", config.DatabaseMaxConns, 0, 10000},
      {"io_threads", config.IOThreads, 0, 256},
      {"bcrypt_threads", config.BcryptThreads, 0, 256},
      {"bcrypt_cost", config.BcryptCost, model::kMinCost, model::kMaxCost},
  };
  for (const auto& r : ranges) {
    if (auto st = CheckRange(r.key, r.value, r.lo, r.hi); !st) return std::unexpected(st.error());
  }
  ConfigDurations out;
  if (!config.ShutdownGrace.empty()) {
    auto grace = base::ParseDuration(config.ShutdownGrace);
    if (!grace) return base::Fail("shutdown_grace: " + grace.error().Text());
    out.shutdown_grace = *grace;
  }
  auto timeout = base::ParseDuration(config.DatabaseTimeout);
  if (!timeout) return base::Fail("database_timeout: " + timeout.error().Text());
  out.database_timeout = *timeout;
  if (auto st = CheckRange("login_max_failures", config.LoginMaxFailures, 0, kMaxLoginFailures);
      !st) {
    return std::unexpected(st.error());
  }
  const struct {
    std::string_view key;
    const std::string& text;
    std::chrono::nanoseconds& parsed;
  } login_durations[] = {
      {"login_failure_window", config.LoginFailureWindow, out.login_failure_window},
      {"login_ban", config.LoginBan, out.login_ban},
  };
  for (const auto& d : login_durations) {
    auto parsed = base::ParseDuration(d.text);
    if (!parsed) return base::Fail(std::string(d.key) + ": " + parsed.error().Text());
    if (config.LoginMaxFailures > 0 && *parsed <= std::chrono::nanoseconds::zero()) {
      return base::Fail(std::string(d.key) + ": must be above 0s while login_max_failures is set");
    }
    d.parsed = *parsed;
  }
  return out;
}

}  // namespace tallyport
