// The CPU choice: what the processor and this build can run, detected once, and the one choice of
// instruction-set forms for every accelerated part of the engine (the SHA-256 backends, the list
// shuffle's exchange walk, the calculator's lockstep pass, the sampler's test). The forms record
// (engine/cpu/forms.h) holds the forms a choice selects; the parts take theirs from it.
//
// The choice is named as a whole: "portable", or the '+'-joined forms in this order:
//   x86_shani | arm_sha2    the SHA-2 instructions (one-block digests, and batches where no wider
//                           vector form is chosen)
//   wasm_simd128            the WebAssembly build's vector forms, its only name beside "wasm"
//                           (the portable forms there)
//   avx2 | avx512           the vector forms (batch digests, exchange walks, lockstep passes, the
//                           sampler's acceptance test); avx512 needs AVX-512 F, BW, DQ and VL and
//                           brings the AVX2 forms with it
// for example "x86_shani+avx512", "x86_shani+avx2", "avx2", "arm_sha2". Names are compared exactly.
//
// The environment variable CONSENSUS_SHUFFLE_CPU, read once on first use, forces a choice (for
// tests and benchmarks). An unknown name, or one this build or CPU cannot run, is a refusal: the
// module does not load, and every part falls back to the portable forms meanwhile.
// Host-free; no Node-API header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cs::cpu {

inline constexpr const char* kEnvironmentVariable = "CONSENSUS_SHUFFLE_CPU";

// A set of forms. avx512 implies avx2; x86_shani and arm_sha2 never come together.
struct Level {
  bool x86_shani = false;
  bool arm_sha2 = false;
  bool avx2 = false;
  bool avx512 = false;
  // The WebAssembly build's SIMD128 forms (batch digests, exchange walks, lockstep passes).
  bool wasm_simd128 = false;

  friend bool operator==(const Level&, const Level&) = default;
};

// What the processor reports, each feature only where the operating system saves the registers it
// needs. A build with no form for a processor family (CS_PORTABLE_ONLY, another architecture) asks
// nothing and reports none.
struct Features {
  bool x86_shani = false;  // SHA, SSE4.1, SSSE3
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool avx512vl = false;
  bool arm_sha2 = false;
  bool wasm_simd128 = false;  // the module validated, so the runtime has SIMD128
};

// Detected once (thread-safe).
const Features& features() noexcept;

// The forms built into this binary (none but portable with CS_PORTABLE_ONLY).
Level built() noexcept;

// The widest level this build and this CPU run.
Level best() noexcept;

// The whole choice's name, as described above.
std::string name(const Level& level);

// Every name this scheme has, and those this build and CPU run (portable first, best last).
const std::vector<std::string>& all_names();
std::vector<std::string> runnable_names();

// True when every form of `level` is built and the CPU has it.
bool can_run(const Level& level) noexcept;

struct Choice {
  Level level;       // the forms in use: the forced one, or best(); portable after a refusal
  std::string name;  // name(level)
  bool forced = false;
  std::string refusal;  // empty, or why the forced name cannot be used
};

// The choice for a value of the environment variable (null or empty: not set). Pure, for tests.
Choice resolve(const char* forced);

// The process's choice: resolve() of the environment variable, read once on first use.
const Choice& choice();

// choice().level, for the forms record (portable should the choice itself fail to allocate its
// strings).
Level level() noexcept;

// For the test modules only, which set it before the load from an environment variable of their
// own; no shipped module calls it: the self-test of one form, named as a failed self-test's
// refusal names it ("16-lane exchange walk", "x86_avx2 batch SHA-256", "avx512 lockstep", ...),
// then fails as if the form had given a wrong answer. An empty name fails none.
void fail_self_test_for_tests(std::string_view form);

// Whether the self-test of the form named "`subject` `kind`" is to fail (see above). Each
// self-test asks it and spoils its form's output when it is, so that a self-test the load skips
// goes unnoticed no longer.
bool self_test_fails_for_tests(std::string_view subject, std::string_view kind) noexcept;

}  // namespace cs::cpu
