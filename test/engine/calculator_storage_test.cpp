#include "engine/shuffle/calculator_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace cs::shuffle {
namespace {

using Digest = std::array<Word, 4>;
using Key = std::pair<std::uint32_t, std::uint64_t>;  // round slot, block

Digest digest_for(const Key& key) {
  return {key.first * 0x100000001ull + key.second, ~key.second, key.second * 977, Word{key.first} << 40 | key.second};
}

// The table against a map through what the calculator does with it: digests inserted scattered
// over round slots and pages (growing it well past its least size), then whole pages taken out in
// random order, each followed by page_made (shrinking it). Every digest stays findable under its
// own key with its own words while it is in, whatever was moved back over it.
TEST(DigestTable, HoldsEveryDigestUntilItsPageIsMade) {
  std::mt19937 gen(7);
  DigestTable table;
  table.reserve(DigestTable::kAtLeast);
  std::map<Key, Digest> held;
  std::map<Key, std::uint32_t> per_page;  // round slot, page -> digests held
  // Pages of 256 blocks in 3 round slots, a few blocks each: many pages, many collisions.
  while (held.size() < 3000) {
    const Key key{gen() % 3, gen() % (40 * 256)};
    if (held.count(key) != 0) continue;
    ASSERT_EQ(table.find(key.first, key.second), nullptr);
    Word* room = table.insert(key.first, key.second);
    const Digest d = digest_for(key);
    std::copy(d.begin(), d.end(), room);
    held[key] = d;
    ++per_page[{key.first, key.second >> 8}];
  }
  const std::size_t grown = table.bytes();
  EXPECT_GT(grown, 3000 * 40u);

  std::vector<Key> pages;
  for (const auto& [page, count] : per_page) pages.push_back(page);
  std::shuffle(pages.begin(), pages.end(), gen);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const auto [slot, page] = pages[p];
    ASSERT_EQ(table.count(slot, page), per_page[pages[p]]);
    for (std::uint64_t block = page << 8; block < (page + 1) << 8; ++block) {
      Digest into{};
      const auto it = held.find({slot, block});
      ASSERT_EQ(table.take(slot, block, into.data()), it != held.end()) << slot << " " << block;
      if (it == held.end()) continue;
      EXPECT_EQ(into, it->second);
      held.erase(it);
    }
    table.page_made(slot, page);
    if (p % 16 == 0 || p + 1 == pages.size()) {
      for (const auto& [key, d] : held) {
        const Word* found = table.find(key.first, key.second);
        ASSERT_NE(found, nullptr) << key.first << " " << key.second;
        ASSERT_TRUE(std::equal(d.begin(), d.end(), found));
      }
      // Pages already made have no count left.
      for (std::size_t q = 0; q <= p && !held.empty(); ++q) EXPECT_EQ(table.count(pages[q].first, pages[q].second), 0u);
    }
    if (held.size() < 200 && !held.empty()) {
      EXPECT_LT(table.bytes(), grown) << "the table gives back what pages took over";
    }
  }
  EXPECT_EQ(table.bytes(), 0u) << "freed once the last digest moved into a page";
  EXPECT_EQ(table.find(0, 0), nullptr);
}

// A table whose block would pass the address space is refused whole with std::bad_alloc, as a failed
// allocation is, and never made from the low bits of its size (a short block its entries are then
// written past). std::size_t has 32 bits in the WebAssembly build: each table's checks at that
// width, at the last power of two that fits and the next, where the two tables part and where a
// capacity's low 32 bits are 0; natively the same at 64 bits, and the refused table still usable.
TEST(DigestTable, TablesPastTheAddressSpaceAreRefused) {
  struct Case {
    std::uint64_t capacity;
    bool digests_fit, counts_fit;  // with 32-bit sizes
  };
  for (const Case& c :
       {Case{DigestTable::kAtLeast, true, true}, Case{1u << 26, true, true}, Case{1u << 27, false, true},
        Case{1u << 29, false, true}, Case{1u << 30, false, false}, Case{std::uint64_t{1} << 32, false, false}}) {
    EXPECT_EQ(DigestTable::digests_fit<std::uint32_t>(c.capacity), c.digests_fit) << c.capacity;
    EXPECT_EQ(DigestTable::counts_fit<std::uint32_t>(c.capacity), c.counts_fit) << c.capacity;
    EXPECT_TRUE(DigestTable::digests_fit<std::uint64_t>(c.capacity)) << c.capacity;
  }
  EXPECT_TRUE(DigestTable::digests_fit<std::uint64_t>(std::uint64_t{1} << 58));
  EXPECT_FALSE(DigestTable::digests_fit<std::uint64_t>(std::uint64_t{1} << 59));
  EXPECT_TRUE(DigestTable::counts_fit<std::uint64_t>(std::uint64_t{1} << 61));
  EXPECT_FALSE(DigestTable::counts_fit<std::uint64_t>(std::uint64_t{1} << 62));

  DigestTable table;
  EXPECT_THROW(table.reserve(std::uint64_t{1} << 63), std::bad_alloc);
  EXPECT_EQ(table.bytes(), 0u);
  EXPECT_EQ(table.find(0, 5), nullptr);
  const Digest d = digest_for({0, 5});
  std::copy(d.begin(), d.end(), table.insert(0, 5));
  const Word* found = table.find(0, 5);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(std::equal(d.begin(), d.end(), found));
  EXPECT_EQ(table.count(0, 0), 1u);
}

}  // namespace
}  // namespace cs::shuffle
