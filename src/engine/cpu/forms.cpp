#include "engine/cpu/forms.h"

#include <array>
#include <atomic>
#include <new>

#include "engine/shuffle/inner_shuffle.h"
#include "engine/shuffle/walk_wasm_simd128.h"

namespace cs::cpu {
namespace {

Forms::OneBlock one_block_for(const Level& level) noexcept {
  hash::Backend b = hash::Backend::Portable;
  if (level.x86_shani) b = hash::Backend::X86ShaNi;
  if (level.arm_sha2) b = hash::Backend::ArmSha2;
  return {b, hash::backend_name(b), hash::compress_fn(b)};
}

Forms::Batch batch_for(const Level& level) noexcept {
  hash::BatchBackend b = hash::BatchBackend::Portable;
  if (level.avx512) {
    b = hash::BatchBackend::X86Avx512;
  } else if (level.x86_shani) {
    b = hash::BatchBackend::X86ShaNi;
  } else if (level.arm_sha2) {
    b = hash::BatchBackend::ArmSha2;
  } else if (level.avx2) {
    b = hash::BatchBackend::X86Avx2;
  } else if (level.wasm_simd128) {
    b = hash::BatchBackend::WasmSimd128;
  }
  return {b,
          hash::batch_backend_name(b),
          hash::batch_fn(b),
          hash::lanes_fn(b),
          hash::prepared_lanes_fn(b),
          hash::walk_lanes_fn(b)};
}

Forms::Walk walk_for([[maybe_unused]] const Level& level) noexcept {
#if defined(CS_WITH_WASM_SIMD128)
  // The WebAssembly build's 4 lanes: SIMD128 where chosen, else the baseline in plain words.
  if (level.wasm_simd128) return {4, "wasm_simd128", shuffle::detail::walk_segment_wasm_simd128};
#endif
#if defined(CS_WITH_WALK_AVX512)
  if (level.avx512) return {16, "16-lane", shuffle::detail::exchange_walk_16};
#endif
#if defined(CS_WITH_WALK_AVX2)
  if (level.avx2) return {8, "8-lane", shuffle::detail::exchange_walk_8};
#endif
  return {4, "4-lane", shuffle::detail::exchange_walk_4};
}

Forms::Lockstep lockstep_for([[maybe_unused]] const Level& level) noexcept {
#if defined(CS_WITH_LOCKSTEP_NEON)
  return {"neon", shuffle::detail::lockstep_neon};
#else
#if defined(CS_WITH_LOCKSTEP_AVX512)
  if (level.avx512) return {"avx512", shuffle::detail::lockstep_avx512};
#endif
#if defined(CS_WITH_LOCKSTEP_AVX2)
  if (level.avx2) return {"avx2", shuffle::detail::lockstep_avx2};
#endif
#if defined(CS_WITH_WASM_SIMD128)
  if (level.wasm_simd128) return {"wasm_simd128", shuffle::detail::lockstep_wasm_simd128};
#endif
  return {"portable", shuffle::detail::lockstep_portable};
#endif
}

selection::AcceptTest sample_accept_for([[maybe_unused]] const Level& level) noexcept {
#if defined(CS_WITH_SAMPLE_NEON)
  // Under every choice of an arm64 build, as its NEON lockstep pass: NEON is the baseline there.
  return selection::detail::accept_test_neon();
#else
#if defined(CS_WITH_SAMPLE_AVX2)
  if (level.avx2) return selection::detail::accept_test_avx2();
#endif
  return {};
#endif
}

// The record of the process's choice, self-tested; portable after a refusal or a failed self-test.
Forms make_process_forms() noexcept {
  const Level chosen = level();
  Forms f = forms_for(chosen);
  try {
    if (self_test(f)) f = forms_for(Level{});
  } catch (const std::bad_alloc&) {
    f = forms_for(Level{});
  }
  return f;
}

const Forms& process_forms() noexcept {
  static const Forms f = make_process_forms();
  return f;
}

// A record put in force by use_choice_for_tests(); null: the process's. Records are kept, one a
// level, for as long as the process runs, so that a part still reading an earlier one reads a
// whole record.
std::atomic<const Forms*> in_force{nullptr};
std::array<std::optional<Forms>, 16> made;

// Held while `made` changes (no std::mutex: the WebAssembly build has no threads library).
std::atomic_flag made_busy;  // clear, as C++20 makes it
class MadeLock {
 public:
  MadeLock() noexcept {
    while (made_busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~MadeLock() { made_busy.clear(std::memory_order_release); }
  MadeLock(const MadeLock&) = delete;
  MadeLock& operator=(const MadeLock&) = delete;
};

}  // namespace

Forms forms_for(const Level& level) noexcept {
  Forms f;
  f.level = level;
  f.sha256 = one_block_for(level);
  f.sha256_batch = batch_for(level);
  if (f.sha256.backend == hash::Backend::X86ShaNi) f.sha256_narrow_batch = hash::batch_fn(hash::BatchBackend::X86ShaNi);
  if (f.sha256.backend == hash::Backend::ArmSha2) f.sha256_narrow_batch = hash::batch_fn(hash::BatchBackend::ArmSha2);
  f.walk = walk_for(level);
  f.lockstep = lockstep_for(level);
  f.sample_accept = sample_accept_for(level);
  return f;
}

const Forms& forms() noexcept {
  const Forms* f = in_force.load(std::memory_order_acquire);
  return f != nullptr ? *f : process_forms();
}

std::optional<FailedSelfTest> self_test(const Forms& f) {
  auto failed = [](std::string subject, std::string_view kind, bool portable) {
    return FailedSelfTest{std::move(subject) + " " + std::string(kind), portable};
  };
  const bool portable_one = f.sha256.backend == hash::Backend::Portable;
  if (!hash::self_test(f.sha256.backend)) return failed(f.sha256.name, "SHA-256", portable_one);
  const hash::BatchBackend batch = f.sha256_batch.backend;
  const bool portable_batch = batch == hash::BatchBackend::Portable;
  if (!hash::batch_self_test(batch)) return failed(f.sha256_batch.name, "batch SHA-256", portable_batch);
  if (!hash::prepared_lanes_self_test(batch)) {
    return failed(f.sha256_batch.name, "prepared-lanes SHA-256", portable_batch);
  }
  if (!hash::walk_lanes_self_test(batch)) return failed(f.sha256_batch.name, "lane-walk SHA-256", portable_batch);
  // The SHA-2 instructions' batch beside a lane-wide one: used for few digests, tested as a batch.
  if (f.sha256_narrow_batch != nullptr && f.sha256_narrow_batch != f.sha256_batch.batch) {
    const hash::BatchBackend narrow =
        f.sha256.backend == hash::Backend::X86ShaNi ? hash::BatchBackend::X86ShaNi : hash::BatchBackend::ArmSha2;
    if (!hash::batch_self_test(narrow)) return failed(hash::batch_backend_name(narrow), "batch SHA-256", false);
  }
  // The 4-lane baseline walk and the portable lockstep pass are what the others are compared with.
  if (f.walk.fn != shuffle::detail::exchange_walk_4 && !shuffle::walk_self_test(f.walk.fn, f.walk.name)) {
    return failed(f.walk.name, "exchange walk", false);
  }
  if (f.lockstep.fn != shuffle::detail::lockstep_portable &&
      !shuffle::lockstep_self_test(f.lockstep.fn, f.lockstep.name)) {
    return failed(f.lockstep.name, "lockstep", false);
  }
  if (f.sample_accept.name != nullptr && !selection::accept_test_self_test(f.sample_accept)) {
    return failed(f.sample_accept.name, "sampler", false);
  }
  return std::nullopt;
}

bool use_choice_for_tests(std::string_view name) {
  if (name.empty()) {
    in_force.store(nullptr, std::memory_order_release);
    return true;
  }
  const Choice c = resolve(std::string(name).c_str());
  if (!c.refusal.empty()) return false;
  Forms f = forms_for(c.level);
  if (self_test(f)) return false;
  const MadeLock lock;
  for (std::optional<Forms>& slot : made) {
    if (slot && slot->level == c.level) {
      in_force.store(&*slot, std::memory_order_release);
      return true;
    }
    if (!slot) {
      slot = f;
      in_force.store(&*slot, std::memory_order_release);
      return true;
    }
  }
  return false;
}

}  // namespace cs::cpu
