// Balance-weighted sampling of validators, in shuffled order or in the list's own: the loop behind
// the proposer and sync-committee selections and the balance-weighted selection
// (compute_proposer_index, get_next_sync_committee_indices and compute_balance_weighted_selection
// of the consensus specs, with balances counted in increments). Host-free.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/byte_count.h"
#include "engine/error.h"

namespace cs {

// The order candidates are taken in: the shuffled order of the proposer and sync-committee
// selections, or the list's own order (compute_balance_weighted_selection with
// shuffle_indices=False, the payload timeliness committee), which needs no calculator.
enum class Traversal : std::uint8_t { Shuffled, InOrder };

// What one call did, for tests and benchmarks.
struct SamplingStats {
  std::uint64_t candidates = 0;  // candidates examined
  // Digests of the seed and a block number: computed 16 at a time, so up to 15 more than the
  // candidates drew from may be computed.
  std::uint64_t random_digests = 0;
  // Shuffled: the positions the candidates took (each once), the pivot and source digests computed
  // for them, and what the walk's pages and position lists held at the end.
  std::uint64_t calculator_queries = 0;
  std::uint64_t calculator_digests = 0;
  std::uint64_t calculator_cache_bytes = 0;
  // Shuffled: positions walked through the rounds a chunk at a time (with no cache or over pages;
  // a chunk may run past the last candidate examined), and whether the whole shuffled list was
  // taken for the rest.
  std::uint64_t positions_walked = 0;
  bool whole_list = false;
};

// Walks the active indices in shuffled order (candidate i, counted in 64 bits, is the validator at
// shuffled position i mod their count), or with Traversal::InOrder in their own order (candidate i
// is active_indices[i mod their count], and `rounds` is checked but not used), and accepts a candidate v when
// M * balance[v] >= r * (maxEffectiveBalance / effectiveBalanceIncrement), with r the candidate's
// random value (8-bit for ByteCount One, 16-bit otherwise; from the digest of the seed and the
// 64-bit block number i / 32 or i / 16) and M its maximum, until `count` are accepted. Repeats are
// allowed. Every broken precondition is an Error of status GenericFailure, checked in this order
// before any work:
//   - active_indices of 2^32 or more entries; a seed not 32 bytes long; rounds above 255;
//   - no active index while count >= 1;
//   - effective_balance_increment 0, or the quotient -2^63 / -1;
//   - a quotient whose product with the largest random value leaves the signed 64-bit range;
//   - a result of `count` indices that cannot be allocated (or that `space` refuses);
// and, found only when reached, a candidate whose validator index has no balance.
// `stats`, when given, is filled in whatever the outcome.
Result<std::vector<std::uint32_t>> sample_candidates(std::uint32_t count, std::span<const std::uint8_t> seed,
                                                     std::span<const std::uint32_t> active_indices,
                                                     std::span<const std::uint16_t> effective_balance_increments,
                                                     ByteCount byte_count, std::int64_t max_effective_balance,
                                                     std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                     SamplingStats* stats = nullptr,
                                                     Traversal traversal = Traversal::Shuffled);

// Where the result goes: asked once for room for `count` indices, after every check on the
// arguments and before any sampling, it gives a span of exactly `count` elements or the Error that
// refuses the call. The binding hands out the memory of a new JavaScript array this way.
using ResultSpace = std::function<Result<std::span<std::uint32_t>>(std::uint32_t count)>;

// The same sampling written into the room `space` gives; returns that span, filled.
Result<std::span<std::uint32_t>> sample_candidates_into(
    const ResultSpace& space, std::uint32_t count, std::span<const std::uint8_t> seed,
    std::span<const std::uint32_t> active_indices, std::span<const std::uint16_t> effective_balance_increments,
    ByteCount byte_count, std::int64_t max_effective_balance, std::int64_t effective_balance_increment,
    std::uint32_t rounds, SamplingStats* stats = nullptr, Traversal traversal = Traversal::Shuffled);

namespace detail {
// For tests and benchmarks: the share of the list (in percent) past which a shuffled sampling takes
// its candidates' positions from the whole shuffled list rather than walking them; 0 takes the
// whole list at once. The standard share is smaller for lists longer than 2^20, and sends lists
// shorter than 2^18 to the whole list as soon as the walk with no cache of the first few
// candidates ends (at once when the balances say more candidates are needed); any other share
// holds for every length. Returns the share in force before.
std::uint32_t set_whole_list_percent(std::uint32_t percent) noexcept;
}  // namespace detail

}  // namespace cs
