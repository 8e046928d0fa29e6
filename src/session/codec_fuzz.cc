// libFuzzer target for the cookie codec: arbitrary bytes as a cookie value, as
// a base64 text and as serialised values. Crashes and sanitizer reports are the
// findings; a decoded value must also survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tallyport::session;
  static const Codec codec("fuzz-key");
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)codec.Verify("brambleheath", input, 1797415200);

  if (auto decoded = Base64UrlDecode(input)) {
    if (Base64UrlEncode(*decoded) != input) std::abort();
  }

  if (auto values = DecodeValues(input)) {
    auto again = EncodeValues(*values);
    if (!again || DecodeValues(*again).value() != *values) std::abort();
    // A correctly signed cookie carrying these values verifies to them.
    if (auto cookie = codec.Sign("brambleheath", *values, 1797415200)) {
      auto back = codec.Verify("brambleheath", *cookie, 1797415200);
      if (!back || *back != *values) std::abort();
    }
  }
  return 0;
}
