// Fuzzes the bcrypt lane kernel against Botan's Blowfish at cost 4. The
// input is a 16-byte salt followed by up to four passwords separated by 0xff
// 0xff (a password may hold any other bytes, NUL included, and run past 72
// bytes). Every password goes through the kernel in one call with as many
// lanes as there are passwords, and must give the 24 bytes Botan gives it
// alone under the salt rotated by its lane number.
#include <botan/blowfish.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "password/eks_blowfish.h"

namespace {

namespace pw = tallyport::password;

constexpr int kCost = 4;
constexpr std::string_view kSeparator = "\xff\xff";

pw::EksDigest BotanDigest(std::string_view password,
                                const std::array<std::uint8_t, pw::kSaltBytes>& salt) {
  const std::string key = std::string(password) + '\0';
  constexpr std::string_view kMagic = "OrpheanBeholderScryDoubt";
  pw::EksDigest text;
  std::copy(kMagic.begin(), kMagic.end(), text.begin());
  Botan::Blowfish blowfish;
  blowfish.salted_set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(),
                          salt.data(), salt.size(), kCost);
  for (int i = 0; i < 64; ++i) blowfish.encrypt_n(text.data(), text.data(), text.size() / 8);
  return text;
}

template <std::size_t N>
void CheckLanes(const std::vector<pw::EksLane>& lanes) {
  std::array<pw::EksDigest, N> digests;
  const auto st =
      pw::EksBlowfishHash<N>(kCost, std::span<const pw::EksLane, N>(lanes.data(), N),
                                   std::span<pw::EksDigest, N>(digests));
  TP_FUZZ_CHECK(st.has_value());
  for (std::size_t i = 0; i < N; ++i) {
    TP_FUZZ_CHECK(digests[i] == BotanDigest(lanes[i].password, lanes[i].salt));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < pw::kSaltBytes) return 0;
  std::array<std::uint8_t, pw::kSaltBytes> salt;
  std::copy_n(data, salt.size(), salt.begin());
  std::string_view rest(reinterpret_cast<const char*>(data) + salt.size(), size - salt.size());

  std::vector<pw::EksLane> lanes;
  while (lanes.size() < pw::kMaxLanes) {
    const std::size_t end = rest.find(kSeparator);
    pw::EksLane lane{rest.substr(0, end), salt};
    std::rotate(salt.begin(), salt.begin() + 1, salt.end());
    lanes.push_back(lane);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + kSeparator.size());
  }
  switch (lanes.size()) {
    case 1:
      CheckLanes<1>(lanes);
      break;
    case 2:
      CheckLanes<2>(lanes);
      break;
    case 3:
      CheckLanes<3>(lanes);
      break;
    default:
      CheckLanes<4>(lanes);
      break;
  }
  return 0;
}
