/*
 * Scalar SHA-256 in two forms: a whole 64-byte block hashed from the IV, and batches of messages
 * that share a block except for word 8. For the batches, make_midstate runs first and does the
 * work that does not depend on word 8; the kernel in sha256_lanes.h then finishes each message,
 * with Scalar as its one-lane vector type. prepare_lanes_portable must fill a LaneMidstates before
 * prepared_lanes_portable or walk_lanes_portable reads it.
 */
#include <bit>
#include <cstddef>
#include <cstdint>

#include "engine/hash/sha256.h"
#include "engine/hash/sha256_constants.h"
#include "engine/hash/sha256_lanes.h"

namespace cs::hash::detail {

namespace {

inline std::uint32_t load_be(const std::uint8_t* p) noexcept {
  // Each byte is widened before the shift: promoted to a signed int, a byte of 128 or more would
  // not fit when shifted by 24.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

inline void store_be(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t big_sigma0(std::uint32_t x) noexcept {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline std::uint32_t small_sigma0(std::uint32_t x) noexcept { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) noexcept { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

}  // namespace

// Fully unrolled with a 16-word rolling schedule; the round macro renames registers instead of moving them.
void compress_portable(const std::uint8_t* block, std::uint8_t* out) noexcept {
  std::uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);

  std::uint32_t a = kInit[0], b = kInit[1], c = kInit[2], d = kInit[3];
  std::uint32_t e = kInit[4], f = kInit[5], g = kInit[6], h = kInit[7];

// The slot still holds word i - 16, so += supplies the fourth term. Round 16, for example, does
// w[0] += sigma1(w[14]) + w[9] + sigma0(w[1]). This works only if each word is computed once and
// in order.
#define CS_SCHED(i) (w[(i)&15] += small_sigma1(w[((i)-2) & 15]) + w[((i)-7) & 15] + small_sigma0(w[((i)-15) & 15]))
// wi must appear exactly once here, since CS_SCHED changes w when evaluated.
#define CS_ROUND(a, b, c, d, e, f, g, h, i, wi)                                              \
  do {                                                                                       \
    std::uint32_t t1 = (h) + big_sigma1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + kRound[i] + (wi); \
    std::uint32_t t2 = big_sigma0(a) + (((a) & (b)) | ((c) & ((a) | (b))));                  \
    (d) += t1;                                                                               \
    (h) = t1 + t2;                                                                           \
  } while (0)
// After a round, the variable that was h holds the new a, so the next call passes the names
// shifted by one. Eight rounds bring each letter back to its own role, which lets every CS_ROUND8
// start alike.
#define CS_ROUND8(i, W)                                  \
  CS_ROUND(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
  CS_ROUND(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
  CS_ROUND(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
  CS_ROUND(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
  CS_ROUND(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
  CS_ROUND(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
  CS_ROUND(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
  CS_ROUND(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))
#define CS_WORD(i) w[i]

  CS_ROUND8(0, CS_WORD);
  CS_ROUND8(8, CS_WORD);
  CS_ROUND8(16, CS_SCHED);
  CS_ROUND8(24, CS_SCHED);
  CS_ROUND8(32, CS_SCHED);
  CS_ROUND8(40, CS_SCHED);
  CS_ROUND8(48, CS_SCHED);
  CS_ROUND8(56, CS_SCHED);

#undef CS_WORD
#undef CS_ROUND8
#undef CS_ROUND
#undef CS_SCHED

  store_be(out + 0, a + kInit[0]);
  store_be(out + 4, b + kInit[1]);
  store_be(out + 8, c + kInit[2]);
  store_be(out + 12, d + kInit[3]);
  store_be(out + 16, e + kInit[4]);
  store_be(out + 20, f + kInit[5]);
  store_be(out + 24, g + kInit[6]);
  store_be(out + 28, h + kInit[7]);
}

}  // namespace cs::hash::detail

// ---- Batches from a midstate ----

namespace cs::hash {

void make_midstate(const std::uint8_t block[64], Midstate& m) noexcept {
  std::uint32_t w[23];
  for (int i = 0; i < 16; ++i) w[i] = detail::load_be(block + 4 * i);
  // Words 16..22 never read word 8 (the first to do so is 23, through 23 - 15), so the zero only
  // keeps m.words independent of what block holds there.
  w[8] = 0;
  for (int i = 16; i < 23; ++i) {
    w[i] = detail::small_sigma1(w[i - 2]) + w[i - 7] + detail::small_sigma0(w[i - 15]) + w[i - 16];
  }
  std::uint32_t s[8];
  for (int j = 0; j < 8; ++j) s[j] = detail::kInit[j];
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t t1 =
        s[7] + detail::big_sigma1(s[4]) + (s[6] ^ (s[4] & (s[5] ^ s[6]))) + detail::kRound[i] + w[i];
    const std::uint32_t t2 = detail::big_sigma0(s[0]) + ((s[0] & s[1]) | (s[2] & (s[0] | s[1])));
    for (int j = 7; j > 0; --j) s[j] = s[j - 1];
    s[4] += t1;
    s[0] = t1 + t2;
  }
  for (int j = 0; j < 8; ++j) m.state7[j] = s[j];
  for (int i = 0; i < 16; ++i) m.words[i] = w[i];

  // Round 8 without w8.
  const std::uint32_t t1 = s[7] + detail::big_sigma1(s[4]) + (s[6] ^ (s[4] & (s[5] ^ s[6]))) + detail::kRound[8];
  const std::uint32_t t2 = detail::big_sigma0(s[0]) + ((s[0] & s[1]) | (s[2] & (s[0] | s[1])));
  // Word 8 enters round 8 through t1 alone, and t1 reaches only the new a and e. The kernel
  // therefore completes the round by adding w8 to lane[0] and lane[4].
  const std::uint32_t after8[8] = {t1 + t2, s[0], s[1], s[2], s[3] + t1, s[4], s[5], s[6]};
  for (int j = 0; j < 8; ++j) m.lane[j] = after8[j];
  for (int i = 9; i <= 22; ++i) m.lane[8 + i - 9] = detail::kRound[i] + w[i];
  // Words 23..38: the terms on words 0..22 other than word 8.
  for (int i = 23; i <= 38; ++i) {
    // No round constant is added here, because later schedule words need the bare word. Word 23
    // keeps sigma1(w[21]) + w[16] + w[7] and leaves sigma0(w8) to the kernel; word 38 keeps only
    // w[22].
    std::uint32_t x = 0;
    if (i - 2 <= 22) x += detail::small_sigma1(w[i - 2]);
    if (i - 7 <= 22) x += w[i - 7];
    if (i - 15 <= 22 && i - 15 != 8) x += detail::small_sigma0(w[i - 15]);
    if (i - 16 <= 22 && i - 16 != 8) x += w[i - 16];
    m.lane[i - 1] = x;
  }
}

namespace detail {
namespace {

// One lane: the batch kernel on plain words; two groups give the core two independent chains.
struct Scalar {
  using reg = std::uint32_t;
  static constexpr int L = 1;
#if defined(__wasm__)
  // The WebAssembly module's size counts: one kernel per source kind (sha256_lanes.h).
  static constexpr bool kOutOfLineKernel = true;
#endif
  static reg set1(std::uint32_t x) noexcept { return x; }
  static reg load(const std::uint32_t* p) noexcept { return *p; }
  static reg add(reg a, reg b) noexcept { return a + b; }
  static reg bsig0(reg x) noexcept { return big_sigma0(x); }
  static reg bsig1(reg x) noexcept { return big_sigma1(x); }
  static reg ssig0(reg x) noexcept { return small_sigma0(x); }
  static reg ssig1(reg x) noexcept { return small_sigma1(x); }
  static reg ch(reg e, reg f, reg g) noexcept { return g ^ (e & (f ^ g)); }
  static reg maj(reg a, reg b, reg c) noexcept { return (a & b) | (c & (a | b)); }
  static constexpr std::size_t message_of_lane(int lane) noexcept { return static_cast<std::size_t>(lane); }
  static reg load_word8(const std::uint32_t* p) noexcept { return *p; }
  static void store_digests(const reg (&s)[8], std::uint8_t* out) noexcept {
    for (int j = 0; j < 8; ++j) store_be(out + 4 * j, s[j]);
  }
  static void store_word8(reg v, std::uint32_t* p) noexcept { *p = v; }
  // With p and x below n, the result is too. The subtraction may wrap, and adding n wraps it back:
  // p = 3, x = 5, n = 10 gives 8.
  static reg flip(reg p, reg x, reg n) noexcept { return p - x + (p < x ? n : 0); }
  // A position and its flip give the same maximum, so both lead to the same digest and the same
  // decision bit.
  static reg umax(reg a, reg b) noexcept { return a > b ? a : b; }
  static reg walk_word8(reg round_bits, reg a) noexcept {
    const std::uint32_t b = a >> 8;
    // The bytes of a >> 8 go in lowest first after the round byte: a = 0x12345 in round 2 gives
    // 0x02230100.
    return round_bits | ((b & 0xff) << 16) | (b & 0xff00) | (b >> 16);
  }
  static reg decide(const reg (&s)[8], reg a, reg x, reg f) noexcept {
    // The low byte of a, which walk_word8 leaves out, picks one of the 256 digest bits. The XOR
    // with 24 reverses the byte order within the big-endian word: 13 becomes shift 21, which is
    // bit 5 of digest byte 1.
    const std::uint32_t bit = (s[(a >> 5) & 7] >> ((a & 31) ^ 24)) & 1;
    // 0 - bit is all ones or zero, so this selects f or x without a branch.
    return x ^ ((x ^ f) & (0 - bit));
  }
};

}  // namespace

// word8 holds word values as load_be would return them, not message bytes; out receives 32 bytes
// per message, in order.
void batch_portable(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  lane_batch<Scalar, 2>(m, word8, count, out);
}

void lanes_portable(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                    std::uint8_t* out) noexcept {
  lane_batch_per_lane<Scalar, 2>(m, word8, count, out);
}

// The midstate words are copied into lanes.rows, so one preparation serves many calls. count must
// not exceed LaneMidstates::kCapacity.
void prepare_lanes_portable(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept {
  lane_prepare<Scalar>(m, count, lanes);
}

void prepared_lanes_portable(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lane_prepared<Scalar, 2>(lanes, word8, out);
}

// Lane k takes its pivot for round r from pivots[r * lanes.count + k]. x is both input and output,
// and positions and pivots must be below n for flip to hold.
void walk_lanes_portable(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n, std::uint32_t rounds,
                         std::uint32_t* x) noexcept {
  lane_walk<Scalar, 2>(lanes, pivots, n, rounds, x);
}

}  // namespace detail
}  // namespace cs::hash
