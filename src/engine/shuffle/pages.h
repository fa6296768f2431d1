// The pages of source digests that the walks of compute_shuffled_index read, for many positions
// or one: the calculator keeps its digests in them, and the sync committee's sampling keeps the
// digests of its shuffled positions. One page format, one way to choose how rounds find their
// pages, one set of stand-ins, one store.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/shuffle/lockstep.h"
#include "engine/size.h"

namespace cs::shuffle {

// Pages and digests are arrays of 64-bit words.
using Word = std::uint64_t;

// A page is the source digests of up to 256 consecutive position blocks of one round (65,536
// positions; position k of the page is bit k of its digest bytes), preceded by one presence byte
// per block, stored downwards: the byte of block k sits k + 1 bytes below the digests. A page
// pointer points at the digests.
inline constexpr std::size_t kPresenceWords = 256 / 8;
inline constexpr std::size_t kDigestWords = 256 * 4;
inline constexpr std::size_t kPageWords = kPresenceWords + kDigestWords;

// Source digests computed in one batch at most, wherever pages are filled: a batch's words,
// blocks and digests (10 KB) stay in the core's own caches. 256 and 512 measure the same for both
// users (the calculator had 256, the shuffled positions 512); ms, fastest / median of 5, one run
// interleaved, x86-64 AVX-512, 15 busy cores (Jan 2027):
//
//                                                     256            512
//   many_cold/1048576/65536                      8.46 / 8.73    8.39 / 8.60
//   selection_sync_committee/all_at_32:0/...:0   2.01 / 2.06    2.02 / 2.05
//   selection_sync_committee/all_at_32:1/...:0   2.91 / 2.96    2.91 / 2.96
//
// The smaller keeps the calculator's batch on the stack within 10 KB. To measure, build cs_bench
// with each value and run ./build/bench/cs_bench --benchmark_filter='many_cold|selection_sync'.
inline constexpr std::size_t kFillBatch = 256;

// (pivot + n - x) mod n for pivot, x < n, in the pivot's width (32-bit positions stay 32-bit in
// vectorised loops), without a division. This form keeps the one-position walks and the loops
// over many at their speed; the masked `pivot - x + (n & -(x > pivot))`, which the loops had, made
// the calculator's warm sweep of 1,024 indices 18% slower (0.193 against 0.228 ms, fastest
// of 5: ./build/bench/cs_bench --benchmark_filter='warm_sweep/1024$').
template <class U>
inline U flip_of(U pivot, std::type_identity_t<U> n, std::type_identity_t<U> x) noexcept {
  return x <= pivot ? pivot - x : pivot + n - x;
}

// How a round finds the page of a position: the round's one page (counts up to 2^16), a flat table
// of up to 256 page slots (up to 2^24), or a table of up to 256 directories of 256 page slots each.
// The numbers are those of LockstepRound::layout.
enum class PageLayout : std::uint8_t { Single = 0, Flat = 1, Tree = 2 };

inline PageLayout page_layout(std::uint64_t n) noexcept {
  return n <= (1u << 16) ? PageLayout::Single : n <= (1u << 24) ? PageLayout::Flat : PageLayout::Tree;
}
// Pages a round of n positions spans (one at least), and the directories of a Tree round.
inline std::uint64_t pages_per_round(std::uint64_t n) noexcept {
  return std::max<std::uint64_t>(1, (n + 0xffff) >> 16);
}
inline std::uint64_t directories_per_round(std::uint64_t n) noexcept { return (pages_per_round(n) + 255) >> 8; }

// The blocks whose digests a round with this pivot can need: the larger position of a pair lies in
// [ceil(pivot / 2), pivot] or in [ceil((pivot + n) / 2), n - 1]. The two ranges do not overlap; the
// second is empty (high_first > high_last) when the pivot is n - 1.
struct NeededBlocks {
  std::uint64_t low_first, low_last, high_first, high_last;

