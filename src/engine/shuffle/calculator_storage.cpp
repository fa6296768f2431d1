#include "engine/shuffle/calculator_storage.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

namespace cs::shuffle {

void DigestTable::reserve(std::uint64_t capacity) {
  resize(capacity);
  resize_counts(capacity);
}

// Rehashes the digests into `capacity` entries (a power of two at least kAtLeast).
void DigestTable::resize(std::uint64_t capacity) {
  // On a 32-bit target a table beyond the address space is an allocation failure, not a block cut
  // down to the low bits of its size.
  if (!digests_fit(capacity)) throw std::bad_alloc();
  const std::size_t entries = to_size(capacity);  // by the check above
  const std::size_t old_capacity = keys_ ? this->capacity() : 0;
  const std::uint32_t shift = 64 - std::countr_zero(capacity);
  const std::size_t mask = entries - 1;
  auto keys = std::make_unique<std::uint64_t[]>(entries);
  std::unique_ptr<Word[]> digests(new Word[entries * 4]);
  for (std::size_t from = 0; from < old_capacity; ++from) {
    const std::uint64_t key = keys_[from];
    if (key == 0) continue;
    std::size_t at = home(key, shift);
    while (keys[at] != 0) at = (at + 1) & mask;
    keys[at] = key;
    std::copy_n(digests_.get() + from * 4, 4, digests.get() + at * 4);
  }
  keys_ = std::move(keys);
  digests_ = std::move(digests);
  shift_ = shift;
}

void DigestTable::resize_counts(std::uint64_t capacity) {
  // As in resize: refused rather than cut down to a block its entries would be written past.
  if (!counts_fit(capacity)) throw std::bad_alloc();
  const std::size_t entries = to_size(capacity);  // by the check above
  const std::size_t old_capacity = counts_ ? counts_capacity() : 0;
  const std::uint32_t shift = 64 - std::countr_zero(capacity);
  const std::size_t mask = entries - 1;
  auto counts = std::make_unique<std::uint32_t[]>(entries);
  for (std::size_t from = 0; from < old_capacity; ++from) {
    const std::uint32_t entry = counts_[from];
    if (entry == 0) continue;
    std::size_t at = home(entry >> 8, shift);
    while (counts[at] != 0) at = (at + 1) & mask;
    counts[at] = entry;
  }
  counts_ = std::move(counts);
  counts_shift_ = shift;
}

// Takes entry `at` out, moving later entries of its run back so that every key stays reachable
// from its home slot without tombstones.
void DigestTable::erase(std::size_t at) {
  const std::size_t mask = this->mask();
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & mask; keys_[next] != 0; next = (next + 1) & mask) {
    const std::size_t from = home(keys_[next], shift_);
    // The entry may fill the hole when the hole lies between its home and where it sits.
    if (((next - from) & mask) >= ((next - hole) & mask)) {
      keys_[hole] = keys_[next];
      std::copy_n(digests_.get() + next * 4, 4, digests_.get() + hole * 4);
      hole = next;
    }
  }
  keys_[hole] = 0;
  --count_;
}

// The slot of a page's count: its entry, or the free slot where it would go.
std::size_t DigestTable::count_at(std::uint32_t key) const noexcept {
  const std::size_t mask = counts_mask();
  std::size_t at = home(key, counts_shift_);
  while (counts_[at] != 0 && counts_[at] >> 8 != key) at = (at + 1) & mask;
  return at;
}

Word* DigestTable::insert(std::uint32_t round_slot, std::uint64_t block) {
  if (!keys_) {
    resize(kAtLeast);
  } else if (4 * (std::uint64_t{count_} + 1) > 3 * capacity()) {
    resize(2 * capacity());
  }
  if (!counts_) {
    resize_counts(kAtLeast);
  } else if (4 * (std::uint64_t{counts_count_} + 1) > 3 * counts_capacity()) {
    resize_counts(2 * counts_capacity());
  }
  const std::uint64_t key = key_of(round_slot, block);
  std::size_t at = home(key, shift_);
  while (keys_[at] != 0) at = (at + 1) & mask();
  keys_[at] = key;
  ++count_;
  const std::uint32_t page = page_key(round_slot, block >> 8);
  std::uint32_t& entry = counts_[count_at(page)];
  if (entry == 0) {
    entry = page << 8;
    ++counts_count_;
  }
  ++entry;
  return digests_.get() + at * 4;
}

std::uint32_t DigestTable::count(std::uint32_t round_slot, std::uint64_t page_index) const noexcept {
  return counts_ ? counts_[count_at(page_key(round_slot, page_index))] & 0xff : 0;
}

bool DigestTable::take(std::uint32_t round_slot, std::uint64_t block, Word* into) {
  const std::uint64_t key = key_of(round_slot, block);
  std::size_t at = home(key, shift_);
  while (keys_[at] != 0 && keys_[at] != key) at = (at + 1) & mask();
  if (keys_[at] == 0) return false;
  std::copy_n(digests_.get() + at * 4, 4, into);
  erase(at);
  return true;
}

void DigestTable::page_made(std::uint32_t round_slot, std::uint64_t page_index) {
  // The page's count goes, moving later counts of its run back as the digests do.
  const std::size_t mask = counts_mask();
  std::size_t hole = count_at(page_key(round_slot, page_index));
  for (std::size_t next = (hole + 1) & mask; counts_[next] != 0; next = (next + 1) & mask) {
    const std::size_t from = home(counts_[next] >> 8, counts_shift_);
    if (((next - from) & mask) >= ((next - hole) & mask)) {
      counts_[hole] = counts_[next];
      hole = next;
    }
  }
  counts_[hole] = 0;
  --counts_count_;

  if (count_ == 0) {
    keys_.reset();
    digests_.reset();
    shift_ = 64;
    counts_.reset();
    counts_count_ = 0;
    counts_shift_ = 64;
    return;
  }
  if (capacity() > kAtLeast && 8 * std::uint64_t{count_} < capacity()) resize(capacity() / 2);
  if (counts_capacity() > kAtLeast && 8 * std::uint64_t{counts_count_} < counts_capacity()) {
    resize_counts(counts_capacity() / 2);
  }
}

}  // namespace cs::shuffle
