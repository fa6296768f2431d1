// Batched SHA-256 in 8 lanes of AVX2. Built with -mavx2: call no inline function shared with other
// files (std ones included), since the linker could keep this file's copy of it for the whole
// program, on CPUs without AVX2.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/hash/sha256_lanes.h"

namespace cs::hash::detail {
namespace {

// Gives the kernel in sha256_lanes.h its eight-lane operations: a register holds the same state or
// schedule word of eight messages, so one pass digests all eight. Lanes are not in message order.
// message_of_lane, load_word8, store_word8 and store_digests all encode the same permutation and
// must change together, or digests and positions land on the wrong message. The functions after
// the type run one group at a time, and those taking LaneMidstates need rows prepared with this
// same type.
struct Avx2 {
  using reg = __m256i;
  static constexpr int L = 8;
  static reg set1(std::uint32_t x) noexcept { return _mm256_set1_epi32(static_cast<int>(x)); }
  static reg load(const std::uint32_t* p) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static reg add(reg a, reg b) noexcept { return _mm256_add_epi32(a, b); }
  // AVX2 has no 32-bit rotate, so two shifts are joined. N must be 1..31.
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
  // Lane i takes the word at index i of the list, so lane 1 gets message 2 and lane 4 gets message
  // 1, as message_of_lane says.
  static reg load_word8(const std::uint32_t* p) noexcept {
    return _mm256_permutevar8x32_epi32(load(p), _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  }
  // The inverse permutation: word 1 comes back from lane 4 and word 2 from lane 1.
  static void store_word8(reg v, std::uint32_t* p) noexcept {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }
  static reg flip(reg p, reg x, reg n) noexcept {
    // AVX2 compares 32-bit integers for order only as signed values; testing the unsigned maximum
    // against p gives the unsigned comparison.
    const reg at_least = _mm256_cmpeq_epi32(_mm256_max_epu32(p, x), p);  // p >= x
    // n is added only in the lanes where p - x wrapped below zero, which brings the result back
    // under n when p and x are.
    return _mm256_add_epi32(_mm256_sub_epi32(p, x), _mm256_andnot_si256(at_least, n));
  }
  static reg umax(reg a, reg b) noexcept { return _mm256_max_epu32(a, b); }
  static reg walk_word8(reg round_bits, reg a) noexcept {
    // The byte shuffle works within each 128-bit half, hence the pattern written twice.
    const reg bswap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5, 4, 11,
                                       10, 9, 8, 15, 14, 13, 12);
    // The low byte is cleared first because the swap moves it to the top, where the round number
    // is ORed in: a = 0x01020304 becomes 0x00030201.
    const reg high = _mm256_andnot_si256(_mm256_set1_epi32(0xff), a);
    return _mm256_or_si256(round_bits, _mm256_shuffle_epi8(high, bswap));
  }
  // Bits 5..7 of a pick the digest word (each moved to the sign bit that blendv reads), (a mod 32)
  // ^ 24 the bit within it (big-endian bytes).
  static reg pick(reg m, reg a, reg b) noexcept {
    // The casts only reinterpret bits, and blendv takes b where the sign bit of m is set, a
    // elsewhere.
    return _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(m)));
  }
  static reg decide(const reg (&s)[8], reg a, reg x, reg f) noexcept {
    // The shifts by 26, 25 and 24 bring bits 5, 6 and 7 of a to the sign bit.
    const reg m0 = _mm256_slli_epi32(a, 26), m1 = _mm256_slli_epi32(a, 25), m2 = _mm256_slli_epi32(a, 24);
    // Three levels of choice replace an indexed read, since each lane may want a different word.
    // For a = 96, bits 5 and 6 are set and bit 7 is clear, which picks s[3]; the shift is then 24,
    // the lowest bit of digest byte 12.
    const reg w03 = pick(m1, pick(m0, s[0], s[1]), pick(m0, s[2], s[3]));
    const reg w47 = pick(m1, pick(m0, s[4], s[5]), pick(m0, s[6], s[7]));
    const reg w = pick(m2, w03, w47);
    const reg shift = _mm256_xor_si256(_mm256_and_si256(a, _mm256_set1_epi32(31)), _mm256_set1_epi32(24));
    // The wanted bit is moved up to the sign position, the only one pick looks at: set gives f,
    // clear gives x.
    return pick(_mm256_slli_epi32(_mm256_srlv_epi32(w, shift), 31), x, f);
  }
  static void store_digests(const reg (&s)[8], std::uint8_t* out) noexcept {
    // The unpacks work within 128-bit halves. After both levels q[j] holds digest words 0..3 of
    // lane j in its low half and of lane 4 + j in its high half; r[j] holds words 4..7 likewise.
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
      // All 256 bytes are written whatever the number of real messages, so the kernel sends a
      // short group to a buffer and copies out only its real digests.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * j), _mm256_shuffle_epi8(lo, bswap));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * j + 32), _mm256_shuffle_epi8(hi, bswap));
    }
  }
};

}  // namespace

void batch_x86_avx2(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  // A count of 11 runs as one full group and one with three real lanes, whose other five hash word
  // 0 and are dropped.
  lane_batch<Avx2, 1>(m, word8, count, out);
}

void lanes_x86_avx2(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                    std::uint8_t* out) noexcept {
  // Spare lanes of a short group repeat the midstate of that group's first message, so no pointer
  // past count is read.
  lane_batch_per_lane<Avx2, 1>(m, word8, count, out);
}

void prepare_lanes_x86_avx2(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept {
  // Stores the midstates by lane, not by message: column 1 of the first group belongs to message
  // 2.
  lane_prepare<Avx2>(m, count, lanes);
}

void prepared_lanes_x86_avx2(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lane_prepared<Avx2, 1>(lanes, word8, out);
}

void walk_lanes_x86_avx2(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n, std::uint32_t rounds,
                         std::uint32_t* x) noexcept {
  // Spare lanes start at position 0 with pivots of 0, so they stay at 0; only the lanes.count real
  // positions are written back to x.
  lane_walk<Avx2, 1>(lanes, pivots, n, rounds, x);
}

}  // namespace cs::hash::detail
