// Straightforward references the engine tests and the fuzz targets compare against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "engine/hash/sha256.h"
#include "engine/shuffle/layout.h"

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

// The random value of candidate i of the consensus specs' balance-weighted samplers: 16-bit values
// are bytes 2 * (i % 16) and the next of hash(seed + uint_to_bytes(uint64(i // 16))), read
// little-endian; 8-bit values byte i % 32 of hash(seed + uint_to_bytes(uint64(i // 32))).
// Keeps the digest of the last block asked for, so consecutive candidates hash once per block.
class ReferenceRandom {
 public:
  ReferenceRandom(const std::uint8_t* seed, bool sixteen_bit) : sixteen_bit_(sixteen_bit) {
    std::memcpy(msg_, seed, 32);
  }
  std::int64_t operator()(std::uint64_t i) {
    const std::uint64_t per_digest = sixteen_bit_ ? 16 : 32;
    const std::uint64_t block = i / per_digest;
    if (!have_ || block != block_) {
      for (int b = 0; b < 8; ++b) msg_[32 + b] = static_cast<std::uint8_t>(block >> (8 * b));
      hash::digest(msg_, sizeof msg_, digest_);
      block_ = block;
      have_ = true;
    }
    const std::uint64_t k = i % per_digest;
    return sixteen_bit_ ? digest_[2 * k] | digest_[2 * k + 1] << 8 : digest_[k];
  }

 private:
  bool sixteen_bit_;
  bool have_ = false;
  std::uint64_t block_ = 0;
  std::uint8_t msg_[40];
  std::uint8_t digest_[32];
};

// The selection loop of the consensus specs with balances in increments (compute_proposer_index,
// get_next_sync_committee_indices, and compute_balance_weighted_selection): a uint64 counter i,
// candidate active[compute_shuffled_index(i % total)], or active[i % total] without
// `shuffle_indices`, accepted when M * balance >= r * (max_effective_balance / increment), M =
// 65535 or 255. The arguments must be ones the consensus specs accept.
inline std::vector<std::uint32_t> reference_sample(std::uint32_t count, std::span<const std::uint8_t> seed,
                                                   std::span<const std::uint32_t> active,
                                                   std::span<const std::uint16_t> balances, bool sixteen_bit,
                                                   std::int64_t max_effective_balance, std::int64_t increment,
                                                   std::uint32_t rounds, bool shuffle_indices = true) {
  const std::uint64_t total = active.size();
  const std::int64_t q = max_effective_balance / increment;
  const std::int64_t max_random = sixteen_bit ? 65535 : 255;
  ReferenceRandom random(seed.data(), sixteen_bit);
  std::vector<std::uint32_t> out;
  for (std::uint64_t i = 0; out.size() < count; ++i) {
    std::uint64_t next = i % total;
    if (shuffle_indices) next = reference_index(next, total, seed.data(), rounds);
    const std::uint32_t v = active[next];
    if (max_random * balances[v] >= random(i) * q) out.push_back(v);
  }
  return out;
}

}  // namespace cs::test
