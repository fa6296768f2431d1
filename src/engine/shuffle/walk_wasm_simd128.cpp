// The list shuffle's exchange walk in 4 lanes of WebAssembly SIMD128, sixteen pairs a step (four
// runs of four). Built with -msimd128 in the WebAssembly build only, where the build's baseline
// 4-lane walk is lowered to plain 32-bit words.
#include "engine/shuffle/walk_wasm_simd128.h"

#if defined(CS_WITH_WASM_SIMD128)
#include <wasm_simd128.h>

#include <cstring>

namespace cs::shuffle::detail {
namespace {

constexpr int kRuns = 4;
constexpr std::uint32_t kStep = 4 * kRuns;

// Lane i all ones where bit 3 - i of the entry's number is set.
struct NibbleMasks {
  alignas(16) std::uint32_t lanes[16][4];
  constexpr NibbleMasks() noexcept : lanes{} {
    for (int k = 0; k < 16; ++k) {
      for (int i = 0; i < 4; ++i) lanes[k][i] = ((k >> (3 - i)) & 1) != 0 ? ~0u : 0u;
    }
  }
};
constexpr NibbleMasks kNibbleTable{};
constexpr const std::uint32_t (&kNibbleMasks)[16][4] = kNibbleTable.lanes;

inline v128_t reversed(v128_t v) noexcept { return wasm_i32x4_shuffle(v, v, 3, 2, 1, 0); }

}  // namespace

void walk_segment_wasm_simd128(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                               std::uint32_t gap, const std::uint8_t* bits) noexcept {
  std::uint32_t t = 0;
  if (count >= kStep && gap >= 2 * kStep - 1) {
    // t steps by 16, so the sixteen bits of a step start at the same place within a byte every
    // time: lane i of run j takes the bit of position top - t - 4 j - i, bit 15 - 4 j - i of the
    // step's window shifted by that place. top >= count - 1, so the first window starts at a
    // position of the segment.
    const std::uint32_t shift = (top - (kStep - 1)) & 7;
    const std::uint8_t* window_at = bits + ((top - (kStep - 1)) >> 3);
    // Sixteen pairs from t, low + t at lo, high - t - 15 at hi (the lowest entry that the step
    // reads there), their window at `at`: every address is one of these plus a constant, which
    // the loads and stores carry as their offsets.
    const auto step = [&](std::uint32_t* lo, std::uint32_t* hi, const std::uint8_t* at) {
      std::uint32_t w;
      std::memcpy(&w, at, sizeof w);
      w >>= shift;
      for (int j = 0; j < kRuns; ++j) {
        // Run j's four bits, bits 15 - 4 j down to 12 - 4 j of the window, as four lane masks: a
        // load from a table keeps the vector unit for the exchange.
        const v128_t mask = wasm_v128_load(kNibbleMasks[(w >> (12 - 4 * j)) & 15]);
        std::uint32_t* const xp = lo + 4 * j;
        std::uint32_t* const yp = hi + 4 * (kRuns - 1 - j);
        const v128_t x = wasm_v128_load(xp);
        const v128_t y = reversed(wasm_v128_load(yp));
        const v128_t d = wasm_v128_and(wasm_v128_xor(x, y), mask);
        wasm_v128_store(xp, wasm_v128_xor(x, d));
        wasm_v128_store(yp, reversed(wasm_v128_xor(y, d)));
      }
    };
    // The bases of a turn, hidden from the optimizer: clang 14's loop strength reduction otherwise
    // walks every address on a pointer of its own, two adds per four pairs.
    const auto bases = [&](std::uint32_t*& lo, std::uint32_t*& hi, const std::uint8_t*& at) {
      __asm__("" : "+r"(lo), "+r"(hi), "+r"(at));
    };
    // gap is the distance between the first pair's positions; each step closes it by 32. Two
    // steps a turn while they fit, then one.
    for (; t + 2 * kStep <= count && gap >= 4 * kStep - 1 + 2 * t; t += 2 * kStep, window_at -= kStep / 4) {
      std::uint32_t* lo = low + t;
      std::uint32_t* hi = high - t - (2 * kStep - 1);
      const std::uint8_t* at = window_at - kStep / 8;
      bases(lo, hi, at);
      step(lo, hi + kStep, at + kStep / 8);
      step(lo + kStep, hi, at);
    }
    for (; t + kStep <= count && gap >= 2 * kStep - 1 + 2 * t; t += kStep, window_at -= kStep / 8) {
      std::uint32_t* lo = low + t;
      std::uint32_t* hi = high - t - (kStep - 1);
      const std::uint8_t* at = window_at;
      bases(lo, hi, at);
      step(lo, hi, at);
    }
  }
  // The last pairs (or a segment too short or too close to itself) one at a time.
  for (; t < count; ++t) {
    const std::uint32_t b = top - t;
    const std::uint32_t mask = 0u - ((bits[b >> 3] >> (b & 7)) & 1u);
    const std::uint32_t x = low[t];
    const std::uint32_t y = *(high - t);
    const std::uint32_t d = (x ^ y) & mask;
    low[t] = x ^ d;
    *(high - t) = y ^ d;
  }
}

}  // namespace cs::shuffle::detail
#endif
