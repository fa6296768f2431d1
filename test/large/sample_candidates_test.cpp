// Selections that take minutes of work: a committee drawn past 2^32 candidates, against the
// reference loop. Part of the large tier (cs_large_tests, ctest label `large`).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/selection/sample_candidates.h"
#include "test/support/helpers.h"
#include "test/support/reference.h"

namespace cs {
namespace {

using test::batched_digests;
using test::iota;
using test::reference_sample;

using Indices = std::vector<std::uint32_t>;
using Balances = std::vector<std::uint16_t>;

const std::vector<std::uint8_t> kZeroSeed(32, 0);

// With every balance 0 only a zero random value accepts, one candidate in 65,536: entry 65,530 of
// this committee is the first past 2^32 candidates, where a 32-bit counter starts again from
// position 0 and random block 0 (and gives 90, entry 0, instead of 987).
TEST(SampleCandidates, CountsCandidatesPast2To32) {
  if (std::getenv("CS_TEST_EMULATED") != nullptr) GTEST_SKIP() << "4.6 billion candidates take too long emulated";
  const Indices active = iota(1000);
  const Balances balances(1000, 0);
  SamplingStats stats;
  // The reference runs beside the engine: each takes some seconds.
  Indices want;
  std::thread reference([&] { want = reference_sample(70000, kZeroSeed, active, balances, true, 32, 1, 0); });
  auto result = sample_candidates(70000, kZeroSeed, active, balances, ByteCount::Two, 32, 1, 0, &stats);
  reference.join();
  ASSERT_TRUE(result.ok()) << result.error().reason;
  const Indices& got = result.value();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_GT(stats.candidates, std::uint64_t{1} << 32);
  EXPECT_EQ(stats.random_digests, batched_digests(stats.candidates, 16));
  const auto first_difference = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  EXPECT_EQ(first_difference, static_cast<std::ptrdiff_t>(got.size()))
      << "first difference at entry " << first_difference;
  EXPECT_EQ(got[65530], 987u);
}

}  // namespace
}  // namespace cs
