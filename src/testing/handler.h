// Calls HTTP handlers directly, as a connection would, without sockets.
//
// Test-only; not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "testing/testing.h"

namespace tallyport::testing {

// A request as a connection hands it to a handler: HTTP/1.1, `method` and
// `target` as on the request line (the target split into path and query),
// a Host field followed by `headers` ("Name: value" lines without CRLF), the
// body, and the peer `remote_addr`. `target` must be one a connection
// accepts (origin-form, absolute-form or "*").
http::Request NewRequest(std::string_view method, std::string_view target,
                         std::string_view body = "", const std::vector<std::string>& headers = {},
                         std::string_view remote_addr = "127.0.0.1:40000");

// Runs `handler` on `r` to completion and returns what it collected: the
// status, the header fields a connection would send (those fixed when the
// status was written, or the current ones when nothing was) and the body.
// Only what framing adds is missing: status_line and raw stay empty, and
// there is no Content-Length, Date or default Content-Type. Rethrows an
// exception that escapes the handler.
Reply Record(const http::Handler& handler, http::Request& r);

}  // namespace tallyport::testing
