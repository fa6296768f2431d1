// The pair-at-a-time acceptance test in NEON, which every arm64 CPU has (the arm64 build's
// baseline, as for the lockstep pass): the weighted balances, the thresholds and their comparison
// four candidates at a time. NEON has no gather, so each group of four balances is read by scalar
// loads put together in a general register, which one move takes to the vector unit, where the
// widening multiply reads it as it is; the comparisons are narrowed to one byte a candidate and
// summed pairwise into the mask, since NEON has no move of a vector's sign bits either.
#include "engine/selection/sample_accept.h"

#include "engine/cpu/cpu.h"

#if defined(CS_WITH_SAMPLE_NEON)
#include <arm_neon.h>

#include <algorithm>
#endif

namespace cs::selection {

#if defined(CS_WITH_SAMPLE_NEON)
namespace {

// The balances of four candidates as four 16-bit lanes.
inline uint16x4_t balances_of(const std::uint32_t* at, const std::uint16_t* balance) noexcept {
  return vcreate_u16(std::uint64_t{balance[at[0]]} | std::uint64_t{balance[at[1]]} << 16 |
                     std::uint64_t{balance[at[2]]} << 32 | std::uint64_t{balance[at[3]]} << 48);
}

// Eight candidates' random values as eight 16-bit lanes: 16-bit little-endian values, or bytes.
template <bool SixteenBit>
inline uint16x8_t randoms_of(const std::uint8_t* digest) noexcept {
  if constexpr (SixteenBit) {
    return vreinterpretq_u16_u8(vld1q_u8(digest));
  } else {
    return vmovl_u8(vld1_u8(digest));
  }
}

// All ones in the 16-bit lane of each of eight candidates accepted.
template <bool SixteenBit>
inline uint16x8_t accepted_eight(const std::uint32_t* at, const std::uint16_t* balance, const std::uint8_t* digest,
                                 uint32x4_t quotient) noexcept {
  const uint16x4_t max_random = vdup_n_u16(static_cast<std::uint16_t>(kMaxRandom<SixteenBit>));
  const uint16x8_t r = randoms_of<SixteenBit>(digest);
  const uint32x4_t low =
      vcgeq_u32(vmull_u16(balances_of(at, balance), max_random), vmulq_u32(vmovl_u16(vget_low_u16(r)), quotient));
  const uint32x4_t high =
      vcgeq_u32(vmull_u16(balances_of(at + 4, balance), max_random), vmulq_u32(vmovl_high_u16(r), quotient));
  return vuzp1q_u16(vreinterpretq_u16_u32(low), vreinterpretq_u16_u32(high));
}

}  // namespace

template <bool SixteenBit>
bool prepare_neon(const std::uint32_t* values, const std::uint16_t* balance, std::uint32_t last,
                  std::uint32_t* index) noexcept {
  const uint32x4_t limit = vdupq_n_u32(last);
  uint32x4_t all_in = vdupq_n_u32(0xffffffffu);
  // The balances' addresses come from the clamped indices' vector, two indices a move: loads of
  // the indices just stored would take the load unit's turns from the prefetches. Unrolled, the
  // whole step is straight-line code, as the test after it is.
#pragma GCC unroll 16
  for (int j = 0; j < kPairCandidates<SixteenBit>; j += 4) {
    const uint32x4_t v = vld1q_u32(values + j);
    all_in = vandq_u32(all_in, vcleq_u32(v, limit));
    const uint32x4_t clamped = vminq_u32(v, limit);
    vst1q_u32(index + j, clamped);
    const uint64x2_t two = vreinterpretq_u64_u32(clamped);
    const std::uint64_t first = vgetq_lane_u64(two, 0), second = vgetq_lane_u64(two, 1);
    __builtin_prefetch(balance + static_cast<std::uint32_t>(first));
    __builtin_prefetch(balance + (first >> 32));
    __builtin_prefetch(balance + static_cast<std::uint32_t>(second));
    __builtin_prefetch(balance + (second >> 32));
  }
  return vminvq_u32(all_in) != 0;
}

template <bool SixteenBit>
std::uint64_t accepted_neon(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                            std::uint32_t q) noexcept {
  constexpr int kGroups = kPairCandidates<SixteenBit> / 16;
  constexpr int kBytesPerEight = SixteenBit ? 16 : 8;
  const uint32x4_t quotient = vdupq_n_u32(q);
  // Each candidate's bit within its byte of the mask.
  const uint8x16_t bit = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t bits[kGroups];
  // Unrolled: GCC 12 keeps the four groups of 8-bit values a loop, which takes the bits through
  // the stack.
#pragma GCC unroll 4
  for (int g = 0; g < kGroups; ++g) {
    const std::uint32_t* at = index + 16 * g;
    const std::uint8_t* random = digest + 2 * kBytesPerEight * g;
    const uint16x8_t first = accepted_eight<SixteenBit>(at, balance, random, quotient);
    const uint16x8_t second = accepted_eight<SixteenBit>(at + 8, balance, random + kBytesPerEight, quotient);
    bits[g] = vandq_u8(vuzp1q_u8(vreinterpretq_u8_u16(first), vreinterpretq_u8_u16(second)), bit);
  }
  // Pairwise sums of the bytes: after three (two groups) or four (four groups) rounds, byte k holds
  // the bits of candidates 8k to 8k + 7.
  if constexpr (SixteenBit) {
    uint8x16_t sum = vpaddq_u8(bits[0], bits[1]);
    sum = vpaddq_u8(sum, sum);
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u32(vreinterpretq_u32_u8(sum), 0);
  } else {
    uint8x16_t sum = vpaddq_u8(vpaddq_u8(bits[0], bits[1]), vpaddq_u8(bits[2], bits[3]));
    sum = vpaddq_u8(sum, sum);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
  }
}

template bool prepare_neon<true>(const std::uint32_t*, const std::uint16_t*, std::uint32_t, std::uint32_t*) noexcept;
template bool prepare_neon<false>(const std::uint32_t*, const std::uint16_t*, std::uint32_t, std::uint32_t*) noexcept;
template std::uint64_t accepted_neon<true>(const std::uint32_t*, const std::uint16_t*, const std::uint8_t*,
                                           std::uint32_t) noexcept;
template std::uint64_t accepted_neon<false>(const std::uint32_t*, const std::uint16_t*, const std::uint8_t*,
                                            std::uint32_t) noexcept;

namespace {

// One pair of a width against the portable form: indices clamped or not, balances at the quotient
// and random values at the largest (candidates exactly at the limit) among others.
template <bool SixteenBit>
bool neon_agrees() noexcept {
  constexpr int kCount = kPairCandidates<SixteenBit>;
  constexpr std::uint32_t kQ = 2048;
  constexpr std::uint32_t kBalances = 48;
  std::uint16_t balance[kBalances];
  for (std::uint32_t i = 0; i < kBalances; ++i) balance[i] = static_cast<std::uint16_t>(i % 3 == 0 ? kQ : i * 977 % kQ);
  std::uint8_t digest[64];
  for (int i = 0; i < 64; ++i) digest[i] = static_cast<std::uint8_t>(i / 2 % 4 == 0 ? 0xff : i * 73 + 11);
  std::uint32_t values[kCount], index[kCount], want_index[kCount];
  for (int j = 0; j < kCount; ++j) values[j] = static_cast<std::uint32_t>(j * 7 % kBalances);
  for (const std::uint32_t last : {kBalances - 1, 40u}) {
    const bool in_range = prepare_neon<SixteenBit>(values, balance, last, index);
    if (in_range != prepare_portable<SixteenBit>(values, balance, last, want_index) ||
        !std::equal(index, index + kCount, want_index)) {
      return false;
    }
    std::uint64_t mask = accepted_neon<SixteenBit>(index, balance, digest, kQ);
    if (cpu::self_test_fails_for_tests("neon", "sampler")) mask ^= 1;
    if (mask != accepted_portable<SixteenBit>(want_index, balance, digest, kQ)) return false;
  }
  return true;
}

}  // namespace

namespace detail {
AcceptTest accept_test_neon() noexcept {
  return {"neon", {prepare_neon<true>, accepted_neon<true>}, {prepare_neon<false>, accepted_neon<false>}};
}
}  // namespace detail

bool accept_neon_built() noexcept { return true; }
bool accept_neon_self_test() noexcept { return neon_agrees<true>() && neon_agrees<false>(); }
#else
bool accept_neon_built() noexcept { return false; }
bool accept_neon_self_test() noexcept { return false; }
#endif

}  // namespace cs::selection
