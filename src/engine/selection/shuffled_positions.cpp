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

#if defined(__linux__)
#include <sys/mman.h>
#define CS_ARENA_MMAP 1
#endif

#include "engine/cpu/forms.h"
#include "engine/shuffle/inner_shuffle.h"
#include "engine/shuffle/layout.h"

namespace cs::selection {
namespace {

constexpr std::size_t kPresenceBytes = 256;
constexpr std::size_t kPageBytes = 256 * 32;
// Digests computed in one batch at most: the scratch they pass through stays in the core's caches.
constexpr std::size_t kFillBatch = 512;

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

// (pivot + n - x) mod n, and the position whose digest decides the pair.
inline std::uint32_t flip_of(std::uint32_t pivot, std::uint32_t n, std::uint32_t x) noexcept {
  return pivot - x + (x > pivot ? n : 0);
}

// A page no digest has been computed in: every presence byte 0. Shared by every round's slots.
struct alignas(64) EmptyPage {
  std::uint8_t bytes[kPresenceBytes + kPageBytes] = {};
};
const EmptyPage kEmpty{};
const std::uint64_t* empty_page() noexcept {
  return reinterpret_cast<const std::uint64_t*>(kEmpty.bytes + kPresenceBytes);
}
struct EmptyDirectory {
  const std::uint64_t* slots[256];
  EmptyDirectory() noexcept {
    for (auto& s : slots) s = empty_page();
  }
};
const std::uint64_t* const* empty_directory() noexcept {
  static const EmptyDirectory dir;
  return dir.slots;
}

}  // namespace

ShuffledPositions::Arena::~Arena() {
#if defined(CS_ARENA_MMAP)
  if (mapping != nullptr) munmap(mapping, mapped);
#else
  std::free(base);
#endif
}

// Zeroed memory, so that every presence byte starts absent without a pass over the pages; on Linux
// mapped apart and in 2 MB pages where the kernel gives them, since a call that walks pages fills
// most of them and its first touch of each 4 KB page would otherwise cost a fault.
bool ShuffledPositions::Arena::make(std::uint64_t wanted) {
  if (wanted > std::numeric_limits<std::size_t>::max()) return false;
  std::size_t size = static_cast<std::size_t>(wanted);
  if (size == 0) size = 1;
#if defined(CS_ARENA_MMAP)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const bool huge = size >= kHuge;
  const std::size_t length = huge ? size + kHuge : size;
  void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return false;
  mapping = at;
  mapped = length;
  auto* start = static_cast<std::byte*>(at);
  if (huge) {
    // The first 2 MB boundary inside the mapping, reached by an offset from its start.
    const auto misalignment = reinterpret_cast<std::uintptr_t>(at) & (kHuge - 1);
    if (misalignment != 0) start += kHuge - misalignment;
    madvise(start, (size + kHuge - 1) & ~(kHuge - 1), MADV_HUGEPAGE);
  }
  base = start;
#else
  base = std::calloc(size, 1);
  if (base == nullptr) return false;
#endif
  bytes = size;
  return true;
}

// The presence bytes (block k's at 255 - k), then the digests of 256 blocks.
struct alignas(64) ShuffledPositions::PageBuffer {
  std::uint8_t bytes[kPresenceBytes + kPageBytes];
};

ShuffledPositions::ShuffledPositions(const std::uint8_t* seed, std::uint32_t n, std::uint32_t rounds) noexcept
    : seed_(seed),
      n_(n),
      rounds_(rounds),
      layout_(n <= (1u << 16)   ? 0
              : n <= (1u << 24) ? 1
                                : 2),
      page_count_(static_cast<std::uint32_t>((std::uint64_t{n} + 0xffff) >> 16)),
      dir_count_(static_cast<std::uint32_t>((std::uint64_t{n} + 0xffffff) >> 24)),
      batch_(cpu::forms().sha256_batch.batch) {
  shuffle::SourceInput(seed).midstate(source_);
}

ShuffledPositions::~ShuffledPositions() = default;

std::size_t ShuffledPositions::cache_bytes() const noexcept {
  return owned_pages_.size() * sizeof(PageBuffer) + arena_.bytes + offsets_.capacity() * 4 +
         owned_dirs_.size() * 256 * sizeof(void*) + slots_.capacity() * sizeof(void*) +
         dirs_.capacity() * sizeof(void*) +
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
  shuffle::PivotInput pivot_input(seed_);
  hash::Midstate m;
  pivot_input.midstate(m);
  std::uint32_t words[shuffle::kMaxRounds];
  alignas(32) std::uint8_t out[32 * shuffle::kMaxRounds];
  for (std::uint32_t r = 0; r < rounds_; ++r) words[r] = shuffle::PivotInput::word8(r);
  batch_(m, words, rounds_, out);
  digests_ += rounds_;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const std::uint32_t pivot = static_cast<std::uint32_t>(shuffle::load_le64(out + 32 * r) % n_);
    pivots_[r] = pivot;
    // The positions that decide a pair: [ceil(pivot / 2), pivot] and [ceil((pivot + n) / 2), n - 1].
    const std::uint64_t a1 = (std::uint64_t{pivot} + 1) / 2 >> 8, b1 = pivot >> 8;
    std::uint64_t blocks = b1 - a1 + 1;
    if (std::uint64_t{pivot} + 1 < n_) {
      const std::uint64_t a2 = (std::uint64_t{pivot} + n_ + 1) / 2 >> 8, b2 = (n_ - 1) >> 8;
      blocks += b2 - a2 + 1 - (a2 == b1 ? 1 : 0);
    }
    needed_[r] = static_cast<std::uint32_t>(blocks);
    present_[r] = 0;
  }
  try {
    if (layout_ == 2) {
      dirs_.assign(std::size_t{rounds_} * dir_count_, empty_directory());
    } else {
      slots_.assign(std::size_t{rounds_} * page_count_, empty_page());
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory(std::uint64_t{rounds_} * (layout_ == 2 ? dir_count_ : page_count_) * sizeof(void*));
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

std::uint64_t* ShuffledPositions::writable_page(std::uint32_t r, std::uint32_t page_index) {
  const std::uint64_t** slot;
  if (layout_ == 2) {
    const std::uint64_t* const*& dir = dirs_[std::size_t{r} * dir_count_ + (page_index >> 8)];
    if (dir == empty_directory()) {
      std::unique_ptr<const std::uint64_t*[]> made(new (std::nothrow) const std::uint64_t*[256]);
      if (!made) return nullptr;
      for (int k = 0; k < 256; ++k) made[k] = empty_page();
      dir = made.get();
      try {
        owned_dirs_.push_back(std::move(made));
      } catch (const std::bad_alloc&) {
        dir = empty_directory();
        return nullptr;
      }
    }
    slot = const_cast<const std::uint64_t**>(dir) + (page_index & 0xff);
  } else {
    // Layouts 0 and 1 have every page a round can need in the arena.
    const std::uint64_t** round_slots = slots_.data() + std::size_t{r} * page_count_;
    return const_cast<std::uint64_t*>(round_slots[page_index]);
  }
  if (*slot == empty_page()) {
    std::unique_ptr<PageBuffer> made(new (std::nothrow) PageBuffer);
    if (!made) return nullptr;
    std::memset(made->bytes, 0, kPresenceBytes);
    const auto* page = reinterpret_cast<const std::uint64_t*>(made->bytes + kPresenceBytes);
    try {
      owned_pages_.push_back(std::move(made));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    *slot = page;
  }
  return const_cast<std::uint64_t*>(*slot);
}

std::optional<Error> ShuffledPositions::fill(std::uint32_t r, const std::uint32_t* x, std::size_t count) {
  const std::uint32_t pivot = pivots_[r];
  // Layouts 0 and 1 reach the round's pages through its slots, once its slab is made.
  const std::uint64_t* const* round_slots = nullptr;
  if (layout_ != 2) round_slots = slots_.data() + std::size_t{r} * page_count_;
  const auto page_of = [&](std::uint32_t block) -> std::uint8_t* {
    return reinterpret_cast<std::uint8_t*>(
        const_cast<std::uint64_t*>(round_slots != nullptr ? round_slots[block >> 8] : writable_page(r, block >> 8)));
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
  const std::uint32_t pivot = pivots_[r];
  const std::uint64_t a1 = (std::uint64_t{pivot} + 1) / 2 >> 8, b1 = pivot >> 8;
  std::uint64_t a2 = b1 + 1, b2 = b1;
  if (std::uint64_t{pivot} + 1 < n_) a2 = std::max(a2, (std::uint64_t{pivot} + n_ + 1) / 2 >> 8), b2 = (n_ - 1) >> 8;
  // A round with no digest yet is hashed page by page with no look at the presence bytes, and
  // none is set: once the round is whole, every pass reads it unchecked and nothing fills it again.
  const bool none_present = present_[r] == 0;
  for (const auto& [from, to] : {std::pair{a1, b1}, std::pair{a2, b2}}) {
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
        while (run <= end && run - block < kFillBatch && page[-1 - static_cast<std::ptrdiff_t>(run & 0xff)] != 1) {
          word8_[run - block] = shuffle::SourceInput::word8(r, static_cast<std::uint32_t>(run));
          ++run;
        }
        if (run == block) break;
        batch_(source_, word8_.data(), run - block, page + 32 * (block & 0xff));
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
  const void* pages = layout_ == 2 ? static_cast<const void*>(dirs_.data() + std::size_t{r} * dir_count_)
                                   : static_cast<const void*>(slots_.data() + std::size_t{r} * page_count_);
  shuffle::LockstepRound round{pivots_[r], n_, layout_, checked, pages, nullptr, nullptr, 0};
  if (layout_ == 1) {
    // A round's pages lie one after another in the arena, from the first the round can need.
    round.offsets = offsets_.data() + std::size_t{r} * page_count_;
    round.base = bases_[r];
    round.page_count = page_count_;
  }
  return round;
}

std::optional<Error> ShuffledPositions::make_arena() {
  if (layout_ == 2 || arena_.base != nullptr) return std::nullopt;
  // The pages that hold a block some position of the round can need: the pages of its two ranges.
  std::uint64_t total = 0;
  const auto pages_of = [&](std::uint32_t r, auto&& each) {
    const std::uint32_t pivot = pivots_[r];
    const std::uint64_t a1 = (std::uint64_t{pivot} + 1) / 2 >> 16, b1 = pivot >> 16;
    for (std::uint64_t k = a1; k <= b1; ++k) each(k);
    if (std::uint64_t{pivot} + 1 < n_) {
      const std::uint64_t a2 = std::max(b1 + 1, (std::uint64_t{pivot} + n_ + 1) / 2 >> 16), b2 = (n_ - 1) >> 16;
      for (std::uint64_t k = a2; k <= b2; ++k) each(k);
    }
  };
  for (std::uint32_t r = 0; r < rounds_; ++r) pages_of(r, [&](std::uint64_t) { ++total; });
  if (!arena_.make(total * sizeof(PageBuffer))) return out_of_memory(total * sizeof(PageBuffer));
  if (layout_ == 1 && (!grow(offsets_, std::size_t{rounds_} * page_count_) || !grow(bases_, rounds_))) {
    return out_of_memory(std::uint64_t{rounds_} * (4 * page_count_ + 8));
  }
  auto* next = static_cast<PageBuffer*>(arena_.base);
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const PageBuffer* first = next;
    pages_of(r, [&](std::uint64_t k) {
      slots_[std::size_t{r} * page_count_ + k] = reinterpret_cast<const std::uint64_t*>(next->bytes + kPresenceBytes);
      // Within a round the offsets stay below 256 pages, far inside a 32-bit gather's reach.
      if (layout_ == 1)
        offsets_[std::size_t{r} * page_count_ + k] = static_cast<std::int32_t>((next - first) * sizeof(PageBuffer));
      ++next;
    });
    if (layout_ == 1) bases_[r] = first->bytes + kPresenceBytes;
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
  if (layout_ != 1 || count < 2 * std::uint64_t{most}) return walk_paged(x, count);
  if (!stream_) {
    stream_.reset(new (std::nothrow) PageBuffer[page_count_]);
    if (!stream_) return out_of_memory(std::uint64_t{page_count_} * sizeof(PageBuffer));
  }
  if (!grow(stream_slots_, page_count_) || !grow(stream_offsets_, page_count_) || !grow(word8_, 256)) {
    return out_of_memory(std::uint64_t{page_count_} * 12 + 1024);
  }
  const std::uint8_t* const base = stream_[0].bytes + kPresenceBytes;
  const shuffle::LockstepFn pass = cpu::forms().lockstep.fn;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    const std::uint32_t pivot = pivots_[r];
    // The blocks that decide a pair, as fill_round takes them, and the pages that hold them, laid
    // one after another in the buffer; the other slots are never reached in this round.
    const std::uint64_t a1 = (std::uint64_t{pivot} + 1) / 2 >> 8, b1 = pivot >> 8;
    std::uint64_t a2 = b1 + 1, b2 = b1;
    if (std::uint64_t{pivot} + 1 < n_) a2 = std::max(a2, (std::uint64_t{pivot} + n_ + 1) / 2 >> 8), b2 = (n_ - 1) >> 8;
    std::fill(stream_slots_.begin(), stream_slots_.begin() + page_count_, empty_page());
    std::fill(stream_offsets_.begin(), stream_offsets_.begin() + page_count_, 0);
    std::uint32_t used = 0;
    for (const auto& [from, to] : {std::pair{a1, b1}, std::pair{a2, b2}}) {
      for (std::uint64_t block = from; block <= to;) {
        const auto slot = static_cast<std::uint32_t>(block >> 8);
        if (stream_slots_[slot] == empty_page()) {
          stream_slots_[slot] = reinterpret_cast<const std::uint64_t*>(stream_[used].bytes + kPresenceBytes);
          stream_offsets_[slot] = static_cast<std::int32_t>(used * sizeof(PageBuffer));
          ++used;
        }
        auto* page = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(stream_slots_[slot]));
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
    const shuffle::LockstepRound round{pivot, n_,         1, false, stream_slots_.data(), stream_offsets_.data(),
                                       base,  page_count_};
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
