#include "engine/selection/shuffled_positions.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/cpu/forms.h"
#include "engine/shuffle/inner_shuffle.h"
#include "engine/shuffle/layout.h"
#include "engine/shuffle/pages.h"
#include "engine/size.h"

namespace cs::selection {
namespace {

using shuffle::flip_of;
using shuffle::kFillBatch;
using shuffle::needed_blocks;
using shuffle::PageBuffer;
using shuffle::PageLayout;
using shuffle::stand_in_page;
using shuffle::Word;

Error out_of_memory(std::uint64_t bytes) {
  return Error(Status::GenericFailure,
               "Cannot allocate " + std::to_string(bytes) + " bytes for the shuffled positions of the candidates");
}

template <class T>
bool grow(std::vector<T>& v, std::size_t size) {
  if (v.size() >= size) return true;
  try {
    v.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace

ShuffledPositions::ShuffledPositions(const std::uint8_t* seed, std::uint32_t n, std::uint32_t rounds) noexcept
    : seed_(seed),
      n_(n),
      rounds_(rounds),
      layout_(shuffle::page_layout(n)),
      page_count_(static_cast<std::uint32_t>(shuffle::pages_per_round(n))),
      batch_(cpu::forms().sha256_batch.batch) {
  shuffle::SourceInput(seed).midstate(source_);
}

ShuffledPositions::~ShuffledPositions() = default;

std::size_t ShuffledPositions::cache_bytes() const noexcept {
  return pages_.bytes() + offsets_.capacity() * 4 +
         (pivots_.capacity() + needed_.capacity() + present_.capacity()) * sizeof(std::uint32_t) +
         (stream_ ? std::size_t{page_count_} * sizeof(PageBuffer) : 0) + stream_slots_.capacity() * sizeof(void*) +
         stream_offsets_.capacity() * 4;
}

std::optional<Error> ShuffledPositions::prepare() {
  if (prepared_) return std::nullopt;
  if (!grow(pivots_, rounds_) || !grow(needed_, rounds_) || !grow(present_, rounds_)) {
    return out_of_memory(3 * std::uint64_t{rounds_} * 4);
  }
  // Every round's pivot in one batch.
  shuffle::PivotInput(seed_).pivots(batch_, rounds_, n_, pivots_.data());
  digests_ += rounds_;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    needed_[r] = static_cast<std::uint32_t>(needed_blocks(pivots_[r], n_).count());
    present_[r] = 0;
  }
  try {
    pages_.make_slots(n_, rounds_);
  } catch (const std::bad_alloc&) {
    const std::uint64_t per_round =
        layout_ == PageLayout::Tree ? shuffle::directories_per_round(n_) : std::uint64_t{page_count_};
    return out_of_memory(std::uint64_t{rounds_} * per_round * sizeof(void*));
  }
  prepared_ = true;
  return std::nullopt;
}

std::optional<Error> ShuffledPositions::walk_uncached(std::uint32_t* x, std::size_t count) {
  if (rounds_ == 0 || count == 0) return std::nullopt;
  if (auto failed = prepare()) return failed;
  const std::size_t lanes = std::min(count, kFillBatch);
  if (!grow(word8_, lanes) || !grow(blocks_, lanes) || !grow(digests_out_, 32 * lanes))
    return out_of_memory(40 * lanes);
  for (std::size_t from = 0; from < count; from += lanes) {
    std::uint32_t* const at = x + from;
    const std::size_t m = std::min(lanes, count - from);
    for (std::uint32_t r = 0; r < rounds_; ++r) {
      const std::uint32_t pivot = pivots_[r];
      for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t position = std::max(at[i], flip_of(pivot, n_, at[i]));
        blocks_[i] = position;
        word8_[i] = shuffle::SourceInput::word8(r, position >> 8);
      }
      batch_(source_, word8_.data(), m, digests_out_.data());
      for (std::size_t i = 0; i < m; ++i) {
        if (shuffle::decision_bit(digests_out_.data() + 32 * i, blocks_[i])) at[i] = flip_of(pivot, n_, at[i]);
      }
    }
    digests_ += std::uint64_t{m} * rounds_;
  }
  return std::nullopt;
}

Word* ShuffledPositions::writable_page(std::uint32_t r, std::uint32_t page_index) {
  // Single and Flat have every page a round can need in the run.
  if (layout_ != PageLayout::Tree) return pages_.page_slots(r)[page_index];
  try {
    return pages_.page(r, page_index, shuffle::kWholePage);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::optional<Error> ShuffledPositions::fill(std::uint32_t r, const std::uint32_t* x, std::size_t count) {
  const std::uint32_t pivot = pivots_[r];
  // Single and Flat reach the round's pages through its slots, once the run is made.
  Word* const* round_slots = layout_ != PageLayout::Tree ? pages_.page_slots(r) : nullptr;
  const auto page_of = [&](std::uint32_t block) -> std::uint8_t* {
    return reinterpret_cast<std::uint8_t*>(round_slots != nullptr ? round_slots[block >> 8]
                                                                  : writable_page(r, block >> 8));
  };
  std::size_t queued = 0;
  const auto compute = [&] {
    batch_(source_, word8_.data(), queued, digests_out_.data());
    for (std::size_t k = 0; k < queued; ++k) {
      const std::uint32_t block = blocks_[k];
      std::uint8_t* page = page_of(block);  // made when queued
      std::memcpy(page + 32 * (block & 0xff), digests_out_.data() + 32 * k, 32);
      page[-1 - static_cast<std::ptrdiff_t>(block & 0xff)] = 1;
    }
    digests_ += queued;
    present_[r] += static_cast<std::uint32_t>(queued);
    queued = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t block = std::max(x[i], flip_of(pivot, n_, x[i])) >> 8;
    std::uint8_t* page = page_of(block);
    if (page == nullptr) return out_of_memory(sizeof(PageBuffer));
    std::uint8_t& presence = page[-1 - static_cast<std::ptrdiff_t>(block & 0xff)];
    if (presence != 0) continue;
    presence = 2;  // queued: met again before the batch, it is not queued twice
    blocks_[queued] = block;
    word8_[queued] = shuffle::SourceInput::word8(r, block);
    if (++queued == kFillBatch) compute();
  }
  if (queued != 0) compute();
  return std::nullopt;
}

std::optional<Error> ShuffledPositions::fill_round(std::uint32_t r) {
  // A round with no digest yet is hashed page by page with no look at the presence bytes, and
  // none is set: once the round is whole, every pass reads it unchecked and nothing fills it again.
  const bool none_present = present_[r] == 0;
  const shuffle::NeededBlocks b = needed_blocks(pivots_[r], n_);
  for (const auto& [from, to] : {std::pair{b.low_first, b.low_last}, std::pair{b.high_first, b.high_last}}) {
    for (std::uint64_t block = from; block <= to;) {
      auto* page = reinterpret_cast<std::uint8_t*>(writable_page(r, static_cast<std::uint32_t>(block >> 8)));
      if (page == nullptr) return out_of_memory(sizeof(PageBuffer));
      const std::uint64_t end = std::min(to, block | 0xff);
      if (none_present) {
        std::uint32_t words[256];
        const auto run = static_cast<std::size_t>(end - block + 1);
        for (std::size_t k = 0; k < run; ++k) {
          words[k] = shuffle::SourceInput::word8(r, static_cast<std::uint32_t>(block + k));
        }
        batch_(source_, words, run, page + 32 * (block & 0xff));
        digests_ += run;
        block = end + 1;
        continue;
      }
      // Runs of absent blocks, hashed straight into their page.
      while (block <= end) {
        while (block <= end && page[-1 - static_cast<std::ptrdiff_t>(block & 0xff)] == 1) ++block;
        std::uint64_t run = block;
        // Runs of at most kFillBatch blocks.
        while (run <= end && run - block < kFillBatch && page[-1 - static_cast<std::ptrdiff_t>(run & 0xff)] != 1) {
          word8_[to_size(run - block)] = shuffle::SourceInput::word8(r, static_cast<std::uint32_t>(run));
          ++run;
        }
        if (run == block) break;
        batch_(source_, word8_.data(), to_size(run - block), page + 32 * (block & 0xff));
        for (std::uint64_t k = block; k < run; ++k) page[-1 - static_cast<std::ptrdiff_t>(k & 0xff)] = 1;
        digests_ += run - block;
        block = run;
      }
      block = end + 1;
    }
  }
  present_[r] = needed_[r];
  return std::nullopt;
}

shuffle::LockstepRound ShuffledPositions::view(std::uint32_t r, bool checked) const noexcept {
  shuffle::LockstepRound round = pages_.lockstep_round(r, pivots_[r], n_, checked);
  if (layout_ == PageLayout::Flat) {
    // A round's pages lie one after another in the run, from the first the round can need.
    round.offsets = offsets_.data() + std::size_t{r} * page_count_;
    round.base = bases_[r];
    round.page_count = page_count_;
  }
  return round;
}

std::optional<Error> ShuffledPositions::make_arena() {
  if (layout_ == PageLayout::Tree || run_made_) return std::nullopt;
  // The pages that hold a block some position of the round can need.
  std::uint64_t total = 0;
  for (std::uint32_t r = 0; r < rounds_; ++r)
    needed_blocks(pivots_[r], n_).for_each_page([&](std::uint64_t) { ++total; });
  // The offsets first: a call refused for want of them finds no run made, and tries again whole.
  if (layout_ == PageLayout::Flat && (!grow(offsets_, std::size_t{rounds_} * page_count_) || !grow(bases_, rounds_))) {
    return out_of_memory(std::uint64_t{rounds_} * (4 * page_count_ + 8));
  }
  Word* next;
  try {
    next = pages_.make_run(total);
  } catch (const std::bad_alloc&) {
    return out_of_memory(total * sizeof(PageBuffer));
  }
  run_made_ = true;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const Word* first = next;
    Word** slots = pages_.page_slots(r);
    needed_blocks(pivots_[r], n_).for_each_page([&](std::uint64_t k) {
      slots[k] = next;
      // Within a round the offsets stay below 256 pages, far inside a 32-bit gather's reach.
      if (layout_ == PageLayout::Flat) {
        offsets_[std::size_t{r} * page_count_ + to_size(k)] = static_cast<std::int32_t>((next - first) * sizeof(Word));
      }
      next += shuffle::kPageWords;
    });
    if (layout_ == PageLayout::Flat) bases_[r] = reinterpret_cast<const std::uint8_t*>(first);
  }
  return std::nullopt;
}

std::optional<Error> ShuffledPositions::walk_paged(std::uint32_t* x, std::size_t count) {
  if (rounds_ == 0 || count == 0) return std::nullopt;
  if (auto failed = prepare()) return failed;
  if (auto failed = make_arena()) return failed;
  if (!grow(word8_, kFillBatch) || !grow(blocks_, kFillBatch) || !grow(digests_out_, 32 * kFillBatch)) {
    return out_of_memory(40 * kFillBatch);
  }
  const shuffle::LockstepFn pass = cpu::forms().lockstep.fn;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    if (present_[r] == needed_[r]) {
      pass(x, count, view(r, false), pending_.data());
      continue;
    }
    // Lanes that outnumber the round's absent digests twice over meet nearly all of them
    // (all but e^-2 of them, and fewer as the lanes grow): the round is filled whole, in runs.
    if (count >= 2 * std::uint64_t{needed_[r] - present_[r]}) {
      if (auto failed = fill_round(r)) return failed;
      pass(x, count, view(r, false), pending_.data());
      continue;
    }
    // A round with most of its digests absent: fill for every lane first, as most would miss.
    if (2 * std::uint64_t{present_[r]} < needed_[r]) {
      if (auto failed = fill(r, x, count)) return failed;
      pass(x, count, view(r, false), pending_.data());
      continue;
    }
    // Room for the lanes a checked pass leaves, made only once one is needed: the unchecked passes
    // write none, and a chunk that fills every round whole needs none.
    if (!grow(pending_, count) || !grow(lanes_, 2 * count)) return out_of_memory(12 * std::uint64_t{count});
    const std::size_t left = pass(x, count, view(r, true), pending_.data());
    if (left == 0) continue;
    std::uint32_t* const lanes = lanes_.data();
    for (std::size_t k = 0; k < left; ++k) lanes[k] = x[pending_[k]];
    if (auto failed = fill(r, lanes, left)) return failed;
    pass(lanes, left, view(r, false), lanes + left);
    for (std::size_t k = 0; k < left; ++k) x[pending_[k]] = lanes[k];
  }
  return std::nullopt;
}

std::optional<Error> ShuffledPositions::walk_streamed(std::uint32_t* x, std::size_t count) {
  if (rounds_ == 0 || count == 0) return std::nullopt;
  if (auto failed = prepare()) return failed;
  const std::uint32_t most = *std::max_element(needed_.begin(), needed_.begin() + rounds_);
  if (layout_ != PageLayout::Flat || count < 2 * std::uint64_t{most}) return walk_paged(x, count);
  if (!stream_) {
    stream_.reset(new (std::nothrow) PageBuffer[page_count_]);
    if (!stream_) return out_of_memory(std::uint64_t{page_count_} * sizeof(PageBuffer));
  }
  if (!grow(stream_slots_, page_count_) || !grow(stream_offsets_, page_count_) || !grow(word8_, 256)) {
    return out_of_memory(std::uint64_t{page_count_} * 12 + 1024);
  }
  const auto* const base = reinterpret_cast<const std::uint8_t*>(stream_[0].digests());
  const shuffle::LockstepFn pass = cpu::forms().lockstep.fn;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const std::uint32_t pivot = pivots_[r];
    // The blocks that decide a pair, as fill_round takes them, and the pages that hold them, laid
    // one after another in the buffer; the other slots are never reached in this round.
    const shuffle::NeededBlocks b = needed_blocks(pivot, n_);
    std::fill(stream_slots_.begin(), stream_slots_.begin() + page_count_, stand_in_page());
    std::fill(stream_offsets_.begin(), stream_offsets_.begin() + page_count_, 0);
    std::uint32_t used = 0;
    for (const auto& [from, to] : {std::pair{b.low_first, b.low_last}, std::pair{b.high_first, b.high_last}}) {
      for (std::uint64_t block = from; block <= to;) {
        const auto slot = static_cast<std::uint32_t>(block >> 8);
        if (stream_slots_[slot] == stand_in_page()) {
          stream_slots_[slot] = stream_[used].digests();
          stream_offsets_[slot] = static_cast<std::int32_t>(used * sizeof(PageBuffer));
          ++used;
        }
        auto* page = reinterpret_cast<std::uint8_t*>(stream_slots_[slot]);
        const std::uint64_t end = std::min(to, block | 0xff);
        const auto run = static_cast<std::size_t>(end - block + 1);
        for (std::size_t k = 0; k < run; ++k) {
          word8_[k] = shuffle::SourceInput::word8(r, static_cast<std::uint32_t>(block + k));
        }
        batch_(source_, word8_.data(), run, page + 32 * (block & 0xff));
        digests_ += run;
        block = end + 1;
      }
    }
    const shuffle::LockstepRound round{
        pivot, n_, static_cast<int>(layout_), false, stream_slots_.data(), stream_offsets_.data(), base, page_count_};
    pass(x, count, round, nullptr);
  }
  return std::nullopt;
}

std::optional<Error> ShuffledPositions::whole_list(std::uint32_t* out) {
  if (auto failed = prepare()) return failed;
  std::iota(out, out + n_, 0u);
  // Backwards through the rounds: position p then holds the position p is taken from.
  auto refused = inner_shuffle_in_place(std::span<std::uint32_t>(out, n_), std::span<const std::uint8_t>(seed_, 32),
                                        rounds_, false);
  // Its pivots, and the digest of every block a round can need.
  digests_ += rounds_;
  for (std::uint32_t r = 0; r < rounds_; ++r) digests_ += needed_[r];
  return refused;
}

}  // namespace cs::selection
