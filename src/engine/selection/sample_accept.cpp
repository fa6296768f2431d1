// The portable pair test, which the vector forms are checked against, and the self-test of the
// acceptance test's forms. Built with no instruction-set flags.
#include "engine/selection/sample_accept.h"

#include <algorithm>

#include "engine/cpu/cpu.h"
#include "engine/mca.h"

namespace cs::selection {
namespace {

// Runs one form over a made-up pair and checks each clamped index, the range flag and each
// candidate's bit against plain scalar arithmetic worked out here. A form with a null function
// gives false before anything is called through it.
template <bool SixteenBit>
bool agrees(const PairTest& test, std::string_view name) noexcept {
  constexpr int kCount = SixteenBit ? 32 : 64;
  constexpr std::int64_t kMax = SixteenBit ? 65535 : 255;
  constexpr std::uint32_t kQ = 2048;
  constexpr std::uint32_t kBalances = 48;
  if (test.prepare == nullptr || test.accepted == nullptr) return false;
  std::uint16_t balance[kBalances];
  // Every third balance equals the quotient, so together with a random value at its maximum both
  // sides of the test are equal. Candidate 0 is such a case: 65535 * 2048 on each side, which must
  // count as accepted.
  for (std::uint32_t i = 0; i < kBalances; ++i) balance[i] = static_cast<std::uint16_t>(i % 3 == 0 ? kQ : i * 977 % kQ);
  std::uint8_t digest[64];
  for (int i = 0; i < 64; ++i) digest[i] = static_cast<std::uint8_t>(i / 2 % 4 == 0 ? 0xff : i * 73 + 11);
  alignas(32) std::uint32_t values[kCount];
  alignas(32) std::uint32_t index[kCount];
  for (int j = 0; j < kCount; ++j) values[j] = static_cast<std::uint32_t>(j * 7 % kBalances);
  // With 47 no value is clamped. With 40 some are: candidate 6 has value 6 * 7 = 42, so its index
  // must become 40 and prepare must return false.
  for (const std::uint32_t last : {kBalances - 1, 40u}) {
    const bool in_range = test.prepare(values, balance, last, index);
    bool want_in_range = true;
    for (int j = 0; j < kCount; ++j) {
      if (index[j] != std::min(values[j], last)) return false;
      want_in_range = want_in_range && values[j] <= last;
    }
    if (in_range != want_in_range) return false;
    std::uint64_t mask = test.accepted(index, balance, digest, kQ);
    // Flipping bit 0 makes candidate 0 disagree below, so a forced failure takes the same path as
    // a real wrong answer.
    if (cpu::self_test_fails_for_tests(name, "sampler")) mask ^= 1;
    for (int j = 0; j < kCount; ++j) {
      const std::int64_t r = SixteenBit ? digest[2 * j] | digest[2 * j + 1] << 8 : digest[j];
      const bool accepted = kMax * balance[index[j]] >= r * kQ;
      if (((mask >> j) & 1) != static_cast<std::uint64_t>(accepted)) return false;
    }
  }
  return true;
}

}  // namespace

// Fills every index even after one is out of range, so that later loads stay within
// balance[0..last].
template <bool SixteenBit>
bool prepare_portable(const std::uint32_t* values, const std::uint16_t* balance, std::uint32_t last,
                      std::uint32_t* index) noexcept {
  bool all_in = true;
  for (int j = 0; j < kPairCandidates<SixteenBit>; ++j) {
    index[j] = std::min(values[j], last);
    all_in = all_in && values[j] <= last;
  }
#if defined(__GNUC__) || defined(__clang__)
  for (int j = 0; j < kPairCandidates<SixteenBit>; ++j) __builtin_prefetch(balance + index[j]);
#else
  (void)balance;
#endif
  return all_in;
}

// Cross-multiplies instead of dividing, so nothing is rounded. With 8-bit values, balance 1024 and
// q 2048, r = 127 passes (261120 >= 260096) and r = 128 does not (261120 < 262144).
template <bool SixteenBit>
std::uint64_t accepted_portable(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                                std::uint32_t q) noexcept {
  std::uint64_t mask = 0;
  CS_MCA_BEGIN_ARGS("accept_portable_bits%c0", SixteenBit ? 16 : 8, 0);
  for (int j = 0; j < kPairCandidates<SixteenBit>; ++j) {
    // Two digest bytes are read little-endian: 0x34, 0x12 gives 0x1234.
    const std::uint64_t r = SixteenBit ? digest[2 * j] | digest[2 * j + 1] << 8 : digest[j];
    const std::uint64_t weighted = std::uint64_t{kMaxRandom<SixteenBit>} * balance[index[j]];
    // Widened before the shift, as j reaches 63 in the 8-bit form.
    mask |= static_cast<std::uint64_t>(weighted >= r * q) << j;
  }
  CS_MCA_END_ARGS("accept_portable_bits%c0", SixteenBit ? 16 : 8, 0);
  return mask;
}

// The header only declares these templates, so both widths are instantiated here for other files
// to link to.
template bool prepare_portable<true>(const std::uint32_t*, const std::uint16_t*, std::uint32_t,
                                     std::uint32_t*) noexcept;
template bool prepare_portable<false>(const std::uint32_t*, const std::uint16_t*, std::uint32_t,
                                      std::uint32_t*) noexcept;
template std::uint64_t accepted_portable<true>(const std::uint32_t*, const std::uint16_t*, const std::uint8_t*,
                                               std::uint32_t) noexcept;
template std::uint64_t accepted_portable<false>(const std::uint32_t*, const std::uint16_t*, const std::uint8_t*,
                                                std::uint32_t) noexcept;

bool accept_test_self_test(const AcceptTest& form) noexcept {
  // Checked first because the name becomes a string_view, which must not be built from null.
  if (form.name == nullptr) return false;
  return agrees<true>(form.sixteen_bit, form.name) && agrees<false>(form.eight_bit, form.name);
}

}  // namespace cs::selection
