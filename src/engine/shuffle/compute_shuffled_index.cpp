#include "engine/shuffle/compute_shuffled_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/cpu/forms.h"
#include "engine/shuffle/lockstep.h"
#include "engine/size.h"

namespace cs {
namespace {

using shuffle::block_decision;
using shuffle::decision;
using shuffle::flip_of;
using shuffle::needed_blocks;
using shuffle::NeededBlocks;
using shuffle::PageSize;
using shuffle::presence;
using shuffle::present;
using shuffle::stand_in_page;
using shuffle::Word;

// `bit` (0 or 1) ? if_set : if_clear, without a branch: no predictor can guess decision bits.
inline std::uint64_t select(std::uint64_t bit, std::uint64_t if_set, std::uint64_t if_clear) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_expect_with_probability(bit != 0, 1, 0.5) ? if_set : if_clear;
#else
  return if_clear ^ ((if_set ^ if_clear) & (0 - bit));
#endif
}

// How many rounds one read-ahead step of a paged walk resolves: two for index counts up to
// kShallowUpTo, whose digests (about rounds x index_count / 16 bytes) sit in the caches near the
// core, three above, where each dependent read waits on the larger caches. A warm sweep of every
// index, 90 rounds, x86-64 with AVX-512 (15 cores shared with other work), ms per sweep, fastest
// and median of 9 in one run (Dec 2026):
//
//   index count      depth 1       depth 2       depth 3
//         1,024    0.44 / 0.51   0.31 / 0.36   0.34 / 0.44
//         4,096    1.97 / 2.09   1.34 / 1.57   1.45 / 1.69
//         8,192    4.72 / 5.12   3.14 / 3.18   3.16 / 3.69
//        16,384    10.8 / 12.3   6.77 / 8.10   6.49 / 7.64
//        65,536    61.1 / 71.9   39.3 / 43.8   33.0 / 37.5
//       262,144     347 / 388     251 / 272     221 / 258
//
// The crossover lies between 8,192 and 16,384, where the two depths are within about 5%. To
// reproduce, fix the depth at build time (CS_READ_AHEAD_DEPTH, for measuring only), for d = 1, 2, 3:
//   cmake -S . -B build-depth$d -DCMAKE_BUILD_TYPE=Release -DCS_BUILD_MODULE=OFF -DCS_BUILD_TESTS=ON
//         -DCMAKE_CXX_FLAGS=-DCS_READ_AHEAD_DEPTH=$d
//   cmake --build build-depth$d -j6 --target cs_bench
//   ./build-depth$d/bench/cs_bench --benchmark_filter='warm_sweep/(1024|4096|8192|16384|65536|262144)$'
//         --benchmark_repetitions=3
constexpr std::uint32_t kShallowUpTo = 16384;

// A page costs about 8 KB (33 bytes a block) however few of its digests are computed, while the
// digest table costs about 55 to 120 bytes a digest, its counts included: digests stay in the table
// until a page's share of them would fill a quarter of the page's bytes (kPageCost: 66 of 256
// blocks), or until they are all the blocks of the page that queries can need. So the caches stay
// within a small factor of the 32 bytes a digest, wherever the queries fall and whatever the index
// count. Calculators whose queries can need fewer than 4 x kSparseAtLeast digests in all make
// pages from the start.
constexpr std::uint64_t kSparseAtLeast = 256;
// The table's counts hold up to the largest threshold in 8 bits.
static_assert(shuffle::kPageWords * sizeof(Word) / (32 * ComputeShuffledIndex::kPageCost) + 1 < 256);

Error out_of_range(std::uint32_t index, std::uint32_t index_count) {
  return Error(Status::InvalidArg, "Index " + std::to_string(index) + " is out of range: the index count is " +
                                       std::to_string(index_count));
}

}  // namespace

Result<ComputeShuffledIndex> ComputeShuffledIndex::create(std::span<const std::uint8_t> seed, std::uint32_t index_count,
                                                          std::uint32_t rounds, std::uint32_t page_cost) {
  if (seed.size() != shuffle::kSeedLength) {
    return Error(Status::GenericFailure, shuffle::kSeedLengthRefusal);
  }
  return ComputeShuffledIndex(seed.data(), index_count, rounds, std::max(page_cost, kPageCost));
}

