// The swap-or-not shuffle of a whole list of validator indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.h"

namespace cs {

inline constexpr std::uint32_t SHUFFLE_ROUNDS_MINIMAL = 10;
inline constexpr std::uint32_t SHUFFLE_ROUNDS_MAINNET = 90;

// The checks of a shuffle of `size` indices, in order: rounds 0 or fewer than two elements pass
// (the list comes back as it is); then the list length, the seed length and the rounds range. Callers
// run them before they copy anything.
std::optional<Error> check_inner_shuffle(std::size_t size, std::span<const std::uint8_t> seed,
                                         std::uint32_t rounds);

// Permutes `list` in place after the checks above: rounds 0..rounds-1 ascending when `forwards`,
// descending otherwise. The seed is read only when the list is shuffled.
std::optional<Error> inner_shuffle_in_place(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                            std::uint32_t rounds, bool forwards);

// The same on a list the caller hands over.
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
