// Error values and results shared by every part of the service.
//
// An Error carries its text and, where its maker has one, a code (a database
// server's SQLSTATE, say) that callers classify it by instead of reading the
// text. Errors that callers test for are created once and compared by
// identity with Is(); two errors with equal text made separately are
// different errors. Error is a cheap, immutable, thread-safe value.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tallyport::base {

class Error {
 public:
  // Makes a new, distinct error with the given text.
  explicit Error(std::string text) : Error(std::move(text), std::string()) {}
  // Makes a new, distinct error with the given text and code.
  Error(std::string text, std::string code)
      : payload_(std::make_shared<const Payload>(Payload{std::move(text), std::move(code)})) {}

  const std::string& Text() const { return payload_->text; }
  // The maker's code; empty when it has none.
  const std::string& Code() const { return payload_->code; }

  // True when both values are the same error (same origin), not merely equal
  // text.
  bool Is(const Error& other) const { return payload_ == other.payload_; }

 private:
  struct Payload {
    std::string text;
    std::string code;
  };
  std::shared_ptr<const Payload> payload_;
};

// The value of an operation that may fail, or its error. It is a
// std::expected in all but name (`if (!r)`, `*r`, `r->`, `r.error()`, and
// `return value;`, `return base::Fail(...)`, `return std::unexpected(e)`
// all work as they do there), and marked [[nodiscard]], so that a caller
// that drops one, and with it its error, does not compile quietly.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // From a plain std::expected, as the monadic operations return.
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// The outcome of an operation that yields nothing but may fail: success
// (`return {};`) or its error. [[nodiscard]] as Result is.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  // From a plain std::expected, as the monadic operations return.
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}
};

// Shorthand for returning a fresh error: `return base::Fail("text");`
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(std::string text, std::string code) {
  return std::unexpected<Error>(Error(std::move(text), std::move(code)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }

}  // namespace tallyport::base
