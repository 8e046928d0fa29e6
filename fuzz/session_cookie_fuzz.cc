// Fuzzes the signed-cookie codec. The first input byte picks the mode (its
// lowest bit; seeds use 'V' and 'S'):
//   'V' (even): the rest is a cookie value presented to Verify under a fixed
//       key and clock, a base64 text and a serialised value set. Verify
//       fails with a codec text (unless the value is correctly signed); a
//       decoded base64 text must encode back to the same text, and a decoded
//       value set to a text of the same length that decodes to the same set.
//   'S' (odd): the rest chooses a value set and an issue time; the set is
//       signed and the cookie must verify to the same set for its whole
//       lifetime, and fail once expired, under another name or key, or with
//       any one character changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "session/codec.h"

namespace {

using tallyport::session::Codec;
using tallyport::session::Values;

constexpr std::string_view kName = "brambleheath";
constexpr std::int64_t kNow = 1797415200;

const Codec& TheCodec() {
  static const Codec* const codec = new Codec("fuzz-session-key-0123456789abcdef");
  return *codec;
}

bool IsCodecError(const tallyport::base::Error& e) {
  return e.Text().starts_with(tallyport::session::kErrorPrefix);
}

void VerifyArbitrary(std::string_view input) {
  using namespace tallyport::session;
  const Codec& codec = TheCodec();
  // A seed may hold a correctly signed cookie; anything else fails.
  auto verified = codec.Verify(kName, input, kNow);
  if (verified) {
    TP_FUZZ_CHECK(EncodeValues(*verified).has_value());
  } else {
    TP_FUZZ_CHECK(IsCodecError(verified.error()));
  }

  if (auto decoded = Base64UrlDecode(input)) {
    TP_FUZZ_CHECK(Base64UrlEncode(*decoded) == input);
  }

  if (auto values = DecodeValues(input)) {
    // The decoder takes entries in any order; the encoder writes key order.
    auto again = EncodeValues(*values);
    TP_FUZZ_CHECK(again.has_value() && again->size() == input.size());
    auto decoded_again = DecodeValues(*again);
    TP_FUZZ_CHECK(decoded_again.has_value() && *decoded_again == *values);
    if (auto cookie = codec.Sign(kName, *values, kNow)) {
      auto back = codec.Verify(kName, *cookie, kNow);
      TP_FUZZ_CHECK(back.has_value() && *back == *values);
    }
  }
}

void SignThenVerify(FuzzedDataProvider& in) {
  using tallyport::session::kMaxAge;
  using tallyport::session::kMaxLength;
  const Codec& codec = TheCodec();

  Values values;
  const int entries = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < entries; ++i) {
    std::string key = in.ConsumeRandomLengthString(64);
    if (in.ConsumeBool()) {
      values[std::move(key)] = in.ConsumeIntegral<std::int64_t>();
    } else {
      values[std::move(key)] = in.ConsumeRandomLengthString(4096);
    }
  }
  // Any time from 1970 to well past 2100.
  const std::int64_t now = in.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 34);
  const std::size_t flip_at = in.ConsumeIntegral<std::size_t>();
  const auto flip_to = in.ConsumeIntegral<char>();

  auto cookie = codec.Sign(kName, values, now);
  if (!cookie) {
    TP_FUZZ_CHECK(cookie.error().Text() == "tpcookie: the value is too long");
    return;
  }
  TP_FUZZ_CHECK(!cookie->empty() && cookie->size() <= kMaxLength);

  for (std::int64_t at : {now, now - 1000, now + kMaxAge}) {
    auto back = codec.Verify(kName, *cookie, at);
    TP_FUZZ_CHECK(back.has_value() && *back == values);
  }
  auto expired = codec.Verify(kName, *cookie, now + kMaxAge + 1);
  TP_FUZZ_CHECK(!expired && expired.error().Text() == "tpcookie: expired timestamp");

  auto renamed = codec.Verify("brambleheatH", *cookie, now);
  TP_FUZZ_CHECK(!renamed && renamed.error().Text() == "tpcookie: the value is not valid");
  static const Codec* const other = new Codec("fuzz-session-key-0123456789abcdeF");
  auto rekeyed = other->Verify(kName, *cookie, now);
  TP_FUZZ_CHECK(!rekeyed && rekeyed.error().Text() == "tpcookie: the value is not valid");

  std::string tampered = *cookie;
  char& c = tampered[flip_at % tampered.size()];
  c = c == flip_to ? static_cast<char>(flip_to ^ 1) : flip_to;
  auto changed = codec.Verify(kName, tampered, now);
  TP_FUZZ_CHECK(!changed && IsCodecError(changed.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    VerifyArbitrary(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    SignThenVerify(in);
  }
  return 0;
}
