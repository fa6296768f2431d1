#include "engine/shuffle/compute_shuffled_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/shuffle/lockstep.h"

namespace cs {
namespace {

using Page = std::uint64_t;

// A page is the source digests of up to 256 consecutive position blocks of one round (65,536
// positions; position k of the page is bit k of its digest bytes), preceded by one presence byte
// per block, stored downwards: the byte of block k sits k + 1 bytes below the digests. A page
// pointer points at the digests.
constexpr std::size_t kPresenceWords = 256 / 8;
constexpr std::size_t kDigestWords = 256 * 4;

// Read-only stand-ins for pages and directories not made yet: everything reads as absent, and
// reading them is always safe, so a lookup never tests for null.
alignas(64) Page empty_storage[kPresenceWords + kDigestWords] = {};
Page* const empty_page = empty_storage + kPresenceWords;
constinit std::array<Page*, 256> empty_dir = [] {
  std::array<Page*, 256> dir{};
  for (Page*& slot : dir) slot = empty_storage + kPresenceWords;
  return dir;
}();

inline std::uint8_t& presence(Page* page, std::uint64_t block_in_page) noexcept {
  return reinterpret_cast<std::uint8_t*>(page)[-1 - static_cast<std::ptrdiff_t>(block_in_page)];
}
inline std::uint64_t present(const Page* page, std::uint64_t position) noexcept {
  return reinterpret_cast<const std::uint8_t*>(page)[-1 - static_cast<std::ptrdiff_t>((position >> 8) & 0xff)];
}

// The decision bit of `position`: bit k of the page's digest bytes for position k of the page,
// read a word at a time where words are little-endian.
inline std::uint64_t decision(const Page* page, std::uint64_t position) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return (page[(position >> 6) & 0x3ff] >> (position & 63)) & 1;
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(page);
    return (bytes[(position >> 3) & 0x1fff] >> (position & 7)) & 1;
  }
}

// The decision bit of `position` in its block's source digest, read as `decision` does.
inline std::uint64_t block_decision(const Page* digest, std::uint64_t position) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return (digest[(position >> 6) & 3] >> (position & 63)) & 1;
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(digest);
    return (bytes[(position >> 3) & 31] >> (position & 7)) & 1;
  }
}

// `bit` (0 or 1) ? if_set : if_clear, without a branch: no predictor can guess decision bits.
inline std::uint64_t select(std::uint64_t bit, std::uint64_t if_set, std::uint64_t if_clear) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_expect_with_probability(bit != 0, 1, 0.5) ? if_set : if_clear;
#else
  return if_clear ^ ((if_set ^ if_clear) & (0 - bit));
#endif
}

// (pivot + n - x) mod n for pivot, x < n, exact in 64 bits and without a division.
inline std::uint64_t flip_of(std::uint64_t pivot, std::uint64_t n, std::uint64_t x) noexcept {
  return x <= pivot ? pivot - x : pivot + n - x;
}

// flip_of without a branch, for loops over many positions whose sides no predictor can guess.
inline std::uint64_t flip_of_masked(std::uint64_t pivot, std::uint64_t n, std::uint64_t x) noexcept {
  return pivot - x + (n & (0 - static_cast<std::uint64_t>(x > pivot)));
}

// The warm path reads ahead: one step resolves kDepth rounds by reading the decision bits of all
// 2^kDepth - 1 positions those rounds could see at once, then following the path taken, so the
// chain of dependent memory reads is one per step rather than one per round. Two rounds per step
// suit caches that sit near the core; three pay off once the digests queries read (about
// rounds x index_count / 16 bytes) move out to the larger caches. Crossover measured on x86-64.
constexpr std::uint32_t kShallowUpTo = 16384;

// A page costs about 8 KB (33 bytes a block) however few of its digests are computed, while the
// hash table costs about 55 to 120 bytes a digest, its counts included: digests stay in the table
// until a page's share of them would fill a quarter of the page's bytes (kPageCost: 66 of 256
// blocks), or until they are all the blocks of the page that queries can need. So the caches stay
// within a small factor of the 32 bytes a digest, wherever the queries fall and whatever the index
// count. Calculators whose queries can need fewer than 4 x kSparseAtLeast digests in all make
// pages from the start.
constexpr std::uint64_t kSparseAtLeast = 256;
constexpr std::uint64_t kTableAtLeast = 64;
constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15;
// The table's counts hold up to the largest threshold in 8 bits.
static_assert((kPresenceWords + kDigestWords) * sizeof(Page) / (32 * ComputeShuffledIndex::kPageCost) + 1 < 256);

// The blocks whose digests queries can need in a round with this pivot: the larger position of a
// pair lies in [ceil(pivot / 2), pivot] or in [ceil((pivot + n) / 2), n - 1]. The second range is
// empty when high_first > high_last.
struct NeededBlocks {
  std::uint64_t low_first, low_last, high_first, high_last;
};
NeededBlocks needed_blocks(std::uint64_t pivot, std::uint64_t n) noexcept {
  NeededBlocks b{(pivot + 1) >> 9, pivot >> 8, 1, 0};
  if (pivot + 1 < n) {
    b.high_first = std::max((pivot + n + 1) >> 9, b.low_last + 1);
    b.high_last = (n - 1) >> 8;
  }
  return b;
}

