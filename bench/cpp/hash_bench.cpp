#include "hash/sha256.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using cs::hash::Backend;
using cs::hash::CompressFn;

// A padded 40-byte message, the longest the shuffle hashes.
void fill_block(std::uint8_t block[64], std::uint8_t seed) {
  std::uint8_t msg[40];
  for (int i = 0; i < 40; ++i) msg[i] = static_cast<std::uint8_t>(seed + 31 * i);
  cs::hash::pad_block(msg, sizeof msg, block);
}

// Latency: each digest is written back into the next block, as a chain of dependent hashes.
void latency(benchmark::State& state, CompressFn fn) {
  alignas(16) std::uint8_t block[64];
  alignas(16) std::uint8_t out[32];
  fill_block(block, 1);
  for (auto _ : state) {
    fn(block, out);
    std::memcpy(block, out, sizeof out);
  }
  benchmark::DoNotOptimize(block);
  state.SetItemsProcessed(state.iterations());
}

// Throughput: independent blocks; per_block is the time of one compression.
void throughput(benchmark::State& state, CompressFn fn) {
  constexpr int kBatch = 16;
  alignas(16) std::uint8_t blocks[kBatch][64];
  alignas(16) std::uint8_t outs[kBatch][32];
  for (int i = 0; i < kBatch; ++i) fill_block(blocks[i], static_cast<std::uint8_t>(i));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) fn(blocks[i], outs[i]);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(outs);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["per_block"] = benchmark::Counter(
      kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Throughput of the paired form on the same independent blocks, two at a time.
void throughput2(benchmark::State& state, cs::hash::Compress2Fn fn) {
  constexpr int kBatch = 16;
  alignas(16) std::uint8_t blocks[kBatch][64];
  alignas(16) std::uint8_t outs[kBatch][32];
  for (int i = 0; i < kBatch; ++i) fill_block(blocks[i], static_cast<std::uint8_t>(i));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i += 2) fn(blocks[i], blocks[i + 1], outs[i], outs[i + 1]);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(outs);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["per_block"] = benchmark::Counter(
      kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Only the backends this CPU runs are registered, each under its own name.
[[maybe_unused]] const bool registered = [] {
  for (Backend b : {Backend::Portable, Backend::X86ShaNi, Backend::ArmSha2}) {
    const CompressFn fn = cs::hash::compress_fn(b);
    if (fn == nullptr) continue;
    const std::string name = cs::hash::backend_name(b);
    benchmark::RegisterBenchmark(("sha256_compress_latency/" + name).c_str(), latency, fn);
    benchmark::RegisterBenchmark(("sha256_compress_throughput/" + name).c_str(), throughput, fn);
    benchmark::RegisterBenchmark(("sha256_compress2_throughput/" + name).c_str(), throughput2,
                                 cs::hash::compress2_fn(b));
  }
  return true;
}();

}  // namespace
