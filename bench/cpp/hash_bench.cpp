#include "engine/cpu/forms.h"
#include "engine/hash/sha256.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using cs::hash::Backend;
using cs::hash::BatchBackend;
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
  state.counters["per_block"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Batched digests from one midstate: the source messages of one round of 2^20 positions (2,048
// blocks, word 8 carrying the round and block bytes). per_digest is the amortised time of one
// (the iteration's time), fastest_ns that of the fastest iteration (the machine is shared);
// one_block is the same messages through the active one-block backend, one after another, timed
// in the same loop, and speedup the ratio of the two.
void batch(benchmark::State& state, cs::hash::BatchFn fn) {
  using Clock = std::chrono::steady_clock;
  const auto count = static_cast<std::size_t>(state.range(0));
  std::uint8_t msg[37], block[64];
  for (int i = 0; i < 37; ++i) msg[i] = static_cast<std::uint8_t>(7 + 31 * i);
  cs::hash::pad_block(msg, sizeof msg, block);
  cs::hash::Midstate m;
  cs::hash::make_midstate(block, m);
  std::vector<std::uint32_t> word8(count);
  for (std::size_t b = 0; b < count; ++b) {
    word8[b] = (std::uint32_t{9} << 24) | ((b & 0xff) << 16) | (((b >> 8) & 0xff) << 8) | ((b >> 16) & 0xff);
  }
  std::vector<std::uint8_t> out(32 * count);
  const CompressFn one = cs::cpu::forms().sha256.compress;
  double batch_s = 0, one_s = 0, fastest_s = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    fn(m, word8.data(), count, out.data());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      for (int k = 0; k < 4; ++k) block[32 + k] = static_cast<std::uint8_t>(word8[i] >> (24 - 8 * k));
      one(block, out.data() + 32 * i);
    }
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    batch_s += s;
    fastest_s = std::min(fastest_s, s);
    one_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s);
  }
  benchmark::DoNotOptimize(out.data());
  const double digests = static_cast<double>(state.iterations()) * static_cast<double>(count);
  state.SetItemsProcessed(static_cast<std::int64_t>(digests));
  state.counters["per_digest_ns"] = batch_s * 1e9 / digests;
  state.counters["fastest_ns"] = fastest_s * 1e9 / static_cast<double>(count);
  state.counters["one_block_ns"] = one_s * 1e9 / digests;
  state.counters["speedup"] = one_s / batch_s;
  state.SetLabel(std::string("one block: ") + cs::cpu::forms().sha256.name);
}

