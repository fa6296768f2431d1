#include "engine/shuffle/inner_shuffle.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>

#include "engine/cpu/cpu.h"
#include "engine/cpu/forms.h"
#include "engine/mca.h"
#include "engine/shuffle/exchange_walk.h"
#include "engine/shuffle/layout.h"

namespace cs {
namespace {

using SegmentFn = shuffle::ExchangeWalkFn;

void shuffle_walked(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed, std::uint32_t rounds,
                    bool forwards, const cpu::Forms& forms) noexcept;

// Digests of `block` with word 8 set to each of word8[0..count), the cheapest way for the count,
// with a record's forms. Where the one-block backend has SHA-2 instructions: a handful go one at a
// time (a midstate costs about two digests); a few more go through that backend's two-stream batch
// from the midstate (the record's narrow batch: a lane-wide batch computes all its lanes however
// few are used); many go through the record's batch form. Without the instructions every count
// goes through the batch form.
class Digester {
 public:
  // Counts below this go one at a time while no midstate is made.
  static constexpr std::size_t kOneAtATime = 5;
  // Counts below this go through the instructions' two-stream batch when the record's batch form is
  // a lane-wide one: 16 lanes cost about as much as 16 digests of the two streams.
  static constexpr std::size_t kNarrowBatch = 16;

  Digester(const std::uint8_t block[64], const cpu::Forms& forms) noexcept
      : batch_(forms.sha256_batch.batch), narrow_(forms.sha256_narrow_batch), one_(forms.sha256.compress) {
    if (narrow_ == nullptr) {
      few_ = 0;
      narrow_ = batch_;
    }
    std::memcpy(block_, block, sizeof block_);
  }

  void digest(const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
    if (!have_midstate_ && count < few_) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t w = word8[i];
        // Word 8 as the batch forms take it: bytes 32..35, big-endian.
        const std::uint32_t big = std::endian::native == std::endian::little ? __builtin_bswap32(w) : w;
        std::memcpy(block_ + 32, &big, sizeof big);
        one_(block_, out + 32 * i);
      }
      return;
    }
    if (!have_midstate_) {
      hash::make_midstate(block_, midstate_);
      have_midstate_ = true;
    }
    (count < kNarrowBatch ? narrow_ : batch_)(midstate_, word8, count, out);
  }

 private:
  hash::BatchFn batch_;
  hash::BatchFn narrow_ = nullptr;
  hash::CompressFn one_;
  std::size_t few_ = kOneAtATime;
  bool have_midstate_ = false;
  alignas(16) std::uint8_t block_[64];
  hash::Midstate midstate_;
};

// The digests of a run of rounds, in one batch, then their walks. Each walk is cut into segments of
// consecutive blocks (the blocks of its larger positions, in ascending order in `digests`, so that
// the decision bits of a segment are one string of bits); segments are collected, round after round,
// until kBlocks digests are due, then digested together and walked in order.
class Walker {
 public:
  static constexpr std::uint32_t kBlocks = 256;

  // `source_block` is the padded source message of the seed, word 8 to be filled in.
  Walker(std::uint32_t* a, const std::uint8_t source_block[64], const cpu::Forms& forms) noexcept
      : a_(a), digester_(source_block, forms), segment_walk_(forms.walk.fn) {}

