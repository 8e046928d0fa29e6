// Request and reply types handed to handlers, and the handler signatures.
//
// A Request and its ResponseWriter belong to one request on one connection
// coroutine; they are never shared between threads.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace tallyport::http {

// Header fields in arrival (or insertion) order. Names compare without regard
// to ASCII letter case; names added by the service are given in canonical
// form (X-Request-Id, Set-Cookie, ...).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a value; earlier values of the name stay.
  void Add(std::string name, std::string value);
  // Replaces every value of the name with the one value.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }
  void Clear() { fields_.clear(); }

  static bool NameEquals(std::string_view a, std::string_view b);

 private:
  std::vector<Field> fields_;
};

// Request-scoped values. A key is any value of an enum or integer type; keys
// of different types never collide, so each part can keep its own key type
// private.
class Context {
 public:
  template <class K>
  void Set(K key, std::any value) {
    for (auto& e : entries_) {
      if (e.type == typeid(K) && e.key == static_cast<long long>(key)) {
        e.value = std::move(value);
        return;
      }
    }
    // A routed request holds a few entries: room for them at once.
    if (entries_.empty()) entries_.reserve(4);
    entries_.push_back({typeid(K), static_cast<long long>(key), std::move(value)});
  }

  // The value under the key, or nullptr.
  template <class K>
  const std::any* Get(K key) const {
    for (const auto& e : entries_) {
      if (e.type == typeid(K) && e.key == static_cast<long long>(key)) return &e.value;
    }
    return nullptr;
  }
  template <class K>
  std::any* Get(K key) {
    return const_cast<std::any*>(std::as_const(*this).Get(key));
  }

 private:
  struct Entry {
    std::type_index type;
    long long key;
    std::any value;
  };
  std::vector<Entry> entries_;
};

// What one request may make the server hold.
struct RequestLimits {
  // The request line and header block, every chunk-size line of a chunked
  // body (extensions included) and its trailer section, together, in bytes.
  std::uint32_t head = (1u << 20) + 4096;
  // The body, in bytes.
  std::uint64_t body = 1u << 20;
  // Header fields.
  std::size_t fields = 1000;
};

struct Request {
  std::string method;       // exactly as on the request line
  std::string target;       // the request target exactly as on the request line
  std::string path;         // the target's path, percent-escapes undone
  std::string raw_query;    // the part after "?", undecoded ("" when none)
  bool has_query = false;   // the target held a "?"
  std::string absolute_prefix;  // "scheme://authority" of an absolute-form target, else ""
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  bool body_truncated = false;  // the connection ended before the body was complete
  std::string remote_addr;  // "127.0.0.1:5000" or "[::1]:5000"
  Context context;
};

// Collects the reply of one request. Headers may be changed until the status
// is written; WriteHeader snapshots them, so later changes never reach the
// client. Write implies WriteHeader(200). The connection sends the reply once
// the handler chain has returned.
class ResponseWriter {
 public:
  Headers& Header() { return header_; }

  // Fixes the status and the header set; only the first call counts.
  void WriteHeader(int code) {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = code;
    sent_header_ = header_;
  }
  void Write(std::string_view data) {
    WriteHeader(200);
    body_.append(data);
  }

  bool wrote_header() const { return wrote_header_; }
  // The status written, or 200 when none was (as sent for an empty reply).
  int status() const { return status_; }
  const Headers& sent_header() const { return sent_header_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_;
  Headers sent_header_;
  bool wrote_header_ = false;
  int status_ = 200;
  std::string body_;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The standard reason phrase of a status code ("OK", "Unprocessable Entity");
// "" for a code without one.
std::string_view StatusText(int code);

}  // namespace tallyport::http
