#include "engine/selection/proposers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/cpu/forms.h"
#include "engine/hash/sha256.h"
#include "engine/selection/sampling_rules.h"
#include "engine/shuffle/layout.h"
#include "engine/size.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace cs {
namespace {

using sampling::refuse;

// Candidates walked side by side, each through every round with one digest a round and no cache:
// the digests of a round are independent, so the core overlaps them where one walk alone waits on
// each. The lanes go to the slots in hand (up to kLanes of them), each slot taking the next of its
// candidates in turn; a slot that has few left beside it takes several consecutive candidates,
// those after its first accepted one being wasted. A slot may take 16 lanes in the first pass and
// all of them in each pass after.
// A pass's rounds go to the batch form's walk in one call, each lane with its slot's midstate,
// laid out once a pass, so that the lane-wide forms keep positions and digests in registers from
// round to round: 32 lanes fill the widest form's two groups of 16, and a pass starts at 16 lanes
// a slot at most, as fewer cost as much there.
constexpr std::uint32_t kLanes = 32;
constexpr std::uint32_t kFirstWidth = 16;

struct Slot {
  std::uint64_t slot;
  std::uint32_t storage;    // which of the walk's storage places holds it
  std::uint64_t candidate;  // the next candidate i, 64-bit as the consensus specs count it
  std::uint32_t position;   // i mod n
  bool have_random;
  std::uint64_t random_block;
  shuffle::RandomInput random;
  alignas(16) std::uint8_t random_digest[32];
  const std::uint8_t* seed;
  hash::Midstate source;                      // of the source digests' message
  std::uint32_t pivots[shuffle::kMaxRounds];  // below n, which fits 32 bits

  explicit Slot(const std::uint8_t* s) noexcept : random(s), seed(s) { shuffle::SourceInput(s).midstate(source); }
};

// Writes bytes 32 to 47 of a padded one-block message, `low` then `high` little-endian, as one
// 16-byte store. The compression reads the block in 16-byte loads, which the core serves from a
// store of the same 16 bytes; after separate byte stores each such load waits for them to reach
// the cache, and the digests of the lanes no longer overlap.
inline void set_word(std::uint8_t block[64], std::uint64_t low, std::uint64_t high) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
  _mm_store_si128(reinterpret_cast<__m128i*>(block + 32),
                  _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
#else
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t words[2] = {low, high};
    std::memcpy(block + 32, words, 16);
  } else {
    for (int b = 0; b < 8; ++b) {
      block[32 + b] = static_cast<std::uint8_t>(low >> (8 * b));
      block[40 + b] = static_cast<std::uint8_t>(high >> (8 * b));
    }
  }
#endif
}

// The random message of a block number (40 bytes, then the padding's 0x80).
inline void set_random_word(std::uint8_t block[64], std::uint64_t number) noexcept { set_word(block, number, 0x80); }

// Every round's pivot of the slot's seed, in one batch.
inline void compute_pivots(Slot& slot, hash::BatchFn batch, std::uint32_t rounds, std::uint64_t n) noexcept {
  hash::Midstate pivot;
  shuffle::PivotInput(slot.seed).midstate(pivot);
  std::uint32_t words[shuffle::kMaxRounds];
  alignas(32) std::uint8_t digests[32 * shuffle::kMaxRounds];
  for (std::uint32_t r = 0; r < rounds; ++r) words[r] = shuffle::PivotInput::word8(r);
  batch(pivot, words, rounds, digests);
  for (std::uint32_t r = 0; r < rounds; ++r) {
    slot.pivots[r] = static_cast<std::uint32_t>(shuffle::load_le64(digests + 32 * r) % n);
  }
}

// The slots in hand, in slot order, each built in raw storage when it is taken and its storage
// given back when it ends; and the first failed slot, past which no slot is taken and no result is
// seen.
class Hand {
 public:
  Hand() noexcept {
    for (std::uint32_t i = 0; i < kLanes; ++i) free_storage_[i] = kLanes - 1 - i;
  }

  std::uint32_t live() const noexcept { return live_; }
  Slot* slot(std::uint32_t s) const noexcept { return slots_[s]; }

  // Takes the next of the k slots while there is storage for them, computing their pivots.
  void take(const std::uint8_t* seeds, std::uint64_t k, hash::BatchFn batch, std::uint32_t rounds, std::uint64_t n,
            ProposerStats& stats) noexcept {
    while (free_count_ > 0 && next_slot_ < k && next_slot_ < failed_slot_) {
      const std::uint8_t* seed = seeds + shuffle::kSeedLength * next_slot_;
      const std::uint32_t place = free_storage_[--free_count_];
      Slot* slot = new (storage_[place]) Slot(seed);
      slot->storage = place;
      slot->slot = next_slot_++;
      slot->candidate = 0;
      slot->position = 0;
      slot->have_random = false;
      compute_pivots(*slot, batch, rounds, n);
      stats.pivot_digests += rounds;
      slots_[live_++] = slot;
    }
  }

