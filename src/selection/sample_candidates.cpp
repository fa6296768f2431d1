#include "selection/sample_candidates.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "hash/sha256.h"
#include "shuffle/compute_shuffled_index.h"
#include "shuffle/layout.h"

namespace cs {
namespace {

Error refuse(std::string reason) { return Error(Status::GenericFailure, std::move(reason)); }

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
  shuffle::RandomInput input(seed);
  alignas(16) std::uint8_t digest[32];
  // Shuffled positions in position order: positions are first met as 0, 1, 2, ..., so the ones
  // already queried always form a prefix.
  std::vector<std::uint32_t> memo;
  std::uint32_t accepted = 0;  // the filled prefix of `result`

  std::uint32_t i = 0;  // counts modulo 2^32, as the position does with it
  std::uint32_t p = 0;  // i mod n
  for (;;) {
    std::uint32_t s;
    if (p < memo.size()) {
      s = memo[p];
    } else {
      s = calculator.get(p);
      memo.push_back(s);
      ++stats.calculator_queries;
    }
    const std::uint32_t v = active[s];
    ++stats.candidates;
    if (v >= balances.size()) {
      return refuse("Validator index " + std::to_string(v) + " of ActiveIndices is beyond the end of " +
                    "effectiveBalanceIncrements (length " + std::to_string(balances.size()) + ")");
    }
    const std::uint32_t k = i % kPerDigest;
    if (k == 0) {
      input.digest(compress, i / kPerDigest, digest);
      ++stats.random_digests;
    }
    std::int64_t r;
    if constexpr (SixteenBit) {
      r = digest[2 * k] | digest[2 * k + 1] << 8;
    } else {
      r = digest[k];
    }
    const std::int64_t b = balances[v];
    if (kMaxRandom * b >= r * q) {
      result[accepted++] = v;
      if (accepted == count) return result;
    }
    ++i;
    if (++p == n || i == 0) p = 0;
    // Everything repeats with i: a whole cycle that accepted nobody would go on for ever.
    if (i == 0 && accepted == 0) {
      return refuse("No candidate was accepted in a whole cycle of 2^32 candidates");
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
  st = SamplingStats{};

  if (active_indices.size() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("ActiveIndices must fit in a u32");
  }
  const auto n = static_cast<std::uint32_t>(active_indices.size());
  auto calculator = ComputeShuffledIndex::create(seed, n, rounds);
  if (!calculator) return std::move(calculator).error();
  if (n == 0 && count > 0) {
    return refuse("ActiveIndices must not be empty when at least one index is drawn");
  }
  if (effective_balance_increment == 0) return refuse("effectiveBalanceIncrement must not be 0");
  if (effective_balance_increment == -1 && max_effective_balance == std::numeric_limits<std::int64_t>::min()) {
    return refuse("maxEffectiveBalance / effectiveBalanceIncrement does not fit in a signed 64-bit integer");
  }
  const std::int64_t q = max_effective_balance / effective_balance_increment;
  // r * q must fit for every random value r up to the width's maximum.
  const bool sixteen_bit = byte_count != ByteCount::One;
  const std::int64_t q_limit = std::numeric_limits<std::int64_t>::max() / (sixteen_bit ? 65535 : 255);
  if (q > q_limit || q < -q_limit) {
    return refuse("maxEffectiveBalance / effectiveBalanceIncrement must be at most " + std::to_string(q_limit) +
                  " in magnitude with " + (sixteen_bit ? "16-bit" : "8-bit") + " random values, got " +
                  std::to_string(q));
  }

  auto room = space(count);
  if (!room) return std::move(room).error();
  std::span<std::uint32_t> result = room.value();
  if (result.size() != count) return refuse("The room for the result does not hold " + std::to_string(count) + " indices");
  if (count == 0) return result;

  auto out = sixteen_bit ? sample<true>(result, count, calculator.value(), seed.data(), active_indices,
                                        effective_balance_increments, q, st)
                         : sample<false>(result, count, calculator.value(), seed.data(), active_indices,
                                         effective_balance_increments, q, st);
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
  if (!filled) return std::move(filled).error();
  return result;
}

}  // namespace cs