  // How many of them lie in blocks first..last.
  std::uint64_t count_in(std::uint64_t first, std::uint64_t last) const noexcept {
    return overlap(low_first, low_last, first, last) + overlap(high_first, high_last, first, last);
  }
  std::uint64_t count() const noexcept { return count_in(0, ~std::uint64_t{0}); }
  // each(first, last) for both ranges, the empty one included (first > last).
  template <class F>
  void for_each_range(F&& each) const {
    each(low_first, low_last);
    each(high_first, high_last);
  }
  // each(page) for every page index holding one of them, ascending, each once.
  template <class F>
  void for_each_page(F&& each) const {
    for (std::uint64_t k = low_first >> 8; k <= low_last >> 8; ++k) each(k);
    if (high_first > high_last) return;
    for (std::uint64_t k = std::max(high_first >> 8, (low_last >> 8) + 1); k <= high_last >> 8; ++k) each(k);
  }

 private:
  static std::uint64_t overlap(std::uint64_t first, std::uint64_t last, std::uint64_t from, std::uint64_t to) noexcept {
    const std::uint64_t lo = std::max(first, from), hi = std::min(last, to);
    return lo <= hi ? hi - lo + 1 : 0;
  }
};
inline NeededBlocks needed_blocks(std::uint64_t pivot, std::uint64_t n) noexcept {
  NeededBlocks b{(pivot + 1) >> 9, pivot >> 8, 1, 0};
  if (pivot + 1 < n) {
    b.high_first = std::max((pivot + n + 1) >> 9, b.low_last + 1);
    b.high_last = (n - 1) >> 8;
  }
  return b;
}

// A directory: 256 page slots.
using Directory = Word**;

namespace detail {
// Read-only stand-ins for pages and directories not made yet: everything reads as absent, and
// reading them is always safe, so a lookup never tests for null.
extern Word stand_in_storage[kPageWords];
extern const std::array<Word*, 256> stand_in_directory;
}  // namespace detail

inline Word* stand_in_page() noexcept { return detail::stand_in_storage + kPresenceWords; }
inline Directory stand_in_directory() noexcept { return const_cast<Directory>(detail::stand_in_directory.data()); }

inline std::uint8_t& presence(Word* page, std::uint64_t block_in_page) noexcept {
  return reinterpret_cast<std::uint8_t*>(page)[-1 - static_cast<std::ptrdiff_t>(block_in_page)];
}
// The presence byte of the block of `position` (1 when its digest is in the page).
inline std::uint64_t present(const Word* page, std::uint64_t position) noexcept {
  return reinterpret_cast<const std::uint8_t*>(page)[-1 - static_cast<std::ptrdiff_t>((position >> 8) & 0xff)];
}

// The decision bit of `position`: bit k of the page's digest bytes for position k of the page,
// read a word at a time where words are little-endian.
inline std::uint64_t decision(const Word* page, std::uint64_t position) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return (page[(position >> 6) & 0x3ff] >> (position & 63)) & 1;
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(page);
    return (bytes[(position >> 3) & 0x1fff] >> (position & 7)) & 1;
  }
}

// The decision bit of `position` in its block's source digest, read as `decision` does.
inline std::uint64_t block_decision(const Word* digest, std::uint64_t position) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return (digest[(position >> 6) & 3] >> (position & 63)) & 1;
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(digest);
    return (bytes[(position >> 3) & 31] >> (position & 7)) & 1;
  }
}

// The words of a page: the last page of a round holds only the blocks that exist.
struct PageSize {
  std::uint64_t blocks;
  std::size_t presence_words, words;
};
inline PageSize page_size(std::uint64_t index_count, std::uint64_t page_index) noexcept {
  const std::uint64_t blocks = std::min<std::uint64_t>(256, ((index_count + 255) >> 8) - (page_index << 8));
  const auto presence_words = static_cast<std::size_t>((blocks + 7) / 8);
  return {blocks, presence_words, presence_words + static_cast<std::size_t>(blocks) * 4};
}
inline constexpr PageSize kWholePage{256, kPresenceWords, kPageWords};
// A whole page's words, on a cache line.
struct alignas(64) PageBuffer {
  Word words[kPageWords];
  Word* digests() noexcept { return words + kPresenceWords; }
};