  // After a pass, slot by slot in order: slot s stays in hand or ends.
  void keep(std::uint32_t s, bool ended) noexcept {
    Slot* slot = slots_[s];
    if (ended) {
      free_storage_[free_count_++] = slot->storage;
    } else {
      slots_[kept_++] = slot;
    }
  }
  // Once every slot of the pass is kept or ended.
  void end_pass() noexcept {
    live_ = kept_;
    kept_ = 0;
  }

  bool past_failure(const Slot& slot) const noexcept { return slot.slot > failed_slot_; }
  // Keeps the failure of the earliest slot: the one the result would have stopped at.
  void fail(const Slot& slot, Error error) {
    if (slot.slot >= failed_slot_) return;
    failed_slot_ = slot.slot;
    failure_ = std::move(error);
  }
  std::optional<Error>& failure() noexcept { return failure_; }

 private:
  alignas(Slot) unsigned char storage_[kLanes][sizeof(Slot)];
  Slot* slots_[kLanes];
  std::uint32_t live_ = 0;  // slots_[0..live_) are in hand
  std::uint32_t kept_ = 0;  // slots kept so far in this pass
  std::uint64_t next_slot_ = 0;
  std::uint64_t failed_slot_ = std::numeric_limits<std::uint64_t>::max();
  std::optional<Error> failure_;  // the failure of failed_slot_
  std::uint32_t free_storage_[kLanes];
  std::uint32_t free_count_ = kLanes;
};

// One pass's lanes: lane l walks candidate slot->candidate + l / live of slot l % live, all the
// rounds in one call of the batch form's walk (positions and pivots are below n, which fits 32
// bits).
struct Pass {
  std::uint32_t lanes = 0;
  std::uint32_t x[kLanes];
  std::uint32_t validator[kLanes];
  std::uint16_t balance[kLanes];
  const hash::Midstate* midstates[kLanes];
  // The lanes' midstates, laid out once a pass: a lane keeps its slot through all the rounds.
  hash::LaneMidstates lane_midstates;
  // The pass's pivots, round by round: pivot r of lane l at r * lanes + l.
  std::uint32_t pivot_rows[kLanes * shuffle::kMaxRounds];
};
static_assert(kLanes <= hash::LaneMidstates::kCapacity);

// Each lane's starting position and midstate, and each slot's pivots in its lanes' columns.
inline void lay_out(Pass& pass, const Hand& hand, std::uint32_t lanes, std::uint64_t n, std::uint32_t rounds) noexcept {
  const std::uint32_t live = hand.live();
  pass.lanes = lanes;
  for (std::uint32_t l = 0; l < lanes; ++l) {
    const Slot* slot = hand.slot(l % live);
    pass.x[l] = static_cast<std::uint32_t>((slot->position + std::uint64_t{l / live}) % n);
    pass.midstates[l] = &slot->source;
  }
  for (std::uint32_t s = 0; s < live; ++s) {
    const std::uint32_t* pivots = hand.slot(s)->pivots;
    for (std::uint32_t r = 0; r < rounds; ++r) {
      std::uint32_t* row = pass.pivot_rows + std::size_t{r} * lanes;
      for (std::uint32_t l = s; l < lanes; l += live) row[l] = pivots[r];
    }
  }
}

// Every lane's validator and balance, in loops of independent loads, so that their cache misses
// (the list and the balances are megabytes long) overlap where the checks after would wait on each
// in turn. A validator with no balance reads 0 here; the check refuses it.
inline void load_candidates(Pass& pass, const std::uint32_t* list, const std::uint16_t* balance,
                            std::size_t balance_count) noexcept {
  for (std::uint32_t l = 0; l < pass.lanes; ++l) pass.validator[l] = list[pass.x[l]];
  for (std::uint32_t l = 0; l < pass.lanes; ++l) {
    pass.balance[l] = pass.validator[l] < balance_count ? balance[pass.validator[l]] : 0;
  }
}

