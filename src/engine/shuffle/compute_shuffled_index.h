// The single-position shuffle (compute_shuffled_index of the consensus specs) with caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.h"
#include "engine/shuffle/calculator_storage.h"
#include "engine/shuffle/layout.h"
#include "engine/shuffle/lockstep.h"
#include "engine/shuffle/pages.h"

namespace cs {

// Bound to one seed, index count and number of rounds. Remembers every pivot and source digest it
// computes, so each digest is computed at most once over its life; caches only grow and never
// change a result. Not thread-safe: `get` fills the caches.
class ComputeShuffledIndex {
 public:
  // Refuses a seed that is not 32 bytes long ("Shuffling seed must be 32 bytes long"). No digest
  // is computed here; neither number is bounded. `page_cost` is for tests and the fuzz target: a
  // page is made once the digests of it in the digest table, at page_cost times their 32 bytes, pay
  // for its bytes (kPageCost, the least taken; larger values make pages sooner).
  static constexpr std::uint32_t kPageCost = 4;
  static Result<ComputeShuffledIndex> create(std::span<const std::uint8_t> seed, std::uint32_t index_count,
                                             std::uint32_t rounds, std::uint32_t page_cost = kPageCost);

  // The position reached from `index` after rounds 0..rounds-1 ascending, below index_count for
  // an index below it. With rounds 0, or an index at or above index_count (which has no position),
  // the index comes back unchanged; get_checked refuses the latter instead.
  std::uint32_t get(std::uint32_t index);

  // `get` for any index: with rounds >= 1, an index at or above index_count (so every index when
  // index_count is 0) is refused with InvalidArg and the caches are left as they were.
  Result<std::uint32_t> get_checked(std::uint32_t index);

  // `get` of many indices at once: out[i] = get(indices[i]), the indices walked through the rounds
  // together (in lockstep, chunk by chunk), each round's absent digests computed as the walk meets
  // them, in batches. A call with at least 8 indices for each block a round can need computes every
  // absent digest of the round at once (all but the very few its indices miss), so that later calls
  // read the round without presence tests; so does a smaller call for a round whose pages are all
  // made and that lacks at most indices.size() digests. `out` holds indices.size() numbers and is
  // either indices.data() or apart from it.
  void get_many(std::span<const std::uint32_t> indices, std::uint32_t* out);
  // The refusal of 2^32 indices or more, as the list shuffles refuse such a list, else the refusal
  // get_checked gives for the first index of `indices` it would refuse, if any; no cache changes.
  std::optional<Error> check_many(std::span<const std::uint32_t> indices) const;

  // Digests computed so far (pivots and source digests), and the bytes the caches hold: within a
  // small factor of 32 bytes a digest whatever the index count, plus the round tables (at most
  // about 520 KB) and up to three pages a round slot at the edges of the positions queries can
  // see, each made once its few digests there are all computed.
  std::uint64_t digests_computed() const noexcept { return digests_; }
  std::size_t cache_bytes() const noexcept;
  // True once every digest that any query can need is cached in pages; for tests and benchmarks.
  bool fully_cached() const noexcept { return !rounds_state_.empty() && missing_ == 0; }
  // True once the calculator has its page slots, so that walks read pages; digests of positions
  // whose pages are not made yet may still live in the digest table.
  bool paged() const noexcept { return pages_.has_slots(); }

  ComputeShuffledIndex(ComputeShuffledIndex&&) noexcept = default;
  ComputeShuffledIndex& operator=(ComputeShuffledIndex&&) noexcept = default;
  ~ComputeShuffledIndex();

 private:
  using Word = shuffle::Word;
  using Layout = shuffle::PageLayout;
  struct Round {
    std::uint64_t pivot;
    // Null until the calculator is paged; then, by layout, the round's page slots (Single, Flat)
    // or its directory slots (Tree).
    union {
      Word** pages;
      shuffle::Directory* directories;
    };
    // Source digests that queries can need in this round and that are not in pages yet.
    std::uint32_t missing;
  };

