// The portable lockstep pass and the self-test of every form. Built with no instruction-set flags.
#include "engine/shuffle/lockstep.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/cpu/cpu.h"
#include "engine/mca.h"

namespace cs::shuffle {
namespace {

using Page = std::uint64_t;

// A page covers 65,536 positions, so the low 16 bits of a position are left to the callers that
// read the page. Layout 0 has a single page, layout 1 a flat table indexed by the bits above, and
// layout 2 a directory of 256-entry tables: position 0x01020304 takes table 1, entry 2.
template <int kLayout>
inline const Page* page_of(const void* pages, std::uint32_t position) noexcept {
  if constexpr (kLayout == 0) {
    return static_cast<const Page* const*>(pages)[0];
  } else if constexpr (kLayout == 1) {
    return static_cast<const Page* const*>(pages)[position >> 16];
  } else {
    return static_cast<const Page* const* const*>(pages)[position >> 24][(position >> 16) & 0xff];
  }
}

inline std::uint32_t decision(const Page* page, std::uint32_t position) noexcept {
  // On a little-endian machine the word load finds the same bit as the byte load. Position 77 is
  // bit 13 of word 1, which is bit 5 of byte 9.
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint32_t>(page[(position >> 6) & 0x3ff] >> (position & 63)) & 1;
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(page);
    return (bytes[(position >> 3) & 0x1fff] >> (position & 7)) & 1;
  }
}

// The presence bytes lie just before the page and run backwards, one per block of 256 positions:
// block 0 at -1, block 255 at -256. A page pointer must therefore have 256 readable bytes in front
// of it.
inline std::uint32_t present(const Page* page, std::uint32_t position) noexcept {
  return reinterpret_cast<const std::uint8_t*>(page)[-1 - static_cast<std::ptrdiff_t>((position >> 8) & 0xff)] != 0;
}

// `bit` (0 or 1) ? if_set : if_clear as a mask: GCC turns the conditional form into a branch here,
// and no predictor can guess decision bits.
inline std::uint32_t select(std::uint32_t bit, std::uint32_t if_set, std::uint32_t if_clear) noexcept {
  return if_clear ^ ((if_set ^ if_clear) & (0 - bit));
}

// (pivot + n - x) mod n in 32 bits: the true value is below n, so the wrap-around is exact.
inline std::uint32_t flip_of(std::uint32_t pivot, std::uint32_t n, std::uint32_t x) noexcept {
  return pivot - x + (x > pivot ? n : 0);
}

// Each lane's loads depend only on its own position, so the core keeps many lanes' misses in
// flight.
template <int kLayout, bool kChecked>
std::size_t pass(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  const std::uint32_t pivot = round.pivot, n = round.n;
  std::size_t left = 0;
  CS_MCA_BEGIN_ARGS("lockstep_layout%c0_checked%c1", kLayout, kChecked ? 1 : 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t at = x[i];
    const std::uint32_t flip = flip_of(pivot, n, at);
    const std::uint32_t position = at > flip ? at : flip;
    const Page* page = page_of<kLayout>(round.pages, position);
    std::uint32_t bit = decision(page, position);
    if constexpr (kChecked) {
      const std::uint32_t have = present(page, position);
      pending[left] = static_cast<std::uint32_t>(i);
      left += have ^ 1;
      bit &= have;
    }
    x[i] = select(bit, flip, at);
  }
  CS_MCA_END_ARGS("lockstep_layout%c0_checked%c1", kLayout, kChecked ? 1 : 0);
  return left;
}

// Turns the run-time flag into a template argument, so the loop doesn't test it per lane.
// Unchecked passes leave `pending` untouched and return 0.
template <int kLayout>
std::size_t pass_of(std::uint32_t* x, std::size_t count, const LockstepRound& round, std::uint32_t* pending) noexcept {
  return round.checked ? pass<kLayout, true>(x, count, round, pending) : pass<kLayout, false>(x, count, round, pending);
}

}  // namespace

namespace detail {
std::size_t lockstep_portable(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                              std::uint32_t* pending) noexcept {
  switch (round.layout) {
    case 0: return pass_of<0>(x, count, round, pending);
    case 1: return pass_of<1>(x, count, round, pending);
    default: return pass_of<2>(x, count, round, pending);
  }
}
}  // namespace detail

bool lockstep_self_test(LockstepFn fn, std::string_view name) noexcept {
  if (fn == nullptr) return false;
  // Two pages of made-up digests (130,000 positions), every seventh block absent, reached through
  // each layout: one page, page slots, page slots with offsets, a directory.
  constexpr std::size_t kPresence = 256, kBits = 8192, kStride = kPresence + kBits;
  std::array<std::uint8_t, 2 * kStride> memory;
  for (std::size_t p = 0; p < 2; ++p) {
    std::uint8_t* page = memory.data() + p * kStride + kPresence;
    for (std::size_t k = 0; k < kPresence; ++k) page[-1 - static_cast<std::ptrdiff_t>(k)] = (p * 256 + k) % 7 != 3;
    for (std::size_t b = 0; b < kBits; ++b) page[b] = static_cast<std::uint8_t>((b + p) * 0x9d ^ (b >> 5));
  }
  const Page* pages[2] = {reinterpret_cast<const Page*>(memory.data() + kPresence),
                          reinterpret_cast<const Page*>(memory.data() + kStride + kPresence)};
  const Page* const* directory[1] = {pages};
  const std::int32_t offsets[2] = {static_cast<std::int32_t>(kPresence),
                                   static_cast<std::int32_t>(kStride + kPresence)};
  struct Case {
    int layout;
    std::uint32_t n;
    const void* pages;
    const std::int32_t* offsets;
  };
  const Case cases[] = {{0, 40000, pages, nullptr},
                        {1, 130000, pages, nullptr},
                        {1, 130000, pages, offsets},
                        {2, 130000, directory, nullptr}};
  constexpr std::size_t kCount = 61;  // whole groups of 8 and 16 lanes and a short one
  for (const Case& c : cases) {
    for (const bool checked : {true, false}) {
      const LockstepRound round{c.n / 3 + 17, c.n, c.layout, checked, c.pages, c.offsets, memory.data(), 2};
      std::uint32_t got[kCount], want[kCount], got_pending[kCount], want_pending[kCount];
      for (std::size_t i = 0; i < kCount; ++i) got[i] = want[i] = static_cast<std::uint32_t>((i * 2654435761u) % c.n);
      const std::size_t got_left = fn(got, kCount, round, got_pending);
      if (cpu::self_test_fails_for_tests(name, "lockstep")) got[0] ^= 1;
      const std::size_t want_left = detail::lockstep_portable(want, kCount, round, want_pending);
      if (got_left != want_left || std::memcmp(got, want, sizeof got) != 0 ||
          std::memcmp(got_pending, want_pending, want_left * sizeof(std::uint32_t)) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace cs::shuffle
