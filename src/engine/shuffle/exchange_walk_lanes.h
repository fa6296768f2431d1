// The exchange walk's lanes, for the files of its forms only: each includes this with its own
// target flags, and every definition here has internal linkage, so that no form's copy of a helper
// is taken for another's at link time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "engine/mca.h"

namespace cs::shuffle::detail {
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

}  // namespace
}  // namespace cs::shuffle::detail
