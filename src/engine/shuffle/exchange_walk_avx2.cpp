// The 8-lane exchange walk, built with the AVX2 flags on this file only; nothing here is called
// unless the CPU choice has avx2.
#include "engine/shuffle/exchange_walk.h"

#if defined(CS_WITH_WALK_AVX2)
#include "engine/shuffle/exchange_walk_lanes.h"

namespace cs::shuffle::detail {

void exchange_walk_8(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count, std::uint32_t gap,
                     const std::uint8_t* bits) noexcept {
  walk_segment<8>(low, high, top, count, gap, bits);
}

}  // namespace cs::shuffle::detail
#endif