ComputeShuffledIndex::ComputeShuffledIndex(const std::uint8_t* seed, std::uint32_t index_count, std::uint32_t rounds,
                                           std::uint32_t page_cost)
    : index_count_(index_count),
      rounds_(rounds),
      layout_(shuffle::page_layout(index_count)),
      pivot_input_(seed),
      source_input_(seed),
      compress_(cpu::forms().sha256.compress),
      batch_(cpu::forms().sha256_batch.batch),
      page_cost_(page_cost) {
  source_input_.midstate(source_midstate_);
}

ComputeShuffledIndex::~ComputeShuffledIndex() = default;

// The first query: every round's pivot and how many digests queries can need in it. The storage
// starts in the digest table, or in pages where they all together cost little.
void ComputeShuffledIndex::prepare_rounds() {
  const std::uint32_t slots = std::min<std::uint32_t>(rounds_, 256);
  std::vector<Round> state(slots);
  const std::uint64_t n = index_count_;
  std::uint64_t missing = 0;
  std::uint32_t pivots[256];
  pivot_input_.pivots(batch_, slots, n, pivots);
  for (std::uint32_t r = 0; r < slots; ++r) {
    const std::uint64_t pivot = pivots[r];
    state[r].pivot = pivot;
    const std::uint64_t blocks = needed_blocks(pivot, n).count();
    state[r].missing = static_cast<std::uint32_t>(blocks);
    missing += blocks;
  }
  digests_ += slots;
  missing_ = missing;
  rounds_state_ = std::move(state);

  if (missing / 4 < kSparseAtLeast) {
    eager_pages_ = true;
    make_page_slots();
    return;
  }
  // Room for the first query without growing, at most half full.
  table_.reserve(std::max(shuffle::DigestTable::kAtLeast, std::bit_ceil(std::uint64_t{2} * slots)));
}

// Makes the page slots, every one on the stand-ins (at most 256 round slots of 256 entries), and
// points each round at its own: from here on the calculator is paged.
void ComputeShuffledIndex::make_page_slots() {
  const std::size_t slots = rounds_state_.size();
  pages_.make_slots(index_count_, slots);
  for (std::size_t r = 0; r < slots; ++r) {
    if (layout_ == Layout::Tree) {
      rounds_state_[r].directories = pages_.directory_slots(r);
    } else {
      rounds_state_[r].pages = pages_.page_slots(r);
    }
  }
}

// How many of a page's digests the table gathers before the page is made: a quarter of the page's
// bytes in digests, or every block of the page that queries can need if there are fewer.
std::uint32_t ComputeShuffledIndex::page_threshold(std::uint32_t round_slot, std::uint64_t page_index) const noexcept {
  const NeededBlocks b = needed_blocks(rounds_state_[round_slot].pivot, index_count_);
  const std::uint64_t first = page_index << 8, last = first + 255;
  const std::uint64_t needed = b.count_in(first, last);
  const std::uint64_t bytes = shuffle::page_size(index_count_, page_index).words * sizeof(Word);
  const std::uint64_t worth = (bytes + std::uint64_t{32} * page_cost_ - 1) / (std::uint64_t{32} * page_cost_);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(needed, worth)));
}

// Makes the page of `page_index` in a round (with the page slots and its directory, if needed)
// and moves the table's `in_table` digests of it in.
ComputeShuffledIndex::Word* ComputeShuffledIndex::make_page(std::uint32_t round_slot, std::uint64_t page_index,
                                                            std::uint32_t in_table) {
  if (!paged()) make_page_slots();
  Round& round = rounds_state_[round_slot];
  const PageSize size = shuffle::page_size(index_count_, page_index);
  Word* page = pages_.page(round_slot, page_index, size);
  if (in_table == 0) return page;

  // Only blocks queries can need are ever in the table.
  const NeededBlocks b = needed_blocks(round.pivot, index_count_);
  const std::uint64_t first = page_index << 8, last = first + size.blocks - 1;
  b.for_each_range([&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t block = std::max(from, first); block <= std::min(to, last) && in_table != 0; ++block) {
      if (!table_.take(round_slot, block, page + (block & 0xff) * 4)) continue;
      presence(page, block & 0xff) = 1;
      --round.missing;
      --missing_;
      --in_table;
    }
  });
  table_.page_made(round_slot, page_index);
  return page;
}

