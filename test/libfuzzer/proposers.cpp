// The proposers of many slots and the prepared lanes they digest through, under a forced batch
// form. The lanes: up to 64 midstates of random blocks (some shared), laid out once and digested
// on two sets of words 8, each digest as the portable one-block function gives it, nothing written
// past the last; and walked through a few rounds of exchanges, as the same rounds made one digest
// at a time give it. The proposers: random seeds over a short list with random balances, both widths
// and a few rounds, each slot's entry as sample_candidates gives it with count 1 (that function is
// checked against a straightforward loop by its own target), or the same refusal.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "engine/hash/sha256.h"
#include "engine/selection/proposers.h"
#include "engine/selection/sample_candidates.h"
#include "test/libfuzzer/check.h"

namespace {

using namespace cs;

void check_prepared_lanes(FuzzedDataProvider& in, hash::BatchBackend form) {
  const hash::PreparedLanes pair = hash::prepared_lanes_fn(form);
  if (pair.prepare == nullptr) return;
  std::array<std::array<std::uint8_t, 64>, 4> blocks{};
  std::array<hash::Midstate, 4> mids;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    std::uint8_t msg[55] = {};
    const std::size_t len = in.ConsumeIntegralInRange<std::size_t>(0, 55);
    for (std::size_t i = 0; i < len; ++i) msg[i] = in.ConsumeIntegral<std::uint8_t>();
    hash::pad_block(msg, len, blocks[k].data());
    hash::make_midstate(blocks[k].data(), mids[k]);
  }
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, hash::LaneMidstates::kCapacity);
  std::vector<const hash::Midstate*> lanes(count);
  std::vector<std::size_t> which(count);
  for (std::size_t i = 0; i < count; ++i) {
    which[i] = in.ConsumeIntegralInRange<std::size_t>(0, blocks.size() - 1);
    lanes[i] = &mids[which[i]];
  }
  auto laid_out = std::make_unique<hash::LaneMidstates>();
  pair.prepare(lanes.data(), count, *laid_out);
  std::vector<std::uint32_t> word8(count);
  std::vector<std::uint8_t> out(32 * count + 32);
  for (int round = 0; round < 2; ++round) {
    for (auto& w : word8) w = in.ConsumeIntegral<std::uint32_t>();
    std::fill(out.begin(), out.end(), 0xcc);
    pair.digest(*laid_out, word8.data(), out.data());
    for (std::size_t i = 0; i < count; ++i) {
      std::array<std::uint8_t, 64> block = blocks[which[i]];
      for (int b = 0; b < 4; ++b) block[32 + b] = static_cast<std::uint8_t>(word8[i] >> (24 - 8 * b));
      std::uint8_t want[32];
      hash::compress_fn(hash::Backend::Portable)(block.data(), want);
      CS_FUZZ_CHECK(std::memcmp(out.data() + 32 * i, want, 32) == 0, count, i);
    }
    for (std::size_t b = 32 * count; b < out.size(); ++b) CS_FUZZ_CHECK(out[b] == 0xcc, count, b);
  }
}

