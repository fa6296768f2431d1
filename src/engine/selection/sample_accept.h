// The in-order sampling's acceptance test of a whole pair of candidates in vector lanes: one form
// per instruction set, each in a file of its own built with only its own flags, all with the
// signatures below; the CPU choice's form (if any) is taken from the forms record
// (engine/cpu/forms.h). Host-free.
#pragma once

#include <cstdint>
#include <string_view>

namespace cs::selection {

// A pair's candidates are 32 with 16-bit random values, 64 with 8-bit ones.
//
// Clamps the pair's validator indices `values` to `last` (the last validator with a balance) into
// `index` and starts the loads of their balances; false when a candidate's index was past `last`
// (the caller then tests the pair one candidate at a time, refusing that one in its turn).
using PreparePairFn = bool (*)(const std::uint32_t* values, const std::uint16_t* balance, std::uint32_t last,
                               std::uint32_t* index) noexcept;
// The accepted candidates of a prepared pair as bits (bit j for candidate j): M * balance >= r * q
// with r the candidate's random value from `digest` (the pair's 64 bytes) and M its largest value,
// for 0 <= q <= (2^32 - 1) / M.
using AcceptPairFn = std::uint64_t (*)(const std::uint32_t* index, const std::uint16_t* balance,
                                       const std::uint8_t* digest, std::uint32_t q) noexcept;

struct PairTest {
  PreparePairFn prepare = nullptr;
  AcceptPairFn accepted = nullptr;
};

template <bool SixteenBit>
inline constexpr int kPairCandidates = SixteenBit ? 32 : 64;
template <bool SixteenBit>
inline constexpr std::uint32_t kMaxRandom = SixteenBit ? 65535 : 255;
// The largest quotient whose products with every random value fit 32 bits: the vector forms compare
// as unsigned 32-bit numbers, which is exact while 0 <= q <= kQuotientLimit; the portable one is
// exact for any q >= 0 below 2^32.
template <bool SixteenBit>
inline constexpr std::uint32_t kQuotientLimit = 0xffffffffu / kMaxRandom<SixteenBit>;

// The portable pair test, which the vector forms are checked against (sample_accept.cpp).
template <bool SixteenBit>
bool prepare_portable(const std::uint32_t* values, const std::uint16_t* balance, std::uint32_t last,
                      std::uint32_t* index) noexcept;
template <bool SixteenBit>
std::uint64_t accepted_portable(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                                std::uint32_t q) noexcept;

// The NEON pair test of arm64 builds (sample_accept_neon.cpp).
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

// A form: its name ("avx2", "neon") and its tests of each width; all null for none.
struct AcceptTest {
  const char* name = nullptr;
  PairTest sixteen_bit;
  PairTest eight_bit;
};

// A form against the scalar test, pairs of each width: indices clamped or not, balances at the
// quotient and random values at the largest (candidates exactly at the limit) among others.
bool accept_test_self_test(const AcceptTest& form) noexcept;

namespace detail {
#if defined(CS_WITH_SAMPLE_AVX2)
AcceptTest accept_test_avx2() noexcept;
#endif
#if defined(CS_WITH_SAMPLE_NEON)
AcceptTest accept_test_neon() noexcept;
#endif
}  // namespace detail

}  // namespace cs::selection
