#pragma once

#include <cstddef>
#include <cstdint>

// SHA-256 of messages that fit one block (at most 55 bytes). The CPU choice's backend is taken from
// the forms record (engine/cpu/forms.h); here are every backend's functions and self-tests.
namespace cs::hash {

enum class Backend : int { Portable = 0, X86ShaNi = 1, ArmSha2 = 2 };

// "portable", "x86_shani", "arm_sha2"; "unknown" for any other value.
const char* backend_name(Backend b) noexcept;

// True when the backend is compiled into this build and the running CPU has the instructions.
bool backend_supported(Backend b) noexcept;

// Known answers through a backend's compression; false for a backend that is not supported.
bool self_test(Backend b) noexcept;

// Digest of one already padded block, compressed from the standard initial state.
// Neither pointer needs any alignment; out may overlap block (the block is read in full first).
using CompressFn = void (*)(const std::uint8_t block[64], std::uint8_t out[32]) noexcept;

// A given backend's compression, or nullptr when it is unsupported.
CompressFn compress_fn(Backend b) noexcept;

// Requires len <= 55: writes msg, 0x80, zeros, then the bit length as a 64-bit big-endian number.
void pad_block(const std::uint8_t* msg, std::size_t len, std::uint8_t block[64]) noexcept;

// Requires len <= 55: pad_block then the portable compression, the reference every backend is
// checked against.
void digest(const std::uint8_t* msg, std::size_t len, std::uint8_t out[32]) noexcept;

}  // namespace cs::hash

// Batches of one-block messages that differ only in block word 8 (bytes 32..35, read big-endian).
// For one seed, every message the shuffle and the selections hash keeps words 0..7 (the seed) and
// words 9..15 (the rest of the round byte or counter, the padding, the length) fixed: the state
// after round 7 is computed once, round 8 folds into two additions, and schedule words 16..22 as
// well as the fixed parts of words 23..38 are constants.
namespace cs::hash {

struct Midstate {
  // For the lane-wide forms: the state after round 8 less w8 in a and e, in lanes 0..7; K + W of
  // rounds 9..22 in 8..21; the fixed parts of schedule words 23..38 in 22..37.
  static constexpr int kLaneWords = 38;
  std::uint32_t lane[kLaneWords];
  // For the SHA-2 instruction forms: the state after round 7 (a..h) and the block's words, word 8 zero.
  std::uint32_t state7[8];
  std::uint32_t words[16];
};

// The midstate of a padded block; its word 8 is not read.
void make_midstate(const std::uint8_t block[64], Midstate& m) noexcept;

// Word 8 of a block as the batch functions take it: bytes 32..35 big-endian.
inline std::uint32_t block_word8(const std::uint8_t block[64]) noexcept {
  return (std::uint32_t{block[32]} << 24) | (std::uint32_t{block[33]} << 16) | (std::uint32_t{block[34]} << 8) |
         std::uint32_t{block[35]};
}

enum class BatchBackend : int { Portable = 0, X86Avx512 = 1, X86Avx2 = 2, X86ShaNi = 3, ArmSha2 = 4, WasmSimd128 = 5 };

// "portable", "x86_avx512", "x86_avx2", "x86_shani", "arm_sha2", "wasm_simd128"; "unknown" for any
// other value.
const char* batch_backend_name(BatchBackend b) noexcept;
bool batch_backend_supported(BatchBackend b) noexcept;
// Known answers through both functions of a form; false for a form that is not supported.
bool batch_self_test(BatchBackend b) noexcept;

// Digest i (32 bytes at out + 32 * i) is that of m's block with word 8 set to word8[i], i < count.
// out needs no alignment and must not overlap the inputs.
using BatchFn = void (*)(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept;
// The same with a midstate per message: digest i is that of *m[i] with word8[i].
using LanesFn = void (*)(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                         std::uint8_t* out) noexcept;

// A given batch backend's functions, nullptr when it is unsupported.
BatchFn batch_fn(BatchBackend b) noexcept;
LanesFn lanes_fn(BatchBackend b) noexcept;

// Up to kCapacity midstates, one a lane, laid out once for many calls of a form's digest: a walk
// whose lanes keep their seeds over many rounds lays them out once, not on every round as
// LanesFn does. The layout is the form's own (rows of lane words for the lane-wide forms, the
// midstates' addresses for the SHA-2 instruction forms): fill it and read it with one form's pair.
struct LaneMidstates {
  static constexpr std::size_t kCapacity = 64;
  std::size_t count = 0;
  const Midstate* m[kCapacity];
  alignas(64) std::uint32_t rows[kCapacity * Midstate::kLaneWords];
};

// Lays out m[0..count) in `lanes`, count <= LaneMidstates::kCapacity. The midstates must outlive
// every digest made from the layout when the form keeps their addresses.
using PrepareLanesFn = void (*)(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept;
// Digest i (32 bytes at out + 32 * i), i < lanes.count, is that of lane i's midstate with word8[i].
// out needs no alignment and must not overlap the inputs.
using PreparedLanesFn = void (*)(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept;

struct PreparedLanes {
  PrepareLanesFn prepare = nullptr;
  PreparedLanesFn digest = nullptr;
};

// A given batch backend's pair (both nullptr when it is unsupported).
PreparedLanes prepared_lanes_fn(BatchBackend b) noexcept;
// Known answers through a form's pair (one layout, digested twice); false for a form that is not
// supported. Run beside batch_self_test().
bool prepared_lanes_self_test(BatchBackend b) noexcept;

// The exchange rounds of a walk whose lanes each keep one seed, digests and all in one call, so
// that a lane-wide form keeps its positions, flips and digests in registers: lane l (< lanes.count)
// carries position x[l] < n through rounds 0..rounds-1. In round r it meets pivot
// p = pivots[r * lanes.count + l] < n, its flip f = (p + n - x) mod n and a = max(x, f); the digest
// of its midstate with word 8 = (r << 24) | (bytes 1, 2 and 3 of a, low first), and x becomes f
// when bit a mod 8 of that digest's byte (a mod 256) / 8 is set. n must be at least 1.
using WalkLanesFn = void (*)(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n,
                             std::uint32_t rounds, std::uint32_t* x) noexcept;

// A given batch backend's walk (nullptr when it is unsupported); it reads a layout from that form's
// prepare.
WalkLanesFn walk_lanes_fn(BatchBackend b) noexcept;
// The walk of a form against the same rounds computed one digest at a time with the portable
// one-block function; false for a form that is not supported. Run beside the other self-tests.
bool walk_lanes_self_test(BatchBackend b) noexcept;

}  // namespace cs::hash
