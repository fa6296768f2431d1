#include "engine/cpu/forms.h"
#include "engine/shuffle/compute_shuffled_index.h"
#include "engine/shuffle/layout.h"
#include "engine/shuffle/lockstep.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/cpp/floors.h"
#include "test/support/helpers.h"

namespace {

using cs::ComputeShuffledIndex;
using cs::test::fixed_seed;

constexpr std::uint32_t kRounds = 90;

ComputeShuffledIndex make(std::uint32_t n, std::uint32_t rounds = kRounds) {
  return std::move(ComputeShuffledIndex::create(fixed_seed(), n, rounds)).value();
}

std::uint64_t sweep(ComputeShuffledIndex& c, std::uint32_t n) {
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) sum += c.get(i);
  return sum;
}

void per_query_counters(benchmark::State& state, std::uint64_t queries, std::uint32_t rounds) {
  using benchmark::Counter;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * queries));
  state.counters["per_query"] =
      Counter(static_cast<double>(queries), Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["per_round"] =
      Counter(static_cast<double>(queries) * rounds, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// Every position of an already full calculator: no digest is computed.
void warm_sweep(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  ComputeShuffledIndex c = make(n);
  sweep(c, n);
  const std::uint64_t digests = c.digests_computed();
  for (auto _ : state) benchmark::DoNotOptimize(sweep(c, n));
  if (c.digests_computed() != digests) state.SkipWithError("a warm sweep computed digests");
  per_query_counters(state, n, kRounds);
  if (!c.fully_cached()) state.SkipWithError("not fully cached after a sweep");
  state.counters["cache_bytes"] = static_cast<double>(c.cache_bytes());
  // The digests alone: rounds x ceil(n / 256) x 32 bytes.
  state.counters["digest_bytes"] = static_cast<double>(kRounds) * ((std::uint64_t{n} + 255) / 256) * 32;
}

// A new calculator per sweep, so every digest of the sweep is computed in it.
void cold_sweep(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t digests = 0;
  for (auto _ : state) {
    ComputeShuffledIndex c = make(n);
    benchmark::DoNotOptimize(sweep(c, n));
    digests = c.digests_computed();
    state.PauseTiming();  // freeing the caches is not part of the sweep
    { ComputeShuffledIndex gone = std::move(c); }
    state.ResumeTiming();
  }
  per_query_counters(state, n, kRounds);
  state.counters["digests"] = static_cast<double>(digests);
}

// 6,000 scattered positions of a huge list on a new calculator, almost every digest in a page of
// its own: what the caches hold beside the digests' own 32 bytes.
void cold_scattered(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t kQueries = 6000;
  std::uint64_t digests = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ComputeShuffledIndex c = make(n);
    std::mt19937 gen(1);
    std::uint64_t sum = 0;
    for (std::uint32_t q = 0; q < kQueries; ++q) sum += c.get(static_cast<std::uint32_t>(gen() % n));
    benchmark::DoNotOptimize(sum);
    digests = c.digests_computed();
    bytes = c.cache_bytes();
    state.PauseTiming();
    { ComputeShuffledIndex gone = std::move(c); }
    state.ResumeTiming();
  }
  per_query_counters(state, kQueries, kRounds);
  state.counters["cache_bytes"] = static_cast<double>(bytes);
  state.counters["digest_bytes"] = static_cast<double>(digests) * 32;
}

// One position queried over and over: the latency of a warm query with the caches in L1.
void warm_repeat(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  ComputeShuffledIndex c = make(n);
  sweep(c, n);
  std::uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.get(i));
    i = i + 1 == n ? 0 : i + 1;
  }
  per_query_counters(state, 1, kRounds);
}

