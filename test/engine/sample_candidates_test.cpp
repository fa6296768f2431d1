#include "engine/selection/sample_candidates.h"

#include "engine/cpu/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#define CS_TEST_POSIX 1
#endif

#include "engine/hash/sha256.h"
#include "engine/selection/random_digests.h"
#include "engine/shuffle/compute_shuffled_index.h"
#include "engine/shuffle/layout.h"
#include "test/support/choice.h"
#include "test/support/helpers.h"
#include "test/support/reference.h"

namespace cs {
namespace {

using test::batched_digests;
using test::iota;
using test::reference_index;
using test::reference_sample;

using Indices = std::vector<std::uint32_t>;
using Balances = std::vector<std::uint16_t>;
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

Indices sample(std::uint32_t count, const std::vector<std::uint8_t>& seed, const Indices& active,
               const Balances& balances, ByteCount width, std::int64_t max_effective_balance, std::int64_t increment,
               std::uint32_t rounds, SamplingStats* stats = nullptr, Traversal traversal = Traversal::Shuffled) {
  auto result = sample_candidates(count, seed, active, balances, width, max_effective_balance, increment, rounds, stats,
                                  traversal);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().reason);
  return result.ok() ? std::move(result).value() : Indices{};
}

const std::vector<std::uint8_t> kZeroSeed(32, 0);

TEST(SampleCandidates, RandomDigestOfTheZeroSeed) {
  // The digest of block 0 that the worked examples draw from.
  const std::uint8_t expected[] = {0x2c, 0x34, 0xce, 0x1d, 0xf2, 0x3b, 0x83, 0x8c, 0x5a, 0xbf, 0x2a, 0x7f, 0x64, 0x37};
  std::uint8_t msg[40] = {};
  std::uint8_t d[32];
  hash::digest(msg, sizeof msg, d);
  EXPECT_EQ(std::vector<std::uint8_t>(d, d + sizeof expected), std::vector<std::uint8_t>(expected, std::end(expected)));
}

// Batches of random digests are those of the seed and each block number, also where the number's
// high word changes (2^32 and 2^33 blocks, 2^36 and 2^37 candidates, far beyond any test's reach
// through the sampling).
TEST(SampleCandidates, RandomDigestsInBatchesAcrossTheHighWord) {
  std::vector<std::uint8_t> seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 29 + 3);
  selection::RandomDigests<16> digests(seed.data());
  for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{5}, (std::uint64_t{1} << 32) - 7,
                                    (std::uint64_t{1} << 33) - 16, (std::uint64_t{1} << 33) + 1, std::uint64_t{3}}) {
    std::uint8_t got[16 * 32];
    digests.compute(first, got);
    for (std::uint64_t j = 0; j < 16; ++j) {
      std::uint8_t msg[40], want[32];
      std::memcpy(msg, seed.data(), 32);
      for (int b = 0; b < 8; ++b) msg[32 + b] = static_cast<std::uint8_t>((first + j) >> (8 * b));
      hash::digest(msg, sizeof msg, want);
      ASSERT_EQ(std::memcmp(got + 32 * j, want, 32), 0) << "block " << first + j;
    }
  }
}

TEST(SampleCandidates, WorkedExamples) {
  const Balances weighted = {0, 32, 16, 8};
  Balances sixteens(110, 16);
  struct Case {
    const char* name;
    Indices active;
    const Balances* balances;
    ByteCount width;
    std::uint32_t rounds, count;
    Indices expected;
    std::uint64_t candidates;
  } cases[] = {
      {"8-bit, rule only", iota(4), &weighted, ByteCount::One, 0, 4, {1, 3, 1, 1}, 10},
      {"16-bit, rule only", iota(4), &weighted, ByteCount::Two, 0, 4, {1, 2, 1, 2}, 7},
      {"with the shuffle", iota(10), &sixteens, ByteCount::One, 10, 3, {9, 5, 4}, 4},
      {"with the shuffle, indices 100..109", iota(10, 100), &sixteens, ByteCount::One, 10, 3, {109, 105, 104}, 4},
  };
  for (const Case& c : cases) {
    SamplingStats stats;
    EXPECT_EQ(sample(c.count, kZeroSeed, c.active, *c.balances, c.width, 32, 1, c.rounds, &stats), c.expected)
        << c.name;
    EXPECT_EQ(stats.candidates, c.candidates) << c.name;
    EXPECT_EQ(stats.random_digests, 16u) << c.name;
    // A proposer is the first member of the committee.
    EXPECT_EQ(sample(1, kZeroSeed, c.active, *c.balances, c.width, 32, 1, c.rounds), Indices{c.expected[0]}) << c.name;
  }
}

