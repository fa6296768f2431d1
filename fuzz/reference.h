// Straightforward references the fuzz targets compare the engine against, and a check that
// stops the run with a message (libFuzzer saves the input that got there).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hash/sha256.h"
#include "shuffle/layout.h"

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

// compute_shuffled_index of the consensus specs, two digests per round and no cache.
inline std::uint32_t reference_index(std::uint32_t index, std::uint32_t n, const std::uint8_t* seed,
                                     std::uint32_t rounds) {
  std::uint64_t x = index;
  for (std::uint32_t r = 0; r < rounds; ++r) {
    std::uint8_t msg[37];
    std::memcpy(msg, seed, 32);
    msg[32] = static_cast<std::uint8_t>(r);
    std::uint8_t d[32];
    hash::digest(msg, 33, d);
    const std::uint64_t pivot = shuffle::load_le64(d) % n;
    const std::uint64_t flip = (pivot + n - x) % n;
    const std::uint64_t position = std::max(x, flip);
    for (int b = 0; b < 4; ++b) msg[33 + b] = static_cast<std::uint8_t>((position >> 8) >> (8 * b));
    hash::digest(msg, 37, d);
    if ((d[(position & 0xff) >> 3] >> (position & 7)) & 1) x = flip;
  }
  return static_cast<std::uint32_t>(x);
}

}  // namespace cs::fuzz
