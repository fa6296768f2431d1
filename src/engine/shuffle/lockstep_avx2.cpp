// The lockstep pass in 8 lanes with AVX2 gathers. Built with the AVX2 flags on this file only;
// nothing here is called unless the CPU reports AVX2. Rounds whose pages need 64-bit addresses
// (no page offsets given, or two levels) take the portable pass.
#include "engine/shuffle/lockstep.h"

#if defined(CS_WITH_LOCKSTEP_AVX2)
#include <immintrin.h>

namespace cs::shuffle::detail {
namespace {

// Lanes first..first+7: x moves on where the decision bit is set and (checked) the digest is
// present; lanes whose digest is absent are appended to `pending`.
template <bool kOffsets, bool kChecked>
inline std::size_t lanes8(std::uint32_t* x, std::uint32_t first, const LockstepRound& round, const std::uint8_t* base,
                          std::uint32_t* pending, std::size_t left) noexcept {
  const __m256i pivot = _mm256_set1_epi32(static_cast<int>(round.pivot));
  const __m256i n = _mm256_set1_epi32(static_cast<int>(round.n));
  const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + first));
  // at > pivot, unsigned, as a signed comparison of both with the top bit flipped.
  const __m256i above = _mm256_cmpgt_epi32(_mm256_xor_si256(at, sign), _mm256_xor_si256(pivot, sign));
  const __m256i flip = _mm256_add_epi32(_mm256_sub_epi32(pivot, at), _mm256_and_si256(above, n));
  const __m256i position = _mm256_max_epu32(at, flip);
  const __m256i word = _mm256_and_si256(_mm256_srli_epi32(position, 5), _mm256_set1_epi32(0x7ff));
  const __m256i block = _mm256_and_si256(_mm256_srli_epi32(position, 8), _mm256_set1_epi32(0xff));
  __m256i offset = _mm256_setzero_si256();
  if constexpr (kOffsets) {
    offset = _mm256_i32gather_epi32(reinterpret_cast<const int*>(round.offsets), _mm256_srli_epi32(position, 16), 4);
  }
  const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base),
                                               _mm256_add_epi32(offset, _mm256_slli_epi32(word, 2)), 1);
  const __m256i bits = _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_and_si256(position, _mm256_set1_epi32(31))),
                                        _mm256_set1_epi32(1));
  __m256i take = _mm256_cmpeq_epi32(bits, _mm256_set1_epi32(1));
  if constexpr (kChecked) {
    // Four bytes from the presence byte up; the lowest is the byte.
    const __m256i presence =
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(base),
                               _mm256_add_epi32(offset, _mm256_xor_si256(block, _mm256_set1_epi32(-1))), 1);
    const __m256i lack =
        _mm256_cmpeq_epi32(_mm256_and_si256(presence, _mm256_set1_epi32(0xff)), _mm256_setzero_si256());
    take = _mm256_andnot_si256(lack, take);
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lack)));
    while (mask != 0) {
      pending[left++] = first + static_cast<std::uint32_t>(__builtin_ctz(mask));
      mask &= mask - 1;
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + first), _mm256_blendv_epi8(at, flip, take));
  return left;
}

template <bool kOffsets, bool kChecked>
std::size_t pass(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  const auto* base =
      kOffsets ? round.base
               : reinterpret_cast<const std::uint8_t*>(static_cast<const std::uint64_t* const*>(round.pages)[0]);
  std::size_t left = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    left = lanes8<kOffsets, kChecked>(x, static_cast<std::uint32_t>(i), round, base, pending, left);
  }
  if (i < count) {
    // The last few lanes in the portable pass, their numbers moved on to where they sit.
    const std::size_t tail = lockstep_portable(x + i, count - i, round, pending + left);
    for (std::size_t p = 0; p < tail; ++p) pending[left + p] += static_cast<std::uint32_t>(i);
    left += tail;
  }
  return left;
}

}  // namespace

std::size_t lockstep_avx2(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                          std::uint32_t* pending) noexcept {
  if (round.layout == 0) {
    return round.checked ? pass<false, true>(x, count, round, pending) : pass<false, false>(x, count, round, pending);
  }
  if (round.layout == 1 && round.offsets != nullptr) {
    return round.checked ? pass<true, true>(x, count, round, pending) : pass<true, false>(x, count, round, pending);
  }
  return lockstep_portable(x, count, round, pending);
}

}  // namespace cs::shuffle::detail
#endif