// How many of the blocks first..last lie in from..to (0 when either range is empty).
std::uint64_t overlap(std::uint64_t first, std::uint64_t last, std::uint64_t from, std::uint64_t to) noexcept {
  const std::uint64_t lo = std::max(first, from), hi = std::min(last, to);
  return lo <= hi ? hi - lo + 1 : 0;
}

// How many blocks queries can need in a round with this pivot.
std::uint64_t needed_count(std::uint64_t pivot, std::uint64_t n) noexcept {
  const NeededBlocks b = needed_blocks(pivot, n);
  return overlap(b.low_first, b.low_last, 0, ~std::uint64_t{0}) + overlap(b.high_first, b.high_last, 0, ~std::uint64_t{0});
}

// The words of a page: the last page of a round holds only the blocks that exist.
struct PageSize {
  std::uint64_t blocks;
  std::size_t presence_words, words;
};
PageSize page_size(std::uint64_t index_count, std::uint64_t page_index) noexcept {
  const std::uint64_t blocks = std::min<std::uint64_t>(256, ((index_count + 255) >> 8) - (page_index << 8));
  const std::size_t presence_words = (blocks + 7) / 8;
  return {blocks, presence_words, presence_words + blocks * 4};
}

Error out_of_range(std::uint32_t index, std::uint32_t index_count) {
  return Error(Status::InvalidArg, "Index " + std::to_string(index) + " is out of range: the index count is " +
                                       std::to_string(index_count));
}

}  // namespace

Result<ComputeShuffledIndex> ComputeShuffledIndex::create(std::span<const std::uint8_t> seed,
                                                          std::uint32_t index_count, std::uint32_t rounds,
                                                          std::uint32_t page_cost) {
  if (seed.size() != shuffle::kSeedLength) {
    return Error(Status::GenericFailure, "Shuffling seed must be 32 bytes long");
  }
  return ComputeShuffledIndex(seed.data(), index_count, rounds, std::max(page_cost, kPageCost));
}

ComputeShuffledIndex::ComputeShuffledIndex(const std::uint8_t* seed, std::uint32_t index_count,
                                           std::uint32_t rounds, std::uint32_t page_cost)
    : index_count_(index_count),
      rounds_(rounds),
      layout_(index_count <= (1u << 16) ? Layout::Single
              : index_count <= (1u << 24) ? Layout::Flat
                                          : Layout::Tree),
      pivot_input_(seed),
      source_input_(seed),
      compress_(hash::compress_fn()),
      page_cost_(page_cost) {}

ComputeShuffledIndex::~ComputeShuffledIndex() = default;

void ComputeShuffledIndex::prepare_rounds() {
  const std::uint32_t slots = std::min<std::uint32_t>(rounds_, 256);
  std::vector<Round> state(slots);
  const std::uint64_t n = index_count_;
  std::uint64_t missing = 0;
  for (std::uint32_t r = 0; r < slots; ++r) {
    const std::uint64_t pivot = pivot_input_.pivot(compress_, r, index_count_);
    state[r].pivot = pivot;
    const NeededBlocks b = needed_blocks(pivot, n);
    const std::uint64_t blocks = overlap(b.low_first, b.low_last, 0, ~std::uint64_t{0}) +
                                 overlap(b.high_first, b.high_last, 0, ~std::uint64_t{0});
    state[r].missing = static_cast<std::uint32_t>(blocks);
    missing += blocks;
  }
  digests_ += slots;
  missing_ = missing;
  rounds_state_ = std::move(state);

  if (missing / 4 < kSparseAtLeast) {
    eager_pages_ = true;
    make_tables();
    return;
  }
  // Room for the first query without growing, at most half full.
  const std::uint64_t capacity = std::max(kTableAtLeast, std::bit_ceil(std::uint64_t{2} * slots));
  resize_table(capacity);
  resize_counts(capacity);
}

// Makes the page tables, every slot on the stand-ins: at most 256 round slots of 256 entries.
void ComputeShuffledIndex::make_tables() {
  const std::size_t slots = rounds_state_.size();
  const std::uint64_t pages = std::max<std::uint64_t>(1, (std::uint64_t{index_count_} + 0xffff) >> 16);
  if (layout_ == Layout::Tree) {
    const std::size_t dirs = (pages + 255) >> 8;
    dir_slots_.assign(slots * dirs, empty_dir.data());
    for (std::size_t r = 0; r < slots; ++r) rounds_state_[r].pages2 = dir_slots_.data() + r * dirs;
  } else {
    page_slots_.assign(slots * pages, empty_page);
    for (std::size_t r = 0; r < slots; ++r) rounds_state_[r].pages = page_slots_.data() + r * pages;
  }
  dense_ = true;
}

