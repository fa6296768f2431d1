// Batched SHA-256 in 4 lanes of WebAssembly SIMD128, and the exchange walk of lanes that keep
// their seeds. Built with -msimd128 in the WebAssembly build only; a runtime without SIMD128
// refuses the whole module at compile time, so nothing here runs where it cannot.
#include <wasm_simd128.h>

#include <cstddef>
#include <cstdint>

#include "engine/hash/sha256_lanes.h"

namespace cs::hash::detail {
namespace {

struct Simd128 {
  using reg = v128_t;
  static constexpr int L = 4;
  // One kernel per source kind keeps the module small (see sha256_lanes.h).
  static constexpr bool kOutOfLineKernel = true;
  static reg set1(std::uint32_t x) noexcept { return wasm_i32x4_splat(static_cast<std::int32_t>(x)); }
  static reg load(const std::uint32_t* p) noexcept { return wasm_v128_load(p); }
  static reg add(reg a, reg b) noexcept { return wasm_i32x4_add(a, b); }
  // SIMD128 has no rotate: engines lower the two shifts and the OR to three vector instructions.
  template <int N>
  static reg rotr(reg x) noexcept {
    return wasm_v128_or(wasm_u32x4_shr(x, N), wasm_i32x4_shl(x, 32 - N));
  }
  static reg xor3(reg a, reg b, reg c) noexcept { return wasm_v128_xor(wasm_v128_xor(a, b), c); }
  static reg bsig0(reg x) noexcept { return xor3(rotr<2>(x), rotr<13>(x), rotr<22>(x)); }
  static reg bsig1(reg x) noexcept { return xor3(rotr<6>(x), rotr<11>(x), rotr<25>(x)); }
  static reg ssig0(reg x) noexcept { return xor3(rotr<7>(x), rotr<18>(x), wasm_u32x4_shr(x, 3)); }
  static reg ssig1(reg x) noexcept { return xor3(rotr<17>(x), rotr<19>(x), wasm_u32x4_shr(x, 10)); }
  // bitselect(f, g, e): f where e's bits are set, g elsewhere; one instruction where the engine has it.
  static reg ch(reg e, reg f, reg g) noexcept { return wasm_v128_bitselect(f, g, e); }
  // c where a and b differ, b (which is a) elsewhere: the mask as it comes, since V8 builds a NOT
  // from two instructions.
  static reg maj(reg a, reg b, reg c) noexcept { return wasm_v128_bitselect(c, b, wasm_v128_xor(a, b)); }

