// The lockstep pass in 4 lanes of WebAssembly SIMD128 (the WebAssembly build only, with
// -msimd128): the flips, the larger positions and the selects four lanes at a time; the decision
// bytes (and presence bytes) read one lane at a time, since SIMD128 has no gather, and each lane's
// bit tested in the vector unit against a mask from a byte table, since it has no shift by lane.
#include "engine/shuffle/lockstep.h"

#if defined(CS_WITH_WASM_SIMD128)
#include <wasm_simd128.h>

namespace cs::shuffle::detail {
namespace {

// The bytes of the page of `position`: bit k of a page is bit k % 8 of its byte k / 8, and the
// presence byte of block b is b + 1 bytes below them.
template <int kLayout>
inline const std::uint8_t* page_bytes(const void* pages, std::uint32_t position) noexcept {
  if constexpr (kLayout == 0) {
    return static_cast<const std::uint8_t* const*>(pages)[0];
  } else if constexpr (kLayout == 1) {
    return static_cast<const std::uint8_t* const*>(pages)[position >> 16];
  } else {
    return static_cast<const std::uint8_t* const* const*>(pages)[position >> 24][(position >> 16) & 0xff];
  }
}

template <int kLayout, bool kChecked>
std::size_t pass(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  const v128_t pivot = wasm_i32x4_splat(static_cast<std::int32_t>(round.pivot));
  const v128_t n = wasm_i32x4_splat(static_cast<std::int32_t>(round.n));
  // Byte k of each lane's word: 1 << (position & 7) from the table in the low byte, zero above.
  const v128_t bit_table =
      wasm_i8x16_make(1, 2, 4, 8, 16, 32, 64, static_cast<std::int8_t>(128), 0, 0, 0, 0, 0, 0, 0, 0);
  const v128_t above_low_byte = wasm_i32x4_splat(static_cast<std::int32_t>(0x80808000u));
  const v128_t seven = wasm_i32x4_splat(7);
  const v128_t zero = wasm_i32x4_splat(0);
  // Read once: the compiler cannot tell that the stores to x leave the round alone.
  const void* const pages = round.pages;
  [[maybe_unused]] const std::uint8_t* const only_page = kLayout == 0 ? page_bytes<0>(pages, 0) : nullptr;
  std::size_t left = 0;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const v128_t at = wasm_v128_load(x + i);
    // (pivot + n - at) mod n: pivot - at, plus n where at > pivot.
    const v128_t flip = wasm_i32x4_add(wasm_i32x4_sub(pivot, at), wasm_v128_and(wasm_u32x4_gt(at, pivot), n));
    const v128_t position = wasm_u32x4_max(at, flip);
    std::uint32_t byte[4];
    std::uint32_t have[4] = {1, 1, 1, 1};
    const std::uint32_t q0 = wasm_u32x4_extract_lane(position, 0), q1 = wasm_u32x4_extract_lane(position, 1);
    const std::uint32_t q2 = wasm_u32x4_extract_lane(position, 2), q3 = wasm_u32x4_extract_lane(position, 3);
    const std::uint32_t q[4] = {q0, q1, q2, q3};
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t* page = kLayout == 0 ? only_page : page_bytes<kLayout>(pages, q[k]);
      byte[k] = page[(q[k] >> 3) & 0x1fff];
      if constexpr (kChecked) {
        have[k] = page[-1 - static_cast<std::ptrdiff_t>((q[k] >> 8) & 0xff)] != 0;
        pending[left] = static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(k);
        left += have[k] ^ 1;
      }
    }
    // An absent digest reads as a clear bit.
    const auto lane = [&](int k) { return static_cast<std::int32_t>(byte[k] & (0u - have[k])); };
    const v128_t bytes = wasm_i32x4_make(lane(0), lane(1), lane(2), lane(3));
    const v128_t bit = wasm_i8x16_swizzle(bit_table, wasm_v128_or(wasm_v128_and(position, seven), above_low_byte));
    const v128_t take = wasm_i32x4_ne(wasm_v128_and(bytes, bit), zero);
    wasm_v128_store(x + i, wasm_v128_bitselect(flip, at, take));
  }
  if (i < count) {
    // The last few lanes in the portable pass, their numbers moved on to where they sit.
    const std::size_t tail = lockstep_portable(x + i, count - i, round, kChecked ? pending + left : nullptr);
    if constexpr (kChecked) {
      for (std::size_t p = 0; p < tail; ++p) pending[left + p] += static_cast<std::uint32_t>(i);
      left += tail;
    }
  }
  return left;
}

template <int kLayout>
std::size_t pass_of(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  return round.checked ? pass<kLayout, true>(x, count, round, pending) : pass<kLayout, false>(x, count, round, pending);
}

}  // namespace

std::size_t lockstep_wasm_simd128(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                                  std::uint32_t* pending) noexcept {
  switch (round.layout) {
    case 0: return pass_of<0>(x, count, round, pending);
    case 1: return pass_of<1>(x, count, round, pending);
    default: return pass_of<2>(x, count, round, pending);
  }
}

}  // namespace cs::shuffle::detail
#endif
