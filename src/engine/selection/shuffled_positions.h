// The shuffled positions of many consecutive candidates for the sampling loop: the walk of
// compute_shuffled_index for many positions at once, three ways. Host-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/error.h"
#include "engine/hash/sha256.h"
#include "engine/shuffle/lockstep.h"
#include "engine/shuffle/pages.h"

namespace cs::selection {

// Bound to one seed, position count n (at least 1) and number of rounds (at most 255). Each way
// gives x[i] = compute_shuffled_index(x[i]) for positions below n:
//   - walk_uncached: every lane hashes its own source digest each round (batched, as every digest
//     shares the seed) and nothing is kept: for the first few candidates, where pages would cost
//     far more memory than the digests they hold;
//   - walk_paged: the lanes go through the rounds in lockstep over pages of source digests, the
//     digests a round's lanes lack computed in one batch as they are met, then kept;
//   - walk_streamed: the lanes go through the rounds in lockstep, each round's source digests
//     computed whole into one buffer that the next round reuses, and nothing kept: for a first
//     chunk that outnumbers every round's digests twice over, which walk_paged would fill whole;
//   - whole_list: the shuffled position of every position at once, from the list shuffle.
class ShuffledPositions {
 public:
  ShuffledPositions(const std::uint8_t* seed, std::uint32_t n, std::uint32_t rounds) noexcept;
  ShuffledPositions(const ShuffledPositions&) = delete;
  ShuffledPositions& operator=(const ShuffledPositions&) = delete;
  ~ShuffledPositions();

  // Pivots computed on first use. These return an Error only when memory runs out, the positions
  // then being unspecified.
  std::optional<Error> walk_uncached(std::uint32_t* x, std::size_t count);
  std::optional<Error> walk_paged(std::uint32_t* x, std::size_t count);
  // Where the lanes are too few, or the pages not laid out by offsets (n up to 2^16 or above
  // 2^24: not the Flat layout), this walks over pages as walk_paged does.
  std::optional<Error> walk_streamed(std::uint32_t* x, std::size_t count);
  // out[p] is the shuffled position of p for every p below n; `out` holds n numbers.
  std::optional<Error> whole_list(std::uint32_t* out);

  std::uint64_t digests_computed() const noexcept { return digests_; }  // pivots and source digests
  std::size_t cache_bytes() const noexcept;

 private:
  std::optional<Error> make_arena();
  std::optional<Error> prepare();
  // Computes the absent digests of round r that positions x[0..count) (before the round) need.
  std::optional<Error> fill(std::uint32_t r, const std::uint32_t* x, std::size_t count);
  // Computes every absent digest round r can need.
  std::optional<Error> fill_round(std::uint32_t r);
  shuffle::Word* writable_page(std::uint32_t r, std::uint32_t page_index);
  shuffle::LockstepRound view(std::uint32_t r, bool checked) const noexcept;

  const std::uint8_t* seed_;
  std::uint32_t n_;
  std::uint32_t rounds_;
  shuffle::PageLayout layout_;
  std::uint32_t page_count_;
  hash::BatchFn batch_;
  hash::Midstate source_;
  bool prepared_ = false;
  std::vector<std::uint32_t> pivots_;
  std::vector<std::uint32_t> needed_;   // blocks a round's positions can need
  std::vector<std::uint32_t> present_;  // of those, the ones in pages
  // Single and Flat: every page a round can need, made at once in one run of the store's (Flat
  // rounds find theirs by offsets too); Tree: pages made as they are first needed.
  shuffle::PageStore pages_;
  bool run_made_ = false;
  std::vector<std::int32_t> offsets_;  // Flat: rounds x page_count offsets from the round's base
  std::vector<const std::uint8_t*> bases_;
  // walk_streamed's buffer of one round's pages, and that round's slots and offsets.
  std::unique_ptr<shuffle::PageBuffer[]> stream_;
  std::vector<shuffle::Word*> stream_slots_;
  std::vector<std::int32_t> stream_offsets_;
  // Scratch of the walks: lanes left by a pass, their positions, blocks and digests to compute.
  std::vector<std::uint32_t> pending_, lanes_, word8_, blocks_;
  std::vector<std::uint8_t> digests_out_;
  std::uint64_t digests_ = 0;
};

}  // namespace cs::selection
