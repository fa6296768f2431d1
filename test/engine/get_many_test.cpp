// Lockstep walks of many indices: every form, every page layout, cold and warm, against `get` and
// the per-position reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cpu/cpu.h"
#include "engine/cpu/forms.h"
#include "engine/shuffle/compute_shuffled_index.h"
#include "engine/shuffle/lockstep.h"
#include "test/support/choice.h"
#include "test/support/expect_ok.h"
#include "test/support/helpers.h"
#include "test/support/reference.h"

namespace cs {
namespace {

using Seed = std::vector<std::uint8_t>;

// The forms the choices of this build and CPU take, slowest first; each must be there wherever it
// is built and the CPU has it. An arm64 build takes the NEON form under every choice: its portable
// pass is what the NEON one is compared with at load, and no choice's.
std::vector<std::string> forms() {
  std::vector<std::string> out;
#if !defined(CS_WITH_LOCKSTEP_NEON)
  out.push_back("portable");
#endif
#if defined(CS_WITH_LOCKSTEP_AVX2) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("avx2")) out.push_back("avx2");
#endif
#if defined(CS_WITH_LOCKSTEP_AVX512) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl")) {
    out.push_back("avx512");
  }
#endif
#if defined(CS_WITH_LOCKSTEP_NEON)
  out.push_back("neon");
#endif
  return out;
}

// The first runnable CPU choice whose lockstep form is `name` ("" where none is).
std::string choice_with(std::string_view name) {
  for (const std::string& choice : cpu::runnable_names()) {
    if (cpu::forms_for(cpu::resolve(choice.c_str()).level).lockstep.name == name) return choice;
  }
  return "";
}

// Puts a choice with the lockstep form `name` in force for one scope.
class FormScope {
 public:
  explicit FormScope(std::string_view name) : scope_(choice_with(name)) {
    EXPECT_TRUE(scope_.ok()) << name;
    EXPECT_EQ(std::string_view(cpu::forms().lockstep.name), name);
  }

 private:
  test::ChoiceScope scope_;
};

std::vector<std::uint32_t> get_many(ComputeShuffledIndex& c, const std::vector<std::uint32_t>& indices) {
  std::vector<std::uint32_t> out(indices.size(), 0xdeadbeef);
  c.get_many(indices, out.data());
  return out;
}

// Random indices below n, a tenth of them repeats of earlier ones.
std::vector<std::uint32_t> random_indices(std::mt19937_64& gen, std::uint64_t n, std::size_t count) {
  std::vector<std::uint32_t> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = i > 0 && gen() % 10 == 0 ? v[gen() % i] : static_cast<std::uint32_t>(gen() % n);
  }
  return v;
}

// Every lockstep form the build and CPU have is some runnable choice's, the best choice takes the
// fastest, and the record in force has the CPU choice's.
TEST(GetMany, EveryFormIsAChoicesAndTheBestTakesTheFastest) {
  for (const std::string& form : forms()) EXPECT_NE(choice_with(form), "") << form;
  for (const std::string& choice : cpu::runnable_names()) {
    const std::string form = cpu::forms_for(cpu::resolve(choice.c_str()).level).lockstep.name;
    EXPECT_NE(std::find(forms().begin(), forms().end(), form), forms().end()) << choice << ": " << form;
  }
  EXPECT_EQ(cpu::forms_for(cpu::best()).lockstep.name, forms().back()) << "the fastest form the CPU has";
  EXPECT_STREQ(cpu::forms().lockstep.name, cpu::forms_for(cpu::level()).lockstep.name) << "the CPU choice's form";
}

