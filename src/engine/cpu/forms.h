// The forms record: every instruction-set form a CPU choice (engine/cpu/cpu.h) selects, each with
// its name, made from the choice once and self-tested once. Every accelerated part takes its form
// from the record in force (forms()), once a call and outside its hot loops. Host-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/cpu/cpu.h"
#include "engine/hash/sha256.h"
#include "engine/selection/sample_accept.h"
#include "engine/shuffle/exchange_walk.h"
#include "engine/shuffle/lockstep.h"

namespace cs::cpu {

struct Forms {
  Level level;  // the choice the record is made from

  // One-block digests: the SHA-2 instructions, or portable.
  struct OneBlock {
    hash::Backend backend = hash::Backend::Portable;
    const char* name = "portable";
    hash::CompressFn compress = nullptr;
  } sha256;

  // Batches of digests from a midstate: 16 AVX-512 lanes, the SHA-2 instructions' streams, 8 AVX2
  // lanes, or portable, fastest first as measured.
  struct Batch {
    hash::BatchBackend backend = hash::BatchBackend::Portable;
    const char* name = "portable";
    hash::BatchFn batch = nullptr;
    hash::LanesFn lanes = nullptr;
    hash::PreparedLanes prepared;
    hash::WalkLanesFn walk = nullptr;
  } sha256_batch;

  // Where the one-block form has the SHA-2 instructions: their batch, for counts too small for a
  // lane-wide batch to pay (the list shuffle's digester); nullptr otherwise.
  hash::BatchFn sha256_narrow_batch = nullptr;

  // The list shuffle's exchange walk: 16 lanes with avx512, 8 with avx2, else the 4-lane baseline
  // (SSE2, or NEON on arm64).
  struct Walk {
    int lanes = 4;
    const char* name = "4-lane";
    shuffle::ExchangeWalkFn fn = nullptr;
  } walk;

  // The calculator's lockstep pass: avx512, avx2 or portable; neon under every choice of an arm64
  // build, NEON being its baseline.
  struct Lockstep {
    const char* name = "portable";
    shuffle::LockstepFn fn = nullptr;
  } lockstep;

  // The in-order sampling's vector acceptance test: avx2; none (name nullptr) otherwise.
  selection::AcceptTest sample_accept;
};

// The record in force: the process's choice (choice()), made and self-tested on first use
// (thread-safe); the portable record when the choice was refused or one of its forms failed its
// self-test (load(), engine/cpu/dispatch.h, says which and refuses the module).
const Forms& forms() noexcept;

// The record a level selects, not self-tested; every form of it must be runnable (can_run(level)).
Forms forms_for(const Level& level) noexcept;

// A self-test failed: the form, as its refusal names it ("x86_avx2 batch SHA-256", "16-lane
// exchange walk", "avx512 lockstep", "avx2 sampler", ...), and whether it is a portable form.
struct FailedSelfTest {
  std::string form;
  bool portable = false;
};

// Every self-test of a record's forms, the portable ones it uses too, in the order above; the first
// that fails, or nothing.
std::optional<FailedSelfTest> self_test(const Forms& forms);

// For tests and benchmarks only: puts the record of a choice, named as CONSENSUS_SHUFFLE_CPU names
// it, in force for every part (as forms() gives it), after its self-tests. False, changing nothing,
// for a name that names no choice, that this build or CPU cannot run, or whose forms fail a
// self-test. An empty name puts the process's record back. Not for use while another thread runs
// a part of the engine.
bool use_choice_for_tests(std::string_view name);

}  // namespace cs::cpu
