// A check that stops the run with a message; libFuzzer then saves the input that got there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace cs::fuzz {

[[noreturn]] inline void fail(const char* what, std::uint64_t a = 0, std::uint64_t b = 0) {
  std::fprintf(stderr, "fuzz check failed: %s (%llu, %llu)\n", what, static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

#define CS_FUZZ_CHECK(cond, ...) \
  do {                           \
    if (!(cond)) ::cs::fuzz::fail(#cond, ##__VA_ARGS__); \
  } while (0)

}  // namespace cs::fuzz
