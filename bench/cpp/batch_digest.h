// The batch backend's time per digest, for the benchmarks' floors.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/hash/sha256.h"

namespace cs::bench {

// Nanoseconds per digest of the batch backend, one seed, 4,096 messages a call: best of 20.
inline double batch_digest_ns() {
  alignas(16) std::uint8_t block[64];
  std::uint8_t msg[37] = {3};
  cs::hash::pad_block(msg, sizeof msg, block);
  cs::hash::Midstate m;
  cs::hash::make_midstate(block, m);
  const cs::hash::BatchFn batch = cs::hash::batch_fn();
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

}  // namespace cs::bench
