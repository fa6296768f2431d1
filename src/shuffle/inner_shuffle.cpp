#include "shuffle/inner_shuffle.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>

#include "shuffle/layout.h"

namespace cs {
namespace {

using shuffle::decision_bit;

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
#if defined(__clang__)
    return __builtin_shufflevector(v, v, 3, 2, 1, 0);
#else
    return __builtin_shuffle(v, Lanes<4>{3, 2, 1, 0});
#endif
  }
}

// Exchanges low[t] and high[-t] for t in [0, count) where bit (top - t) of the digest is set,
// top being high's position within its block. W pairs at a time while the two runs stay apart and
// inside the block; the decision bits are random, so the exchange never branches.
template <int W>
inline void walk_segment(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                         std::uint32_t gap, const std::uint8_t* digest) noexcept {
  // Lane i of a run takes the bit of position top - t - i, which is bit W - 1 - i of the window.
  Lanes<W> lane_bits;
  for (int i = 0; i < W; ++i) lane_bits[i] = 1u << (W - 1 - i);
  std::uint32_t t = 0;
  // gap is the distance between the first pair's positions; each run of W pairs closes it by 2W.
  for (; t + W <= count && gap >= 2 * W - 1 + 2 * t; t += W) {
    const std::uint32_t q = top - t - (W - 1);  // lowest position of the run, within the block
    const std::uint32_t window = (digest[q >> 3] | (digest[(q >> 3) + 1] << 8)) >> (q & 7);
    const Lanes<W> mask = ((Lanes<W>{} + (window & ((1u << W) - 1))) & lane_bits) != 0;
    const Lanes<W> x = load_lanes<W>(low + t);
    const Lanes<W> y = reverse_lanes<W>(load_lanes<W>(high - t - (W - 1)));
    const Lanes<W> d = (x ^ y) & mask;
    store_lanes<W>(low + t, x ^ d);
    store_lanes<W>(high - t - (W - 1), reverse_lanes<W>(y ^ d));
  }
  for (; t < count; ++t) {
    const std::uint32_t mask = 0u - decision_bit(digest, top - t);
    const std::uint32_t x = low[t];
    const std::uint32_t y = *(high - t);
    const std::uint32_t d = (x ^ y) & mask;
    low[t] = x ^ d;
    *(high - t) = y ^ d;
  }
}

using SegmentFn = void (*)(std::uint32_t*, std::uint32_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                           const std::uint8_t*) noexcept;

void walk_segment_baseline(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                           std::uint32_t gap, const std::uint8_t* digest) noexcept {
  walk_segment<4>(low, high, top, count, gap, digest);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void walk_segment_avx2(std::uint32_t* low, std::uint32_t* high,
                                                       std::uint32_t top, std::uint32_t count,
                                                       std::uint32_t gap, const std::uint8_t* digest) noexcept {
  walk_segment<8>(low, high, top, count, gap, digest);
}

bool avx2_supported() noexcept { return __builtin_cpu_supports("avx2"); }
#endif

// Chosen once: eight lanes where the CPU has AVX2, four (SSE2 or NEON) elsewhere.
std::atomic<SegmentFn>& segment_choice() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static std::atomic<SegmentFn> fn{avx2_supported() ? walk_segment_avx2 : walk_segment_baseline};
#else
  static std::atomic<SegmentFn> fn{walk_segment_baseline};
#endif
  return fn;
}

SegmentFn segment_fn() noexcept { return segment_choice().load(std::memory_order_relaxed); }

// Walks `count` pairs (lo + t, hi - t), t ascending, exchanging a pair when the decision bit of
// its larger position hi - t is set. One source digest per 256-position block entered.
void walk(std::uint32_t* a, std::uint32_t lo, std::uint32_t hi, std::uint64_t count,
          shuffle::SourceInput& source, hash::CompressFn compress, SegmentFn segment_walk) {
  // Two spare bytes: the bit window of walk_segment reads one byte past the run it needs.
  alignas(16) std::uint8_t digest[34] = {};
  while (count > 0) {
    source.digest(compress, hi >> 8, digest);
    // Positions hi, hi - 1, ..., down to the start of hi's block share this digest.
    const std::uint32_t segment = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, (hi & 0xff) + 1));
    segment_walk(a + lo, a + hi, hi & 0xff, segment, hi - lo, digest);
    lo += segment;
    hi -= segment;
    count -= segment;
  }
}

}  // namespace

namespace shuffle {

int walk_lanes() noexcept { return segment_fn() == walk_segment_baseline ? 4 : 8; }

bool force_walk_lanes(int lanes) noexcept {
  if (lanes == 4) {
    segment_choice().store(walk_segment_baseline);
    return true;
  }
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (lanes == 8 && avx2_supported()) {
    segment_choice().store(walk_segment_avx2);
    return true;
  }
#endif
  return false;
}

}  // namespace shuffle

std::optional<Error> check_inner_shuffle(std::size_t size, std::span<const std::uint8_t> seed,
                                         std::uint32_t rounds) {
  if (rounds == 0 || size <= 1) return std::nullopt;
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return Error(Status::GenericFailure, "ActiveIndices must fit in a u32");
  }
  if (seed.size() != shuffle::kSeedLength) {
    return Error(Status::GenericFailure, shuffle::kSeedLengthRefusal);
  }
  if (rounds > shuffle::kMaxRounds) return Error(Status::GenericFailure, shuffle::kRoundsRefusal);
  return std::nullopt;
}

std::optional<Error> inner_shuffle_in_place(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                            std::uint32_t rounds, bool forwards) {
  if (auto refused = check_inner_shuffle(list.size(), seed, rounds)) return refused;
  const std::size_t size = list.size();
  if (rounds == 0 || size <= 1) return std::nullopt;
  shuffle::PivotInput pivot_input(seed.data());
  shuffle::SourceInput source(seed.data());

  const hash::CompressFn compress = hash::compress_fn();
  const SegmentFn segment_walk = segment_fn();
  const std::uint64_t n = size;
  std::uint32_t* a = list.data();
  for (std::uint32_t step = 0; step < rounds; ++step) {
    const std::uint32_t r = forwards ? step : rounds - 1 - step;
    const std::uint64_t pivot = pivot_input.pivot(compress, r, n);
    source.set_round(r);
    // Pairs summing to the pivot (positions 0..pivot), then pairs summing to pivot + n.
    walk(a, 0, static_cast<std::uint32_t>(pivot), (pivot + 1) >> 1, source, compress, segment_walk);
    const std::uint64_t mirror2 = (pivot + n + 1) >> 1;
    walk(a, static_cast<std::uint32_t>(pivot + 1), static_cast<std::uint32_t>(n - 1), mirror2 - (pivot + 1),
         source, compress, segment_walk);
  }
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> inner_shuffle(std::vector<std::uint32_t> list,
                                                 std::span<const std::uint8_t> seed,
                                                 std::uint32_t rounds, bool forwards) {
  if (auto refused = inner_shuffle_in_place(list, seed, rounds, forwards)) return std::move(*refused);
  return list;
}

}  // namespace cs