// getMany's floors (floors.h), measured afresh in each benchmark so that they share its run: the
// lockstep step and the batch backend's time per digest (the cold fills digest in batches).
double best_of(int runs, auto&& fn) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void floor_counters(benchmark::State& state, double ns_per_call, std::size_t count, std::uint64_t digests) {
  const double step = cs::bench::lockstep_step_ns(), digest = cs::bench::batch_digest_ns();
  const double steps = double(count) * kRounds;
  const double floor = steps * step + double(digests) * digest;
  state.counters["per_round"] = ns_per_call / steps;
  state.counters["floor_per_round"] = floor / steps;
  state.counters["ratio"] = ns_per_call / floor;
  state.counters["step_ns"] = step;
  state.counters["digest_ns"] = digest;
  state.counters["digests"] = double(digests);
  state.SetLabel(cs::cpu::forms().lockstep.name);
}

std::vector<std::uint32_t> random_indices(std::uint32_t n, std::size_t count) {
  std::vector<std::uint32_t> v(count);
  std::mt19937 gen(3);
  for (auto& i : v) i = static_cast<std::uint32_t>(gen() % n);
  return v;
}

// getMany of `count` random indices on a calculator that has already answered them: no digest.
// Arguments: n, count, and 1 to force the portable choice's lockstep, 2 the avx2 choice's (no
// digest is computed, so the lockstep pass is what the choice changes).
void many_warm(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  if (state.range(2) == 1 && !cs::cpu::use_choice_for_tests("portable")) {
    state.SkipWithError("the portable choice does not run");
    return;
  }
  if (state.range(2) == 2 && !cs::cpu::use_choice_for_tests("avx2")) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  ComputeShuffledIndex c = make(n);
  const std::vector<std::uint32_t> indices = random_indices(n, count);
  std::vector<std::uint32_t> out(count);
  c.get_many(indices, out.data());
  const std::uint64_t digests = c.digests_computed();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    c.get_many(indices, out.data());
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out.data());
  }
  if (c.digests_computed() != digests) state.SkipWithError("a warm getMany computed digests");
  floor_counters(state, total / double(state.iterations()), count, 0);
  cs::cpu::use_choice_for_tests("");
}

// The same on a new calculator each time: every digest met is computed on the way.
void many_cold(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const std::vector<std::uint32_t> indices = random_indices(n, count);
  std::vector<std::uint32_t> out(count);
  std::uint64_t digests = 0;
  double total = 0;
  for (auto _ : state) {
    ComputeShuffledIndex c = make(n);
    const auto t0 = std::chrono::steady_clock::now();
    c.get_many(indices, out.data());
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    digests = c.digests_computed();
    state.PauseTiming();
    { ComputeShuffledIndex gone = std::move(c); }
    state.ResumeTiming();
  }
  floor_counters(state, total / double(state.iterations()), count, digests);
}

// The 4,096 and 64 rows at 16,384 positions too: their digests then sit in the core's caches (and
// 64 indices are paged there, where at 2^20 they stay in the digest table), so each pair of rows
// splits a call's time between the walk's own work and waiting on its digests.
BENCHMARK(many_warm)
    ->Args({1048576, 65536, 0})
    ->Args({1048576, 65536, 1})
    ->Args({1048576, 65536, 2})
    ->Args({1048576, 4096, 0})
    ->Args({1048576, 64, 0})
    ->Args({16384, 65536, 0})
    ->Args({16384, 4096, 0})
    ->Args({16384, 64, 0})
    ->Args({1 << 24, 65536, 0})
    ->Unit(benchmark::kMillisecond);
// The 4,096 row at 2^20 and the 64 row at 16,384 show what a first call pays for filling the
// rounds whose pages it made (the digests counter: those its walks met, and those filled).
BENCHMARK(many_cold)
    ->Args({1048576, 65536})
    ->Args({1048576, 64})
    ->Args({1048576, 4096})
    ->Args({16384, 64})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(warm_repeat)->Arg(16)->Arg(1024);
BENCHMARK(warm_sweep)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(8192)
    ->Arg(16384)
    ->Arg(65536)
    ->Arg(262144)
    ->Arg(1048576)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(cold_sweep)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(cold_scattered)->Arg(1 << 28)->Arg(0xffffffff)->Unit(benchmark::kMillisecond);

}  // namespace
