// The pair-at-a-time acceptance test: the portable form against the rule written out here, and the
// NEON form (arm64 builds; under qemu in npm run test:arm64) against both, at the edges where a
// vector form goes wrong first: the pair's last candidate, balances at 0 and at the largest, random
// values at 0 and at the largest, candidates exactly at the limit, q at 0 and at its bound.
#include "engine/selection/sample_accept.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/cpu/cpu.h"

namespace cs::selection {
namespace {

// The rule, candidate by candidate, in 64 bits.
template <bool SixteenBit>
std::uint64_t want_mask(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                        std::uint64_t q) {
  std::uint64_t mask = 0;
  for (int j = 0; j < kPairCandidates<SixteenBit>; ++j) {
    const std::uint64_t r = SixteenBit ? digest[2 * j] + 256u * digest[2 * j + 1] : digest[j];
    if (std::uint64_t{kMaxRandom<SixteenBit>} * balance[index[j]] >= r * q) mask |= std::uint64_t{1} << j;
  }
  return mask;
}

// One pair: candidate j is validator j, whose balance and random value the case gives.
struct Pair {
  std::vector<std::uint16_t> balance;
  std::array<std::uint8_t, 64> digest{};
  std::array<std::uint32_t, 64> index{};
};

template <bool SixteenBit>
Pair pair_of(const std::function<std::uint16_t(int)>& balance, const std::function<std::uint32_t(int)>& random) {
  Pair p;
  for (int j = 0; j < kPairCandidates<SixteenBit>; ++j) {
    p.index[j] = static_cast<std::uint32_t>(j);
    p.balance.push_back(balance(j));
    const std::uint32_t r = random(j);
    if (SixteenBit) {
      p.digest[2 * j] = static_cast<std::uint8_t>(r);
      p.digest[2 * j + 1] = static_cast<std::uint8_t>(r >> 8);
    } else {
      p.digest[j] = static_cast<std::uint8_t>(r);
    }
  }
  return p;
}

// Every form of this build gives `want` for the pair.
template <bool SixteenBit>
void expect_forms(const Pair& p, std::uint32_t q, std::uint64_t want, const std::string& what) {
  EXPECT_EQ(accepted_portable<SixteenBit>(p.index.data(), p.balance.data(), p.digest.data(), q), want)
      << what << ": portable";
#if defined(CS_WITH_SAMPLE_NEON)
  EXPECT_EQ(accepted_neon<SixteenBit>(p.index.data(), p.balance.data(), p.digest.data(), q), want) << what << ": neon";
#endif
}

struct EdgeCase {
  const char* what;
  std::uint32_t q;  // kQuotientLimit where kBound
  // Candidate j's balance and random value, the pair's last candidate being `last`; a random value
  // is counted down from the largest where negative (-1 the largest).
  std::function<std::uint16_t(int j, int last)> balance;
  std::function<int(int j, int last)> random;
  // The mask expected for 32 candidates (16-bit values) and for 64 (8-bit ones).
  std::uint64_t want16, want8;
};

constexpr std::uint64_t kAll32 = 0xffffffffu, kAll64 = ~std::uint64_t{0};
constexpr std::uint64_t kEven32 = 0x55555555u, kEven64 = 0x5555555555555555u;
constexpr std::uint32_t kBound = 0xffffffffu;

template <bool SixteenBit>
void run_edge_cases(const std::vector<EdgeCase>& cases) {
  for (const EdgeCase& c : cases) {
    const std::uint32_t q = c.q == kBound ? kQuotientLimit<SixteenBit> : c.q;
    constexpr int kLast = kPairCandidates<SixteenBit> - 1;
    const auto balance = [&](int j) { return c.balance(j, kLast); };
    const auto random = [&](int j) {
      const int r = c.random(j, kLast);
      return static_cast<std::uint32_t>(r < 0 ? static_cast<int>(kMaxRandom<SixteenBit>) + 1 + r : r);
    };
    const Pair p = pair_of<SixteenBit>(balance, random);
    const std::uint64_t want = SixteenBit ? c.want16 : c.want8;
    const std::string what = std::string(c.what) + (SixteenBit ? " (16-bit)" : " (8-bit)");
    ASSERT_EQ(want_mask<SixteenBit>(p.index.data(), p.balance.data(), p.digest.data(), q), want) << what << ": rule";
    expect_forms<SixteenBit>(p, q, want, what);
  }
}

TEST(SampleAccept, EdgesOfTheRule) {
  const auto even = [](int j) { return j % 2 == 0; };
  const auto at = [](int v) { return [v](int, int) { return v; }; };
  const auto largest = at(-1);
  const std::vector<EdgeCase> cases = {
      // q = 2048: a balance of 2048 accepts every random value, the largest exactly at the limit.
      {"balance at q, largest random value", 2048, at(2048), largest, kAll32, kAll64},
      {"a balance one below q, largest random value", 2048, at(2047), largest, 0, 0},
      {"only the last candidate at the limit", 2048, [](int j, int last) { return j == last ? 2048 : 2047; }, largest,
       std::uint64_t{1} << 31, std::uint64_t{1} << 63},
      {"every other candidate at the limit", 2048, [&](int j, int) { return even(j) ? 2048 : 2047; }, largest, kEven32,
       kEven64},
      // Balances at 0 accept only a random value of 0.
      {"balance 0, random value 0", 2048, at(0), at(0), kAll32, kAll64},
      {"balance 0, random value 1", 2048, at(0), at(1), 0, 0},
      {"balance 0, only the last random value 0", 2048, at(0), [](int j, int last) { return j == last ? 0 : 1; },
       std::uint64_t{1} << 31, std::uint64_t{1} << 63},
      // The largest balance, whose weighted value is the largest a lane holds (65535 * 65535),
      // against q at its bound (65,537 for 16-bit values, 16,843,009 for 8-bit ones): 16-bit values
      // up to 65,533 accept, 8-bit values only 0.
      {"largest balance, q at its bound, largest random value", kBound, at(65535), largest, 0, 0},
      {"largest balance, q at its bound, random values 2 and 1 below the largest", kBound, at(65535),
       [&](int j, int) { return even(j) ? -3 : -2; }, kEven32, 0},
      {"largest balance, q at its bound, random values 0 and 1", kBound, at(65535), [](int j, int) { return j % 2; },
       kAll32, kEven64},
      // q at its bound: r * q reaches 2^32 - 1 with the largest random value.
      {"q at its bound, balance 0, random value 0", kBound, at(0), at(0), kAll32, kAll64},
      {"q at its bound, balance 1, random values 0 and 1", kBound, at(1), [](int j, int) { return j % 2; }, kEven32,
       kEven64},
      // q = 0 accepts everything, whatever the balance.
      {"q 0, balance 0, largest random value", 0, at(0), largest, kAll32, kAll64},
  };
  run_edge_cases<true>(cases);
  run_edge_cases<false>(cases);
}

// The largest random value times q at its bound is 2^32 - 1 exactly for 8-bit values, and the
// largest balance's weighted value is just below it for 16-bit ones: the products the vector lanes
// must hold without a carry.
TEST(SampleAccept, QuotientBoundFitsThe32BitLanes) {
  EXPECT_EQ(std::uint64_t{kQuotientLimit<false>} * kMaxRandom<false>, 0xffffffffu);
  EXPECT_LE(std::uint64_t{kQuotientLimit<true>} * kMaxRandom<true>, 0xffffffffu);
  EXPECT_GT(std::uint64_t{kQuotientLimit<true> + 1} * kMaxRandom<true>, 0xffffffffu);
}

// Scattered indices, random balances, random values and quotients up to the bound: the forms agree
// with the rule on every pair.
template <bool SixteenBit>
void agree_on_random_pairs() {
  std::mt19937_64 rng(SixteenBit ? 16 : 8);
  std::vector<std::uint16_t> balance(1000);
  for (int trial = 0; trial < 300; ++trial) {
    // Balances spread over the whole range, or near q where acceptance turns.
    const std::uint32_t q = trial % 5 == 0 ? kQuotientLimit<SixteenBit>
                                           : static_cast<std::uint32_t>(rng() % (kQuotientLimit<SixteenBit> + 1));
    for (auto& b : balance) {
      b = static_cast<std::uint16_t>(trial % 2 ? rng() : std::min<std::uint64_t>(65535, q / 2 + rng() % (q + 1)));
    }
    Pair p;
    p.balance = balance;
    for (auto& byte : p.digest) byte = static_cast<std::uint8_t>(rng());
    for (int j = 0; j < kPairCandidates<SixteenBit>; ++j)
      p.index[j] = static_cast<std::uint32_t>(rng() % balance.size());
    const std::uint64_t want = want_mask<SixteenBit>(p.index.data(), balance.data(), p.digest.data(), q);
    expect_forms<SixteenBit>(p, q, want, "trial " + std::to_string(trial) + ", q " + std::to_string(q));
    if (testing::Test::HasFailure()) return;
  }
}

TEST(SampleAccept, FormsAgreeOnRandomPairs) {
  agree_on_random_pairs<true>();
  agree_on_random_pairs<false>();
}

// prepare clamps every index to the last balance and says whether any was past it.
template <bool SixteenBit>
void prepare_cases() {
  constexpr int kCount = kPairCandidates<SixteenBit>;
  struct Case {
    const char* what;
    std::uint32_t last;
    std::function<std::uint32_t(int)> value;
    bool in_range;
  };
  const std::vector<Case> cases = {
      {"every index below the last", 100, [](int j) { return static_cast<std::uint32_t>(j); }, true},
      {"every index at the last", 100, [](int) { return 100u; }, true},
      {"only the last candidate past it", 100, [](int j) { return j == kCount - 1 ? 101u : 5u; }, false},
      {"only the first candidate past it", 100, [](int j) { return j == 0 ? 0xffffffffu : 5u; }, false},
      {"a single balance", 0, [](int j) { return static_cast<std::uint32_t>(j % 2); }, false},
      {"every index the largest", 127, [](int) { return 0xffffffffu; }, false},
  };
  std::vector<std::uint16_t> balance(128, 1);
  for (const Case& c : cases) {
    std::uint32_t values[kCount], want[kCount];
    for (int j = 0; j < kCount; ++j) {
      values[j] = c.value(j);
      want[j] = std::min(values[j], c.last);
    }
    std::uint32_t index[kCount];
    const std::string what = std::string(c.what) + (SixteenBit ? " (16-bit)" : " (8-bit)");
    EXPECT_EQ(prepare_portable<SixteenBit>(values, balance.data(), c.last, index), c.in_range) << what << ": portable";
    EXPECT_EQ(std::vector<std::uint32_t>(index, index + kCount), std::vector<std::uint32_t>(want, want + kCount))
        << what << ": portable";
#if defined(CS_WITH_SAMPLE_NEON)
    std::fill(index, index + kCount, 12345u);
    EXPECT_EQ(prepare_neon<SixteenBit>(values, balance.data(), c.last, index), c.in_range) << what << ": neon";
    EXPECT_EQ(std::vector<std::uint32_t>(index, index + kCount), std::vector<std::uint32_t>(want, want + kCount))
        << what << ": neon";
#endif
  }
}

TEST(SampleAccept, PrepareClampsToTheLastBalance) {
  prepare_cases<true>();
  prepare_cases<false>();
}

// The load runs it in arm64 builds; made to fail, it fails (see cpu.h).
TEST(SampleAccept, NeonSelfTest) {
  EXPECT_EQ(accept_neon_self_test(), accept_neon_built());
#if defined(CS_WITH_SAMPLE_NEON)
  EXPECT_TRUE(accept_neon_built());
#endif
  if (!accept_neon_built()) GTEST_SKIP() << "no NEON form in this build";
  cpu::fail_self_test_for_tests("neon sampler");
  EXPECT_FALSE(accept_neon_self_test());
  cpu::fail_self_test_for_tests("neon lockstep");
  EXPECT_TRUE(accept_neon_self_test()) << "another form named";
  cpu::fail_self_test_for_tests("");
  EXPECT_TRUE(accept_neon_self_test());
}

}  // namespace
}  // namespace cs::selection
