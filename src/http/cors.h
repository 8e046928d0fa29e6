// Cross-origin resource sharing: the headers that let a page on another
// origin read the replies, and the answer to a browser's preflight request.
//
// A Cors is built from a list of allowed origins and works in one of two
// modes:
//   - Any origin: the list holds "*" (it is then reduced to "*"). A request
//     whose first Origin value is non-empty gets
//     "Access-Control-Allow-Origin: *" and nothing else; no preflight is
//     answered. Browsers never send credentials (cookies) to such a reply.
//   - Listed origins: a request whose first Origin value is on the list gets
//     that origin back in Access-Control-Allow-Origin, with
//     "Access-Control-Allow-Credentials: true". Every reply, whatever the
//     origin, also gets "Vary: Origin", since what it carries depends on the
//     Origin header (a cache must not hand one origin's reply to another). A
//     request with another origin, or none, gets no Access-Control-* header.
//     A preflight from a listed origin is answered 204. Requests that may
//     change state from pages on other origins are for the caller to refuse
//     (RefusesWrite): a browser sends a form-like POST without asking first.
// Origins compare byte for byte, as browsers serialise them (see
// CheckOrigin).
//
// Thread safety: a Cors, and the middleware and handlers it makes, hold only
// immutable state and may serve many requests at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"

namespace tallyport::http {

// How long a browser may reuse a preflight's answer, in seconds.
inline constexpr int kPreflightMaxAge = 600;

// Succeeds when `origin` is an origin as a browser sends it in the Origin
// header: a scheme of lower-case letters, digits, "+", "-" and "." starting
// with a letter; "://"; a non-empty host of lower-case letters, digits, "-"
// and ".", or an IPv6 address in brackets; and optionally ":" and a port of
// 1 to 65535 without leading zeros. Nothing may follow: no path, not even
// "/". Fails with `"ORIGIN" is not an origin (scheme://host[:port], lower
// case, no path)`, the origin quoted as base::Quote does, or, for an
// "http" origin with port 80 or an "https" origin with port 443, with
// `"ORIGIN" names the default port, which browsers leave out`.
base::Status CheckOrigin(std::string_view origin);

struct CorsState;  // the policy, shared by what a Cors makes; defined in cors.cc

class Cors {
 public:
  // `origins` as described above; `allowed_headers` are the request headers
  // a preflight may be granted, compared without regard to letter case and
  // granted in the spelling given here.
  explicit Cors(std::vector<std::string> origins,
                std::vector<std::string> allowed_headers = {"Content-Type"});

  // The middleware that sets the headers above on every request that
  // reaches it, before the next handler runs.
  Middleware Headers() const;

  // True for a preflight this Cors answers: method "OPTIONS", a listed
  // origin (never in the any-origin mode) and a non-empty
  // Access-Control-Request-Method.
  bool IsPreflight(const Request& r) const;

  // The handler answering a preflight, for which IsPreflight holds, to a
  // path that serves `methods`: 204 with no body, the headers of a listed
  // origin, "Access-Control-Allow-Methods" (`methods` joined by ", ", also
  // when the method asked for is not among them: the browser then refuses),
  // "Access-Control-Allow-Headers" (those named in the request's
  // Access-Control-Request-Headers values that are allowed, in the order
  // asked, each once; absent when none is) and "Access-Control-Max-Age".
  Handler Preflight(std::vector<std::string> methods) const;

  // True in the listed-origins mode, where RefusesWrite may hold.
  bool ListsOrigins() const;

  // True for a request that a page on another origin must not make with the
  // browser's cookies, in the listed-origins mode only: a method that may
  // change state (any but GET, HEAD, OPTIONS and TRACE) whose first Origin
  // value is non-empty, not listed, and not the service's own, that is
  // whose host and port differ from those of the request's Host header
  // (hosts compared without regard to letter case; a missing port is the
  // origin's scheme's default, 80 for http and 443 for https). "null", the
  // origin of sandboxed and privacy-sensitive pages, is never the service's
  // own.
  bool RefusesWrite(const Request& r) const;

 private:
  std::shared_ptr<const CorsState> state_;
};

// Cors(origins).Headers().
Middleware AllowOrigins(std::vector<std::string> origins);

}  // namespace tallyport::http
