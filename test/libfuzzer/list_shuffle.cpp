// inner_shuffle against the calculator: for random lengths, seeds, rounds and CPU choices (their
// walk widths, one-block and batch SHA-256 backends), unshuffling 0..n-1 gives get(i) at every i, shuffling it puts i
// at get(i), and the two directions undo each other on an arbitrary list. Wrong seed lengths and rounds above 255 must
// be refused in the fixed order, leaving nothing behind.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "engine/hash/sha256.h"
#include "engine/shuffle/compute_shuffled_index.h"
#include "engine/shuffle/inner_shuffle.h"
#include "test/libfuzzer/check.h"
#include "test/support/helpers.h"
#include "test/support/reference.h"

namespace {

using namespace cs;

void check_refusals(FuzzedDataProvider& in, std::uint32_t n) {
  // A seed of another length, or more than 255 rounds: the seed is reported first.
  const std::size_t seed_length = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::uint32_t rounds = in.ConsumeIntegral<std::uint32_t>();
  std::vector<std::uint8_t> seed(seed_length, 0x5a);
  const std::vector<std::uint32_t> list = test::iota(n);
  auto result = inner_shuffle(list, seed, rounds, in.ConsumeBool());
  const bool runs = rounds != 0 && n >= 2;
  if (!runs) {
    CS_FUZZ_CHECK(result.ok() && result.value() == list, n, rounds);
  } else if (seed_length != 32) {
    CS_FUZZ_CHECK(!result.ok() && result.error().reason == "Shuffling seed must be 32 bytes long", n, seed_length);
  } else if (rounds > 255) {
    CS_FUZZ_CHECK(!result.ok() && result.error().reason == "Rounds must be between 0 and 255", n, rounds);
  } else {
    CS_FUZZ_CHECK(result.ok() && result.value().size() == n, n, rounds);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const unsigned lanes = in.ConsumeIntegralInRange<unsigned>(0, 2);
  const bool portable = in.ConsumeBool();
  const unsigned batch = in.ConsumeIntegralInRange<unsigned>(0, 4);
  // Lengths to 4100 cover several 256-position blocks in both walks; most inputs stay short so
  // that a run makes many executions.
  const auto n = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 600)
                                  : in.ConsumeIntegralInRange<std::uint32_t>(0, 4100);
  const auto rounds = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 16)
                                       : in.ConsumeIntegralInRange<std::uint32_t>(0, 255);
  std::uint8_t seed[32] = {};
  const auto seed_bytes = in.ConsumeBytes<std::uint8_t>(32);
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed);

  // Every choice (its walk width, one-block and batch backends) gives the same results.
  fuzz::use_choice(lanes * 10 + (portable ? 5 : 0) + batch);

  const std::vector<std::uint32_t> positions = test::iota(n);
  auto unshuffled = inner_shuffle(positions, seed, rounds, false);
  auto shuffled = inner_shuffle(positions, seed, rounds, true);
  CS_FUZZ_CHECK(unshuffled.ok() && shuffled.ok(), n, rounds);
  CS_FUZZ_CHECK(unshuffled.value().size() == n && shuffled.value().size() == n, n, rounds);

  if (n > 0) {
    auto calculator = ComputeShuffledIndex::create(seed, n, rounds);
    CS_FUZZ_CHECK(calculator.ok());
    // Query in a data-chosen order: results must not depend on what was cached before. Every
    // position while that is cheap, else a few hundred.
    const auto stride = in.ConsumeIntegralInRange<std::uint32_t>(1, 4099) | 1u;
    const std::uint64_t queries = std::uint64_t{n} * rounds <= 100000 ? n : std::min<std::uint32_t>(n, 300);
    for (std::uint64_t k = 0; k < queries; ++k) {
      const auto i = static_cast<std::uint32_t>((k * stride) % n);
      const std::uint32_t p = calculator.value().get(i);
      CS_FUZZ_CHECK(p < n, i, p);
      CS_FUZZ_CHECK(unshuffled.value()[i] == p, i, p);
      CS_FUZZ_CHECK(shuffled.value()[p] == i, i, p);
    }
    // A few positions checked against the cache-free reference.
    for (int k = 0; k < 4 && in.remaining_bytes() > 0; ++k) {
      const auto i = in.ConsumeIntegralInRange<std::uint32_t>(0, n - 1);
      CS_FUZZ_CHECK(calculator.value().get(i) == test::reference_index(i, n, seed, rounds), i, n);
    }
  }

  // An arbitrary list, duplicates allowed, comes back from either direction followed by the other.
  std::vector<std::uint32_t> list(n);
  for (auto& v : list) v = in.ConsumeIntegral<std::uint32_t>();
  const bool forwards = in.ConsumeBool();
  auto there = inner_shuffle(list, seed, rounds, forwards);
  CS_FUZZ_CHECK(there.ok());
  auto back = inner_shuffle(std::move(there).value(), seed, rounds, !forwards);
  CS_FUZZ_CHECK(back.ok() && back.value() == list, n, rounds);

  if (in.remaining_bytes() > 0) check_refusals(in, in.ConsumeIntegralInRange<std::uint32_t>(0, 300));
  return 0;
}