TEST(SampleCandidates, AgreesWithTheReferenceOnRandomInputs) {
  std::mt19937 gen(2024);
  struct Shape {
    std::uint32_t n, rounds, count;
  } shapes[] = {
      // Short lists that the counter wraps round several times, then longer ones.
      {1, 10, 20}, {2, 1, 30}, {3, 90, 40}, {5, 10, 64}, {17, 90, 100}, {100, 10, 50}, {300, 255, 40}, {1000, 90, 70},
  };
  const std::pair<std::int64_t, std::int64_t> quotients[] = {
      {32, 1}, {2048'000'000'000, 1'000'000'000}, {-32, 1}, {31, -1}, {5, 7}, {0, 3}, {kI64Min, 1'000'000'000'000}};
  for (const Shape& shape : shapes) {
    for (ByteCount width : {ByteCount::One, ByteCount::Two}) {
      for (const auto& [max_effective_balance, increment] : quotients) {
        const std::vector<std::uint8_t> seed = test::random_bytes(gen, 32);
        // Validator indices with repeats, spread over a balance table with some zero balances.
        Balances balances(shape.n + 7);
        for (auto& b : balances) b = gen() % 4 == 0 ? 0 : static_cast<std::uint16_t>(gen() % 80);
        Indices active(shape.n);
        for (auto& v : active) v = gen() % balances.size();
        for (Traversal traversal : {Traversal::Shuffled, Traversal::InOrder}) {
          const bool sixteen_bit = width == ByteCount::Two;
          const bool shuffled = traversal == Traversal::Shuffled;
          SamplingStats stats;
          const Indices got = sample(shape.count, seed, active, balances, width, max_effective_balance, increment,
                                     shape.rounds, &stats, traversal);
          const std::string where = "n=" + std::to_string(shape.n) + " width=" + std::to_string(int(width)) +
                                    " q=" + std::to_string(max_effective_balance / increment) +
                                    (shuffled ? " shuffled" : " in order");
          ASSERT_EQ(got, reference_sample(shape.count, seed, active, balances, sixteen_bit, max_effective_balance,
                                          increment, shape.rounds, shuffled))
              << where;
          // Each position is queried once (in order, never), and each digest serves its whole block
          // of candidates.
          EXPECT_EQ(stats.calculator_queries, shuffled ? std::min<std::uint64_t>(stats.candidates, shape.n) : 0)
              << where;
          if (!shuffled) {
            EXPECT_EQ(stats.calculator_digests + stats.calculator_cache_bytes, 0u) << where;
          }
          const std::uint64_t per_digest = sixteen_bit ? 16 : 32;
          EXPECT_EQ(stats.random_digests, batched_digests(stats.candidates, per_digest)) << where;
        }
      }
    }
  }
}

TEST(SampleCandidates, NonPositiveQuotientTakesTheShuffledOrder) {
  std::vector<std::uint8_t> seed(32, 9);
  const Indices active = {40, 41, 42, 43, 44};
  const Balances balances(45, 0);
  auto calculator = ComputeShuffledIndex::create(seed, 5, 90);
  ASSERT_TRUE(calculator.ok());
  Indices expected;
  for (std::uint32_t i = 0; i < 12; ++i) expected.push_back(active[calculator.value().get(i % 5)]);
  for (ByteCount width : {ByteCount::One, ByteCount::Two}) {
    EXPECT_EQ(sample(12, seed, active, balances, width, 0, 1, 90), expected);
    EXPECT_EQ(sample(12, seed, active, balances, width, 32, -1, 90), expected);
  }
}

