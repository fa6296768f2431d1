/*
 * Collects the one-block SHA-256 functions that this build contains and this CPU can run, and
 * hands them out as function pointers looked up by enum. The first lookup builds a constant table
 * with a row for each BatchBackend. A row stays null when the build or the CPU lacks it, and the
 * getters, the support queries and the self-tests all read that null as "unsupported". The
 * self-tests take their functions from the same table and compare them with fixed digests or with
 * the portable compression, returning false for a mismatch and for an unsupported form alike.
 */
#include "engine/hash/sha256.h"

#include "engine/cpu/cpu.h"
#include "engine/mca.h"

#include <cassert>
#include <cstring>

// CS_HASH_WITH_* come from the build, which adds the matching source file; CS_PORTABLE_ONLY overrides them.
#if !defined(CS_PORTABLE_ONLY) && defined(CS_HASH_WITH_X86_SHANI) && (defined(__x86_64__) || defined(_M_X64))
#define CS_HASH_X86 1
#endif

// The lane-wide forms come with the x86 build unless the compiler could not build them.
#if defined(CS_HASH_X86) && defined(CS_HASH_WITH_X86_AVX)
#define CS_HASH_X86_AVX 1
#endif

#if !defined(CS_PORTABLE_ONLY) && defined(CS_HASH_WITH_ARM_SHA2) && (defined(__aarch64__) || defined(_M_ARM64))
#define CS_HASH_ARM 1
#endif

