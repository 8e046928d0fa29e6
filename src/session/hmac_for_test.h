// Test support: HMAC-SHA256 computed with Botan directly, independently of
// the codec, so tests can check the codec's tags. Test-only.
#pragma once

#include <botan/mac.h>

#include <string>
#include <string_view>

namespace tallyport::session {

inline std::string HmacSha256(std::string_view key, std::string_view text) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  mac->set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  mac->update(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto tag = mac->final_stdvec();
  return std::string(tag.begin(), tag.end());
}

}  // namespace tallyport::session
