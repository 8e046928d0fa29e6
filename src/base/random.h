// Draws from the operating system's cryptographically secure random source
// (getrandom(2)). Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace tallyport::base {

// Fills `out` completely, or returns the system's error text.
Status RandomBytes(std::span<std::uint8_t> out);

// A version 4 UUID (RFC 4122) in its 36-character lower-case text form, made
// from 16 random bytes never used before (drawn from the system in batches,
// per thread).
Result<std::string> NewUUIDv4();

// Formats 16 bytes as a version 4 UUID text, setting the version and variant
// bits. Exposed for tests.
std::string FormatUUIDv4(std::span<const std::uint8_t, 16> bytes);

}  // namespace tallyport::base
