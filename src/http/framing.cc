/*
 * Turns what a handler left in a ResponseWriter into the bytes of an HTTP/1.x reply, and builds
 * the server's own refusals. FrameReply picks the status and gathers the fields to send along with
 * what they say. It then appends the status line, those fields, a default Content-Type,
 * Connection, Date and the body framing to one head string. The body is not copied: the
 * FramedReply views the writer's body, so the writer must outlive the send.
 */
#include "http/framing.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/text.h"
#include "http/date.h"

namespace tallyport::http {
namespace {

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"),
// formatted once per second per thread.
std::string_view HttpDate() {
  // The cache is per thread, so no locking is needed. The returned view points into this thread's
  // string, which is reformatted at most once a second.
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    text = FormatDate(now);
    cached = now;
  }
  return text;
}

using base::EqualsIgnoreCase;

// Items are split on commas, trimmed of spaces and tabs, and compared without regard to case:
// "keep-alive, Close" holds "close", and an empty list holds nothing.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Appends a header text with line breaks turned into spaces, so a value can
// never start a header of its own.
void AppendFieldText(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendStatusLine(std::string& out, unsigned version, int code) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(code));
  out.push_back(' ');
  std::string_view text = StatusText(code);
  // A code without a phrase, such as 599, goes out as "599 status code 599", so the line always
  // has a reason.
  if (text.empty()) {
    out.append("status code ").append(std::to_string(code));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

// A reply's header fields as sent, sorted by name, without the framing
// fields the server sets itself; and what they say.
struct SentFields {
  std::vector<const Headers::Field*> fields;
  bool has_type = false;
  bool has_date = false;
  bool close = false;  // a Connection field holds "close"
};

SentFields CollectFields(const Headers& headers) {
  SentFields out;
  out.fields.reserve(headers.All().size());
  for (const Headers::Field& f : headers.All()) {
    if (EqualsIgnoreCase(f.first, "Content-Length") ||
        EqualsIgnoreCase(f.first, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(f.first, "Content-Type")) out.has_type = true;
    if (EqualsIgnoreCase(f.first, "Date")) out.has_date = true;
    if (EqualsIgnoreCase(f.first, "Connection") && HasToken(f.second, "close")) out.close = true;
    out.fields.push_back(&f);
  }
  // The sort is stable and case-sensitive: uppercase names sort before lowercase ones, and
  // repeated fields of one name keep their order.
  std::stable_sort(
      out.fields.begin(), out.fields.end(),
      [](const Headers::Field* a, const Headers::Field* b) { return a->first < b->first; });
  return out;
}

void AppendFields(std::string& head, const SentFields& sent) {
  for (const Headers::Field* f : sent.fields) {
    AppendFieldText(head, f->first);
    head.append(": ");
    AppendFieldText(head, f->second);
    head.append("\r\n");
  }
}

// Appends how the body is delimited: a Content-Length up to kMaxLengthBody,
// chunked above it in HTTP/1.1 (`unsized`), nothing for HTTP/1.0 (the close
// ends it) or where no body may follow.
void AppendBodyFraming(std::string& head, unsigned version, bool body_allowed, bool unsized,
                       std::size_t body_size) {
  // unsized is never set for HEAD, so a HEAD reply whose body is over kMaxLengthBody gets neither
  // Content-Length nor Transfer-Encoding.
  if (!body_allowed) return;
  if (unsized) {
    if (version == 11) head.append("Transfer-Encoding: chunked\r\n");
  } else if (body_size <= kMaxLengthBody) {
    head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  }
}

}  // namespace

FramedReply FrameReply(const Request& req, ResponseWriter& w, bool keep_alive, bool force_close) {
  FramedReply out;
  const int code = w.wrote_header() ? w.status() : 200;
  // Once WriteHeader has run, its snapshot is used, so header changes made afterwards never reach
  // the wire.
  const SentFields sent = CollectFields(w.wrote_header() ? w.sent_header() : w.Header());
  // 1xx, 204 and 304 replies carry no body: whatever the handler wrote is dropped, and no framing
  // field is added.
  const bool body_allowed = !(code >= 100 && code < 200) && code != 204 && code != 304;
  const bool head_method = req.method == "HEAD";
  std::string_view body = body_allowed ? std::string_view(w.body()) : std::string_view();
  const bool unsized = !head_method && body.size() > kMaxLengthBody;
  // HTTP/1.0 cannot chunk, so a long 1.0 body is ended by closing. A 3000-byte body in 1.0 turns
  // keep_alive off, and so does a close token from the handler.
  out.keep_alive = keep_alive && !force_close && !sent.close && !(unsized && req.version == 10);

  std::string& head = out.head;
  head.reserve(160);
  AppendStatusLine(head, req.version, code);
  AppendFields(head, sent);
  if (!body.empty() && !sent.has_type) head.append("Content-Type: text/plain; charset=utf-8\r\n");
  // force_close announces the close in any version. Otherwise a handler's own close field is not
  // repeated, and a 1.0 reply that closes needs no field.
  if (force_close || (!sent.close && req.version == 11 && !keep_alive)) {
    head.append("Connection: close\r\n");
  } else if (!sent.close && req.version == 10 && out.keep_alive) {
    head.append("Connection: keep-alive\r\n");
  }
  if (!sent.has_date) head.append("Date: ").append(HttpDate()).append("\r\n");
  AppendBodyFraming(head, req.version, body_allowed, unsized, body.size());
  head.append("\r\n");

  if (head_method) return out;
  out.body = body;
  if (unsized && req.version == 11) {
    std::array<char, 24> size{};
    // The chunk size in hex: 3000 bytes gives "bb8\r\n". The 24 bytes hold any 64-bit size with
    // CRLF and the terminator.
    int n = std::snprintf(size.data(), size.size(), "%zx\r\n", body.size());
    out.chunk_size.assign(size.data(), static_cast<std::size_t>(n));
    // Ends the single chunk's data, then sends the zero-size last chunk and an empty trailer
    // section.
    out.trailer = "\r\n0\r\n\r\n";
  }
  return out;
}

std::string Refusal(Rejection why, const Request& req, const RefusalBodies& bodies) {
  if (why == Rejection::kBodyTooLarge) {
    ResponseWriter w;
    w.WriteHeader(413);
    w.Write(bodies.body_too_large);
    const FramedReply reply = FrameReply(req, w, false, true);
    return reply.head + reply.chunk_size + std::string(reply.body) + std::string(reply.trailer);
  }
  int code = 400;
  const std::string* body = &bodies.malformed;
  switch (why) {
    case Rejection::kHeadTooLarge:
      code = 431;
      body = &bodies.head_too_large;
      break;
    case Rejection::kHeadTimeout:
      code = 408;
      body = &bodies.head_timeout;
      break;
    case Rejection::kOverBudget:
      code = 503;
      body = &bodies.over_budget;
      break;
    default:
      break;
  }
  // Always HTTP/1.1, whatever the request's version, with no Date or length: the body ends at the
  // close.
  return "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + *body;
}

}  // namespace tallyport::http