// Rehashes the table into `capacity` entries (a power of two at least kTableAtLeast).
void ComputeShuffledIndex::resize_table(std::uint64_t capacity) {
  const std::uint64_t old_capacity = table_keys_ ? std::uint64_t{1} << (64 - table_shift_) : 0;
  const std::uint32_t shift = 64 - std::countr_zero(capacity);
  const std::uint64_t mask = capacity - 1;
  auto keys = std::make_unique<std::uint64_t[]>(capacity);
  std::unique_ptr<Page[]> digests(new Page[capacity * 4]);
  for (std::uint64_t from = 0; from < old_capacity; ++from) {
    const std::uint64_t key = table_keys_[from];
    if (key == 0) continue;
    std::uint64_t at = (key * kHashMultiplier) >> shift;
    while (keys[at] != 0) at = (at + 1) & mask;
    keys[at] = key;
    std::copy_n(table_digests_.get() + from * 4, 4, digests.get() + at * 4);
  }
  table_keys_ = std::move(keys);
  table_digests_ = std::move(digests);
  table_shift_ = shift;
}

// Takes entry `at` out of the table, moving later entries of its run back so that every key stays
// reachable from its home slot without tombstones.
void ComputeShuffledIndex::erase_from_table(std::uint64_t at) {
  const std::uint64_t mask = (std::uint64_t{1} << (64 - table_shift_)) - 1;
  std::uint64_t hole = at;
  for (std::uint64_t next = (hole + 1) & mask; table_keys_[next] != 0; next = (next + 1) & mask) {
    const std::uint64_t home = (table_keys_[next] * kHashMultiplier) >> table_shift_;
    // The entry may fill the hole when the hole lies between its home and where it sits.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      table_keys_[hole] = table_keys_[next];
      std::copy_n(table_digests_.get() + next * 4, 4, table_digests_.get() + hole * 4);
      hole = next;
    }
  }
  table_keys_[hole] = 0;
  --table_count_;
}

void ComputeShuffledIndex::resize_counts(std::uint64_t capacity) {
  const std::uint64_t old_capacity = counts_ ? std::uint64_t{1} << (64 - counts_shift_) : 0;
  const std::uint32_t shift = 64 - std::countr_zero(capacity);
  const std::uint64_t mask = capacity - 1;
  auto counts = std::make_unique<std::uint32_t[]>(capacity);
  for (std::uint64_t from = 0; from < old_capacity; ++from) {
    const std::uint32_t entry = counts_[from];
    if (entry == 0) continue;
    std::uint64_t at = (std::uint64_t{entry >> 8} * kHashMultiplier) >> shift;
    while (counts[at] != 0) at = (at + 1) & mask;
    counts[at] = entry;
  }
  counts_ = std::move(counts);
  counts_shift_ = shift;
}

// The slot of a page's count: its entry, or the free slot where it would go.
std::uint64_t ComputeShuffledIndex::count_at(std::uint32_t page_key) const noexcept {
  const std::uint64_t mask = (std::uint64_t{1} << (64 - counts_shift_)) - 1;
  std::uint64_t at = (std::uint64_t{page_key} * kHashMultiplier) >> counts_shift_;
  while (counts_[at] != 0 && counts_[at] >> 8 != page_key) at = (at + 1) & mask;
  return at;
}

// After digests moved out of the table: frees both tables once empty, or halves one that is
// under an eighth full, so that what pages took over is given back.
void ComputeShuffledIndex::shrink_sparse() {
  if (table_count_ == 0) {
    table_keys_.reset();
    table_digests_.reset();
    table_shift_ = 64;
    counts_.reset();
    counts_count_ = 0;
    counts_shift_ = 64;
    return;
  }
  const std::uint64_t capacity = std::uint64_t{1} << (64 - table_shift_);
  if (capacity > kTableAtLeast && 8 * std::uint64_t{table_count_} < capacity) resize_table(capacity / 2);
  const std::uint64_t counts_capacity = std::uint64_t{1} << (64 - counts_shift_);
  if (counts_capacity > kTableAtLeast && 8 * std::uint64_t{counts_count_} < counts_capacity) {
    resize_counts(counts_capacity / 2);
  }
}

// The page of `page_index` in a round, or null while it is a stand-in.
Page* ComputeShuffledIndex::made_page(std::uint32_t round_slot, std::uint64_t page_index) const noexcept {
  const Round& round = rounds_state_[round_slot];
  Page* page = layout_ == Layout::Tree ? round.pages2[page_index >> 8][page_index & 0xff]
                                       : round.pages[layout_ == Layout::Flat ? page_index : 0];
  return page == empty_page ? nullptr : page;
}

// How many of a page's digests the table gathers before the page is made: a quarter of the page's
// bytes in digests, or every block of the page that queries can need if there are fewer.
std::uint32_t ComputeShuffledIndex::page_threshold(std::uint32_t round_slot, std::uint64_t page_index) const noexcept {
  const NeededBlocks b = needed_blocks(rounds_state_[round_slot].pivot, index_count_);
  const std::uint64_t first = page_index << 8, last = first + 255;
  const std::uint64_t needed =
      overlap(b.low_first, b.low_last, first, last) + overlap(b.high_first, b.high_last, first, last);
  const std::uint64_t bytes = page_size(index_count_, page_index).words * sizeof(Page);
  const std::uint64_t worth = (bytes + std::uint64_t{32} * page_cost_ - 1) / (std::uint64_t{32} * page_cost_);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(needed, worth)));
}