// Writes the source digest of `block` in a round to `out`: a copy of `computed` if given.
void ComputeShuffledIndex::compute(std::uint32_t round_slot, std::uint64_t block, const std::uint8_t* computed,
                                   Word* out) {
  if (computed != nullptr) {
    std::memcpy(out, computed, 32);
    return;
  }
  source_input_.set_round(round_slot);
  source_input_.digest(compress_, static_cast<std::uint32_t>(block), reinterpret_cast<std::uint8_t*>(out));
}

bool ComputeShuffledIndex::present_anywhere(std::uint32_t round_slot, std::uint64_t block) const noexcept {
  const Word* page = paged() ? pages_.made_page(round_slot, block >> 8) : nullptr;
  if (page != nullptr) return presence(const_cast<Word*>(page), block & 0xff) != 0;
  return table_.find(round_slot, block) != nullptr;
}

// Digests kFillBatch at a time, each put where digest_of would have computed it: a cold round's
// digests then cost the batch's time, not one compression's latency each.
void ComputeShuffledIndex::fill_blocks(std::uint32_t round_slot, const std::uint32_t* blocks, std::size_t count) {
  using shuffle::kFillBatch;
  std::uint32_t word8[kFillBatch];
  std::uint32_t queued[kFillBatch];
  alignas(64) std::uint8_t out[32 * kFillBatch];
  std::size_t q = 0;
  const auto flush = [&] {
    batch_(source_midstate_, word8, q, out);
    for (std::size_t k = 0; k < q; ++k) digest_of(round_slot, queued[k], out + 32 * k);
    q = 0;
  };
  for (std::size_t k = 0; k < count; ++k) {
    if (present_anywhere(round_slot, blocks[k])) continue;
    queued[q] = blocks[k];
    word8[q] = shuffle::SourceInput::word8(round_slot, blocks[k]);
    if (++q == kFillBatch) flush();
  }
  if (q != 0) flush();
}

// The source digest of `block` in a round, computed if absent: in its page if the page is made,
// else in the table, or in a page made now if the table then holds enough of that page.
const ComputeShuffledIndex::Word* ComputeShuffledIndex::digest_of(std::uint32_t round_slot, std::uint64_t block,
                                                                  const std::uint8_t* computed) {
  const std::uint64_t page_index = block >> 8;
  Word* page = paged() ? pages_.made_page(round_slot, page_index) : nullptr;
  if (page == nullptr && eager_pages_) page = make_page(round_slot, page_index, 0);
  if (page == nullptr) {
    if (const Word* found = table_.find(round_slot, block)) return found;
    const std::uint32_t in_table = table_.count(round_slot, page_index);
    if (in_table + 1 < page_threshold(round_slot, page_index)) {
      Word* digest = table_.insert(round_slot, block);
      compute(round_slot, block, computed, digest);
      ++digests_;
      return digest;
    }
    page = make_page(round_slot, page_index, in_table);
  }
  Word* digest = page + (block & 0xff) * 4;
  std::uint8_t& have = presence(page, block & 0xff);
  if (!have) {
    compute(round_slot, block, computed, digest);
    ++digests_;
    have = 1;
    --rounds_state_[round_slot].missing;
    --missing_;
  }
  return digest;
}

// Before the calculator is paged every digest lives in the table; once a page is made (and with it
// the page slots), the rest of the walk reads pages.
std::uint64_t ComputeShuffledIndex::walk_unpaged(std::uint64_t x) {
  const std::uint64_t n = index_count_;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const std::uint32_t slot = r & 0xff;
    const std::uint64_t flip = flip_of(rounds_state_[slot].pivot, n, x);
    const std::uint64_t position = std::max(x, flip);
    x = select(block_decision(digest_of(slot, position >> 8), position), flip, x);
    if (paged()) [[unlikely]]
      return walk_paged(x, r + 1);
  }
  return x;
}

