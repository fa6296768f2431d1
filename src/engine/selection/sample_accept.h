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

// A form: its name ("avx2") and its tests of each width; all null for none.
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
}  // namespace detail

}  // namespace cs::selection
