// The signed-cookie session store: a session is a small map of values that
// travels to the client in a cookie of the session's name, signed with
// HMAC-SHA256 (see session/codec.h for the value format). The server keeps no
// session state.
//
// Thread safety: a CookieStore is immutable after construction and may be used
// by any number of request threads at once. Get records the sessions it gives
// out in the request's context, so a Request must not be shared between
// threads during Get (it never is: a request belongs to one connection).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"
#include "session/codec.h"

namespace tallyport::session {

// One session, as got from a request or about to be saved; belongs to one
// request.
struct Session {
  std::string name;
  Values values;
};

// The SameSite attribute of the cookies a store sets; kUnset sends none.
enum class SameSite { kUnset, kLax, kStrict, kNone };

// The SameSite value spelled exactly "Lax", "Strict" or "None", or kUnset for
// ""; nothing for any other text.
std::optional<SameSite> ParseSameSite(std::string_view text);

// The attributes a store appends to every cookie it sets, after Max-Age, in
// this order: "; HttpOnly", "; Secure", "; SameSite=Lax|Strict|None". The
// defaults append none.
struct CookieAttributes {
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::kUnset;
};

struct CookieOptions {
  // Keys whose cookies still verify (tried after the key, in order); they
  // never sign.
  std::vector<std::string> previous_keys = {};
  CookieAttributes attributes = {};
};

class CookieStore {
 public:
  // Current time in Unix seconds.
  using Clock = std::function<std::int64_t()>;

  // `key` is the HMAC key, byte for byte; an empty key builds a store whose
  // every Save, and every Get that finds a cookie, fails with
  // ErrHashKeyNotSet. `now` defaults to the system clock.
  explicit CookieStore(std::string_view key, Clock now = {});
  CookieStore(std::string_view key, CookieOptions options, Clock now = {});

  struct GetResult {
    std::shared_ptr<Session> session;  // never null
    std::optional<base::Error> error;  // set when the cookie failed a check
  };

  // The session `name` of the request. Without a usable cookie of that name:
  // an empty session and no error. With a cookie that verifies: its values.
  // A cookie verifies when it was signed under the key or a previous key.
  // With one that fails a check: an empty session and the codec's error. The
  // first result per name is kept in the request's context, and later calls
  // for the same name give the same session object and the same error.
  GetResult Get(http::Request& r, std::string_view name) const;

  // Signs the session's values with the key and adds one "Set-Cookie" line:
  //   <name>=<value>; Path=/; Expires=<IMF-fixdate of now+kMaxAge>; Max-Age=2592000
  // followed by the attributes. Writes neither status nor body. On error
  // nothing is added; errors are the codec's (ErrHashKeyNotSet, the wrapped
  // serialiser error, "the value is too long").
  base::Status Save(const http::Request& r, http::ResponseWriter& w, const Session& s) const;

  // Adds one "Set-Cookie" line that makes a client drop the cookie `name`:
  //   <name>=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0
  // followed by the attributes. Needs no key and cannot fail.
  void Expire(http::ResponseWriter& w, std::string_view name) const;

 private:
  // Appends "; Path=/; Expires=<expires>; Max-Age=<max_age>" and the
  // attributes to `line`.
  void AppendAttributes(std::string& line, std::int64_t expires, std::int64_t max_age) const;

  Codec codec_;
  CookieAttributes attributes_;
  Clock now_;
};

// The value of the first well-formed cookie called `name` across all "Cookie"
// header lines, in order: pairs split on ";", trimmed of blanks, tabs, CR and
// LF; the name must match exactly; one pair of enclosing double quotes is
// removed; a value then holding a byte outside 0x20..0x7e, a '"', ';' or '\'
// counts as absent. The view points into `headers`.
std::optional<std::string_view> FindCookie(const http::Headers& headers, std::string_view name);

}  // namespace tallyport::session
