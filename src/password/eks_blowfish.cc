#include "password/eks_blowfish.h"

#include <botan/mem_ops.h>

#include <algorithm>
#include <string>

namespace tallyport::password {
namespace {

constexpr std::size_t kPWords = 18;
constexpr std::size_t kSBoxWords = 256;
constexpr std::size_t kSaltWords = kSaltBytes / 4;
constexpr std::size_t kMagicWords = 6;  // "OrpheanBeholderScryDoubt"
constexpr int kMagicEncryptions = 64;

// The digits of pi: P-array, then S-boxes 0 to 3.
constexpr std::uint32_t kPi[kPWords + 4 * kSBoxWords] = {
#include "password/blowfish_pi.inc"
};

constexpr std::uint32_t kMagic[kMagicWords] = {0x4f727068, 0x65616e42, 0x65686f6c,
                                               0x64657253, 0x63727944, 0x6f756274};

// One lane's cipher state.
struct State {
  std::uint32_t p[kPWords];
  std::uint32_t s[4][kSBoxWords];
};

// A lane's inputs as the schedule uses them: the key and the salt each as
// the 18 words their bytes give when cycled, and the salt's own 4 words.
struct Words {
  std::uint32_t key[kPWords];
  std::uint32_t salt_key[kPWords];
  std::uint32_t salt[kSaltWords];
};

std::uint32_t LoadBigEndian(const std::uint8_t* b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The 18 words of `bytes` repeated from its start as often as needed.
void CycleWords(const std::uint8_t* bytes, std::size_t size, std::uint32_t (&out)[kPWords]) {
  std::size_t pos = 0;
  for (std::uint32_t& word : out) {
    std::uint32_t w = 0;
    for (int k = 0; k < 4; ++k) {
      w = (w << 8) | bytes[pos];
      pos = (pos + 1) % size;
    }
    word = w;
  }
}

void PrepareLane(const EksLane& lane, State& state, Words& words) {
  std::uint8_t key[kMaxPasswordBytes];
  const std::size_t used = std::min(lane.password.size(), kMaxPasswordBytes);
  std::copy_n(lane.password.begin(), used, key);
  if (used < kMaxPasswordBytes) key[used] = 0;
  CycleWords(key, std::min(lane.password.size() + 1, kMaxPasswordBytes), words.key);
  Botan::secure_scrub_memory(key, sizeof key);
  CycleWords(lane.salt.data(), kSaltBytes, words.salt_key);
  for (std::size_t i = 0; i < kSaltWords; ++i) words.salt[i] = LoadBigEndian(&lane.salt[4 * i]);
  std::copy_n(kPi, kPWords, state.p);
  for (std::size_t b = 0; b < 4; ++b)
    std::copy_n(kPi + kPWords + b * kSBoxWords, kSBoxWords, state.s[b]);
}

[[gnu::always_inline]] inline std::uint32_t F(const State& st, std::uint32_t x) {
  return ((st.s[0][x >> 24] + st.s[1][(x >> 16) & 0xff]) ^ st.s[2][(x >> 8) & 0xff]) +
         st.s[3][x & 0xff];
}

// Encrypts the block (l[i], r[i]) under lane i's state, for every lane, one
// Feistel round of all lanes after another. Every loop over the lanes here
// and in the callers is unrolled by pragma: left to itself, g++ -O2 keeps
// l and r in memory, which puts a store and a load into every lane's chain.
template <std::size_t N>
[[gnu::always_inline]] inline void Encrypt(const State* st, std::uint32_t* l, std::uint32_t* r) {
#pragma GCC unroll 8
  for (std::size_t round = 0; round < 16; round += 2) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) {
      l[i] ^= st[i].p[round];
      r[i] ^= F(st[i], l[i]);
    }
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) {
      r[i] ^= st[i].p[round + 1];
      l[i] ^= F(st[i], r[i]);
    }
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t t = l[i] ^ st[i].p[16];
    l[i] = r[i] ^ st[i].p[17];
    r[i] = t;
  }
}

// Advances each lane's running block: XORs in the lane's salt words at
// `salt_at` and `salt_at + 1` when `kSalted`, then encrypts it.
template <std::size_t N, bool kSalted>
[[gnu::always_inline]] inline void NextBlock(const State* st, const Words* words,
                                             std::size_t salt_at, std::uint32_t* l,
                                             std::uint32_t* r) {
  if constexpr (kSalted) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) {
      l[i] ^= words[i].salt[salt_at];
      r[i] ^= words[i].salt[salt_at + 1];
    }
  }
  Encrypt<N>(st, l, r);
}

