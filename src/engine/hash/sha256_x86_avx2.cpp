// Batched SHA-256 in 8 lanes of AVX2. Built with -mavx2: call no inline function shared with other
// files (std ones included), since the linker could keep this file's copy of it for the whole
// program, on CPUs without AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/hash/sha256_lanes.h"

namespace cs::hash::detail {
namespace {

struct Avx2 {
  using reg = __m256i;
  static constexpr int L = 8;
  static reg set1(std::uint32_t x) noexcept { return _mm256_set1_epi32(static_cast<int>(x)); }
  static reg load(const std::uint32_t* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static reg add(reg a, reg b) noexcept { return _mm256_add_epi32(a, b); }
  template <int N>
  static reg rotr(reg x) noexcept {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
  }
  static reg xor3(reg a, reg b, reg c) noexcept { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  static reg bsig0(reg x) noexcept { return xor3(rotr<2>(x), rotr<13>(x), rotr<22>(x)); }
  static reg bsig1(reg x) noexcept { return xor3(rotr<6>(x), rotr<11>(x), rotr<25>(x)); }
  static reg ssig0(reg x) noexcept { return xor3(rotr<7>(x), rotr<18>(x), _mm256_srli_epi32(x, 3)); }
  static reg ssig1(reg x) noexcept { return xor3(rotr<17>(x), rotr<19>(x), _mm256_srli_epi32(x, 10)); }
  static reg ch(reg e, reg f, reg g) noexcept {
    return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
  }
  static reg maj(reg a, reg b, reg c) noexcept {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }

  // Lane 4c + j carries message 2j + c, so that the transpose below ends with one whole digest, of
  // consecutive messages, in each register.
  static constexpr std::size_t message_of_lane(int lane) noexcept {
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): lane < 8, nothing is lost.
    return static_cast<std::size_t>(2 * (lane & 3) + (lane >> 2));
  }
  static reg load_word8(const std::uint32_t* p) noexcept {
    return _mm256_permutevar8x32_epi32(load(p), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  }
  static void store_digests(const reg (&s)[8], std::uint8_t* out) noexcept {
    const reg p01l = _mm256_unpacklo_epi32(s[0], s[1]), p01h = _mm256_unpackhi_epi32(s[0], s[1]);
    const reg p23l = _mm256_unpacklo_epi32(s[2], s[3]), p23h = _mm256_unpackhi_epi32(s[2], s[3]);
    const reg p45l = _mm256_unpacklo_epi32(s[4], s[5]), p45h = _mm256_unpackhi_epi32(s[4], s[5]);
    const reg p67l = _mm256_unpacklo_epi32(s[6], s[7]), p67h = _mm256_unpackhi_epi32(s[6], s[7]);
    const reg q[4] = {_mm256_unpacklo_epi64(p01l, p23l), _mm256_unpackhi_epi64(p01l, p23l),
                      _mm256_unpacklo_epi64(p01h, p23h), _mm256_unpackhi_epi64(p01h, p23h)};
    const reg r[4] = {_mm256_unpacklo_epi64(p45l, p67l), _mm256_unpackhi_epi64(p45l, p67l),
                      _mm256_unpacklo_epi64(p45h, p67h), _mm256_unpackhi_epi64(p45h, p67h)};
    const reg bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11,
                                       10, 9, 8, 15, 14, 13, 12);
    for (int j = 0; j < 4; ++j) {
      // Lane j carries message 2j, lane 4 + j message 2j + 1.
      const reg lo = _mm256_permute2x128_si256(q[j], r[j], 0x20);
      const reg hi = _mm256_permute2x128_si256(q[j], r[j], 0x31);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * j), _mm256_shuffle_epi8(lo, bswap));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * j + 32), _mm256_shuffle_epi8(hi, bswap));
    }
  }
};

}  // namespace

void batch_x86_avx2(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  lane_batch<Avx2, 1>(m, word8, count, out);
}

void lanes_x86_avx2(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                    std::uint8_t* out) noexcept {
  lane_batch_per_lane<Avx2, 1>(m, word8, count, out);
}

void prepare_lanes_x86_avx2(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept {
  lane_prepare<Avx2>(m, count, lanes);
}

void prepared_lanes_x86_avx2(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lane_prepared<Avx2, 1>(lanes, word8, out);
}

}  // namespace cs::hash::detail