// Makes the page of `page_index` in a round (with the page tables and its directory, if needed)
// and moves the table's `in_table` digests of it in.
Page* ComputeShuffledIndex::make_page(std::uint32_t round_slot, std::uint64_t page_index, std::uint32_t in_table) {
  if (!dense_) make_tables();
  Round& round = rounds_state_[round_slot];
  Page** slot;
  if (layout_ == Layout::Tree) {
    Page**& dir = round.pages2[page_index >> 8];
    if (dir == empty_dir.data()) {
      auto made = std::make_unique<Page*[]>(256);
      std::fill_n(made.get(), 256, empty_page);
      owned_dirs_.push_back(std::move(made));
      dir = owned_dirs_.back().get();
      made_bytes_ += 256 * sizeof(Page*);
    }
    slot = &dir[page_index & 0xff];
  } else {
    slot = &round.pages[layout_ == Layout::Flat ? page_index : 0];
  }
  const PageSize size = page_size(index_count_, page_index);
  // Zeroed throughout: the read-ahead walk loads decision bits of slots it may then discard.
  owned_pages_.push_back(std::make_unique<Page[]>(size.words));
  Page* page = owned_pages_.back().get() + size.presence_words;
  *slot = page;
  made_bytes_ += size.words * sizeof(Page);
  if (in_table == 0) return page;

  // Only blocks queries can need are ever in the table.
  const NeededBlocks b = needed_blocks(round.pivot, index_count_);
  const std::uint64_t first = page_index << 8, last = first + size.blocks - 1;
  const std::uint64_t mask = (std::uint64_t{1} << (64 - table_shift_)) - 1;
  for (const auto& [from, to] : {std::pair{b.low_first, b.low_last}, std::pair{b.high_first, b.high_last}}) {
    for (std::uint64_t block = std::max(from, first); block <= std::min(to, last) && in_table != 0; ++block) {
      const std::uint64_t key = 1 + (std::uint64_t{round_slot} << 24 | block);
      std::uint64_t at = (key * kHashMultiplier) >> table_shift_;
      while (table_keys_[at] != 0 && table_keys_[at] != key) at = (at + 1) & mask;
      if (table_keys_[at] == 0) continue;
      std::copy_n(table_digests_.get() + at * 4, 4, page + (block & 0xff) * 4);
      presence(page, block & 0xff) = 1;
      --round.missing;
      --missing_;
      erase_from_table(at);
      --in_table;
    }
  }
  // The page's count goes, moving later counts of its run back as the table does.
  const std::uint64_t counts_mask = (std::uint64_t{1} << (64 - counts_shift_)) - 1;
  std::uint64_t hole = count_at(static_cast<std::uint32_t>(round_slot << 16 | page_index));
  for (std::uint64_t next = (hole + 1) & counts_mask; counts_[next] != 0; next = (next + 1) & counts_mask) {
    const std::uint64_t home = (std::uint64_t{counts_[next] >> 8} * kHashMultiplier) >> counts_shift_;
    if (((next - home) & counts_mask) >= ((next - hole) & counts_mask)) {
      counts_[hole] = counts_[next];
      hole = next;
    }
  }
  counts_[hole] = 0;
  --counts_count_;
  shrink_sparse();
  return page;
}

