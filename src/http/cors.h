// Cross-origin middleware: labels replies to requests that carry an origin
// with Access-Control-Allow-Origin.
//
// Thread safety: the middleware and the handlers it makes keep no mutable
// state and may serve many requests at once.
#pragma once

#include <string>
#include <vector>

#include "http/message.h"

namespace tallyport::http {

// A middleware allowing the listed origins. A list holding "*" is reduced to
// "*": every request whose first Origin value is non-empty gets
// "Access-Control-Allow-Origin: *". With a list of concrete origins a request
// gets its own origin back only when it is listed. The header is set before
// the next handler runs; no Vary or credential headers are added, and
// requests with an empty or absent Origin pass unchanged.
Middleware AllowOrigins(std::vector<std::string> origins);

}  // namespace tallyport::http
