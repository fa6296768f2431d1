// The CPU choice in the benchmarks' header (the `cpu:` line of the context), or the refusal of a
// CONSENSUS_SHUFFLE_CPU this build or CPU cannot run, which ends the run before any benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "engine/cpu/cpu.h"
#include "engine/cpu/dispatch.h"

namespace {

[[maybe_unused]] const bool noted = [] {
  if (auto refused = cs::cpu::load()) {
    std::fprintf(stderr, "cs_bench: %s\n", refused->reason.c_str());
    std::exit(1);
  }
  benchmark::AddCustomContext("cpu", cs::cpu::choice().name);
  return true;
}();

}  // namespace
