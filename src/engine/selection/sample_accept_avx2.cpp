// The in-order sampling's acceptance test in 8 AVX2 lanes. Built with the AVX2 flags on this file
// only; nothing here is called unless the CPU choice has avx2.
#include "engine/selection/sample_accept.h"

#if defined(CS_WITH_SAMPLE_AVX2)
#include <immintrin.h>

namespace cs::selection::detail {
namespace {

inline void prefetch(const void* address) noexcept { __builtin_prefetch(address); }

// In order, a pair's candidates `values` (32, or 64 with 8-bit random values) are tested eight at a
// time. First their indices are clamped to `last` (the last validator with a balance) into `index`,
// and the balances' loads are started, one pair ahead of the test: the balances are scattered over
// the registry, and come from the outer caches. Returns false when a candidate has no balance; the
// caller then tests the pair one candidate at a time, refusing it in its turn.
template <bool SixteenBit>
bool prepare_avx2(const std::uint32_t* values, const std::uint16_t* balance, std::uint32_t last,
                  std::uint32_t* index) noexcept {
  constexpr int kVectors = SixteenBit ? 4 : 8;
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(last));
  __m256i all_in = _mm256_set1_epi32(-1);
  for (int j = 0; j < kVectors; ++j) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * j));
    const __m256i clamped = _mm256_min_epu32(v, limit);
    all_in = _mm256_and_si256(all_in, _mm256_cmpeq_epi32(clamped, v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(index + 8 * j), clamped);
  }
  for (int j = 0; j < 8 * kVectors; ++j) prefetch(balance + index[j]);
  return _mm256_movemask_ps(_mm256_castsi256_ps(all_in)) == 0xff;
}

// Then, once the digests are there: kMax * b >= r * q, compared as unsigned 32-bit numbers, which
// is exact while 0 <= q <= (2^32 - 1) / kMax; the accepted candidates as bits. The balances are
// loaded one by one (AVX2's gather is slower here, about 150 us against 130 us for a payload
// timeliness committee).
template <bool SixteenBit>
std::uint64_t accepted_avx2(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                            std::uint32_t q) noexcept {
  constexpr int kVectors = SixteenBit ? 4 : 8;
  const __m256i quotient = _mm256_set1_epi32(static_cast<int>(q));
  std::uint64_t mask = 0;
  for (int j = 0; j < kVectors; ++j) {
    const std::uint32_t* at = index + 8 * j;
    const __m256i b = _mm256_setr_epi32(balance[at[0]], balance[at[1]], balance[at[2]], balance[at[3]], balance[at[4]],
                                        balance[at[5]], balance[at[6]], balance[at[7]]);
    __m256i weighted, r;
    if constexpr (SixteenBit) {
      weighted = _mm256_sub_epi32(_mm256_slli_epi32(b, 16), b);
      r = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digest + 16 * j)));
    } else {
      weighted = _mm256_sub_epi32(_mm256_slli_epi32(b, 8), b);
      r = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(digest + 8 * j)));
    }
    const __m256i threshold = _mm256_mullo_epi32(r, quotient);
    const __m256i accept = _mm256_cmpeq_epi32(_mm256_max_epu32(weighted, threshold), weighted);
    mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(accept))))
            << (8 * j);
  }
  return mask;
}

}  // namespace

AcceptTest accept_test_avx2() noexcept {
  return {"avx2", {prepare_avx2<true>, accepted_avx2<true>}, {prepare_avx2<false>, accepted_avx2<false>}};
}

}  // namespace cs::selection::detail
#endif
