/*
 * Builds the cross-origin policy as one immutable CorsState shared through a shared_ptr by
 * everything a Cors returns. The Headers middleware wraps the next handler in a coroutine that
 * sets the response headers and then awaits that handler. Preflight returns a handler that writes
 * the headers, the allowed methods and headers, and a 204. RefusesWrite combines the method, the
 * listed-origin check and a comparison with the Host header. CheckOrigin validates origin strings
 * on its own by reading a scheme, "://", a host and an optional port in that order.
 */
#include "http/cors.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/text.h"

namespace tallyport::http {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
using base::IsAsciiDigit;

// Consumes a scheme from the front of `s`; false when there is none.
bool TakeScheme(std::string_view& s, std::string_view& scheme) {
  std::size_t n = 0;
  if (s.empty() || !IsLower(s[0])) return false;
  while (n < s.size() &&
         (IsLower(s[n]) || IsAsciiDigit(s[n]) || s[n] == '+' || s[n] == '-' || s[n] == '.')) {
    ++n;
  }
  scheme = s.substr(0, n);
  s.remove_prefix(n);
  return true;
}

// Consumes a host from the front of `s`; false when there is none.
bool TakeHost(std::string_view& s) {
  std::size_t n = 0;
  if (!s.empty() && s[0] == '[') {
    n = 1;
    while (n < s.size() &&
           (IsAsciiDigit(s[n]) || (s[n] >= 'a' && s[n] <= 'f') || s[n] == ':' || s[n] == '.')) {
      ++n;
    }
    // The bracket form needs at least one character from the set and a closing "]": "[]" and
    // "[::1" both fail. Upper-case hex digits end the scan, so they fail too.
    if (n == 1 || n == s.size() || s[n] != ']') return false;
    ++n;
  } else {
    while (n < s.size() && (IsLower(s[n]) || IsAsciiDigit(s[n]) || s[n] == '-' || s[n] == '.')) ++n;
    if (n == 0) return false;
  }
  s.remove_prefix(n);
  return true;
}

// The port of 1 to 65535 that `s` spells without leading zeros, or 0.
int ParsePort(std::string_view s) {
  // At most five digits keeps the int from overflowing. A leading "0" is rejected, and so is "0"
  // itself. "65536" passes the digit loop but comes back 0.
  if (s.empty() || s.size() > 5 || s[0] == '0') return 0;
  int port = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// The values of every `name` header joined into one comma-separated list,
// split and trimmed of blanks and tabs; empty items are dropped.
std::vector<std::string_view> ListValues(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view value : headers.Values(name)) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      // After the last comma, the rest is set to empty so the loop ends.
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.push_back(item);
    }
  }
  return out;
}

}  // namespace

base::Status CheckOrigin(std::string_view origin) {
  std::string_view rest = origin;
  std::string_view scheme;
  bool ok = TakeScheme(rest, scheme) && rest.starts_with("://");
  // Stays -1 when no port is given, so the default-port check below cannot match.
  int port = -1;
  if (ok) {
    rest.remove_prefix(3);
    ok = TakeHost(rest);
  }
  if (ok && !rest.empty()) {
    // Whatever remains after the host must be ":" and a valid port. Anything else, such as "/",
    // gives 0 and fails.
    port = rest[0] == ':' ? ParsePort(rest.substr(1)) : 0;
    ok = port != 0;
  }
  if (!ok) {
    return base::Fail(base::Quote(origin) +
                      " is not an origin (scheme://host[:port], lower case, no path)");
  }
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) {
    return base::Fail(base::Quote(origin) + " names the default port, which browsers leave out");
  }
  return {};
}

struct CorsState {
  bool allow_any = false;
  std::vector<std::string> origins;
  std::vector<std::string> allowed_headers;

  // The request's origin when it is listed, else "".
  std::string_view Listed(const Request& r) const {
    // In the any-origin mode nothing is ever listed, so IsPreflight is false and RefusesWrite's
    // listed check is never reached.
    std::string_view origin = r.headers.Get("Origin");
    if (allow_any || origin.empty()) return {};
    return std::find(origins.begin(), origins.end(), origin) != origins.end() ? origin
                                                                              : std::string_view();
  }

  void SetHeaders(ResponseWriter& w, const Request& r) const {
    if (allow_any) {
      // Any-origin mode sets only "*": no credentials header and no Vary.
      if (!r.headers.Get("Origin").empty()) w.Header().Set("Access-Control-Allow-Origin", "*");
      return;
    }
    // With an empty list, no header at all is set, not even Vary.
    if (origins.empty()) return;
    if (std::string_view origin = Listed(r); !origin.empty()) {
      w.Header().Set("Access-Control-Allow-Origin", std::string(origin));
      w.Header().Set("Access-Control-Allow-Credentials", "true");
    }
    // Set whether or not the origin is listed, since the reply differs by Origin.
    w.Header().Set("Vary", "Origin");
  }

