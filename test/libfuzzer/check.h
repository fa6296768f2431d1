// A check that stops the run with a message; libFuzzer then saves the input that got there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/hash/sha256.h"

namespace cs::fuzz {

// The backend the detection picks, read once as the target starts: once an input has forced the
// portable backend, active_backend() answers portable for every later input.
inline const hash::Backend detected_backend = hash::active_backend();

// Forcing a form runs its self-tests every time: with each input forcing one, the self-tests took
// about two thirds of a run. An input that asks for the form already active leaves the state as a
// force would, so only a change is forced (an input run alone still forces its own forms).
inline void use_backend(hash::Backend b) noexcept {
  if (hash::active_backend() != b) hash::force_backend(b);
}
inline void use_batch_backend(hash::BatchBackend b) noexcept {
  if (hash::active_batch_backend() != b) hash::force_batch_backend(b);
}

[[noreturn]] inline void fail(const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::fprintf(stderr, "fuzz check failed: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

#define CS_FUZZ_CHECK(cond, ...)                         \
  do {                                                   \
    if (!(cond)) ::cs::fuzz::fail(#cond, ##__VA_ARGS__); \
  } while (0)

}  // namespace cs::fuzz