// The source digest of `block` in a round, computed if absent: in its page if the page is made,
// else in the table, or in a page made now if the table then holds enough of that page.
const Page* ComputeShuffledIndex::digest_of(std::uint32_t round_slot, std::uint64_t block) {
  const std::uint64_t page_index = block >> 8;
  Page* page = dense_ ? made_page(round_slot, page_index) : nullptr;
  if (page == nullptr && eager_pages_) page = make_page(round_slot, page_index, 0);
  if (page == nullptr && table_keys_) {
    const std::uint64_t key = 1 + (std::uint64_t{round_slot} << 24 | block);
    const std::uint64_t mask = (std::uint64_t{1} << (64 - table_shift_)) - 1;
    for (std::uint64_t at = (key * kHashMultiplier) >> table_shift_; table_keys_[at] != 0; at = (at + 1) & mask) {
      if (table_keys_[at] == key) return table_digests_.get() + at * 4;
    }
  }
  if (page == nullptr) {
    const auto page_key = static_cast<std::uint32_t>(round_slot << 16 | page_index);
    const std::uint32_t in_table = counts_ ? counts_[count_at(page_key)] & 0xff : 0;
    if (in_table + 1 >= page_threshold(round_slot, page_index)) {
      page = make_page(round_slot, page_index, in_table);
    } else {
      // Into the table, each table at most three quarters full.
      if (!table_keys_) {
        resize_table(kTableAtLeast);
      } else if (4 * (std::uint64_t{table_count_} + 1) > 3 * (std::uint64_t{1} << (64 - table_shift_))) {
        resize_table(std::uint64_t{2} << (64 - table_shift_));
      }
      if (!counts_) {
        resize_counts(kTableAtLeast);
      } else if (4 * (std::uint64_t{counts_count_} + 1) > 3 * (std::uint64_t{1} << (64 - counts_shift_))) {
        resize_counts(std::uint64_t{2} << (64 - counts_shift_));
      }
      const std::uint64_t key = 1 + (std::uint64_t{round_slot} << 24 | block);
      const std::uint64_t mask = (std::uint64_t{1} << (64 - table_shift_)) - 1;
      std::uint64_t at = (key * kHashMultiplier) >> table_shift_;
      while (table_keys_[at] != 0) at = (at + 1) & mask;
      Page* digest = table_digests_.get() + at * 4;
      source_input_.set_round(round_slot);
      source_input_.digest(compress_, static_cast<std::uint32_t>(block), reinterpret_cast<std::uint8_t*>(digest));
      table_keys_[at] = key;
      ++table_count_;
      ++digests_;
      std::uint32_t& count = counts_[count_at(page_key)];
      if (count == 0) {
        count = page_key << 8;
        ++counts_count_;
      }
      ++count;
      return digest;
    }
  }
  Page* digest = page + (block & 0xff) * 4;
  std::uint8_t& have = presence(page, block & 0xff);
  if (!have) {
    source_input_.set_round(round_slot);
    source_input_.digest(compress_, static_cast<std::uint32_t>(block), reinterpret_cast<std::uint8_t*>(digest));
    ++digests_;
    have = 1;
    --rounds_state_[round_slot].missing;
    --missing_;
  }
  return digest;
}

std::uint64_t ComputeShuffledIndex::walk_sparse(std::uint64_t x) {
  const std::uint64_t n = index_count_;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const std::uint32_t slot = r & 0xff;
    const std::uint64_t flip = flip_of(rounds_state_[slot].pivot, n, x);
    const std::uint64_t position = std::max(x, flip);
    x = select(block_decision(digest_of(slot, position >> 8), position), flip, x);
    // The first page made: the rest of the walk reads pages where they are made.
    if (dense_) [[unlikely]] return walk_dense(x, r + 1);
  }
  return x;
}

template <ComputeShuffledIndex::Layout L>
inline const Page* ComputeShuffledIndex::page_of(const Round& round, std::uint64_t position) noexcept {
  if constexpr (L == Layout::Single) {
    return round.pages[0];
  } else if constexpr (L == Layout::Flat) {
    return round.pages[position >> 16];
  } else {
    return round.pages2[position >> 24][(position >> 16) & 0xff];
  }
}

template <ComputeShuffledIndex::Layout L, int kDepth>
std::uint64_t ComputeShuffledIndex::walk(std::uint64_t x, std::uint32_t from_round) {
  const std::uint64_t n = index_count_;
  const Round* state = rounds_state_.data();
  const auto one_round = [&](std::uint32_t r, std::uint64_t at) {
    const Round& round = state[r & 0xff];
    const std::uint64_t flip = flip_of(round.pivot, n, at);
    const std::uint64_t position = std::max(at, flip);
    const Page* page = page_of<L>(round, position);
    if (round.missing != 0 && !present(page, position)) [[unlikely]] {
      return select(block_decision(digest_of(r & 0xff, position >> 8), position), flip, at);
    }
    return select(decision(page, position), flip, at);
  };

  // Node m of a complete binary tree of depth kDepth is a position that round r + depth(m) may
  // see: the root is x, and the children of m are its position kept (2m + 1) and flipped (2m + 2).
  // Moves `from` on by kDepth rounds; with presence tests, returns false and leaves it alone when
  // the path taken meets a digest not cached yet.
  constexpr int kNodes = (1 << kDepth) - 1;
  const auto step = [&](std::uint32_t r, std::uint64_t& from, auto checked) {
    constexpr bool kChecked = decltype(checked)::value;
    std::uint64_t at[kNodes], flip[kNodes], bit[kNodes], have[kNodes];
    at[0] = from;
#pragma GCC unroll 64
    for (int m = 0, depth = 0; m < kNodes; ++m) {
      if (m + 1 == (2 << depth)) ++depth;
      const Round& round = state[(r + depth) & 0xff];
      flip[m] = flip_of(round.pivot, n, at[m]);
      const std::uint64_t position = std::max(at[m], flip[m]);
      const Page* page = page_of<L>(round, position);
      bit[m] = decision(page, position);
      if (kChecked) have[m] = present(page, position);
      if (2 * m + 2 < kNodes) {
        at[2 * m + 1] = at[m];
        at[2 * m + 2] = flip[m];
      }
    }
    // Resolved from the leaves up: result[m] is where the rounds from node m on lead, and ok[m]
    // whether every digest on that path is cached (bits read from absent digests only matter
    // when the path taken passes through them).
    std::uint64_t result[kNodes], ok[kNodes];
#pragma GCC unroll 64
    for (int m = kNodes - 1; m >= 0; --m) {
      const bool leaf = 2 * m + 2 >= kNodes;
      result[m] = leaf ? select(bit[m], flip[m], at[m]) : select(bit[m], result[2 * m + 2], result[2 * m + 1]);
      // Plain bit logic, so that the compiler does not fold it and the select above into a branch.
      if (kChecked) ok[m] = have[m] & (leaf ? 1 : (bit[m] & ok[2 * m + 2]) | ((bit[m] ^ 1) & ok[2 * m + 1]));
    }
    if (kChecked && !ok[0]) [[unlikely]] return false;
    from = result[0];
    return true;
  };

  std::uint32_t r = from_round;
  while (rounds_ - r >= kDepth) {
    // Rounds whose every needed digest is cached skip the presence tests.
    std::uint32_t missing = 0;
    for (int depth = 0; depth < kDepth; ++depth) missing |= state[(r + depth) & 0xff].missing;
    if (missing == 0 ? step(r, x, std::false_type{}) : step(r, x, std::true_type{})) {
      r += kDepth;
    } else {
      for (int k = 0; k < kDepth; ++k, ++r) x = one_round(r, x);
    }
  }
  for (; r < rounds_; ++r) x = one_round(r, x);
  return x;
}