// The walk of prepared lanes: random positions and pivots below a random n, a few rounds, against
// the same rounds digested one block at a time by the portable function.
void check_walk(FuzzedDataProvider& in, hash::BatchBackend form) {
  const hash::PreparedLanes pair = hash::prepared_lanes_fn(form);
  const hash::WalkLanesFn walk = hash::walk_lanes_fn(form);
  if (walk == nullptr) return;
  std::array<std::array<std::uint8_t, 64>, 3> blocks{};
  std::array<hash::Midstate, 3> mids;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    std::uint8_t msg[40] = {};
    for (auto& b : msg) b = in.ConsumeIntegral<std::uint8_t>();
    hash::pad_block(msg, std::array<std::size_t, 3>{37, 40, 33}[k], blocks[k].data());
    hash::make_midstate(blocks[k].data(), mids[k]);
  }
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, hash::LaneMidstates::kCapacity);
  const std::uint32_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(1, 3000)
                                           : in.ConsumeIntegralInRange<std::uint32_t>(1, 0xffffffffu);
  const auto rounds = in.ConsumeIntegralInRange<std::uint32_t>(0, 24);
  std::vector<const hash::Midstate*> lanes(count);
  std::vector<std::size_t> which(count);
  std::vector<std::uint32_t> x(count), want(count), pivots(std::size_t{rounds} * count);
  for (std::size_t l = 0; l < count; ++l) {
    which[l] = in.ConsumeIntegralInRange<std::size_t>(0, blocks.size() - 1);
    lanes[l] = &mids[which[l]];
    x[l] = want[l] = in.ConsumeIntegralInRange<std::uint32_t>(0, n - 1);
  }
  for (auto& p : pivots) p = in.ConsumeIntegralInRange<std::uint32_t>(0, n - 1);
  auto laid_out = std::make_unique<hash::LaneMidstates>();
  pair.prepare(lanes.data(), count, *laid_out);
  walk(*laid_out, pivots.data(), n, rounds, x.data());
  for (std::size_t l = 0; l < count; ++l) {
    std::array<std::uint8_t, 64> block = blocks[which[l]];
    for (std::uint32_t r = 0; r < rounds; ++r) {
      const std::uint64_t p = pivots[std::size_t{r} * count + l];
      const auto f = static_cast<std::uint32_t>((p + n - want[l]) % n);
      const std::uint32_t a = f > want[l] ? f : want[l];
      block[32] = static_cast<std::uint8_t>(r);
      block[33] = static_cast<std::uint8_t>(a >> 8);
      block[34] = static_cast<std::uint8_t>(a >> 16);
      block[35] = static_cast<std::uint8_t>(a >> 24);
      std::uint8_t d[32];
      hash::compress_fn(hash::Backend::Portable)(block.data(), d);
      if ((d[(a & 0xff) >> 3] >> (a & 7)) & 1) want[l] = f;
    }
    CS_FUZZ_CHECK(x[l] == want[l], count, l);
  }
}

void check_proposers(FuzzedDataProvider& in) {
  const bool sixteen = in.ConsumeBool();
  const ByteCount width = sixteen ? ByteCount::Two : ByteCount::One;
  const auto k = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  const auto rounds = in.ConsumeIntegralInRange<std::uint32_t>(0, 20);
  std::vector<std::uint16_t> balances(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  const auto balance_max = in.PickValueInArray<std::uint16_t>({0, 1, 32, 2048, 65535});
  for (auto& b : balances) b = in.ConsumeIntegralInRange<std::uint16_t>(0, balance_max);
  std::vector<std::uint32_t> active(in.ConsumeIntegralInRange<std::size_t>(0, 300));
  // Now and then a validator beyond the balances, which fails the slots that meet it.
  const bool in_range = !balances.empty() && in.ConsumeIntegralInRange<int>(0, 7) != 0;
  for (auto& v : active) {
    v = in_range ? in.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(balances.size() - 1))
                 : in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
  }
  const std::int64_t max_effective = in.PickValueInArray<std::int64_t>({32, 2048, 65535, -5, 0});
  const std::int64_t increment = in.PickValueInArray<std::int64_t>({1, 2, 0});
  std::vector<std::uint8_t> seeds(32 * k);
  for (auto& b : seeds) b = in.ConsumeIntegral<std::uint8_t>();

  auto many = compute_proposers(seeds, active, balances, width, max_effective, increment, rounds);
  // What the single form gives slot after slot: every proposer, or the first slot's refusal.
  std::vector<std::uint32_t> expected;
  for (std::size_t j = 0; j < k; ++j) {
    auto one = sample_candidates(1, std::span(seeds).subspan(32 * j, 32), active, balances, width, max_effective,
                                 increment, rounds);
    if (!one) {
      CS_FUZZ_CHECK(!many.ok(), k, j);
      CS_FUZZ_CHECK(many.error().reason == one.error().reason, k, j);
      return;
    }
    expected.push_back(one.value()[0]);
  }
  if (k == 0) {
    // No seeds: the checks of a draw of none, which leaves the list unchecked.
    auto none =
        sample_candidates(0, std::vector<std::uint8_t>(32), active, balances, width, max_effective, increment, rounds);
    CS_FUZZ_CHECK(many.ok() == none.ok(), k, active.size());
    CS_FUZZ_CHECK(many.ok() ? many.value().empty() : many.error().reason == none.error().reason, k, active.size());
    return;
  }
  CS_FUZZ_CHECK(many.ok(), k, active.size());
  CS_FUZZ_CHECK(many.value() == expected, k, many.value().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The choice whose batch form the checks take, and the proposers' walk.
  fuzz::use_choice(in.ConsumeIntegralInRange<unsigned>(0, 4));
  const hash::BatchBackend form = cpu::forms().sha256_batch.backend;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: check_prepared_lanes(in, form); break;
    case 1: check_walk(in, form); break;
    default: check_proposers(in);
  }
  return 0;
}
