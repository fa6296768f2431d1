// The three walks behind the shuffled sampling, each against the consensus specs'
// compute_shuffled_index, under every CPU choice this build and CPU run; then the
// sampling itself on both sides of the switch to the whole list.
#include "engine/selection/shuffled_positions.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hash/sha256.h"
#include "engine/selection/proposers.h"
#include "engine/selection/sample_candidates.h"
#include "engine/shuffle/lockstep.h"
#include "test/support/choice.h"
#include "test/support/reference.h"

namespace cs {
namespace {

using selection::ShuffledPositions;
using test::reference_index;
using test::reference_sample;

std::vector<std::uint8_t> random_seed(std::mt19937& gen) {
  std::vector<std::uint8_t> seed(32);
  for (auto& b : seed) b = static_cast<std::uint8_t>(gen());
  return seed;
}

std::vector<std::uint32_t> reference_of(const std::vector<std::uint32_t>& positions, std::uint32_t n,
                                        const std::vector<std::uint8_t>& seed, std::uint32_t rounds) {
  std::vector<std::uint32_t> want(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) want[i] = reference_index(positions[i], n, seed.data(), rounds);
  return want;
}

// Positions walked as the sampling walks them: a few with no cache, then chunks over the pages
// (a cold round taken lane by lane, then a warm one where only the lanes a checked pass leaves
// are filled, then rounds filled whole), at list lengths on both sides of each page layout's
// edge; a first chunk streamed, keeping no page, and a paged one after it; and the whole list.
TEST(ShuffledPositions, EveryWalkAgreesWithTheReference) {
  std::mt19937 gen(77);
  struct Shape {
    std::uint32_t n, rounds;
    std::vector<std::uint32_t> chunks;    // positions per paged call, each from a random start
    std::vector<std::uint32_t> streamed;  // then per streamed call (too few lanes walk paged)
  } shapes[] = {
      {1, 90, {1}, {1}},
      {2, 10, {2, 2}, {2}},
      {3, 255, {3}, {3}},
      {257, 90, {16, 300}, {257}},
      {65536, 10, {100, 900, 40000}, {3000}},
      {65537, 10, {100, 900, 40000}, {3000, 100}},
      {300000, 10, {700, 400, 300, 5000}, {2000, 100000, 50}},
      {1000, 0, {10}, {10}},
  };
  for (const std::string& choice : cpu::runnable_names()) {
    const test::ChoiceScope scope(choice);
    ASSERT_TRUE(scope.ok()) << choice;
    for (const Shape& shape : shapes) {
      const std::vector<std::uint8_t> seed = random_seed(gen);
      const std::string where = choice + " (" + cpu::forms().lockstep.name + " lockstep, " +
                                cpu::forms().sha256_batch.name + " batch) n=" + std::to_string(shape.n) +
                                " rounds=" + std::to_string(shape.rounds);
      ShuffledPositions walker(seed.data(), shape.n, shape.rounds);
      std::vector<std::uint32_t> positions(std::min<std::uint32_t>(shape.n, 64));
      for (auto& p : positions) p = gen() % shape.n;
      std::vector<std::uint32_t> got = positions;
      ASSERT_FALSE(walker.walk_uncached(got.data(), got.size()));
      ASSERT_EQ(got, reference_of(positions, shape.n, seed, shape.rounds)) << where << " uncached";
      // A chunk of consecutive positions from a random start, wrapping at n.
      const auto chunk_from_random_start = [&](std::uint32_t chunk) {
        positions.resize(std::min(chunk, shape.n));
        const std::uint32_t from = gen() % shape.n;
        for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = (from + i) % shape.n;
      };
      // The reference for about `samples` of the lanes, the long chunks taking too long in full.
      const auto expect_sampled = [&](const std::vector<std::uint32_t>& walked, std::size_t samples,
                                      const std::string& what) {
        for (std::size_t i = 0; i < walked.size(); i += 1 + walked.size() / samples) {
          ASSERT_EQ(walked[i], reference_index(positions[i], shape.n, seed.data(), shape.rounds))
              << where << " " << what << ", lane " << i;
        }
      };
      for (std::uint32_t chunk : shape.chunks) {
        chunk_from_random_start(chunk);
        got = positions;
        ASSERT_FALSE(walker.walk_paged(got.data(), got.size()));
        expect_sampled(got, 2000, "paged, chunk of " + std::to_string(chunk));
      }
      for (std::uint32_t chunk : shape.streamed) {
        ShuffledPositions fresh(seed.data(), shape.n, shape.rounds);
        chunk_from_random_start(chunk);
        got = positions;
        ASSERT_FALSE(fresh.walk_streamed(got.data(), got.size()));
        expect_sampled(got, 2000, "streamed, chunk of " + std::to_string(chunk));
        // The same walker walks paged after it, as the sampling's later chunks do.
        got = positions;
        ASSERT_FALSE(fresh.walk_paged(got.data(), got.size()));
        expect_sampled(got, 500, "paged after streamed, chunk of " + std::to_string(chunk));
      }
      if (shape.n <= 65537) {
        std::vector<std::uint32_t> whole(shape.n);
        ASSERT_FALSE(walker.whole_list(whole.data()));
        for (std::uint32_t p = 0; p < shape.n; p += 1 + shape.n / 500) {
          ASSERT_EQ(whole[p], reference_index(p, shape.n, seed.data(), shape.rounds)) << where << " whole, " << p;
        }
      }
    }
  }
}

// Lists of more than 2^24 positions keep their pages in directories, made one page at a time.
TEST(ShuffledPositions, PagedWalkOfALongListAgreesWithTheReference) {
  std::mt19937 gen(5);
  const std::uint32_t n = (1u << 24) + 12345;
  const std::vector<std::uint8_t> seed = random_seed(gen);
  ShuffledPositions walker(seed.data(), n, 10);
  std::vector<std::uint32_t> positions(300);
  for (auto& p : positions) p = gen() % n;
  positions[0] = n - 1;
  positions[1] = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::uint32_t> got = positions;
    ASSERT_FALSE(walker.walk_paged(got.data(), got.size()));
    ASSERT_EQ(got, reference_of(positions, n, seed, 10)) << "pass " << pass;
  }
  // 300 positions a round: 3,000 digests, in pages of 8 KB each.
  EXPECT_LT(walker.cache_bytes(), std::size_t{3000 * 8448 + (1 << 20)});
}

// The sampling where it takes the whole list at once (0), at the crossover, and where it never
// does (walking the chunks again each lap): committees over lists shorter and longer than the
// candidates they need, low balances for many candidates, 8- and 16-bit values.
TEST(ShuffledPositions, SamplingAgreesWithTheReferenceAcrossTheSwitchToTheWholeList) {
  std::mt19937 gen(31);
  struct Shape {
    std::uint32_t n, rounds, count;
    std::uint16_t top_balance;  // balances up to this many increments of 2048
  } shapes[] = {
      {1, 90, 30, 2048},
      {2, 10, 50, 32},
      {40, 90, 200, 64},
      {700, 10, 300, 16},
      {5000, 90, 100, 32},
      {20000, 10, 512, 64},
      {70000, 10, 300, 48},
      {100000, 10, 40, 2048},
      // Too few to be sized from the balances: the walk with no cache, then chunks sized from it.
      {70000, 10, 12, 16},
      // Few accepted among many candidates: the count met strays far from the one expected, and
      // chunks over pages follow a first chunk that kept none.
      {90000, 10, 20, 64},
      {120000, 10, 24, 64},
      {150000, 10, 18, 64},
  };
  for (const Shape& shape : shapes) {
    std::vector<std::uint16_t> balances(shape.n + 3);
    for (auto& b : balances) b = static_cast<std::uint16_t>(gen() % (shape.top_balance + 1));
    std::vector<std::uint32_t> active(shape.n);
    for (auto& v : active) v = gen() % balances.size();
    const std::vector<std::uint8_t> seed = random_seed(gen);
    for (const bool sixteen_bit : {false, true}) {
      const std::vector<std::uint32_t> want = reference_sample(shape.count, seed, active, balances, sixteen_bit,
                                                               2048'000'000'000, 1'000'000'000, shape.rounds);
      const std::uint32_t standard = detail::set_whole_list_percent(0);
      detail::set_whole_list_percent(standard);
      for (const std::uint32_t percent : {0u, standard, 100000u}) {
        const std::uint32_t before = detail::set_whole_list_percent(percent);
        SamplingStats stats;
        auto got = sample_candidates(shape.count, seed, active, balances, sixteen_bit ? ByteCount::Two : ByteCount::One,
                                     2048'000'000'000, 1'000'000'000, shape.rounds, &stats);
        detail::set_whole_list_percent(before);
        const std::string where = "n=" + std::to_string(shape.n) + (sixteen_bit ? " 16-bit" : " 8-bit") +
                                  " whole list from " + std::to_string(percent) + "%";
        ASSERT_TRUE(got.ok()) << where;
        ASSERT_EQ(got.value(), want) << where << ", " << stats.candidates << " candidates";
        EXPECT_EQ(stats.calculator_queries, std::min<std::uint64_t>(stats.candidates, shape.n)) << where;
      }
    }
  }
}

// A committee large enough to size its walk from the balances reads validators the sampling
// never reaches: those without a balance are refused only once a candidate reaches one. Here
// every balance accepts every candidate, and only the validators of the first 100 candidates'
// positions have a balance.
TEST(ShuffledPositions, SamplingSizedFromTheBalancesRefusesAMissingBalanceOnlyWhenReached) {
  std::mt19937 gen(8);
  const std::uint32_t n = 20000, rounds = 10;
  const std::vector<std::uint8_t> seed = random_seed(gen);
  std::vector<std::uint32_t> active(n);
  for (std::uint32_t i = 0; i < n; ++i) active[i] = n + i;  // no balance
  std::vector<std::uint32_t> want;
  for (std::uint32_t i = 0; i < 100; ++i) {
    const std::uint32_t s = reference_index(i, n, seed.data(), rounds);
    active[s] = s;
    want.push_back(s);
  }
  const std::vector<std::uint16_t> balances(n, 2048);
  const std::uint32_t next = active[reference_index(100, n, seed.data(), rounds)];
  for (const ByteCount width : {ByteCount::One, ByteCount::Two}) {
    auto got = sample_candidates(100, seed, active, balances, width, 2048'000'000'000, 1'000'000'000, rounds);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), want);
    auto refused = sample_candidates(101, seed, active, balances, width, 2048'000'000'000, 1'000'000'000, rounds);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().reason, "Validator index " + std::to_string(next) +
                                          " of ActiveIndices is beyond the end of effectiveBalanceIncrements "
                                          "(length 20000)");
  }
}

// The proposers' walk hashes each lane with its own slot's midstate: under every choice's batch
// backend (the portable one included), many slots in one call and each slot alone agree with the
// reference, over lists short enough that slots are handed over and long ones, 8- and 16-bit.
TEST(ShuffledPositions, ProposersAgreeWithTheReferenceUnderEveryChoice) {
  std::mt19937 gen(404);
  struct Shape {
    std::uint32_t n, slots;
    std::uint16_t top_balance;
  } shapes[] = {{3, 5, 4}, {100, 40, 64}, {70000, 33, 2048}};
  for (const std::string& choice : cpu::runnable_names()) {
    const test::ChoiceScope scope(choice);
    ASSERT_TRUE(scope.ok()) << choice;
    for (const Shape& shape : shapes) {
      std::vector<std::uint16_t> balances(shape.n);
      for (auto& b : balances) b = static_cast<std::uint16_t>(gen() % (shape.top_balance + 1));
      std::vector<std::uint32_t> active(shape.n);
      std::iota(active.begin(), active.end(), 0u);
      std::vector<std::uint8_t> seeds(32 * shape.slots);
      for (auto& b : seeds) b = static_cast<std::uint8_t>(gen());
      for (const bool sixteen_bit : {false, true}) {
        const ByteCount width = sixteen_bit ? ByteCount::Two : ByteCount::One;
        auto many = compute_proposers(seeds, active, balances, width, 2048'000'000'000, 1'000'000'000, 90);
        ASSERT_TRUE(many.ok());
        for (std::uint32_t j = 0; j < shape.slots; ++j) {
          const std::span<const std::uint8_t> seed(seeds.data() + 32 * j, 32);
          const auto want =
              reference_sample(1, seed, active, balances, sixteen_bit, 2048'000'000'000, 1'000'000'000, 90);
          const std::string where = choice + " n=" + std::to_string(shape.n) + (sixteen_bit ? " 16-bit" : " 8-bit") +
                                    " slot " + std::to_string(j);
          ASSERT_EQ(many.value()[j], want[0]) << where;
          auto one = compute_proposer(seed, active, balances, width, 2048'000'000'000, 1'000'000'000, 90);
          ASSERT_TRUE(one.ok());
          ASSERT_EQ(one.value(), want[0]) << where << " alone";
        }
      }
    }
  }
}

}  // namespace
}  // namespace cs
