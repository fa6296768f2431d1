// The 4-lane exchange walk, the build's baseline (SSE2 on x86-64, NEON on arm64, scalar code on
// other targets): built with no instruction-set flags.
#include "engine/shuffle/exchange_walk.h"

#include "engine/shuffle/exchange_walk_lanes.h"

namespace cs::shuffle::detail {

void exchange_walk_4(std::uint32_t* low, std::uint32_t* high, std::uint32_t top, std::uint32_t count, std::uint32_t gap,
                     const std::uint8_t* bits) noexcept {
  walk_segment<4>(low, high, top, count, gap, bits);
}

}  // namespace cs::shuffle::detail
