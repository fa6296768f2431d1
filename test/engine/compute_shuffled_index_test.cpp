#include "engine/shuffle/compute_shuffled_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "engine/hash/sha256.h"
#include "engine/shuffle/inner_shuffle.h"
#include "engine/shuffle/layout.h"
#include "test/support/expect_ok.h"
#include "test/support/helpers.h"
#include "test/support/reference.h"

namespace cs {
namespace {

using test::iota;
using test::make_calculator;
using test::reference_index;
using test::run_inner_shuffle;

using Seed = std::vector<std::uint8_t>;

Seed random_seed(std::mt19937& gen) { return test::random_bytes(gen, 32); }

TEST(ComputeShuffledIndex, WorkedExamplesWithZeroSeed) {
  const Seed zero(32, 0);
  const std::pair<std::uint32_t, std::vector<std::uint32_t>> cases[] = {
      {10, {9, 5, 7, 4, 1, 3, 0, 8, 2, 6}},
      {90, {9, 7, 4, 1, 8, 0, 5, 6, 3, 2}},
  };
  for (const auto& [rounds, expected] : cases) {
    ComputeShuffledIndex c = make_calculator(zero, 10, rounds);
    std::vector<std::uint32_t> got;
    for (std::uint32_t i = 0; i < 10; ++i) got.push_back(c.get(i));
    EXPECT_EQ(got, expected) << rounds << " rounds";
  }
}

// Around the block (256), page (65,536) and directory (2^24) boundaries of the caches.
TEST(ComputeShuffledIndex, AgreesWithListShuffleInBothDirections) {
  std::mt19937 gen(2024);
  for (std::uint32_t n : {1u, 2u, 3u, 255u, 256u, 257u, 511u, 512u, 513u, 4097u, 65535u, 65536u, 65537u, 200003u}) {
    const Seed seed = random_seed(gen);
    const std::uint32_t rounds = n > 5000 ? 1 + gen() % 20 : 1 + gen() % 120;
    const auto unshuffled = run_inner_shuffle(iota(n), seed, rounds, false);
    const auto shuffled = run_inner_shuffle(iota(n), seed, rounds, true);
    ComputeShuffledIndex c = make_calculator(seed, n, rounds);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t p = c.get(i);
      ASSERT_EQ(p, unshuffled[i]) << "n=" << n << " rounds=" << rounds << " i=" << i;
      ASSERT_EQ(shuffled[p], i) << "n=" << n << " rounds=" << rounds << " i=" << i;
    }
  }
}

TEST(ComputeShuffledIndex, AgreesWithListShuffleAboveTwoToThe24) {
  std::mt19937 gen(77);
  const std::uint32_t n = (1u << 24) + 70001;
  const Seed seed = random_seed(gen);
  const std::uint32_t rounds = 3;
  const auto unshuffled = run_inner_shuffle(iota(n), seed, rounds, false);
  ComputeShuffledIndex c = make_calculator(seed, n, rounds);
  std::vector<std::uint32_t> sample = {0, 1, 255, 256, 65535, 65536, (1u << 24) - 1, 1u << 24, n - 2, n - 1};
  for (int k = 0; k < 20000; ++k) sample.push_back(gen() % n);
  for (std::uint32_t i : sample) ASSERT_EQ(c.get(i), unshuffled[i]) << "i=" << i;
}

TEST(ComputeShuffledIndex, ResultsDoNotDependOnQueryOrderOrWhatIsCached) {
  std::mt19937 gen(5);
  for (std::uint32_t n : {300u, 70000u}) {
    const Seed seed = random_seed(gen);
    ComputeShuffledIndex ascending = make_calculator(seed, n, 90);
    std::vector<std::uint32_t> expected(n);
    for (std::uint32_t i = 0; i < n; ++i) expected[i] = ascending.get(i);

    std::vector<std::uint32_t> order = iota(n);
    std::shuffle(order.begin(), order.end(), gen);
    ComputeShuffledIndex shuffled_order = make_calculator(seed, n, 90);
    for (std::uint32_t i : order) ASSERT_EQ(shuffled_order.get(i), expected[i]) << "n=" << n << " i=" << i;

    // A few positions cached first, then every position twice, descending.
    ComputeShuffledIndex partial = make_calculator(seed, n, 90);
    for (int k = 0; k < 7; ++k) partial.get(gen() % n);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t i = n; i-- > 0;) ASSERT_EQ(partial.get(i), expected[i]) << "n=" << n << " i=" << i;
    }
    // Every digest queries can need, each once, however the caches filled.
    EXPECT_EQ(shuffled_order.digests_computed(), ascending.digests_computed()) << "n=" << n;
    EXPECT_EQ(partial.digests_computed(), ascending.digests_computed()) << "n=" << n;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, iota(n)) << "not a permutation, n=" << n;
  }
}