// Every layout (one page; a flat table, with page offsets and without; two levels), pages from the
// start or only where they fill, calls small and large, cold and then warm: each entry equals
// `get` on a separate calculator, and a sample of them the reference.
TEST(GetMany, EqualsGetInEveryFormAndLayout) {
  struct Case {
    std::uint32_t n, rounds, page_cost;
    std::size_t count;
  };
  constexpr std::uint32_t kPagesAtOnce = 1u << 20;  // every digest makes its page
  const Case cases[] = {
      {1, 10, ComputeShuffledIndex::kPageCost, 5},
      {2, 90, ComputeShuffledIndex::kPageCost, 33},
      {300, 90, ComputeShuffledIndex::kPageCost, 1000},
      {65536, 90, ComputeShuffledIndex::kPageCost, 4099},
      {65537, 20, ComputeShuffledIndex::kPageCost, 17},
      {(1u << 20) + 3, 10, ComputeShuffledIndex::kPageCost, 20},    // sparse, in the table
      {(1u << 20) + 3, 10, kPagesAtOnce, 20},                       // flat, without offsets
      {(1u << 20) + 3, 10, ComputeShuffledIndex::kPageCost, 5000},  // flat, with offsets
      {(1u << 24) + 7, 10, kPagesAtOnce, 700},
      {(1u << 25) + 1, 10, kPagesAtOnce, 300},  // two levels
      {0xffffffffu, 6, kPagesAtOnce, 200},
      {0xffffffffu, 6, ComputeShuffledIndex::kPageCost, 200},
  };
  std::mt19937_64 gen(13);
  for (const std::string& form : forms()) {
    FormScope scope(form);
    for (const Case& c : cases) {
      SCOPED_TRACE(form + " n=" + std::to_string(c.n) + " rounds=" + std::to_string(c.rounds) +
                   " page_cost=" + std::to_string(c.page_cost) + " count=" + std::to_string(c.count));
      const Seed seed = test::random_bytes(gen, 32);
      ComputeShuffledIndex many = test::make_calculator(seed, c.n, c.rounds, c.page_cost);
      ComputeShuffledIndex one = test::make_calculator(seed, c.n, c.rounds, c.page_cost);
      // Cold, then warm on the same indices, then a new set on the warm caches.
      const std::vector<std::uint32_t> first = random_indices(gen, c.n, c.count);
      const std::vector<std::uint32_t> second = random_indices(gen, c.n, c.count);
      for (const auto* indices : {&first, &first, &second}) {
        const std::vector<std::uint32_t> out = get_many(many, *indices);
        for (std::size_t i = 0; i < indices->size(); ++i) {
          ASSERT_EQ(out[i], one.get((*indices)[i])) << "index " << (*indices)[i];
        }
      }
      for (std::size_t i = 0; i < first.size(); i += 1 + first.size() / 8) {
        EXPECT_EQ(get_many(many, {first[i]})[0], test::reference_index(first[i], c.n, seed.data(), c.rounds));
      }
      // The digests `get` computes, each once, and at most 8 a round more (a call with 8 indices a
      // block fills its rounds whole, including the blocks its indices happen to miss).
      EXPECT_GE(many.digests_computed(), one.digests_computed());
      EXPECT_LE(many.digests_computed(), one.digests_computed() + 8 * c.rounds);
      if (c.page_cost == kPagesAtOnce) {
        EXPECT_TRUE(many.paged());
      }
    }
  }
}

// A cold call with 8 indices or more for each block a round can need fills every round whole, in
// batches: the digests of every position's walk, each computed once, nothing left to compute.
TEST(GetMany, ManyIndicesFillTheirRoundsWhole) {
  const Seed seed(32, 0x3c);
  std::mt19937_64 gen(29);
  for (const std::string& form : forms()) {
    FormScope scope(form);
    for (const std::uint32_t n : {65536u, 300000u}) {
      SCOPED_TRACE(form + " n=" + std::to_string(n));
      ComputeShuffledIndex every = test::make_calculator(seed, n, 90, ComputeShuffledIndex::kPageCost);
      for (std::uint32_t i = 0; i < n; ++i) every.get(i);
      ComputeShuffledIndex many = test::make_calculator(seed, n, 90, ComputeShuffledIndex::kPageCost);
      const std::vector<std::uint32_t> indices = random_indices(gen, n, n / 16);
      const std::vector<std::uint32_t> out = get_many(many, indices);
      EXPECT_TRUE(many.fully_cached());
      EXPECT_EQ(many.digests_computed(), every.digests_computed());
      for (std::size_t i = 0; i < indices.size(); ++i) ASSERT_EQ(out[i], every.get(indices[i]));
      const std::uint64_t before = many.digests_computed();
      EXPECT_EQ(get_many(many, random_indices(gen, n, 100)).size(), 100u);
      EXPECT_EQ(many.digests_computed(), before);
    }
  }
}

