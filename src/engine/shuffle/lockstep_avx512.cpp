// The lockstep pass in 16 lanes with AVX-512 gathers. Built with the AVX-512 flags on this file
// only; nothing here is called unless the CPU reports AVX-512 F/BW/DQ/VL.
#include "engine/shuffle/lockstep.h"

#if defined(CS_WITH_LOCKSTEP_AVX512)
#include <immintrin.h>

namespace cs::shuffle::detail {
namespace {

// Lanes where k is set: x moves on where the decision bit is set and (checked) the digest is
// present; lanes whose digest is absent are appended to `pending`.
template <int kLayout, bool kChecked>
inline std::size_t lanes16(std::uint32_t* x, std::uint32_t first, __mmask16 k, const LockstepRound& round,
                           std::uint32_t* pending, std::size_t left) noexcept {
  // The same pivot and n go to all 16 lanes. The compares and maximum below are unsigned, so
  // values from 2^31 up order correctly.
  const __m512i pivot = _mm512_set1_epi32(static_cast<int>(round.pivot));
  const __m512i n = _mm512_set1_epi32(static_cast<int>(round.n));
  // Lanes outside k load as zero and their memory is not touched, so a tail never reads past the
  // end of x.
  const __m512i at = _mm512_maskz_loadu_epi32(k, x + first);
  const __m512i diff = _mm512_sub_epi32(pivot, at);
  // Computes pivot - x modulo n without a division: where x is above the pivot the subtraction
  // wraps, and adding n brings it back. With pivot 5 and n 12, x = 9 gives -4 + 12 = 8, while x =
  // 3 gives 2 directly.
  const __m512i flip = _mm512_mask_add_epi32(diff, _mm512_cmpgt_epu32_mask(at, pivot), diff, n);
  // Both members of a pair look up the same position, the larger one, so they get the same
  // decision bit and swap or stay together.
  const __m512i position = _mm512_max_epu32(at, flip);
  // The digest dword of the position within its page, and its block within the page.
  const __m512i word = _mm512_and_si512(_mm512_srli_epi32(position, 5), _mm512_set1_epi32(0x7ff));
  // Position 70000 is 4464 within page 1: block 17, dword 139, bit 16, with its presence byte 18
  // bytes below the digests.
  const __m512i block = _mm512_and_si512(_mm512_srli_epi32(position, 8), _mm512_set1_epi32(0xff));
  __m512i words, presence = _mm512_setzero_si512();
  if constexpr (kLayout == 0) {
    const auto* page = static_cast<const std::uint64_t* const*>(round.pages)[0];
    words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), k, word, page, 4);
    // Flipping all bits of block gives -block - 1, the signed byte offset of its presence byte: -1
    // for block 0, -18 for block 17.
    if constexpr (kChecked) {
      // Four bytes from the presence byte up (the lowest of them is the byte; the rest lie below
      // the next blocks' bytes or in the digests, inside the page).
      presence = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), k, _mm512_xor_si512(block, _mm512_set1_epi32(-1)),
                                             page, 1);
    }
  } else if constexpr (kLayout == 3) {
    // Page offsets from one base: from a register for up to 16 pages, else gathered.
    const __m512i slot = _mm512_srli_epi32(position, 16);
    // The permute looks only at the low four bits of slot, enough because slots stay below
    // page_count here. The load mask keeps it within the offsets given: 3 pages give 0b111.
    const __m512i offset =
        round.page_count <= 16
            ? _mm512_permutexvar_epi32(
                  slot, _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << round.page_count) - 1), round.offsets))
            : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), k, slot, round.offsets, 4);
    // The signed 32-bit sum cannot overflow: offsets stay 2^16 short of the limits, while a dword
    // adds at most 8188 and a presence byte subtracts at most 256.
    words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), k, _mm512_add_epi32(offset, _mm512_slli_epi32(word, 2)),
                                        round.base, 1);
    if constexpr (kChecked) {
      presence = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), k,
                                             _mm512_add_epi32(offset, _mm512_xor_si512(block, _mm512_set1_epi32(-1))),
                                             round.base, 1);
    }
  } else {
    // Page pointers are 64 bits wide, so a register holds only eight; each half of the lanes is
    // looked up by itself and the results are joined in lane order.
    __m256i half_words[2], half_presence[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int h = 0; h < 2; ++h) {
      // In a tail of eight lanes or fewer the upper half's mask is zero, and its gathers read
      // nothing.
      const __mmask8 kh = static_cast<__mmask8>(k >> (8 * h));
      const __m256i half = h == 0 ? _mm512_castsi512_si256(position) : _mm512_extracti64x4_epi64(position, 1);
      __m512i page;
      if constexpr (kLayout == 1) {
        page = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), kh, _mm256_srli_epi32(half, 16), round.pages, 8);
      } else {
        // Position 0x01020304 takes directory 1, then page slot 2, then dword 24 and bit 4 of that
        // page.
        const __m512i dir =
            _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), kh, _mm256_srli_epi32(half, 24), round.pages, 8);
        const __m512i slot = _mm512_slli_epi64(
            _mm512_cvtepu32_epi64(_mm256_and_si256(_mm256_srli_epi32(half, 16), _mm256_set1_epi32(0xff))), 3);
        // The lanes already hold complete addresses, hence the null base and the scale of 1. The
        // same goes for the gathers below.
        page = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), kh, _mm512_add_epi64(dir, slot), nullptr, 1);
      }
      const __m256i half_word = h == 0 ? _mm512_castsi512_si256(word) : _mm512_extracti64x4_epi64(word, 1);
      const __m512i address = _mm512_add_epi64(page, _mm512_slli_epi64(_mm512_cvtepu32_epi64(half_word), 2));
      half_words[h] = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), kh, address, nullptr, 1);
      if constexpr (kChecked) {
        const __m256i half_block = h == 0 ? _mm512_castsi512_si256(block) : _mm512_extracti64x4_epi64(block, 1);
        // Subtracts block + 1 in 64 bits, since block was widened without a sign.
        const __m512i at_presence =
            _mm512_sub_epi64(page, _mm512_add_epi64(_mm512_cvtepu32_epi64(half_block), _mm512_set1_epi64(1)));
        half_presence[h] = _mm512_mask_i64gather_epi32(_mm256_setzero_si256(), kh, at_presence, nullptr, 1);
      }
    }
    words = _mm512_inserti64x4(_mm512_castsi256_si512(half_words[0]), half_words[1], 1);
    if constexpr (kChecked)
      presence = _mm512_inserti64x4(_mm512_castsi256_si512(half_presence[0]), half_presence[1], 1);
  }
  const __m512i bits = _mm512_srlv_epi32(words, _mm512_and_si512(position, _mm512_set1_epi32(31)));
  __mmask16 take = _mm512_test_epi32_mask(bits, _mm512_set1_epi32(1)) & k;
  if constexpr (kChecked) {
    // Only the lowest gathered byte counts; the other three belong to neighbours.
    const __mmask16 have = _mm512_test_epi32_mask(presence, _mm512_set1_epi32(0xff));
    take &= have;
    // Lanes outside k gathered zero and would look absent, so k has to mask them out again.
    const __mmask16 lack = k & static_cast<__mmask16>(~have);
    const __m512i lanes = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first)),
                                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    // Writes just the absent lanes' numbers, packed and ascending: with first = 16, lanes 2 and 5
    // append 18 and 21, and left grows by 2.
    _mm512_mask_compressstoreu_epi32(pending + left, lack, lanes);
    left += static_cast<std::size_t>(__builtin_popcount(lack));
  }
  // Absent lanes were cleared from take, so they store their old x back and can be retried from
  // it.
  _mm512_mask_storeu_epi32(x + first, k, _mm512_mask_mov_epi32(at, take, flip));
  return left;
}

