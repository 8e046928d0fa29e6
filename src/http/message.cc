/*
 * Implements the Headers field list as a vector searched linearly with case-insensitive names,
 * plus the reason-phrase table. Lookups return views into stored values, which may not survive
 * later changes to the fields.
 */
#include "http/message.h"

#include <algorithm>

#include "base/text.h"

namespace tallyport::http {

bool Headers::NameEquals(std::string_view a, std::string_view b) {
  return base::EqualsIgnoreCase(a, b);
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// Del runs before the name is moved from. The new field goes to the end, so [A, B] after Set("A",
// ...) becomes [B, A].
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return NameEquals(f.first, name); });
}

// Returns the first match only; an absent name and an empty value both give "".
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (NameEquals(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return NameEquals(f.first, name); });
}

// The vector is empty when the name is absent.
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (NameEquals(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

// An unlisted code, such as 599, gives "", which the status-line writer replaces with "status code
// N".
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace tallyport::http
