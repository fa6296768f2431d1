// The swap-or-not shuffle of a whole list of validator indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/shuffle/exchange_walk.h"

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

// The exchange walk `fn` named `name` ("16-lane") shuffles small lists (one of them misaligned,
// both directions) exactly as the 4-lane walk does, with the portable digests.
bool walk_self_test(ExchangeWalkFn fn, std::string_view name) noexcept;

}  // namespace shuffle
}  // namespace cs
