// Engine calls a GoogleTest test expects to succeed: a failure is reported with its reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/shuffle/compute_shuffled_index.h"
#include "engine/shuffle/inner_shuffle.h"

namespace cs::test {

// A calculator the test expects to be made; a refusal fails the test where its value is taken.
inline ComputeShuffledIndex make_calculator(std::span<const std::uint8_t> seed, std::uint32_t n, std::uint32_t rounds,
                                            std::uint32_t page_cost = ComputeShuffledIndex::kPageCost) {
  auto made = ComputeShuffledIndex::create(seed, n, rounds, page_cost);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().reason);
  return std::move(made).value();
}

// The list shuffled (forwards) or unshuffled; an empty list when the shuffle refused.
inline std::vector<std::uint32_t> run_inner_shuffle(std::vector<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                                    std::uint32_t rounds, bool forwards) {
  auto result = inner_shuffle(std::move(list), seed, rounds, forwards);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().reason);
  return result.ok() ? std::move(result).value() : std::vector<std::uint32_t>{};
}

}  // namespace cs::test
