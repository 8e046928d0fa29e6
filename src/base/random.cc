/*
 * Fills buffers from getrandom and formats 16 random bytes as version 4 UUID text. NewUUIDv4 draws
 * bytes in batches for each thread, hands out each 16-byte slice once and zeroes it after
 * formatting.
 */
#include "base/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tallyport::base {

Status RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // runs until the whole span is filled.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string FormatUUIDv4(std::span<const std::uint8_t, 16> in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), in.data(), 16);
  // Sets the high nibble of byte 6 to 4 for the version, and the top two bits of byte 8 to 10, so
  // that byte's first hex digit is 8 to b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string s(36, '-');
  char* out = s.data();
  for (int i = 0; i < 16; ++i) {
    // s starts as 36 hyphens, so skipping one position leaves a hyphen before bytes 4, 6, 8 and
    // 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++out;  // past a hyphen
    *out++ = kHex[b[i] >> 4];
    *out++ = kHex[b[i] & 0x0f];
  }
  return s;
}

Result<std::string> NewUUIDv4() {
  // One draw from the system serves 32 identifiers on this thread; every
  // byte is still used once only.
  thread_local std::array<std::uint8_t, 32 * 16> pool;
  // Starting at the pool size makes the first call on each thread refill the pool; a failed refill
  // leaves it there, so the next call tries again.
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (auto st = RandomBytes(pool); !st) return std::unexpected(st.error());
    used = 0;
  }
  std::span<std::uint8_t, 16> b(pool.data() + used, 16);
  used += 16;
  std::string text = FormatUUIDv4(b);
  std::memset(b.data(), 0, b.size());
  return text;
}

}  // namespace tallyport::base