// A smaller call fills a round whole once every page its blocks lie in is made and it lacks no
// more digests than the call has indices: the same call again computes nothing and reads the
// round with no presence tests. A round lacking more than that, or one whose pages are not all
// made, keeps only what its walks computed.
TEST(GetMany, CoveredRoundsFillWholeWhenTheyLackFewDigests) {
  const Seed seed(32, 0x4e);
  std::mt19937_64 gen(31);
  const struct Case {
    std::uint32_t n, rounds, count;
    bool fully_cached;
  } cases[] = {
      {16384, 90, 64, true},      // one page a round, made by the call, 64 blocks: each round filled
      {70000, 90, 400, true},     // two pages a round (the flat layout), both made
      {4097, 60, 4, false},       // pages from the start, but 17 blocks a round against 4 indices
      {1u << 20, 20, 64, false},  // 4 indices a page: no page made, the digests stay in the table
  };
  for (const std::string& form : forms()) {
    FormScope scope(form);
    for (const Case& k : cases) {
      SCOPED_TRACE(form + " n=" + std::to_string(k.n) + " count=" + std::to_string(k.count));
      ComputeShuffledIndex c = test::make_calculator(seed, k.n, k.rounds, ComputeShuffledIndex::kPageCost);
      ComputeShuffledIndex one = test::make_calculator(seed, k.n, k.rounds, ComputeShuffledIndex::kPageCost);
      const std::vector<std::uint32_t> indices = random_indices(gen, k.n, k.count);
      const std::vector<std::uint32_t> out = get_many(c, indices);
      for (std::size_t i = 0; i < indices.size(); ++i) ASSERT_EQ(out[i], one.get(indices[i])) << indices[i];
      EXPECT_EQ(c.fully_cached(), k.fully_cached);
      if (!k.fully_cached) {
        // Only the digests of the walks themselves, as the single queries computed them.
        EXPECT_EQ(c.digests_computed(), one.digests_computed());
      }
      const std::uint64_t before = c.digests_computed();
      EXPECT_EQ(get_many(c, indices), out);
      EXPECT_EQ(c.digests_computed(), before) << "the same call again computes nothing";
    }
  }
}

// A calculator whose every digest is in pages takes the unchecked pass; every position of a small
// list, and more indices than one chunk holds.
TEST(GetMany, FullyCachedAndAcrossChunks) {
  const Seed seed(32, 0x5a);
  for (const std::string& form : forms()) {
    FormScope scope(form);
    for (const std::uint32_t n : {1000u, 65536u, 200000u}) {
      SCOPED_TRACE(form + " n=" + std::to_string(n));
      ComputeShuffledIndex c = test::make_calculator(seed, n, 90, ComputeShuffledIndex::kPageCost);
      std::vector<std::uint32_t> all(n);
      for (std::uint32_t i = 0; i < n; ++i) all[i] = i;
      const std::vector<std::uint32_t> cold = get_many(c, all);
      EXPECT_TRUE(c.fully_cached());
      EXPECT_EQ(get_many(c, all), cold);
      // A permutation of 0..n-1 (the shuffle is one).
      std::vector<bool> seen(n);
      for (const std::uint32_t p : cold) {
        ASSERT_LT(p, n);
        ASSERT_FALSE(seen[p]);
        seen[p] = true;
      }
      for (std::uint32_t i = 0; i < n; i += n / 7) EXPECT_EQ(cold[i], test::reference_index(i, n, seed.data(), 90));
      // 70,000 entries: past one chunk, each n's positions repeated.
      std::vector<std::uint32_t> many(70000);
      for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint32_t>((i * 7919) % n);
      const std::vector<std::uint32_t> out = get_many(c, many);
      for (std::size_t i = 0; i < many.size(); ++i) ASSERT_EQ(out[i], cold[many[i]]);
    }
  }
}