// The random value of the slot's next candidate, its block's digest computed when the candidate
// enters a new block.
template <bool SixteenBit>
inline std::int64_t random_value(Slot& slot, hash::CompressFn compress, ProposerStats& stats) noexcept {
  constexpr std::uint32_t kPerDigest = SixteenBit ? 16 : 32;
  const std::uint64_t block = slot.candidate / kPerDigest;
  if (!slot.have_random || slot.random_block != block) {
    set_random_word(slot.random.block, block);
    compress(slot.random.block, slot.random_digest);
    slot.random_block = block;
    slot.have_random = true;
    ++stats.random_digests;
  }
  const auto j = static_cast<std::uint32_t>(slot.candidate % kPerDigest);
  return SixteenBit ? slot.random_digest[2 * j] | slot.random_digest[2 * j + 1] << 8 : slot.random_digest[j];
}

// A slot whose candidates reach the list's length hands over to `by_calculator` (its seed in, its
// proposer or refusal out), which caches the shuffled positions: from there on they repeat, and
// walking each again with no cache would cost a pass over the rounds a candidate (with every
// balance 0, about 65,536 candidates a slot).
template <bool SixteenBit, class ByCalculator>
Result<std::span<std::uint32_t>> walk(std::span<std::uint32_t> result, const std::uint8_t* seeds,
                                      std::span<const std::uint32_t> active, std::span<const std::uint16_t> balances,
                                      std::int64_t q, std::uint32_t rounds, ProposerStats& stats,
                                      const ByCalculator& by_calculator) {
  constexpr std::int64_t kMaxRandom = sampling::max_random(SixteenBit);
  const cpu::Forms& forms = cpu::forms();
  const hash::CompressFn compress = forms.sha256.compress;
  const hash::BatchFn batch = forms.sha256_batch.batch;
  const hash::PreparedLanes lanes_digest = forms.sha256_batch.prepared;
  const hash::WalkLanesFn walk_lanes = forms.sha256_batch.walk;
  const std::uint64_t k = result.size();
  const std::uint64_t n = active.size();
  const auto n32 = static_cast<std::uint32_t>(n);

  Hand hand;
  hand.take(seeds, k, batch, rounds, n, stats);
  Pass pass;
  std::uint32_t width = kFirstWidth;  // lanes a slot may take in the next pass
  while (hand.live() > 0) {
    const std::uint32_t walked = hand.live();
    const std::uint32_t lanes = std::min(kLanes, walked * width);
    width = kLanes;
    lay_out(pass, hand, lanes, n, rounds);
    lanes_digest.prepare(pass.midstates, lanes, pass.lane_midstates);
    walk_lanes(pass.lane_midstates, pass.pivot_rows, n32, rounds, pass.x);
    stats.source_digests += std::uint64_t{lanes} * rounds;
    load_candidates(pass, active.data(), balances.data(), balances.size());

    // Each slot's candidates of the pass, in order: the first accepted one is its proposer and
    // ends it, and one whose validator has no balance fails it.
    for (std::uint32_t s = 0; s < walked; ++s) {
      Slot* slot = hand.slot(s);
      bool done = hand.past_failure(*slot);  // past a failed slot, a result is never seen
      for (std::uint32_t l = s; l < lanes && !done; l += walked) {
        ++stats.candidates;
        const std::uint32_t v = pass.validator[l];
        if (v >= balances.size()) [[unlikely]] {
          hand.fail(*slot, sampling::beyond_balances(v, balances.size()));
          done = true;
          break;
        }
        const std::int64_t random = random_value<SixteenBit>(*slot, compress, stats);
        // As in sample_candidates: a random value of 0 accepts any candidate when q > 0, and with
        // q <= 0 every candidate is accepted.
        if (kMaxRandom * pass.balance[l] >= random * q) {
          // Slots are below k, which was checked to fit 32 bits before the room was asked.
          result[to_size(slot->slot)] = v;
          done = true;
        } else {
          ++slot->candidate;
          if (++slot->position == n) slot->position = 0;
        }
      }
      if (!done && slot->candidate >= n) {
        ++stats.handed_over;
        auto proposer = by_calculator(slot->seed);
        if (proposer) {
          result[to_size(slot->slot)] = proposer.value();
        } else {
          hand.fail(*slot, std::move(proposer).error());
        }
        done = true;
      }
      hand.keep(s, done);
    }
    hand.end_pass();
    // Slots that failed after an earlier one's failure was found are dropped on the next pass.
    hand.take(seeds, k, batch, rounds, n, stats);
  }
  if (auto& failure = hand.failure()) return std::move(*failure);
  return result;
}

}  // namespace

namespace {

// The checks of both forms, then the walk: `single` checks one 32-byte seed as sample_candidates
// does, otherwise any number of them.
Result<std::span<std::uint32_t>> proposers(const ResultSpace& space, std::span<const std::uint8_t> seeds, bool single,
                                           std::span<const std::uint32_t> active_indices,
                                           std::span<const std::uint16_t> effective_balance_increments,
                                           ByteCount byte_count, std::int64_t max_effective_balance,
                                           std::int64_t effective_balance_increment, std::uint32_t rounds,
                                           ProposerStats* stats) {
  ProposerStats local;
  ProposerStats& st = stats ? *stats : local;
  st = ProposerStats{};

  // The order of sample_candidates, the seeds' length where it checks the seed's.
  if (active_indices.size() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(shuffle::kActiveLengthRefusal);
  }
  if (single && seeds.size() != shuffle::kSeedLength) return refuse(shuffle::kSeedLengthRefusal);
  if (seeds.size() % shuffle::kSeedLength != 0) {
    return refuse("Seeds must be a multiple of 32 bytes long, got " + std::to_string(seeds.size()));
  }
  if (rounds > shuffle::kMaxRounds) return refuse(shuffle::kRoundsRefusal);
  const std::uint64_t k = seeds.size() / shuffle::kSeedLength;
  if (active_indices.empty() && k > 0) return refuse(sampling::kEmptyActiveRefusal);
  auto quotient = sampling::balance_quotient(byte_count, max_effective_balance, effective_balance_increment);
  if (!quotient) return std::move(quotient).error();
  // Room is asked in 32-bit counts; a seeds array of 2^37 bytes or more is beyond any host.
  if (k > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("Cannot allocate a result of " + std::to_string(k) + " indices");
  }
  auto room = space(static_cast<std::uint32_t>(k));
  if (!room) return std::move(room).error();
  std::span<std::uint32_t> result = room.value();
  if (result.size() != k) return refuse("The room for the result does not hold " + std::to_string(k) + " indices");
  if (k == 0) return result;

  const auto by_calculator = [&](const std::uint8_t* seed) -> Result<std::uint32_t> {
    auto one = sample_candidates(1, std::span<const std::uint8_t>(seed, shuffle::kSeedLength), active_indices,
                                 effective_balance_increments, byte_count, max_effective_balance,
                                 effective_balance_increment, rounds);
    if (!one) return std::move(one).error();
    return one.value()[0];
  };
  return byte_count != ByteCount::One ? walk<true>(result, seeds.data(), active_indices, effective_balance_increments,
                                                   quotient.value(), rounds, st, by_calculator)
                                      : walk<false>(result, seeds.data(), active_indices, effective_balance_increments,
                                                    quotient.value(), rounds, st, by_calculator);
}

}  // namespace

Result<std::span<std::uint32_t>> compute_proposers_into(const ResultSpace& space, std::span<const std::uint8_t> seeds,
                                                        std::span<const std::uint32_t> active_indices,
                                                        std::span<const std::uint16_t> effective_balance_increments,
                                                        ByteCount byte_count, std::int64_t max_effective_balance,
                                                        std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                        ProposerStats* stats) {
  return proposers(space, seeds, false, active_indices, effective_balance_increments, byte_count, max_effective_balance,
                   effective_balance_increment, rounds, stats);
}

Result<std::uint32_t> compute_proposer(std::span<const std::uint8_t> seed,
                                       std::span<const std::uint32_t> active_indices,
                                       std::span<const std::uint16_t> effective_balance_increments,
                                       ByteCount byte_count, std::int64_t max_effective_balance,
                                       std::int64_t effective_balance_increment, std::uint32_t rounds,
                                       ProposerStats* stats) {
  std::uint32_t proposer = 0;
  const ResultSpace room = [&](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
    return std::span<std::uint32_t>(&proposer, n);  // n is 1: the seed is 32 bytes long
  };
  auto filled = proposers(room, seed, true, active_indices, effective_balance_increments, byte_count,
                          max_effective_balance, effective_balance_increment, rounds, stats);
  if (!filled) return std::move(filled).error();
  return proposer;
}

Result<std::vector<std::uint32_t>> compute_proposers(std::span<const std::uint8_t> seeds,
                                                     std::span<const std::uint32_t> active_indices,
                                                     std::span<const std::uint16_t> effective_balance_increments,
                                                     ByteCount byte_count, std::int64_t max_effective_balance,
                                                     std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                     ProposerStats* stats) {
  std::vector<std::uint32_t> result;
  const auto room = sampling::vector_room(result);
  auto filled = compute_proposers_into(room, seeds, active_indices, effective_balance_increments, byte_count,
                                       max_effective_balance, effective_balance_increment, rounds, stats);
  if (!filled) return std::move(filled).error();
  return result;
}

}  // namespace cs