template <ComputeShuffledIndex::Layout L>
inline const ComputeShuffledIndex::Word* ComputeShuffledIndex::page_of(const Round& round,
                                                                       std::uint64_t position) noexcept {
  if constexpr (L == Layout::Single) {
    return round.pages[0];
  } else if constexpr (L == Layout::Flat) {
    return round.pages[position >> 16];
  } else {
    return round.directories[position >> 24][(position >> 16) & 0xff];
  }
}

// Round r for one position of a paged walk, its digest computed if absent.
template <ComputeShuffledIndex::Layout L>
inline std::uint64_t ComputeShuffledIndex::one_round(const Round* rounds, std::uint32_t r, std::uint64_t x) {
  const Round& round = rounds[r & 0xff];
  const std::uint64_t flip = flip_of(round.pivot, index_count_, x);
  const std::uint64_t position = std::max(x, flip);
  const Word* page = page_of<L>(round, position);
  if (round.missing != 0 && !present(page, position)) [[unlikely]] {
    return select(block_decision(digest_of(r & 0xff, position >> 8), position), flip, x);
  }
  return select(decision(page, position), flip, x);
}

// Moves x on by rounds r..r+kDepth-1 with one dependent read of pages rather than kDepth: the
// positions those rounds can see form a complete binary tree of 2^kDepth - 1 nodes, node m at
// depth d(m) being a position round r + d(m) may see. The root is x; the children of m are its
// position kept (2m + 1) and flipped (2m + 2). All nodes' decision bits are read first, top down;
// the path taken is then resolved from the leaves up. With kChecked, the presence bytes are read
// too, and when the path taken meets a digest not cached yet the step returns false, x unchanged.
template <ComputeShuffledIndex::Layout L, int kDepth, bool kChecked>
inline bool ComputeShuffledIndex::read_ahead(const Round* rounds, std::uint64_t n, std::uint32_t r,
                                             std::uint64_t& x) noexcept {
  constexpr int kNodes = (1 << kDepth) - 1;
  std::uint64_t at[kNodes], flip[kNodes], bit[kNodes], have[kNodes];

  // Top down: node m's position, its flip, and the bit that chooses between them.
  at[0] = x;
#pragma GCC unroll 64
  for (int m = 0, depth = 0; m < kNodes; ++m) {
    if (m + 1 == (2 << depth)) ++depth;
    const Round& round = rounds[(r + depth) & 0xff];
    flip[m] = flip_of(round.pivot, n, at[m]);
    const std::uint64_t position = std::max(at[m], flip[m]);
    const Word* page = page_of<L>(round, position);
    bit[m] = decision(page, position);
    if constexpr (kChecked) have[m] = present(page, position);
    if (2 * m + 2 < kNodes) {
      at[2 * m + 1] = at[m];
      at[2 * m + 2] = flip[m];
    }
  }

  // Bottom up: reached[m] is where the rounds from node m on lead, and cached[m] whether every
  // digest on that path is present (bits read from absent digests only matter when the path taken
  // passes through them).
  std::uint64_t reached[kNodes], cached[kNodes];
#pragma GCC unroll 64
  for (int m = kNodes - 1; m >= 0; --m) {
    const bool leaf = 2 * m + 2 >= kNodes;
    reached[m] = leaf ? select(bit[m], flip[m], at[m]) : select(bit[m], reached[2 * m + 2], reached[2 * m + 1]);
    // Plain bit logic, so that the compiler does not fold it and the select above into a branch.
    if constexpr (kChecked) {
      cached[m] = have[m] & (leaf ? 1 : (bit[m] & cached[2 * m + 2]) | ((bit[m] ^ 1) & cached[2 * m + 1]));
    }
  }
  if constexpr (kChecked) {
    if (!cached[0]) [[unlikely]]
      return false;
  }
  x = reached[0];
  return true;
}

