// The single-position shuffle (compute_shuffled_index of the consensus specs) with caches.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "binding/error.h"
#include "shuffle/layout.h"

namespace cs {

// Bound to one seed, index count and number of rounds. Remembers every pivot and source digest it
// computes, so each digest is computed at most once over its life; caches only grow and never
// change a result. Not thread-safe: `get` fills the caches.
class ComputeShuffledIndex {
 public:
  // Refuses a seed that is not 32 bytes long ("Shuffling seed must be 32 bytes long"). No digest
  // is computed here; neither number is bounded.
  static Result<ComputeShuffledIndex> create(std::span<const std::uint8_t> seed, std::uint32_t index_count,
                                             std::uint32_t rounds);

  // The position reached from `index` after rounds 0..rounds-1 ascending. Defined for
  // index < index_count (any index when rounds is 0, which returns it unchanged); the result is
  // then below index_count.
  std::uint32_t get(std::uint32_t index);

  std::uint32_t index_count() const noexcept { return index_count_; }
  std::uint32_t rounds() const noexcept { return rounds_; }

  // For tests and benchmarks: digests computed so far, and bytes the caches hold.
  std::uint64_t digests_computed() const noexcept { return digests_; }
  std::size_t cache_bytes() const noexcept;

  ComputeShuffledIndex(ComputeShuffledIndex&&) noexcept = default;
  ComputeShuffledIndex& operator=(ComputeShuffledIndex&&) noexcept = default;
  ~ComputeShuffledIndex();

 private:
  using Digest = std::array<std::uint8_t, 32>;
  // Source digests of up to 256 consecutive position blocks of one round, made when first met.
  struct Page {
    std::array<std::uint64_t, 4> present{};
    std::unique_ptr<Digest[]> digests;
  };
  // A round's digests: block >> 16, then (block >> 8) & 0xff, then block & 0xff. Blocks are below
  // 2^24, and levels are allocated only for blocks that are queried.
  struct Mid {
    std::array<Page*, 256> pages{};
  };
  struct Top {
    std::array<std::unique_ptr<Mid>, 256> mids;
  };
  struct Round {
    std::uint32_t pivot;
    Mid* mid0;  // top->mids[0]: every block of an index count up to 2^24 is found one level down
    std::unique_ptr<Top> top;
  };

  ComputeShuffledIndex(const std::uint8_t* seed, std::uint32_t index_count, std::uint32_t rounds);
  const std::uint8_t* source_digest(std::uint32_t round, Round& state, std::uint32_t block);
  Round& round_state(std::uint32_t round);
  Page& new_page(Page*& slot, std::uint32_t block);

  std::uint32_t index_count_;
  std::uint32_t rounds_;
  shuffle::PivotInput pivot_input_;
  shuffle::SourceInput source_input_;
  hash::CompressFn compress_;
  // One entry per round number met so far; the first query with rounds >= 1 fills it.
  std::vector<Round> rounds_cache_;
  std::vector<std::unique_ptr<Page>> owned_pages_;
  std::uint64_t digests_ = 0;
  std::size_t pages_bytes_ = 0;
};

}  // namespace cs