template <ComputeShuffledIndex::Layout L>
std::uint64_t ComputeShuffledIndex::walk(std::uint64_t x, std::uint32_t from_round) {
  return index_count_ <= kShallowUpTo ? walk<L, 2>(x, from_round) : walk<L, 3>(x, from_round);
}

std::uint64_t ComputeShuffledIndex::walk_dense(std::uint64_t x, std::uint32_t from_round) {
  switch (layout_) {
    case Layout::Single:
      return walk<Layout::Single>(x, from_round);
    case Layout::Flat:
      return walk<Layout::Flat>(x, from_round);
    case Layout::Tree:
      break;
  }
  return walk<Layout::Tree>(x, from_round);
}

std::uint32_t ComputeShuffledIndex::get(std::uint32_t index) {
  // Outside the list (every index when the count is 0) there is no position to compute: the index
  // comes back as it is, so that no misuse can divide by zero or read past the caches.
  if (rounds_ == 0 || index >= index_count_) return index;
  if (rounds_state_.empty()) prepare_rounds();
  return static_cast<std::uint32_t>(dense_ ? walk_dense(index, 0) : walk_sparse(index));
}

Result<std::uint32_t> ComputeShuffledIndex::get_checked(std::uint32_t index) {
  if (rounds_ != 0 && index >= index_count_) {
    return out_of_range(index, index_count_);
  }
  return get(index);
}

namespace {

// Lockstep walks take the indices this many at a time through all the rounds: a chunk's positions
// (256 KB) stay in the core's own caches from round to round.
constexpr std::size_t kManyChunk = 65536;
// Lanes left by a pass from which their digests are filled first and they are walked again.
constexpr std::size_t kFillFrom = 64;
// Absent digests of a round that a large call computes beyond those it meets.
constexpr std::uint32_t kTopUpAtMost = 8;

}  // namespace

// One round for one position, its digest computed or found wherever it lives.
std::uint32_t ComputeShuffledIndex::step_resolving(std::uint32_t round_slot, std::uint32_t x) {
  const std::uint64_t flip = flip_of_masked(rounds_state_[round_slot].pivot, index_count_, x);
  const std::uint64_t position = std::max<std::uint64_t>(x, flip);
  return static_cast<std::uint32_t>(select(block_decision(digest_of(round_slot, position >> 8), position), flip, x));
}

// Gives a Flat round's pages as offsets from one of them, when they all lie close enough: page
// slots that the round's positions cannot fall in are left at 0.
void ComputeShuffledIndex::page_offsets(const Round& round, std::int32_t* offsets, shuffle::LockstepRound& view) const {
  const std::uint64_t page_count = (std::uint64_t{index_count_} + 0xffff) >> 16;
  const NeededBlocks b = needed_blocks(round.pivot, index_count_);
  const auto reachable = [&](std::uint64_t page) {
    return overlap(b.low_first, b.low_last, page << 8, (page << 8) + 255) +
               overlap(b.high_first, b.high_last, page << 8, (page << 8) + 255) !=
           0;
  };
  const auto* base = reinterpret_cast<const std::uint8_t*>(round.pages[b.low_last >> 8]);
  constexpr std::intptr_t kReach = (std::intptr_t{1} << 31) - (std::intptr_t{1} << 16);
  for (std::uint64_t page = 0; page < page_count; ++page) {
    offsets[page] = 0;
    if (!reachable(page)) continue;
    const std::intptr_t delta =
        reinterpret_cast<std::intptr_t>(round.pages[page]) - reinterpret_cast<std::intptr_t>(base);
    if (delta < -kReach || delta > kReach) return;
    offsets[page] = static_cast<std::int32_t>(delta);
  }
  view.offsets = offsets;
  view.base = base;
  view.page_count = static_cast<std::uint32_t>(page_count);
}