template <ComputeShuffledIndex::Layout L, int kDepth>
std::uint64_t ComputeShuffledIndex::walk_reading_ahead(std::uint64_t x, std::uint32_t from_round) {
  // The round records stay where they are for the calculator's life.
  const Round* rounds = rounds_state_.data();
  const std::uint64_t n = index_count_;
  std::uint32_t r = from_round;
  while (rounds_ - r >= kDepth) {
    // Steps whose rounds have every needed digest cached skip the presence tests; a step that meets
    // an absent digest takes its rounds one at a time, computing it.
    std::uint32_t missing = 0;
    for (int depth = 0; depth < kDepth; ++depth) missing |= rounds[(r + depth) & 0xff].missing;
    if (missing == 0 ? read_ahead<L, kDepth, false>(rounds, n, r, x) : read_ahead<L, kDepth, true>(rounds, n, r, x)) {
      r += kDepth;
    } else {
      for (int k = 0; k < kDepth; ++k, ++r) x = one_round<L>(rounds, r, x);
    }
  }
  for (; r < rounds_; ++r) x = one_round<L>(rounds, r, x);
  return x;
}

template <ComputeShuffledIndex::Layout L>
std::uint64_t ComputeShuffledIndex::walk_paged(std::uint64_t x, std::uint32_t from_round) {
#if defined(CS_READ_AHEAD_DEPTH)
  return walk_reading_ahead<L, CS_READ_AHEAD_DEPTH>(x, from_round);
#else
  return index_count_ <= kShallowUpTo ? walk_reading_ahead<L, 2>(x, from_round)
                                      : walk_reading_ahead<L, 3>(x, from_round);
#endif
}

std::uint64_t ComputeShuffledIndex::walk_paged(std::uint64_t x, std::uint32_t from_round) {
  switch (layout_) {
    case Layout::Single: return walk_paged<Layout::Single>(x, from_round);
    case Layout::Flat: return walk_paged<Layout::Flat>(x, from_round);
    case Layout::Tree: break;
  }
  return walk_paged<Layout::Tree>(x, from_round);
}

std::uint32_t ComputeShuffledIndex::get(std::uint32_t index) {
  if (!walks(index)) return index;
  prepare_rounds_once();
  return static_cast<std::uint32_t>(paged() ? walk_paged(index, 0) : walk_unpaged(index));
}

Result<std::uint32_t> ComputeShuffledIndex::get_checked(std::uint32_t index) {
  if (auto refused = refusal(index)) return std::move(*refused);
  return get(index);
}

namespace {

// Lockstep walks take the indices this many at a time through all the rounds: a chunk's positions
// (256 KB) stay in the core's own caches from round to round.
constexpr std::size_t kManyChunk = 65536;
// Lanes left by a pass from which their digests are filled first and they are walked again.
constexpr std::size_t kFillFrom = 64;
// Lanes for each block a round can need past which a call fills the round's digests whole.
constexpr std::uint64_t kWholeRoundLanes = 8;
// The most blocks a round can need (128 KB of digests) for which fewer lanes fill the round whole
// once its pages are made. Larger rounds, whose digests outgrow the core's own caches, were slower
// filled: warm getMany of 65,536 indices at 2^24 positions, 90 rounds, took
// 28.6-30.8 ms filled against 25.7-26.5 ms unfilled (median of 5, three interleaved runs,
// `./build/bench/cs_bench --benchmark_filter=many_warm/16777216`), where 4,096 indices at 2^20
// (2,048 blocks a round) went from 0.364-0.381 to 0.311-0.315 ms.
constexpr std::uint64_t kFillCoveredUpTo = 4096;

}  // namespace

// One round for one position, its digest computed or found wherever it lives.
std::uint32_t ComputeShuffledIndex::step_resolving(std::uint32_t round_slot, std::uint32_t x) {
  const std::uint64_t flip = flip_of(rounds_state_[round_slot].pivot, index_count_, x);
  const std::uint64_t position = std::max<std::uint64_t>(x, flip);
  return static_cast<std::uint32_t>(select(block_decision(digest_of(round_slot, position >> 8), position), flip, x));
}

// One round for the positions whose digests the table holds; the numbers i of the others go to
// `pending`, ascending, x[i] unchanged. Returns how many there are.
std::size_t ComputeShuffledIndex::table_pass(std::uint32_t round_slot, std::uint32_t* x, std::size_t count,
                                             std::uint32_t* pending) const noexcept {
  const std::uint64_t pivot = rounds_state_[round_slot].pivot, n = index_count_;
  const shuffle::DigestTable::Finder table = table_.finder();
  std::size_t left = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = x[i], flip = flip_of(pivot, n, at);
    const std::uint64_t position = std::max(at, flip);
    const Word* digest = table.find(round_slot, position >> 8);
    if (digest == nullptr) {
      pending[left++] = static_cast<std::uint32_t>(i);
      continue;
    }
    x[i] = static_cast<std::uint32_t>(select(block_decision(digest, position), flip, at));
  }
  return left;
}

