#include "shuffle/inner_shuffle.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "hash/sha256.h"

namespace {

const std::vector<std::uint8_t> kSeed = [] {
  std::vector<std::uint8_t> s(32);
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return s;
}();

// One unshuffle of n indices at `rounds` rounds (the copy of the input included), also per round.
void unshuffle(benchmark::State& state, int lanes) {
  const int saved = cs::shuffle::walk_lanes();
  if (!cs::shuffle::force_walk_lanes(lanes)) {
    state.SkipWithError("lane width not supported on this CPU");
    return;
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto rounds = static_cast<std::uint32_t>(state.range(1));
  std::vector<std::uint32_t> list(n);
  std::iota(list.begin(), list.end(), 0u);
  for (auto _ : state) {
    auto out = cs::inner_shuffle(list, kSeed, rounds, false);
    benchmark::DoNotOptimize(out.value().data());
  }
  cs::shuffle::force_walk_lanes(saved);
  // Digests per call: per round one pivot, one at the start of each walk, one per block entered;
  // the walks visit the larger positions of the pairs, half the list.
  const double digests = rounds * (3.0 + static_cast<double>(n) / 512.0);
  state.counters["per_round"] = benchmark::Counter(
      rounds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["digests"] = digests;
  state.SetLabel(std::string(cs::hash::backend_name(cs::hash::active_backend())) + ", " +
                 std::to_string(lanes) + " lanes");
}

// The memory part of the bound: one read and one write of the list, as a copy.
void list_copy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint32_t> a(n, 1), b(n);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), n * sizeof(std::uint32_t));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(std::uint32_t)));
}

[[maybe_unused]] const bool registered = [] {
  for (int lanes : {4, 8}) {
    benchmark::RegisterBenchmark(("inner_shuffle_unshuffle/" + std::to_string(lanes) + "_lanes").c_str(),
                                 unshuffle, lanes)
        ->Args({16384, 90})
        ->Args({1048576, 90})
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("list_copy", list_copy)->Arg(16384)->Arg(1048576)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
