// Batched SHA-256 in 16 lanes of AVX-512, two groups of 16 messages interleaved. Built with
// -mavx512f -mavx512bw: call no inline function shared with other files (std ones included),
// since the linker could keep this file's copy of it for the whole program, on CPUs without these.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/hash/sha256_lanes.h"

namespace cs::hash::detail {
namespace {

struct Avx512 {
  using reg = __m512i;
  static constexpr int L = 16;
  static reg set1(std::uint32_t x) noexcept { return _mm512_set1_epi32(static_cast<int>(x)); }
  static reg load(const std::uint32_t* p) noexcept { return _mm512_loadu_si512(p); }
  static reg add(reg a, reg b) noexcept { return _mm512_add_epi32(a, b); }
  static reg xor3(reg a, reg b, reg c) noexcept { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  static reg bsig0(reg x) noexcept {
    return xor3(_mm512_ror_epi32(x, 2), _mm512_ror_epi32(x, 13), _mm512_ror_epi32(x, 22));
  }
  static reg bsig1(reg x) noexcept {
    return xor3(_mm512_ror_epi32(x, 6), _mm512_ror_epi32(x, 11), _mm512_ror_epi32(x, 25));
  }
  static reg ssig0(reg x) noexcept {
    return xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
  }
  static reg ssig1(reg x) noexcept {
    return xor3(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10));
  }
  static reg ch(reg e, reg f, reg g) noexcept { return _mm512_ternarylogic_epi32(e, f, g, 0xCA); }
  static reg maj(reg a, reg b, reg c) noexcept { return _mm512_ternarylogic_epi32(a, b, c, 0xE8); }

  // Lane 4a + j carries message 4j + a, so that the transpose below ends with two whole digests,
  // of consecutive messages, in each register.
  static constexpr std::size_t message_of_lane(int lane) noexcept {
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): lane < 16, nothing is lost.
    return static_cast<std::size_t>(4 * (lane & 3) + (lane >> 2));
  }
  static reg load_word8(const std::uint32_t* p) noexcept {
    const reg idx = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm512_permutexvar_epi32(idx, _mm512_loadu_si512(p));
  }
  // The lane order is a 4 x 4 transpose, its own inverse.
  static void store_word8(reg v, std::uint32_t* p) noexcept {
    const reg idx = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    _mm512_storeu_si512(p, _mm512_permutexvar_epi32(idx, v));
  }
  static reg flip(reg p, reg x, reg n) noexcept {
    const reg d = _mm512_sub_epi32(p, x);
    return _mm512_mask_add_epi32(d, _mm512_cmplt_epu32_mask(p, x), d, n);
  }
  static reg umax(reg a, reg b) noexcept { return _mm512_max_epu32(a, b); }
  static reg walk_word8(reg round_bits, reg a) noexcept {
    const reg bswap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
    const reg high = _mm512_andnot_si512(_mm512_set1_epi32(0xff), a);
    return _mm512_or_si512(round_bits, _mm512_shuffle_epi8(high, bswap));
  }
  // Bits 5..7 of a pick the digest word, (a mod 32) ^ 24 the bit within it (big-endian bytes).
  static reg decide(const reg (&s)[8], reg a, reg x, reg f) noexcept {
    const __mmask16 m0 = _mm512_test_epi32_mask(a, _mm512_set1_epi32(32));
    const __mmask16 m1 = _mm512_test_epi32_mask(a, _mm512_set1_epi32(64));
    const __mmask16 m2 = _mm512_test_epi32_mask(a, _mm512_set1_epi32(128));
    const reg w01 = _mm512_mask_blend_epi32(m0, s[0], s[1]), w23 = _mm512_mask_blend_epi32(m0, s[2], s[3]);
    const reg w45 = _mm512_mask_blend_epi32(m0, s[4], s[5]), w67 = _mm512_mask_blend_epi32(m0, s[6], s[7]);
    const reg w03 = _mm512_mask_blend_epi32(m1, w01, w23), w47 = _mm512_mask_blend_epi32(m1, w45, w67);
    const reg w = _mm512_mask_blend_epi32(m2, w03, w47);
    const reg shift = _mm512_xor_si512(_mm512_and_si512(a, _mm512_set1_epi32(31)), _mm512_set1_epi32(24));
    const __mmask16 take = _mm512_test_epi32_mask(_mm512_srlv_epi32(w, shift), _mm512_set1_epi32(1));
    return _mm512_mask_mov_epi32(x, take, f);
  }
  // Row f of `rows` gets word f of each lane's midstate: three 16 x 16 transposes of words 0..47
  // (the struct holds 62 words, so every load stays inside it; rows past 37 are not kept).
  static void transpose_rows(const std::uint32_t* const (&lane_words)[16], std::uint32_t* rows) noexcept {
    static_assert(Midstate::kLaneWords <= 48 && sizeof(Midstate) >= 48 * sizeof(std::uint32_t));
    for (int c = 0; c < 48; c += 16) {
      reg v[16];
      for (int l = 0; l < 16; ++l) v[l] = _mm512_loadu_si512(lane_words[l] + c);
      reg t[16];
      for (int l = 0; l < 16; l += 2) {
        t[l] = _mm512_unpacklo_epi32(v[l], v[l + 1]);
        t[l + 1] = _mm512_unpackhi_epi32(v[l], v[l + 1]);
      }
      for (int l = 0; l < 16; l += 4) {
        v[l] = _mm512_unpacklo_epi64(t[l], t[l + 2]);
        v[l + 1] = _mm512_unpackhi_epi64(t[l], t[l + 2]);
        v[l + 2] = _mm512_unpacklo_epi64(t[l + 1], t[l + 3]);
        v[l + 3] = _mm512_unpackhi_epi64(t[l + 1], t[l + 3]);
      }
      // v[4q + j], 128-bit chunk k: words 4k + j' of lanes 4q..4q+3, j' = (0, 1, 2, 3)[j] ordered
      // as the unpacks leave them: j = 0 -> word 0, 1 -> 1, 2 -> 2, 3 -> 3 within the chunk.
      for (int j = 0; j < 4; ++j) {
        const reg a = _mm512_shuffle_i32x4(v[j], v[4 + j], 0x88);  // chunks 0, 2 of each
        const reg b = _mm512_shuffle_i32x4(v[j], v[4 + j], 0xdd);  // chunks 1, 3 of each
        const reg cc = _mm512_shuffle_i32x4(v[8 + j], v[12 + j], 0x88);
        const reg d = _mm512_shuffle_i32x4(v[8 + j], v[12 + j], 0xdd);
        t[j] = _mm512_shuffle_i32x4(a, cc, 0x88);      // chunk 0: word j
        t[4 + j] = _mm512_shuffle_i32x4(b, d, 0x88);   // chunk 1: word 4 + j
        t[8 + j] = _mm512_shuffle_i32x4(a, cc, 0xdd);  // chunk 2: word 8 + j
        t[12 + j] = _mm512_shuffle_i32x4(b, d, 0xdd);  // chunk 3: word 12 + j
      }
      for (int f = 0; f < 16 && c + f < Midstate::kLaneWords; ++f) _mm512_store_si512(rows + (c + f) * 16, t[f]);
    }
  }