// In order, candidate i is the list's entry i mod n whatever the rounds: what the shuffled order
// gives with 0 rounds. No calculator is made.
TEST(SampleCandidates, InOrderTakesTheListAsItStands) {
  const Balances weighted = {0, 32, 16, 8};
  EXPECT_EQ(sample(4, kZeroSeed, iota(4), weighted, ByteCount::Two, 32, 1, 90, nullptr, Traversal::InOrder),
            (Indices{1, 2, 1, 2}));
  std::mt19937 gen(99);
  Indices active(700);
  for (auto& v : active) v = gen() % 5000;
  Balances balances(5000);
  for (auto& b : balances) b = static_cast<std::uint16_t>(gen() % 40);
  for (std::uint32_t rounds : {0u, 10u, 90u}) {
    SamplingStats stats;
    EXPECT_EQ(sample(300, kZeroSeed, active, balances, ByteCount::Two, 32, 1, rounds, &stats, Traversal::InOrder),
              sample(300, kZeroSeed, active, balances, ByteCount::Two, 32, 1, 0));
    EXPECT_EQ(stats.calculator_queries + stats.calculator_digests + stats.calculator_cache_bytes, 0u);
  }
}

// In order, whole pairs of digests' candidates may be tested at once; a validator without a balance
// must still be refused only when it is reached, and the last validator that has one is no fault.
TEST(SampleCandidates, InOrderRefusesAMissingBalanceOnlyWhenReached) {
  Indices active = iota(100);
  active[3] = 99;  // the last validator with a balance
  active[70] = 100;
  const Balances balances(100, 7);
  for (ByteCount width : {ByteCount::One, ByteCount::Two}) {
    // q = 0 accepts every candidate, so candidate i is accepted as the (i + 1)th index.
    SamplingStats stats;
    Indices expected(active.begin(), active.begin() + 70);
    EXPECT_EQ(sample(70, kZeroSeed, active, balances, width, 0, 1, 0, &stats, Traversal::InOrder), expected);
    EXPECT_EQ(stats.candidates, 70u);
    auto refused = sample_candidates(71, kZeroSeed, active, balances, width, 0, 1, 0, &stats, Traversal::InOrder);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().reason,
              "Validator index 100 of ActiveIndices is beyond the end of effectiveBalanceIncrements (length 100)");
    EXPECT_EQ(stats.candidates, 71u);
    // With a positive quotient the same holds wherever the acceptances fall.
    const Indices got = sample(20, kZeroSeed, active, balances, width, 14, 1, 90, nullptr, Traversal::InOrder);
    EXPECT_EQ(got, reference_sample(20, kZeroSeed, active, balances, width == ByteCount::Two, 14, 1, 90, false));
  }
}

// In order, the pair test's edges through the whole sampling: q at the bound of the vector test
// and one past it (tested one candidate at a time), balances at 0, at the largest and one below the
// limit, the list's last validator being the last with a balance, and a list that is not whole
// pairs long, so that the pairs that straddle its end are tested one candidate at a time.
TEST(SampleCandidates, InOrderPairTestAtItsEdges) {
  struct Case {
    const char* what;
    ByteCount width;
    std::int64_t q;
    std::uint32_t every;  // validators v with v % every == 0 have balance `at`, the others `rest`
    std::uint16_t at, rest;
    std::uint32_t count;
  };
  const Case cases[] = {
      {"16-bit, q at its bound", ByteCount::Two, 65537, 3, 65535, 0, 150},
      {"16-bit, q past its bound", ByteCount::Two, 65538, 3, 65535, 0, 150},
      {"8-bit, q at its bound", ByteCount::One, 16843009, 3, 65535, 0, 12},
      {"8-bit, q past its bound", ByteCount::One, 16843010, 3, 65535, 0, 12},
      {"16-bit, balances at and one below the limit", ByteCount::Two, 2048, 5, 2048, 2047, 500},
      {"8-bit, balances at and one below the limit", ByteCount::One, 2048, 5, 2048, 2047, 500},
      {"8-bit, balances at 0 and 1", ByteCount::One, 2048, 2, 1, 0, 20},
  };
  constexpr std::uint32_t kValidators = 230;
  Indices active(197);  // three pairs of 64 and five candidates, or six of 32 and five
  for (std::uint32_t i = 0; i < active.size(); ++i) active[i] = (i * 37) % kValidators;
  active.back() = kValidators - 1;
  active[64] = kValidators - 1;
  for (const Case& c : cases) {
    Balances balances(kValidators);
    for (std::uint32_t v = 0; v < kValidators; ++v) balances[v] = v % c.every == 0 ? c.at : c.rest;
    const bool sixteen_bit = c.width == ByteCount::Two;
    SamplingStats stats;
    EXPECT_EQ(sample(c.count, kZeroSeed, active, balances, c.width, c.q, 1, 10, &stats, Traversal::InOrder),
              reference_sample(c.count, kZeroSeed, active, balances, sixteen_bit, c.q, 1, 10, false))
        << c.what;
    EXPECT_GT(stats.candidates, 2 * active.size()) << c.what << ": the list is walked more than twice";
  }
}

