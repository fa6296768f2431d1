// The selections over 1,048,576 active validators at 90 rounds with the Electra constants
// (q = 2048 increments), on the same balances and seeds as the `selection` suite of bench/run.js.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/cpp/floors.h"
#include "bench/cpp/memory_pass.h"
#include "engine/cpu/forms.h"
#include "engine/hash/sha256.h"
#include "engine/selection/proposers.h"
#include "engine/selection/sample_candidates.h"
#include "engine/selection/shuffled_positions.h"
#include "engine/shuffle/compute_shuffled_index.h"
#include "test/support/helpers.h"

namespace {

using cs::ByteCount;
using cs::SamplingStats;

constexpr std::uint32_t kValidators = 1 << 20;
constexpr std::uint32_t kRounds = 90;
constexpr std::int64_t kMaxEffectiveBalance = 2048'000'000'000;
constexpr std::int64_t kIncrement = 1'000'000'000;

// mulberry32, as in bench/run.js, so that both draw the same balances.
struct Mulberry32 {
  std::uint32_t a;
  double operator()() {
    a += 0x6d2b79f5u;
    std::uint32_t t = a;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
  }
};

struct Workload {
  std::vector<std::uint32_t> active;
  std::vector<std::uint16_t> balances;
  Workload() : active(cs::test::iota(kValidators)), balances(kValidators) {
    Mulberry32 next{2048};
    // Most validators at 32 increments; one in twenty consolidated, up to 2048.
    for (auto& b : balances) b = next() < 0.95 ? 32 : static_cast<std::uint16_t>(33 + next() * 2016);
  }
};

const Workload& workload() {
  static const Workload w;
  return w;
}

// Seed j: byte i is 37 i + 11 + 7 j.
std::vector<std::uint8_t> seed(std::uint32_t j) { return cs::test::fixed_seed(j); }

SamplingStats run(std::uint32_t count, std::uint32_t seed_number) {
  const Workload& w = workload();
  SamplingStats stats;
  auto result = cs::sample_candidates(count, seed(seed_number), w.active, w.balances, ByteCount::Two,
                                      kMaxEffectiveBalance, kIncrement, kRounds, &stats);
  if (!result.ok()) std::abort();
  benchmark::DoNotOptimize(result.value().data());
  return stats;
}

void report(benchmark::State& state, const SamplingStats& s) {
  state.counters["candidates"] = static_cast<double>(s.candidates);
  state.counters["digests"] = static_cast<double>(s.random_digests + s.calculator_digests);
  state.counters["random_digests"] = static_cast<double>(s.random_digests);
  state.counters["queries"] = static_cast<double>(s.calculator_queries);
  state.counters["cache_bytes"] = benchmark::Counter(static_cast<double>(s.calculator_cache_bytes),
                                                     benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

void selection_proposer(benchmark::State& state) {
  SamplingStats stats;
  for (auto _ : state) stats = run(1, 0);
  report(state, stats);
}

// One epoch: 32 slots, each with its own seed and its own calculator.
void selection_epoch_proposers(benchmark::State& state) {
  SamplingStats total;
  for (auto _ : state) {
    total = SamplingStats{};
    for (std::uint32_t slot = 0; slot < 32; ++slot) {
      const SamplingStats s = run(1, slot);
      total.candidates += s.candidates;
      total.random_digests += s.random_digests;
      total.calculator_digests += s.calculator_digests;
      total.calculator_queries += s.calculator_queries;
      total.calculator_cache_bytes += s.calculator_cache_bytes;
    }
  }
  report(state, total);
}

using cs::bench::batch_digest_ns;
using cs::bench::lockstep_step_ns;
using cs::bench::memory_pass;

// Milliseconds of `kRounds` in-place read+write passes over the bench's list, on whole cache
// lines: best of 40.
double list_passes_ms() {
  std::vector<std::uint32_t> buffer(kValidators + 16, 7);
  std::uint32_t* list = buffer.data();
  while (reinterpret_cast<std::uintptr_t>(list) % 64 != 0) ++list;
  double best = 1e18;
  for (int run = 0; run < 40; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    // The length through memory, so that no constant copy of the pass is made for it.
    std::size_t n = kValidators;
    benchmark::DoNotOptimize(n);
    for (std::uint32_t r = 0; r < kRounds; ++r) memory_pass(list, n);
    benchmark::DoNotOptimize(list);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// A sync committee of 512: 16-bit on the bench's balances (all_at_32:0), or 8-bit with every
// validator at 32 increments; beside its floor, measured in the same run: its digests at the
// batch backend's time, plus its walked positions' rounds at the lockstep step (floors.h), plus the
// list's passes when it took the whole list.
void selection_sync_committee(benchmark::State& state) {
  const bool all_at_32 = state.range(0) != 0;
  const std::uint32_t standard_percent = cs::detail::set_whole_list_percent(0);
  cs::detail::set_whole_list_percent(state.range(1) != 0 ? static_cast<std::uint32_t>(state.range(1))
                                                         : standard_percent);
  const Workload& w = workload();
  static const std::vector<std::uint16_t> at_32(kValidators, 32);
  const std::vector<std::uint16_t>& balances = all_at_32 ? at_32 : w.balances;
  const ByteCount width = all_at_32 ? ByteCount::One : ByteCount::Two;
  SamplingStats stats;
  const auto s = seed(0);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result =
        cs::sample_candidates(512, s, w.active, balances, width, kMaxEffectiveBalance, kIncrement, kRounds, &stats);
    if (!result.ok()) std::abort();
    benchmark::DoNotOptimize(result.value().data());
  }
  const double call_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
  cs::detail::set_whole_list_percent(standard_percent);
  report(state, stats);
  const double digest_ns = batch_digest_ns();
  const double step_ns = lockstep_step_ns();
  const double passes_ms = stats.whole_list ? list_passes_ms() : 0;
  const double floor_ns = static_cast<double>(stats.random_digests + stats.calculator_digests) * digest_ns +
                          static_cast<double>(stats.positions_walked) * kRounds * step_ns + passes_ms * 1e6;
  state.counters["walked"] = static_cast<double>(stats.positions_walked);
  state.counters["whole_list"] = stats.whole_list ? 1 : 0;
  state.counters["digest_ns"] = digest_ns;
  state.counters["step_ns"] = step_ns;
  state.counters["floor_ms"] = floor_ns / 1e6;
  state.counters["time_over_floor"] = call_ns / floor_ns;
}

// Walking a committee's candidates against taking the whole shuffled list at once, the choice
// behind the crossover share of sample_candidates.cpp: log_n selects the list length, bits the
// random values' width; every balance is at 32 of 2,048 increments (one candidate in 64 is
// accepted) and the committee holds percent * n / 6,400, so that its candidates are about
// `percent` % of n (`candidates_percent` gives the share met). Each iteration times one call of
// each way, alternated; the fastest of each (`walk_ms`, `whole_ms`) and their ratio.
void selection_whole_list_crossover(benchmark::State& state) {
  const std::uint32_t n = std::uint32_t{1} << state.range(0);
  const ByteCount width = state.range(1) == 8 ? ByteCount::One : ByteCount::Two;
  const auto count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(state.range(2)) * n / 6400);
  const std::vector<std::uint32_t> active = cs::test::iota(n);
  const std::vector<std::uint16_t> balances(n, 32);
  const auto s = seed(0);
  const std::uint32_t standard_percent = cs::detail::set_whole_list_percent(0);
  SamplingStats walked_stats;
  double walk_ms = 1e18, whole_ms = 1e18;
  for (auto _ : state) {
    for (const std::uint32_t percent : {100000u, 0u}) {
      cs::detail::set_whole_list_percent(percent);
      SamplingStats stats;
      const auto t0 = std::chrono::steady_clock::now();
      auto result =
          cs::sample_candidates(count, s, active, balances, width, kMaxEffectiveBalance, kIncrement, kRounds, &stats);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!result.ok()) std::abort();
      benchmark::DoNotOptimize(result.value().data());
      if (percent != 0) {
        walk_ms = std::min(walk_ms, ms);
        walked_stats = stats;
      } else {
        whole_ms = std::min(whole_ms, ms);
      }
    }
  }
  cs::detail::set_whole_list_percent(standard_percent);
  state.counters["candidates_percent"] = 100.0 * static_cast<double>(walked_stats.candidates) / n;
  state.counters["walked"] = static_cast<double>(walked_stats.positions_walked);
  state.counters["walk_ms"] = walk_ms;
  state.counters["whole_ms"] = whole_ms;
  state.counters["walk_over_whole"] = walk_ms / whole_ms;
}

// A payload timeliness committee: 512 drawn in order from one slot's committees at a million
// validators (32,768 candidates, a scattered subset of the registry), every balance at 32
// increments of 2048, so about one candidate in 64 is accepted. No calculator: only the random
// digests, whose time alone, computed as the sampling computes them, is the floor (`floor_us`).
void selection_ptc(benchmark::State& state) {
  constexpr std::uint32_t kCandidates = kValidators / 32;
  std::vector<std::uint32_t> registry = cs::test::iota(kValidators);
  Mulberry32 next{14};
  for (std::uint32_t i = kValidators - 1; i > 0; --i) {
    std::swap(registry[i], registry[static_cast<std::uint32_t>(next() * (i + 1))]);
  }
  const std::vector<std::uint32_t> candidates(registry.begin(), registry.begin() + kCandidates);
  const std::vector<std::uint16_t> balances(kValidators, 32);
  SamplingStats stats;
  for (auto _ : state) {
    auto result = cs::sample_candidates(512, seed(3), candidates, balances, ByteCount::Two, kMaxEffectiveBalance,
                                        kIncrement, kRounds, &stats, cs::Traversal::InOrder);
    if (!result.ok()) std::abort();
    benchmark::DoNotOptimize(result.value().data());
  }
  report(state, stats);
  // The random digests alone: batches of 16 from the seed's midstate, as the sampling makes them.
  std::uint8_t msg[40] = {};
  const std::vector<std::uint8_t> s = seed(3);
  std::memcpy(msg, s.data(), 32);
  alignas(16) std::uint8_t block[64];
  cs::hash::pad_block(msg, sizeof msg, block);
  cs::hash::Midstate midstate;
  cs::hash::make_midstate(block, midstate);
  const cs::hash::BatchFn batch = cs::cpu::forms().sha256_batch.batch;
  std::uint32_t word8[16];
  alignas(16) std::uint8_t out[32 * 16];
  double fastest_us = 1e9;
  for (int pass = 0; pass < 50; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t first = 0; first < stats.random_digests; first += 16) {
      for (std::uint32_t j = 0; j < 16; ++j) word8[j] = static_cast<std::uint32_t>(first + j) << 24;
      batch(midstate, word8, 16, out);
      benchmark::DoNotOptimize(out);
    }
    fastest_us =
        std::min(fastest_us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["floor_us"] = fastest_us;
}

// Nanoseconds per digest of the batch backend with a midstate per message, 32 lanes of distinct
// seeds a call as the many-slot walk makes them: laid out on every call (LanesFn), or laid out
// once and digested on every call (the prepared pair, as the walk's rounds use it). Best of 2,000
// calls each.
struct LanesDigestNs {
  double per_call_layout;
  double prepared;
};
LanesDigestNs lanes_digest_ns() {
  constexpr int kLanes = 32;
  std::vector<cs::hash::Midstate> midstates(kLanes);
  const cs::hash::Midstate* lanes[kLanes];
  std::uint32_t word8[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    std::uint8_t msg[37] = {static_cast<std::uint8_t>(l + 1)};
    alignas(16) std::uint8_t block[64];
    cs::hash::pad_block(msg, sizeof msg, block);
    cs::hash::make_midstate(block, midstates[l]);
    lanes[l] = &midstates[l];
    word8[l] = static_cast<std::uint32_t>(l) * 2654435761u;
  }
  const cs::hash::LanesFn digest = cs::cpu::forms().sha256_batch.lanes;
  const cs::hash::PreparedLanes pair = cs::cpu::forms().sha256_batch.prepared;
  auto laid_out = std::make_unique<cs::hash::LaneMidstates>();
  pair.prepare(lanes, kLanes, *laid_out);
  alignas(64) std::uint8_t out[32 * kLanes];
  double best = 1e18;
  double best_prepared = 1e18;
  for (int call = 0; call < 2000; ++call) {
    auto t0 = std::chrono::steady_clock::now();
    digest(lanes, word8, kLanes, out);
    benchmark::DoNotOptimize(out);
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    word8[call % kLanes] += out[0];
    t0 = std::chrono::steady_clock::now();
    pair.digest(*laid_out, word8, out);
    benchmark::DoNotOptimize(out);
    best_prepared = std::min(best_prepared,
                             std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    word8[call % kLanes] += out[1];
  }
  return {best / kLanes, best_prepared / kLanes};
}

// The 32 proposers of an epoch: 32 calls of the calculator's sampler (calls:0), 32 calls of the
// single form from the walk with no cache (calls:2) or one many-slot call (calls:1); 16-bit on
// the bench's balances (all_at_32:0) or 8-bit with every validator at 32 increments; beside the
// floor of their digests at the time of the prepared lanes the walk digests (digest_ns), measured
// in the same run, and at the one-seed batch's (one_seed_digest_ns); the per-lane form that lays
// the lanes out on every call is shown beside them (relayout_digest_ns).
void selection_epoch_proposers_many(benchmark::State& state) {
  const bool one_call = state.range(0) == 1;
  const bool all_at_32 = state.range(1) != 0;
  const Workload& w = workload();
  static const std::vector<std::uint16_t> at_32(kValidators, 32);
  const std::vector<std::uint16_t>& balances = all_at_32 ? at_32 : w.balances;
  const ByteCount width = all_at_32 ? ByteCount::One : ByteCount::Two;
  std::vector<std::uint8_t> seeds;
  for (std::uint32_t j = 0; j < 32; ++j) {
    const auto s = seed(j);
    seeds.insert(seeds.end(), s.begin(), s.end());
  }
  cs::ProposerStats stats;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (one_call) {
      auto result =
          cs::compute_proposers(seeds, w.active, balances, width, kMaxEffectiveBalance, kIncrement, kRounds, &stats);
      if (!result.ok()) std::abort();
      benchmark::DoNotOptimize(result.value().data());
    } else if (state.range(0) == 2) {
      for (std::uint32_t j = 0; j < 32; ++j) {
        auto result = cs::compute_proposer(std::span(seeds).subspan(32 * j, 32), w.active, balances, width,
                                           kMaxEffectiveBalance, kIncrement, kRounds);
        if (!result.ok()) std::abort();
        benchmark::DoNotOptimize(result.value());
      }
    } else {
      for (std::uint32_t j = 0; j < 32; ++j) {
        auto result = cs::sample_candidates(1, std::span(seeds).subspan(32 * j, 32), w.active, balances, width,
                                            kMaxEffectiveBalance, kIncrement, kRounds);
        if (!result.ok()) std::abort();
        benchmark::DoNotOptimize(result.value().data());
      }
    }
  }
  const double call_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
  if (!one_call) {
    auto result =
        cs::compute_proposers(seeds, w.active, balances, width, kMaxEffectiveBalance, kIncrement, kRounds, &stats);
    if (!result.ok()) std::abort();
  }
  // The floor counts the digests no walk without a cache can skip: every round of every candidate
  // examined, each slot's pivots and its random blocks; the lanes' candidates past a proposer
  // count against the call.
  const double digests = static_cast<double>(stats.candidates * kRounds + stats.pivot_digests + stats.random_digests);
  state.counters["walked_digests"] = static_cast<double>(stats.source_digests);
  const LanesDigestNs lanes_ns = lanes_digest_ns();
  const double digest_ns = lanes_ns.prepared;
  state.counters["relayout_digest_ns"] = lanes_ns.per_call_layout;
  state.counters["candidates"] = static_cast<double>(stats.candidates);
  state.counters["digests"] = digests;
  state.counters["digest_ns"] = digest_ns;
  state.counters["floor_ms"] = digests * digest_ns / 1e6;
  state.counters["time_over_floor"] = call_ns / (digests * digest_ns);
  // The same digests at the one-seed batch's time, which no form with a seed per lane beats.
  const double one_seed_ns = batch_digest_ns();
  state.counters["one_seed_digest_ns"] = one_seed_ns;
  state.counters["time_over_one_seed_floor"] = call_ns / (digests * one_seed_ns);
}

BENCHMARK(selection_proposer)->Unit(benchmark::kMicrosecond);
BENCHMARK(selection_ptc)->Unit(benchmark::kMicrosecond);
BENCHMARK(selection_epoch_proposers)->Unit(benchmark::kMillisecond);
BENCHMARK(selection_sync_committee)
    ->ArgNames({"all_at_32", "whole_percent"})
    ->ArgsProduct({{0, 1}, {0, 100000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(selection_whole_list_crossover)
    ->ArgNames({"log_n", "bits", "percent"})
    ->ArgsProduct({{18, 19, 20, 21, 22}, {8, 16}, {1, 3, 5, 8}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(selection_epoch_proposers_many)
    ->ArgNames({"calls", "all_at_32"})
    ->ArgsProduct({{0, 2, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
