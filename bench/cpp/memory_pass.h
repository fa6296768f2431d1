// The memory part of the benchmarks' floors: one in-place read and write of every element of a
// list, as wide as the CPU allows. The list shuffle's floor is the batched digests plus one such
// pass per round; the sync committee's adds them where it takes the whole list.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace cs::bench {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx512f"))) inline void memory_pass_avx512(std::uint32_t* a, std::size_t n) {
  const __m512i one = _mm512_set1_epi32(1);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_si512(a + i, _mm512_add_epi32(_mm512_loadu_si512(a + i), one));
  for (; i < n; ++i) a[i] += 1;
}
#endif

inline void memory_pass(std::uint32_t* a, std::size_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (__builtin_cpu_supports("avx512f")) return memory_pass_avx512(a, n);
#endif
  for (std::size_t i = 0; i < n; ++i) a[i] += 1;
  benchmark::ClobberMemory();
}

}  // namespace cs::bench