// Asks the caches for every line of a round's made pages that its positions can read (the digests
// of the needed blocks, two to a line, and the presence bytes): one request a line, so they are all
// in flight at once rather than met one gather at a time.
void ComputeShuffledIndex::prefetch_round(const Round& round) const noexcept {
#if defined(__GNUC__) || defined(__clang__)
  const NeededBlocks b = needed_blocks(round.pivot, index_count_);
  for (const auto& [from, to] : {std::pair{b.low_first, b.low_last}, std::pair{b.high_first, b.high_last}}) {
    for (std::uint64_t block = from & ~std::uint64_t{1}; from <= to && block <= to;) {
      const Page* page = layout_ == Layout::Single ? round.pages[0]
                         : layout_ == Layout::Flat ? round.pages[block >> 8]
                                                   : round.pages2[block >> 16][(block >> 8) & 0xff];
      const std::uint64_t page_end = std::min(to, block | 0xff);
      if (page != empty_page) {
        for (int line = 0; line < 4; ++line) __builtin_prefetch(reinterpret_cast<const std::uint8_t*>(page) - 64 * (line + 1));
        for (std::uint64_t at = block; at <= page_end; at += 2) __builtin_prefetch(page + (at & 0xff) * 4);
      }
      block = page_end + 1;
    }
  }
#else
  (void)round;
#endif
}

// Walks x[0..count) (each below index_count) through every round. Each round is one lockstep
// pass over the pages; the positions whose digests are not in pages (every position while the
// calculator has none) are filled (many at once) or take the round one at a time.
void ComputeShuffledIndex::walk_many(std::uint32_t* x, std::size_t count, std::uint32_t* pending,
                                     std::uint32_t* lanes, std::int32_t* offsets, std::span<std::uint8_t> seen) {
  const shuffle::LockstepFn pass = shuffle::lockstep_fn();
  const std::uint64_t page_count = (std::uint64_t{index_count_} + 0xffff) >> 16;
  // Worth it once the chunk has more positions than a round has lines to read.
  const std::uint64_t prefetch_from = (std::uint64_t{index_count_} >> 10) + 64;
  const int layout = layout_ == Layout::Single ? 0 : layout_ == Layout::Flat ? 1 : 2;
  const auto slots_of = [&](const Round& round) -> const void* {
    return layout_ == Layout::Tree ? static_cast<const void*>(round.pages2) : static_cast<const void*>(round.pages);
  };
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const std::uint32_t slot = r & 0xff;
    if (!dense_) {
      for (std::size_t i = 0; i < count; ++i) x[i] = step_resolving(slot, x[i]);
      continue;
    }
    // Rebuilt after digests are filled: pages made meanwhile change the slots.
    const auto view_of = [&](std::size_t lanes) {
      const Round& round = rounds_state_[slot];
      shuffle::LockstepRound view{static_cast<std::uint32_t>(round.pivot), index_count_, layout, round.missing != 0,
                                  slots_of(round), nullptr, nullptr, 0};
      if (layout_ == Layout::Flat && lanes >= 2 * page_count) page_offsets(round, offsets, view);
      return view;
    };
    if (count >= prefetch_from && r + 1 < rounds_) prefetch_round(rounds_state_[(r + 1) & 0xff]);
    // A round with most of its digests absent takes every lane into the fill below at once: nearly
    // every lane would fail a first pass.
    const bool all_lanes =
        count >= kFillFrom &&
        2 * std::uint64_t{rounds_state_[slot].missing} > needed_count(rounds_state_[slot].pivot, index_count_);
    std::size_t left = all_lanes ? count : pass(x, count, view_of(count), pending);
    // Lane p of the fill is x[pending[p]], or x[p] when every lane is taken.
    const auto lane = [&](std::size_t p) -> std::uint32_t& { return all_lanes ? x[p] : x[pending[p]]; };
    std::uint32_t* lacking = pending;
    if (left >= kFillFrom) {
      // Many digests absent (a cold round): compute each once, then walk those lanes in lockstep
      // too; only lanes whose digests stay in the hash table take the round one at a time.
      const std::uint64_t pivot = rounds_state_[slot].pivot;
      if (!seen.empty()) {
        // Each block met once, through a byte a block: its lanes' digests are then computed (or
        // found) once a block, not once a lane.
        std::size_t blocks = 0;
        for (std::size_t p = 0; p < left; ++p) {
          const std::uint64_t at = lane(p), flip = flip_of_masked(pivot, index_count_, at);
          const std::uint64_t block = std::max(at, flip) >> 8;
          lanes[blocks] = static_cast<std::uint32_t>(block);
          blocks += seen[block] ^ 1;
          seen[block] = 1;
        }
        for (std::size_t k = 0; k < blocks; ++k) {
          digest_of(slot, lanes[k]);
          seen[lanes[k]] = 0;
        }
      } else {
        for (std::size_t p = 0; p < left; ++p) {
          const std::uint64_t at = lane(p), flip = flip_of_masked(pivot, index_count_, at);
          const std::uint64_t position = std::max(at, flip);
          const Page* page = made_page(slot, position >> 16);
          if (page == nullptr || !present(page, position)) digest_of(slot, position >> 8);
        }
      }
      if (all_lanes) {
        left = pass(x, count, view_of(count), pending);
      } else {
        for (std::size_t p = 0; p < left; ++p) lanes[p] = x[pending[p]];
        const std::size_t still = pass(lanes, left, view_of(left), lacking = lanes + left);
        for (std::size_t p = 0; p < left; ++p) x[pending[p]] = lanes[p];
        for (std::size_t q = 0; q < still; ++q) lacking[q] = pending[lacking[q]];
        left = still;
      }
    } else if (all_lanes) {
      for (std::size_t i = 0; i < count; ++i) pending[i] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t p = 0; p < left; ++p) x[lacking[p]] = step_resolving(slot, x[lacking[p]]);
    // A call that meets each of a round's blocks many times over leaves few of them absent (those
    // at the edges of its ranges, of few positions each, and so pages waiting on them): computing
    // a few spares later calls the presence tests.
    const Round& round = rounds_state_[slot];
    if (dense_ && round.missing != 0 && count >= 8 * needed_count(round.pivot, index_count_)) top_up(slot);
  }
}

