#include "shuffle/compute_shuffled_index.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using cs::ComputeShuffledIndex;

constexpr std::uint32_t kRounds = 90;

std::vector<std::uint8_t> bench_seed() {
  std::vector<std::uint8_t> seed(32);
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return seed;
}

ComputeShuffledIndex make(std::uint32_t n, std::uint32_t rounds = kRounds) {
  return std::move(ComputeShuffledIndex::create(bench_seed(), n, rounds)).value();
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

BENCHMARK(warm_repeat)->Arg(16)->Arg(1024);
BENCHMARK(warm_sweep)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Arg(262144)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(cold_sweep)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond);
BENCHMARK(cold_scattered)->Arg(1 << 28)->Arg(0xffffffff)->Unit(benchmark::kMillisecond);

}  // namespace
