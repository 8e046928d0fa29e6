// Error values and results shared by every part of the service.
//
// An Error carries its text. Errors that callers test for are created once and
// compared by identity with Is(); two errors with equal text made separately
// are different errors. Error is a cheap, immutable, thread-safe value.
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
  explicit Error(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  const std::string& Text() const { return *text_; }

  // True when both values are the same error (same origin), not merely equal
  // text.
  bool Is(const Error& other) const { return text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// Shorthand for returning a fresh error: `return base::Fail("text");`
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Error& err) {
  return std::unexpected<Error>(err);
}

}  // namespace tallyport::base
