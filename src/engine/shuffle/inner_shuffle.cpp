#include "engine/shuffle/inner_shuffle.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "engine/cpu/cpu.h"
#include "engine/mca.h"
#include "engine/shuffle/layout.h"
#include "engine/shuffle/walk_wasm_simd128.h"

namespace cs {
namespace {

// W lanes of indices: GCC and Clang lower these to SSE2, AVX2 or NEON as the target allows.
typedef std::uint32_t Lanes4 __attribute__((vector_size(16)));
typedef std::uint32_t Lanes8 __attribute__((vector_size(32)));
template <int W>
struct LaneType;
template <>
struct LaneType<4> {
  using type = Lanes4;
};
template <>
struct LaneType<8> {
  using type = Lanes8;
};
template <int W>
using Lanes = typename LaneType<W>::type;

template <int W>
inline Lanes<W> load_lanes(const std::uint32_t* p) noexcept {
  Lanes<W> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <int W>
inline void store_lanes(std::uint32_t* p, Lanes<W> v) noexcept {
  std::memcpy(p, &v, sizeof v);
}
template <int W>
inline Lanes<W> reverse_lanes(Lanes<W> v) noexcept {
  if constexpr (W == 8) {
#if defined(__clang__)
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
#else
    return __builtin_shuffle(v, Lanes<8>{7, 6, 5, 4, 3, 2, 1, 0});
#endif
  } else {
#if defined(__aarch64__) && defined(__ARM_NEON)
    // The halves' lanes swapped, then the halves: GCC 12 makes the shuffle below a register move
    // and a two-register table lookup on arm64 (docs/arm64-model.md).
    const uint32x4_t r = vrev64q_u32(reinterpret_cast<uint32x4_t>(v));
    return reinterpret_cast<Lanes<4>>(vextq_u32(r, r, 2));
#elif defined(__clang__)
    return __builtin_shufflevector(v, v, 3, 2, 1, 0);
#else
    return __builtin_shuffle(v, Lanes<4>{3, 2, 1, 0});
#endif
  }
}

// Exchanges low[t] and high[-t] for t in [0, count) where bit (top - t) of `bits` is set, one pair
// at a time.
inline void walk_pairs(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                       const std::uint8_t* bits) noexcept {
  CS_MCA_BEGIN("walk_pairs");
  for (std::uint32_t t = 0; t < count; ++t) {
    const std::uint32_t b = top - t;
    const std::uint32_t mask = 0u - ((bits[b >> 3] >> (b & 7)) & 1u);
    const std::uint32_t x = low[t];
    const std::uint32_t y = *(high - t);
    const std::uint32_t d = (x ^ y) & mask;
    low[t] = x ^ d;
    *(high - t) = y ^ d;
  }
  CS_MCA_END("walk_pairs");
}

// The 32 bits of `bits` from byte p on, bit 8 k + j being bit j of byte p + k.
inline std::uint32_t load_window(const std::uint8_t* p) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  } else {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
  }
}

// The same, eight pairs at a time (one run of W = 8 lanes or two of W = 4) while the runs stay
// apart; the decision bits are random, so the exchange never branches. bits has three readable
// bytes past the byte of bit top.
template <int W>
inline void walk_segment(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                         std::uint32_t gap, const std::uint8_t* bits) noexcept {
  static_assert(W == 4 || W == 8);
  constexpr int kRuns = 8 / W;
  std::uint32_t t = 0;
  if (count >= 8 && gap >= 15) {
    // t steps by 8, so the eight bits of a step start at the same place within a byte every time:
    // lane i of run j takes the bit of position top - t - W j - i, which is bit 7 - W j - i of the
    // step's window shifted by that place.
    const std::uint32_t shift = (top - 7) & 7;
    Lanes<W> lane_bits[kRuns];
    for (int j = 0; j < kRuns; ++j) {
      for (int i = 0; i < W; ++i) lane_bits[j][i] = 1u << (7 - W * j - i + shift);
    }
    const std::uint8_t* window_at = bits + ((top - 7) >> 3);
    // gap is the distance between the first pair's positions; each step closes it by 16.
    CS_MCA_BEGIN_ARGS("walk_steps_%c0_lanes", W, 0);
    for (; t + 8 <= count && gap >= 15 + 2 * t; t += 8, --window_at) {
      const Lanes<W> window = Lanes<W>{} + load_window(window_at);
      for (int j = 0; j < kRuns; ++j) {
        const std::uint32_t u = t + W * j;
        const Lanes<W> mask = (window & lane_bits[j]) == lane_bits[j];
        const Lanes<W> x = load_lanes<W>(low + u);
        const Lanes<W> y = reverse_lanes<W>(load_lanes<W>(high - u - (W - 1)));
        const Lanes<W> d = (x ^ y) & mask;
        store_lanes<W>(low + u, x ^ d);
        store_lanes<W>(high - u - (W - 1), reverse_lanes<W>(y ^ d));
      }
    }
    CS_MCA_END_ARGS("walk_steps_%c0_lanes", W, 0);
  }
  walk_pairs(low + t, high - t, top - t, count - t, bits);
}

using SegmentFn = void (*)(std::uint32_t*, std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                           const std::uint8_t*) noexcept;

void walk_segment_baseline(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                           std::uint32_t gap, const std::uint8_t* bits) noexcept {
  walk_segment<4>(low, high, top, count, gap, bits);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(CS_PORTABLE_ONLY)
#define CS_WALK_X86 1
__attribute__((target("avx2"))) void walk_segment_avx2(std::uint32_t* low, std::uint32_t* high, std::uint32_t top,
                                                       std::uint32_t count, std::uint32_t gap,
                                                       const std::uint8_t* bits) noexcept {
  walk_segment<8>(low, high, top, count, gap, bits);
}

// Sixteen pairs at a time, every load and store on a whole cache line. A few pairs one at a time
// first put the low runs on line boundaries; the high runs, which move the other way, are then
// read and written as aligned blocks: the high run of a step is the top of the block the last step
// read and the bottom of one new block, put together (and reversed to meet the low run) by one
// two-source permute, and a block is written once both steps that end in it are done. The mask
// comes from a broadcast of the bit window tested against one bit per lane, which stays in the
// vector unit (a move from a general register into a mask register held this loop back).
// What one step of the aligned 16-lane walk hands the next.
struct AlignedHighRuns {
  __m512i prev;     // the block the last step read below its run, lanes 0..r still unwalked
  __m512i pending;  // the last step's high run, reversed; its lanes r+1..15 go into `block`
  std::uint32_t* low;
  std::uint32_t* block;  // the high block the next step completes
  const std::uint8_t* window_at;
};

// `next` is the block below w.block, `x` the low run at w.low, read by the caller.
__attribute__((target("avx512f"), always_inline)) inline void aligned_step(AlignedHighRuns& w, __mmask16 store_mask,
                                                                           __m512i next, __m512i x, __m512i gather,
                                                                           __m512i gather_swapped,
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
__attribute__((target("avx512f"), always_inline)) inline void next_aligned_step(AlignedHighRuns& w, __m512i gather,
                                                                                __m512i gather_swapped,
                                                                                __m512i lane_bits) noexcept {
  aligned_step(w, 0xffff, _mm512_load_si512(w.block - 16), _mm512_load_si512(w.low), gather, gather_swapped, lane_bits);
}

// Up to 16 pairs (low[j], high[-j]), j < c, in one step of unaligned masked loads and stores. The
// pairs of a walk are distinct positions, so no lane the step uses is in both runs, however close
// the runs are; lanes past c are neither read nor written.
__attribute__((target("avx512f"), always_inline)) inline void masked_step(std::uint32_t* low, std::uint32_t* high,
                                                                          std::uint32_t top, std::uint32_t c,
                                                                          const std::uint8_t* bits,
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

__attribute__((target("avx512f"))) void walk_segment_avx512(std::uint32_t* low, std::uint32_t* high, std::uint32_t top,
                                                            std::uint32_t count, std::uint32_t gap,
                                                            const std::uint8_t* bits) noexcept {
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

bool avx2_supported() noexcept { return cpu::features().avx2; }
bool avx512_supported() noexcept { return cpu::features().avx2 && cpu::features().avx512f; }
#endif

// The walk of a width, or nullptr where it is not built or the CPU lacks it.
SegmentFn segment_of(int lanes) noexcept {
  if (lanes == 4) return walk_segment_baseline;
#if defined(CS_WALK_X86)
  if (lanes == 8 && avx2_supported()) return walk_segment_avx2;
  if (lanes == 16 && avx512_supported()) return walk_segment_avx512;
#endif
  return nullptr;
}

// The one place the width is chosen, from the CPU choice: sixteen lanes with avx512, eight with
// avx2, four (SSE2 or NEON, the build's baseline) otherwise.
SegmentFn choose_walk_segment() noexcept {
#if defined(CS_WITH_WASM_SIMD128)
  // The WebAssembly build's 4 lanes: SIMD128 where chosen, else the baseline in plain words.
  if (cpu::level().wasm_simd128) return shuffle::detail::walk_segment_wasm_simd128;
#endif
  const SegmentFn fn = segment_of(shuffle::walk_lanes_for(cpu::level()));
  return fn != nullptr ? fn : walk_segment_baseline;
}

std::atomic<SegmentFn>& segment_choice() noexcept {
  static std::atomic<SegmentFn> fn{choose_walk_segment()};
  return fn;
}

SegmentFn segment_fn() noexcept { return segment_choice().load(std::memory_order_relaxed); }

void shuffle_walked(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed, std::uint32_t rounds,
                    bool forwards, SegmentFn segment_walk) noexcept;

// Digests of `block` with word 8 set to each of word8[0..count), the cheapest way for the count.
// Where the one-block backend has SHA-2 instructions: a handful go one at a time (a midstate costs
// about two digests); a few more go through that backend's two-stream batch from the midstate (a
// lane-wide batch computes all its lanes however few are used); many go through the active batch
// form. Without the instructions every count goes through the active batch form.
class Digester {
 public:
  // Counts below this go one at a time while no midstate is made.
  static constexpr std::size_t kOneAtATime = 5;
  // Counts below this go through the instructions' two-stream batch when the active batch form is
  // a lane-wide one: 16 lanes cost about as much as 16 digests of the two streams.
  static constexpr std::size_t kNarrowBatch = 16;

  explicit Digester(const std::uint8_t block[64]) noexcept : batch_(hash::batch_fn()), one_(hash::compress_fn()) {
    switch (hash::active_backend()) {
      case hash::Backend::X86ShaNi: narrow_ = hash::batch_fn(hash::BatchBackend::X86ShaNi); break;
      case hash::Backend::ArmSha2: narrow_ = hash::batch_fn(hash::BatchBackend::ArmSha2); break;
      default: narrow_ = nullptr; break;
    }
    if (narrow_ == nullptr) {
      few_ = 0;
      narrow_ = batch_;
    }
    std::memcpy(block_, block, sizeof block_);
  }

  void digest(const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
    if (!have_midstate_ && count < few_) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t w = word8[i];
        // Word 8 as the batch forms take it: bytes 32..35, big-endian.
        const std::uint32_t big = std::endian::native == std::endian::little ? __builtin_bswap32(w) : w;
        std::memcpy(block_ + 32, &big, sizeof big);
        one_(block_, out + 32 * i);
      }
      return;
    }
    if (!have_midstate_) {
      hash::make_midstate(block_, midstate_);
      have_midstate_ = true;
    }
    (count < kNarrowBatch ? narrow_ : batch_)(midstate_, word8, count, out);
  }

 private:
  hash::BatchFn batch_;
  hash::BatchFn narrow_ = nullptr;
  hash::CompressFn one_;
  std::size_t few_ = kOneAtATime;
  bool have_midstate_ = false;
  alignas(16) std::uint8_t block_[64];
  hash::Midstate midstate_;
};

// The digests of a run of rounds, in one batch, then their walks. Each walk is cut into segments of
// consecutive blocks (the blocks of its larger positions, in ascending order in `digests`, so that
// the decision bits of a segment are one string of bits); segments are collected, round after round,
// until kBlocks digests are due, then digested together and walked in order.
class Walker {
 public:
  static constexpr std::uint32_t kBlocks = 256;

  // `source_block` is the padded source message of the seed, word 8 to be filled in.
  Walker(std::uint32_t* a, const std::uint8_t source_block[64], SegmentFn segment_walk) noexcept
      : a_(a), digester_(source_block), segment_walk_(segment_walk) {}

  // Walks `count` pairs (lo + t, hi - t), t ascending, of round r, exchanging a pair when the
  // decision bit of its larger position hi - t is set. Positions hi - count + 1 .. hi, so blocks
  // of those, carry the bits.
  void walk(std::uint32_t r, std::uint32_t lo, std::uint32_t hi, std::uint64_t count) noexcept {
    while (count > 0) {
      if (used_ == kBlocks) flush();
      const std::uint32_t top_block = hi >> 8;
      const std::uint32_t lowest = static_cast<std::uint32_t>(hi - (count - 1));
      std::uint32_t bottom_block = lowest >> 8;
      // The round's other walk may have queued this block last (both walks of a list of at most
      // 256 share their one block): the segment starts on that digest rather than a copy of it.
      std::uint32_t first = used_;
      if (used_ > 0 && word8_[used_ - 1] == shuffle::SourceInput::word8(r, bottom_block) &&
          top_block - bottom_block < kBlocks - (used_ - 1)) {
        first = used_ - 1;
      }
      if (top_block - bottom_block >= kBlocks - first) bottom_block = top_block - (kBlocks - first - 1);
      const std::uint32_t blocks = top_block - bottom_block + 1;
      // Indexed from the segment's first entry, so that the compiler sees consecutive stores (a
      // 32-bit first + b might wrap) and writes them a vector at a time.
      std::uint32_t* const words = word8_ + first;
      for (std::uint32_t b = 0; b < blocks; ++b) words[b] = shuffle::SourceInput::word8(r, bottom_block + b);
      const std::uint32_t base = bottom_block << 8;
      const std::uint32_t pairs = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, hi - base + 1));
      segments_[segment_count_++] = {lo, hi, pairs, hi - base + (first << 8)};
      used_ = first + blocks;
      lo += pairs;
      hi -= pairs;
      count -= pairs;
    }
  }

  void flush() noexcept {
    if (used_ == 0) return;
    digester_.digest(word8_, used_, digests_);
    // The bit windows read up to three bytes past the last digest.
    std::memset(digests_ + 32 * used_, 0, 4);
    for (std::uint32_t i = 0; i < segment_count_; ++i) {
      const Segment& s = segments_[i];
      segment_walk_(a_ + s.lo, a_ + s.hi, s.top, s.pairs, s.hi - s.lo, digests_);
    }
    used_ = 0;
    segment_count_ = 0;
  }

 private:
  struct Segment {
    std::uint32_t lo, hi, pairs;
    std::uint32_t top;  // the bit of position hi in digests_
  };

  std::uint32_t* a_;
  Digester digester_;
  SegmentFn segment_walk_;
  std::uint32_t used_ = 0;
  std::uint32_t segment_count_ = 0;
  std::uint32_t word8_[kBlocks];
  // A segment that starts on the last queued digest follows one of its round that queued at least
  // one: at most two segments per digest.
  Segment segments_[2 * kBlocks];
  // Four spare bytes: a run's bit window reads past the bit it ends on.
  alignas(64) std::uint8_t digests_[32 * kBlocks + 4];
};

}  // namespace

