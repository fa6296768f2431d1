// Built with -msha -msse4.1 -mssse3: call no inline function shared with other files (std ones included),
// since the linker could keep this file's copy of it for the whole program, on CPUs without these.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/hash/sha256.h"
#include "engine/hash/sha256_constants.h"

namespace cs::hash::detail {

namespace {

// The initial state in the register layout sha256rnds2 works on: {A,B,E,F} and {C,D,G,H}, A highest.
inline __m128i init_abef() noexcept {
  return _mm_set_epi32(0x6a09e667, static_cast<int>(0xbb67ae85), 0x510e527f, static_cast<int>(0x9b05688c));
}
inline __m128i init_cdgh() noexcept {
  return _mm_set_epi32(0x3c6ef372, static_cast<int>(0xa54ff53a), 0x1f83d9ab, 0x5be0cd19);
}

// Byte swap within each 32-bit lane.
inline __m128i bswap_mask() noexcept { return _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL); }

// Rounds 4i..4i+3. msg[j % 4] holds schedule words 4j..4j+3; this also completes group i+1
// (from i = 3) and starts group i+3 (from i = 1), which reuses the register of group i-1.
template <int I>
inline void quad(__m128i& abef, __m128i& cdgh, __m128i (&msg)[4]) noexcept {
  __m128i wk = _mm_add_epi32(msg[I % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * I)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  if constexpr (I >= 3 && I <= 14) {
    __m128i w7 = _mm_alignr_epi8(msg[I % 4], msg[(I + 3) % 4], 4);
    msg[(I + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(msg[(I + 1) % 4], w7), msg[I % 4]);
  }
  wk = _mm_shuffle_epi32(wk, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
  if constexpr (I >= 1 && I <= 12) {
    msg[(I + 3) % 4] = _mm_sha256msg1_epu32(msg[(I + 3) % 4], msg[I % 4]);
  }
}

template <int... I>
inline void all_quads(__m128i& abef, __m128i& cdgh, __m128i (&msg)[4], std::integer_sequence<int, I...>) noexcept {
  (quad<I>(abef, cdgh, msg), ...);
}

template <int... I>
inline void all_quads2(__m128i (&abef)[2], __m128i (&cdgh)[2], __m128i (&msg)[2][4],
                       std::integer_sequence<int, I...>) noexcept {
  ((quad<2 + I>(abef[0], cdgh[0], msg[0]), quad<2 + I>(abef[1], cdgh[1], msg[1])), ...);
}

// Final state plus the initial one, as big-endian digest bytes.
inline void store_digest(__m128i abef, __m128i cdgh, std::uint8_t* out) noexcept {
  const __m128i mask = bswap_mask();
  abef = _mm_add_epi32(abef, init_abef());
  cdgh = _mm_add_epi32(cdgh, init_cdgh());
  const __m128i t0 = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i t1 = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_blend_epi16(t0, t1, 0xF0), mask));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(_mm_alignr_epi8(t1, t0, 8), mask));
}

// A message from its midstate: the state after round 7, schedule words 0..15 with w8, and the
// first message-schedule step that rounds 4..7 would have made.
inline void start_stream(const Midstate& m, std::uint32_t w8, __m128i& abef, __m128i& cdgh,
                         __m128i (&msg)[4]) noexcept {
  const std::uint32_t* s = m.state7;
  const std::uint32_t* w = m.words;
  abef = _mm_set_epi32(static_cast<int>(s[0]), static_cast<int>(s[1]), static_cast<int>(s[4]), static_cast<int>(s[5]));
  cdgh = _mm_set_epi32(static_cast<int>(s[2]), static_cast<int>(s[3]), static_cast<int>(s[6]), static_cast<int>(s[7]));
  const __m128i* wv = reinterpret_cast<const __m128i*>(w);
  msg[0] = _mm_sha256msg1_epu32(_mm_loadu_si128(wv + 0), _mm_loadu_si128(wv + 1));
  msg[1] = _mm_loadu_si128(wv + 1);
  msg[2] = _mm_insert_epi32(_mm_loadu_si128(wv + 2), static_cast<int>(w8), 0);
  msg[3] = _mm_loadu_si128(wv + 3);
}

// Two streams interleaved, from round 8.
inline void two_streams(const Midstate& m0, const Midstate& m1, std::uint32_t w0, std::uint32_t w1, std::uint8_t* out0,
                        std::uint8_t* out1) noexcept {
  __m128i abef[2], cdgh[2], msg[2][4];
  start_stream(m0, w0, abef[0], cdgh[0], msg[0]);
  start_stream(m1, w1, abef[1], cdgh[1], msg[1]);
  all_quads2(abef, cdgh, msg, std::make_integer_sequence<int, 14>{});
  store_digest(abef[0], cdgh[0], out0);
  store_digest(abef[1], cdgh[1], out1);
}

}  // namespace

void batch_x86_shani(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) two_streams(m, m, word8[i], word8[i + 1], out + 32 * i, out + 32 * i + 32);
  if (i < count) {
    std::uint8_t spare[32];
    two_streams(m, m, word8[i], word8[i], out + 32 * i, spare);
  }
}

void lanes_x86_shani(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                     std::uint8_t* out) noexcept {
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) two_streams(*m[i], *m[i + 1], word8[i], word8[i + 1], out + 32 * i, out + 32 * i + 32);
  if (i < count) {
    std::uint8_t spare[32];
    two_streams(*m[i], *m[i], word8[i], word8[i], out + 32 * i, spare);
  }
}

void compress_x86_shani(const std::uint8_t* block, std::uint8_t* out) noexcept {
  const __m128i mask = bswap_mask();
  const __m128i* in = reinterpret_cast<const __m128i*>(block);
  __m128i msg[4] = {
      _mm_shuffle_epi8(_mm_loadu_si128(in + 0), mask),
      _mm_shuffle_epi8(_mm_loadu_si128(in + 1), mask),
      _mm_shuffle_epi8(_mm_loadu_si128(in + 2), mask),
      _mm_shuffle_epi8(_mm_loadu_si128(in + 3), mask),
  };

  __m128i abef = init_abef();
  __m128i cdgh = init_cdgh();
  all_quads(abef, cdgh, msg, std::make_integer_sequence<int, 16>{});
  abef = _mm_add_epi32(abef, init_abef());
  cdgh = _mm_add_epi32(cdgh, init_cdgh());

  // Back to {A,B,C,D} and {E,F,G,H} in lane order, then big-endian bytes.
  const __m128i t0 = _mm_shuffle_epi32(abef, 0x1B);  // lanes A,B,E,F from lane 0 up
  const __m128i t1 = _mm_shuffle_epi32(cdgh, 0xB1);  // lanes G,H,C,D from lane 0 up
  const __m128i abcd = _mm_blend_epi16(t0, t1, 0xF0);
  const __m128i efgh = _mm_alignr_epi8(t1, t0, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, mask));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, mask));
}

// The layout is the midstates' addresses (prepare_lanes_addresses): the streams read each
// midstate where it is.
void prepared_lanes_x86_shani(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lanes_x86_shani(lanes.m, word8, lanes.count, out);
}

}  // namespace cs::hash::detail