// table_pass for the lanes x[pending[p]] (p < left): the numbers of those the table does not hold
// stay in `pending`, in order. Returns how many there are.
std::size_t ComputeShuffledIndex::table_pass_pending(std::uint32_t round_slot, std::uint32_t* x, std::uint32_t* pending,
                                                     std::size_t left) const noexcept {
  const std::uint64_t pivot = rounds_state_[round_slot].pivot, n = index_count_;
  const shuffle::DigestTable::Finder table = table_.finder();
  std::size_t still = 0;
  for (std::size_t p = 0; p < left; ++p) {
    const std::uint32_t i = pending[p];
    const std::uint64_t at = x[i], flip = flip_of(pivot, n, at);
    const std::uint64_t position = std::max(at, flip);
    const Word* digest = table.find(round_slot, position >> 8);
    if (digest == nullptr) {
      pending[still++] = i;
      continue;
    }
    x[i] = static_cast<std::uint32_t>(select(block_decision(digest, position), flip, at));
  }
  return still;
}

// Gives a Flat round's pages as offsets from one of them, when they all lie close enough: page
// slots that the round's positions cannot fall in are left at 0.
void ComputeShuffledIndex::page_offsets(const Round& round, std::int32_t* offsets, shuffle::LockstepRound& view) const {
  const std::uint64_t page_count = shuffle::pages_per_round(index_count_);
  const NeededBlocks b = needed_blocks(round.pivot, index_count_);
  const auto reachable = [&](std::uint64_t page) { return b.count_in(page << 8, (page << 8) + 255) != 0; };
  const auto* base = reinterpret_cast<const std::uint8_t*>(round.pages[b.low_last >> 8]);
  // In 64 bits whatever the pointer width: on a 32-bit target the reach itself overflows intptr_t.
  constexpr std::int64_t kReach = (std::int64_t{1} << 31) - (std::int64_t{1} << 16);
  for (std::uint64_t page = 0; page < page_count; ++page) {
    offsets[page] = 0;
    if (!reachable(page)) continue;
    const std::int64_t delta = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(round.pages[page])) -
                               static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(base));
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
      const Word* page = layout_ == Layout::Single ? round.pages[0]
                         : layout_ == Layout::Flat ? round.pages[block >> 8]
                                                   : round.directories[block >> 16][(block >> 8) & 0xff];
      const std::uint64_t page_end = std::min(to, block | 0xff);
      if (page != stand_in_page()) {
        for (int line = 0; line < 4; ++line)
          __builtin_prefetch(reinterpret_cast<const std::uint8_t*>(page) - 64 * (line + 1));
        for (std::uint64_t at = block; at <= page_end; at += 2) __builtin_prefetch(page + (at & 0xff) * 4);
      }
      block = page_end + 1;
    }
  }
#else
  (void)round;
#endif
}

// Whether every page that holds a block the round can need is made: the round's absent digests
// then cost only their computing, in pages already counted, and none sits in the digest table.
bool ComputeShuffledIndex::pages_cover(std::uint32_t round_slot) const noexcept {
  if (!paged()) return false;
  bool made = true;
  // Each range's pages, up to the first not made (a page both ranges share is looked at twice).
  needed_blocks(rounds_state_[round_slot].pivot, index_count_)
      .for_each_range([&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t page = from >> 8; made && from <= to && page <= to >> 8; ++page) {
          made = pages_.made_page(round_slot, page) != nullptr;
        }
      });
  return made;
}

