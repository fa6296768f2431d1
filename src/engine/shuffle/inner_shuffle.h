// The swap-or-not shuffle of a whole list of validator indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.h"

namespace cs::cpu {
struct Level;
}

namespace cs {

inline constexpr std::uint32_t SHUFFLE_ROUNDS_MINIMAL = 10;
inline constexpr std::uint32_t SHUFFLE_ROUNDS_MAINNET = 90;

// The checks of a shuffle of `size` indices, in order: rounds 0 or fewer than two elements pass
// (the list comes back as it is); then the list length, the seed length and the rounds range. Callers
// run them before they copy anything.
std::optional<Error> check_inner_shuffle(std::size_t size, std::span<const std::uint8_t> seed, std::uint32_t rounds);

// Permutes `list` in place after the checks above: rounds 0..rounds-1 ascending when `forwards`,
// descending otherwise. The seed is read only when the list is shuffled.
std::optional<Error> inner_shuffle_in_place(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                            std::uint32_t rounds, bool forwards);

// The same on a list the caller hands over.
Result<std::vector<std::uint32_t>> inner_shuffle(std::vector<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                                 std::uint32_t rounds, bool forwards);

namespace shuffle {

// Lanes the walks exchange at a time: walk_lanes_for(cpu::level()) unless forced. Tests and
// benchmarks may force 4, or 8 or 16 where the build and CPU have AVX2 or AVX-512; forcing what they
// lack returns false and changes nothing. The decision bits come from the batch SHA-256 backend
// (hash::batch_fn()).
int walk_lanes() noexcept;
bool force_walk_lanes(int lanes) noexcept;

// True where the walk of `lanes` is built and the CPU has what it needs.
bool walk_lanes_supported(int lanes) noexcept;

// The width of a CPU choice: 16 with avx512, 8 with avx2, else 4.
int walk_lanes_for(const cpu::Level& level) noexcept;

// The walk of `lanes` shuffles small lists (one of them misaligned, both directions) exactly as the
// 4-lane walk does; false where it is not built or the CPU lacks it.
bool walk_self_test(int lanes) noexcept;

// The same for the WebAssembly build's SIMD128 walk (4 lanes, used where the CPU choice is
// wasm_simd128); false where it is not built.
bool walk_wasm_simd128_self_test() noexcept;

}  // namespace shuffle
}  // namespace cs
