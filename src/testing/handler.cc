/*
 * Drives an http::Handler in-process: NewRequest fills a Request as a connection would hand it
 * over, and Record runs a handler on it to completion and copies out what its writer collected.
 */
#include "testing/handler.h"

#include "http/url.h"
#include "testing/run_sync.h"

namespace tallyport::testing {

http::Request NewRequest(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::string>& headers, std::string_view remote_addr) {
  http::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  http::ParseRequestTarget(target, r);
  r.headers.Add("Host", "127.0.0.1");
  for (const std::string& line : headers) {
    const std::size_t colon = line.find(':');
    // Every leading space is dropped, so "X: a" and "X:   a" both give "a".
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(line.substr(0, colon), std::string(value));
  }
  r.body = std::string(body);
  r.remote_addr = std::string(remote_addr);
  return r;
}

Reply Record(const http::Handler& handler, http::Request& r) {
  http::ResponseWriter w;
  RunSync(handler(w, r));
  Reply out;
  out.status = w.status();
  // Once a status was written, the fields frozen at that moment are reported, not any changed
  // afterwards.
  const http::Headers& sent = w.wrote_header() ? w.sent_header() : w.Header();
  for (const auto& [name, value] : sent.All()) out.headers.emplace_back(name, value);
  out.body = w.body();
  return out;
}

}  // namespace tallyport::testing