// The form with a midstate per message: 32 seeds (an epoch's slots) taking turns, as the proposers
// of many slots hash their 40-byte random messages; beside the one-seed call on as many messages,
// the prepared pair on the same 32 lanes laid out once, digested 32 at a time as the
// proposers' walk digests a round (prepared_ns, its layout not counted), and the walk of those
// lanes through 64 rounds over 2^20 positions, as many digests as the others make (walk_ns: each
// round waits on the one before, and its exchanges are made between the digests).
void batch_lanes(benchmark::State& state, cs::hash::BatchBackend b) {
  using Clock = std::chrono::steady_clock;
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<cs::hash::Midstate> mids(32);
  for (std::size_t k = 0; k < mids.size(); ++k) {
    std::uint8_t msg[40], block[64];
    for (int i = 0; i < 40; ++i) msg[i] = static_cast<std::uint8_t>(k * 7 + 31 * i);
    cs::hash::pad_block(msg, sizeof msg, block);
    cs::hash::make_midstate(block, mids[k]);
  }
  std::vector<const cs::hash::Midstate*> per(count);
  std::vector<std::uint32_t> word8(count);
  for (std::size_t i = 0; i < count; ++i) {
    per[i] = &mids[i % mids.size()];
    word8[i] = static_cast<std::uint32_t>(i / mids.size()) << 24;  // the block number, little-endian
  }
  std::vector<std::uint8_t> out(32 * count);
  const cs::hash::LanesFn lanes = cs::hash::lanes_fn(b);
  const cs::hash::BatchFn one_seed = cs::hash::batch_fn(b);
  const cs::hash::PreparedLanes pair = cs::hash::prepared_lanes_fn(b);
  auto laid_out = std::make_unique<cs::hash::LaneMidstates>();
  pair.prepare(per.data(), mids.size(), *laid_out);
  const cs::hash::WalkLanesFn walk = cs::hash::walk_lanes_fn(b);
  const std::size_t walk_rounds = count / mids.size();
  std::vector<std::uint32_t> pivots(walk_rounds * mids.size()), x(mids.size());
  for (std::size_t i = 0; i < pivots.size(); ++i) pivots[i] = static_cast<std::uint32_t>(i * 2654435761u) >> 12;
  double lanes_s = 0, one_seed_s = 0, prepared_s = 0, walk_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    lanes(per.data(), word8.data(), count, out.data());
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    one_seed(mids[0], word8.data(), count, out.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    for (std::size_t i = 0; i + mids.size() <= count; i += mids.size()) {
      pair.digest(*laid_out, word8.data() + i, out.data() + 32 * i);
    }
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    for (std::size_t l = 0; l < x.size(); ++l) x[l] = static_cast<std::uint32_t>(l * 40503u);
    walk(*laid_out, pivots.data(), 1u << 20, static_cast<std::uint32_t>(walk_rounds), x.data());
    benchmark::DoNotOptimize(x.data());
    const auto t4 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    lanes_s += s;
    one_seed_s += std::chrono::duration<double>(t2 - t1).count();
    prepared_s += std::chrono::duration<double>(t3 - t2).count();
    walk_s += std::chrono::duration<double>(t4 - t3).count();
    state.SetIterationTime(s);
  }
  const double digests = static_cast<double>(state.iterations()) * static_cast<double>(count);
  state.SetItemsProcessed(static_cast<std::int64_t>(digests));
  state.counters["per_digest_ns"] = lanes_s * 1e9 / digests;
  state.counters["one_seed_ns"] = one_seed_s * 1e9 / digests;
  state.counters["ratio"] = lanes_s / one_seed_s;
  const double prepared_digests =
      static_cast<double>(state.iterations()) * static_cast<double>(count / mids.size() * mids.size());
  state.counters["prepared_ns"] = prepared_s * 1e9 / prepared_digests;
  state.counters["prepared_ratio"] = (prepared_s / prepared_digests) / (one_seed_s / digests);
  state.counters["walk_ns"] = walk_s * 1e9 / prepared_digests;
  state.counters["walk_ratio"] = (walk_s / prepared_digests) / (one_seed_s / digests);
}

// Only the backends this CPU runs are registered, each under its own name.
[[maybe_unused]] const bool registered = [] {
  for (Backend b : {Backend::Portable, Backend::X86ShaNi, Backend::ArmSha2}) {
    const CompressFn fn = cs::hash::compress_fn(b);
    if (fn == nullptr) continue;
    const std::string name = cs::hash::backend_name(b);
    benchmark::RegisterBenchmark(("sha256_compress_latency/" + name).c_str(), latency, fn);
    benchmark::RegisterBenchmark(("sha256_compress_throughput/" + name).c_str(), throughput, fn);
  }
  for (BatchBackend b : {BatchBackend::Portable, BatchBackend::X86Avx512, BatchBackend::X86Avx2, BatchBackend::X86ShaNi,
                         BatchBackend::ArmSha2}) {
    const cs::hash::BatchFn fn = cs::hash::batch_fn(b);
    if (fn == nullptr) continue;
    benchmark::RegisterBenchmark(("sha256_batch/" + std::string(cs::hash::batch_backend_name(b))).c_str(), batch, fn)
        ->Arg(2048)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("sha256_batch_lanes/" + std::string(cs::hash::batch_backend_name(b))).c_str(),
                                 batch_lanes, b)
        ->Arg(2048)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace
