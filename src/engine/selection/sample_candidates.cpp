#include "engine/selection/sample_candidates.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/cpu/forms.h"

#include "engine/hash/sha256.h"
#include "engine/mca.h"
#include "engine/selection/random_digests.h"
#include "engine/selection/sample_accept.h"
#include "engine/selection/sampling_rules.h"
#include "engine/selection/shuffled_positions.h"
#include "engine/shuffle/layout.h"
#include "engine/size.h"

namespace cs {
namespace {

Error refuse(std::string reason) { return Error(Status::GenericFailure, std::move(reason)); }

// Random digests computed at a time: the widest batch backend's lanes.
constexpr std::uint32_t kRandomBatch = 16;

using sampling::beyond_balances;

// Candidates walked with no cache before any page of digests is made (at least; a sixteenth of the
// list's blocks when that is more): pages cost 264 bytes a digest until most of their digests are
// there, and while the candidates are few beside the blocks hardly any digest repeats.
constexpr std::uint64_t kUncachedLanes = 16;
// Candidates walked over pages at a time, at least and at most: the positions stay in the core's
// caches.
constexpr std::uint64_t kChunk = 1024;
constexpr std::uint64_t kMaxChunk = 65536;
// Validators whose balances estimate the share of candidates accepted, and the first chunk walked
// beside the candidates expected from it, in relative spreads over the expectation: a chunk after
// the first costs digests again, so the first is meant to hold every candidate (one sampling in
// about 90 needs more, at 2.35 spreads).
constexpr std::uint64_t kShareSamples = 4096;
constexpr double kFirstChunkSpreads = 2.35;
// Once the candidates walked (with the next chunk, sized from the balances or from the share
// accepted so far) would pass this share of the list, every shuffled position is taken from the
// whole list at once: kWholeListPercent up to kLongFrom, kLongListPercent past it; lists shorter
// than kPagedFrom take it as soon as the walk with no cache ends. Measured with every balance at
// 32 of 2,048 increments, 90 rounds, best of 5 calls of each way alternated on a busy machine,
// walking every chunk against taking the whole list at once (time walked / time whole, 8-bit and
// 16-bit), with the candidates examined as a share of n:
//   n = 2^18:  0.52 / 0.50 at 1.1 %, 0.56 / 0.62 at 3.4 %, 0.81 / 0.82 at 5.5 %, 1.02 / 1.07 at 8.7 %;
//   n = 2^19:  0.46 / 0.46 at 1.1 %, 0.58 / 0.63 at 3.3 %, 0.76 / 0.76 at 5.3 %, 0.98 / 0.99 at 8.1 %;
//   n = 2^20:  0.45 / 0.47 at 1.1 %, 0.60 / 0.63 at 3.1 %, 0.78 / 0.77 at 5.0 %, 0.99 / 1.02 at 7.8 %;
//   n = 2^21:  0.49 / 0.55 at 1.1 %, 0.78 / 0.79 at 2.9 %, 1.04 / 1.06 at 4.9 %, 1.53 / 1.59 at 7.7 %;
//   n = 2^22:  0.29 / 0.29 at 1.0 %, 0.49 / 0.61 at 2.9 %, 0.84 / 0.73 at 4.8 %, 1.19 / 1.17 at 7.8 %.
// (./build/bench/cs_bench --benchmark_filter=selection_whole_list_crossover; the bench's sync
// committees sit at 1.3 % and 3.3 % of 2^20. Between those, a scratch run of the same calls gave
// 0.93 / 0.92 at 6.8 % of 2^20, 1.05 / 1.05 at 3.9 % of 2^21 and 1.05 / 0.90 at 5.9 % of 2^22.
// With 256 positions walked with no cache first and every chunk kept in pages, walking passed
// the whole list near 3 % from 2^18 to 2^22.)
constexpr std::uint32_t kWholeListPercent = 7;
constexpr std::uint32_t kLongListPercent = 4;
constexpr std::uint64_t kLongFrom = std::uint64_t{1} << 20;
constexpr std::uint64_t kPagedFrom = std::uint64_t{1} << 18;

inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

std::atomic<std::uint32_t> whole_list_percent{kWholeListPercent};

// The candidates a sampling of `count` can expect to examine, and the first chunk to walk for
// them. The expectation is `count` over the share of candidates accepted, which is the mean over
// the active validators of the chance that a random value accepts each (every candidate is a
// validator of the list, each met once a lap), estimated from kShareSamples of them spread evenly
// over the list. Validators with no balance are left out (the sampling refuses them when it meets
// them); with none left, or q <= 0, every candidate is taken as accepted. The chunk is the
// expectation and kFirstChunkSpreads times its relative spread over: that of the candidates met
// before the count-th is accepted (sqrt((1 - share) / count)) and that of the estimated share.
struct Expectation {
  double candidates = 0;
  double first_chunk = 0;
};
Expectation expected_candidates(std::uint32_t count, bool sixteen_bit, std::span<const std::uint32_t> active,
                                std::span<const std::uint16_t> balances, std::int64_t q) noexcept {
  const double wanted = count;
  if (q <= 0) return {wanted, wanted};
  const double max_random = sixteen_bit ? 65535 : 255;
  const std::uint64_t n = active.size();
  // (Fewer for a short committee: its whole walk costs less than kShareSamples loads.)
  const std::uint64_t samples = std::min({n, kShareSamples, 64 * std::uint64_t{count}});
  // Accepted by the random values r with r * q <= max_random * balance, a share of them taken in
  // floating point (an estimate needs no exact floor, and a division a sample would cost more
  // than its loads).
  const double per_increment = max_random / static_cast<double>(q);
  const double values = max_random + 1;
  double sum = 0, squares = 0;
  std::uint64_t seen = 0;
  const std::uint64_t step = n / samples, spare = n % samples;  // the samples' spacing, spread
  std::uint64_t at = 0, carried = 0;
  for (std::uint64_t i = 0; i < samples; ++i) {
    const std::uint32_t v = active[to_size(at)];  // below n: i * step + i * spare / samples for i < samples
    at += step;
    carried += spare;
    if (carried >= samples) carried -= samples, ++at;
    if (v >= balances.size()) continue;
    const double chance = std::min(values, std::floor(per_increment * balances[v]) + 1) / values;
    sum += chance;
    squares += chance * chance;
    ++seen;
  }
  if (seen == 0) return {wanted, wanted};
  const double k = static_cast<double>(seen);
  const double share = sum / k;
  const double share_variance = std::max(0.0, squares / k - share * share) / k;  // of the mean
  const double spread = std::sqrt((1 - share) / wanted + share_variance / (share * share));
  const double candidates = wanted / share;
  return {candidates, candidates * (1 + kFirstChunkSpreads * spread)};
}

// The shuffled positions of the candidates, in position order: positions are met as 0, 1, 2, ...
// (wrapping at n), so they are walked ahead a chunk at a time, the first few with no cache, then
// over pages of digests; once as many positions as the crossover are walked, every position is
// taken from the whole shuffled list, which also serves every lap after the first.
class CandidatePositions {
 public:
  // With `first_chunk` above 0, the first chunk to walk for the candidates the sampling expects to
  // examine (see expected_candidates): no position is walked with no cache. With 0, the first few positions are walked
  // with no cache and the share accepted among them sizes the first chunk.
  CandidatePositions(const std::uint8_t* seed, std::uint32_t n, std::uint32_t rounds, double first_chunk) noexcept
      : walker_(seed, n, rounds),
        n_(n),
        first_chunk_(first_chunk),
        uncached_until_(first_chunk > 0 ? 0 : uncached_lanes(n)),
        whole_from_(whole_from(n, uncached_until_)) {}

  // Positions walked with no cache before any page of digests is made: a sampling that needs more
  // candidates than these sizes its chunks from the balances instead.
  static std::uint64_t uncached_lanes(std::uint32_t n) noexcept {
    return std::max<std::uint64_t>(kUncachedLanes, (std::uint64_t{n} + 255) / 256 / 16);
  }

  // The shuffled position of position p.
  std::uint32_t at(std::uint32_t p) const noexcept { return ahead_[p - from_]; }
  bool has(std::uint32_t p) const noexcept { return p - from_ < length_; }

  // The shuffled positions of those of positions [p, p + k) the chunk walked holds.
  std::span<const std::uint32_t> held(std::uint32_t p, std::uint32_t k) const noexcept {
    const std::uint64_t first = std::max<std::uint64_t>(p, from_);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{p} + k, std::uint64_t{from_} + length_);
    if (first >= end) return {};
    return {ahead_.get() + (first - from_), static_cast<std::size_t>(end - first)};
  }

  // Walks the chunk that starts at position p, `accepted` of `count` candidates being accepted.
  std::optional<Error> walk_from(std::uint32_t p, std::uint32_t accepted, std::uint32_t count) {
    if (walked_ >= uncached_until_) {
      // Enough for the candidates still wanted at the share accepted so far, and a little over:
      // a round's digests are read once a chunk from the outer caches, so a chunk pays for more
      // lanes, while the lanes past the last accepted candidate are wasted.
      const std::uint64_t wanted = count - accepted;
      // (One accepted candidate more than seen, so that a share known from few of them is not
      // taken too low.) Few large chunks beat many small ones: each chunk reads every round's
      // pages from the outer caches once more, and a chunk that outnumbers a round's absent
      // digests fills the round whole, in runs.
      // The first chunk of a sampling sized from the balances is as expected_candidates gives it,
      // past kMaxChunk too (up to the crossover, past which the whole list is taken): it keeps no
      // page, and every chunk after it computes its digests again.
      const double estimate =
          walked_ == 0 ? first_chunk_
                       : static_cast<double>(wanted) * static_cast<double>(walked_) / (accepted + 1.0) * 1.125;
      const double most = walked_ == 0 ? static_cast<double>(whole_from_) + 1 : static_cast<double>(kMaxChunk);
      next_chunk_ =
          estimate >= most ? static_cast<std::uint64_t>(most) : std::max(kChunk, static_cast<std::uint64_t>(estimate));
    }
    if (walked_ + next_chunk_ > whole_from_) {
      if (!grow(n_)) return out_of_memory(n_);
      if (auto failed = walker_.whole_list(ahead_.get())) return failed;
      from_ = 0;
      length_ = n_;
      whole_ = true;
      return std::nullopt;
    }
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(next_chunk_, n_ - p));
    if (!grow(length)) return out_of_memory(length);
    std::iota(ahead_.get(), ahead_.get() + length, p);
    // The first chunk sized from the balances keeps no page: it is meant to hold every candidate.
    auto failed = walked_ < uncached_until_ ? walker_.walk_uncached(ahead_.get(), length)
                  : walked_ == 0            ? walker_.walk_streamed(ahead_.get(), length)
                                            : walker_.walk_paged(ahead_.get(), length);
    if (failed) return failed;
    from_ = p;
    length_ = length;
    walked_ += length;
    if (walked_ < uncached_until_) next_chunk_ = std::min<std::uint64_t>(2 * next_chunk_, uncached_until_ - walked_);
    return std::nullopt;
  }

  std::uint64_t digests() const noexcept { return walker_.digests_computed(); }
  std::uint64_t walked() const noexcept { return walked_; }
  bool whole() const noexcept { return whole_; }
  std::size_t cache_bytes() const noexcept { return walker_.cache_bytes() + ahead_capacity_ * sizeof(std::uint32_t); }

 private:
  bool grow(std::uint32_t length) {
    if (ahead_capacity_ >= length) return true;
    // Left unset: every chunk writes its positions before it reads them.
    ahead_.reset(new (std::nothrow) std::uint32_t[length]);
    ahead_capacity_ = ahead_ ? length : 0;
    return ahead_ != nullptr;
  }
  static std::uint64_t whole_from(std::uint32_t n, std::uint64_t uncached_until) noexcept {
    const std::uint32_t percent = whole_list_percent.load(std::memory_order_relaxed);
    if (percent == kWholeListPercent) {
      if (n < kPagedFrom) return uncached_until;
      if (n > kLongFrom) return std::uint64_t{n} * kLongListPercent / 100;
    }
    return std::uint64_t{n} * percent / 100;
  }
  static Error out_of_memory(std::uint64_t length) {
    return refuse("Cannot allocate the shuffled positions of " + std::to_string(length) + " candidates");
  }

  selection::ShuffledPositions walker_;
  std::uint32_t n_;
  double first_chunk_;
  std::uint64_t uncached_until_;
  std::uint64_t whole_from_;
  std::uint64_t walked_ = 0;
  std::uint64_t next_chunk_ = kUncachedLanes;
  std::unique_ptr<std::uint32_t[]> ahead_;
  std::uint32_t ahead_capacity_ = 0;
  std::uint32_t from_ = 0, length_ = 0;
  bool whole_ = false;
};

// The vector test of whole pairs an in-order sampling uses: the CPU choice's form where the
// products fit 32 bits and a pair fits the list; none otherwise, and never in shuffled order.
template <bool SixteenBit, Traversal Order>
selection::PairTest lane_test(std::int64_t q, std::size_t balance_count, std::uint32_t n) noexcept {
  constexpr std::int64_t kMaxRandom = sampling::max_random(SixteenBit);
  constexpr std::uint32_t kPerPair = SixteenBit ? 32 : 64;
  if constexpr (Order == Traversal::Shuffled) {
    return {};
  } else {
    const selection::AcceptTest& form = cpu::forms().sample_accept;
    const selection::PairTest test = SixteenBit ? form.sixteen_bit : form.eight_bit;
    if (q < 0 || q > static_cast<std::int64_t>(0xffffffffu / kMaxRandom) || balance_count == 0 || n < kPerPair) {
      return {};
    }
    return test;
  }
}

// In order, whole pairs of candidates tested in vector lanes (a pair at list position p is
// list[p .. p + kPerPair)): the clamped indices of this pair, and of the next, whose balances start
// loading while this one is tested, in `indices` (two rows of kPerPair). The rows are the caller's:
// the test's calls see them and not this object, whose state then stays in registers.
template <std::uint32_t kPerPair>
class LanePairs {
 public:
  LanePairs(selection::PairTest test, const std::uint32_t* list, std::uint32_t n, const std::uint16_t* balance,
            std::uint32_t last_balance, std::uint32_t (*indices)[kPerPair]) noexcept
      : test_(test),
        list_(list),
        balance_(balance),
        n_(n),
        last_(last_balance),
        index_(indices[0]),
        next_index_(indices[1]) {}

  // Whether the pair at p goes through the lanes: there is a test, the pair lies within the list
  // and every candidate of it has a balance (found when its loads were started, maybe a pair ago).
  bool take(std::uint32_t p) noexcept {
    bool in_range = false;
    if (test_.prepare != nullptr && p <= n_ - kPerPair) {
      in_range = prepared_ ? prepared_in_range_ : test_.prepare(list_ + p, balance_, last_, index_);
    }
    prepared_ = false;
    return in_range;
  }

  // The accepted candidates of the pair at p (taken) as bits, its random values in `digest`; the
  // next pair's position goes to `p_next`, its loads started first.
  std::uint64_t accepted(std::uint32_t p, const std::uint8_t* digest, std::uint32_t q, std::uint32_t& p_next) noexcept {
    p_next = p + kPerPair;
    if (p_next == n_) p_next = 0;
    if (p_next <= n_ - kPerPair) {
      prepared_in_range_ = test_.prepare(list_ + p_next, balance_, last_, next_index_);
      prepared_ = true;
    }
    const std::uint64_t mask = test_.accepted(index_, balance_, digest, q);
    std::swap(index_, next_index_);
    return mask;
  }

 private:
  selection::PairTest test_;
  const std::uint32_t* list_;
  const std::uint16_t* balance_;
  std::uint32_t n_, last_;
  std::uint32_t* index_;
  std::uint32_t* next_index_;
  bool prepared_ = false, prepared_in_range_ = false;
};

// r * q for each random value r of a pair's digests (16-bit values little-endian, or bytes).
template <bool SixteenBit, std::uint32_t kPerPair>
inline void thresholds(const std::uint8_t* digest, std::int64_t q, std::int64_t* threshold) noexcept {
  for (std::uint32_t j = 0; j < kPerPair; ++j) {
    const std::int64_t r = SixteenBit ? digest[2 * j] | digest[2 * j + 1] << 8 : digest[j];
    threshold[j] = r * q;
  }
}

// Candidates are drawn a pair of random digests at a time (32 or 64 candidates); the digests are
// computed kRandomBatch at a time, so up to kRandomBatch - 1 more than the candidates use may be.
template <bool SixteenBit, Traversal Order>
Result<std::span<std::uint32_t>> sample(std::span<std::uint32_t> result, std::uint32_t count,
                                        CandidatePositions* positions, const std::uint8_t* seed,
                                        std::span<const std::uint32_t> active, std::span<const std::uint16_t> balances,
                                        std::int64_t q, SamplingStats& stats) {
  constexpr std::int64_t kMaxRandom = SixteenBit ? 65535 : 255;
  constexpr std::uint32_t kPerDigest = SixteenBit ? 16 : 32;
  constexpr std::uint32_t kPerPair = 2 * kPerDigest;
  constexpr std::uint32_t kPairsPerBatch = kRandomBatch / 2;
  selection::RandomDigests<kRandomBatch> random_digests(seed);
  alignas(32) std::uint8_t batch[32 * kRandomBatch];
  const auto n = static_cast<std::uint32_t>(active.size());
  const std::uint32_t* const list = active.data();
  const std::uint16_t* const balance = balances.data();
  const std::size_t balance_count = balances.size();
  // The last validator with a balance, for the loads started ahead (none when there is none).
  const auto last_balance =
      static_cast<std::uint32_t>(std::min<std::size_t>(balance_count == 0 ? 0 : balance_count - 1, 0xffffffffu));
  std::int64_t threshold[kPerPair];  // r * q for the pair's random values r
  std::uint32_t accepted = 0;        // the filled prefix of `result`

  // The candidate counter i = pair * kPerPair + k is 64-bit, as the consensus specs' is: after
  // 2^32 candidates it goes on to position 2^32 mod n and random block 2^32 / kPerDigest, and it
  // would take 2^64 candidates to wrap.
  std::uint32_t p = 0;  // i mod n
  std::uint64_t pair = 0;
  std::uint32_t k = 0;
  const auto finish = [&](auto outcome) {
    stats.candidates = pair * kPerPair + k + 1;
    stats.random_digests = (pair / kPairsPerBatch + 1) * kRandomBatch;
    if constexpr (Order == Traversal::Shuffled)
      stats.calculator_queries = std::min<std::uint64_t>(pair * kPerPair + k + 1, n);
    return outcome;
  };
  // In order, whole pairs are tested in vector lanes where the choice has a form of the test.
  alignas(32) std::uint32_t indices[2][kPerPair];
  LanePairs<kPerPair> lanes(lane_test<SixteenBit, Order>(q, balance_count, n), list, n, balance, last_balance, indices);
  for (;; ++pair) {
    const bool in_lanes = Order == Traversal::InOrder && lanes.take(p);
    if (pair % kPairsPerBatch == 0) random_digests.compute(2 * pair, batch);
    const std::uint8_t* const digest = batch + 64 * (pair % kPairsPerBatch);
    if (in_lanes) {
      std::uint32_t p_next = 0;
      for (std::uint64_t mask = lanes.accepted(p, digest, static_cast<std::uint32_t>(q), p_next); mask != 0;
           mask &= mask - 1) {
        k = static_cast<std::uint32_t>(std::countr_zero(mask));
        result[accepted++] = list[p + k];
        if (accepted == count) return finish(Result<std::span<std::uint32_t>>(result));
      }
      k = kPerPair - 1;
      p = p_next;
      continue;
    }
    // One candidate at a time.
    thresholds<SixteenBit, kPerPair>(digest, q, threshold);
    if constexpr (Order == Traversal::Shuffled) {
      // The loads of the next pair's balances and of the validators of the pair after it are
      // started now: both lie scattered over lists of megabytes, and the test of one candidate is
      // too short for the core to reach them by itself. (A position past 2^32 wraps onto another
      // of the chunk's, which is harmless.) Written out here: GCC drops a call whose only effect is
      // a prefetch.
      if (balance_count != 0) {
        for (const std::uint32_t s : positions->held(p + kPerPair, kPerPair))
          prefetch(balance + std::min(list[s], last_balance));
        for (const std::uint32_t s : positions->held(p + 2 * kPerPair, kPerPair)) prefetch(list + s);
      }
    }
    if constexpr (Order == Traversal::Shuffled) CS_MCA_BEGIN_ARGS("accept_shuffled_bits%c0", SixteenBit ? 16 : 8, 0);
    for (k = 0; k < kPerPair; ++k) {
      std::uint32_t s = p;
      if constexpr (Order == Traversal::Shuffled) {
        if (!positions->has(p)) [[unlikely]] {
          if (auto failed = positions->walk_from(p, accepted, count))
            return finish(Result<std::span<std::uint32_t>>(std::move(*failed)));
        }
        s = positions->at(p);
      }
      const std::uint32_t v = list[s];
      if (v >= balance_count) [[unlikely]] {
        return finish(Result<std::span<std::uint32_t>>(beyond_balances(v, balance_count)));
      }
      // With q > 0 a random value of 0 accepts any candidate, and with q <= 0 every candidate is
      // accepted: the loop ends once `count` zero values have come up, if nothing else accepted
      // (one value in 2^16, or 2^8, is 0).
      if (kMaxRandom * balance[v] >= threshold[k]) [[unlikely]] {
        result[accepted++] = v;
        if (accepted == count) return finish(Result<std::span<std::uint32_t>>(result));
      }
      if (++p == n) p = 0;
    }
    if constexpr (Order == Traversal::Shuffled) CS_MCA_END_ARGS("accept_shuffled_bits%c0", SixteenBit ? 16 : 8, 0);
  }
}

}  // namespace

