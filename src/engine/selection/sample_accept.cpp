// The portable form of the pair-at-a-time acceptance test (sample_accept.h): the one the vector
// forms are checked against, at load and by the tests.
#include "engine/selection/sample_accept.h"

#include <algorithm>

#include "engine/mca.h"

namespace cs::selection {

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

template <bool SixteenBit>
std::uint64_t accepted_portable(const std::uint32_t* index, const std::uint16_t* balance, const std::uint8_t* digest,
                                std::uint32_t q) noexcept {
  std::uint64_t mask = 0;
  CS_MCA_BEGIN_ARGS("accept_portable_bits%c0", SixteenBit ? 16 : 8, 0);
  for (int j = 0; j < kPairCandidates<SixteenBit>; ++j) {
    const std::uint64_t r = SixteenBit ? digest[2 * j] | digest[2 * j + 1] << 8 : digest[j];
    const std::uint64_t weighted = std::uint64_t{kMaxRandom<SixteenBit>} * balance[index[j]];
    mask |= static_cast<std::uint64_t>(weighted >= r * q) << j;
  }
  CS_MCA_END_ARGS("accept_portable_bits%c0", SixteenBit ? 16 : 8, 0);
  return mask;
}

template bool prepare_portable<true>(const std::uint32_t*, const std::uint16_t*, std::uint32_t,
                                     std::uint32_t*) noexcept;
template bool prepare_portable<false>(const std::uint32_t*, const std::uint16_t*, std::uint32_t,
                                      std::uint32_t*) noexcept;
template std::uint64_t accepted_portable<true>(const std::uint32_t*, const std::uint16_t*, const std::uint8_t*,
                                               std::uint32_t) noexcept;
template std::uint64_t accepted_portable<false>(const std::uint32_t*, const std::uint16_t*, const std::uint8_t*,
                                                std::uint32_t) noexcept;

}  // namespace cs::selection
