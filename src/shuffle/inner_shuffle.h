// The swap-or-not shuffle of a whole list of validator indices.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binding/error.h"

namespace cs {

inline constexpr std::uint32_t SHUFFLE_ROUNDS_MINIMAL = 10;
inline constexpr std::uint32_t SHUFFLE_ROUNDS_MAINNET = 90;

// Permutes `list` in place: rounds 0..rounds-1 ascending when `forwards`, descending otherwise.
// Checks, in order: rounds 0 or fewer than two elements return the list as it is; then the list
// length, the seed length and the rounds range.
Result<std::vector<std::uint32_t>> inner_shuffle(std::vector<std::uint32_t> list,
                                                 std::span<const std::uint8_t> seed,
                                                 std::uint32_t rounds, bool forwards);

namespace shuffle {

// Lanes the walks exchange at a time (16 with AVX-512, 8 with AVX2, else 4). Tests and benchmarks
// may force 4, or 8 or 16 where the CPU has AVX2 or AVX-512; forcing what the CPU lacks returns false
// and changes nothing. The decision bits come from the batch SHA-256 backend (hash::batch_fn()).
int walk_lanes() noexcept;
bool force_walk_lanes(int lanes) noexcept;

}  // namespace shuffle
}  // namespace cs