// A young calculator keeps its digests in a hash table and moves those of a page into the page once
// they would fill a quarter of it (or are all the page can need); calculators whose queries can
// need under 1,024 digests start with pages. Neither the results nor the digests computed notice
// the moves, which usually fall inside a query.
TEST(ComputeShuffledIndex, DigestsMoveFromTheTableIntoPagesUnnoticed) {
  std::mt19937 gen(44);
  const struct Case {
    std::uint32_t n, rounds;
    bool starts_paged;
  } cases[] = {
      {300, 90, true},             // 180 digests at most
      {4097, 60, true},            // about 780 digests
      {4097, 120, false},          // about 1,560: pages of 17 blocks at 5 digests
      {70000, 90, false},          // pages of the flat layout
      {70000, 300, false},         // round slots shared within the table
      {1u << 20, 90, false},       // pages at 66 digests
      {(1u << 24) + 5, 2, false},  // pages in directories
  };
  for (const Case& k : cases) {
    const Seed seed = random_seed(gen);
    ComputeShuffledIndex c = make_calculator(seed, k.n, k.rounds);
    std::vector<std::uint32_t> asked;
    const auto ask = [&] {
      const std::uint32_t i = gen() % k.n;
      asked.push_back(i);
      ASSERT_EQ(c.get(i), reference_index(i, k.n, seed.data(), k.rounds)) << "n=" << k.n << " i=" << i;
    };
    ask();
    ASSERT_EQ(c.paged(), k.starts_paged) << "n=" << k.n << " rounds=" << k.rounds;
    if (k.n == (1u << 20)) {
      EXPECT_LT(c.cache_bytes(), 40'000u) << "one query in the table";
    }
    while (!c.paged()) ask();
    for (int more = 0; more < 50; ++more) ask();
    // What the table held was carried over: asking again computes nothing.
    const std::uint64_t digests = c.digests_computed();
    for (std::uint32_t i : asked) c.get(i);
    EXPECT_EQ(c.digests_computed(), digests) << "n=" << k.n << " rounds=" << k.rounds;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define CS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define CS_TEST_SANITIZED 1
#endif
#endif

// The bytes malloc hands out, where the allocator says (glibc, unsanitized).
std::optional<std::size_t> heap_in_use() {
#if defined(__GLIBC__) && !defined(CS_TEST_SANITIZED) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return std::nullopt;
#endif
}

// Scattered queries over a huge index count each meet a new page in almost every round: the caches
// stay within a small factor of the digests' 32 bytes plus the round tables (at most 256 round
// slots of 32 bytes and of 256 page or directory slots), and cache_bytes, which the binding
// reports to the host, is what the calculator holds.
TEST(ComputeShuffledIndex, MemoryStaysInProportionToTheDigests) {
  std::mt19937 gen(4096);
  const struct Case {
    std::uint32_t n, rounds, queries;
  } cases[] = {
      {0xffffffffu, 90, 3000},
      {1u << 28, 90, 3000},
      {(1u << 24) - 3, 90, 3000},  // the flat layout
      {0xffffffffu, 300, 100},     // every round byte
  };
  constexpr std::size_t kTables = 256 * 32 + 256 * 256 * sizeof(void*);
  for (const Case& k : cases) {
    const Seed seed = random_seed(gen);
    const std::optional<std::size_t> heap_before = heap_in_use();
    ComputeShuffledIndex c = make_calculator(seed, k.n, k.rounds);
    for (std::uint32_t q = 0; q < k.queries; ++q) {
      const std::uint32_t i = static_cast<std::uint32_t>(gen() % k.n);
      const std::uint32_t p = c.get(i);
      if (q % 500 == 0) {
        ASSERT_EQ(p, reference_index(i, k.n, seed.data(), k.rounds)) << "n=" << k.n << " i=" << i;
      }
    }
    const std::uint64_t digest_bytes = c.digests_computed() * 32;
    EXPECT_GE(c.digests_computed(), std::uint64_t{k.queries} * std::min(k.rounds, 256u) / 2);
    EXPECT_LE(c.cache_bytes(), 4 * digest_bytes + kTables)
        << "n=" << k.n << " rounds=" << k.rounds << ": " << c.cache_bytes() << " bytes for " << digest_bytes;
    const std::optional<std::size_t> heap_after = heap_in_use();
    if (heap_before && heap_after) {
      const double held = static_cast<double>(*heap_after) - static_cast<double>(*heap_before);
      EXPECT_NEAR(held, static_cast<double>(c.cache_bytes()), 0.1 * static_cast<double>(c.cache_bytes()) + 65536)
          << "n=" << k.n << " rounds=" << k.rounds;
    }
  }
}

// Pages are made where the table gathers enough of their digests while the rest stay in the table;
// whatever the mix (here scattered queries, then runs of neighbouring indices, whose first rounds
// fall in few pages), every result is the reference's and each digest is computed once: the same
// digests as a calculator that makes every page at its first digest, which at huge index counts
// holds several times the bytes.
TEST(ComputeShuffledIndex, PagesAreMadeWhereTheirDigestsFill) {
  std::mt19937 gen(66);
  const struct Case {
    std::uint32_t n, rounds, page_cost, run;
  } cases[] = {
      {70000, 90, ComputeShuffledIndex::kPageCost, 2000},  // one page a round
      {(1u << 22) + 77, 20, ComputeShuffledIndex::kPageCost, 2000},
      {(1u << 22) + 77, 20, 60, 2000},                               // pages at 5 digests
      {(1u << 28) + 3, 12, ComputeShuffledIndex::kPageCost, 20000},  // round 0 of a run fills pages
      {0xffffffffu, 12, 40, 2000},                                   // pages at 7 digests
  };
  for (const Case& k : cases) {
    const Seed seed = random_seed(gen);
    ComputeShuffledIndex c = make_calculator(seed, k.n, k.rounds, k.page_cost);
    ComputeShuffledIndex eager = make_calculator(seed, k.n, k.rounds, 0xffffffffu);
    std::vector<std::uint32_t> asked;
    for (int q = 0; q < 600; ++q) asked.push_back(static_cast<std::uint32_t>(gen() % k.n));
    for (int run = 0; run < 3; ++run) {
      const std::uint32_t from = static_cast<std::uint32_t>(gen() % (k.n - k.run));
      for (std::uint32_t i = from; i < from + k.run; ++i) asked.push_back(i);
    }
    for (std::uint32_t i : asked) {
      ASSERT_EQ(c.get(i), reference_index(i, k.n, seed.data(), k.rounds)) << "n=" << k.n << " i=" << i;
      eager.get(i);
    }
    EXPECT_TRUE(c.paged()) << "n=" << k.n;
    EXPECT_FALSE(c.fully_cached()) << "n=" << k.n;
    EXPECT_EQ(c.digests_computed(), eager.digests_computed()) << "n=" << k.n;
    if (k.n > (1u << 24)) {
      EXPECT_LT(c.cache_bytes(), eager.cache_bytes() / 4) << "n=" << k.n;
    }
    // Asked again in another order, from pages and table alike: the same results, nothing computed.
    const std::uint64_t digests = c.digests_computed();
    std::shuffle(asked.begin(), asked.end(), gen);
    for (std::size_t q = 0; q < asked.size(); q += 7) {
      ASSERT_EQ(c.get(asked[q]), eager.get(asked[q])) << "n=" << k.n << " i=" << asked[q];
    }
    EXPECT_EQ(c.digests_computed(), digests) << "n=" << k.n;
  }
}

TEST(ComputeShuffledIndex, RoundsAbove256RepeatTheRoundBytes) {
  std::mt19937 gen(256);
  const Seed seed = random_seed(gen);
  for (std::uint32_t n : {1000u, 70000u}) {
    for (std::uint32_t k : {1u, 3u, 256u + 7}) {
      ComputeShuffledIndex first = make_calculator(seed, n, 256);
      ComputeShuffledIndex then = make_calculator(seed, n, k);
      ComputeShuffledIndex both = make_calculator(seed, n, 256 + k);
      for (int q = 0; q < 300; ++q) {
        const std::uint32_t i = gen() % n;
        ASSERT_EQ(both.get(i), then.get(first.get(i))) << "n=" << n << " k=" << k << " i=" << i;
      }
    }
  }
}

// The flip is pivot + n - x reduced mod n; in 32 bits the sum would wrap for these counts.
TEST(ComputeShuffledIndex, IndexCountsAbove2To31DoNotWrapTheFlip) {
  std::mt19937 gen(31);
  for (std::uint32_t n : {(1u << 31) + 12345, 0xffffffffu}) {
    const Seed seed = random_seed(gen);
    ComputeShuffledIndex c = make_calculator(seed, n, 90);
    std::vector<std::uint32_t> indices = {0, 1, n / 2, n - 2, n - 1};
    for (int k = 0; k < 8; ++k) indices.push_back(static_cast<std::uint32_t>(gen() % n));
    for (std::uint32_t i : indices) {
      const std::uint32_t p = c.get(i);
      EXPECT_EQ(p, reference_index(i, n, seed.data(), 90)) << "n=" << n << " i=" << i;
      EXPECT_LT(p, n);
    }
  }
}

TEST(ComputeShuffledIndex, ComputesEachDigestAtMostOnce) {
  std::mt19937 gen(9);
  for (std::uint32_t n : {1u, 10u, 256u, 257u, 5000u, 65537u}) {
    for (std::uint32_t rounds : {1u, 10u, 90u}) {
      ComputeShuffledIndex c = make_calculator(random_seed(gen), n, rounds);
      EXPECT_EQ(c.digests_computed(), 0u) << "construction computes nothing";
      c.get(n - 1);
      // One block per round: the first query meets them all.
      if (n <= 256) {
        EXPECT_TRUE(c.fully_cached()) << "n=" << n;
      } else if (n >= 5000) {
        EXPECT_FALSE(c.fully_cached()) << "n=" << n;
      }
      for (std::uint32_t i = 0; i < n; ++i) c.get(i);
      EXPECT_TRUE(c.fully_cached()) << "n=" << n << " rounds=" << rounds;
      const std::uint64_t after_one = c.digests_computed();
      EXPECT_LE(after_one, std::uint64_t{rounds} * (1 + (n + 255) / 256)) << "n=" << n << " rounds=" << rounds;
      EXPECT_GE(after_one, rounds + 1u);
      const std::size_t bytes = c.cache_bytes();
      for (std::uint32_t i = n; i-- > 0;) c.get(i);
      EXPECT_EQ(c.digests_computed(), after_one) << "a warm sweep computed digests, n=" << n;
      EXPECT_EQ(c.cache_bytes(), bytes) << "a warm sweep allocated, n=" << n;
    }
  }
}

// Round numbers r and r + 256 share their entries, so however many rounds a query runs, the caches
// hold at most 256 rounds' worth.
TEST(ComputeShuffledIndex, ManyRoundsKeepTheCachesBounded) {
  std::mt19937 gen(1);
  const Seed seed = random_seed(gen);
  const std::uint32_t n = 5000, blocks = (n + 255) / 256, rounds = 300000;
  ComputeShuffledIndex c = make_calculator(seed, n, rounds);
  EXPECT_EQ(c.get(1234), reference_index(1234, n, seed.data(), rounds));
  c.get(4999);
  EXPECT_LE(c.digests_computed(), 256u * (1 + blocks));
  // A round's slot: its digests with their presence bytes, and its tables.
  const std::size_t per_round = blocks * 40 + 64;
  EXPECT_LE(c.cache_bytes(), 256 * per_round);
}

TEST(ComputeShuffledIndex, ZeroRoundsReturnEveryIndexUnchanged) {
  const Seed seed(32, 3);
  for (std::uint32_t n : {0u, 1u, 10u}) {
    ComputeShuffledIndex c = make_calculator(seed, n, 0);
    for (std::uint32_t i : {0u, 5u, 10u, 0xffffffffu}) {
      EXPECT_EQ(c.get(i), i);
      auto checked = c.get_checked(i);
      ASSERT_TRUE(checked.ok());
      EXPECT_EQ(checked.value(), i);
    }
    EXPECT_EQ(c.digests_computed(), 0u);
    EXPECT_EQ(c.cache_bytes(), 0u);
  }
  ComputeShuffledIndex one = make_calculator(seed, 1, 90);
  EXPECT_EQ(one.get(0), 0u);
}

TEST(ComputeShuffledIndex, CheckedQueriesRefuseIndicesOutsideTheCount) {
  const Seed seed(32, 8);
  struct Case {
    std::uint32_t n, index;
    const char* reason;
  } cases[] = {
      {10, 10, "Index 10 is out of range: the index count is 10"},
      {10, 0xffffffffu, "Index 4294967295 is out of range: the index count is 10"},
      {0, 0, "Index 0 is out of range: the index count is 0"},
  };
  for (const Case& c : cases) {
    ComputeShuffledIndex calc = make_calculator(seed, c.n, 90);
    const std::uint32_t before = c.n ? calc.get(c.n - 1) : 0;
    const std::uint64_t digests = calc.digests_computed();
    auto refused = calc.get_checked(c.index);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status, Status::InvalidArg);
    EXPECT_EQ(refused.error().reason, c.reason);
    EXPECT_EQ(calc.digests_computed(), digests);
    // The unchecked query has no position to compute there either: the index comes back, and
    // nothing is hashed or read past the caches.
    EXPECT_EQ(calc.get(c.index), c.index);
    EXPECT_EQ(calc.digests_computed(), digests);
    if (c.n) {
      auto again = calc.get_checked(c.n - 1);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.value(), before);
    }
  }
}

TEST(ComputeShuffledIndex, RefusesSeedsNot32BytesLong) {
  for (std::size_t length : {0u, 31u, 33u}) {
    auto made = ComputeShuffledIndex::create(Seed(length, 1), 10, 10);
    ASSERT_FALSE(made.ok()) << length;
    EXPECT_EQ(made.error().status, Status::GenericFailure);
    EXPECT_EQ(made.error().reason, "Shuffling seed must be 32 bytes long");
  }
}

TEST(ComputeShuffledIndex, KeepsItsCachesWhenMoved) {
  std::mt19937 gen(3);
  const Seed seed = random_seed(gen);
  ComputeShuffledIndex c = make_calculator(seed, 70000, 90);
  std::vector<std::uint32_t> before;
  for (std::uint32_t i = 0; i < 70000; i += 7) before.push_back(c.get(i));
  const std::uint64_t digests = c.digests_computed();
  auto moved = std::make_unique<ComputeShuffledIndex>(std::move(c));
  for (std::uint32_t i = 0, k = 0; i < 70000; i += 7, ++k) ASSERT_EQ(moved->get(i), before[k]);
  EXPECT_EQ(moved->digests_computed(), digests);
}

}  // namespace
}  // namespace cs
