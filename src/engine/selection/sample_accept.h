// The sampler's acceptance test for one pair of random digests at a time (32 candidates with
// 16-bit random values, 64 with 8-bit ones), in the forms that test a pair as a whole: the
// portable form, which the others are checked against, and the NEON form of arm64 builds. The
// AVX2 form has the same two steps and signatures (sample_candidates.cpp). Host-free.
//
// prepare: clamps the pair's validator indices `values` to `last` (the last validator with a
//   balance) into `index`, starts the loads of their balances, and returns whether every index was
//   at most `last`; when one is not, the caller tests the pair one candidate at a time, refusing
//   that candidate in its turn.
// accepted: once the digests are there, bit j of the result is set when candidate j is accepted,
//   kMax * balance[index[j]] >= r_j * q, with r_j its random value (little-endian 16-bit, or a
//   byte) and kMax the random values' largest. The vector forms compare as unsigned 32-bit numbers,
//   which is exact while 0 <= q <= kQuotientLimit; the portable one is exact for any q >= 0 below
//   2^32.
#pragma once

#include <cstdint>

namespace cs::selection {

template <bool SixteenBit>
inline constexpr int kPairCandidates = SixteenBit ? 32 : 64;
template <bool SixteenBit>
inline constexpr std::uint32_t kMaxRandom = SixteenBit ? 65535 : 255;
// The largest quotient whose products with every random value fit 32 bits.
template <bool SixteenBit>
inline constexpr std::uint32_t kQuotientLimit = 0xffffffffu / kMaxRandom<SixteenBit>;

template <bool SixteenBit>
bool prepare_portable(const std::uint32_t* values, const std::uint16_t* balance, std::uint32_t last,
                      std::uint32_t* index) noexcept;
template <bool SixteenBit>
std::uint64_t accepted_portable(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                                std::uint32_t q) noexcept;

#if defined(CS_WITH_SAMPLE_NEON)
template <bool SixteenBit>
bool prepare_neon(const std::uint32_t* values, const std::uint16_t* balance, std::uint32_t last,
                  std::uint32_t* index) noexcept;
template <bool SixteenBit>
std::uint64_t accepted_neon(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                            std::uint32_t q) noexcept;
#endif

// Whether this build has the NEON form (every arm64 build but a portable-only one).
bool accept_neon_built() noexcept;
// The NEON form against the portable one over one made-up pair of each width (indices clamped or
// not, candidates exactly at the limit among others); false where it is not built. It fails, as if
// the form had given a wrong answer, when a test names "neon sampler" (engine/cpu/cpu.h).
bool accept_neon_self_test() noexcept;

}  // namespace cs::selection