TEST(SampleCandidates, CountZeroDoesNoWork) {
  SamplingStats stats;
  EXPECT_TRUE(sample(0, kZeroSeed, iota(10), Balances(10, 32), ByteCount::Two, 32, 1, 90, &stats).empty());
  EXPECT_EQ(stats.candidates + stats.random_digests + stats.calculator_queries + stats.calculator_digests, 0u);
  // Nothing is drawn, so an empty list is no fault.
  EXPECT_TRUE(sample(0, kZeroSeed, {}, {}, ByteCount::One, 32, 1, 90).empty());
}

TEST(SampleCandidates, QuotientLimitsFollowTheWidth) {
  // At the limit only a zero random value accepts a candidate: about one in 256 or 65536.
  const std::int64_t limit_two = 140739635871744, limit_one = 36170086419038336;
  EXPECT_EQ(sample(2, kZeroSeed, iota(3), Balances(3, 65535), ByteCount::Two, limit_two, 1, 0).size(), 2u);
  EXPECT_EQ(sample(2, kZeroSeed, iota(3), Balances(3, 65535), ByteCount::Two, -limit_two, 1, 0).size(), 2u);
  EXPECT_EQ(sample(2, kZeroSeed, iota(3), Balances(3, 65535), ByteCount::One, limit_one, 1, 0).size(), 2u);
}

TEST(SampleCandidates, RefusesBrokenPreconditions) {
  const std::vector<std::uint8_t> short_seed(31, 0), long_seed(33, 0);
  const std::string two_limit =
      "maxEffectiveBalance / effectiveBalanceIncrement must be at most 140739635871744 "
      "in magnitude with 16-bit random values, got ";
  const std::string one_limit =
      "maxEffectiveBalance / effectiveBalanceIncrement must be at most 36170086419038336 "
      "in magnitude with 8-bit random values, got ";
  struct Case {
    std::uint32_t count;
    const std::vector<std::uint8_t>* seed;
    Indices active;
    Balances balances;
    ByteCount width;
    std::int64_t max_effective_balance, increment;
    std::uint32_t rounds;
    std::string reason;
  } cases[] = {
      {1, &short_seed, iota(4), Balances(4, 1), ByteCount::Two, 32, 1, 10, "Shuffling seed must be 32 bytes long"},
      {0, &long_seed, iota(4), Balances(4, 1), ByteCount::Two, 32, 1, 0, "Shuffling seed must be 32 bytes long"},
      // The seed length comes before the rounds, the rounds before everything else, even with nothing drawn.
      {1, &short_seed, iota(4), Balances(4, 1), ByteCount::Two, 32, 1, 256, "Shuffling seed must be 32 bytes long"},
      {1, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, 32, 1, 256, "Rounds must be between 0 and 255"},
      {0, &kZeroSeed, {}, {}, ByteCount::One, 32, 0, 0xffffffffu, "Rounds must be between 0 and 255"},
      {1,
       &kZeroSeed,
       {},
       {},
       ByteCount::Two,
       32,
       1,
       10,
       "ActiveIndices must not be empty when at least one index is drawn"},
      {1, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::One, 32, 0, 10, "effectiveBalanceIncrement must not be 0"},
      {0, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, 0, 0, 10, "effectiveBalanceIncrement must not be 0"},
      {1, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, kI64Min, -1, 10,
       "maxEffectiveBalance / effectiveBalanceIncrement does not fit in a signed 64-bit integer"},
      {1, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, 140739635871745, 1, 10, two_limit + "140739635871745"},
      {1, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, -140739635871745, 1, 10, two_limit + "-140739635871745"},
      {1, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, kI64Min, 1, 10, two_limit + "-9223372036854775808"},
      {1, &kZeroSeed, iota(4), Balances(4, 1), ByteCount::One, 36170086419038337, 1, 10,
       one_limit + "36170086419038337"},
      // Every candidate is accepted (q is 0); the second one has no balance.
      {2,
       &kZeroSeed,
       {0, 5, 1},
       Balances(3, 1),
       ByteCount::Two,
       0,
       1,
       0,
       "Validator index 5 of ActiveIndices is beyond the end of effectiveBalanceIncrements (length 3)"},
      {1,
       &kZeroSeed,
       {7},
       {},
       ByteCount::One,
       32,
       1,
       90,
       "Validator index 7 of ActiveIndices is beyond the end of effectiveBalanceIncrements (length 0)"},
  };
  for (const Case& c : cases) {
    for (Traversal traversal : {Traversal::Shuffled, Traversal::InOrder}) {
      auto result = sample_candidates(c.count, *c.seed, c.active, c.balances, c.width, c.max_effective_balance,
                                      c.increment, c.rounds, nullptr, traversal);
      ASSERT_FALSE(result.ok()) << c.reason;
      EXPECT_EQ(result.error().status, Status::GenericFailure) << c.reason;
      EXPECT_EQ(result.error().reason, c.reason);
    }
  }
  // A validator index without a balance is refused only once its candidate is reached.
  EXPECT_EQ(sample(1, kZeroSeed, {0, 5, 1}, Balances(3, 1), ByteCount::Two, 0, 1, 0), Indices{0});
}

