// Request-target and URL-path helpers: splitting a request target into its
// parts, undoing and applying percent-escapes, and cleaning a path.
//
// Thread safety: pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace tallyport::http {

// Fills req.path, req.raw_query, req.has_query and req.absolute_prefix from
// the request target. Accepts origin-form ("/p?q"), absolute-form
// ("http://host/p?q") and "*" (whose path is "*"). Returns false for any other
// form and for a path holding a malformed percent-escape.
bool ParseRequestTarget(std::string_view target, Request& req);

// Undoes %XX escapes ("+" stays "+"); nullopt when a "%" is not followed by
// two hex digits.
std::optional<std::string> UnescapePath(std::string_view s);

// Escapes every byte of a path except A-Z a-z 0-9 - . _ ~ $ & + , / : ; = @
// as %XX (upper-case hex). The result can never be read as a host name.
std::string EscapePath(std::string_view path);

// The canonical form of a decoded path: repeated slashes become one, "."
// segments are removed, ".." removes itself and the segment before it (at the
// root it is dropped), a missing leading slash is added, "" becomes "/", and a
// trailing slash survives unless the result is "/".
std::string CleanPath(std::string_view path);

// Whether CleanPath(path) == path, found without building the clean form:
// the path starts with a slash and has no empty segment but the last and no
// "." or ".." segment.
bool IsCleanPath(std::string_view path);

}  // namespace tallyport::http