// A call whose indices are partly warm in the digest table and partly new: the lanes the table
// holds move first, the others compute their digests after them, and pages made meanwhile are
// read from the next round on.
TEST(GetMany, WarmAndNewIndicesWhilePagesAreMade) {
  const Seed seed(32, 0x71);
  constexpr std::uint32_t kN = (1u << 20) + 3;
  std::mt19937_64 gen(41);
  for (const std::string& form : forms()) {
    FormScope scope(form);
    ComputeShuffledIndex many = test::make_calculator(seed, kN, 10, ComputeShuffledIndex::kPageCost);
    ComputeShuffledIndex one = test::make_calculator(seed, kN, 10, ComputeShuffledIndex::kPageCost);
    const std::vector<std::uint32_t> old_ones = random_indices(gen, kN, 450);
    get_many(many, old_ones);
    ASSERT_FALSE(many.paged()) << "the first call's digests all in the table";
    std::vector<std::uint32_t> mixed = old_ones;
    for (const std::uint32_t i : random_indices(gen, kN, 400)) mixed.insert(mixed.begin() + gen() % mixed.size(), i);
    const std::vector<std::uint32_t> out = get_many(many, mixed);
    EXPECT_TRUE(many.paged());
    for (std::size_t i = 0; i < mixed.size(); ++i)
      ASSERT_EQ(out[i], one.get(mixed[i])) << form << " index " << mixed[i];
  }
}

TEST(GetMany, EmptyInPlaceOutsideAndZeroRounds) {
  const Seed seed(32, 3);
  ComputeShuffledIndex c = test::make_calculator(seed, 1000, 10, ComputeShuffledIndex::kPageCost);
  ComputeShuffledIndex ref = test::make_calculator(seed, 1000, 10, ComputeShuffledIndex::kPageCost);
  EXPECT_TRUE(get_many(c, {}).empty());
  EXPECT_EQ(c.digests_computed(), 0u);

  // In place, and indices outside the list come back unchanged as from `get`.
  std::vector<std::uint32_t> v = {5, 1000, 999, 0xffffffff, 5, 0};
  const std::vector<std::uint32_t> before = v;
  c.get_many(v, v.data());
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], ref.get(before[i])) << i;
  EXPECT_EQ(v[1], 1000u);
  EXPECT_EQ(v[3], 0xffffffffu);

  // Only indices outside, and a count of 0: nothing computed.
  ComputeShuffledIndex none = test::make_calculator(seed, 0, 10, ComputeShuffledIndex::kPageCost);
  EXPECT_EQ(get_many(none, {0, 7}), (std::vector<std::uint32_t>{0, 7}));
  EXPECT_EQ(none.digests_computed(), 0u);

  ComputeShuffledIndex zero = test::make_calculator(seed, 10, 0, ComputeShuffledIndex::kPageCost);
  EXPECT_EQ(get_many(zero, {3, 10, 0xffffffff}), (std::vector<std::uint32_t>{3, 10, 0xffffffff}));
}

TEST(GetMany, CheckRefusesTheFirstIndexOutsideTheCount) {
  const Seed seed(32, 9);
  ComputeShuffledIndex c = test::make_calculator(seed, 10, 90, ComputeShuffledIndex::kPageCost);
  EXPECT_FALSE(c.check_many(std::vector<std::uint32_t>{0, 9, 9}).has_value());
  EXPECT_FALSE(c.check_many({}).has_value());
  const auto refused = c.check_many(std::vector<std::uint32_t>{1, 12, 10});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, Status::InvalidArg);
  EXPECT_EQ(refused->reason, "Index 12 is out of range: the index count is 10");
  EXPECT_EQ(c.digests_computed(), 0u);

  ComputeShuffledIndex empty = test::make_calculator(seed, 0, 1, ComputeShuffledIndex::kPageCost);
  ASSERT_TRUE(empty.check_many(std::vector<std::uint32_t>{0}).has_value());
  EXPECT_EQ(empty.check_many(std::vector<std::uint32_t>{0})->reason, "Index 0 is out of range: the index count is 0");
  // Rounds 0: every index has an answer.
  ComputeShuffledIndex zero = test::make_calculator(seed, 10, 0, ComputeShuffledIndex::kPageCost);
  EXPECT_FALSE(zero.check_many(std::vector<std::uint32_t>{10, 0xffffffff}).has_value());
}

}  // namespace
}  // namespace cs
