/*
 * Draws `count` entries from a list of active indices, weighted by balance, with repeats possible.
 * sample_candidates_into checks its input, asks the caller's callback for memory and runs the
 * sampling loop. The loop takes candidates in shuffled order from a ComputeShuffledIndex and tests
 * each against a random value hashed from the same seed. sample_candidates is the same path with a
 * vector as the memory. The loop itself relies on the checks made before it: a count or list
 * length of zero must not reach it.
 */
#include "selection/sample_candidates.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "hash/sha256.h"
#include "selection/sampling_rules.h"
#include "shuffle/compute_shuffled_index.h"
#include "shuffle/layout.h"

namespace cs {
namespace {

Error refuse(std::string reason) { return Error(Status::GenericFailure, std::move(reason)); }

using sampling::beyond_balances;

// Needs count > 0, a non-empty `active` and room for `count` entries: the count is compared only
// after an acceptance has been written.
template <bool SixteenBit>
Result<std::span<std::uint32_t>> sample(std::span<std::uint32_t> result, std::uint32_t count,
                                          ComputeShuffledIndex& calculator, const std::uint8_t* seed,
                                          std::span<const std::uint32_t> active,
                                          std::span<const std::uint16_t> balances, std::int64_t q,
                                          SamplingStats& stats) {
  constexpr std::int64_t kMaxRandom = SixteenBit ? 65535 : 255;
  constexpr std::uint32_t kPerDigest = SixteenBit ? 16 : 32;
  const hash::CompressFn compress = hash::compress_fn();
  const auto n = static_cast<std::uint32_t>(active.size());
  const std::uint32_t* const list = active.data();
  const std::uint16_t* const balance = balances.data();
  const std::size_t balance_count = balances.size();
  shuffle::RandomInput input(seed);
  alignas(16) std::uint8_t digest[32];
  // Shuffled positions in position order: positions are first met as 0, 1, 2, ..., so the ones
  // already queried always form a prefix.
  std::vector<std::uint32_t> memo;
  std::uint32_t accepted = 0;  // the filled prefix of `result`

  // The candidate counter i = block * kPerDigest + k is 64-bit, as the consensus specs' is: after
  // 2^32 candidates it goes on to position 2^32 mod n and random block 2^32 / kPerDigest, and it
  // would take 2^64 candidates to wrap.
  std::uint32_t p = 0;  // i mod n
  std::uint64_t block = 0;
  // Declared outside its loop so that `finish` can read how far into the block sampling got.
  std::uint32_t k = 0;
  // Every exit goes through here, refusals included. Leaving at block 2, k = 3 with 16 values a
  // digest gives 2 * 16 + 3 + 1 = 36 candidates and 3 digests.
  const auto finish = [&](auto outcome) {
    stats.candidates = block * kPerDigest + k + 1;
    stats.random_digests = block + 1;
    stats.calculator_queries = memo.size();
    return outcome;
  };
  std::int64_t threshold[kPerDigest];  // r * q for the block's random values r
  for (;; ++block) {
    input.digest(compress, block, digest);
    for (std::uint32_t j = 0; j < kPerDigest; ++j) {
      // Two-byte values are little-endian: bytes 0x34, 0x12 give 0x1234 = 4660.
      const std::int64_t r = SixteenBit ? digest[2 * j] | digest[2 * j + 1] << 8 : digest[j];
      threshold[j] = r * q;
    }
    for (k = 0; k < kPerDigest; ++k) {
      std::uint32_t s;
      // p is never above memo.size(), so the push_back below lands at index p. With n = 3 the
      // calculator is asked for 0, 1 and 2, and from the fourth candidate on the memo answers.
      if (p < memo.size()) [[likely]] {
        s = memo[p];
      } else {
        s = calculator.get(p);
        memo.push_back(s);
      }
      const std::uint32_t v = list[s];
      // The list's values are not checked beforehand, so this test must come before balance[v] is
      // read.
      if (v >= balance_count) [[unlikely]] {
        return finish(Result<std::span<std::uint32_t>>(beyond_balances(v, balance_count)));
      }
      // With q > 0 a random value of 0 accepts any candidate, and with q <= 0 every candidate is
      // accepted: the loop ends once `count` zero values have come up, if nothing else accepted
      // (one value in 2^16, or 2^8, is 0).
      if (kMaxRandom * balance[v] >= threshold[k]) [[unlikely]] {
        // Once p has wrapped, the same index can be accepted again. As an example of the test
        // above, balance 32 and q = 2048 with 16-bit values accept r up to 1023 (65535 * 32 =
        // 2097120, 1024 * 2048 = 2097152), which is 1 value in 64.
        result[accepted++] = v;
        if (accepted == count) return finish(Result<std::span<std::uint32_t>>(result));
      }
      if (++p == n) p = 0;
    }
  }
}

}  // namespace

Result<std::span<std::uint32_t>> sample_candidates_into(const ResultSpace& space, std::uint32_t count,
                                                        std::span<const std::uint8_t> seed,
                                                        std::span<const std::uint32_t> active_indices,
                                                        std::span<const std::uint16_t> effective_balance_increments,
                                                        ByteCount byte_count, std::int64_t max_effective_balance,
                                                        std::int64_t effective_balance_increment,
                                                        std::uint32_t rounds, SamplingStats* stats) {
  SamplingStats local;
  SamplingStats& st = stats ? *stats : local;
  // Reset before any check, so a refused call does not leave an earlier call's numbers behind.
  st = SamplingStats{};

  // Must precede the cast below, which would turn 2^32 + 5 entries into 5.
  if (active_indices.size() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("ActiveIndices must fit in a u32");
  }
  const auto n = static_cast<std::uint32_t>(active_indices.size());
  auto calculator = ComputeShuffledIndex::create(seed, n, rounds);
  if (!calculator) return std::move(calculator).error();
  // The calculator accepts any number of rounds, so the bound is applied here; a bad seed length
  // is reported first.
  if (rounds > shuffle::kMaxRounds) return refuse(shuffle::kRoundsRefusal);
  if (n == 0 && count > 0) {
    return refuse(sampling::kEmptyActiveRefusal);
  }
  auto quotient = sampling::balance_quotient(byte_count, max_effective_balance, effective_balance_increment);
  if (!quotient) return std::move(quotient).error();
  const std::int64_t q = quotient.value();
  const bool sixteen_bit = byte_count != ByteCount::One;

  // Asked for only now, so input refused above costs no allocation. An index beyond the balances
  // shows up only during sampling, when the room may already be partly filled.
  auto room = space(count);
  if (!room) return std::move(room).error();
  std::span<std::uint32_t> result = room.value();
  // The loop writes without bounds checks, so the callback's span must match exactly.
  if (result.size() != count) return refuse("The room for the result does not hold " + std::to_string(count) + " indices");
  // An empty list with count 0 also ends here, before anything is sampled.
  if (count == 0) return result;

  auto out = sixteen_bit ? sample<true>(result, count, calculator.value(), seed.data(), active_indices,
                                        effective_balance_increments, q, st)
                         : sample<false>(result, count, calculator.value(), seed.data(), active_indices,
                                         effective_balance_increments, q, st);
  // Recorded on failure too, since `out` may hold a refusal from the loop.
  st.calculator_digests = calculator.value().digests_computed();
  st.calculator_cache_bytes = calculator.value().cache_bytes();
  return out;
}


Result<std::vector<std::uint32_t>> sample_candidates(std::uint32_t count, std::span<const std::uint8_t> seed,
                                                     std::span<const std::uint32_t> active_indices,
                                                     std::span<const std::uint16_t> effective_balance_increments,
                                                     ByteCount byte_count, std::int64_t max_effective_balance,
                                                     std::int64_t effective_balance_increment, std::uint32_t rounds,
                                                     SamplingStats* stats) {
  std::vector<std::uint32_t> result;
  // The span points into `result`, which outlives the call and is not resized again while it is
  // being filled.
  auto room = [&](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
    try {
      result.resize(n);
    } catch (const std::bad_alloc&) {
      return refuse("Cannot allocate a result of " + std::to_string(n) + " indices");
    } catch (const std::length_error&) {
      return refuse("Cannot allocate a result of " + std::to_string(n) + " indices");
    }
    return std::span<std::uint32_t>(result);
  };
  auto filled = sample_candidates_into(room, count, seed, active_indices, effective_balance_increments, byte_count,
                                       max_effective_balance, effective_balance_increment, rounds, stats);
  // The vector, perhaps partly filled, is dropped on failure; on success the returned span is
  // ignored because it views `result` itself.
  if (!filled) return std::move(filled).error();
  return result;
}

}  // namespace cs
