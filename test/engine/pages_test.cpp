// The page store's arithmetic against the walk itself, and its slots through every layout.
#include "engine/shuffle/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/cpu/forms.h"

namespace cs::shuffle {
namespace {

// The blocks a round can need are those of max(x, flip) for every x below n: counted, by page and
// by range, at counts around a block and a page and for every pivot near both ends and the middle.
TEST(Pages, NeededBlocksAreTheBlocksTheWalkMeets) {
  for (const std::uint64_t n : {1u, 2u, 255u, 256u, 257u, 511u, 512u, 513u, 65535u, 65536u, 65537u, 131073u}) {
    // Every pivot of the short lists; near the edges of blocks, pages and both ranges of the others.
    std::set<std::uint64_t> pivots;
    for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{255}, std::uint64_t{511}, std::uint64_t{65535},
                                     std::uint64_t{131071}, n / 2, n - 256, n - 512, n - 65536, n - 131072, n - 1}) {
      for (std::uint64_t p = base - 2; p != base + 3; ++p) {
        if (p < n) pivots.insert(p);
      }
    }
    for (std::uint64_t p = 0; p < std::min<std::uint64_t>(n, 1024); ++p) pivots.insert(p);
    for (const std::uint64_t pivot : pivots) {
      const std::string where = "n " + std::to_string(n) + ", pivot " + std::to_string(pivot);
      std::vector<std::uint8_t> met((n + 255) / 256);
      for (std::uint64_t x = 0; x < n; ++x) met[std::max(x, flip_of(pivot, n, x)) >> 8] = 1;
      std::set<std::uint64_t> blocks, pages;
      for (std::uint64_t block = 0; block < met.size(); ++block) {
        if (met[block]) blocks.insert(block), pages.insert(block >> 8);
      }

      const NeededBlocks b = needed_blocks(pivot, n);
      std::set<std::uint64_t> ranges;
      b.for_each_range([&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t block = from; block <= to; ++block) EXPECT_TRUE(ranges.insert(block).second) << where;
      });
      EXPECT_EQ(ranges, blocks) << where;
      EXPECT_EQ(b.count(), blocks.size()) << where;
      std::vector<std::uint64_t> walked;
      b.for_each_page([&](std::uint64_t page) { walked.push_back(page); });
      EXPECT_EQ(walked, std::vector<std::uint64_t>(pages.begin(), pages.end())) << where << " (ascending, once each)";
      for (const std::uint64_t page : pages) {
        std::uint64_t in_page = 0;
        for (const std::uint64_t block : blocks) in_page += block >> 8 == page;
        EXPECT_EQ(b.count_in(page << 8, (page << 8) + 255), in_page) << where << ", page " << page;
      }
    }
  }
}

// The flip in both widths at the top of the 32-bit range, where pivot + n wraps in 32 bits.
TEST(Pages, FlipIsExactInEitherWidth) {
  const std::uint32_t n = 0xffffffffu;
  struct Case {
    std::uint32_t pivot, x, flip;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0, 1, n - 1}, Case{n - 1, n - 1, 0}, Case{n - 1, 0, n - 1},
                        Case{5, 7, n - 2}, Case{n - 2, n - 1, n - 1}}) {
    EXPECT_EQ(flip_of<std::uint32_t>(c.pivot, n, c.x), c.flip) << c.pivot << " " << c.x;
    EXPECT_EQ(flip_of<std::uint64_t>(c.pivot, n, c.x), c.flip) << c.pivot << " " << c.x;
  }
}

TEST(Pages, LayoutAndSlotCountsAtTheirEdges) {
  struct Case {
    std::uint64_t n;
    PageLayout layout;
    std::uint64_t pages, directories;
  };
  for (const Case& c :
       {Case{0, PageLayout::Single, 1, 1}, Case{1, PageLayout::Single, 1, 1}, Case{65536, PageLayout::Single, 1, 1},
        Case{65537, PageLayout::Flat, 2, 1}, Case{1u << 24, PageLayout::Flat, 256, 1},
        Case{(1u << 24) + 1, PageLayout::Tree, 257, 2}, Case{0xffffffffu, PageLayout::Tree, 65536, 256}}) {
    EXPECT_EQ(page_layout(c.n), c.layout) << c.n;
    EXPECT_EQ(pages_per_round(c.n), c.pages) << c.n;
    EXPECT_EQ(directories_per_round(c.n), c.directories) << c.n;
  }
}