// Computes every absent digest of a round whose pages are all made, kFillBatch at a time, when
// they are no more than the `lanes` of the call could have met: its passes then read no presence
// bytes, which costs a small call (a few lanes a block) nearly half its time.
void ComputeShuffledIndex::fill_round_if_covered(std::uint32_t round_slot, std::size_t lanes) {
  const std::uint32_t missing = rounds_state_[round_slot].missing;
  if (missing == 0 || missing > lanes || !pages_cover(round_slot) ||
      needed_blocks(rounds_state_[round_slot].pivot, index_count_).count() > kFillCoveredUpTo) {
    return;
  }
  std::uint32_t blocks[shuffle::kFillBatch];
  std::size_t q = 0;
  needed_blocks(rounds_state_[round_slot].pivot, index_count_)
      .for_each_range([&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t block = from; block <= to; ++block) {
          blocks[q++] = static_cast<std::uint32_t>(block);
          if (q == shuffle::kFillBatch) {
            fill_blocks(round_slot, blocks, q);
            q = 0;
          }
        }
      });
  if (q != 0) fill_blocks(round_slot, blocks, q);
}

// Walks x[0..count) (each below index_count) through every round. Each round is one lockstep
// pass over the pages; the positions whose digests are not in pages (every position while the
// calculator has none) are filled (many at once) or take the round one at a time.
void ComputeShuffledIndex::walk_many(std::uint32_t* x, std::size_t count, std::uint32_t* pending, std::uint32_t* lanes,
                                     std::int32_t* offsets, std::span<std::uint8_t> seen) {
  const shuffle::LockstepFn pass = cpu::forms().lockstep.fn;
  const std::uint64_t page_count = shuffle::pages_per_round(index_count_);
  // Worth it once the chunk has more positions than a round has lines to read.
  const std::uint64_t prefetch_from = (std::uint64_t{index_count_} >> 10) + 64;
  bool table_first = true;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const std::uint32_t slot = r & 0xff;
    // Lanes that outnumber the round's blocks eight times over meet nearly all of them:
    // the round's absent digests are filled whole, in batches, with no scan of the lanes.
    if (rounds_state_[slot].missing != 0 &&
        count >= kWholeRoundLanes * needed_blocks(rounds_state_[slot].pivot, index_count_).count()) {
      const NeededBlocks b = needed_blocks(rounds_state_[slot].pivot, index_count_);
      std::size_t blocks = 0;
      b.for_each_range([&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t block = from; block <= to; ++block) lanes[blocks++] = static_cast<std::uint32_t>(block);
      });
      fill_blocks(slot, lanes, blocks);
    } else {
      fill_round_if_covered(slot, count);
    }
    if (!paged()) {
      // Every digest computed so far is in the table: one pass moves the lanes it holds (all of a
      // warm call's) with none of digest_of's tests, and only the others take the round one at a
      // time, computing their digests. Once a round finds fewer than half its lanes there (a cold
      // call), the rest take their rounds one at a time from the start, looking each digest up once.
      if (table_first) {
        const std::size_t absent = table_pass(slot, x, count, pending);
        for (std::size_t p = 0; p < absent; ++p) x[pending[p]] = step_resolving(slot, x[pending[p]]);
        table_first = 2 * absent <= count;
      } else {
        for (std::size_t i = 0; i < count; ++i) x[i] = step_resolving(slot, x[i]);
      }
      fill_round_if_covered(slot, count);
      continue;
    }
    // Rebuilt after digests are filled: pages made meanwhile change the slots.
    const auto view_of = [&](std::size_t lanes) {
      const Round& round = rounds_state_[slot];
      shuffle::LockstepRound view = pages_.lockstep_round(slot, round.pivot, index_count_, round.missing != 0);
      if (layout_ == Layout::Flat && lanes >= 2 * page_count) page_offsets(round, offsets, view);
      return view;
    };
    if (count >= prefetch_from && r + 1 < rounds_) prefetch_round(rounds_state_[(r + 1) & 0xff]);
    // A round with most of its digests absent takes every lane into the fill below at once: nearly
    // every lane would fail a first pass.
    const bool all_lanes = count >= kFillFrom && 2 * std::uint64_t{rounds_state_[slot].missing} >
                                                     needed_blocks(rounds_state_[slot].pivot, index_count_).count();
    std::size_t left = all_lanes ? count : pass(x, count, view_of(count), pending);
    // Lanes whose pages are not made may find their digests in the table (a warm call's all do):
    // they move on here rather than through the fill and the round one at a time.
    if (!all_lanes && left != 0 && !table_.empty()) left = table_pass_pending(slot, x, pending, left);
    // Lane p of the fill is x[pending[p]], or x[p] when every lane is taken.
    const auto lane = [&](std::size_t p) -> std::uint32_t& { return all_lanes ? x[p] : x[pending[p]]; };
    std::uint32_t* lacking = pending;
    if (left >= kFillFrom) {
      // Many digests absent (a cold round): compute each once, then walk those lanes in lockstep
      // too; only lanes whose digests stay in the digest table take the round one at a time.
      const std::uint64_t pivot = rounds_state_[slot].pivot;
      if (!seen.empty()) {
        // Each block met once, through a byte a block: its lanes' digests are then computed (or
        // found) once a block, not once a lane.
        std::size_t blocks = 0;
        for (std::size_t p = 0; p < left; ++p) {
          const std::uint64_t at = lane(p), flip = flip_of(pivot, index_count_, at);
          // Below the list's blocks, which `seen` holds one byte each of when it is not empty.
          const std::size_t block = to_size(std::max(at, flip) >> 8);
          lanes[blocks] = static_cast<std::uint32_t>(block);
          blocks += seen[block] ^ 1;
          seen[block] = 1;
        }
        for (std::size_t k = 0; k < blocks; ++k) seen[lanes[k]] = 0;
        fill_blocks(slot, lanes, blocks);
      } else {
        // Few lanes over many blocks: the lanes' blocks, each once (sorted), then filled.
        for (std::size_t p = 0; p < left; ++p) {
          const std::uint64_t at = lane(p), flip = flip_of(pivot, index_count_, at);
          lanes[p] = static_cast<std::uint32_t>(std::max(at, flip) >> 8);
        }
        std::sort(lanes, lanes + left);
        fill_blocks(slot, lanes, static_cast<std::size_t>(std::unique(lanes, lanes + left) - lanes));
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
    // The round's pages may have been made just now: filled here, the next call's pass reads it
    // with no presence tests and computes nothing.
    fill_round_if_covered(slot, count);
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
  for (std::size_t i = 0; i < count; ++i) any_outside |= !walks(out[i]);
  if (any_outside) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!walks(out[i])) outside.emplace_back(i, out[i]);
    }
    if (outside.size() == count) return;
    for (const auto& [i, index] : outside) out[i] = 0;
  }
  prepare_rounds_once();
  // Per chunk: the lanes a pass leaves, and room for walking them again (their positions, then
  // what that walk leaves).
  const std::size_t chunk = std::min(count, kManyChunk);
  std::vector<std::uint32_t> scratch(3 * chunk);
  // A byte per block for filling cold rounds, where it costs no more than the scratch above.
  const std::uint64_t blocks = (std::uint64_t{index_count_} + 255) / 256;
  std::vector<std::uint8_t> seen(blocks <= 12 * chunk ? to_size(blocks) : 0);
  // At most 256 pages a round where the layout is Flat.
  std::vector<std::int32_t> offsets(layout_ == Layout::Flat ? to_size(shuffle::pages_per_round(index_count_)) : 0);
  for (std::size_t from = 0; from < count; from += kManyChunk) {
    walk_many(out + from, std::min(kManyChunk, count - from), scratch.data(), scratch.data() + chunk, offsets.data(),
              seen);
  }
  for (const auto& [i, index] : outside) out[i] = index;
}

std::optional<Error> ComputeShuffledIndex::check_many(std::span<const std::uint32_t> indices) const {
  // Its result would have as many entries: a list no shuffle takes.
  if (indices.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error(Status::GenericFailure, "Indices must fit in a u32");
  }
  const auto outside = std::find_if(indices.begin(), indices.end(), [&](std::uint32_t index) { return !walks(index); });
  return outside == indices.end() ? std::nullopt : refusal(*outside);
}

std::optional<Error> ComputeShuffledIndex::refusal(std::uint32_t index) const {
  if (rounds_ != 0 && index >= index_count_) return out_of_range(index, index_count_);
  return std::nullopt;
}

std::size_t ComputeShuffledIndex::cache_bytes() const noexcept {
  return rounds_state_.capacity() * sizeof(Round) + pages_.bytes() + table_.bytes();
}

}  // namespace cs
