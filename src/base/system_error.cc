/*
 * Gives C library error descriptions and library messages a lower-case first letter, so they read
 * well after "operation subject: ".
 */
#include "base/system_error.h"

#include <cstring>

#include "base/text.h"

namespace tallyport::base {

std::string ErrnoText(int err) { return ErrnoText(err, "errno " + std::to_string(err)); }

std::string ErrnoText(int err, std::string_view unknown) {
  // strerrordesc_np returns null for a value it has no description of, and that chooses the
  // fallback text.
  const char* desc = strerrordesc_np(err);
  return LowerFirst(desc != nullptr ? std::string_view(desc) : unknown);
}

std::string SystemMessageText(std::string_view message) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (message.size() >= 2 && upper(message[0]) && !upper(message[1])) return LowerFirst(message);
  return std::string(message);
}

}  // namespace tallyport::base
