// The baseline build runs on any arm64 CPU: only the functions of this file may use the SHA-2
// instructions, and the dispatcher calls them only when the CPU reports them. They call no inline
// function shared with other files, since the linker could keep this file's copy of it.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "engine/hash/sha256.h"
#include "engine/hash/sha256_constants.h"
#include "engine/mca.h"

// The whole file targets SHA-2: the build gives it -march=armv8-a+crypto on its own (it includes no
// shared inline code), a flag GCC and Clang both take; Apple's default arm64 target has SHA-2 already.
#if !defined(__ARM_FEATURE_SHA2) && !defined(__ARM_FEATURE_CRYPTO)
#error "compile this file with -march=armv8-a+crypto"
#endif

namespace cs::hash::detail {

void compress_arm_sha2(const std::uint8_t* block, std::uint8_t* out) noexcept {
  const uint32x4_t init_abcd = vld1q_u32(kInit);
  const uint32x4_t init_efgh = vld1q_u32(kInit + 4);

  // msg[j % 4] holds schedule words 4j..4j+3.
  uint32x4_t msg[4];
  for (int j = 0; j < 4; ++j) msg[j] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(block + 16 * j)));

  uint32x4_t abcd = init_abcd;
  uint32x4_t efgh = init_efgh;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const uint32x4_t wk = vaddq_u32(msg[i % 4], vld1q_u32(kRound + 4 * i));
    if (i < 12) {
      msg[i % 4] = vsha256su1q_u32(vsha256su0q_u32(msg[i % 4], msg[(i + 1) % 4]), msg[(i + 2) % 4], msg[(i + 3) % 4]);
    }
    const uint32x4_t prev_abcd = abcd;
    abcd = vsha256hq_u32(abcd, efgh, wk);
    efgh = vsha256h2q_u32(efgh, prev_abcd, wk);
  }

  vst1q_u8(out, vrev32q_u8(vreinterpretq_u8_u32(vaddq_u32(abcd, init_abcd))));
  vst1q_u8(out + 16, vrev32q_u8(vreinterpretq_u8_u32(vaddq_u32(efgh, init_efgh))));
}

namespace {

// S messages from their midstates, interleaved, from round 8: rounds 0..7 are in state7, and the
// schedule steps those rounds made are made here.
template <int S>
inline void streams(const Midstate* const* m, const std::uint32_t* w8, std::uint8_t* const* out) noexcept {
  uint32x4_t abcd[S], efgh[S], msg[S][4];
  for (int k = 0; k < S; ++k) {
    abcd[k] = vld1q_u32(m[k]->state7);
    efgh[k] = vld1q_u32(m[k]->state7 + 4);
    for (int j = 0; j < 4; ++j) msg[k][j] = vld1q_u32(m[k]->words + 4 * j);
    msg[k][2] = vsetq_lane_u32(w8[k], msg[k][2], 0);
    for (int i = 0; i < 2; ++i) {
      msg[k][i] = vsha256su1q_u32(vsha256su0q_u32(msg[k][i], msg[k][i + 1]), msg[k][i + 2], msg[k][(i + 3) % 4]);
    }
  }
#pragma GCC unroll 14
  for (int i = 2; i < 16; ++i) {
    for (int k = 0; k < S; ++k) {
      const uint32x4_t wk = vaddq_u32(msg[k][i % 4], vld1q_u32(kRound + 4 * i));
      if (i < 12) {
        msg[k][i % 4] = vsha256su1q_u32(vsha256su0q_u32(msg[k][i % 4], msg[k][(i + 1) % 4]), msg[k][(i + 2) % 4],
                                        msg[k][(i + 3) % 4]);
      }
      const uint32x4_t prev_abcd = abcd[k];
      abcd[k] = vsha256hq_u32(abcd[k], efgh[k], wk);
      efgh[k] = vsha256h2q_u32(efgh[k], prev_abcd, wk);
    }
  }
  const uint32x4_t init_abcd = vld1q_u32(kInit);
  const uint32x4_t init_efgh = vld1q_u32(kInit + 4);
  for (int k = 0; k < S; ++k) {
    vst1q_u8(out[k], vrev32q_u8(vreinterpretq_u8_u32(vaddq_u32(abcd[k], init_abcd))));
    vst1q_u8(out[k] + 16, vrev32q_u8(vreinterpretq_u8_u32(vaddq_u32(efgh[k], init_efgh))));
  }
}

// Three streams at a time; a last one or two run as three with spare outputs.
void run_streams(const Midstate* const* m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  constexpr int S = 3;
  std::size_t i = 0;
  CS_MCA_BEGIN("sha2_three_streams");
  for (; i + S <= count; i += S) {
    std::uint8_t* outs[S] = {out + 32 * i, out + 32 * i + 32, out + 32 * i + 64};
    streams<S>(m + i, word8 + i, outs);
  }
  CS_MCA_END("sha2_three_streams");
  if (i < count) {
    std::uint8_t spare[S][32];
    const Midstate* ms[S];
    std::uint32_t ws[S];
    std::uint8_t* outs[S];
    for (int k = 0; k < S; ++k) {
      const bool real = i + k < count;
      ms[k] = m[real ? i + k : i];
      ws[k] = word8[real ? i + k : i];
      outs[k] = real ? out + 32 * (i + k) : spare[k];
    }
    streams<S>(ms, ws, outs);
  }
}

}  // namespace

void batch_arm_sha2(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept {
  // The same midstate for every message, in chunks that keep the pointer table small.
  constexpr std::size_t kChunk = 96;
  const Midstate* ms[kChunk];
  for (std::size_t k = 0; k < kChunk; ++k) ms[k] = &m;
  for (std::size_t i = 0; i < count; i += kChunk) {
    const std::size_t n = count - i < kChunk ? count - i : kChunk;
    run_streams(ms, word8 + i, n, out + 32 * i);
  }
}

void lanes_arm_sha2(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                    std::uint8_t* out) noexcept {
  run_streams(m, word8, count, out);
}

// The layout is the midstates' addresses (prepare_lanes_addresses): the streams read each
// midstate where it is.
void prepared_lanes_arm_sha2(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept {
  lanes_arm_sha2(lanes.m, word8, lanes.count, out);
}

}  // namespace cs::hash::detail
