#include "shuffle/compute_shuffled_index.h"

#include <algorithm>
#include <array>
#include <string>

namespace cs {
namespace {

using Page = ComputeShuffledIndex::Page;

// Read-only stand-ins for pages and directories not made yet: everything reads as absent, and
// reading them is always safe, so a lookup never tests for null.
alignas(64) Page empty_page[ComputeShuffledIndex::kPageWords] = {};
constinit std::array<Page*, 256> empty_dir = [] {
  std::array<Page*, 256> dir{};
  for (Page*& slot : dir) slot = empty_page;
  return dir;
}();

inline bool present(const Page* page, std::uint64_t position) noexcept {
  return (page[(position >> 14) & 3] >> ((position >> 8) & 63)) & 1;
}

inline std::uint64_t decision(const Page* page, std::uint64_t position) noexcept {
  const auto* bits = reinterpret_cast<const std::uint8_t*>(page + ComputeShuffledIndex::kPageHeaderWords);
  return (bits[(position >> 3) & 0x1fff] >> (position & 7)) & 1;
}

// (pivot + n - x) mod n for x < n, without a division.
inline std::uint64_t flip_of(std::uint64_t pivot, std::uint64_t n, std::uint64_t x) noexcept {
  return x <= pivot ? pivot - x : pivot + n - x;
}

// Rounds resolved together by the warm path. Each step reads the decision bits of every position
// the next kLookahead rounds could reach (2^k - 1 of them) at once, then picks the path, so the
// dependent chain is one memory read per kLookahead rounds instead of one per round.
constexpr int kLookahead = 3;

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
  const std::uint64_t pages = std::max<std::uint64_t>(1, (std::uint64_t{index_count_} + 0xffff) >> 16);
  std::vector<Round> state(slots);
  if (layout_ == Layout::Tree) {
    const std::size_t dirs = (pages + 255) >> 8;
    dir_slots_.assign(slots * dirs, empty_dir.data());
    for (std::uint32_t r = 0; r < slots; ++r) state[r].pages2 = dir_slots_.data() + r * dirs;
  } else {
    page_slots_.assign(slots * pages, static_cast<Page*>(empty_page));
    for (std::uint32_t r = 0; r < slots; ++r) state[r].pages = page_slots_.data() + r * pages;
  }
  for (std::uint32_t r = 0; r < slots; ++r) {
    state[r].pivot = pivot_input_.pivot(compress_, r, index_count_);
    ++digests_;
  }
  rounds_state_ = std::move(state);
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

// Makes the page (and directory) of `position` if needed and its block's digest if absent.
const Page* ComputeShuffledIndex::fill(std::uint32_t round_slot, std::uint64_t position) {
  Round& round = rounds_state_[round_slot];
  const std::uint64_t page_index = position >> 16;
  Page** slot;
  if (layout_ == Layout::Tree) {
    Page**& dir = round.pages2[page_index >> 8];
    if (dir == empty_dir.data()) {
      auto made = std::make_unique<Page*[]>(256);
      std::fill_n(made.get(), 256, static_cast<Page*>(empty_page));
      owned_dirs_.push_back(std::move(made));
      dir = owned_dirs_.back().get();
      pages_bytes_ += 256 * sizeof(Page*);
    }
    slot = &dir[page_index & 0xff];
  } else {
    slot = &round.pages[layout_ == Layout::Flat ? page_index : 0];
  }
  if (*slot == empty_page) {
    // The last page of a round holds only the blocks that exist.
    const std::uint64_t blocks = (std::uint64_t{index_count_} + 255) >> 8;
    const std::uint64_t size = std::min<std::uint64_t>(256, blocks - (page_index << 8));
    const std::size_t words = kPageHeaderWords + size * 4;
    owned_pages_.push_back(std::make_unique<Page[]>(words));
    *slot = owned_pages_.back().get();
    pages_bytes_ += words * sizeof(Page);
  }
  Page* page = *slot;
  const auto index = static_cast<std::uint32_t>((position >> 8) & 0xff);
  const std::uint64_t bit = std::uint64_t{1} << (index & 63);
  if (!(page[index >> 6] & bit)) {
    source_input_.set_round(round_slot);
    source_input_.digest(compress_, static_cast<std::uint32_t>(position >> 8),
                         reinterpret_cast<std::uint8_t*>(page + kPageHeaderWords + index * 4));
    ++digests_;
    page[index >> 6] |= bit;
  }
  return page;
}

template <ComputeShuffledIndex::Layout L>
std::uint64_t ComputeShuffledIndex::walk(std::uint64_t x) {
  const std::uint64_t n = index_count_;
  const Round* state = rounds_state_.data();
  const auto one_round = [&](std::uint32_t r, std::uint64_t at) {
    const Round& round = state[r & 0xff];
    const std::uint64_t flip = flip_of(round.pivot, n, at);
    const std::uint64_t position = std::max(at, flip);
    const Page* page = page_of<L>(round, position);
    if (!present(page, position)) [[unlikely]] page = fill(r & 0xff, position);
    return decision(page, position) ? flip : at;
  };

  std::uint32_t r = 0;
  while (rounds_ - r >= kLookahead) {
    // Node m of a complete binary tree is one position that round r + depth(m) may see; its
    // children are that position kept (2m + 1) and flipped (2m + 2).
    constexpr int kNodes = (1 << kLookahead) - 1;
    std::uint64_t at[kNodes], flip[kNodes], bit[kNodes], have[kNodes];
    at[0] = x;
    for (int m = 0, depth = 0; m < kNodes; ++m) {
      if (m + 1 == (2 << depth)) ++depth;
      const Round& round = state[(r + depth) & 0xff];
      flip[m] = flip_of(round.pivot, n, at[m]);
      const std::uint64_t position = std::max(at[m], flip[m]);
      const Page* page = page_of<L>(round, position);
      bit[m] = decision(page, position);
      have[m] = present(page, position);
      if (2 * m + 2 < kNodes) {
        at[2 * m + 1] = at[m];
        at[2 * m + 2] = flip[m];
      }
    }
    // Bits read from absent digests only matter if the path taken passes through them.
    std::uint64_t ok = 1;
    for (int depth = 0, m = 0; depth < kLookahead; ++depth) {
      ok &= have[m];
      m = 2 * m + 1 + static_cast<int>(bit[m]);
    }
    if (ok) [[likely]] {
      std::uint64_t result[kNodes];
      for (int m = kNodes - 1; m >= 0; --m) {
        result[m] = 2 * m + 2 < kNodes ? (bit[m] ? result[2 * m + 2] : result[2 * m + 1])
                                       : (bit[m] ? flip[m] : at[m]);
      }
      x = result[0];
      r += kLookahead;
    } else {
      for (int k = 0; k < kLookahead; ++k, ++r) x = one_round(r, x);
    }
  }
  for (; r < rounds_; ++r) x = one_round(r, x);
  return x;
}

std::uint32_t ComputeShuffledIndex::get(std::uint32_t index) {
  if (rounds_ == 0) return index;
  if (rounds_state_.empty()) prepare_rounds();
  switch (layout_) {
    case Layout::Single:
      return static_cast<std::uint32_t>(walk<Layout::Single>(index));
    case Layout::Flat:
      return static_cast<std::uint32_t>(walk<Layout::Flat>(index));
    case Layout::Tree:
      break;
  }
  return static_cast<std::uint32_t>(walk<Layout::Tree>(index));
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
         owned_pages_.capacity() * sizeof(owned_pages_[0]) + pages_bytes_;
}

}  // namespace cs