  static void store_digests(const reg (&s)[8], std::uint8_t* out) noexcept {
    // Within each 128-bit chunk c: words 0..3 (and 4..7) of lane 4c + j in q[j] (and r[j]).
    const reg p01l = _mm512_unpacklo_epi32(s[0], s[1]), p01h = _mm512_unpackhi_epi32(s[0], s[1]);
    const reg p23l = _mm512_unpacklo_epi32(s[2], s[3]), p23h = _mm512_unpackhi_epi32(s[2], s[3]);
    const reg p45l = _mm512_unpacklo_epi32(s[4], s[5]), p45h = _mm512_unpackhi_epi32(s[4], s[5]);
    const reg p67l = _mm512_unpacklo_epi32(s[6], s[7]), p67h = _mm512_unpackhi_epi32(s[6], s[7]);
    const reg q[4] = {_mm512_unpacklo_epi64(p01l, p23l), _mm512_unpackhi_epi64(p01l, p23l),
                      _mm512_unpacklo_epi64(p01h, p23h), _mm512_unpackhi_epi64(p01h, p23h)};
    const reg r[4] = {_mm512_unpacklo_epi64(p45l, p67l), _mm512_unpackhi_epi64(p45l, p67l),
                      _mm512_unpacklo_epi64(p45h, p67h), _mm512_unpackhi_epi64(p45h, p67h)};
    const reg lanes_j_4j = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const reg lanes_8j_12j = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    const reg bswap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
    for (int j = 0; j < 4; ++j) {
      // Lanes j and 4 + j carry messages 4j and 4j + 1; lanes 8 + j and 12 + j, 4j + 2 and 4j + 3.
      const reg lo = _mm512_permutex2var_epi64(q[j], lanes_j_4j, r[j]);
      const reg hi = _mm512_permutex2var_epi64(q[j], lanes_8j_12j, r[j]);
      _mm512_storeu_si512(out + 128 * j, _mm512_shuffle_epi8(lo, bswap));
      _mm512_storeu_si512(out + 128 * j + 64, _mm512_shuffle_epi8(hi, bswap));
    }
  }
};

}  // namespace

void batch_x86_avx512(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  lane_batch<Avx512, 2>(m, word8, count, out);
}

void lanes_x86_avx512(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                      std::uint8_t* out) noexcept {
  lane_batch_per_lane<Avx512, 2>(m, word8, count, out);
}

void prepare_lanes_x86_avx512(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept {
  lane_prepare<Avx512>(m, count, lanes);
}

void prepared_lanes_x86_avx512(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lane_prepared<Avx512, 2>(lanes, word8, out);
}

void walk_lanes_x86_avx512(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n,
                           std::uint32_t rounds, std::uint32_t* x) noexcept {
  lane_walk<Avx512, 2>(lanes, pivots, n, rounds, x);
}

}  // namespace cs::hash::detail