  // Walks `count` pairs (lo + t, hi - t), t ascending, of round r, exchanging a pair when the
  // decision bit of its larger position hi - t is set. Positions hi - count + 1 .. hi, so blocks
  // of those, carry the bits.
  void walk(std::uint32_t r, std::uint32_t lo, std::uint32_t hi, std::uint64_t count) noexcept {
    while (count > 0) {
      if (used_ == kBlocks) flush();
      const std::uint32_t top_block = hi >> 8;
      const std::uint32_t lowest = static_cast<std::uint32_t>(hi - (count - 1));
      std::uint32_t bottom_block = lowest >> 8;
      // The round's other walk may have queued this block last (both walks of a list of at most
      // 256 share their one block): the segment starts on that digest rather than a copy of it.
      std::uint32_t first = used_;
      if (used_ > 0 && word8_[used_ - 1] == shuffle::SourceInput::word8(r, bottom_block) &&
          top_block - bottom_block < kBlocks - (used_ - 1)) {
        first = used_ - 1;
      }
      if (top_block - bottom_block >= kBlocks - first) bottom_block = top_block - (kBlocks - first - 1);
      const std::uint32_t blocks = top_block - bottom_block + 1;
      // Indexed from the segment's first entry, so that the compiler sees consecutive stores (a
      // 32-bit first + b might wrap) and writes them a vector at a time.
      std::uint32_t* const words = word8_ + first;
      for (std::uint32_t b = 0; b < blocks; ++b) words[b] = shuffle::SourceInput::word8(r, bottom_block + b);
      const std::uint32_t base = bottom_block << 8;
      const std::uint32_t pairs = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, hi - base + 1));
      segments_[segment_count_++] = {lo, hi, pairs, hi - base + (first << 8)};
      used_ = first + blocks;
      lo += pairs;
      hi -= pairs;
      count -= pairs;
    }
  }

  void flush() noexcept {
    if (used_ == 0) return;
    digester_.digest(word8_, used_, digests_);
    // The bit windows read up to three bytes past the last digest.
    std::memset(digests_ + 32 * used_, 0, 4);
    for (std::uint32_t i = 0; i < segment_count_; ++i) {
      const Segment& s = segments_[i];
      segment_walk_(a_ + s.lo, a_ + s.hi, s.top, s.pairs, s.hi - s.lo, digests_);
    }
    used_ = 0;
    segment_count_ = 0;
  }

 private:
  struct Segment {
    std::uint32_t lo, hi, pairs;
    std::uint32_t top;  // the bit of position hi in digests_
  };

  std::uint32_t* a_;
  Digester digester_;
  SegmentFn segment_walk_;
  std::uint32_t used_ = 0;
  std::uint32_t segment_count_ = 0;
  std::uint32_t word8_[kBlocks];
  // A segment that starts on the last queued digest follows one of its round that queued at least
  // one: at most two segments per digest.
  Segment segments_[2 * kBlocks];
  // Four spare bytes: a run's bit window reads past the bit it ends on.
  alignas(64) std::uint8_t digests_[32 * kBlocks + 4];
};

}  // namespace

namespace shuffle {

bool walk_self_test(ExchangeWalkFn fn, std::string_view name) noexcept {
  if (fn == nullptr) return false;
  cpu::Forms with = cpu::forms_for(cpu::Level{});
  const cpu::Forms portable = with;
  with.walk.fn = fn;
  // Lists long enough for the 16-lane aligned steps, one of them off its natural alignment, both
  // directions: the permutation must be the 4-lane walk's.
  constexpr std::uint32_t kRounds = 10;
  std::uint8_t seed[shuffle::kSeedLength];
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(0x5a ^ (i * 37));
  alignas(64) std::uint32_t got[1024 + 3];
  alignas(64) std::uint32_t want[1024 + 3];
  for (const auto& [size, offset, forwards] : {std::tuple{1024u, 0u, true}, std::tuple{777u, 3u, false}}) {
    for (std::uint32_t i = 0; i < size; ++i) got[offset + i] = want[offset + i] = i * 2654435761u;
    shuffle_walked({got + offset, size}, seed, kRounds, forwards, with);
    if (cpu::self_test_fails_for_tests(name, "exchange walk")) got[offset] ^= 1;
    shuffle_walked({want + offset, size}, seed, kRounds, forwards, portable);
    if (std::memcmp(got + offset, want + offset, size * sizeof(std::uint32_t)) != 0) return false;
  }
  return true;
}

}  // namespace shuffle

std::optional<Error> check_inner_shuffle(std::size_t size, std::span<const std::uint8_t> seed, std::uint32_t rounds) {
  if (rounds == 0 || size <= 1) return std::nullopt;
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return Error(Status::GenericFailure, shuffle::kActiveLengthRefusal);
  }
  if (seed.size() != shuffle::kSeedLength) {
    return Error(Status::GenericFailure, shuffle::kSeedLengthRefusal);
  }
  if (rounds > shuffle::kMaxRounds) return Error(Status::GenericFailure, shuffle::kRoundsRefusal);
  return std::nullopt;
}

