// The 16-lane exchange walk, built with the AVX-512 F flags on this file only; nothing here is
// called unless the CPU choice has avx512. Walks too short for its aligned steps take the 8-lane
// walk, built here with the same flags.
#include "engine/shuffle/exchange_walk.h"

#if defined(CS_WITH_WALK_AVX512)
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/shuffle/exchange_walk_lanes.h"

namespace cs::shuffle::detail {
namespace {

struct AlignedHighRuns {
  __m512i prev;     // the block the last step read below its run, lanes 0..r still unwalked
  __m512i pending;  // the last step's high run, reversed; its lanes r+1..15 go into `block`
  std::uint32_t* low;
  std::uint32_t* block;  // the high block the next step completes
  const std::uint8_t* window_at;
};

// `next` is the block below w.block, `x` the low run at w.low, read by the caller.
__attribute__((always_inline)) inline void aligned_step(AlignedHighRuns& w, __mmask16 store_mask, __m512i next,
                                                        __m512i x, __m512i gather, __m512i gather_swapped,
                                                        __m512i lane_bits) noexcept {
  const __m512i y = _mm512_permutex2var_epi32(w.prev, gather, next);
  std::uint32_t window;
  std::memcpy(&window, w.window_at, sizeof window);
  const __mmask16 k = _mm512_test_epi32_mask(_mm512_set1_epi32(static_cast<int>(window)), lane_bits);
  _mm512_store_si512(w.low, _mm512_mask_blend_epi32(k, x, y));
  const __m512i y_out = _mm512_mask_blend_epi32(k, y, x);
  // The block is complete: lanes 0..r from this step, r+1..15 from the last one.
  _mm512_mask_store_epi32(w.block, store_mask, _mm512_permutex2var_epi32(w.pending, gather_swapped, y_out));
  w.pending = y_out;
  w.prev = next;
  w.block -= 16;
  w.low += 16;
  w.window_at -= 2;
}

// A whole step after the first: its blocks are read here.
__attribute__((always_inline)) inline void next_aligned_step(AlignedHighRuns& w, __m512i gather, __m512i gather_swapped,
                                                             __m512i lane_bits) noexcept {
  aligned_step(w, 0xffff, _mm512_load_si512(w.block - 16), _mm512_load_si512(w.low), gather, gather_swapped, lane_bits);
}

// Up to 16 pairs (low[j], high[-j]), j < c, in one step of unaligned masked loads and stores. The
// pairs of a walk are distinct positions, so no lane the step uses is in both runs, however close
// the runs are; lanes past c are neither read nor written.
__attribute__((always_inline)) inline void masked_step(std::uint32_t* low, std::uint32_t* high, std::uint32_t top,
                                                       std::uint32_t c, const std::uint8_t* bits,
                                                       __m512i iota) noexcept {
  const auto lanes = static_cast<__mmask16>((1u << c) - 1);
  // The high run is read from the 16 indices ending at high, lanes 16 - c..15 of them.
  const auto high_lanes = static_cast<__mmask16>(0xffff0000u >> c);
  // Lanes below 16 - c may lie before the list, where pointer arithmetic is undefined: the address
  // is made as an integer, and the masked load and store never touch those lanes.
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is formed on purpose, see above.
  const auto high_base = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uintptr_t>(high) - 15 * 4);
  const __m512i reverse = _mm512_sub_epi32(_mm512_set1_epi32(15), iota);
  const __m512i x = _mm512_maskz_loadu_epi32(lanes, low);
  const __m512i y = _mm512_permutexvar_epi32(reverse, _mm512_maskz_loadu_epi32(high_lanes, high_base));
  // Lane j takes bit top - j: bit 15 - j of the window at the byte of bit top - 15 (shifted by its
  // place in that byte), or bit top - j of the first window when top < 15 (a shift past the lane
  // leaves no bit, and those lanes are past c).
  const std::uint8_t* at = top >= 15 ? bits + ((top - 15) >> 3) : bits;
  const std::uint32_t first = top >= 15 ? 15 + ((top - 15) & 7) : top;
  std::uint32_t window;
  std::memcpy(&window, at, sizeof window);
  const __m512i lane_bits =
      _mm512_sllv_epi32(_mm512_set1_epi32(1), _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(first)), iota));
  const __mmask16 k = _mm512_mask_test_epi32_mask(lanes, _mm512_set1_epi32(static_cast<int>(window)), lane_bits);
  _mm512_mask_storeu_epi32(low, k, y);
  _mm512_mask_storeu_epi32(high_base, high_lanes, _mm512_permutexvar_epi32(reverse, _mm512_mask_blend_epi32(k, y, x)));
}

}  // namespace

