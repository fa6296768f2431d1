#include "shuffle/compute_shuffled_index.h"

namespace cs {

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
      pivot_input_(seed),
      source_input_(seed),
      compress_(hash::compress_fn()) {}

ComputeShuffledIndex::~ComputeShuffledIndex() = default;

ComputeShuffledIndex::Round& ComputeShuffledIndex::round_state(std::uint32_t round) {
  // Rounds are met in ascending order, so the cache grows by one entry at a time.
  while (rounds_cache_.size() <= round) {
    const auto r = static_cast<std::uint32_t>(rounds_cache_.size());
    const auto pivot = static_cast<std::uint32_t>(pivot_input_.pivot(compress_, r, index_count_));
    ++digests_;
    rounds_cache_.push_back(Round{pivot, nullptr, nullptr});
  }
  return rounds_cache_[round];
}

ComputeShuffledIndex::Page& ComputeShuffledIndex::new_page(Page*& slot, std::uint32_t block) {
  // The last page of a round holds only the blocks that exist.
  const auto blocks = static_cast<std::uint32_t>((std::uint64_t{index_count_} + 255) >> 8);
  const std::uint32_t first = block & ~0xffu;
  const std::uint32_t size = std::min<std::uint32_t>(256, blocks > first ? blocks - first : 1);
  auto page = std::make_unique<Page>();
  page->digests = std::make_unique<Digest[]>(size);
  pages_bytes_ += sizeof(Page) + size * sizeof(Digest);
  slot = page.get();
  owned_pages_.push_back(std::move(page));
  return *slot;
}

const std::uint8_t* ComputeShuffledIndex::source_digest(std::uint32_t round, Round& state, std::uint32_t block) {
  Page** pages;
  if (state.mid0 != nullptr && block < (1u << 16)) {
    pages = state.mid0->pages.data();
  } else {
    if (!state.top) state.top = std::make_unique<Top>();
    auto& mid = state.top->mids[block >> 16];
    if (!mid) {
      mid = std::make_unique<Mid>();
      if ((block >> 16) == 0) state.mid0 = mid.get();
    }
    pages = mid->pages.data();
  }
  Page*& slot = pages[(block >> 8) & 0xff];
  Page& page = slot ? *slot : new_page(slot, block);
  const std::uint32_t index = block & 0xff;
  Digest& digest = page.digests[index];
  std::uint64_t& word = page.present[index >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (index & 63);
  if (!(word & bit)) [[unlikely]] {
    source_input_.set_round(round);
    source_input_.digest(compress_, block, digest.data());
    ++digests_;
    word |= bit;
  }
  return digest.data();
}

std::uint32_t ComputeShuffledIndex::get(std::uint32_t index) {
  std::uint64_t x = index;
  const std::uint64_t n = index_count_;
  for (std::uint32_t r = 0; r < rounds_; ++r) {
    Round& state = r < rounds_cache_.size() ? rounds_cache_[r] : round_state(r);
    // (pivot + n - x) mod n for x < n, without a division.
    std::uint64_t flip = state.pivot + n - x;
    flip = flip >= n ? flip - n : flip;
    const std::uint64_t position = x > flip ? x : flip;
    const auto block = static_cast<std::uint32_t>(position >> 8);
    const std::uint8_t* digest;
    // Warm path: the page is in the round's first directory and already holds the digest.
    Page* page = state.mid0 != nullptr && block < (1u << 16) ? state.mid0->pages[block >> 8] : nullptr;
    if (page != nullptr && (page->present[(block & 0xff) >> 6] >> (block & 63) & 1)) [[likely]] {
      digest = page->digests[block & 0xff].data();
    } else {
      digest = source_digest(r, state, block);
    }
    x = shuffle::decision_bit(digest, static_cast<std::uint32_t>(position)) ? flip : x;
  }
  return static_cast<std::uint32_t>(x);
}

std::size_t ComputeShuffledIndex::cache_bytes() const noexcept {
  std::size_t bytes = rounds_cache_.capacity() * sizeof(Round) + pages_bytes_;
  for (const Round& round : rounds_cache_) {
    if (!round.top) continue;
    bytes += sizeof(Top);
    for (const auto& mid : round.top->mids) bytes += mid ? sizeof(Mid) : 0;
  }
  return bytes;
}

}  // namespace cs