  // Lane k carries message k of its group.
  static constexpr std::size_t message_of_lane(int lane) noexcept { return static_cast<std::size_t>(lane); }
  static reg load_word8(const std::uint32_t* p) noexcept { return load(p); }
  static void store_word8(reg v, std::uint32_t* p) noexcept { wasm_v128_store(p, v); }
  static reg flip(reg p, reg x, reg n) noexcept {
    return wasm_i32x4_add(wasm_i32x4_sub(p, x), wasm_v128_and(wasm_u32x4_lt(p, x), n));
  }
  static reg umax(reg a, reg b) noexcept { return wasm_u32x4_max(a, b); }
  // Bytes 3, 2, 1 of a as bytes 0, 1, 2 of the word (byte 3 zero, from the second source), then
  // the round's bits above them.
  static reg walk_word8(reg round_bits, reg a) noexcept {
    const reg spread =
        wasm_i8x16_shuffle(a, wasm_i32x4_splat(0), 3, 2, 1, 16, 7, 6, 5, 16, 11, 10, 9, 16, 15, 14, 13, 16);
    return wasm_v128_or(round_bits, spread);
  }
  // All ones in the lanes where bit B of x is set.
  template <int B>
  static reg bit_mask(reg x) noexcept {
    return wasm_i32x4_shr(wasm_i32x4_shl(x, 31 - B), 31);
  }
  // Bits 5..7 of a pick the digest word, bits 3..4 the byte within the big-endian word (byte
  // 3 - that of the word's memory order), bits 0..2 the bit: SIMD128 has no shift by lane, so the
  // byte is picked by a swizzle and tested against a mask from a table.
  static reg decide(const reg (&s)[8], reg a, reg x, reg f) noexcept {
    const reg m0 = bit_mask<5>(a), m1 = bit_mask<6>(a), m2 = bit_mask<7>(a);
    const reg w03 = wasm_v128_bitselect(wasm_v128_bitselect(s[3], s[2], m0), wasm_v128_bitselect(s[1], s[0], m0), m1);
    const reg w47 = wasm_v128_bitselect(wasm_v128_bitselect(s[7], s[6], m0), wasm_v128_bitselect(s[5], s[4], m0), m1);
    const reg w = wasm_v128_bitselect(w47, w03, m2);
    // Indices past 15 read as zero: only each lane's low byte is picked.
    const reg lane_base =
        wasm_i32x4_make(static_cast<std::int32_t>(0x80808000u), static_cast<std::int32_t>(0x80808004u),
                        static_cast<std::int32_t>(0x80808008u), static_cast<std::int32_t>(0x8080800cu));
    const reg byte_in_word = wasm_v128_xor(wasm_v128_and(wasm_u32x4_shr(a, 3), set1(3)), set1(3));
    const reg byte = wasm_i8x16_swizzle(w, wasm_v128_or(lane_base, byte_in_word));
    const reg bits = wasm_i8x16_make(1, 2, 4, 8, 16, 32, 64, static_cast<std::int8_t>(128), 0, 0, 0, 0, 0, 0, 0, 0);
    const reg bit = wasm_i8x16_swizzle(bits, wasm_v128_or(wasm_v128_and(a, set1(7)), set1(0x80808000u)));
    const reg take = wasm_i32x4_ne(wasm_v128_and(byte, bit), wasm_i32x4_splat(0));
    return wasm_v128_bitselect(f, x, take);
  }
  // The four digests of eight registers: each message's words from two 4x4 transposes, the bytes
  // of every word reversed in the same shuffle.
  static void store_digests(const reg (&s)[8], std::uint8_t* out) noexcept {
    for (int half = 0; half < 2; ++half) {
      const reg* q = s + 4 * half;
      const reg t0 = wasm_i32x4_shuffle(q[0], q[1], 0, 4, 1, 5);
      const reg t1 = wasm_i32x4_shuffle(q[0], q[1], 2, 6, 3, 7);
      const reg t2 = wasm_i32x4_shuffle(q[2], q[3], 0, 4, 1, 5);
      const reg t3 = wasm_i32x4_shuffle(q[2], q[3], 2, 6, 3, 7);
      std::uint8_t* o = out + 16 * half;
      wasm_v128_store(o, wasm_i8x16_shuffle(t0, t2, 3, 2, 1, 0, 7, 6, 5, 4, 19, 18, 17, 16, 23, 22, 21, 20));
      wasm_v128_store(o + 32, wasm_i8x16_shuffle(t0, t2, 11, 10, 9, 8, 15, 14, 13, 12, 27, 26, 25, 24, 31, 30, 29, 28));
      wasm_v128_store(o + 64, wasm_i8x16_shuffle(t1, t3, 3, 2, 1, 0, 7, 6, 5, 4, 19, 18, 17, 16, 23, 22, 21, 20));
      wasm_v128_store(o + 96, wasm_i8x16_shuffle(t1, t3, 11, 10, 9, 8, 15, 14, 13, 12, 27, 26, 25, 24, 31, 30, 29, 28));
    }
  }
};

// Groups in flight: CS_WASM_SIMD128_GROUPS for measuring, else the measured best.
#if defined(CS_WASM_SIMD128_GROUPS)
constexpr int kGroups = CS_WASM_SIMD128_GROUPS;
#else
constexpr int kGroups = 1;
#endif

}  // namespace

void batch_wasm_simd128(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  lane_batch<Simd128, kGroups>(m, word8, count, out);
}

void lanes_wasm_simd128(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                        std::uint8_t* out) noexcept {
  lane_batch_per_lane<Simd128, kGroups>(m, word8, count, out);
}

void prepare_lanes_wasm_simd128(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept {
  lane_prepare<Simd128>(m, count, lanes);
}

void prepared_lanes_wasm_simd128(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lane_prepared<Simd128, kGroups>(lanes, word8, out);
}

void walk_lanes_wasm_simd128(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n,
                             std::uint32_t rounds, std::uint32_t* x) noexcept {
  lane_walk<Simd128, kGroups>(lanes, pivots, n, rounds, x);
}

}  // namespace cs::hash::detail
