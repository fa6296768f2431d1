// The WebAssembly SIMD128 form of the list shuffle's exchange walk (inner_shuffle.cpp's segment
// walk): the pairs (low[t], high[-t]), t < count, exchanged where bit top - t of `bits` is set;
// `gap` is high - low, and bits has three readable bytes past the byte of bit top.
#pragma once

#include <cstdint>

namespace cs::shuffle::detail {

#if defined(CS_WITH_WASM_SIMD128)
void walk_segment_wasm_simd128(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                               std::uint32_t gap, const std::uint8_t* bits) noexcept;
#endif

}  // namespace cs::shuffle::detail
