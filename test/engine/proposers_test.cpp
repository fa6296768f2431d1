#include "engine/selection/proposers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/hash/sha256.h"
#include "engine/selection/sample_candidates.h"
#include "test/support/choice.h"
#include "test/support/helpers.h"
#include "test/support/reference.h"

namespace cs {
namespace {

using test::random_bytes;
using test::reference_sample;

using Bytes = std::vector<std::uint8_t>;
using Indices = std::vector<std::uint32_t>;
using Balances = std::vector<std::uint16_t>;

// The single-slot proposer of seed j of `seeds`.
Result<std::uint32_t> single(const Bytes& seeds, std::size_t j, const Indices& active, const Balances& balances,
                             ByteCount width, std::int64_t max_effective_balance, std::int64_t increment,
                             std::uint32_t rounds) {
  auto one = sample_candidates(1, std::span(seeds).subspan(32 * j, 32), active, balances, width, max_effective_balance,
                               increment, rounds);
  if (!one) return std::move(one).error();
  return one.value()[0];
}

// Validators drawn from a range wider than the list, in no order, with balances from 0 to 2048
// increments and most at 32, so that slots examine from one to a few hundred candidates.
struct Validators {
  Indices active;
  Balances balances;
  Validators(std::mt19937_64& rng, std::uint32_t n) {
    Indices all = test::iota(3 * n);
    std::shuffle(all.begin(), all.end(), rng);
    active.assign(all.begin(), all.begin() + n);
    balances.resize(3 * n);
    for (auto& b : balances) b = rng() % 4 == 0 ? static_cast<std::uint16_t>(rng() % 2049) : 32;
  }
};

TEST(Proposers, EachSlotIsTheSingleProposerOfItsSeed) {
  std::mt19937_64 rng(13);
  for (const std::uint32_t n : {1u, 5u, 300u, 1000u}) {
    const Validators w(rng, n);
    for (const ByteCount width : {ByteCount::One, ByteCount::Two}) {
      for (const std::uint32_t rounds : {0u, 10u, 90u}) {
        for (const std::size_t k : {1u, 32u, 64u}) {
          const Bytes seeds = random_bytes(rng, 32 * k);
          ProposerStats stats;
          auto many = compute_proposers(seeds, w.active, w.balances, width, 2048, 1, rounds, &stats);
          ASSERT_TRUE(many.ok()) << many.error().reason;
          ASSERT_EQ(many.value().size(), k);
          for (std::size_t j = 0; j < k; ++j) {
            auto one = single(seeds, j, w.active, w.balances, width, 2048, 1, rounds);
            ASSERT_TRUE(one.ok());
            ASSERT_EQ(many.value()[j], one.value()) << "n " << n << " rounds " << rounds << " slot " << j;
          }
          // Lanes past a slot's proposer walk candidates that are never examined.
          EXPECT_GE(stats.source_digests, stats.candidates * rounds);
          EXPECT_EQ(stats.pivot_digests, std::uint64_t{k} * rounds);
          EXPECT_GE(stats.candidates, k);
        }
      }
    }
  }
}

// The single form is checked against the consensus specs' loop elsewhere; this pins the many-slot
// form to it directly too, on a few slots.
// A slot that examines as many candidates as the list holds is handed over to the calculator's
// sampler: with every balance 0 a slot takes about 65,536 candidates (8-bit: 256), and walking
// each with no cache would cost a pass over the rounds apiece.
TEST(Proposers, SlotsThatWrapTheListAreHandedOver) {
  std::mt19937_64 rng(17);
  const Indices active{5, 3, 0, 6};
  const Balances zeros(7, 0);
  for (const ByteCount width : {ByteCount::One, ByteCount::Two}) {
    const Bytes seeds = random_bytes(rng, 32 * 8);
    ProposerStats stats;
    auto many = compute_proposers(seeds, active, zeros, width, 2048, 1, 90, &stats);
    ASSERT_TRUE(many.ok());
    EXPECT_EQ(stats.handed_over, 8u);
    EXPECT_LE(stats.source_digests, 8u * 16 * 90) << "each slot walks the list at most once";
    for (std::size_t j = 0; j < 8; ++j)
      EXPECT_EQ(many.value()[j], single(seeds, j, active, zeros, width, 2048, 1, 90).value());
  }
}

// Under every CPU choice this build and CPU run: the walk's lanes go through the form's prepared pair, and
// its last slot in hand through the one-seed batch. 40 slots fill the 32 lanes and leave some to
// take as others finish.
TEST(Proposers, AgreesWithTheReference) {
  std::mt19937_64 rng(7);
  const Validators w(rng, 700);
  const Bytes seeds = random_bytes(rng, 32 * 40);
  std::vector<std::uint32_t> expected[2];
  for (const bool sixteen_bit : {false, true}) {
    for (std::size_t j = 0; j < 40; ++j) {
      expected[sixteen_bit].push_back(reference_sample(1, std::span(seeds).subspan(32 * j, 32), w.active, w.balances,
                                                       sixteen_bit, 2048'000'000'000, 1'000'000'000, 90)[0]);
    }
  }
  for (const std::string& choice : cpu::runnable_names()) {
    const test::ChoiceScope scope(choice);
    ASSERT_TRUE(scope.ok()) << choice;
    for (const bool sixteen_bit : {false, true}) {
      auto many = compute_proposers(seeds, w.active, w.balances, sixteen_bit ? ByteCount::Two : ByteCount::One,
                                    2048'000'000'000, 1'000'000'000, 90);
      ASSERT_TRUE(many.ok());
      EXPECT_EQ(many.value(), expected[sixteen_bit]) << choice << (sixteen_bit ? " 16" : " 8");
    }
  }
}

TEST(Proposers, NoSeedsIsAnEmptyResultWhateverTheList) {
  ProposerStats stats;
  for (const Indices& active : {Indices{}, Indices{0, 1, 2}}) {
    auto none = compute_proposers({}, active, Balances(3, 32), ByteCount::Two, 32, 1, 90, &stats);
    ASSERT_TRUE(none.ok()) << none.error().reason;
    EXPECT_TRUE(none.value().empty());
    EXPECT_EQ(stats.candidates + stats.pivot_digests + stats.random_digests, 0u);
  }
}

TEST(Proposers, RefusesBrokenPreconditionsBeforeAnyWork) {
  const Bytes one(32, 0), two(64, 1), odd(33, 0), short_seed(31, 0);
  const Indices four{0, 1, 2, 3};
  const Balances balances(4, 32);
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const Bytes* seeds;
    Indices active;
    ByteCount width;
    std::int64_t max_effective_balance, increment;
    std::uint32_t rounds;
    std::string reason;
  } cases[] = {
      {&odd, four, ByteCount::Two, 32, 1, 10, "Seeds must be a multiple of 32 bytes long, got 33"},
      {&short_seed, four, ByteCount::Two, 32, 1, 10, "Seeds must be a multiple of 32 bytes long, got 31"},
      // The seeds' length comes before the rounds, the rounds before everything else.
      {&odd, {}, ByteCount::Two, 32, 0, 256, "Seeds must be a multiple of 32 bytes long, got 33"},
      {&two, {}, ByteCount::Two, 32, 0, 256, "Rounds must be between 0 and 255"},
      {&two, {}, ByteCount::One, 32, 0, 10, "ActiveIndices must not be empty when at least one index is drawn"},
      {&one, four, ByteCount::One, 32, 0, 10, "effectiveBalanceIncrement must not be 0"},
      {&one, four, ByteCount::Two, kI64Min, -1, 10,
       "maxEffectiveBalance / effectiveBalanceIncrement does not fit in a signed 64-bit integer"},
      {&two, four, ByteCount::Two, 140739635871745, 1, 10,
       "maxEffectiveBalance / effectiveBalanceIncrement must be at most 140739635871744 in magnitude with 16-bit "
       "random values, got 140739635871745"},
      {&two, four, ByteCount::One, -36170086419038337, 1, 10,
       "maxEffectiveBalance / effectiveBalanceIncrement must be at most 36170086419038336 in magnitude with 8-bit "
       "random values, got -36170086419038337"},
  };
  for (const Case& c : cases) {
    int asked = 0;
    const ResultSpace space = [&](std::uint32_t) -> Result<std::span<std::uint32_t>> {
      ++asked;
      return Error(Status::Closing, "no room");
    };
    ProposerStats stats;
    auto result = compute_proposers_into(space, *c.seeds, c.active, balances, c.width, c.max_effective_balance,
                                         c.increment, c.rounds, &stats);
    ASSERT_FALSE(result.ok()) << c.reason;
    EXPECT_EQ(result.error().status, Status::GenericFailure) << c.reason;
    EXPECT_EQ(result.error().reason, c.reason);
    EXPECT_EQ(asked, 0) << c.reason;
    EXPECT_EQ(stats.candidates + stats.pivot_digests, 0u) << c.reason;
  }
  // The room's refusal is the call's, before any digest.
  int asked = 0;
  const ResultSpace none = [&](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
    ++asked;
    EXPECT_EQ(n, 2u);
    return Error(Status::Closing, "no room");
  };
  ProposerStats stats;
  auto no_room = compute_proposers_into(none, two, four, balances, ByteCount::Two, 32, 1, 10, &stats);
  ASSERT_FALSE(no_room.ok());
  EXPECT_EQ(no_room.error().status, Status::Closing);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(stats.pivot_digests, 0u);
}

// The single proposer from the walk gives what sample_candidates gives with count 1: the same
// proposer, or the same refusal, on good and broken arguments alike.
TEST(Proposers, TheSingleFormFromTheWalkIsSampleCandidatesOfOne) {
  std::mt19937_64 rng(5);
  const Validators w(rng, 500);
  const Bytes seed = random_bytes(rng, 32);
  const Bytes short_seed(31, 0);
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const Bytes* seed;
    Indices active;
    Balances balances;
    ByteCount width;
    std::int64_t max_effective_balance, increment;
    std::uint32_t rounds;
  } cases[] = {
      {&seed, w.active, w.balances, ByteCount::Two, 2048, 1, 90},
      {&seed, w.active, w.balances, ByteCount::One, 2048, 1, 10},
      {&seed, w.active, w.balances, ByteCount::One, 32, 1, 0},
      {&seed, w.active, w.balances, ByteCount::Two, -5, 1, 255},
      {&short_seed, {}, {}, ByteCount::Two, 32, 0, 256},
      {&seed, {}, {}, ByteCount::Two, 32, 0, 256},
      {&seed, {}, {}, ByteCount::Two, 32, 0, 10},
      {&seed, {0, 1}, Balances(2, 1), ByteCount::Two, 32, 0, 10},
      {&seed, {0, 1}, Balances(2, 1), ByteCount::Two, kI64Min, -1, 10},
      {&seed, {0, 1}, Balances(2, 1), ByteCount::One, 36170086419038337, 1, 10},
      {&seed, {7}, {}, ByteCount::One, 32, 1, 90},
  };
  for (const Case& c : cases) {
    auto expected =
        sample_candidates(1, *c.seed, c.active, c.balances, c.width, c.max_effective_balance, c.increment, c.rounds);
    auto got = compute_proposer(*c.seed, c.active, c.balances, c.width, c.max_effective_balance, c.increment, c.rounds);
    ASSERT_EQ(got.ok(), expected.ok()) << (expected.ok() ? got.error().reason : expected.error().reason);
    if (expected.ok()) {
      EXPECT_EQ(got.value(), expected.value()[0]);
    } else {
      EXPECT_EQ(got.error().reason, expected.error().reason);
    }
  }
}

