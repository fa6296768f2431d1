// The random digests of the balance-weighted sampling: SHA-256 of the seed followed by a block
// number (uint_to_bytes of a uint64, little-endian), in batches. Host-free.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/cpu/forms.h"
#include "engine/hash/sha256.h"
#include "engine/shuffle/layout.h"

namespace cs::selection {

// The random digests, kBatch at a time: from the seed's midstate, since only the
// block number's low word (bytes 32..35 of the message) changes between them. Its high word, zero
// below 2^32 blocks, is part of the midstate, which is made again whenever that word changes.
template <std::uint32_t kBatch>
class RandomDigests {
  static_assert(kBatch > 0);

 public:
  explicit RandomDigests(const std::uint8_t* seed) noexcept : input_(seed), batch_(cpu::forms().sha256_batch.batch) {}

  // The digests of blocks first .. first + kBatch - 1, 32 bytes each, into `out`.
  void compute(std::uint64_t first, std::uint8_t* out) noexcept {
    std::uint32_t done = 0;
    while (done < kBatch) {
      const std::uint64_t number = first + done;
      const auto high = static_cast<std::uint32_t>(number >> 32);
      if (!made_ || high != high_) {
        input_.set_number(std::uint64_t{high} << 32);
        hash::make_midstate(input_.block, midstate_);
        high_ = high;
        made_ = true;
      }
      const std::uint64_t left_in_word = (std::uint64_t{1} << 32) - static_cast<std::uint32_t>(number);
      const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBatch - done, left_in_word));
      std::uint32_t word8[kBatch];
      for (std::uint32_t j = 0; j < take; ++j) {
        // Bytes 32..35 hold the low word little-endian; the batch takes them read big-endian.
        const auto low = static_cast<std::uint32_t>(number + j);
        word8[j] = (low << 24) | ((low & 0xff00) << 8) | ((low >> 8) & 0xff00) | (low >> 24);
      }
      batch_(midstate_, word8, take, out + 32 * done);
      done += take;
    }
  }

 private:
  shuffle::RandomInput input_;
  hash::BatchFn batch_;
  hash::Midstate midstate_{};
  std::uint32_t high_ = 0;
  bool made_ = false;
};

}  // namespace cs::selection
