// What the balance-weighted samplers share: the check of the balance arguments, the refusals of an
// empty list and of a validator with no balance, and the room of their vector forms. Each walk
// tests a candidate's acceptance (max_random * balance >= r * q) in its own inner loop, in its own
// form; balance_quotient's refusals are what keep r * q within 64 bits there. Host-free.
#pragma once

#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/byte_count.h"
#include "engine/error.h"
#include "engine/memory_limit.h"

namespace cs::sampling {

inline Error refuse(std::string reason) { return Error(Status::GenericFailure, std::move(reason)); }

// The largest random value of a width: 65535 (16-bit) or 255 (8-bit).
constexpr std::int64_t max_random(bool sixteen_bit) noexcept { return sixteen_bit ? 65535 : 255; }

// q = maxEffectiveBalance / effectiveBalanceIncrement, truncated toward zero, refused when the
// increment is 0, when the quotient leaves the signed 64-bit range, or when r * q may do so for
// some random value r of the width.
inline Result<std::int64_t> balance_quotient(ByteCount byte_count, std::int64_t max_effective_balance,
                                             std::int64_t effective_balance_increment) {
  if (effective_balance_increment == 0) return refuse("effectiveBalanceIncrement must not be 0");
  if (effective_balance_increment == -1 && max_effective_balance == std::numeric_limits<std::int64_t>::min()) {
    return refuse("maxEffectiveBalance / effectiveBalanceIncrement does not fit in a signed 64-bit integer");
  }
  const std::int64_t q = max_effective_balance / effective_balance_increment;
  const bool sixteen_bit = byte_count != ByteCount::One;
  const std::int64_t q_limit = std::numeric_limits<std::int64_t>::max() / max_random(sixteen_bit);
  if (q > q_limit || q < -q_limit) {
    return refuse("maxEffectiveBalance / effectiveBalanceIncrement must be at most " + std::to_string(q_limit) +
                  " in magnitude with " + (sixteen_bit ? "16-bit" : "8-bit") + " random values, got " +
                  std::to_string(q));
  }
  return q;
}

inline Error beyond_balances(std::uint32_t v, std::size_t length) {
  return refuse("Validator index " + std::to_string(v) + " of ActiveIndices is beyond the end of " +
                "effectiveBalanceIncrements (length " + std::to_string(length) + ")");
}

// The room of the engine's vector forms: `result` resized to the count asked for, or the refusal of
// a result that cannot be allocated, one beyond the memory this process may have included.
inline auto vector_room(std::vector<std::uint32_t>& result) {
  return [&result](std::uint32_t n) -> Result<std::span<std::uint32_t>> {
    if (!memory::within_limit(std::uint64_t{n} * sizeof(std::uint32_t))) {
      return refuse("Cannot allocate a result of " + std::to_string(n) + " indices");
    }
    try {
      result.resize(n);
    } catch (const std::bad_alloc&) {
      return refuse("Cannot allocate a result of " + std::to_string(n) + " indices");
    } catch (const std::length_error&) {
      return refuse("Cannot allocate a result of " + std::to_string(n) + " indices");
    }
    return std::span<std::uint32_t>(result);
  };
}

inline constexpr const char* kEmptyActiveRefusal = "ActiveIndices must not be empty when at least one index is drawn";

}  // namespace cs::sampling