  ComputeShuffledIndex(const std::uint8_t* seed, std::uint32_t index_count, std::uint32_t rounds,
                       std::uint32_t page_cost);
  // Outside the list (every index when the count is 0) there is no position to compute: the index
  // comes back as it is, so that no misuse can divide by zero or read past the caches.
  bool walks(std::uint32_t index) const noexcept { return rounds_ != 0 && index < index_count_; }
  // The refusal get_checked gives `index`, if any.
  std::optional<Error> refusal(std::uint32_t index) const;
  void prepare_rounds_once() {
    if (rounds_state_.empty()) prepare_rounds();
  }
  void prepare_rounds();
  void make_page_slots();

  // Walks through rounds from_round.. for one position, before and once the calculator is paged.
  std::uint64_t walk_unpaged(std::uint64_t x);
  std::uint64_t walk_paged(std::uint64_t x, std::uint32_t from_round);
  template <Layout L>
  std::uint64_t walk_paged(std::uint64_t x, std::uint32_t from_round);
  template <Layout L, int kDepth>
  std::uint64_t walk_reading_ahead(std::uint64_t x, std::uint32_t from_round);
  template <Layout L, int kDepth, bool kChecked>
  static bool read_ahead(const Round* rounds, std::uint64_t n, std::uint32_t r, std::uint64_t& x) noexcept;
  template <Layout L>
  std::uint64_t one_round(const Round* rounds, std::uint32_t r, std::uint64_t x);
  template <Layout L>
  static const Word* page_of(const Round& round, std::uint64_t position) noexcept;

  // Many positions at once, round by round.
  void walk_many(std::uint32_t* x, std::size_t count, std::uint32_t* pending, std::uint32_t* lanes,
                 std::int32_t* offsets, std::span<std::uint8_t> seen);
  void prefetch_round(const Round& round) const noexcept;
  bool pages_cover(std::uint32_t round_slot) const noexcept;
  void fill_round_if_covered(std::uint32_t round_slot, std::size_t lanes);
  void page_offsets(const Round& round, std::int32_t* offsets, shuffle::LockstepRound& view) const;
  std::uint32_t step_resolving(std::uint32_t round_slot, std::uint32_t x);
  std::size_t table_pass(std::uint32_t round_slot, std::uint32_t* x, std::size_t count,
                         std::uint32_t* pending) const noexcept;
  std::size_t table_pass_pending(std::uint32_t round_slot, std::uint32_t* x, std::uint32_t* pending,
                                 std::size_t left) const noexcept;

  // The digest of a block, computed into the table or a page if absent (or, given `computed`, its
  // digest computed elsewhere put there), and the pages.
  const Word* digest_of(std::uint32_t round_slot, std::uint64_t block, const std::uint8_t* computed = nullptr);
  void compute(std::uint32_t round_slot, std::uint64_t block, const std::uint8_t* computed, Word* out);
  bool present_anywhere(std::uint32_t round_slot, std::uint64_t block) const noexcept;
  // The absent digests of distinct blocks of a round, computed in batches from the seed's midstate.
  void fill_blocks(std::uint32_t round_slot, const std::uint32_t* blocks, std::size_t count);
  std::uint32_t page_threshold(std::uint32_t round_slot, std::uint64_t page_index) const noexcept;
  Word* make_page(std::uint32_t round_slot, std::uint64_t page_index, std::uint32_t in_table);

  std::uint32_t index_count_;
  std::uint32_t rounds_;
  Layout layout_;
  shuffle::PivotInput pivot_input_;
  shuffle::SourceInput source_input_;
  hash::CompressFn compress_;
  hash::BatchFn batch_;
  hash::Midstate source_midstate_;  // of source_input_'s message, for the batches
  // Round numbers r and r + 256 hash the same round byte and so share one entry: at most 256
  // entries, made on the first query with rounds >= 1.
  std::vector<Round> rounds_state_;
  // Source digests of positions whose page is not made live in the digest table; a page is made
  // once the table holds enough of its digests to fill a fair part of it (or all it can need), and
  // they move in. Small calculators, whose pages all together cost little, make pages from the
  // start and never use the table.
  std::uint32_t page_cost_;
  bool eager_pages_ = false;
  shuffle::DigestTable table_;
  shuffle::PageStore pages_;
  std::uint64_t digests_ = 0;
  // The sum of the rounds' `missing`: digests queries can need that are not in pages (those in the
  // digest table included).
  std::uint64_t missing_ = 0;
};

}  // namespace cs