TEST(SampleCandidates, RoundsUpTo255AreAccepted) {
  const Indices active = iota(300, 7);
  const Balances balances(307, 20);
  EXPECT_EQ(sample(5, kZeroSeed, active, balances, ByteCount::Two, 32, 1, 255),
            reference_sample(5, kZeroSeed, active, balances, true, 32, 1, 255));
}

// The counter is 64-bit: after 2^32 candidates come positions 2^32 mod n, 2^32 mod n + 1, ... and
// random blocks 2^28, 2^28 + 1, ..., where a 32-bit counter would start again from 0. With every
// balance 0 only zero random values accept, one candidate in 65,536, so a committee of 70,000 from
// 1,000 validators runs past 2^32 candidates (at entry 65,530).
// The room for the result is asked for once, after every check and before any sampling: a refused
// call asks for none, and a refusal of the room is the call's error.
TEST(SampleCandidates, AsksForTheResultsRoomOnceAfterTheChecks) {
  int asked = 0;
  std::vector<std::uint32_t> room(4);
  const ResultSpace space = [&](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
    ++asked;
    return std::span<std::uint32_t>(room.data(), n);
  };
  auto refused = sample_candidates_into(space, 4, kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, 32, 0, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().reason, "effectiveBalanceIncrement must not be 0");
  EXPECT_EQ(asked, 0);

  auto filled = sample_candidates_into(space, 4, kZeroSeed, iota(4), Balances(4, 32), ByteCount::Two, 32, 1, 10);
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(filled.value().data(), room.data()) << "written into the room given";
  auto expected = sample_candidates(4, kZeroSeed, iota(4), Balances(4, 32), ByteCount::Two, 32, 1, 10);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(room, expected.value());

  const ResultSpace none = [](std::uint32_t) -> Result<std::span<std::uint32_t>> {
    return Error(Status::Closing, "no room");
  };
  auto no_room = sample_candidates_into(none, 4, kZeroSeed, iota(4), Balances(4, 32), ByteCount::Two, 32, 1, 10);
  ASSERT_FALSE(no_room.ok());
  EXPECT_EQ(no_room.error().status, Status::Closing);
}

#if CS_TEST_POSIX && !defined(__SANITIZE_ADDRESS__)
// 2^32 indices: address space that is never touched, since the length is refused first.
TEST(SampleCandidates, RefusesAnActiveListOf2To32Indices) {
  const std::size_t length = std::size_t{1} << 32;
  void* block = mmap(nullptr, length * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) GTEST_SKIP() << "cannot reserve 16 GiB of address space";
  const std::span<const std::uint32_t> active(static_cast<const std::uint32_t*>(block), length);
  auto result = sample_candidates(1, kZeroSeed, active, Balances(4, 1), ByteCount::Two, 32, 1, 10);
  munmap(block, length * 4);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().status, Status::GenericFailure);
  EXPECT_EQ(result.error().reason, "ActiveIndices must fit in a u32");
}

