#include "shuffle/compute_shuffled_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <type_traits>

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

// The warm path reads ahead: one step resolves kDepth rounds by reading the decision bits of all
// 2^kDepth - 1 positions those rounds could see at once, then following the path taken, so the
// chain of dependent memory reads is one per step rather than one per round. Two rounds per step
// suit caches that sit near the core; three pay off once the digests queries read (about
// rounds x index_count / 16 bytes) move out to the larger caches. Crossover measured on x86-64.
constexpr std::uint32_t kShallowUpTo = 16384;

// Pages cost a young calculator about a faulted-in memory page (4 KB) for each digest it computes
// at scattered positions, where the hash table costs 80 to 160 bytes. The table serves the first
// digests, up to a quarter of those queries can need and at most kSparseDigests (a table of
// 2.5 MB at most, against about 7 MB of pages at 2^20 positions and 90 rounds); calculators that
// would move to pages within a few queries start with pages.
constexpr std::uint64_t kSparseDigests = 32768;
constexpr std::uint64_t kSparseAtLeast = 256;
constexpr std::uint64_t kHashMultiplier = 0x9e3779b97f4a7c15;


}  // namespace

Result<ComputeShuffledIndex> ComputeShuffledIndex::create(std::span<const std::uint8_t> seed,
                                                          std::uint32_t index_count, std::uint32_t rounds) {
  if (seed.size() != shuffle::kSeedLength) {
    return Error(Status::GenericFailure, "Shuffling seed must be 32 bytes long");
  }
  return ComputeShuffledIndex(seed.data(), index_count, rounds);
}

ComputeShuffledIndex::ComputeShuffledIndex(const std::uint8_t* seed, std::uint32_t index_count,
                                           std::uint32_t rounds)
    : index_count_(index_count),
      rounds_(rounds),
      layout_(index_count <= (1u << 16) ? Layout::Single
              : index_count <= (1u << 24) ? Layout::Flat
                                          : Layout::Tree),
      pivot_input_(seed),
      source_input_(seed),
      compress_(hash::compress_fn()) {}

ComputeShuffledIndex::~ComputeShuffledIndex() = default;

void ComputeShuffledIndex::prepare_rounds() {
  const std::uint32_t slots = std::min<std::uint32_t>(rounds_, 256);
  std::vector<Round> state(slots);
  const std::uint64_t n = index_count_;
  std::uint64_t missing = 0;
  for (std::uint32_t r = 0; r < slots; ++r) {
    const std::uint64_t pivot = pivot_input_.pivot(compress_, r, index_count_);
    state[r].pivot = pivot;
    // The larger position of a pair lies in [ceil(pivot / 2), pivot] or in
    // [ceil((pivot + n) / 2), n - 1]: only the blocks of these two ranges are ever read.
    const std::uint64_t low_first = (pivot + 1) >> 9, low_last = pivot >> 8;
    std::uint64_t blocks = low_last - low_first + 1;
    if (pivot + 1 < n) {
      const std::uint64_t high_first = std::max((pivot + n + 1) >> 9, low_last + 1), high_last = (n - 1) >> 8;
      if (high_first <= high_last) blocks += high_last - high_first + 1;
    }
    state[r].missing = static_cast<std::uint32_t>(blocks);
    missing += blocks;
  }
  digests_ += slots;
  missing_ = missing;
  rounds_state_ = std::move(state);

  const std::uint64_t limit = std::min(kSparseDigests, missing / 4);
  if (limit < kSparseAtLeast) {
    make_dense();
    return;
  }
  sparse_limit_ = static_cast<std::uint32_t>(limit);
  // Room for the first query without growing, at most half full.
  const std::uint64_t capacity = std::max<std::uint64_t>(64, std::bit_ceil(std::uint64_t{2} * slots));
  sparse_shift_ = 64 - std::countr_zero(capacity);
  sparse_keys_ = std::make_unique<std::uint64_t[]>(capacity);
  sparse_digests_.reset(new Page[capacity * 4]);
}

// Makes the page tables and moves the hash table's digests into pages.
void ComputeShuffledIndex::make_dense() {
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
  if (sparse_keys_) {
    const std::uint64_t capacity = std::uint64_t{1} << (64 - sparse_shift_);
    for (std::uint64_t at = 0; at < capacity; ++at) {
      if (sparse_keys_[at] == 0) continue;
      const std::uint64_t key = sparse_keys_[at] - 1;
      const std::uint64_t block = key & 0xffffff;
      Page* page = page_for(static_cast<std::uint32_t>(key >> 24), block << 8);
      std::copy_n(sparse_digests_.get() + at * 4, 4, page + (block & 0xff) * 4);
      presence(page, block & 0xff) = 1;
    }
    sparse_keys_.reset();
    sparse_digests_.reset();
    sparse_count_ = 0;
    sparse_shift_ = 64;
  }
  dense_ = true;
}