// The pages made so far and the slot tables through which rounds find them: one slot per page of
// each round (Single and Flat), or one slot per directory of each round (Tree), every slot on the
// stand-ins until its page or directory is made. Pages are made one by one, zeroed, or all of a
// run at once in one zeroed block (`make_run`), where a caller lays out every page it can need.
// Allocation failures throw std::bad_alloc; a failed call leaves the store as it was.
class PageStore {
 public:
  // Makes the slot tables for `round_slots` rounds of n positions, laid out as page_layout(n). With
  // n below 2^32 a round has at most 2^16 pages, so page indices below are sizes.
  void make_slots(std::uint32_t n, std::size_t round_slots);
  bool has_slots() const noexcept { return has_slots_; }
  PageLayout layout() const noexcept { return layout_; }
  // Round slot r's page slots (Single and Flat) or directory slots (Tree), once made.
  Word** page_slots(std::size_t r) noexcept { return page_slots_.data() + r * per_round_; }
  Directory* directory_slots(std::size_t r) noexcept { return directory_slots_.data() + r * per_round_; }

  // The page of `page_index` in round slot r, or null while it is a stand-in.
  Word* made_page(std::size_t r, std::uint64_t page_index) const noexcept {
    Word* page = layout_ == PageLayout::Tree
                     ? directory_slots_[r * per_round_ + to_size(page_index >> 8)][page_index & 0xff]
                     : page_slots_[r * per_round_ + (layout_ == PageLayout::Flat ? to_size(page_index) : 0)];
    return page == stand_in_page() ? nullptr : page;
  }
  // The page of `page_index` in round slot r, made zeroed with `size` (and its directory) while it
  // is a stand-in.
  Word* page(std::size_t r, std::uint64_t page_index, const PageSize& size);

  // `pages` whole pages one after another (kPageWords apart) in one zeroed block, for the caller
  // to put in slots; the pointer is to the first page's digests. One run per store.
  Word* make_run(std::uint64_t pages);

  // Round slot r as a lockstep pass sees it (no page offsets).
  LockstepRound lockstep_round(std::size_t r, std::uint64_t pivot, std::uint64_t n, bool checked) const noexcept {
    const void* slots = layout_ == PageLayout::Tree ? static_cast<const void*>(directory_slots_.data() + r * per_round_)
                                                    : static_cast<const void*>(page_slots_.data() + r * per_round_);
    return {static_cast<std::uint32_t>(pivot),
            static_cast<std::uint32_t>(n),
            static_cast<int>(layout_),
            checked,
            slots,
            nullptr,
            nullptr,
            0};
  }

  std::size_t bytes() const noexcept {
    return page_slots_.capacity() * sizeof(Word*) + directory_slots_.capacity() * sizeof(Directory) +
           directories_.capacity() * sizeof(directories_[0]) + pages_.capacity() * sizeof(pages_[0]) + made_bytes_;
  }

 private:
  // The block of make_run, freed with the store.
  struct Run {
    void* mapping = nullptr;
    std::size_t mapped = 0;
    Run() = default;
    Run(Run&& other) noexcept
        : mapping(std::exchange(other.mapping, nullptr)), mapped(std::exchange(other.mapped, 0)) {}
    Run& operator=(Run&& other) noexcept {
      std::swap(mapping, other.mapping);
      std::swap(mapped, other.mapped);
      return *this;
    }
    ~Run();
  };
  bool has_slots_ = false;
  PageLayout layout_ = PageLayout::Single;
  std::size_t per_round_ = 0;
  std::vector<Word*> page_slots_;
  std::vector<Directory> directory_slots_;
  std::vector<std::unique_ptr<Word*[]>> directories_;
  std::vector<std::unique_ptr<Word[]>> pages_;
  Run run_;
  std::size_t made_bytes_ = 0;  // pages, directories and the run
};

}  // namespace cs::shuffle
