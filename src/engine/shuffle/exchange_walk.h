// The exchange walk of the list shuffle: the pairs of one round's segment exchanged where their
// decision bits are set. One form per width, each in a file of its own built with only its own
// flags (exchange_walk.cpp with none, the 4-lane SSE2 or NEON baseline); the CPU choice's form is
// taken from the forms record (engine/cpu/forms.h).
#pragma once

#include <cstdint>

namespace cs::shuffle {

// Exchanges low[t] and high[-t] for t in [0, count) where bit (top - t) of `bits` is set; `gap` is
// the distance between the first pair's positions (high - low), and `bits` has three readable bytes
// past the byte of bit top.
using ExchangeWalkFn = void (*)(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                                std::uint32_t gap, const std::uint8_t* bits) noexcept;

namespace detail {
void exchange_walk_4(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count, std::uint32_t gap,
                     const std::uint8_t* bits) noexcept;
#if defined(CS_WITH_WALK_AVX2)
void exchange_walk_8(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count, std::uint32_t gap,
                     const std::uint8_t* bits) noexcept;
#endif
#if defined(CS_WITH_WALK_AVX512)
void exchange_walk_16(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count,
                      std::uint32_t gap, const std::uint8_t* bits) noexcept;
#endif
}  // namespace detail

}  // namespace cs::shuffle
