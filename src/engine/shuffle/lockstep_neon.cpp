// The lockstep pass in 4 lanes of NEON, which every arm64 CPU has (the arm64 build's baseline, as
// the 4-lane exchange walk is): the flips, the larger positions and the selects four lanes at a
// time; the decision bytes (and presence bytes) read one lane at a time, since NEON has no gather,
// and put together in a general register, so that one move takes the four of them to the vector
// unit. GCC's own vectorization of the portable pass moves every lane's 64-bit page word into the
// vector unit on its own and shifts in 64-bit lanes (docs/arm64-model.md).
#include "engine/shuffle/lockstep.h"

#if defined(CS_WITH_LOCKSTEP_NEON)
#include <arm_neon.h>

#include "engine/mca.h"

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

// Four bytes of a general register as the low bytes of four 32-bit lanes.
inline uint32x4_t widen_bytes(std::uint32_t bytes) noexcept {
  return vmovl_u16(vget_low_u16(vmovl_u8(vcreate_u8(bytes))));
}

template <int kLayout, bool kChecked>
std::size_t pass(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  const uint32x4_t pivot = vdupq_n_u32(round.pivot);
  const uint32x4_t n = vdupq_n_u32(round.n);
  const uint32x4_t seven = vdupq_n_u32(7);
  const uint32x4_t one = vdupq_n_u32(1);
  // Read once: the compiler cannot tell that the stores to x leave the round alone.
  const void* const pages = round.pages;
  [[maybe_unused]] const std::uint8_t* const only_page = kLayout == 0 ? page_bytes<0>(pages, 0) : nullptr;
  std::size_t left = 0;
  std::size_t i = 0;
  CS_MCA_BEGIN_ARGS("lockstep_neon_layout%c0_checked%c1", kLayout, kChecked ? 1 : 0);
  for (; i + 4 <= count; i += 4) {
    const uint32x4_t at = vld1q_u32(x + i);
    // (pivot + n - at) mod n: pivot - at, plus n where at > pivot.
    const uint32x4_t flip = vaddq_u32(vsubq_u32(pivot, at), vandq_u32(vcgtq_u32(at, pivot), n));
    const uint32x4_t position = vmaxq_u32(at, flip);
    // Each lane's bytes by a load of its own (GCC moves the positions out lane by lane).
    std::uint32_t lane[4];
    vst1q_u32(lane, position);
    std::uint32_t bytes = 0;
    std::uint32_t presence = 0;
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t q = lane[k];
      const std::uint8_t* page = kLayout == 0 ? only_page : page_bytes<kLayout>(pages, q);
      bytes |= std::uint32_t{page[(q >> 3) & 0x1fff]} << (8 * k);
      if constexpr (kChecked) {
        const std::uint32_t have = page[-1 - static_cast<std::ptrdiff_t>((q >> 8) & 0xff)] != 0;
        pending[left] = static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(k);
        left += have ^ 1;
        presence |= have << (8 * k);
      }
    }
    // Each lane's byte shifted right by its bit's place (a left shift by a negative count).
    const int32x4_t place = vnegq_s32(vreinterpretq_s32_u32(vandq_u32(position, seven)));
    uint32x4_t take = vtstq_u32(vshlq_u32(widen_bytes(bytes), place), one);
    if constexpr (kChecked) take = vandq_u32(take, vtstq_u32(widen_bytes(presence), one));
    vst1q_u32(x + i, vbslq_u32(take, flip, at));
  }
  CS_MCA_END_ARGS("lockstep_neon_layout%c0_checked%c1", kLayout, kChecked ? 1 : 0);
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

std::size_t lockstep_neon(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                          std::uint32_t* pending) noexcept {
  switch (round.layout) {
    case 0: return pass_of<0>(x, count, round, pending);
    case 1: return pass_of<1>(x, count, round, pending);
    default: return pass_of<2>(x, count, round, pending);
  }
}

}  // namespace cs::shuffle::detail
#endif
