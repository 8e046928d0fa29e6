// Fuzzes the email-address check with arbitrary bytes, and with the input
// repeated up to 64 KiB, so that a check slower than linear in the length
// shows as a low exec/s or a timeout. An accepted address must be valid UTF-8
// and hold an "@" that is neither its first nor its last byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "model/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLargeSize = 64 * 1024;
  const std::string_view value(reinterpret_cast<const char*>(data), size);

  if (tallyport::model::IsEmail(value)) {
    TP_FUZZ_CHECK(tallyport::fuzz::IsValidUtf8(value));
    const std::size_t at = value.rfind('@');
    TP_FUZZ_CHECK(at != std::string_view::npos && at != 0 && at + 1 != value.size());
  }

  if (size == 0) return 0;
  std::string large;
  large.reserve(kLargeSize + size);
  while (large.size() < kLargeSize) large.append(value);
  if (tallyport::model::IsEmail(large)) {
    TP_FUZZ_CHECK(tallyport::fuzz::IsValidUtf8(large));
  }
  return 0;
}
