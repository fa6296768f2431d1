// 64-bit counts and offsets as sizes and indices. std::size_t is 32 bits in the WebAssembly build,
// so a 64-bit count that sizes a block or indexes one either has been held below its limit by a
// check made earlier, or is checked here before it sizes anything. Host-free.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace cs {

// Whether `count` items of `each` bytes can be one block where sizes are `Size` (std::size_t, or
// a narrower type to see what a 32-bit target would do): a count past it would otherwise be cut
// down to a smaller block, which its users then write past.
template <class Size = std::size_t>
constexpr bool block_fits(std::uint64_t count, std::uint64_t each) noexcept {
  return count <= std::numeric_limits<Size>::max() / each;
}

// A 64-bit value as std::size_t where an earlier check holds it within std::size_t: each caller
// names that check. Nothing natively, where std::size_t has 64 bits.
constexpr std::size_t to_size(std::uint64_t value) noexcept {
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    assert(value <= std::numeric_limits<std::size_t>::max());
  }
  return static_cast<std::size_t>(value);
}

}  // namespace cs