namespace shuffle {

int walk_lanes() noexcept {
  const SegmentFn fn = segment_fn();
#if defined(CS_WALK_X86)
  if (fn == walk_segment_avx512) return 16;
  if (fn == walk_segment_avx2) return 8;
#endif
  (void)fn;
  return 4;
}

bool force_walk_lanes(int lanes) noexcept {
  const SegmentFn fn = segment_of(lanes);
  if (fn == nullptr) return false;
  segment_choice().store(fn);
  return true;
}

bool walk_lanes_supported(int lanes) noexcept { return segment_of(lanes) != nullptr; }

int walk_lanes_for(const cpu::Level& level) noexcept {
  if (level.avx512) return 16;
  if (level.avx2) return 8;
  return 4;
}

namespace {

// The walk `fn` (its self-test named `form` "exchange walk") shuffles as the 4-lane baseline.
bool walks_as_baseline(SegmentFn fn, const char* form) noexcept {
  // Lists long enough for the 16-lane aligned steps, one of them off its natural alignment, both
  // directions: the permutation must be the 4-lane walk's.
  constexpr std::uint32_t kRounds = 10;
  std::uint8_t seed[shuffle::kSeedLength];
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
  alignas(64) std::uint32_t got[1024 + 3];
  alignas(64) std::uint32_t want[1024 + 3];
  for (const auto& [size, offset, forwards] : {std::tuple{1024u, 0u, true}, std::tuple{777u, 3u, false}}) {
    for (std::uint32_t i = 0; i < size; ++i) got[offset + i] = want[offset + i] = i * 2654435761u;
    shuffle_walked({got + offset, size}, seed, kRounds, forwards, fn);
    if (cpu::self_test_fails_for_tests(form, "exchange walk")) got[offset] ^= 1;
    shuffle_walked({want + offset, size}, seed, kRounds, forwards, walk_segment_baseline);
    if (std::memcmp(got + offset, want + offset, size * sizeof(std::uint32_t)) != 0) return false;
  }
  return true;
}

}  // namespace

bool walk_self_test(int lanes) noexcept {
  const SegmentFn fn = segment_of(lanes);
  if (fn == nullptr) return false;
  return walks_as_baseline(fn, lanes == 16 ? "16-lane" : lanes == 8 ? "8-lane" : "4-lane");
}

bool walk_wasm_simd128_self_test() noexcept {
#if defined(CS_WITH_WASM_SIMD128)
  return walks_as_baseline(detail::walk_segment_wasm_simd128, "wasm_simd128");
#else
  return false;
#endif
}

}  // namespace shuffle