namespace {

// A list of at most 256 indices over fewer rounds than make a midstate pay: each round's pivot
// digest, then the one source digest both walks read (every position is in block 0), one at a time,
// and the walks straight after, with none of the batch's bookkeeping.
void shuffle_short(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed, std::uint32_t rounds,
                   bool forwards, const cpu::Forms& forms) noexcept {
  const hash::CompressFn compress = forms.sha256.compress;
  const SegmentFn segment_walk = forms.walk.fn;
  shuffle::PivotInput pivot_input(seed.data());
  shuffle::SourceInput source(seed.data());
  // Three spare bytes: a bit window reads past the byte of the bit it ends on.
  alignas(16) std::uint8_t digest[32 + 4] = {};
  std::uint32_t* a = list.data();
  const std::uint64_t n = list.size();
  for (std::uint32_t step = 0; step < rounds; ++step) {
    const std::uint32_t r = forwards ? step : rounds - 1 - step;
    const auto pivot = static_cast<std::uint32_t>(pivot_input.pivot(compress, r, n));
    const std::uint32_t count1 = (pivot + 1) >> 1;
    const auto count2 = static_cast<std::uint32_t>(((pivot + n + 1) >> 1) - (pivot + 1));
    if (count1 + count2 == 0) continue;
    source.set_round(r);
    source.digest(compress, 0, digest);
    const auto last = static_cast<std::uint32_t>(n - 1);
    if (count1 > 0) segment_walk(a, a + pivot, pivot, count1, pivot, digest);
    if (count2 > 0) segment_walk(a + pivot + 1, a + last, last, count2, last - (pivot + 1), digest);
  }
}

// The shuffle of a list that passed the checks, with the digests and the walk of a record.
void shuffle_walked(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed, std::uint32_t rounds,
                    bool forwards, const cpu::Forms& forms) noexcept {
  const std::size_t size = list.size();
  if (size <= 256 && rounds < Digester::kOneAtATime) return shuffle_short(list, seed, rounds, forwards, forms);
  shuffle::PivotInput pivot_input(seed.data());
  shuffle::SourceInput source(seed.data());

  // Every round's pivot digest in one batch.
  std::uint32_t pivot_words[255];
  for (std::uint32_t r = 0; r < rounds; ++r) pivot_words[r] = shuffle::PivotInput::word8(r);
  std::uint8_t pivot_digests[255 * 32];
  Digester(pivot_input.block, forms).digest(pivot_words, rounds, pivot_digests);

  const std::uint64_t n = size;
  // Positions fit 32 bits, so the top byte of a block number (byte 36) stays zero.
  source.block[36] = 0;
  Walker walker(list.data(), source.block, forms);
  for (std::uint32_t step = 0; step < rounds; ++step) {
    const std::uint32_t r = forwards ? step : rounds - 1 - step;
    const std::uint64_t pivot = shuffle::load_le64(pivot_digests + 32 * r) % n;
    // Pairs summing to the pivot (positions 0..pivot), then pairs summing to pivot + n.
    walker.walk(r, 0, static_cast<std::uint32_t>(pivot), (pivot + 1) >> 1);
    const std::uint64_t mirror2 = (pivot + n + 1) >> 1;
    walker.walk(r, static_cast<std::uint32_t>(pivot + 1), static_cast<std::uint32_t>(n - 1), mirror2 - (pivot + 1));
  }
  walker.flush();
}

}  // namespace

std::optional<Error> inner_shuffle_in_place(std::span<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                            std::uint32_t rounds, bool forwards) {
  if (auto refused = check_inner_shuffle(list.size(), seed, rounds)) return refused;
  if (rounds == 0 || list.size() <= 1) return std::nullopt;
  shuffle_walked(list, seed, rounds, forwards, cpu::forms());
  return std::nullopt;
}

Result<std::vector<std::uint32_t>> inner_shuffle(std::vector<std::uint32_t> list, std::span<const std::uint8_t> seed,
                                                 std::uint32_t rounds, bool forwards) {
  if (auto refused = inner_shuffle_in_place(list, seed, rounds, forwards)) return std::move(*refused);
  return list;
}

}  // namespace cs
