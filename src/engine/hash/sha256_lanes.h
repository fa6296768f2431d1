// The lane-wide batch kernel, shared by the portable, AVX2 and AVX-512 forms. Each including file
// supplies its vector type V and builds this with its own flags; everything here has internal
// linkage, so no copy built for one instruction set can stand in for another's.
//
// V provides: reg, L (lanes), set1, load (L words), add, bsig0, bsig1, ssig0, ssig1, ch, maj,
// optionally transpose_rows (the per-lane midstate words as rows of L, faster than one at a time),
// message_of_lane (the message of a group of L that lane k carries), load_word8 (L words of word 8
// put in those lanes) and store_digests (the L digests of eight state registers, in message order),
// and optionally kOutOfLineKernel: the kernel is then one function per source kind, called from
// each of its uses, instead of a copy inlined into each (a smaller module where size counts, as in
// WebAssembly; a call costs little beside 64 rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "engine/hash/sha256.h"
#include "engine/hash/sha256_constants.h"

// The kernel must become one straight run of instructions: a round left out of line passes the
// state through memory.
#if defined(_MSC_VER) && !defined(__clang__)
#define CS_LANE_INLINE __forceinline
#define CS_LANE_NOINLINE __declspec(noinline)
#else
#define CS_LANE_INLINE inline __attribute__((always_inline))
#define CS_LANE_NOINLINE __attribute__((noinline))
#endif

