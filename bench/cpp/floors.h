// What the benchmarks' floors are made of, measured afresh in the benchmark that uses them so that
// both share its run: the batch backend's time per digest, and the lockstep step.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/cpu/forms.h"
#include "engine/hash/sha256.h"
#include "engine/shuffle/compute_shuffled_index.h"

namespace cs::bench {

// Nanoseconds per digest of the batch backend, one seed, 4,096 messages a call: best of 20.
inline double batch_digest_ns() {
  alignas(16) std::uint8_t block[64];
  std::uint8_t msg[37] = {3};
  cs::hash::pad_block(msg, sizeof msg, block);
  cs::hash::Midstate m;
  cs::hash::make_midstate(block, m);
  const cs::hash::BatchFn batch = cs::cpu::forms().sha256_batch.batch;
  constexpr std::size_t kCount = 4096;
  std::vector<std::uint32_t> word8(kCount);
  for (std::size_t i = 0; i < kCount; ++i) word8[i] = static_cast<std::uint32_t>(i * 2654435761u);
  std::vector<std::uint8_t> out(32 * kCount);
  double best = 1e18;
  for (int pass = 0; pass < 20; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    batch(m, word8.data(), kCount, out.data());
    benchmark::DoNotOptimize(out.data());
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  return best / kCount;
}

// Nanoseconds per index per round of a warm getMany whose digests sit in the core's own caches
// (65,536 indices of 16,384 positions, 90 rounds): the lockstep pass at its fastest, best of 15.
inline double lockstep_step_ns() {
  constexpr std::uint32_t kN = 16384;
  constexpr std::uint32_t kRounds = 90;
  const std::uint8_t seed[32] = {9};
  auto made = cs::ComputeShuffledIndex::create(seed, kN, kRounds);
  if (!made.ok()) return 0;
  cs::ComputeShuffledIndex& c = made.value();
  std::vector<std::uint32_t> indices(65536), out(indices.size());
  std::mt19937 gen(5);
  for (auto& i : indices) i = gen() % kN;
  c.get_many(indices, out.data());
  double best = 1e18;
  for (int pass = 0; pass < 15; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    c.get_many(indices, out.data());
    benchmark::DoNotOptimize(out.data());
    best = std::min(best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  return best / (static_cast<double>(indices.size()) * kRounds);
}

}  // namespace cs::bench