namespace cs::hash {

namespace detail {
// The reference of the self-tests: they call it directly, not through the table, to work out the
// digests that have no fixed answer.
void compress_portable(const std::uint8_t* block, std::uint8_t* out) noexcept;
#if defined(CS_HASH_X86)
void compress_x86_shani(const std::uint8_t* block, std::uint8_t* out) noexcept;
#endif
#if defined(CS_HASH_ARM)
void compress_arm_sha2(const std::uint8_t* block, std::uint8_t* out) noexcept;
#endif

void batch_portable(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept;
void lanes_portable(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                    std::uint8_t* out) noexcept;
void prepare_lanes_portable(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept;
void prepared_lanes_portable(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept;
void walk_lanes_portable(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n, std::uint32_t rounds,
                         std::uint32_t* x) noexcept;
// The layout of the SHA-2 instruction forms, whose streams read each midstate where it is: the
// midstates' addresses.
inline void prepare_lanes_addresses(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept {
  // Copies pointers, not midstates, so the midstates must stay alive and in place until the last
  // digest from this layout. The rows array is left unwritten, so a lane-wide digest cannot read a
  // layout made here.
  lanes.count = count;
  for (std::size_t i = 0; i < count; ++i) lanes.m[i] = m[i];
}
// The walk of a form whose lanes are digested by its prepared pair, one round's digests a call:
// the SHA-2 instruction forms, whose streams gain nothing from keeping the lanes in registers.
template <PreparedLanesFn Digest>
void walk_by_rounds(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n, std::uint32_t rounds,
                    std::uint32_t* x) noexcept {
  // The arrays below hold kCapacity lanes and only the first count entries are written, so the
  // layout must come from a prepare that kept to that capacity.
  const std::size_t count = lanes.count;
  std::uint32_t flip[LaneMidstates::kCapacity];
  std::uint32_t at[LaneMidstates::kCapacity];
  std::uint32_t word8[LaneMidstates::kCapacity];
  alignas(16) std::uint8_t digest[LaneMidstates::kCapacity][32];
  for (std::uint32_t r = 0; r < rounds; ++r) {
    CS_MCA_BEGIN("lane_walk_word8");
    for (std::size_t l = 0; l < count; ++l) {
      // Pivots are stored round by round, count to a round, so lane l of round r is at r * count +
      // l.
      const std::uint32_t p = pivots[std::size_t{r} * count + l];
      // (p - x) mod n without a division. When p < x the unsigned subtraction wraps and adding n
      // wraps it back: n = 1000, p = 100, x = 300 gives 800. This needs both p and x below n.
      flip[l] = p - x[l] + (p < x[l] ? n : 0);
      // The larger of the pair picks the bit, so a position and its flip read the same bit and
      // reach the same decision.
      at[l] = flip[l] > x[l] ? flip[l] : x[l];
      const std::uint32_t block = at[l] >> 8;
      // Message bytes 32..35 as one big-endian word: the round, then the position divided by 256,
      // low byte first. Position 800 has block 3, so round 2 gives 0x02030000. The shift keeps
      // only the low eight bits of r.
      word8[l] = (r << 24) | ((block & 0xff) << 16) | (block & 0xff00) | (block >> 16);
    }
    CS_MCA_END("lane_walk_word8");
    Digest(lanes, word8, digest[0]);
    CS_MCA_BEGIN("lane_walk_exchange");
    for (std::size_t l = 0; l < count; ++l) {
      // One digest covers 256 positions, a bit each. Position 800 leaves 32 within its block, so
      // it reads bit 0 of digest byte 4.
      const std::uint32_t bit = (digest[l][(at[l] & 0xff) >> 3] >> (at[l] & 7)) & 1;
      // Selects without a branch: 0 - bit is all ones for a set bit, which turns x into its flip,
      // and zero otherwise, which leaves x as it was.
      x[l] ^= (x[l] ^ flip[l]) & (0 - bit);
    }
    CS_MCA_END("lane_walk_exchange");
  }
}
#if defined(CS_HASH_X86)
void batch_x86_shani(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept;
void lanes_x86_shani(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                     std::uint8_t* out) noexcept;
void prepared_lanes_x86_shani(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept;
#endif
#if defined(CS_HASH_X86_AVX)
void batch_x86_avx512(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept;
void lanes_x86_avx512(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                      std::uint8_t* out) noexcept;
void prepare_lanes_x86_avx512(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept;
void prepared_lanes_x86_avx512(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept;
void walk_lanes_x86_avx512(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n,
                           std::uint32_t rounds, std::uint32_t* x) noexcept;
void batch_x86_avx2(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept;
void lanes_x86_avx2(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                    std::uint8_t* out) noexcept;
void prepare_lanes_x86_avx2(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept;
void prepared_lanes_x86_avx2(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept;
void walk_lanes_x86_avx2(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n, std::uint32_t rounds,
                         std::uint32_t* x) noexcept;
#endif
#if defined(CS_HASH_ARM)
void batch_arm_sha2(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept;
void lanes_arm_sha2(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                    std::uint8_t* out) noexcept;
void prepared_lanes_arm_sha2(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept;
#endif
#if defined(CS_WITH_WASM_SIMD128)
void batch_wasm_simd128(const Midstate& m, const std::uint32_t* word8, std::size_t count, std::uint8_t* out) noexcept;
void lanes_wasm_simd128(const Midstate* const* m, const std::uint32_t* word8, std::size_t count,
                        std::uint8_t* out) noexcept;
void prepare_lanes_wasm_simd128(const Midstate* const* m, std::size_t count, LaneMidstates& lanes) noexcept;
void prepared_lanes_wasm_simd128(const LaneMidstates& lanes, const std::uint32_t* word8, std::uint8_t* out) noexcept;
void walk_lanes_wasm_simd128(const LaneMidstates& lanes, const std::uint32_t* pivots, std::uint32_t n,
                             std::uint32_t rounds, std::uint32_t* x) noexcept;
#endif
}  // namespace detail

namespace {

// Must equal the number of BatchBackend values, which run from 0 without gaps. It sizes the table
// and bounds valid(), and put() indexes the table with no check of its own, so a new value needs
// this raised too.
constexpr int kBatchBackendCount = 6;

// An enum with an int base can hold any int. Without this check row_of() would send an unknown
// value to the portable row, and compress_fn() would report it as supported.
bool valid(Backend b) noexcept {
  const int i = static_cast<int>(b);
  return i >= 0 && i < 3;
}

bool valid(BatchBackend b) noexcept {
  const int i = static_cast<int>(b);
  return i >= 0 && i < kBatchBackendCount;
}

// The one-block backend's row in the table below.
BatchBackend row_of(Backend b) noexcept {
  // The two enums number the same form differently: X86ShaNi is 1 in Backend but 3 in
  // BatchBackend, where 1 is AVX-512. A plain cast would therefore pick the wrong row.
  switch (b) {
    case Backend::X86ShaNi: return BatchBackend::X86ShaNi;
    case Backend::ArmSha2: return BatchBackend::ArmSha2;
    default: return BatchBackend::Portable;
  }
}

// The forms built into this binary that this CPU runs, a row each, indexed by BatchBackend: the
// batch functions and, for the forms that have one, the one-block compression (the lane-wide forms
// have none). A row the build or the CPU lacks is all nullptr; what the CPU runs is asked of the
// CPU choice (engine/cpu/cpu.h), in its terms.
struct Row {
  // Null in the lane-wide rows even when the CPU runs them, so this field answers for Backend
  // only; support for a BatchBackend is read from batch.
  CompressFn compress = nullptr;
  BatchFn batch = nullptr;
  LanesFn lanes = nullptr;
  PreparedLanes prepared;
  WalkLanesFn walk = nullptr;
};

struct Table {
  Row row[kBatchBackendCount];
};

// The local static is initialised once, by the first caller, and other threads wait for it. After
// that the table is read-only and needs no lock.
const Table& table() noexcept {
  static const Table t = [] {
    Table r;
    auto put = [&r](BatchBackend b, const cpu::Level& needs, const Row& row) {
      // A row is stored whole or not at all, so one non-null batch pointer vouches for the row's
      // other batch functions.
      if (cpu::can_run(needs)) r.row[static_cast<int>(b)] = row;
    };
    // The rows are filled by position, in the order of Row's members; moving a member means moving
    // the entries in each put() below.
    put(BatchBackend::Portable, {},
        {detail::compress_portable,
         detail::batch_portable,
         detail::lanes_portable,
         {detail::prepare_lanes_portable, detail::prepared_lanes_portable},
         detail::walk_lanes_portable});
#if defined(CS_HASH_X86)
    // The digest is a template argument of walk_by_rounds, so each form gets its own walk with a
    // direct call, paired with the address layout that this digest reads.
    put(BatchBackend::X86ShaNi, {.x86_shani = true},
        {detail::compress_x86_shani,
         detail::batch_x86_shani,
         detail::lanes_x86_shani,
         {detail::prepare_lanes_addresses, detail::prepared_lanes_x86_shani},
         detail::walk_by_rounds<detail::prepared_lanes_x86_shani>});
#endif
#if defined(CS_HASH_X86_AVX)
    // Asks for avx2 as well as avx512, so a choice without either one leaves this row null.
    put(BatchBackend::X86Avx512, {.avx2 = true, .avx512 = true},
        {nullptr,
         detail::batch_x86_avx512,
         detail::lanes_x86_avx512,
         {detail::prepare_lanes_x86_avx512, detail::prepared_lanes_x86_avx512},
         detail::walk_lanes_x86_avx512});
    put(BatchBackend::X86Avx2, {.avx2 = true},
        {nullptr,
         detail::batch_x86_avx2,
         detail::lanes_x86_avx2,
         {detail::prepare_lanes_x86_avx2, detail::prepared_lanes_x86_avx2},
         detail::walk_lanes_x86_avx2});
#endif
#if defined(CS_HASH_ARM)
    put(BatchBackend::ArmSha2, {.arm_sha2 = true},
        {detail::compress_arm_sha2,
         detail::batch_arm_sha2,
         detail::lanes_arm_sha2,
         {detail::prepare_lanes_addresses, detail::prepared_lanes_arm_sha2},
         detail::walk_by_rounds<detail::prepared_lanes_arm_sha2>});
#endif
#if defined(CS_WITH_WASM_SIMD128)
    // Backend has no value for this form, so its one-block entry is null and one-block digests use
    // another row's compression.
    put(BatchBackend::WasmSimd128, {.wasm_simd128 = true},
        {nullptr,
         detail::batch_wasm_simd128,
         detail::lanes_wasm_simd128,
         {detail::prepare_lanes_wasm_simd128, detail::prepared_lanes_wasm_simd128},
         detail::walk_lanes_wasm_simd128});
#endif
    return r;
  }();
  return t;
}

// No range check: callers pass b through valid() first, directly or by way of
// batch_backend_supported().
const Row& row(BatchBackend b) noexcept { return table().row[static_cast<int>(b)]; }

}  // namespace

// Known answers on a block and an output that are both off any natural alignment.
bool self_test(Backend b) noexcept {
  if (!backend_supported(b)) return false;
  struct Case {
    const char* msg;
    std::uint8_t digest[32];
  };
  // The second message is 55 bytes, the longest that fits: its 0x80 byte touches the length field
  // with no zeros between, while "abc" leaves 52 zeros.
  static const Case cases[] = {
      {"abc", {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
               0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       {0x9f, 0x43, 0x90, 0xf8, 0xd3, 0x0c, 0x2d, 0xd9, 0x2e, 0xc9, 0xf0, 0x95, 0xb6, 0x5e, 0x2b, 0x9a,
        0xe9, 0xb0, 0xa9, 0x25, 0xa5, 0x25, 0x8e, 0x24, 0x1c, 0x9f, 0x1e, 0x91, 0x0f, 0x73, 0x43, 0x18}},
  };
  const CompressFn fn = compress_fn(b);
  bool ok = fn != nullptr;
  // The buffers are aligned so that the offsets 1 and 3 below are sure to be misaligned. Unaligned
  // storage could happen to cancel an offset and let an aligned load or store pass unnoticed.
  alignas(16) std::uint8_t block_buf[64 + 16];
  alignas(16) std::uint8_t out_buf[32 + 16];
  for (const Case& c : cases) {
    if (!ok) break;
    std::uint8_t* block = block_buf + 1;
    std::uint8_t* out = out_buf + 3;
    pad_block(reinterpret_cast<const std::uint8_t*>(c.msg), std::strlen(c.msg), block);
    fn(block, out);
    // Lets tests reach the failure path: when the hook names this form, one flipped bit makes the
    // comparison fail as a wrong digest would.
    if (cpu::self_test_fails_for_tests(backend_name(b), "SHA-256")) out[0] ^= 1;
    ok = std::memcmp(out, c.digest, 32) == 0;
  }
  return ok;
}

namespace {

// Known answers at every lane of a few groups and in a short last group: the counting messages of
// the shuffle's three lengths in some lanes, and the same blocks with other words 8 (checked
// against the portable one-block compression) in the rest.
struct KnownBatch {
  struct Case {
    std::size_t length;
    std::uint8_t digest[32];
  };
  // Digests of the messages 0, 1, 2, ... of each length. The lengths put the 0x80 byte in
  // different words: length 33 has it inside word 8 (0x20800000), 37 in word 9 and 40 at the start
  // of word 10.
  static constexpr Case kCases[] = {
      {33, {0x5d, 0x8f, 0xcf, 0xef, 0xa9, 0xae, 0xeb, 0x71, 0x1f, 0xb8, 0xed, 0x1e, 0x4b, 0x7d, 0x5c, 0x8a,
            0x9b, 0xaf, 0xa4, 0x6e, 0x8e, 0x76, 0xe6, 0x8a, 0xa1, 0x8a, 0xdc, 0xe5, 0xa1, 0x0d, 0xf6, 0xab}},
      {37, {0xf4, 0xd2, 0x85, 0xf4, 0x7a, 0x1e, 0x49, 0x59, 0xa4, 0x45, 0xea, 0x65, 0x28, 0xe5, 0xdf, 0x3e,
            0xfa, 0xb0, 0x41, 0xfa, 0x15, 0xaa, 0xd9, 0x4d, 0xb1, 0xe2, 0x60, 0x0b, 0x3f, 0x39, 0x55, 0x18}},
      {40, {0x5f, 0xaa, 0x4e, 0xec, 0x36, 0x11, 0x55, 0x68, 0x12, 0xc2, 0xd7, 0x4b, 0x43, 0x7c, 0x8c, 0x49,
            0xad, 0xd3, 0xf9, 0x10, 0xf1, 0x00, 0x63, 0xd8, 0x01, 0x44, 0x1f, 0x7d, 0x75, 0xcd, 0x5e, 0x3b}},
  };
  // For 8 lanes this is four groups and five left over. It must not exceed
  // LaneMidstates::kCapacity, since the prepared tests lay out this many lanes.
  static constexpr std::size_t kCount = 37;  // two groups of 16 and a short one

  std::uint8_t blocks[3][64];
  Midstate mids[3];

  KnownBatch() noexcept {
    for (int c = 0; c < 3; ++c) {
      std::uint8_t msg[40];
      for (std::size_t i = 0; i < kCases[c].length; ++i) msg[i] = static_cast<std::uint8_t>(i);
      pad_block(msg, kCases[c].length, blocks[c]);
      make_midstate(blocks[c], mids[c]);
    }
  }
  // Message j of case c; known where j % 4 == 0.
  std::uint32_t word8_of(int c, std::size_t j) const noexcept {
    const std::uint32_t w = block_word8(blocks[c]);
    // The multiplier is odd, so its products differ modulo 2^32 for different j. Lanes with
    // altered words thus get distinct messages within a case, and a digest written to the wrong
    // lane shows up.
    return j % 4 == 0 ? w : w ^ static_cast<std::uint32_t>(0x9e3779b9u * j);
  }
  bool expect(int c, std::size_t j, const std::uint8_t* got) const noexcept {
    if (j % 4 == 0) return std::memcmp(got, kCases[c].digest, 32) == 0;
    std::uint8_t block[64];
    std::memcpy(block, blocks[c], 64);
    const std::uint32_t w = word8_of(c, j);
    // The inverse of block_word8(): the word goes back big-endian into bytes 32..35, and the rest
    // of the block stays that of the case.
    for (int k = 0; k < 4; ++k) block[32 + k] = static_cast<std::uint8_t>(w >> (24 - 8 * k));
    std::uint8_t want[32];
    detail::compress_portable(block, want);
    return std::memcmp(got, want, 32) == 0;
  }
};

}  // namespace

// Both functions of the form: case c in every lane of the one-seed call, case j % 3 in lane j of
// the per-lane call.
bool batch_self_test(BatchBackend b) noexcept {
  if (!batch_backend_supported(b)) return false;
  constexpr std::size_t kCount = KnownBatch::kCount;
  const BatchFn one = row(b).batch;
  const LanesFn per_lane = row(b).lanes;
  bool ok = one != nullptr && per_lane != nullptr;
  const KnownBatch known;
  std::uint32_t word8[kCount];
  // The extra byte lets the output start at out + 1, off any word alignment.
  std::uint8_t out[kCount * 32 + 1];
  for (int c = 0; c < 3 && ok; ++c) {
    for (std::size_t j = 0; j < kCount; ++j) word8[j] = known.word8_of(c, j);
    one(known.mids[c], word8, kCount, out + 1);
    if (cpu::self_test_fails_for_tests(batch_backend_name(b), "batch SHA-256")) out[1] ^= 1;
    for (std::size_t j = 0; j < kCount && ok; ++j) ok = known.expect(c, j, out + 1 + 32 * j);
  }
  const Midstate* lane_mids[kCount];
  for (std::size_t j = 0; j < kCount; ++j) {
    // Neighbouring lanes get different midstates, so a form that mixes up seeds fails. As 3 and 4
    // share no factor, the known-answer lanes still meet all three cases: lanes 0, 4 and 8 take
    // cases 0, 1 and 2.
    lane_mids[j] = &known.mids[j % 3];
    word8[j] = known.word8_of(static_cast<int>(j % 3), j);
  }
  if (ok) per_lane(lane_mids, word8, kCount, out + 1);
  for (std::size_t j = 0; j < kCount && ok; ++j) ok = known.expect(static_cast<int>(j % 3), j, out + 1 + 32 * j);
  return ok;
}

// The prepared pair: case j % 3 in lane j, one layout digested twice with other words 8, since a
// walk digests a layout once a round.
bool prepared_lanes_self_test(BatchBackend b) noexcept {
  if (!batch_backend_supported(b)) return false;
  constexpr std::size_t kCount = KnownBatch::kCount;
  const PreparedLanes pair = row(b).prepared;
  if (pair.prepare == nullptr || pair.digest == nullptr) return false;
  const KnownBatch known;
  const Midstate* lane_mids[kCount];
  for (std::size_t j = 0; j < kCount; ++j) lane_mids[j] = &known.mids[j % 3];
  LaneMidstates lanes;
  pair.prepare(lane_mids, kCount, lanes);
  // The digest call is given no count and takes it from the layout, so a wrong count here would
  // leave digests unwritten or write too many.
  bool ok = lanes.count == kCount;
  std::uint32_t word8[kCount];
  std::uint8_t out[kCount * 32 + 1];
  for (std::size_t pass = 0; pass < 2 && ok; ++pass) {
    // Pass 1 gives every lane other words 8; the lanes with known answers (j % 4 == 0) keep them.
    for (std::size_t j = 0; j < kCount; ++j) word8[j] = known.word8_of(static_cast<int>(j % 3), j + 4 * pass);
    pair.digest(lanes, word8, out + 1);
    if (cpu::self_test_fails_for_tests(batch_backend_name(b), "prepared-lanes SHA-256")) out[1] ^= 1;
    for (std::size_t j = 0; j < kCount && ok; ++j) {
      // The layout fixes each lane's case at j % 3; only the message number moves. In pass 1 lane
      // 1 checks message 5 of case 1, and lane 0 checks message 4, again a known answer.
      ok = known.expect(static_cast<int>(j % 3), j + 4 * pass, out + 1 + 32 * j);
    }
  }
  return ok;
}

// The walk: case j % 3 in lane j of 37 (two groups of 16 and a short one) over a list of 1,000 and
// 12 rounds, against the same rounds digested one block at a time by the portable compression.
bool walk_lanes_self_test(BatchBackend b) noexcept {
  if (!batch_backend_supported(b)) return false;
  constexpr std::size_t kCount = KnownBatch::kCount;
  // Positions up to 999 span four digest blocks, so byte 1 of the larger position runs from 0 to 3
  // and the two bytes above it are zero.
  constexpr std::uint32_t kN = 1000, kRounds = 12;
  const PreparedLanes pair = row(b).prepared;
  const WalkLanesFn walk = row(b).walk;
  if (pair.prepare == nullptr || walk == nullptr) return false;
  const KnownBatch known;
  const Midstate* lane_mids[kCount];
  for (std::size_t j = 0; j < kCount; ++j) lane_mids[j] = &known.mids[j % 3];
  LaneMidstates lanes;
  pair.prepare(lane_mids, kCount, lanes);
  std::uint32_t pivots[kRounds * kCount];
  std::uint32_t x[kCount], want[kCount];
  // The product may wrap where size_t has 32 bits, giving other pivots, but they stay below kN and
  // both walks read the same ones.
  for (std::size_t i = 0; i < kRounds * kCount; ++i) pivots[i] = static_cast<std::uint32_t>(i * 2654435761u % kN);
  // Lane 1 starts at 503 and meets pivot 761 in round 0: its flip is 258, the larger is 503, and
  // bit 7 of digest byte 30 decides.
  for (std::size_t j = 0; j < kCount; ++j) x[j] = want[j] = static_cast<std::uint32_t>(j * 40503u % kN);
  walk(lanes, pivots, kN, kRounds, x);
  if (cpu::self_test_fails_for_tests(batch_backend_name(b), "lane-walk SHA-256")) x[0] ^= 1;
  bool ok = true;
  for (std::size_t j = 0; j < kCount; ++j) {
    std::uint8_t block[64];
    std::memcpy(block, known.blocks[j % 3], 64);
    for (std::uint32_t r = 0; r < kRounds; ++r) {
      const std::uint32_t p = pivots[r * kCount + j];
      // Written with a modulo, unlike walk_by_rounds, so the two do not share their arithmetic.
      // Adding kN before subtracting keeps the unsigned value from going below zero.
      const std::uint32_t f = (p + kN - want[j]) % kN;
      const std::uint32_t a = f > want[j] ? f : want[j];
      // Only bytes 32..35 change from round to round, so one copy of the block serves all the
      // lane's rounds.
      block[32] = static_cast<std::uint8_t>(r);
      block[33] = static_cast<std::uint8_t>(a >> 8);
      block[34] = static_cast<std::uint8_t>(a >> 16);
      block[35] = static_cast<std::uint8_t>(a >> 24);
      std::uint8_t d[32];
      detail::compress_portable(block, d);
      if ((d[(a & 0xff) >> 3] >> (a & 7)) & 1) want[j] = f;
    }
    ok = ok && x[j] == want[j];
  }
  return ok;
}

const char* backend_name(Backend b) noexcept {
  switch (b) {
    case Backend::Portable: return "portable";
    case Backend::X86ShaNi: return "x86_shani";
    case Backend::ArmSha2: return "arm_sha2";
  }
  // Reached for an int cast to the enum that matches no enumerator.
  return "unknown";
}

// A null test is enough: compress_fn() already covers a value out of range, a form not built in
// and a CPU that cannot run it.
bool backend_supported(Backend b) noexcept { return compress_fn(b) != nullptr; }

CompressFn compress_fn(Backend b) noexcept { return valid(b) ? row(row_of(b)).compress : nullptr; }

void pad_block(const std::uint8_t* msg, std::size_t len, std::uint8_t block[64]) noexcept {
  // The limit is the caller's to keep, as the assert is gone under NDEBUG: above 55 the
  // subtraction 55 - len below would wrap to a huge size.
  assert(len <= 55);
  // memcpy must not be given a null pointer even for zero bytes, so the test lets an empty message
  // come with a null msg.
  if (len != 0) std::memcpy(block, msg, len);
  block[len] = 0x80;
  // Fills up to byte 55. For 33 bytes, 0x80 sits at byte 33 and the 22 zeros take bytes 34..55.
  std::memset(block + len + 1, 0, 55 - len);
  const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
  // Highest byte first: 33 bytes are 264 bits, 0x108, so byte 62 is 0x01 and byte 63 is 0x08.
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
}

void digest(const std::uint8_t* msg, std::size_t len, std::uint8_t out[32]) noexcept {
  std::uint8_t block[64];
  pad_block(msg, len, block);
  // Calls the portable function directly, so the result does not depend on the table or the CPU
  // choice.
  detail::compress_portable(block, out);
}

const char* batch_backend_name(BatchBackend b) noexcept {
  switch (b) {
    case BatchBackend::Portable: return "portable";
    case BatchBackend::X86Avx512: return "x86_avx512";
    case BatchBackend::X86Avx2: return "x86_avx2";
    case BatchBackend::X86ShaNi: return "x86_shani";
    case BatchBackend::ArmSha2: return "arm_sha2";
    case BatchBackend::WasmSimd128: return "wasm_simd128";
  }
  // As in backend_name(), catches values outside the enum; the self-tests pass these names to the
  // test hook, so a renamed form must be renamed for the tests too.
  return "unknown";
}

bool batch_backend_supported(BatchBackend b) noexcept { return batch_fn(b) != nullptr; }

BatchFn batch_fn(BatchBackend b) noexcept { return valid(b) ? row(b).batch : nullptr; }

LanesFn lanes_fn(BatchBackend b) noexcept { return valid(b) ? row(b).lanes : nullptr; }

// Gives an empty pair rather than a null pointer, so callers test its members before calling them.
PreparedLanes prepared_lanes_fn(BatchBackend b) noexcept { return valid(b) ? row(b).prepared : PreparedLanes{}; }

// The walk reads the private layout of its own row's prepare, so take both with the same b.
WalkLanesFn walk_lanes_fn(BatchBackend b) noexcept { return valid(b) ? row(b).walk : nullptr; }

}  // namespace cs::hash
