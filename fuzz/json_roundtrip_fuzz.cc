// Fuzzes the JSON writer against the reader: any byte string written with
// AppendString as the value of a member reads back as itself with each byte
// that is not part of a well-formed UTF-8 sequence replaced by U+FFFD. The
// written text must itself be valid UTF-8 holding no control character and
// none of < > & (they are escaped).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tallyport::fuzz::IsValidUtf8;
  using tallyport::fuzz::ReplaceInvalidUtf8;
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string written;
  tallyport::json::AppendString(written, s);
  TP_FUZZ_CHECK(IsValidUtf8(written));
  TP_FUZZ_CHECK(written.size() >= 2 && written.front() == '"' && written.back() == '"');
  for (char c : written) {
    TP_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    TP_FUZZ_CHECK(c != '<' && c != '>' && c != '&');
  }

  const std::string body = "{\"k\": " + written + "}";
  std::string value = "unset";
  const std::array<tallyport::json::StringField, 1> fields = {{{"k", &value}}};
  for (bool truncated : {false, true}) {
    value = "unset";
    const auto status = tallyport::json::DecodeRecord(body, truncated, "request", fields);
    if (!status) {
      std::fprintf(stderr, "decode failed: %s\n", status.error().Text().c_str());
      TP_FUZZ_CHECK(status.has_value());
    }
    TP_FUZZ_CHECK(value == ReplaceInvalidUtf8(s));
  }
  return 0;
}