void ComputeShuffledIndex::grow_sparse() {
  const std::uint64_t capacity = std::uint64_t{1} << (64 - sparse_shift_);
  const std::uint32_t shift = sparse_shift_ - 1;
  const std::uint64_t mask = 2 * capacity - 1;
  auto keys = std::make_unique<std::uint64_t[]>(2 * capacity);
  std::unique_ptr<Page[]> digests(new Page[2 * capacity * 4]);
  for (std::uint64_t from = 0; from < capacity; ++from) {
    const std::uint64_t key = sparse_keys_[from];
    if (key == 0) continue;
    std::uint64_t at = (key * kHashMultiplier) >> shift;
    while (keys[at] != 0) at = (at + 1) & mask;
    keys[at] = key;
    std::copy_n(sparse_digests_.get() + from * 4, 4, digests.get() + at * 4);
  }
  sparse_keys_ = std::move(keys);
  sparse_digests_ = std::move(digests);
  sparse_shift_ = shift;
}

// The source digest of `block` in the hash table, computed and added if absent.
const Page* ComputeShuffledIndex::sparse_digest(std::uint32_t round_slot, std::uint64_t block) {
  const std::uint64_t key = 1 + (std::uint64_t{round_slot} << 24 | block);
  for (;;) {
    const std::uint64_t mask = (std::uint64_t{1} << (64 - sparse_shift_)) - 1;
    std::uint64_t at = (key * kHashMultiplier) >> sparse_shift_;
    for (; sparse_keys_[at] != 0; at = (at + 1) & mask) {
      if (sparse_keys_[at] == key) return sparse_digests_.get() + at * 4;
    }
    if (2 * (std::uint64_t{sparse_count_} + 1) > mask + 1) {
      grow_sparse();
      continue;
    }
    Page* digest = sparse_digests_.get() + at * 4;
    source_input_.set_round(round_slot);
    source_input_.digest(compress_, static_cast<std::uint32_t>(block), reinterpret_cast<std::uint8_t*>(digest));
    sparse_keys_[at] = key;
    ++sparse_count_;
    ++digests_;
    --rounds_state_[round_slot].missing;
    --missing_;
    return digest;
  }
}

std::uint64_t ComputeShuffledIndex::walk_sparse(std::uint64_t x) {
  const std::uint64_t n = index_count_;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    if (sparse_count_ >= sparse_limit_) [[unlikely]] {
      make_dense();
      return walk_dense(x, r);
    }
    const std::uint32_t slot = r & 0xff;
    const std::uint64_t flip = flip_of(rounds_state_[slot].pivot, n, x);
    const std::uint64_t position = std::max(x, flip);
    x = select(block_decision(sparse_digest(slot, position >> 8), position), flip, x);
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

// The page of `position`, made (with its directory) if needed.
Page* ComputeShuffledIndex::page_for(std::uint32_t round_slot, std::uint64_t position) {
  Round& round = rounds_state_[round_slot];
  const std::uint64_t page_index = position >> 16;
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
  if (*slot == empty_page) {
    // The last page of a round holds only the blocks that exist.
    const std::uint64_t blocks = (std::uint64_t{index_count_} + 255) >> 8;
    const std::uint64_t size = std::min<std::uint64_t>(256, blocks - (page_index << 8));
    const std::size_t presence_words = (size + 7) / 8;
    const std::size_t words = presence_words + size * 4;
    // Zeroed throughout: the read-ahead walk loads decision bits of slots it may then discard.
    owned_pages_.push_back(std::make_unique<Page[]>(words));
    *slot = owned_pages_.back().get() + presence_words;
    made_bytes_ += words * sizeof(Page);
  }
  return *slot;
}

// Makes the page of `position` if needed and its block's digest if absent.
const Page* ComputeShuffledIndex::fill(std::uint32_t round_slot, std::uint64_t position) {
  Round& round = rounds_state_[round_slot];
  Page* page = page_for(round_slot, position);
  const std::uint64_t index = (position >> 8) & 0xff;
  std::uint8_t& have = presence(page, index);
  if (!have) {
    source_input_.set_round(round_slot);
    source_input_.digest(compress_, static_cast<std::uint32_t>(position >> 8),
                         reinterpret_cast<std::uint8_t*>(page + index * 4));
    ++digests_;
    have = 1;
    --round.missing;
    --missing_;
  }
  return page;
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
    if (round.missing != 0 && !present(page, position)) [[unlikely]] page = fill(r & 0xff, position);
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
    return Error(Status::InvalidArg, "Index " + std::to_string(index) + " is out of range: the index count is " +
                                         std::to_string(index_count_));
  }
  return get(index);
}

std::size_t ComputeShuffledIndex::cache_bytes() const noexcept {
  return rounds_state_.capacity() * sizeof(Round) + page_slots_.capacity() * sizeof(Page*) +
         dir_slots_.capacity() * sizeof(Page**) + owned_dirs_.capacity() * sizeof(owned_dirs_[0]) +
         owned_pages_.capacity() * sizeof(owned_pages_[0]) + made_bytes_ +
         (sparse_keys_ ? (std::size_t{1} << (64 - sparse_shift_)) * (sizeof(std::uint64_t) + 4 * sizeof(Page)) : 0);
}

}  // namespace cs