  // The allowed headers among those the preflight asks for, joined by ", ".
  std::string GrantedHeaders(const Request& r) const {
    std::vector<const std::string*> granted;
    // The outer loop runs over the names asked for, so the output follows the request's order.
    // Duplicates are removed by the address of the allowed entry: "content-type, Content-Type"
    // grants "Content-Type" once.
    for (std::string_view asked : ListValues(r.headers, "Access-Control-Request-Headers")) {
      for (const std::string& allowed : allowed_headers) {
        if (Headers::NameEquals(asked, allowed) &&
            std::find(granted.begin(), granted.end(), &allowed) == granted.end()) {
          granted.push_back(&allowed);
        }
      }
    }
    std::string out;
    for (const std::string* h : granted) {
      if (!out.empty()) out += ", ";
      out += *h;
    }
    return out;
  }
};

namespace {

// Keeps the policy and the next handler under one shared_ptr, so each request copies a single
// pointer.
struct Link {
  std::shared_ptr<const CorsState> state;
  Handler next;
};

// The link is held by value so the coroutine keeps it alive on its own.
boost::asio::awaitable<void> ServeHeaders(std::shared_ptr<const Link> link, ResponseWriter& w,
                                          Request& r) {
  link->state->SetHeaders(w, r);
  co_await link->next(w, r);
}

}  // namespace

Cors::Cors(std::vector<std::string> origins, std::vector<std::string> allowed_headers) {
  auto state = std::make_shared<CorsState>();
  // In the any-origin mode the list is dropped; the allowed headers are still kept.
  state->allow_any = std::find(origins.begin(), origins.end(), "*") != origins.end();
  if (!state->allow_any) state->origins = std::move(origins);
  state->allowed_headers = std::move(allowed_headers);
  state_ = std::move(state);
}

Middleware Cors::Headers() const {
  return [state = state_](Handler next) -> Handler {
    // Built once per wrapped handler and shared by every request that passes through it.
    auto link = std::make_shared<const Link>(Link{state, std::move(next)});
    return [link = std::move(link)](ResponseWriter& w, Request& r) {
      return ServeHeaders(link, w, r);
    };
  };
}

bool Cors::ListsOrigins() const { return !state_->allow_any; }

namespace {

// Splits "host[:port]" (an IPv6 host in brackets) into its host and port;
// the port is empty when there is none.
void SplitHostPort(std::string_view authority, std::string_view& host, std::string_view& port) {
  // A colon after the last "]" (or with no "]") separates the port: "example.com:8080" splits in
  // two, while "[::1]" has no port.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
    port = {};
  }
}

// True when `origin` names the host and port that `host_header` does.
bool IsOwnOrigin(std::string_view origin, std::string_view host_header) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || host_header.empty()) return false;
  const std::string_view scheme = origin.substr(0, sep);
  // Only http and https get a default port; for other schemes an empty port equals only an empty
  // port. "null" has no "://" and returns false above.
  const std::string_view fallback = scheme == "http" ? "80" : scheme == "https" ? "443" : "";
  std::string_view origin_host, origin_port, host, port;
  SplitHostPort(origin.substr(sep + 3), origin_host, origin_port);
  SplitHostPort(host_header, host, port);
  if (origin_port.empty()) origin_port = fallback;
  if (port.empty()) port = fallback;
  return !origin_host.empty() && base::EqualsIgnoreCase(origin_host, host) && origin_port == port;
}

bool MayChangeState(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
}

}  // namespace

bool Cors::RefusesWrite(const Request& r) const {
  // The any-origin mode and safe methods return before any header is read.
  if (state_->allow_any || !MayChangeState(r.method)) return false;
  const std::string_view origin = r.headers.Get("Origin");
  return !origin.empty() && state_->Listed(r).empty() &&
         !IsOwnOrigin(origin, r.headers.Get("Host"));
}

bool Cors::IsPreflight(const Request& r) const {
  return r.method == "OPTIONS" && !state_->Listed(r).empty() &&
         !r.headers.Get("Access-Control-Request-Method").empty();
}

Handler Cors::Preflight(std::vector<std::string> methods) const {
  // The methods are joined once, when the handler is made, not per request.
  std::string allow_methods;
  for (const std::string& m : methods) {
    if (!allow_methods.empty()) allow_methods += ", ";
    allow_methods += m;
  }
  return [state = state_, allow_methods = std::move(allow_methods)](
             ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    state->SetHeaders(w, r);
    w.Header().Set("Access-Control-Allow-Methods", allow_methods);
    if (std::string granted = state->GrantedHeaders(r); !granted.empty()) {
      w.Header().Set("Access-Control-Allow-Headers", std::move(granted));
    }
    w.Header().Set("Access-Control-Max-Age", std::to_string(kPreflightMaxAge));
    // Only a status is written; a preflight reply has no body.
    w.WriteHeader(204);
    co_return;
  };
}

Middleware AllowOrigins(std::vector<std::string> origins) {
  return Cors(std::move(origins)).Headers();
}

}  // namespace tallyport::http