// Computes up to kTopUpAtMost absent digests of a round; digests in the hash table then fill
// their pages and move in.
void ComputeShuffledIndex::top_up(std::uint32_t round_slot) {
  const NeededBlocks b = needed_blocks(rounds_state_[round_slot].pivot, index_count_);
  std::uint32_t budget = kTopUpAtMost;
  for (const auto& [from, to] : {std::pair{b.low_first, b.low_last}, std::pair{b.high_first, b.high_last}}) {
    for (std::uint64_t block = from; block <= to && rounds_state_[round_slot].missing != 0; ++block) {
      Page* page = made_page(round_slot, block >> 8);
      if (page != nullptr && presence(page, block & 0xff)) continue;
      const std::uint64_t before = digests_;
      digest_of(round_slot, block);
      if (digests_ != before && --budget == 0) return;
    }
  }
}

void ComputeShuffledIndex::get_many(std::span<const std::uint32_t> indices, std::uint32_t* out) {
  const std::size_t count = indices.size();
  if (count != 0 && out != indices.data()) std::memmove(out, indices.data(), count * sizeof(std::uint32_t));
  if (rounds_ == 0 || count == 0) return;
  // Indices outside the list come back unchanged, as from `get`: they walk as index 0 and are put
  // back afterwards.
  std::vector<std::pair<std::size_t, std::uint32_t>> outside;
  bool any_outside = false;
  for (std::size_t i = 0; i < count; ++i) any_outside |= out[i] >= index_count_;
  if (any_outside) {
    for (std::size_t i = 0; i < count; ++i) {
      if (out[i] >= index_count_) outside.emplace_back(i, out[i]);
    }
    if (outside.size() == count) return;
    for (const auto& [i, index] : outside) out[i] = 0;
  }
  if (rounds_state_.empty()) prepare_rounds();
  // Per chunk: the lanes a pass leaves, and room for walking them again (their positions, then
  // what that walk leaves).
  const std::size_t chunk = std::min(count, kManyChunk);
  std::vector<std::uint32_t> scratch(3 * chunk);
  // A byte per block for filling cold rounds, where it costs no more than the scratch above.
  const std::uint64_t blocks = (std::uint64_t{index_count_} + 255) / 256;
  std::vector<std::uint8_t> seen(blocks <= 12 * chunk ? blocks : 0);
  std::vector<std::int32_t> offsets(layout_ == Layout::Flat ? (std::uint64_t{index_count_} + 0xffff) >> 16 : 0);
  for (std::size_t from = 0; from < count; from += kManyChunk) {
    walk_many(out + from, std::min(kManyChunk, count - from), scratch.data(), scratch.data() + chunk, offsets.data(), seen);
  }
  for (const auto& [i, index] : outside) out[i] = index;
}

std::optional<Error> ComputeShuffledIndex::check_many(std::span<const std::uint32_t> indices) const {
  if (rounds_ == 0) return std::nullopt;
  for (const std::uint32_t index : indices) {
    if (index >= index_count_) {
      return out_of_range(index, index_count_);
    }
  }
  return std::nullopt;
}

std::size_t ComputeShuffledIndex::cache_bytes() const noexcept {
  return rounds_state_.capacity() * sizeof(Round) + page_slots_.capacity() * sizeof(Page*) +
         dir_slots_.capacity() * sizeof(Page**) + owned_dirs_.capacity() * sizeof(owned_dirs_[0]) +
         owned_pages_.capacity() * sizeof(owned_pages_[0]) + made_bytes_ +
         (table_keys_ ? (std::size_t{1} << (64 - table_shift_)) * (sizeof(std::uint64_t) + 4 * sizeof(Page)) : 0) +
         (counts_ ? (std::size_t{1} << (64 - counts_shift_)) * sizeof(std::uint32_t) : 0);
}

}  // namespace cs
