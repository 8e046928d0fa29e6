/*
 * Implements the signed-cookie session store. FindCookie picks the first well-formed cookie of a
 * name out of the Cookie header lines. Get verifies that cookie through the codec and caches the
 * result per name in the request's context. Save and Expire build Set-Cookie lines whose shared
 * tail comes from AppendAttributes. The store holds only the codec, the attributes and the clock;
 * the one thing written during a request is the registry in that request's context.
 */
#include "session/cookie_store.h"

#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include "base/text.h"
#include "http/date.h"

namespace tallyport::session {
namespace {

// Key of the request-context entry holding the sessions already got.
enum class ContextKey : std::uint8_t { kSessions };
using Registry = std::map<std::string, CookieStore::GetResult, std::less<>>;

// Whole Unix seconds, truncated toward zero; used as the clock when the constructor is given an
// empty one.
std::int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The bytes trimmed around each name=value pair of a Cookie field.
constexpr std::string_view kCookieSpace = " \t\r\n";

// Accepts 0x20 through 0x7e except '"', ';' and '\'. Space is accepted, so "ab cd" passes here and
// is refused later by the codec's base64 decoding.
constexpr bool ValueByteRule(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

// ValueByteRule of every byte, looked up instead of worked out for each
// of a cookie value's hundred-odd bytes.
constexpr auto kValidValueByte = base::ByteTable(ValueByteRule);

bool ValidValueByte(unsigned char b) { return kValidValueByte[b]; }

}  // namespace

std::optional<std::string_view> FindCookie(const http::Headers& headers, std::string_view name) {
  // Header lines are scanned in order and the first pair with the name and an acceptable value
  // wins. A malformed pair is skipped, but a well-formed one that later fails verification still
  // ends the search.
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
      part = base::Trim(part, kCookieSpace);
      const std::size_t eq = part.find('=');
      // Without '=' eq is npos and the whole pair is compared, so a bare "brambleheath" matches
      // with an empty value, which the codec then rejects as not valid.
      if (part.substr(0, eq) != name) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // Only one enclosing pair is stripped; a lone '"' is too short to strip and then fails the
      // byte check below.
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

std::optional<SameSite> ParseSameSite(std::string_view text) {
  if (text.empty()) return SameSite::kUnset;
  if (text == "Lax") return SameSite::kLax;
  if (text == "Strict") return SameSite::kStrict;
  if (text == "None") return SameSite::kNone;
  return std::nullopt;
}

CookieStore::CookieStore(std::string_view key, Clock now)
    : CookieStore(key, CookieOptions{}, std::move(now)) {}

CookieStore::CookieStore(std::string_view key, CookieOptions options, Clock now)
    : codec_(key, options.previous_keys),
      attributes_(options.attributes),
      now_(now ? std::move(now) : Clock(SystemNow)) {}

CookieStore::GetResult CookieStore::Get(http::Request& r, std::string_view name) const {
  std::any* slot = r.context.Get(ContextKey::kSessions);
  if (slot == nullptr) {
    // After Set, the slot is fetched again so that the registry used below is the copy held in the
    // context, not a temporary.
    r.context.Set(ContextKey::kSessions, Registry());
    slot = r.context.Get(ContextKey::kSessions);
  }
  auto& registry = *std::any_cast<Registry>(slot);
  // A cached result is returned unchanged, including its error, so every Get for one name in one
  // request shares a single session object.
  if (auto it = registry.find(name); it != registry.end()) return it->second;

  GetResult result{std::make_shared<Session>(), std::nullopt};
  result.session->name.assign(name);
  // With no matching cookie the codec is never called, which is why a store with an empty key
  // fails Get only when such a cookie is present.
  if (auto value = FindCookie(r.headers, name)) {
    if (auto values = codec_.Verify(name, *value, now_())) {
      result.session->values = std::move(*values);
    } else {
      result.error = std::move(values.error());
    }
  }
  // Failures are cached too, so a later Get for the name never retries verification.
  registry.emplace(std::string(name), result);
  return result;
}

base::Status CookieStore::Save(const http::Request& /*r*/, http::ResponseWriter& w,
                               const Session& s) const {
  const std::int64_t now = now_();
  auto value = codec_.Sign(s.name, s.values, now);
  if (!value) return std::unexpected(value.error());
  // Clamps instead of overflowing near the top of the range; normally now 1797415200 gives
  // 1797415200 + 2592000 = 1800007200.
  const std::int64_t expires = now > std::numeric_limits<std::int64_t>::max() - kMaxAge
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : now + kMaxAge;
  std::string line;
  // The extra 120 bytes are an estimate of the attribute tail's length, meant to spare
  // reallocation during the appends.
  line.reserve(s.name.size() + value->size() + 120);
  line.append(s.name).append("=").append(*value);
  AppendAttributes(line, expires, kMaxAge);
  w.Header().Add("Set-Cookie", std::move(line));
  return {};
}

void CookieStore::Expire(http::ResponseWriter& w, std::string_view name) const {
  std::string line(name);
  line.append("=");
  // Expires 0 formats as the epoch and Max-Age is 0; no key, clock or codec is involved, so this
  // cannot fail.
  AppendAttributes(line, 0, 0);
  w.Header().Add("Set-Cookie", std::move(line));
}

void CookieStore::AppendAttributes(std::string& line, std::int64_t expires,
                                   std::int64_t max_age) const {
  line.append("; Path=/; Expires=").append(http::FormatDate(expires));
  line.append("; Max-Age=").append(std::to_string(max_age));
  if (attributes_.http_only) line.append("; HttpOnly");
  if (attributes_.secure) line.append("; Secure");
  switch (attributes_.same_site) {
    case SameSite::kUnset:
      break;
    case SameSite::kLax:
      line.append("; SameSite=Lax");
      break;
    case SameSite::kStrict:
      line.append("; SameSite=Strict");
      break;
    case SameSite::kNone:
      line.append("; SameSite=None");
      break;
  }
}

}  // namespace tallyport::session
