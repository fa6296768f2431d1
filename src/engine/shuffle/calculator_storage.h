// Where the calculator keeps the source digests it has computed: a hash table while they are few
// and scattered, then pages of 256 blocks found through per-round page (or directory) slots.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// How a round finds the page of a position: the round's one page (index counts up to 2^16), a flat
// table of up to 256 page slots (up to 2^24), or a table of up to 256 directories of 256 page slots
// each.
enum class PageLayout : std::uint8_t { Single, Flat, Tree };

inline PageLayout page_layout(std::uint32_t index_count) noexcept {
  return index_count <= (1u << 16)   ? PageLayout::Single
         : index_count <= (1u << 24) ? PageLayout::Flat
                                     : PageLayout::Tree;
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

// Source digests of blocks whose page is not made yet, keyed by (round slot, block), with how many
// of each page's digests it holds: about 55 to 120 bytes a digest where a page costs 8 KB. Open
// addressing with linear probing and no tombstones; each of the two tables is at most three
// quarters full, and both are freed once the last digest has moved into a page.
class DigestTable {
 public:
  // The least capacity of either table.
  static constexpr std::uint64_t kAtLeast = 64;

  // Makes both tables with room for `capacity` entries (a power of two at least kAtLeast).
  void reserve(std::uint64_t capacity);

  // The digest of `block` in round slot `round_slot`, or null when the table does not hold it.
  const Word* find(std::uint32_t round_slot, std::uint64_t block) const noexcept {
    if (!keys_) return nullptr;
    const std::uint64_t key = key_of(round_slot, block);
    for (std::uint64_t at = home(key, shift_); keys_[at] != 0; at = (at + 1) & mask()) {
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
  static std::uint64_t home(std::uint64_t key, std::uint32_t shift) noexcept {
    return (key * kHashMultiplier) >> shift;
  }
  std::uint64_t capacity() const noexcept { return std::uint64_t{1} << (64 - shift_); }
  std::uint64_t mask() const noexcept { return capacity() - 1; }
  std::uint64_t counts_capacity() const noexcept { return std::uint64_t{1} << (64 - counts_shift_); }
  std::uint64_t counts_mask() const noexcept { return counts_capacity() - 1; }

  void resize(std::uint64_t capacity);
  void resize_counts(std::uint64_t capacity);
  void erase(std::uint64_t at);
  std::uint64_t count_at(std::uint32_t key) const noexcept;

  std::uint32_t count_ = 0;
  std::uint32_t shift_ = 64;               // 64 - log2 of the capacity
  std::unique_ptr<std::uint64_t[]> keys_;  // 0 when free, else key_of(slot, block)
  std::unique_ptr<Word[]> digests_;        // 4 words per entry
  // Entries page_key << 8 | count, 0 when free; a page's entry goes when the page is made.
  std::uint32_t counts_count_ = 0;
  std::uint32_t counts_shift_ = 64;
  std::unique_ptr<std::uint32_t[]> counts_;
};

// The pages made so far and the slot tables through which rounds find them: one slot per page of
// each round (Single and Flat), or one slot per directory of each round (Tree), every slot on the
// stand-ins until its page or directory is made.
class PageStore {
 public:
  // Makes the slot tables for `round_slots` rounds of `pages_per_round` pages.
  void make_slots(PageLayout layout, std::size_t round_slots, std::uint64_t pages_per_round);
  bool has_slots() const noexcept { return has_slots_; }
  // Round slot r's page slots (Single and Flat) or directory slots (Tree), once made.
  Word** page_slots(std::size_t r) noexcept { return page_slots_.data() + r * per_round_; }
  Directory* directory_slots(std::size_t r) noexcept { return directory_slots_.data() + r * per_round_; }

  // A new directory, every slot on the stand-in page.
  Directory new_directory();
  // A new zeroed page of this size; the pointer is to its digests.
  Word* new_page(const PageSize& size);

  std::size_t bytes() const noexcept {
    return page_slots_.capacity() * sizeof(Word*) + directory_slots_.capacity() * sizeof(Directory) +
           directories_.capacity() * sizeof(directories_[0]) + pages_.capacity() * sizeof(pages_[0]) + made_bytes_;
  }

 private:
  bool has_slots_ = false;
  std::size_t per_round_ = 0;
  std::vector<Word*> page_slots_;
  std::vector<Directory> directory_slots_;
  std::vector<std::unique_ptr<Word*[]>> directories_;
  std::vector<std::unique_ptr<Word[]>> pages_;
  std::size_t made_bytes_ = 0;  // pages and directories
};

}  // namespace cs::shuffle
