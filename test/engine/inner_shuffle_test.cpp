#include "engine/shuffle/inner_shuffle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/hash/sha256.h"
#include "engine/shuffle/layout.h"
#include "test/support/choice.h"
#include "test/support/expect_ok.h"
#include "test/support/helpers.h"
#include "test/support/reference.h"

namespace cs {
namespace {

using test::iota;
using test::reference_index;
using test::run_inner_shuffle;

// Every CPU choice this build and CPU run (their walks of 4, 8 and 16 lanes, their one-block and
// batch SHA-256 backends), the process's choice put back afterwards.
class InnerShuffleLanes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!cpu::use_choice_for_tests(GetParam())) GTEST_SKIP() << GetParam() << " does not run here";
  }
  void TearDown() override { cpu::use_choice_for_tests(""); }
};

TEST_P(InnerShuffleLanes, WorkedExamplesWithZeroSeed) {
  const std::vector<std::uint8_t> zero(32, 0);
  struct Case {
    std::uint32_t rounds;
    std::vector<std::uint32_t> forwards, backwards;
  } cases[] = {
      {10, {6, 4, 8, 5, 3, 1, 9, 2, 7, 0}, {9, 5, 7, 4, 1, 3, 0, 8, 2, 6}},
      {90, {5, 3, 9, 8, 2, 6, 7, 1, 4, 0}, {9, 7, 4, 1, 8, 0, 5, 6, 3, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_inner_shuffle(iota(10), zero, c.rounds, true), c.forwards) << c.rounds;
    EXPECT_EQ(run_inner_shuffle(iota(10), zero, c.rounds, false), c.backwards) << c.rounds;
  }
}

TEST_P(InnerShuffleLanes, AgreesWithPerPositionReferenceAcrossBlocks) {
  std::mt19937 gen(7);
  for (std::uint32_t n : {2u, 3u, 255u, 256u, 257u, 511u, 512u, 513u, 2049u}) {
    const std::vector<std::uint8_t> seed = test::random_bytes(gen, 32);
    const std::uint32_t rounds = 1 + gen() % 40;
    const auto backwards = run_inner_shuffle(iota(n), seed, rounds, false);
    const auto forwards = run_inner_shuffle(iota(n), seed, rounds, true);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t p = reference_index(i, n, seed.data(), rounds);
      ASSERT_EQ(backwards[i], p) << "n=" << n << " i=" << i;
      ASSERT_EQ(forwards[p], i) << "n=" << n << " i=" << i;
    }
  }
}

// Lists of at most 256 over fewer than five rounds take a path of their own, and in the batched
// path a round's second walk may start on the block its first walk queued. Every length up to 64
// and some around one block, rounds 0..6 (both sides of the short path's limit), both directions,
// under every choice's one-block backend: the permutation is the reference's.
TEST_P(InnerShuffleLanes, ShortListsAndFewRoundsAgreeWithReference) {
  struct Expected {
    std::vector<std::uint8_t> seed;
    std::vector<std::uint32_t> sizes;
    std::vector<std::vector<std::uint32_t>> images;  // [size index * 7 + rounds]: image of each i
  };
  static const Expected expected = [] {
    Expected e;
    std::mt19937 gen(2024);
    e.seed = test::random_bytes(gen, 32);
    for (std::uint32_t n = 0; n <= 64; ++n) e.sizes.push_back(n);
    for (std::uint32_t n : {100u, 255u, 256u, 257u, 300u, 513u}) e.sizes.push_back(n);
    for (std::uint32_t n : e.sizes) {
      for (std::uint32_t rounds = 0; rounds < 7; ++rounds) {
        std::vector<std::uint32_t> image(n);
        for (std::uint32_t i = 0; i < n; ++i) image[i] = reference_index(i, n, e.seed.data(), rounds);
        e.images.push_back(std::move(image));
      }
    }
    return e;
  }();
  for (std::size_t k = 0; k < expected.sizes.size(); ++k) {
    const std::uint32_t n = expected.sizes[k];
    for (std::uint32_t rounds = 0; rounds < 7; ++rounds) {
      const std::vector<std::uint32_t>& image = expected.images[k * 7 + rounds];
      const auto backwards = run_inner_shuffle(iota(n), expected.seed, rounds, false);
      const auto forwards = run_inner_shuffle(iota(n), expected.seed, rounds, true);
      for (std::uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(backwards[i], image[i]) << "n=" << n << " rounds=" << rounds;
        ASSERT_EQ(forwards[image[i]], i) << "n=" << n << " rounds=" << rounds;
      }
    }
  }
}

