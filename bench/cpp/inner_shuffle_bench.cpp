#include "engine/cpu/forms.h"
#include "engine/shuffle/inner_shuffle.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/cpp/memory_pass.h"
#include "engine/hash/sha256.h"
#include "engine/shuffle/layout.h"
#include "test/support/helpers.h"

namespace {

const std::vector<std::uint8_t> kSeed = cs::test::fixed_seed();

// One unshuffle of n indices at `rounds` rounds (the copy of the input included), also per round,
// under a CPU choice.
void unshuffle(benchmark::State& state, const std::string& choice) {
  if (!cs::cpu::use_choice_for_tests(choice)) {
    state.SkipWithError("choice not runnable on this CPU");
    return;
  }
  const cs::cpu::Forms forms = cs::cpu::forms();
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto rounds = static_cast<std::uint32_t>(state.range(1));
  const std::vector<std::uint32_t> list = cs::test::iota(n);
  for (auto _ : state) {
    auto out = cs::inner_shuffle(list, kSeed, rounds, false);
    benchmark::DoNotOptimize(out.value().data());
  }
  cs::cpu::use_choice_for_tests("");
  state.counters["per_round"] =
      benchmark::Counter(rounds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(std::string(forms.sha256_batch.name) + " digests, " + std::to_string(forms.walk.lanes) + " lanes");
}

// ---- The floor: the digests the shuffle needs, batched, plus `rounds` read+write passes ----

// The source digests one unshuffle computes: per round, the blocks of the larger positions of both
// walks (as the list shuffle cuts them, 256 to a batch; a block both walks of a round read is
// digested once), and the pivots in one batch.
struct DigestPlan {
  std::vector<std::uint32_t> pivot_words;
  std::vector<std::uint32_t> source_words;
};

DigestPlan plan_digests(std::uint64_t n, std::uint32_t rounds) {
  DigestPlan p;
  cs::shuffle::PivotInput pivot(kSeed.data());
  const cs::hash::CompressFn compress = cs::cpu::forms().sha256.compress;
  for (std::uint32_t r = 0; r < rounds; ++r) {
    p.pivot_words.push_back(cs::shuffle::PivotInput::word8(r));
    if (n < 2) continue;
    const std::uint64_t piv = pivot.pivot(compress, r, n);
    const std::uint64_t count1 = (piv + 1) >> 1;
    const std::uint64_t count2 = ((piv + n + 1) >> 1) - (piv + 1);
    auto blocks = [&](std::uint64_t hi, std::uint64_t count) {
      if (count == 0) return;
      for (std::uint64_t b = (hi - count + 1) >> 8; b <= hi >> 8; ++b) {
        const std::uint32_t word = cs::shuffle::SourceInput::word8(r, static_cast<std::uint32_t>(b));
        if (p.source_words.empty() || p.source_words.back() != word) p.source_words.push_back(word);
      }
    };
    blocks(piv, count1);
    blocks(n - 1, count2);
  }
  return p;
}

void digest_floor(const DigestPlan& p, const cs::hash::Midstate& pivot_mid, const cs::hash::Midstate& source_mid,
                  std::vector<std::uint8_t>& out) {
  const cs::hash::BatchFn fn = cs::cpu::forms().sha256_batch.batch;
  fn(pivot_mid, p.pivot_words.data(), p.pivot_words.size(), out.data());
  for (std::size_t i = 0; i < p.source_words.size(); i += 256) {
    fn(source_mid, p.source_words.data() + i, std::min<std::size_t>(256, p.source_words.size() - i), out.data());
  }
}

using cs::bench::memory_pass;

// The unshuffle at the default width and backends, beside its floor measured in the same loop:
// each iteration times the unshuffle (the iteration's time), the batched digests it needs and
// `rounds` passes over a list of n. Counters in milliseconds, each the fastest iteration's (the
// machine is shared, and its other work slows the parts unevenly); ratio is unshuffle ÷ floor.
void unshuffle_vs_floor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto rounds = static_cast<std::uint32_t>(state.range(1));
  const std::vector<std::uint32_t> list = cs::test::iota(n);
  std::vector<std::uint32_t> scratch_buf(n + 16, 7);
  // The passes run on whole cache lines, as fast as a pass can be.
  std::uint32_t* scratch = scratch_buf.data();
  while (reinterpret_cast<std::uintptr_t>(scratch) % 64 != 0) ++scratch;
  const DigestPlan plan = plan_digests(n, rounds);
  cs::shuffle::PivotInput pivot(kSeed.data());
  cs::shuffle::SourceInput source(kSeed.data());
  cs::hash::Midstate pivot_mid, source_mid;
  pivot.midstate(pivot_mid);
  source.midstate(source_mid);
  std::vector<std::uint8_t> out(32 * 256);
  double shuffle_s = 1e9, digest_s = 1e9, pass_s = 1e9;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = cs::inner_shuffle(list, kSeed, rounds, false);
    benchmark::DoNotOptimize(result.value().data());
    const auto t1 = Clock::now();
    digest_floor(plan, pivot_mid, source_mid, out);
    benchmark::DoNotOptimize(out.data());
    const auto t2 = Clock::now();
    for (std::uint32_t r = 0; r < rounds; ++r) memory_pass(scratch, n);
    benchmark::DoNotOptimize(scratch);
    const auto t3 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    shuffle_s = std::min(shuffle_s, s);
    digest_s = std::min(digest_s, std::chrono::duration<double>(t2 - t1).count());
    pass_s = std::min(pass_s, std::chrono::duration<double>(t3 - t2).count());
    state.SetIterationTime(s);
  }
  const double k = 1e3;
  state.counters["shuffle_ms"] = shuffle_s * k;
  state.counters["digests_ms"] = digest_s * k;
  state.counters["passes_ms"] = pass_s * k;
  state.counters["floor_ms"] = (digest_s + pass_s) * k;
  state.counters["ratio"] = shuffle_s / (digest_s + pass_s);
  state.counters["digests"] = static_cast<double>(plan.pivot_words.size() + plan.source_words.size());
  state.counters["ns_per_digest"] =
      digest_s * 1e9 /
      static_cast<double>(std::max<std::size_t>(1, plan.pivot_words.size() + plan.source_words.size()));
  state.SetLabel(std::string(cs::cpu::forms().sha256_batch.name) + " digests, " +
                 std::to_string(cs::cpu::forms().walk.lanes) + " lanes");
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
  for (const std::string& choice : cs::cpu::runnable_names()) {
    benchmark::RegisterBenchmark(("inner_shuffle_unshuffle/" + choice).c_str(), unshuffle, choice)
        ->Args({1, 90})
        ->Args({2, 90})
        ->Args({10, 90})
        ->Args({100, 90})
        ->Args({300, 90})
        ->Args({1024, 90})
        ->Args({16384, 90})
        ->Args({1048576, 90})
        ->Args({4194304, 90})
        // Few rounds: a handful of digests. Lists of at most 256 over fewer than five rounds take
        // the direct path, one digest at a time; a few more go through the two-stream batch.
        ->Args({2, 1})
        ->Args({10, 1})
        ->Args({10, 4})
        ->Args({100, 4})
        ->Args({256, 4})
        ->Args({300, 3})
        ->Args({300, 10})
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("inner_shuffle_vs_floor", unshuffle_vs_floor)
      ->Args({100, 90})
      ->Args({1024, 90})
      ->Args({16384, 90})
      ->Args({1048576, 90})
      ->Args({4194304, 90})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("list_copy", list_copy)->Arg(16384)->Arg(1048576)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