// A validator without a balance fails the call as the single forms called slot after slot would:
// with the first slot that meets one, whatever the later slots meet; slots that never reach it
// are unaffected.
TEST(Proposers, AValidatorWithoutABalanceFailsAsTheFirstSlotToMeetOne) {
  std::mt19937_64 rng(99);
  // Ten validators with the full balance, accepted as they come, and two without (10 and 11): a
  // slot's proposer is its first candidate, which is one of the two for about one slot in six.
  const Indices active{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const Balances balances(10, 2048);
  int passed = 0, failed_later = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const Bytes seeds = random_bytes(rng, 32 * 8);
    std::string expected;
    for (std::size_t j = 0; j < 8 && expected.empty(); ++j) {
      auto one = single(seeds, j, active, balances, ByteCount::Two, 2048, 1, 10);
      if (!one) {
        expected = one.error().reason;
        failed_later += j > 0;
      }
    }
    auto many = compute_proposers(seeds, active, balances, ByteCount::Two, 2048, 1, 10);
    if (expected.empty()) {
      ++passed;
      EXPECT_TRUE(many.ok());
    } else {
      ASSERT_FALSE(many.ok());
      EXPECT_EQ(many.error().reason, expected);
    }
  }
  EXPECT_GT(passed, 0);
  EXPECT_GT(failed_later, 0);
}

}  // namespace
}  // namespace cs
