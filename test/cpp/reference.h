// Straightforward references the engine tests compare against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hash/sha256.h"
#include "shuffle/layout.h"

namespace cs::test {

// compute_shuffled_index straight from the consensus specs: two digests per round, 64-bit
// arithmetic throughout.
inline std::uint32_t reference_index(std::uint64_t x, std::uint64_t n, const std::uint8_t* seed, std::uint32_t rounds) {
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

}  // namespace cs::test
