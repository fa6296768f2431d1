// The arm64 model's workloads (scripts/bench-model.js): each mode runs one kernel over a known
// amount of work and prints that amount, so that the script can divide the instructions qemu
// counted inside the kernel's functions by it. Built for arm64 against the engine of the model's
// build, which is the release engine: no marks.
//
//   arm64_counts one_block N          N one-block digests (SHA-2 instructions), one after another
//   arm64_counts batch N              N digests of one midstate (the SHA-2 streams)
//   arm64_counts prepared N           N digests of 32 prepared lanes, 32 a call
//   arm64_counts walk N ROUNDS        an unshuffle of N indices: the pairs its walks met
//   arm64_counts lockstep FORM LAYOUT CHECKED COUNT REPS   REPS passes of a lockstep form over COUNT positions
//   arm64_counts accept FORM BITS PAIRS   a form of the pair-at-a-time acceptance test over PAIRS pairs
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cpu/forms.h"
#include "engine/hash/sha256.h"
#include "engine/selection/sample_accept.h"
#include "engine/shuffle/inner_shuffle.h"
#include "engine/shuffle/layout.h"
#include "engine/shuffle/lockstep.h"

namespace {

using cs::hash::BatchBackend;

std::uint64_t arg(char** argv, int i) { return std::strtoull(argv[i], nullptr, 10); }

void padded(std::uint8_t block[64], std::uint8_t salt) {
  std::uint8_t msg[40];
  for (int i = 0; i < 40; ++i) msg[i] = static_cast<std::uint8_t>(salt + 31 * i);
  cs::hash::pad_block(msg, sizeof msg, block);
}

int one_block(std::uint64_t count) {
  const cs::hash::CompressFn fn = cs::hash::compress_fn(cs::hash::Backend::ArmSha2);
  if (fn == nullptr) return 2;
  alignas(16) std::uint8_t block[64];
  padded(block, 1);
  for (std::uint64_t i = 0; i < count; ++i) fn(block, block);
  std::printf("%llu %02x\n", static_cast<unsigned long long>(count), block[0]);
  return 0;
}

int batch(std::uint64_t count) {
  const cs::hash::BatchFn fn = cs::hash::batch_fn(BatchBackend::ArmSha2);
  if (fn == nullptr) return 2;
  alignas(16) std::uint8_t block[64];
  padded(block, 2);
  cs::hash::Midstate m;
  cs::hash::make_midstate(block, m);
  std::vector<std::uint32_t> word8(count);
  for (std::uint64_t i = 0; i < count; ++i) word8[i] = static_cast<std::uint32_t>(i << 16);
  std::vector<std::uint8_t> out(32 * count);
  fn(m, word8.data(), count, out.data());
  std::printf("%llu %02x\n", static_cast<unsigned long long>(count), out[0]);
  return 0;
}

int prepared(std::uint64_t count) {
  const cs::hash::PreparedLanes pair = cs::hash::prepared_lanes_fn(BatchBackend::ArmSha2);
  if (pair.prepare == nullptr) return 2;
  constexpr std::size_t kLanes = 32;
  std::vector<cs::hash::Midstate> mids(kLanes);
  const cs::hash::Midstate* per[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) {
    alignas(16) std::uint8_t block[64];
    padded(block, static_cast<std::uint8_t>(k * 7));
    cs::hash::make_midstate(block, mids[k]);
    per[k] = &mids[k];
  }
  auto lanes = std::make_unique<cs::hash::LaneMidstates>();
  pair.prepare(per, kLanes, *lanes);
  std::uint32_t word8[kLanes];
  std::uint8_t out[32 * kLanes];
  const std::uint64_t calls = count / kLanes;
  for (std::uint64_t c = 0; c < calls; ++c) {
    for (std::size_t k = 0; k < kLanes; ++k) word8[k] = static_cast<std::uint32_t>(c << 24);
    pair.digest(*lanes, word8, out);
  }
  const std::uint64_t digests = calls * kLanes;
  std::printf("%llu %02x\n", static_cast<unsigned long long>(digests), out[0]);
  return 0;
}

// The pairs both walks of every round meet, from the rounds' pivots.
int walk(std::uint64_t n, std::uint32_t rounds) {
  std::uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
  std::vector<std::uint32_t> list(n);
  for (std::uint64_t i = 0; i < n; ++i) list[i] = static_cast<std::uint32_t>(i);
  if (cs::inner_shuffle_in_place(list, seed, rounds, false)) return 2;
  cs::shuffle::PivotInput pivot(seed);
  const cs::hash::CompressFn compress = cs::cpu::forms().sha256.compress;
  std::uint64_t pairs = 0;
  for (std::uint32_t r = 0; r < rounds; ++r) {
    const std::uint64_t p = pivot.pivot(compress, r, n);
    pairs += ((p + 1) >> 1) + (((p + n + 1) >> 1) - (p + 1));
  }
  std::printf("%llu %u\n", static_cast<unsigned long long>(pairs), list[0]);
  return 0;
}

// Two pages of made-up digests reached through the given layout, as the lockstep self-test makes
// them: every seventh block absent, so that a checked pass meets both kinds.
int lockstep(const char* form, int layout, bool checked, std::size_t count, std::uint64_t reps) {
  // A form's own function: the arm64 build's choices all take the neon one.
  cs::shuffle::LockstepFn fn = nullptr;
  if (std::string_view(form) == "portable") fn = cs::shuffle::detail::lockstep_portable;
#if defined(CS_WITH_LOCKSTEP_NEON)
  if (std::string_view(form) == "neon") fn = cs::shuffle::detail::lockstep_neon;
#endif
  if (fn == nullptr) return 2;
  using Page = std::uint64_t;
  constexpr std::size_t kPresence = 256, kBits = 8192, kStride = kPresence + kBits;
  std::vector<std::uint8_t> memory(2 * kStride);
  for (std::size_t p = 0; p < 2; ++p) {
    std::uint8_t* page = memory.data() + p * kStride + kPresence;
    for (std::size_t k = 0; k < kPresence; ++k) page[-1 - static_cast<std::ptrdiff_t>(k)] = (p * 256 + k) % 7 != 3;
    for (std::size_t b = 0; b < kBits; ++b) page[b] = static_cast<std::uint8_t>((b + p) * 0x9d ^ (b >> 5));
  }
  const Page* pages[2] = {reinterpret_cast<const Page*>(memory.data() + kPresence),
                          reinterpret_cast<const Page*>(memory.data() + kStride + kPresence)};
  const Page* const* directory[1] = {pages};
  const std::uint32_t n = layout == 0 ? 40000 : 130000;
  const void* slots = layout == 2 ? static_cast<const void*>(directory) : static_cast<const void*>(pages);
  const cs::shuffle::LockstepRound round{n / 3 + 17, n, layout, checked, slots, nullptr, memory.data(), 2};
  std::vector<std::uint32_t> x(count), pending(count);
  for (std::size_t i = 0; i < count; ++i) x[i] = static_cast<std::uint32_t>((i * 2654435761u) % n);
  std::size_t left = 0;
  for (std::uint64_t r = 0; r < reps; ++r) left += fn(x.data(), count, round, pending.data());
  const std::uint64_t positions = reps * count;
  std::printf("%llu %zu\n", static_cast<unsigned long long>(positions), left);
  return 0;
}

// The in-order sampling's test of PAIRS pairs (prepare, then the accepted bits), in the portable or
// the NEON form: scattered validators of a registry of 65,536, every balance at 32 increments and
// q = 2048 (about one candidate in 64 accepted), as in the payload timeliness committee's bench.
template <bool SixteenBit>
int accept(const std::string& form, std::uint64_t pairs) {
  namespace sel = cs::selection;
  constexpr int kCount = sel::kPairCandidates<SixteenBit>;
  auto prepare = sel::prepare_portable<SixteenBit>;
  auto accepted = sel::accepted_portable<SixteenBit>;
#if defined(CS_WITH_SAMPLE_NEON)
  if (form == "neon") {
    prepare = sel::prepare_neon<SixteenBit>;
    accepted = sel::accepted_neon<SixteenBit>;
  }
#endif
  if (form != "portable" && (form != "neon" || !sel::accept_neon_built())) return 2;
  constexpr std::uint32_t kRegistry = 65536;
  const std::vector<std::uint16_t> balance(kRegistry, 32);
  std::vector<std::uint32_t> values(pairs * kCount);
  std::vector<std::uint8_t> digests(pairs * 64);
  std::uint32_t x = 0x9e3779b9u;
  const auto next = [&x] { return x ^= x << 13, x ^= x >> 17, x ^= x << 5; };
  for (auto& v : values) v = next() % kRegistry;
  for (auto& d : digests) d = static_cast<std::uint8_t>(next());
  std::uint32_t index[kCount];
  std::uint64_t taken = 0;
  for (std::uint64_t p = 0; p < pairs; ++p) {
    if (!prepare(values.data() + p * kCount, balance.data(), kRegistry - 1, index)) return 3;
    taken += static_cast<std::uint64_t>(
        __builtin_popcountll(accepted(index, balance.data(), digests.data() + 64 * p, 2048)));
  }
  std::printf("%llu %llu\n", static_cast<unsigned long long>(pairs * kCount), static_cast<unsigned long long>(taken));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "one_block" && argc == 3) return one_block(arg(argv, 2));
  if (mode == "batch" && argc == 3) return batch(arg(argv, 2));
  if (mode == "prepared" && argc == 3) return prepared(arg(argv, 2));
  if (mode == "walk" && argc == 4) return walk(arg(argv, 2), static_cast<std::uint32_t>(arg(argv, 3)));
  if (mode == "lockstep" && argc == 7) {
    return lockstep(argv[2], static_cast<int>(arg(argv, 3)), arg(argv, 4) != 0, arg(argv, 5), arg(argv, 6));
  }
  if (mode == "accept" && argc == 5) {
    return arg(argv, 3) == 16 ? accept<true>(argv[2], arg(argv, 4)) : accept<false>(argv[2], arg(argv, 4));
  }
  std::fprintf(stderr,
               "usage: arm64_counts one_block|batch|prepared N | walk N ROUNDS | lockstep FORM L C COUNT REPS"
               " | accept FORM BITS PAIRS\n");
  return 1;
}