// Blowfish's key expansion of each lane: XORs the lane's words `key` into
// the P-array, then replaces the P-array and the S-boxes, two words at a
// time, by the successive encryptions of a running block. When `kSalted`,
// the salt words, cycled, are XORed into the block before each encryption.
template <std::size_t N, bool kSalted>
void ExpandKey(State* st, const Words* words, const std::uint32_t (Words::*key)[kPWords]) {
#pragma GCC unroll 4
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < kPWords; ++j) st[i].p[j] ^= (words[i].*key)[j];
  }
  std::uint32_t l[N] = {};
  std::uint32_t r[N] = {};
  for (std::size_t j = 0; j < kPWords; j += 2) {
    NextBlock<N, kSalted>(st, words, j % kSaltWords, l, r);
#pragma GCC unroll 4
    for (std::size_t i = 0; i < N; ++i) st[i].p[j] = l[i], st[i].p[j + 1] = r[i];
  }
  for (std::size_t table = 0; table < 4; ++table) {
    for (std::size_t j = 0; j < kSBoxWords; j += 2) {
      NextBlock<N, kSalted>(st, words, (kPWords + j) % kSaltWords, l, r);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < N; ++i) st[i].s[table][j] = l[i], st[i].s[table][j + 1] = r[i];
    }
  }
}

// Encrypts the magic text 64 times under each lane's state and writes the
// bytes, big-endian, to the lane's digest.
template <std::size_t N>
void EncryptMagic(const State* st, std::span<EksDigest, N> digests) {
  std::uint32_t text[N][kMagicWords];
  for (auto& t : text) std::copy_n(kMagic, kMagicWords, t);
  for (int n = 0; n < kMagicEncryptions; ++n) {
    for (std::size_t b = 0; b < kMagicWords; b += 2) {
      std::uint32_t l[N];
      std::uint32_t r[N];
#pragma GCC unroll 4
      for (std::size_t i = 0; i < N; ++i) l[i] = text[i][b], r[i] = text[i][b + 1];
      Encrypt<N>(st, l, r);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < N; ++i) text[i][b] = l[i], text[i][b + 1] = r[i];
    }
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t w = 0; w < kMagicWords; ++w) {
      for (int k = 0; k < 4; ++k) {
        digests[i][4 * w + k] = static_cast<std::uint8_t>(text[i][w] >> (24 - 8 * k));
      }
    }
  }
  Botan::secure_scrub_memory(text, sizeof text);
}

}  // namespace

template <std::size_t N>
base::Status EksBlowfishHash(int cost, std::span<const EksLane, N> lanes,
                             std::span<EksDigest, N> digests) {
  static_assert(N >= 1 && N <= kMaxLanes);
  if (cost < kMinCost || cost > kMaxCost) {
    return base::Fail("bcrypt: cost " + std::to_string(cost) + " is outside the range " +
                      std::to_string(kMinCost) + " to " + std::to_string(kMaxCost));
  }
  State states[N];
  Words words[N];
#pragma GCC unroll 4
  for (std::size_t i = 0; i < N; ++i) PrepareLane(lanes[i], states[i], words[i]);
  ExpandKey<N, true>(states, words, &Words::key);
  for (std::uint64_t k = 0, rounds = std::uint64_t{1} << cost; k < rounds; ++k) {
    ExpandKey<N, false>(states, words, &Words::key);
    ExpandKey<N, false>(states, words, &Words::salt_key);
  }
  EncryptMagic<N>(states, digests);
  Botan::secure_scrub_memory(states, sizeof states);
  Botan::secure_scrub_memory(words, sizeof words);
  return {};
}

template base::Status EksBlowfishHash<1>(int, std::span<const EksLane, 1>, std::span<EksDigest, 1>);
template base::Status EksBlowfishHash<2>(int, std::span<const EksLane, 2>, std::span<EksDigest, 2>);
template base::Status EksBlowfishHash<3>(int, std::span<const EksLane, 3>, std::span<EksDigest, 3>);
template base::Status EksBlowfishHash<4>(int, std::span<const EksLane, 4>, std::span<EksDigest, 4>);

}  // namespace tallyport::password