// Pages made through each layout land in their own round's slot, once, zeroed, and are what a
// lockstep pass of that round reads; the other slots stay on the stand-ins.
TEST(Pages, StoreMakesEachPageOnceInItsOwnSlot) {
  for (const std::uint64_t n : {40000u, 200000u, (1u << 24) + 70000u}) {
    PageStore store;
    store.make_slots(n, 3);
    ASSERT_TRUE(store.has_slots());
    const std::uint64_t last = pages_per_round(n) - 1;
    EXPECT_EQ(store.made_page(1, last), nullptr) << n;
    Word* page = store.page(1, last, page_size(n, last));
    ASSERT_NE(page, stand_in_page()) << n;
    EXPECT_EQ(store.made_page(1, last), page) << n;
    EXPECT_EQ(store.page(1, last, page_size(n, last)), page) << n << " (not made twice)";
    EXPECT_EQ(store.made_page(0, last), nullptr) << n;
    EXPECT_EQ(store.made_page(2, last), nullptr) << n;
    if (last != 0) {
      EXPECT_EQ(store.made_page(1, 0), nullptr) << n;
    }
    for (std::uint64_t k = 0; k < page_size(n, last).blocks; ++k) EXPECT_EQ(presence(page, k), 0) << n;

    // A position of that page with its bit set reads through the round's slots, in every layout.
    const auto position = static_cast<std::uint32_t>(n - 1);
    presence(page, (position >> 8) & 0xff) = 1;
    page[(position >> 6) & 0x3ff] |= Word{1} << (position & 63);
    const std::size_t before = store.bytes();
    std::uint32_t x = position, pending = 0;
    // Pivot n - 1: position n - 1 is met as itself, flipping to 0.
    EXPECT_EQ(cpu::forms().lockstep.fn(&x, 1, store.lockstep_round(1, n - 1, n, true), &pending), 0u) << n;
    EXPECT_EQ(x, 0u) << n;
    EXPECT_EQ(store.bytes(), before);
  }
}

// A run's pages are whole, zeroed and kPageWords apart, counted in the store's bytes.
TEST(Pages, RunIsOneZeroedBlockOfWholePages) {
  for (const std::uint64_t count : {1u, 3u, 300u}) {  // 300 pages pass 2 MB: mapped in huge pages where given
    PageStore store;
    store.make_slots(200000, 1);
    const std::size_t before = store.bytes();
    Word* first = store.make_run(count);
    EXPECT_GE(store.bytes() - before, count * sizeof(PageBuffer));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first - kPresenceWords) % 64, 0u);
    for (std::uint64_t k = 0; k < count; ++k) {
      Word* words = first - kPresenceWords + k * kPageWords;
      for (std::size_t w = 0; w < kPageWords; ++w) ASSERT_EQ(words[w], 0u) << count << " " << k;
      words[kPageWords - 1] = ~Word{0};  // the last word of each page is its own
    }
  }
}

// A run whose block would pass the address space is refused with std::bad_alloc before anything is
// made, leaving the store able to make its run; with 32-bit sizes (the WebAssembly build) the
// last run that fits is the one below 4 GiB.
TEST(Pages, RunPastTheAddressSpaceIsRefused) {
  constexpr std::uint64_t last = 0xffffffffu / sizeof(PageBuffer);
  EXPECT_TRUE(block_fits<std::uint32_t>(last, sizeof(PageBuffer)));
  EXPECT_FALSE(block_fits<std::uint32_t>(last + 1, sizeof(PageBuffer)));
  EXPECT_FALSE(block_fits<std::uint32_t>(std::uint64_t{1} << 32, sizeof(PageBuffer)));

  PageStore store;
  store.make_slots(200000, 1);
  const std::size_t before = store.bytes();
  EXPECT_THROW(store.make_run(std::uint64_t{1} << 60), std::bad_alloc);
  EXPECT_EQ(store.bytes(), before);
  Word* first = store.make_run(2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[kPageWords], 0u);
}

}  // namespace
}  // namespace cs::shuffle