Result<std::span<std::uint32_t>> sample_candidates_into(const ResultSpace& space, std::uint32_t count,
                                                        std::span<const std::uint8_t> seed,
                                                        std::span<const std::uint32_t> active_indices,
                                                        std::span<const std::uint16_t> effective_balance_increments,
                                                        ByteCount byte_count, std::int64_t max_effective_balance,
                                                        std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                        SamplingStats* stats, Traversal traversal) {
  SamplingStats local;
  SamplingStats& st = stats ? *stats : local;
  st = SamplingStats{};

  if (active_indices.size() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(shuffle::kActiveLengthRefusal);
  }
  const auto n = static_cast<std::uint32_t>(active_indices.size());
  if (seed.size() != shuffle::kSeedLength) return refuse(shuffle::kSeedLengthRefusal);
  if (rounds > shuffle::kMaxRounds) return refuse(shuffle::kRoundsRefusal);
  if (n == 0 && count > 0) {
    return refuse(sampling::kEmptyActiveRefusal);
  }
  auto quotient = sampling::balance_quotient(byte_count, max_effective_balance, effective_balance_increment);
  if (!quotient) return std::move(quotient).error();
  const std::int64_t q = quotient.value();
  const bool sixteen_bit = byte_count != ByteCount::One;

  auto room = space(count);
  if (!room) return std::move(room).error();
  std::span<std::uint32_t> result = room.value();
  if (result.size() != count)
    return refuse("The room for the result does not hold " + std::to_string(count) + " indices");
  if (count == 0) return result;

  if (traversal == Traversal::InOrder) {
    return sixteen_bit ? sample<true, Traversal::InOrder>(result, count, nullptr, seed.data(), active_indices,
                                                          effective_balance_increments, q, st)
                       : sample<false, Traversal::InOrder>(result, count, nullptr, seed.data(), active_indices,
                                                           effective_balance_increments, q, st);
  }
  // A sampling that can expect to need more candidates than the walk with no cache gives sizes its
  // walk from the balances.
  double first_chunk = 0;
  if (count > kUncachedLanes) {
    const Expectation expected =
        expected_candidates(count, sixteen_bit, active_indices, effective_balance_increments, q);
    if (expected.candidates > static_cast<double>(CandidatePositions::uncached_lanes(n)))
      first_chunk = expected.first_chunk;
  }
  CandidatePositions positions(seed.data(), n, rounds, first_chunk);
  auto out = sixteen_bit ? sample<true, Traversal::Shuffled>(result, count, &positions, seed.data(), active_indices,
                                                             effective_balance_increments, q, st)
                         : sample<false, Traversal::Shuffled>(result, count, &positions, seed.data(), active_indices,
                                                              effective_balance_increments, q, st);
  st.calculator_digests = positions.digests();
  st.calculator_cache_bytes = positions.cache_bytes();
  st.positions_walked = positions.walked();
  st.whole_list = positions.whole();
  return out;
}

std::uint32_t detail::set_whole_list_percent(std::uint32_t percent) noexcept {
  return whole_list_percent.exchange(percent, std::memory_order_relaxed);
}

Result<std::vector<std::uint32_t>> sample_candidates(std::uint32_t count, std::span<const std::uint8_t> seed,
                                                     std::span<const std::uint32_t> active_indices,
                                                     std::span<const std::uint16_t> effective_balance_increments,
                                                     ByteCount byte_count, std::int64_t max_effective_balance,
                                                     std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                     SamplingStats* stats, Traversal traversal) {
  std::vector<std::uint32_t> result;
  const auto room = sampling::vector_room(result);
  auto filled = sample_candidates_into(room, count, seed, active_indices, effective_balance_increments, byte_count,
                                       max_effective_balance, effective_balance_increment, rounds, stats, traversal);
  if (!filled) return std::move(filled).error();
  return result;
}

}  // namespace cs
