// The baseline build runs on any arm64 CPU: only the function below may use the SHA-2 instructions,
// and the dispatcher calls it only when the CPU reports them.
#include <arm_neon.h>

#include <cstdint>

// The whole file targets SHA-2: the build gives it -march=armv8-a+crypto on its own (it includes no
// shared inline code), a flag GCC and Clang both take; Apple's default arm64 target has SHA-2 already.
#if !defined(__ARM_FEATURE_SHA2) && !defined(__ARM_FEATURE_CRYPTO)
#error "compile this file with -march=armv8-a+crypto"
#endif

namespace cs::hash::detail {

namespace {

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

alignas(16) constexpr std::uint32_t kInit[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

}  // namespace

void compress_arm_sha2(const std::uint8_t* block, std::uint8_t* out) noexcept {
  const uint32x4_t init_abcd = vld1q_u32(kInit);
  const uint32x4_t init_efgh = vld1q_u32(kInit + 4);

  // msg[j % 4] holds schedule words 4j..4j+3.
  uint32x4_t msg[4];
  for (int j = 0; j < 4; ++j) msg[j] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(block + 16 * j)));

  uint32x4_t abcd = init_abcd;
  uint32x4_t efgh = init_efgh;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const uint32x4_t wk = vaddq_u32(msg[i % 4], vld1q_u32(kRound + 4 * i));
    if (i < 12) {
      msg[i % 4] = vsha256su1q_u32(vsha256su0q_u32(msg[i % 4], msg[(i + 1) % 4]), msg[(i + 2) % 4],
                                   msg[(i + 3) % 4]);
    }
    const uint32x4_t prev_abcd = abcd;
    abcd = vsha256hq_u32(abcd, efgh, wk);
    efgh = vsha256h2q_u32(efgh, prev_abcd, wk);
  }

  vst1q_u8(out, vrev32q_u8(vreinterpretq_u8_u32(vaddq_u32(abcd, init_abcd))));
  vst1q_u8(out + 16, vrev32q_u8(vreinterpretq_u8_u32(vaddq_u32(efgh, init_efgh))));
}

}  // namespace cs::hash::detail