// Sixteen pairs at a time, every load and store on a whole cache line. A few pairs one at a time
// first put the low runs on line boundaries; the high runs, which move the other way, are then
// read and written as aligned blocks: the high run of a step is the top of the block the last step
// read and the bottom of one new block, put together (and reversed to meet the low run) by one
// two-source permute, and a block is written once both steps that end in it are done. The mask
// comes from a broadcast of the bit window tested against one bit per lane, which stays in the
// vector unit (a move from a general register into a mask register held this loop back).
void exchange_walk_16(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                      std::uint32_t gap, const std::uint8_t* bits) noexcept {
  if (count < 64 || gap < 31 + 64) return walk_segment<8>(low, high, top, count, gap, bits);
  const __m512i iota = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // The lead: the pairs that line the low run up on a cache line, walked below once the first
  // aligned step's blocks are read.
  const std::uint32_t lead = ((0u - static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low))) & 63) >> 2;
  std::uint32_t* const lead_low = low;
  std::uint32_t* const lead_high = high;
  const std::uint32_t lead_top = top;
  low += lead;
  high -= lead;
  top -= lead;
  count -= lead;
  gap -= 2 * lead;

  // Steps while 16 pairs remain and the runs stay apart: gap >= 31 + 32 i at step i. With at least
  // 64 pairs and a gap of 95, at least two steps remain after the lead.
  const std::uint32_t steps = std::min(count / 16, (gap - 31) / 32 + 1);
  // high sits at lane r of its block; the run of step i holds lanes 0..r of block -i and lanes
  // r+1..15 of block -i-1, block 0 being high's.
  const std::uint32_t r = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(high) >> 2) & 15;
  std::uint32_t* block = high - r;
  // Lane j: lane r - j of the first source while j <= r, else lane 16 + r - j of the second.
  const __m512i gather =
      _mm512_and_si512(_mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(r)), iota), _mm512_set1_epi32(31));
  // Lane j of a step takes the bit of position high - 16 i - j, bit 15 - j of the window (shifted
  // by where the window starts within its byte, the same at every step).
  const __m512i lane_bits = _mm512_sllv_epi32(
      _mm512_set1_epi32(1), _mm512_sub_epi32(_mm512_set1_epi32(static_cast<int>(15 + ((top - 15) & 7))), iota));
  const __mmask16 up_to_r = static_cast<__mmask16>((2u << r) - 1);
  // The same permute with its sources swapped, so that it may overwrite the one that dies.
  const __m512i gather_swapped = _mm512_xor_si512(gather, _mm512_set1_epi32(16));
  // Block 0 above high belongs to no pair of this walk: only lanes 0..r are read and written. It
  // and the first step's blocks are read before the lead writes its pairs (none of them in these
  // lanes): a read of a line that a masked store still waiting to be written overlaps, even in
  // lanes it leaves alone, waits for that store.
  const __m512i prev = _mm512_maskz_load_epi32(up_to_r, block);
  const __m512i first_next = _mm512_load_si512(block - 16);
  const __m512i first_x = _mm512_load_si512(low);
  if (lead > 0) masked_step(lead_low, lead_high, lead_top, lead, bits, iota);
  AlignedHighRuns w{prev, _mm512_setzero_si512(), low, block, bits + ((top - 15) >> 3)};
  aligned_step(w, up_to_r, first_next, first_x, gather, gather_swapped, lane_bits);
  std::uint32_t i = 1;
  // Two steps a turn: the values the steps hand on stay in their registers.
  for (; i + 2 <= steps; i += 2) {
    next_aligned_step(w, gather, gather_swapped, lane_bits);
    next_aligned_step(w, gather, gather_swapped, lane_bits);
  }
  if (i < steps) next_aligned_step(w, gather, gather_swapped, lane_bits);
  // The tail, then lanes r+1..15 of the last block read, the last step's: the tail reads lanes
  // 0..r of that block and below, which it would otherwise read behind that store. At most 15
  // pairs remain: count % 16 where the count ends the steps; where the gap does, a gap left of
  // q - 1 (q < 32) holds at most q / 2 pairs, since a pair's positions differ.
  const std::uint32_t t = 16 * steps;
  if (count > t) masked_step(w.low, high - t, top - t, count - t, bits, iota);
  _mm512_mask_store_epi32(w.block, static_cast<__mmask16>(~up_to_r),
                          _mm512_permutex2var_epi32(w.pending, gather, w.pending));
}

}  // namespace cs::shuffle::detail
#endif
