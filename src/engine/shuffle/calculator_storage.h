// Where the calculator keeps the source digests it has computed while they are few and scattered:
// a hash table, before they move into the pages of the page store (pages.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/shuffle/pages.h"
#include "engine/size.h"

namespace cs::shuffle {

// Source digests of blocks whose page is not made yet, keyed by (round slot, block), with how many
// of each page's digests it holds: about 55 to 120 bytes a digest where a page costs 8 KB. Open
// addressing with linear probing and no tombstones; each of the two tables is at most three
// quarters full, and both are freed once the last digest has moved into a page.
//
// Measured in its place for lists up to 2^20 (warm getMany of 64 indices at 2^20, 90 rounds, where
// the table's look-ups are nearly all of the time; ns per round per index, medians of 3, two or three
// interleaved runs, Jan 2027, `./build/bench/cs_bench --benchmark_filter='many_warm/1048576/64/0'`):
// per (round slot, page) a 256-bit presence bitmap, set bits counted below a block for its slot in
// the page's packed digests. With the bitmaps in one array beside the digests' pointers:
// 3.95-4.03 against the table's 2.32-2.42, as baseline x86-64 has no POPCNT and std::popcount is
// a dozen instructions; with POPCNT forced, 2.35-2.41 against 2.24-2.33. Each (round slot, page)
// also costs 48 bytes, 69 KB at 2^20 and 90 rounds before any digest, past the bound of a single
// query's caches (compute_shuffled_index_test.cpp). Both look-ups seem to wait on the digest's line;
// splitting a pass into key probes and then bit reads, with prefetches between, was slower
// too (2.81-2.85).
class DigestTable {
 public:
  // The least capacity of either table.
  static constexpr std::uint64_t kAtLeast = 64;

  // Makes both tables with room for `capacity` entries (a power of two at least kAtLeast).
  void reserve(std::uint64_t capacity);
  // Whether each table of `capacity` entries is a block that sizes of type `Size` can give (the
  // digests are the larger block of the digest table); a table that is not is refused with
  // std::bad_alloc before anything changes, as a failed allocation is.
  template <class Size = std::size_t>
  static constexpr bool digests_fit(std::uint64_t capacity) noexcept {
    return block_fits<Size>(capacity, 4 * sizeof(Word));
  }
  template <class Size = std::size_t>
  static constexpr bool counts_fit(std::uint64_t capacity) noexcept {
    return block_fits<Size>(capacity, sizeof(std::uint32_t));
  }

  // The digest of `block` in round slot `round_slot`, or null when the table does not hold it.
  const Word* find(std::uint32_t round_slot, std::uint64_t block) const noexcept {
    if (!keys_) return nullptr;
    const std::uint64_t key = key_of(round_slot, block);
    for (std::size_t at = home(key, shift_); keys_[at] != 0; at = (at + 1) & mask()) {
      if (keys_[at] == key) return digests_.get() + at * 4;
    }
    return nullptr;
  }
  bool empty() const noexcept { return count_ == 0; }
  // `find` with the table's fields read once, for passes of many look-ups whose stores of 32-bit
  // positions the compiler cannot tell apart from those fields; valid until the table changes.
  struct Finder {
    const std::uint64_t* keys;
    const Word* digests;
    std::uint64_t mask;
    std::uint32_t shift;
    const Word* find(std::uint32_t round_slot, std::uint64_t block) const noexcept {
      if (keys == nullptr) return nullptr;
      const std::uint64_t key = key_of(round_slot, block);
      for (std::uint64_t at = home(key, shift); keys[at] != 0; at = (at + 1) & mask) {
        if (keys[at] == key) return digests + at * 4;
      }
      return nullptr;
    }
  };
  Finder finder() const noexcept { return {keys_.get(), digests_.get(), keys_ ? mask() : 0, shift_}; }
  // Room for the digest of a block the table does not hold, counted for its page; the caller
  // writes the 4 words.
  Word* insert(std::uint32_t round_slot, std::uint64_t block);
  // How many digests of page `page_index` of round slot `round_slot` the table holds.
  std::uint32_t count(std::uint32_t round_slot, std::uint64_t page_index) const noexcept;
  // Moves the digest of `block` into `into` (4 words) and out of the table; false, changing
  // nothing, when the table does not hold it.
  bool take(std::uint32_t round_slot, std::uint64_t block, Word* into);
  // After a page's digests moved out: drops its count, then frees both tables once empty or halves
  // one that is under an eighth full, so that what pages took over is given back.
  void page_made(std::uint32_t round_slot, std::uint64_t page_index);

  std::size_t bytes() const noexcept {
    return (keys_ ? capacity() * (sizeof(std::uint64_t) + 4 * sizeof(Word)) : 0) +
           (counts_ ? counts_capacity() * sizeof(std::uint32_t) : 0);
  }

 private:
  static constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15;
  // 0 marks a free entry.
  static std::uint64_t key_of(std::uint32_t round_slot, std::uint64_t block) noexcept {
    return 1 + (std::uint64_t{round_slot} << 24 | block);
  }
  static std::uint32_t page_key(std::uint32_t round_slot, std::uint64_t page_index) noexcept {
    return static_cast<std::uint32_t>(round_slot << 16 | page_index);
  }
  // Below the table's capacity, 2^(64 - shift): a size, as the capacities below are, since the
  // table exists and resize or resize_counts checked its block.
  static std::size_t home(std::uint64_t key, std::uint32_t shift) noexcept {
    return to_size((key * kHashMultiplier) >> shift);
  }
  std::size_t capacity() const noexcept { return to_size(std::uint64_t{1} << (64 - shift_)); }
  std::size_t mask() const noexcept { return capacity() - 1; }
  std::size_t counts_capacity() const noexcept { return to_size(std::uint64_t{1} << (64 - counts_shift_)); }
  std::size_t counts_mask() const noexcept { return counts_capacity() - 1; }

  void resize(std::uint64_t capacity);
  void resize_counts(std::uint64_t capacity);
  void erase(std::size_t at);
  std::size_t count_at(std::uint32_t key) const noexcept;

  std::uint32_t count_ = 0;
  std::uint32_t shift_ = 64;               // 64 - log2 of the capacity
  std::unique_ptr<std::uint64_t[]> keys_;  // 0 when free, else key_of(slot, block)
  std::unique_ptr<Word[]> digests_;        // 4 words per entry
  // Entries page_key << 8 | count, 0 when free; a page's entry goes when the page is made.
  std::uint32_t counts_count_ = 0;
  std::uint32_t counts_shift_ = 64;
  std::unique_ptr<std::uint32_t[]> counts_;
};

}  // namespace cs::shuffle