namespace cs::hash::detail {
namespace {

// Midstate::lane word f for all lanes of group g: the same one seed everywhere, or one seed per
// lane from tables (one per group) of kLaneWords rows of L words.
template <class V>
struct OneSeed {
  const std::uint32_t* lane;
  typename V::reg get(int f, int) const noexcept { return V::set1(lane[f]); }
};
template <class V>
struct SeedPerLane {
  const std::uint32_t* rows;
  typename V::reg get(int f, int g) const noexcept { return V::load(rows + (g * Midstate::kLaneWords + f) * V::L); }
};

// Round I on the state of G groups; at round I, a is s[-I mod 8].
template <class V, int G, int I>
CS_LANE_INLINE void lane_round(typename V::reg (&s)[G][8], const typename V::reg (&kw)[G]) noexcept {
  for (int g = 0; g < G; ++g) {
    auto& a = s[g][(8 - I % 8) % 8];
    auto& b = s[g][(9 - I % 8) % 8];
    auto& c = s[g][(10 - I % 8) % 8];
    auto& d = s[g][(11 - I % 8) % 8];
    auto& e = s[g][(12 - I % 8) % 8];
    auto& f = s[g][(13 - I % 8) % 8];
    auto& gg = s[g][(14 - I % 8) % 8];
    auto& h = s[g][(15 - I % 8) % 8];
    const auto t1 = V::add(V::add(h, V::bsig1(e)), V::add(V::ch(e, f, gg), kw[g]));
    const auto t2 = V::add(V::bsig0(a), V::maj(a, b, c));
    d = V::add(d, t1);
    h = V::add(t1, t2);
  }
}

// Schedule word I (23..63) into w[g][I - 23]. Up to word 38 only the terms that reach back to word 8
// or to words from 23 on are computed; the fixed rest is Midstate::lane[I - 1].
template <class V, int G, int I, class Src>
CS_LANE_INLINE void lane_schedule(const Src& src, typename V::reg (&w)[G][41],
                                  const typename V::reg (&w8)[G]) noexcept {
  for (int g = 0; g < G; ++g) {
    typename V::reg x;
    if constexpr (I >= 39) {
      x = V::add(V::add(V::ssig1(w[g][I - 2 - 23]), w[g][I - 7 - 23]),
                 V::add(V::ssig0(w[g][I - 15 - 23]), w[g][I - 16 - 23]));
    } else {
      x = src.get(I - 1, g);
      if constexpr (I - 2 >= 23) x = V::add(x, V::ssig1(w[g][I - 2 - 23]));
      if constexpr (I - 7 >= 23) x = V::add(x, w[g][I - 7 - 23]);
      if constexpr (I - 15 == 8) x = V::add(x, V::ssig0(w8[g]));
      if constexpr (I - 15 >= 23) x = V::add(x, V::ssig0(w[g][I - 15 - 23]));
      if constexpr (I - 16 == 8) x = V::add(x, w8[g]);
    }
    w[g][I - 23] = x;
  }
}

// Rounds 9..22: K + W is a midstate word.
template <class V, int G, int I, class Src>
CS_LANE_INLINE void lane_fixed_round(const Src& src, typename V::reg (&s)[G][8]) noexcept {
  typename V::reg kw[G];
  for (int g = 0; g < G; ++g) kw[g] = src.get(8 + I - 9, g);
  lane_round<V, G, I>(s, kw);
}

template <class V, int G, int I, class Src>
CS_LANE_INLINE void lane_scheduled_round(const Src& src, typename V::reg (&s)[G][8], typename V::reg (&w)[G][41],
                                         const typename V::reg (&w8)[G]) noexcept {
  lane_schedule<V, G, I>(src, w, w8);
  typename V::reg kw[G];
  for (int g = 0; g < G; ++g) kw[g] = V::add(w[g][I - 23], V::set1(kRound[I]));
  lane_round<V, G, I>(s, kw);
}

template <class V, int G, class Src, int... I>
CS_LANE_INLINE void lane_fixed_rounds(const Src& src, typename V::reg (&s)[G][8],
                                      std::integer_sequence<int, I...>) noexcept {
  (lane_fixed_round<V, G, I>(src, s), ...);
}

template <class V, int G, class Src, int... I>
CS_LANE_INLINE void lane_scheduled_rounds(const Src& src, typename V::reg (&s)[G][8], typename V::reg (&w)[G][41],
                                          const typename V::reg (&w8)[G], std::integer_sequence<int, I...>) noexcept {
  (lane_scheduled_round<V, G, I>(src, s, w, w8), ...);
}

template <int Offset, int... I>
constexpr std::integer_sequence<int, (Offset + I)...> offset_seq(std::integer_sequence<int, I...>) {
  return {};
}

// G groups of L messages from rounds 9 on; out[g] gets the final digest words (state plus IV).
template <class V, int G, class Src>
CS_LANE_INLINE void lane_kernel(const Src& src, const typename V::reg (&w8)[G], typename V::reg (&out)[G][8]) noexcept {
  typename V::reg s[G][8];
  // Round 8 folded: a and e take w8. Round 9 expects a in s[7], b in s[0], and so on.
  for (int g = 0; g < G; ++g) {
    for (int j = 0; j < 8; ++j) s[g][(j + 7) % 8] = src.get(j, g);
    s[g][7] = V::add(s[g][7], w8[g]);
    s[g][3] = V::add(s[g][3], w8[g]);
  }
  lane_fixed_rounds<V, G>(src, s, offset_seq<9>(std::make_integer_sequence<int, 14>{}));
  typename V::reg w[G][41];
  lane_scheduled_rounds<V, G>(src, s, w, w8, offset_seq<23>(std::make_integer_sequence<int, 41>{}));
  // After 64 rounds a is back in s[0].
  for (int g = 0; g < G; ++g) {
    for (int j = 0; j < 8; ++j) out[g][j] = V::add(s[g][j], V::set1(kInit[j]));
  }
}

template <class V, int G, class Src>
CS_LANE_NOINLINE void lane_kernel_out_of_line(const Src& src, const typename V::reg (&w8)[G],
                                              typename V::reg (&out)[G][8]) noexcept {
  lane_kernel<V, G>(src, w8, out);
}

// The kernel as V wants it placed.
template <class V, int G, class Src>
CS_LANE_INLINE void lane_digests(const Src& src, const typename V::reg (&w8)[G],
                                 typename V::reg (&out)[G][8]) noexcept {
  if constexpr (requires { V::kOutOfLineKernel; }) {
    lane_kernel_out_of_line<V, G>(src, w8, out);
  } else {
    lane_kernel<V, G>(src, w8, out);
  }
}

// Digests of count messages, the group of L from message i taking its midstate words from
// source_of(i): full runs of G groups, then single groups, then a padded last group.
template <class V, int G, class SourceOf>
CS_LANE_INLINE void lane_groups(const SourceOf& source_of, const std::uint32_t* word8, std::size_t count,
                                std::uint8_t* out) noexcept {
  constexpr int L = V::L;
  std::size_t i = 0;
  for (; i + G * L <= count; i += G * L) {
    const auto src = source_of(i);
    typename V::reg w8[G];
    typename V::reg st[G][8];
    for (int g = 0; g < G; ++g) w8[g] = V::load_word8(word8 + i + g * L);
    lane_digests<V, G>(src, w8, st);
    for (int g = 0; g < G; ++g) V::store_digests(st[g], out + 32 * (i + g * L));
  }
  for (; i < count; i += L) {
    const auto src = source_of(i);
    const std::size_t n = count - i < std::size_t{L} ? count - i : std::size_t{L};
    std::uint32_t tail[L] = {};
    for (std::size_t k = 0; k < n; ++k) tail[k] = word8[i + k];
    typename V::reg w8[1] = {V::load_word8(tail)};
    typename V::reg st[1][8];
    lane_digests<V, 1>(src, w8, st);
    if (n == std::size_t{L}) {
      V::store_digests(st[0], out + 32 * i);
    } else {
      std::uint8_t buf[32 * L];
      V::store_digests(st[0], buf);
      for (std::size_t k = 0; k < 32 * n; ++k) out[32 * i + k] = buf[k];
    }
  }
}

// Every message from the one midstate m.
template <class V, int G>
inline void lane_batch(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  const OneSeed<V> src{m.lane};
  lane_groups<V, G>([src](std::size_t) { return src; }, word8, count, out);
}

// Lays out the midstates of messages first..first + n of m (n <= L) as kLaneWords rows of L words
// at r; lanes past the last message repeat the first one's.
template <class V>
inline void lay_out_group(const Midstate* const* m, std::size_t first, std::size_t n, std::uint32_t* r) noexcept {
  constexpr int L = V::L;
  const std::uint32_t* lane_words[L];
  for (int lane = 0; lane < L; ++lane) {
    const std::size_t msg = V::message_of_lane(lane) < n ? V::message_of_lane(lane) : 0;
    lane_words[lane] = m[first + msg]->lane;
  }
  if constexpr (requires { V::transpose_rows(lane_words, r); }) {
    V::transpose_rows(lane_words, r);
  } else {
    for (int lane = 0; lane < L; ++lane) {
      for (int f = 0; f < Midstate::kLaneWords; ++f) r[f * L + lane] = lane_words[lane][f];
    }
  }
}

// Digests of count messages whose midstates are laid out at rows, one group of L after another.
template <class V, int G>
CS_LANE_INLINE void lane_batch_rows(const std::uint32_t* rows, const std::uint32_t* word8, std::size_t count,
                                    std::uint8_t* out) noexcept {
  constexpr std::size_t kGroupWords = std::size_t{Midstate::kLaneWords} * V::L;
  lane_groups<V, G>([rows](std::size_t i) { return SeedPerLane<V>{rows + (i / V::L) * kGroupWords}; }, word8, count,
                    out);
}

// Messages with a midstate each: the midstates of G groups are laid out as rows of L words on
// every call, then digested as above.
template <class V, int G>
inline void lane_batch_per_lane(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                                std::uint8_t* out) noexcept {
  constexpr int L = V::L;
  constexpr std::size_t kGroupWords = std::size_t{Midstate::kLaneWords} * L;
  alignas(64) std::uint32_t rows[G * kGroupWords];
  for (std::size_t i = 0; i < count; i += G * L) {
    const std::size_t n = count - i < std::size_t{G} * L ? count - i : std::size_t{G} * L;
    for (std::size_t g = 0; g * L < n; ++g) {
      const std::size_t in_group = n - g * L < std::size_t{L} ? n - g * L : std::size_t{L};
      lay_out_group<V>(m, i + g * L, in_group, rows + g * kGroupWords);
    }
    lane_batch_rows<V, G>(rows, word8 + i, n, out + 32 * i);
  }
}

// LaneMidstates in rows: group g of L lanes at rows + g * kLaneWords * L, its last lanes padded.
// kCapacity is a multiple of every L, so a padded group stays inside the rows.
template <class V>
inline void lane_prepare(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept {
  constexpr int L = V::L;
  static_assert(LaneMidstates::kCapacity % L == 0);
  lanes.count = count;
  for (std::size_t i = 0; i < count; i += L) {
    const std::size_t n = count - i < std::size_t{L} ? count - i : std::size_t{L};
    lay_out_group<V>(m, i, n, lanes.rows + i * Midstate::kLaneWords);
  }
}

template <class V, int G>
inline void lane_prepared(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lane_batch_rows<V, G>(lanes.rows, word8, lanes.count, out);
}

// The exchange walk (WalkLanesFn) of Gr groups from lane `first`, `valid` of whose lanes are real
// (the rest of the last group is padding: position and pivots 0, the layout's padded midstate).
// V adds: store_word8 (the inverse of load_word8), flip (p + n - x mod n), umax, walk_word8 (the
// round's bits ORed with the bytes above a's lowest, swapped) and decide (x, or f where the
// digest bit of a is set, from the eight digest registers).
template <class V, int Gr>
CS_LANE_INLINE void lane_walk_run(const LaneMidstates& lanes, std::size_t first, std::size_t valid,
                                  const std::uint32_t* pivots, std::uint32_t n, std::uint32_t rounds,
                                  std::uint32_t* x) noexcept {
  constexpr int L = V::L;
  constexpr std::size_t kGroupWords = std::size_t{Midstate::kLaneWords} * L;
  const std::size_t stride = lanes.count;
  const SeedPerLane<V> src{lanes.rows + (first / L) * kGroupWords};
  const bool padded = valid < std::size_t{Gr} * L;
  std::uint32_t tail[Gr * L] = {};
  const auto load_lanes = [&](const std::uint32_t* from, int g) {
    if (!padded) return V::load_word8(from + g * L);
    for (std::size_t k = 0; k < std::size_t{Gr} * L; ++k) tail[k] = k < valid ? from[k] : 0;
    return V::load_word8(tail + g * L);
  };
  const typename V::reg nv = V::set1(n);
  typename V::reg pos[Gr];
  for (int g = 0; g < Gr; ++g) pos[g] = load_lanes(x + first, g);
  for (std::uint32_t r = 0; r < rounds; ++r) {
    const std::uint32_t* round_pivots = pivots + std::size_t{r} * stride + first;
    const typename V::reg round_bits = V::set1(r << 24);
    typename V::reg f[Gr], a[Gr], w8[Gr];
    for (int g = 0; g < Gr; ++g) {
      f[g] = V::flip(load_lanes(round_pivots, g), pos[g], nv);
      a[g] = V::umax(pos[g], f[g]);
      w8[g] = V::walk_word8(round_bits, a[g]);
    }
    typename V::reg st[Gr][8];
    lane_digests<V, Gr>(src, w8, st);
    for (int g = 0; g < Gr; ++g) pos[g] = V::decide(st[g], a[g], pos[g], f[g]);
  }
  for (int g = 0; g < Gr; ++g) {
    if (!padded) {
      V::store_word8(pos[g], x + first + g * L);
    } else {
      V::store_word8(pos[g], tail + g * L);
    }
  }
  if (padded) {
    for (std::size_t k = 0; k < valid; ++k) x[first + k] = tail[k];
  }
}

// Runs of G groups, then single groups, the last one padded.
template <class V, int G>
inline void lane_walk(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n, std::uint32_t rounds,
                      std::uint32_t* x) noexcept {
  constexpr std::size_t L = V::L;
  const std::size_t count = lanes.count;
  std::size_t i = 0;
  for (; i + G * L <= count; i += G * L) lane_walk_run<V, G>(lanes, i, G * L, pivots, n, rounds, x);
  for (; i < count; i += L) {
    lane_walk_run<V, 1>(lanes, i, count - i < L ? count - i : L, pivots, n, rounds, x);
  }
}

}  // namespace
}  // namespace cs::hash::detail

#undef CS_LANE_INLINE
#undef CS_LANE_NOINLINE
