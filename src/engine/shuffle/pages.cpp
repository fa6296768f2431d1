#include "engine/shuffle/pages.h"

#include <cstdlib>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#define CS_PAGES_MMAP 1
#endif

namespace cs::shuffle {

namespace detail {
alignas(64) Word stand_in_storage[kPageWords] = {};
constinit const std::array<Word*, 256> stand_in_directory = [] {
  std::array<Word*, 256> directory{};
  for (Word*& slot : directory) slot = stand_in_storage + kPresenceWords;
  return directory;
}();
}  // namespace detail

void PageStore::make_slots(std::uint32_t n, std::size_t round_slots) {
  const PageLayout layout = page_layout(n);
  // At most 256 directories or 2^16 pages a round, n being below 2^32.
  if (layout == PageLayout::Tree) {
    per_round_ = to_size(directories_per_round(n));
    directory_slots_.assign(round_slots * per_round_, stand_in_directory());
  } else {
    per_round_ = to_size(pages_per_round(n));
    page_slots_.assign(round_slots * per_round_, stand_in_page());
  }
  layout_ = layout;
  has_slots_ = true;
}

Word* PageStore::page(std::size_t r, std::uint64_t page_index, const PageSize& size) {
  Word** slot;
  if (layout_ == PageLayout::Tree) {
    Directory& directory = directory_slots_[r * per_round_ + to_size(page_index >> 8)];
    if (directory == stand_in_directory()) {
      auto made = std::make_unique<Word*[]>(256);
      std::fill_n(made.get(), 256, stand_in_page());
      directories_.push_back(std::move(made));
      made_bytes_ += 256 * sizeof(Word*);
      directory = directories_.back().get();
    }
    slot = &directory[page_index & 0xff];
  } else {
    slot = &page_slots_[r * per_round_ + (layout_ == PageLayout::Flat ? to_size(page_index) : 0)];
  }
  if (*slot != stand_in_page()) return *slot;
  // Zeroed throughout: walks load decision bits of blocks they then find absent and discard.
  auto made = std::make_unique<Word[]>(size.words);
  pages_.push_back(std::move(made));
  made_bytes_ += size.words * sizeof(Word);
  *slot = pages_.back().get() + size.presence_words;
  return *slot;
}

// Zeroed memory, so that every presence byte starts absent without a pass over the pages; on Linux
// mapped apart and in 2 MB pages where the kernel gives them, since a caller that lays out a run
// fills most of it and its first touch of each 4 KB page would otherwise cost a fault.
Word* PageStore::make_run(std::uint64_t pages) {
  // Taken in 64 bits: on a 32-bit target a run beyond the address space is refused rather than
  // cut down to a smaller block.
  if (!block_fits(pages, sizeof(PageBuffer))) throw std::bad_alloc();
  std::size_t size = static_cast<std::size_t>(pages) * sizeof(PageBuffer);
  if (size == 0) size = 1;
#if defined(CS_PAGES_MMAP)
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const bool huge = size >= kHuge;
  const std::size_t length = huge ? size + kHuge : size;
  void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  run_.mapping = at;
  run_.mapped = length;
  auto* start = static_cast<std::byte*>(at);
  if (huge) {
    // The first 2 MB boundary inside the mapping, reached by an offset from its start.
    const auto misalignment = reinterpret_cast<std::uintptr_t>(at) & (kHuge - 1);
    if (misalignment != 0) start += kHuge - misalignment;
    madvise(start, (size + kHuge - 1) & ~(kHuge - 1), MADV_HUGEPAGE);
  }
#else
  void* start = std::calloc(size, 1);
  if (start == nullptr) throw std::bad_alloc();
  run_.mapping = start;
  run_.mapped = size;
#endif
  made_bytes_ += size;
  return reinterpret_cast<PageBuffer*>(start)->digests();
}

PageStore::Run::~Run() {
  if (mapping == nullptr) return;
#if defined(CS_PAGES_MMAP)
  munmap(mapping, mapped);
#else
  std::free(mapping);
#endif
}

}  // namespace cs::shuffle
