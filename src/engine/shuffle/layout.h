// The hash inputs every shuffle computation digests, as padded one-block messages.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/hash/sha256.h"

namespace cs::shuffle {

inline constexpr std::size_t kSeedLength = 32;
// The round number is hashed as one byte: rounds beyond 255 repeat round bytes, which nothing in
// the consensus specs does (they use 90, or 10 on the minimal preset).
inline constexpr std::uint32_t kMaxRounds = 255;

inline constexpr const char* kSeedLengthRefusal = "Shuffling seed must be 32 bytes long";
inline constexpr const char* kRoundsRefusal = "Rounds must be between 0 and 255";
inline constexpr const char* kActiveLengthRefusal = "ActiveIndices must fit in a u32";

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The seed followed by kLength - 32 bytes that the input sets, zero until then, as one padded block.
template <std::size_t kLength>
struct SeedMessage {
  static_assert(kSeedLength < kLength && kLength <= 55, "one block holds the message and its padding");
  alignas(16) std::uint8_t block[64];

  explicit SeedMessage(const std::uint8_t* seed) noexcept {
    std::uint8_t msg[kLength] = {};
    std::memcpy(msg, seed, kSeedLength);
    hash::pad_block(msg, kLength, block);
  }
};

// Seed followed by the round byte (33 bytes): its digest gives the round's pivot.
struct PivotInput : SeedMessage<33> {
  using SeedMessage::SeedMessage;
  // The pivot of round `round` (only its low 8 bits are hashed) for `n` positions.
  std::uint64_t pivot(hash::CompressFn compress, std::uint32_t round, std::uint64_t n) noexcept {
    block[32] = static_cast<std::uint8_t>(round);
    std::uint8_t digest[32];
    compress(block, digest);
    return load_le64(digest) % n;
  }
  // For the batch functions: only word 8 (the round byte and the first padding byte) varies.
  void midstate(hash::Midstate& m) const noexcept { hash::make_midstate(block, m); }
  static std::uint32_t word8(std::uint32_t round) noexcept { return ((round & 0xff) << 24) | 0x00800000u; }
  // The pivots of rounds 0..rounds-1 (at most 256) for n >= 1 positions, in one batch.
  void pivots(hash::BatchFn batch, std::uint32_t rounds, std::uint64_t n, std::uint32_t* out) const noexcept {
    hash::Midstate m;
    midstate(m);
    std::uint32_t words[256];
    alignas(32) std::uint8_t digests[32 * 256];
    for (std::uint32_t r = 0; r < rounds; ++r) words[r] = word8(r);
    batch(m, words, rounds, digests);
    for (std::uint32_t r = 0; r < rounds; ++r) out[r] = static_cast<std::uint32_t>(load_le64(digests + 32 * r) % n);
  }
};

// Seed, round byte and position block (37 bytes): its digest holds the decision bits of the 256
// positions of one block.
struct SourceInput : SeedMessage<37> {
  using SeedMessage::SeedMessage;
  void set_round(std::uint32_t round) noexcept { block[32] = static_cast<std::uint8_t>(round); }
  void digest(hash::CompressFn compress, std::uint32_t position_block, std::uint8_t out[32]) noexcept {
    block[33] = static_cast<std::uint8_t>(position_block);
    block[34] = static_cast<std::uint8_t>(position_block >> 8);
    block[35] = static_cast<std::uint8_t>(position_block >> 16);
    block[36] = static_cast<std::uint8_t>(position_block >> 24);
    compress(block, out);
  }
  // For the batch functions. Positions fit 32 bits, so the top byte of the block number (byte 36,
  // in word 9) is always zero and word 8 carries the round byte and the low three bytes.
  void midstate(hash::Midstate& m) noexcept {
    block[36] = 0;
    hash::make_midstate(block, m);
  }
  static std::uint32_t word8(std::uint32_t round, std::uint32_t position_block) noexcept {
    return ((round & 0xff) << 24) | ((position_block & 0xff) << 16) | (position_block & 0xff00) |
           ((position_block >> 16) & 0xff);
  }
};

// Seed followed by the block number (8 bytes, little-endian, the consensus specs' uint_to_bytes of
// a uint64): 16-bit values are drawn 16 to a digest, 8-bit ones 32 to a digest.
struct RandomInput : SeedMessage<40> {
  using SeedMessage::SeedMessage;
  void set_number(std::uint64_t number) noexcept {
    for (int b = 0; b < 8; ++b) block[32 + b] = static_cast<std::uint8_t>(number >> (8 * b));
  }
};

// The decision bit of `position` in its block's source digest.
inline unsigned decision_bit(const std::uint8_t* digest, std::uint32_t position) noexcept {
  return (digest[(position & 0xff) >> 3] >> (position & 7)) & 1u;
}

}  // namespace cs::shuffle