// A result of 2^32 - 1 indices (16 GiB) in a process held to 4 GiB of address space.
[[noreturn]] void sample_huge_count_in_small_address_space() {
  const rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  auto result = sample_candidates(0xffffffffu, kZeroSeed, iota(4), Balances(4, 1), ByteCount::Two, 32, 1, 10);
  if (result.ok()) std::_Exit(1);
  std::fprintf(stderr, "%s status=%d\n", result.error().reason.c_str(), static_cast<int>(result.error().status));
  std::_Exit(0);
}

TEST(SampleCandidatesDeathTest, RefusesAResultThatCannotBeAllocated) {
  // qemu-user does not enforce RLIMIT_AS, so the allocation would go ahead there.
  if (std::getenv("CS_TEST_EMULATED") != nullptr) GTEST_SKIP() << "address-space limits are not emulated";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sample_huge_count_in_small_address_space(), ::testing::ExitedWithCode(0),
              "Cannot allocate a result of 4294967295 indices status=9");
}
#endif

// The load runs the self-test of each choice's vector test; made to fail, it fails (see cpu.h).
TEST(SampleCandidates, InOrderVectorSelfTest) {
  for (const std::string& name : cpu::runnable_names()) {
    const selection::AcceptTest form = cpu::forms_for(cpu::resolve(name.c_str()).level).sample_accept;
    if (form.name == nullptr) continue;
    EXPECT_TRUE(selection::accept_test_self_test(form)) << name;
    cpu::fail_self_test_for_tests(std::string(form.name) + " sampler");
    EXPECT_FALSE(selection::accept_test_self_test(form)) << name;
    cpu::fail_self_test_for_tests("");
  }
}

// In order, a choice with a vector test takes whole pairs through it: every choice picks the same
// validators after the same candidates as the portable one. Lists shorter than a pair, of whole
// pairs and between; quotients at the 32-bit products' limit and past it (the one-by-one test);
// a validator with no balance, reached inside a pair.
TEST(SampleCandidates, InOrderIsTheSameUnderEveryChoice) {
  struct Case {
    std::uint32_t n;
    std::int64_t max_effective_balance;  // with an increment of 1: the quotient q
    std::uint32_t count;
    bool missing_balance;
  };
  // 65,537 and 16,843,009 are the largest quotients whose products fit 32 bits (16- and 8-bit).
  const Case cases[] = {{31, 32, 62, false},       {64, 32, 128, false},    {100, 32, 200, false},
                        {129, 65537, 20, false},   {200, 65538, 20, false}, {300, 16843009, 20, false},
                        {300, 16843010, 8, false}, {150, 32, 300, true}};
  std::mt19937 gen(404);
  for (const Case& c : cases) {
    Indices active(c.n);
    for (auto& v : active) v = gen() % 400;
    Balances balances(400);
    for (auto& b : balances) b = static_cast<std::uint16_t>(gen() % 48);
    if (c.missing_balance) active[c.n / 2 + 3] = 400;
    for (ByteCount width : {ByteCount::One, ByteCount::Two}) {
      const auto draw = [&](SamplingStats& stats) {
        return sample_candidates(c.count, kZeroSeed, active, balances, width, c.max_effective_balance, 1, 90, &stats,
                                 Traversal::InOrder);
      };
      SamplingStats want_stats;
      Result<std::vector<std::uint32_t>> want = [&] {
        const test::ChoiceScope portable("portable");
        EXPECT_TRUE(portable.ok());
        return draw(want_stats);
      }();
      for (const std::string& name : cpu::runnable_names()) {
        const test::ChoiceScope scope(name);
        ASSERT_TRUE(scope.ok()) << name;
        SamplingStats stats;
        auto got = draw(stats);
        const std::string where = name + " n=" + std::to_string(c.n) + " q=" + std::to_string(c.max_effective_balance);
        ASSERT_EQ(got.ok(), want.ok()) << where;
        if (got.ok()) {
          EXPECT_EQ(got.value(), want.value()) << where;
        } else {
          EXPECT_EQ(got.error().reason, want.error().reason) << where;
        }
        EXPECT_EQ(stats.candidates, want_stats.candidates) << where;
      }
    }
  }
}

}  // namespace
}  // namespace cs
