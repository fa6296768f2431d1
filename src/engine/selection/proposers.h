// The proposers of many slots in one call: compute_proposer_index of the consensus specs for each
// of k seeds over one set of active validators and balances. Host-free.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/byte_count.h"
#include "engine/error.h"
#include "engine/selection/sample_candidates.h"

namespace cs {

// What one call did, for tests and benchmarks.
struct ProposerStats {
  std::uint64_t candidates = 0;      // candidates examined, over all slots
  std::uint64_t source_digests = 0;  // one per round per candidate: no digest is kept
  std::uint64_t pivot_digests = 0;   // one per round per slot
  std::uint64_t random_digests = 0;  // one per block of random values a slot reaches
  // Slots whose candidates reached the list's length, handed over to sample_candidates, whose
  // calculator caches what repeats; their work is not counted above.
  std::uint64_t handed_over = 0;
};

// Entry j of the result is the proposer of seed j (bytes 32j to 32j + 31 of `seeds`): the first
// candidate sample_candidates accepts with count 1 and that seed. Candidates are walked through the
// rounds with no cache, one digest per round each, several slots side by side so that their
// digests overlap; a slot that examines as many candidates as there are active indices (a small
// list, or low balances) is handed over to sample_candidates, which caches the positions that
// repeat from there on. Refusals are those of sample_candidates in its order, with the seed's check
// replaced by "Seeds must be a multiple of 32 bytes long, got N" and the empty-list check made
// only when there is a slot (no seeds: an empty result, whatever the list). A candidate whose
// validator has no balance fails the call with the message the single form gives, for the first
// slot that meets one. `space` is asked once for room for k indices, after every check.
Result<std::span<std::uint32_t>> compute_proposers_into(const ResultSpace& space, std::span<const std::uint8_t> seeds,
                                                        std::span<const std::uint32_t> active_indices,
                                                        std::span<const std::uint16_t> effective_balance_increments,
                                                        ByteCount byte_count, std::int64_t max_effective_balance,
                                                        std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                        ProposerStats* stats = nullptr);

// The proposer of one slot, as sample_candidates gives it with count 1 (the same result and the
// same refusals in the same order), from the walk above with no cache.
Result<std::uint32_t> compute_proposer(std::span<const std::uint8_t> seed,
                                       std::span<const std::uint32_t> active_indices,
                                       std::span<const std::uint16_t> effective_balance_increments,
                                       ByteCount byte_count, std::int64_t max_effective_balance,
                                       std::int64_t effective_balance_increment, std::uint32_t rounds,
                                       ProposerStats* stats = nullptr);

// The many-slot form into a new vector.
Result<std::vector<std::uint32_t>> compute_proposers(std::span<const std::uint8_t> seeds,
                                                     std::span<const std::uint32_t> active_indices,
                                                     std::span<const std::uint16_t> effective_balance_increments,
                                                     ByteCount byte_count, std::int64_t max_effective_balance,
                                                     std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                     ProposerStats* stats = nullptr);

}  // namespace cs