TEST(InnerShuffle, ChecksRunInTheirFixedOrder) {
  struct Case {
    std::size_t n, seed_length;
    std::uint32_t rounds;
    const char* reason;  // nullptr: succeeds and returns the list unchanged
  } cases[] = {
      {5, 7, 0, nullptr},
      {0, 5, 1000, nullptr},
      {1, 5, 1000, nullptr},
      {3, 31, 10, "Shuffling seed must be 32 bytes long"},
      {3, 33, 300, "Shuffling seed must be 32 bytes long"},
      {3, 32, 256, "Rounds must be between 0 and 255"},
      {3, 32, 0xffffffffu, "Rounds must be between 0 and 255"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> seed(c.seed_length, 1);
    auto result = inner_shuffle(iota(c.n), seed, c.rounds, true);
    if (c.reason == nullptr) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), iota(c.n));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().status, Status::GenericFailure);
      EXPECT_EQ(result.error().reason, c.reason);
    }
  }
  // 255 is the last accepted value.
  EXPECT_TRUE(inner_shuffle(iota(3), std::vector<std::uint8_t>(32), 255, true).ok());
}

// The checks alone, as the binding runs them before it copies a list: a size of 2^32 is refused
// without any list of that size, in the same order as inner_shuffle's, and a list that passes them
// shuffles in place the same as through inner_shuffle.
TEST(InnerShuffle, ChecksNeedNoListAndShuffleInPlace) {
  const std::vector<std::uint8_t> seed(32, 5);
  const std::size_t huge = std::size_t{1} << 32;
  auto refused = check_inner_shuffle(huge, std::vector<std::uint8_t>(31), 90);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reason, "ActiveIndices must fit in a u32");
  EXPECT_EQ(check_inner_shuffle(huge, seed, 256)->reason, "ActiveIndices must fit in a u32");
  EXPECT_FALSE(check_inner_shuffle(huge, seed, 0).has_value()) << "0 rounds check nothing";
  EXPECT_FALSE(check_inner_shuffle(huge - 1, seed, 90).has_value());
  EXPECT_EQ(check_inner_shuffle(3, std::vector<std::uint8_t>(31), 256)->reason, "Shuffling seed must be 32 bytes long");
  EXPECT_EQ(check_inner_shuffle(3, seed, 256)->reason, "Rounds must be between 0 and 255");

  std::vector<std::uint32_t> list = iota(1000);
  ASSERT_FALSE(inner_shuffle_in_place(list, seed, 90, false).has_value());
  EXPECT_EQ(list, run_inner_shuffle(iota(1000), seed, 90, false));
  EXPECT_TRUE(inner_shuffle_in_place(list, seed, 256, false).has_value());
  EXPECT_EQ(list, run_inner_shuffle(iota(1000), seed, 90, false)) << "a refused list is left as it was";
}

// A walk of more than 256 blocks of pairs is cut where a batch of digests ends, so that a segment
// may end on the very first bits of its batch. Under every width the whole permutation is the
// 4-lane walk's, both directions, and sampled positions are the reference's.
TEST_P(InnerShuffleLanes, WalksLongerThanABatchAgreeWithTheNarrowWalk) {
  std::mt19937 gen(31);
  constexpr std::uint32_t kRounds = 10;
  for (std::uint32_t n : {140001u, 300000u}) {
    const std::vector<std::uint8_t> seed = test::random_bytes(gen, 32);
    std::vector<std::uint32_t> backwards;
    for (bool forwards : {false, true}) {
      std::vector<std::uint32_t> got = run_inner_shuffle(iota(n), seed, kRounds, forwards);
      ASSERT_TRUE(cpu::use_choice_for_tests("portable"));
      const std::vector<std::uint32_t> want = run_inner_shuffle(iota(n), seed, kRounds, forwards);
      ASSERT_TRUE(cpu::use_choice_for_tests(GetParam()));
      ASSERT_EQ(got, want) << "n=" << n << (forwards ? " forwards" : " backwards");
      if (!forwards) backwards = std::move(got);
    }
    for (std::uint32_t i = 0; i < n; i += 997) {
      ASSERT_EQ(backwards[i], reference_index(i, n, seed.data(), kRounds)) << "n=" << n << " i=" << i;
    }
  }
}

TEST_P(InnerShuffleLanes, DirectionsAreInverse) {
  std::mt19937 gen(99);
  for (std::size_t n : {2u, 100u, 256u, 1000u, 70000u}) {
    const std::vector<std::uint8_t> seed = test::random_bytes(gen, 32);
    std::vector<std::uint32_t> list(n);
    for (auto& v : list) v = gen();
    EXPECT_EQ(run_inner_shuffle(run_inner_shuffle(list, seed, 90, true), seed, 90, false), list) << n;
    EXPECT_EQ(run_inner_shuffle(run_inner_shuffle(list, seed, 255, false), seed, 255, true), list) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Choices, InnerShuffleLanes, ::testing::ValuesIn(test::every_choice()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return test::choice_test_name(info.param);
                         });

}  // namespace
}  // namespace cs
