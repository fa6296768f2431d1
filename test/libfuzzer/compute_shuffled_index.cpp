// The calculator against the cache-free reference for any index count (each cache layout, up to
// 2^32 - 1 where the flip must not wrap), any rounds up to 600 (round bytes repeat past 255) and
// queries in any order, repeated queries included. A page cost picked by the input makes pages at
// the first digest of a page, or after a few gathered in the hash table, so that short runs reach
// pages of every layout and the move of digests from the table into them. get_checked refuses an index at or above the
// count, and 0 as a count, without touching the caches. getMany, under any CPU choice (its lockstep form
// and the batch form of its fills), cold and warm, equals get for every index.
#include <fuzzer/FuzzedDataProvider.h>

#include <string_view>
#include <vector>

#include "engine/shuffle/compute_shuffled_index.h"
#include "engine/shuffle/lockstep.h"
#include "test/libfuzzer/check.h"
#include "test/support/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cs;
  FuzzedDataProvider in(data, size);
  // The choice whose forms the calculator takes: its one-block and batch digests, the lockstep of
  // getMany below.
  const bool first_half = in.ConsumeBool();
  fuzz::use_choice((first_half ? 0u : 5u) + in.ConsumeIntegralInRange<unsigned>(0, 4));
  std::uint32_t n;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: n = in.ConsumeIntegralInRange<std::uint32_t>(0, 600); break;
    // Around the counts where the page layout changes (2^16 and 2^24).
    case 1: n = (1u << 16) - 300 + in.ConsumeIntegralInRange<std::uint32_t>(0, 600); break;
    case 2: n = (1u << 24) - 300 + in.ConsumeIntegralInRange<std::uint32_t>(0, 600); break;
    case 3: n = in.ConsumeIntegralInRange<std::uint32_t>(1u << 16, 1u << 25); break;
    case 4: n = in.ConsumeIntegralInRange<std::uint32_t>(0xffffff00u, 0xffffffffu); break;
    default: n = in.ConsumeIntegralInRange<std::uint32_t>(0, 0xffffffffu); break;
  }
  // Mostly short runs; one input in eight up to 600 rounds, past 256 so that round bytes repeat.
  // Such an input costs tens of times a short one (the reference and both getMany passes walk every
  // round): at one in two, they took most of a run from the corpus.
  const auto rounds = in.ConsumeIntegralInRange<int>(0, 7) != 0 ? in.ConsumeIntegralInRange<std::uint32_t>(0, 24)
                                                                : in.ConsumeIntegralInRange<std::uint32_t>(0, 600);
  std::uint8_t seed[32] = {};
  const auto seed_bytes = in.ConsumeBytes<std::uint8_t>(32);
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed);

  // The calculator's own cost (66 of a page's 256 digests, rarely met by a few queries), 3 digests
  // of a page, 1.
  constexpr std::uint32_t kPageCosts[] = {ComputeShuffledIndex::kPageCost, 130, 300};
  const std::uint32_t page_cost = kPageCosts[in.ConsumeIntegralInRange<int>(0, 2)];

  auto calculator = ComputeShuffledIndex::create(seed, n, rounds, page_cost);
  CS_FUZZ_CHECK(calculator.ok());
  ComputeShuffledIndex& c = calculator.value();
  std::vector<std::uint32_t> asked;
  const int queries = rounds > 64 ? 3 : 12;
  for (int k = 0; k < queries && in.remaining_bytes() > 0; ++k) {
    if (n == 0 || in.ConsumeIntegralInRange<int>(0, 7) == 0) {
      // An index the count does not have.
      const std::uint32_t i = n + in.ConsumeIntegralInRange<std::uint32_t>(0, 0xffffffffu - n);
      const std::uint64_t digests = c.digests_computed();
      const std::size_t bytes = c.cache_bytes();
      auto refused = c.get_checked(i);
      if (rounds == 0) {
        CS_FUZZ_CHECK(refused.ok() && refused.value() == i, i, n);
      } else {
        CS_FUZZ_CHECK(!refused.ok() && refused.error().status == Status::InvalidArg, i, n);
        CS_FUZZ_CHECK(c.digests_computed() == digests && c.cache_bytes() == bytes, i, n);
      }
      continue;
    }
    // Either a new index (anywhere, or near either end) or one asked before.
    std::uint32_t i;
    const int pick = in.ConsumeIntegralInRange<int>(0, 3);
    if (pick == 0 && !asked.empty()) {
      i = asked[in.ConsumeIntegralInRange<std::size_t>(0, asked.size() - 1)];
    } else if (pick == 1) {
      i = in.ConsumeIntegralInRange<std::uint32_t>(0, std::min<std::uint32_t>(n - 1, 300));
    } else if (pick == 2) {
      i = n - 1 - in.ConsumeIntegralInRange<std::uint32_t>(0, std::min<std::uint32_t>(n - 1, 300));
    } else {
      i = in.ConsumeIntegralInRange<std::uint32_t>(0, n - 1);
    }
    asked.push_back(i);
    auto checked = c.get_checked(i);
    CS_FUZZ_CHECK(checked.ok(), i, n);
    const std::uint32_t got = checked.value();
    CS_FUZZ_CHECK(got < n, i, got);
    CS_FUZZ_CHECK(got == test::reference_index(i, n, seed, rounds), i, got);
  }
  // The caches hold at most one pivot per round and one digest per (round, block) met.
  CS_FUZZ_CHECK(c.digests_computed() <= std::uint64_t{rounds} * (1 + asked.size()), c.digests_computed(), rounds);

  // getMany, in a lockstep form the input picks, of the indices asked (repeats included) and a few
  // more: cold on a fresh calculator and warm on this one, each entry as `get` gives it; an entry
  // outside the count is refused before any work.
  if (n == 0 || asked.empty()) return 0;
  // Another choice for getMany, so that its lockstep form may differ from the fills' above.
  fuzz::use_choice(in.ConsumeIntegralInRange<unsigned>(0, 2));
  std::vector<std::uint32_t> many = asked;
  const int more = in.ConsumeIntegralInRange<int>(0, 40);
  for (int k = 0; k < more; ++k) many.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, n - 1));
  auto fresh = ComputeShuffledIndex::create(seed, n, rounds, page_cost);
  CS_FUZZ_CHECK(fresh.ok());
  for (ComputeShuffledIndex* calc : {&fresh.value(), &c}) {
    CS_FUZZ_CHECK(!calc->check_many(many).has_value());
    std::vector<std::uint32_t> out(many.size());
    calc->get_many(many, out.data());
    for (std::size_t k = 0; k < many.size(); ++k) CS_FUZZ_CHECK(out[k] == c.get(many[k]), many[k], out[k]);
  }
  if (rounds != 0 && n != 0xffffffffu) {
    many.insert(many.begin() + in.ConsumeIntegralInRange<std::size_t>(0, many.size()), n);
    const std::uint64_t digests = c.digests_computed();
    const auto refused = c.check_many(many);
    CS_FUZZ_CHECK(refused.has_value() && refused->status == Status::InvalidArg);
    CS_FUZZ_CHECK(c.digests_computed() == digests);
  }
  return 0;
}
