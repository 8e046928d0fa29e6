// Fuzzes the TOML decoder with arbitrary file contents, bound to the
// configuration's string keys and to an integer key. Every failure text must
// start "toml: line N" and name a line of the file (or the line after the
// last, for an error at the end); a string read from a successful decode must
// be valid UTF-8.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "tallyport/config.h"
#include "toml/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tallyport::Config cfg = tallyport::NewConfig();
  std::int64_t limit = -1;
  const std::array<tallyport::toml::Binding, 4> bindings = {{
      {"bind_addr", &cfg.BindAddr},
      {"database_url", &cfg.DatabaseURL},
      {"session_key", &cfg.SessionKey},
      {"max_conns", &limit},
  }};
  const auto status = tallyport::toml::Decode(text, bindings);
  if (status) {
    TP_FUZZ_CHECK(tallyport::fuzz::IsValidUtf8(cfg.BindAddr));
    TP_FUZZ_CHECK(tallyport::fuzz::IsValidUtf8(cfg.DatabaseURL));
    TP_FUZZ_CHECK(tallyport::fuzz::IsValidUtf8(cfg.SessionKey));
    return 0;
  }
  const std::string& message = status.error().Text();
  constexpr std::string_view kPrefix = "toml: line ";
  TP_FUZZ_CHECK(message.starts_with(kPrefix));
  std::size_t line = 0;
  const char* begin = message.data() + kPrefix.size();
  const auto [end, ec] = std::from_chars(begin, message.data() + message.size(), line);
  TP_FUZZ_CHECK(ec == std::errc() && end != begin);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  TP_FUZZ_CHECK(line >= 1 && line <= lines + 1);
  return 0;
}