template <int kLayout, bool kChecked>
std::size_t pass(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  std::size_t left = 0;
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    left = lanes16<kLayout, kChecked>(x, static_cast<std::uint32_t>(i), 0xffff, round, pending, left);
  }
  if (i < count) {
    // The tail has 1 to 15 lanes: a count of 37 makes two full steps, then k = 0x1f for the last
    // five.
    const auto k = static_cast<__mmask16>((1u << (count - i)) - 1);
    left = lanes16<kLayout, kChecked>(x, static_cast<std::uint32_t>(i), k, round, pending, left);
  }
  return left;
}

template <int kLayout>
std::size_t pass_of(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  // Settles `checked` once per pass, so the lanes carry no run-time test for it.
  return round.checked ? pass<kLayout, true>(x, count, round, pending) : pass<kLayout, false>(x, count, round, pending);
}

}  // namespace

std::size_t lockstep_avx512(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                            std::uint32_t* pending) noexcept {
  switch (round.layout) {
    case 0: return pass_of<0>(x, count, round, pending);
    case 1:
      // 3 is not a layout a round can carry; it selects the offset form of layout 1, which avoids
      // gathering 64-bit page pointers.
      return round.offsets != nullptr ? pass_of<3>(x, count, round, pending) : pass_of<1>(x, count, round, pending);
    default: return pass_of<2>(x, count, round, pending);
  }
}

}  // namespace cs::shuffle::detail
#endif
