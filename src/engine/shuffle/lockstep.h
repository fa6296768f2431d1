// Lockstep walks: one round of the calculator's walk for many positions at once, reading the
// decision bits from the calculator's pages. One form per instruction set, each in its own file
// built with only its own flags; the portable form is always built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cs::shuffle {

// One round as a lockstep pass sees it. `pages` is the round's page slots (`layout` 0: the one
// page of counts up to 2^16; 1: one page per 65,536 positions) or its directory slots (`layout`
// 2: one directory of 256 page slots per 2^24 positions). A page pointer points at the source
// digests of 256 consecutive blocks (position k of the page is bit k of its digest bytes), with
// the block's presence byte k + 1 bytes below the digests; slots not made yet point at a page
// that reads as all absent. With `checked`, the presence byte of every position is read; without
// it, every position the pass meets must be present.
struct LockstepRound {
  std::uint32_t pivot;
  std::uint32_t n;
  int layout;
  bool checked;
  const void* pages;
  // Layout 1 may also give each slot's page as a byte offset from `base` (page_count of them),
  // each within 2^31 - 2^16 of it either way, so that gathers need no 64-bit addresses; null when
  // not given. Slots no position of the round can fall in may hold any offset.
  const std::int32_t* offsets;
  const std::uint8_t* base;
  std::uint32_t page_count;
};

// Moves x[i] (each below n) on by the round where the digest of its position is present, and
// writes the numbers i of the other lanes, ascending, to `pending` (their x[i] unchanged),
// returning how many there are. `pending` has room for `count` numbers; a pass that is not
// `checked` writes none there, and may be given a null `pending`.
using LockstepFn = std::size_t (*)(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                                   std::uint32_t* pending) noexcept;

// The forms: "portable" (one position at a time, many in flight) everywhere, "avx2" (8 lanes with
// gathers, for one page or page offsets) on x86-64 CPUs with AVX2, "avx512" (16 lanes with
// gathers) on those with AVX-512 F/BW/DQ/VL, "neon" (4 lanes, the bytes read lane by lane) in
// arm64 builds, whose baseline NEON is, "wasm_simd128" (4 lanes, as NEON) in the WebAssembly build.
// The CPU choice's form is taken from the forms record
// (engine/cpu/forms.h).
//
// A form `fn` named `name` moves made-up positions through every layout, checked and not, as the
// portable pass does.
bool lockstep_self_test(LockstepFn fn, std::string_view name) noexcept;

namespace detail {
std::size_t lockstep_portable(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                              std::uint32_t* pending) noexcept;
#if defined(CS_WITH_LOCKSTEP_AVX2)
std::size_t lockstep_avx2(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                          std::uint32_t* pending) noexcept;
#endif
#if defined(CS_WITH_LOCKSTEP_NEON)
std::size_t lockstep_neon(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                          std::uint32_t* pending) noexcept;
#endif
#if defined(CS_WITH_WASM_SIMD128)
std::size_t lockstep_wasm_simd128(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                                  std::uint32_t* pending) noexcept;
#endif
#if defined(CS_WITH_LOCKSTEP_AVX512)
std::size_t lockstep_avx512(std::uint32_t* x, std::size_t count, const LockstepRound& round,
                            std::uint32_t* pending) noexcept;
#endif
}  // namespace detail

}  // namespace cs::shuffle
