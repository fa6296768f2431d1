// Small builders shared by the engine tests, the fuzz targets and the benchmarks. No GoogleTest here:
// the gtest-only helpers are in expect_ok.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace cs::test {

// first, first + 1, ..., first + n - 1: the identity list, or indices from `first` on.
inline std::vector<std::uint32_t> iota(std::size_t n, std::uint32_t first = 0) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// n bytes, each the low byte of one draw of `gen`.
template <class Gen>
std::vector<std::uint8_t> random_bytes(Gen& gen, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// A fixed 32-byte seed, byte i being 37 i + 11 + 7 j: seed j of the benchmarks.
inline std::vector<std::uint8_t> fixed_seed(std::uint32_t j = 0) {
  std::vector<std::uint8_t> s(32);
  for (std::uint32_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i * 37 + 11 + 7 * j);
  return s;
}

// The random digests a selection computes for its candidates: one per block of 16 (or 32)
// candidates, computed 16 at a time.
inline std::uint64_t batched_digests(std::uint64_t candidates, std::uint64_t per_digest) {
  const std::uint64_t blocks = (candidates + per_digest - 1) / per_digest;
  return (blocks + 15) / 16 * 16;
}

}  // namespace cs::test