std::optional<Error> check_inner_shuffle(std::size_t size, std::span<const std::uint8_t> seed, std::uint32_t rounds) {
  if (rounds == 0 || size <= 1) return std::nullopt;
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return Error(Status::GenericFailure, shuffle::kActiveLengthRefusal);
  }
  if (seed.size() != shuffle::kSeedLength) {
    return Error(Status::GenericFailure, shuffle::kSeedLengthRefusal);
  }
  if (rounds > shuffle::kMaxRounds) return Error(Status::GenericFailure, shuffle::kRoundsRefusal);
  return std::nullopt;
}

namespace {

// A list of at most 256 indices over fewer rounds than make a midstate pay: each round's pivot
// digest, then the one source digest both walks read (every position is in block 0), one at a time,
// and the walks straight after, with none of the batch's bookkeeping.
void shuffle_short(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed, std::uint32_t rounds,
                   bool forwards, SegmentFn segment_walk) noexcept {
  const hash::CompressFn compress = hash::compress_fn();
  shuffle::PivotInput pivot_input(seed.data());
  shuffle::SourceInput source(seed.data());
  // Three spare bytes: a bit window reads past the byte of the bit it ends on.
  alignas(16) std::uint8_t digest[32 + 4] = {};
  std::uint32_t* a = list.data();
  const std::uint64_t n = list.size();
  for (std::uint32_t step = 0; step < rounds; ++step) {
    const std::uint32_t r = forwards ? step : rounds - 1 - step;
    const auto pivot = static_cast<std::uint32_t>(pivot_input.pivot(compress, r, n));
    const std::uint32_t count1 = (pivot + 1) >> 1;
    const auto count2 = static_cast<std::uint32_t>(((pivot + n + 1) >> 1) - (pivot + 1));
    if (count1 + count2 == 0) continue;
    source.set_round(r);
    source.digest(compress, 0, digest);
    const auto last = static_cast<std::uint32_t>(n - 1);
    if (count1 > 0) segment_walk(a, a + pivot, pivot, count1, pivot, digest);
    if (count2 > 0) segment_walk(a + pivot + 1, a + last, last, count2, last - (pivot + 1), digest);
  }
}

// The shuffle of a list that passed the checks, with the walk of a given width.
void shuffle_walked(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed, std::uint32_t rounds,
                    bool forwards, SegmentFn segment_walk) noexcept {
  const std::size_t size = list.size();
  if (size <= 256 && rounds < Digester::kOneAtATime) return shuffle_short(list, seed, rounds, forwards, segment_walk);
  shuffle::PivotInput pivot_input(seed.data());
  shuffle::SourceInput source(seed.data());

  // Every round's pivot digest in one batch.
  std::uint32_t pivot_words[255];
  for (std::uint32_t r = 0; r < rounds; ++r) pivot_words[r] = shuffle::PivotInput::word8(r);
  std::uint8_t pivot_digests[255 * 32];
  Digester(pivot_input.block).digest(pivot_words, rounds, pivot_digests);

  const std::uint64_t n = size;
  // Positions fit 32 bits, so the top byte of a block number (byte 36) stays zero.
  source.block[36] = 0;
  Walker walker(list.data(), source.block, segment_walk);
  for (std::uint32_t step = 0; step < rounds; ++step) {
    const std::uint32_t r = forwards ? step : rounds - 1 - step;
    const std::uint64_t pivot = shuffle::load_le64(pivot_digests + 32 * r) % n;
    // Pairs summing to the pivot (positions 0..pivot), then pairs summing to pivot + n.
    walker.walk(r, 0, static_cast<std::uint32_t>(pivot), (pivot + 1) >> 1);
    const std::uint64_t mirror2 = (pivot + n + 1) >> 1;
    walker.walk(r, static_cast<std::uint32_t>(pivot + 1), static_cast<std::uint32_t>(n - 1), mirror2 - (pivot + 1));
  }
  walker.flush();
}

}  // namespace

std::optional<Error> inner_shuffle_in_place(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                            std::uint32_t rounds, bool forwards) {
  if (auto refused = check_inner_shuffle(list.size(), seed, rounds)) return refused;
  if (rounds == 0 || list.size() <= 1) return std::nullopt;
  shuffle_walked(list, seed, rounds, forwards, segment_fn());
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> inner_shuffle(std::vector<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                                 std::uint32_t rounds, bool forwards) {
  if (auto refused = inner_shuffle_in_place(list, seed, rounds, forwards)) return std::move(*refused);
  return list;
}

}  // namespace cs
