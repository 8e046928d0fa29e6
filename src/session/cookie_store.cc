#include "session/cookie_store.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>

namespace tallyport::session {
namespace {

// Key of the request-context entry holding the sessions already got.
enum class ContextKey : std::uint8_t { kSessions };
using Registry = std::map<std::string, CookieStore::GetResult, std::less<>>;

std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// Floor division for the calendar arithmetic below.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::optional<std::string_view> FindCookie(const http::Headers& headers, std::string_view name) {
  for (const auto& [field, line] : headers.All()) {
    if (!http::Headers::NameEquals(field, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::string_view part;
      if (const std::size_t semi = rest.find(';'); semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
      }
      part = Trim(part);
      const std::size_t eq = part.find('=');
      if (part.substr(0, eq) != name) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool ok = true;
      for (const char c : value) {
        if (!ValidValueByte(static_cast<unsigned char>(c))) {
          ok = false;
          break;
        }
      }
      if (ok) return value;
    }
  }
  return std::nullopt;
}

std::string FormatHTTPDate(std::int64_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = FloorDiv(t, 86400);
  const std::int64_t secs = t - days * 86400;
  const std::int64_t weekday = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  // Civil date from a day count (proleptic Gregorian; eras of 400 years).
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[weekday],
                static_cast<int>(day), kMonths[month - 1], static_cast<long long>(year),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

CookieStore::CookieStore(std::string_view key, Clock now)
    : codec_(key), now_(now ? std::move(now) : Clock(SystemNow)) {}

CookieStore::GetResult CookieStore::Get(http::Request& r, std::string_view name) const {
  std::any* slot = r.context.Get(ContextKey::kSessions);
  if (slot == nullptr) {
    r.context.Set(ContextKey::kSessions, Registry());
    slot = r.context.Get(ContextKey::kSessions);
  }
  auto& registry = *std::any_cast<Registry>(slot);
  if (auto it = registry.find(name); it != registry.end()) return it->second;

  GetResult result{std::make_shared<Session>(), std::nullopt};
  result.session->name.assign(name);
  if (auto value = FindCookie(r.headers, name)) {
    if (auto values = codec_.Verify(name, *value, now_())) {
      result.session->values = std::move(*values);
    } else {
      result.error = std::move(values.error());
    }
  }
  registry.emplace(std::string(name), result);
  return result;
}

base::Status CookieStore::Save(const http::Request& /*r*/, http::ResponseWriter& w,
                               const Session& s) const {
  const std::int64_t now = now_();
  auto value = codec_.Sign(s.name, s.values, now);
  if (!value) return std::unexpected(value.error());
  const std::int64_t expires = now > std::numeric_limits<std::int64_t>::max() - kMaxAge
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : now + kMaxAge;
  std::string line;
  line.reserve(s.name.size() + value->size() + 80);
  line.append(s.name).append("=").append(*value);
  line.append("; Path=/; Expires=").append(FormatHTTPDate(expires));
  line.append("; Max-Age=").append(std::to_string(kMaxAge));
  w.Header().Add("Set-Cookie", std::move(line));
  return {};
}

}  // namespace tallyport::session
