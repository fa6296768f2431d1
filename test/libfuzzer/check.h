// A check that stops the run with a message; libFuzzer then saves the input that got there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/cpu/forms.h"

namespace cs::fuzz {

// The CPU choice an input picks, by number, among those this build and CPU run. Putting a choice
// in force runs its self-tests: with each input forcing one, the self-tests took about two thirds
// of a run. An input that asks for the choice already in force leaves the state as a force would,
// so only a change is forced (an input run alone still forces its own choice).
inline void use_choice(unsigned pick) {
  static const std::vector<std::string> names = cpu::runnable_names();
  static std::size_t in_force = names.size();
  const std::size_t i = pick % names.size();
  if (i != in_force && cpu::use_choice_for_tests(names[i])) in_force = i;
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
