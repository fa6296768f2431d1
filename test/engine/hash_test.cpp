#include "engine/hash/sha256.h"

#include "engine/cpu/cpu.h"
#include "engine/cpu/forms.h"
#include "test/support/cpuinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using cs::hash::Backend;
using cs::hash::CompressFn;
using Digest = std::array<std::uint8_t, 32>;

struct BackendCase {
  Backend backend;
  const char* name;
};

// Each case by its name, in test names and wherever GoogleTest prints the parameter (by default it
// prints the bytes, the name's address among them, which changes from run to run).
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}
void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

Digest from_hex(const char* hex) {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return d;
}

// The one path every table goes through: message and padded block at `misalign` bytes past 16-byte
// alignment, output at a different offset. With `raw`, msg is taken as a whole 64-byte block, unpadded.
Digest run(CompressFn fn, const std::uint8_t* msg, std::size_t len, std::size_t misalign, bool raw = false) {
  alignas(16) std::uint8_t block_buf[64 + 32] = {};
  alignas(16) std::uint8_t out_buf[32 + 32] = {};
  std::uint8_t* block = block_buf + misalign;
  if (raw) {
    std::memcpy(block, msg, 64);
  } else {
    alignas(16) std::uint8_t msg_buf[64 + 32] = {};
    if (len != 0) std::memcpy(msg_buf + misalign, msg, len);
    cs::hash::pad_block(msg_buf + misalign, len, block);
  }
  std::uint8_t* out = out_buf + (misalign * 7 + 5) % 16;
  fn(block, out);
  Digest d;
  std::memcpy(d.data(), out, 32);
  return d;
}

class Sha256Backend : public ::testing::TestWithParam<BackendCase> {
 protected:
  // nullptr when this build or CPU lacks the backend.
  CompressFn param_fn() const { return cs::hash::compress_fn(GetParam().backend); }
};

using KnownAnswers = Sha256Backend;
using MatchesPortable = Sha256Backend;
using Selection = Sha256Backend;

const BackendCase kAll[] = {
    {Backend::Portable, "portable"},
    {Backend::X86ShaNi, "x86_shani"},
    {Backend::ArmSha2, "arm_sha2"},
};
const BackendCase kAccelerated[] = {
    {Backend::X86ShaNi, "x86_shani"},
    {Backend::ArmSha2, "arm_sha2"},
};
const BackendCase kWithInvalid[] = {
    {Backend::Portable, "portable"},
    {Backend::X86ShaNi, "x86_shani"},
    {Backend::ArmSha2, "arm_sha2"},
    {static_cast<Backend>(3), "unknown"},
};

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST_P(KnownAnswers, PublishedAndIndependentVectors) {
  const CompressFn fn = param_fn();
  if (fn == nullptr) GTEST_SKIP() << GetParam().name << " is not available here";
  struct Vector {
    std::vector<std::uint8_t> msg;
    const char* hex;
  };
  // The first three are the published ones; the others, at the lengths the shuffle hashes, were
  // computed with an independent implementation (coreutils sha256sum) over bytes 0, 1, 2, ...
  const Vector vectors[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{'a', 'b', 'c'}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::vector<std::uint8_t>(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {counting(33), "5d8fcfefa9aeeb711fb8ed1e4b7d5c8a9bafa46e8e76e68aa18adce5a10df6ab"},
      {counting(37), "f4d285f47a1e4959a445ea6528e5df3efab041fa15aad94db1e2600b3f395518"},
      {counting(40), "5faa4eec3611556812c2d74b437c8c49add3f910f10063d801441f7d75cd5e3b"},
  };
  for (const Vector& v : vectors) {
    const Digest want = from_hex(v.hex);
    for (std::size_t misalign : {0, 1, 3, 8, 15}) {
      EXPECT_EQ(run(fn, v.msg.data(), v.msg.size(), misalign), want)
          << "length " << v.msg.size() << ", offset " << misalign;
    }
    Digest via_digest;
    cs::hash::digest(v.msg.data(), v.msg.size(), via_digest.data());
    EXPECT_EQ(via_digest, want) << "digest() (portable), length " << v.msg.size();
  }
}

TEST_P(MatchesPortable, RandomMessagesAndBlocks) {
  const CompressFn fn = param_fn();
  if (fn == nullptr) GTEST_SKIP() << GetParam().name << " is not available here";
  const CompressFn ref = cs::hash::compress_fn(Backend::Portable);
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uint8_t buf[64];
  for (int round = 0; round < 8; ++round) {
    for (std::size_t len = 0; len <= 55; ++len) {
      for (auto& x : buf) x = static_cast<std::uint8_t>(byte(rng));
      const std::size_t misalign = (len + round) % 16;
      EXPECT_EQ(run(fn, buf, len, misalign), run(ref, buf, len, misalign)) << "length " << len;
    }
  }
  // Whole blocks with arbitrary bytes, also in the length field, as the shuffle's rewritten blocks can be;
  // the output may land on the block itself.
  for (int i = 0; i < 256; ++i) {
    for (auto& x : buf) x = static_cast<std::uint8_t>(byte(rng));
    if (i == 0) std::memset(buf, 0xff, sizeof buf);
    if (i == 1) std::memset(buf, 0x00, sizeof buf);
    const Digest want = run(ref, buf, 64, 0, true);
    EXPECT_EQ(run(fn, buf, 64, i % 16, true), want) << "block " << i;
    std::uint8_t in_place[64];
    std::memcpy(in_place, buf, 64);
    fn(in_place, in_place);
    EXPECT_EQ(0, std::memcmp(in_place, want.data(), 32)) << "in place, block " << i;
  }
}

// A backend named as failing fails its self-test, and the others do not (the forms record then
// refuses the choice that takes it: test/engine/cpu_test.cpp).
TEST_P(Selection, ABackendNamedAsFailingFailsItsSelfTest) {
  const BackendCase& c = GetParam();
  if (!cs::hash::backend_supported(c.backend)) GTEST_SKIP() << c.name << " is not supported here";
  cs::cpu::fail_self_test_for_tests(std::string(c.name) + " SHA-256");
  EXPECT_FALSE(cs::hash::self_test(c.backend));
  EXPECT_TRUE(cs::hash::self_test(Backend::Portable) || c.backend == Backend::Portable);
  cs::cpu::fail_self_test_for_tests("");
  EXPECT_TRUE(cs::hash::self_test(c.backend));
}

TEST_P(Selection, NamedAndThereOrNot) {
  const BackendCase& c = GetParam();
  EXPECT_STREQ(cs::hash::backend_name(c.backend), c.name);
  EXPECT_EQ(cs::hash::compress_fn(c.backend) != nullptr, cs::hash::backend_supported(c.backend));
  EXPECT_EQ(cs::hash::self_test(c.backend), cs::hash::backend_supported(c.backend));
}

// Without this, a detection fault would only turn the accelerated tests into skips.
TEST(Sha256Detection, AgreesWithKernelAndPrefersAcceleration) {
#if defined(__linux__) && !defined(CS_PORTABLE_ONLY) && (defined(__x86_64__) || defined(__aarch64__))
#if defined(__x86_64__)
  const std::string key = "flags", flag = " sha_ni ";
  const Backend accelerated = Backend::X86ShaNi;
#else
  const std::string key = "Features", flag = " sha2 ";
  const Backend accelerated = Backend::ArmSha2;
#endif
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind(key, 0) == 0 && line.find(':') != std::string::npos) {
      const std::string flags = line.substr(line.find(':') + 1) + " ";
      EXPECT_EQ(cs::hash::backend_supported(accelerated), flags.find(flag) != std::string::npos) << line;
      break;
    }
  }
#endif
  Backend best = Backend::Portable;
  if (cs::hash::backend_supported(Backend::X86ShaNi)) best = Backend::X86ShaNi;
  if (cs::hash::backend_supported(Backend::ArmSha2)) best = Backend::ArmSha2;
  EXPECT_EQ(cs::cpu::forms_for(cs::cpu::best()).sha256.backend, best);
  // The record in force is the CPU choice's, unless a test forced a choice and did not put it back.
  EXPECT_EQ(cs::cpu::forms().sha256.backend, cs::cpu::forms_for(cs::cpu::level()).sha256.backend);
}

INSTANTIATE_TEST_SUITE_P(Sha256, KnownAnswers, ::testing::ValuesIn(kAll), case_name<BackendCase>);
INSTANTIATE_TEST_SUITE_P(Sha256, MatchesPortable, ::testing::ValuesIn(kAccelerated), case_name<BackendCase>);
INSTANTIATE_TEST_SUITE_P(Sha256, Selection, ::testing::ValuesIn(kWithInvalid), case_name<BackendCase>);

// ---- Batches from a midstate ----

using cs::hash::BatchBackend;

struct BatchCase {
  BatchBackend backend;
  const char* name;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

const BatchCase kBatchAll[] = {
    {BatchBackend::Portable, "portable"},      {BatchBackend::X86Avx512, "x86_avx512"},
    {BatchBackend::X86Avx2, "x86_avx2"},       {BatchBackend::X86ShaNi, "x86_shani"},
    {BatchBackend::ArmSha2, "arm_sha2"},       {BatchBackend::WasmSimd128, "wasm_simd128"},
    {static_cast<BatchBackend>(6), "unknown"},
};

using Sha256Batch = ::testing::TestWithParam<BatchCase>;

// A padded block of `len` random bytes (the shuffle's and the selections' lengths and others up to 55).
std::array<std::uint8_t, 64> random_block(std::mt19937& rng, std::size_t len) {
  std::array<std::uint8_t, 64> msg{}, block{};
  for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<std::uint8_t>(rng());
  cs::hash::pad_block(msg.data(), len, block.data());
  return block;
}

Digest one_block(std::array<std::uint8_t, 64> block, std::uint32_t word8) {
  for (int k = 0; k < 4; ++k) block[32 + k] = static_cast<std::uint8_t>(word8 >> (24 - 8 * k));
  Digest d;
  cs::hash::compress_fn(Backend::Portable)(block.data(), d.data());
  return d;
}

// Counts around every group size (1, 2, 3, 8, 16, 32 lanes) and long runs, outputs off alignment:
// each digest as the one-block function gives it for the same block with that word 8.
TEST_P(Sha256Batch, MatchesOneBlockOnRandomMessages) {
  const cs::hash::BatchFn fn = cs::hash::batch_fn(GetParam().backend);
  const cs::hash::LanesFn lanes = cs::hash::lanes_fn(GetParam().backend);
  if (fn == nullptr) GTEST_SKIP() << GetParam().name << " is not available here";
  ASSERT_NE(lanes, nullptr);
  std::mt19937 rng(20261221);
  std::vector<std::uint8_t> out_buf;
  for (std::size_t count : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 100u, 257u}) {
    const std::size_t len = std::array<std::size_t, 6>{33, 37, 40, 36, 55, 44}[count % 6];
    const auto block = random_block(rng, len);
    cs::hash::Midstate m;
    cs::hash::make_midstate(block.data(), m);
    std::vector<std::uint32_t> word8(count);
    for (auto& w : word8) w = rng();
    if (count > 3) word8[2] = 0, word8[3] = 0xffffffffu;
    const std::size_t misalign = count % 13;
    out_buf.assign(32 * count + misalign, 0xcc);
    fn(m, word8.data(), count, out_buf.data() + misalign);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(0, std::memcmp(out_buf.data() + misalign + 32 * i, one_block(block, word8[i]).data(), 32))
          << "one seed, count " << count << ", message " << i;
    }

    // A midstate per message, some shared, from blocks of differing lengths.
    std::vector<std::array<std::uint8_t, 64>> blocks;
    std::vector<cs::hash::Midstate> mids(5);
    for (std::size_t k = 0; k < mids.size(); ++k) {
      blocks.push_back(random_block(rng, std::array<std::size_t, 5>{33, 37, 40, 12, 55}[k]));
      cs::hash::make_midstate(blocks[k].data(), mids[k]);
    }
    std::vector<const cs::hash::Midstate*> per(count);
    std::vector<std::size_t> which(count);
    for (std::size_t i = 0; i < count; ++i) {
      which[i] = rng() % mids.size();
      per[i] = &mids[which[i]];
    }
    out_buf.assign(32 * count + misalign, 0xcc);
    lanes(per.data(), word8.data(), count, out_buf.data() + misalign);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(0, std::memcmp(out_buf.data() + misalign + 32 * i, one_block(blocks[which[i]], word8[i]).data(), 32))
          << "per lane, count " << count << ", message " << i;
    }

    // The same lanes laid out once, then digested on two sets of words 8 as a walk's rounds do;
    // the layout is filled with another one first, so that nothing of it is left to stand in.
    if (count > cs::hash::LaneMidstates::kCapacity) continue;
    const cs::hash::PreparedLanes pair = cs::hash::prepared_lanes_fn(GetParam().backend);
    ASSERT_NE(pair.prepare, nullptr);
    ASSERT_NE(pair.digest, nullptr);
    auto lane_mids = std::make_unique<cs::hash::LaneMidstates>();
    std::vector<const cs::hash::Midstate*> other(cs::hash::LaneMidstates::kCapacity, &mids[0]);
    pair.prepare(other.data(), other.size(), *lane_mids);
    pair.prepare(per.data(), count, *lane_mids);
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        for (auto& w : word8) w = rng();
      }
      out_buf.assign(32 * count + misalign + 32, 0xcc);
      pair.digest(*lane_mids, word8.data(), out_buf.data() + misalign);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(0, std::memcmp(out_buf.data() + misalign + 32 * i, one_block(blocks[which[i]], word8[i]).data(), 32))
            << "prepared, count " << count << ", round " << round << ", message " << i;
      }
      // Nothing is written past the last digest.
      for (std::size_t b = 32 * count + misalign; b < out_buf.size(); ++b) ASSERT_EQ(out_buf[b], 0xcc) << b;
    }
  }
}

// The walk against its rounds made one digest at a time with the one-block function, for lane
// counts around every group size up to the layout's 64, lists from 1 to 2^32 - 1 (positions and
// flips at both ends of 32 bits, blocks with all three position bytes) and rounds from 0 to 255.
TEST_P(Sha256Batch, WalkLanesMatchesOneBlockRounds) {
  const cs::hash::WalkLanesFn walk = cs::hash::walk_lanes_fn(GetParam().backend);
  if (walk == nullptr) GTEST_SKIP() << GetParam().name << " is not available here";
  const cs::hash::PreparedLanes pair = cs::hash::prepared_lanes_fn(GetParam().backend);
  std::mt19937 rng(91);
  struct Case {
    std::size_t lanes;
    std::uint32_t n, rounds;
  } cases[] = {{1, 1, 5},          {2, 2, 90},         {3, 256, 7},    {8, 257, 20},          {15, 1000, 90},
               {16, 1u << 20, 90}, {17, 65537, 3},     {31, 300, 255}, {32, 0xffffffffu, 40}, {33, 0xfffffff0u, 9},
               {47, 3, 1},         {64, 1u << 24, 30}, {64, 12345, 0}, {5, 0x80000001u, 60}};
  auto lane_mids = std::make_unique<cs::hash::LaneMidstates>();
  for (const Case& c : cases) {
    std::vector<std::array<std::uint8_t, 64>> blocks;
    std::vector<cs::hash::Midstate> mids(3);
    for (std::size_t k = 0; k < mids.size(); ++k) {
      blocks.push_back(random_block(rng, std::array<std::size_t, 3>{37, 40, 33}[k]));
      cs::hash::make_midstate(blocks[k].data(), mids[k]);
    }
    std::vector<const cs::hash::Midstate*> per(c.lanes);
    std::vector<std::size_t> which(c.lanes);
    std::vector<std::uint32_t> x(c.lanes), want(c.lanes);
    std::vector<std::uint32_t> pivots(std::size_t{c.rounds} * c.lanes);
    for (std::size_t l = 0; l < c.lanes; ++l) {
      which[l] = rng() % mids.size();
      per[l] = &mids[which[l]];
      // The ends of the list now and then.
      x[l] = want[l] = l % 5 == 0 ? c.n - 1 : l % 7 == 0 ? 0 : static_cast<std::uint32_t>(rng() % c.n);
    }
    for (auto& p : pivots) p = rng() % 6 == 0 ? c.n - 1 : static_cast<std::uint32_t>(rng() % c.n);
    pair.prepare(per.data(), c.lanes, *lane_mids);
    walk(*lane_mids, pivots.data(), c.n, c.rounds, x.data());
    for (std::size_t l = 0; l < c.lanes; ++l) {
      for (std::uint32_t r = 0; r < c.rounds; ++r) {
        const std::uint64_t p = pivots[std::size_t{r} * c.lanes + l];
        const auto f = static_cast<std::uint32_t>((p + c.n - want[l]) % c.n);
        const std::uint32_t a = std::max(f, want[l]);
        const std::uint32_t word8 = (r << 24) | ((a >> 8 & 0xff) << 16) | ((a >> 16 & 0xff) << 8) | (a >> 24);
        const Digest d = one_block(blocks[which[l]], word8);
        if ((d[(a & 0xff) >> 3] >> (a & 7)) & 1) want[l] = f;
      }
      ASSERT_EQ(x[l], want[l]) << "lanes " << c.lanes << ", n " << c.n << ", rounds " << c.rounds << ", lane " << l;
    }
  }
}

// Each of a form's three self-tests fails on its own when named, and only the one named.
TEST_P(Sha256Batch, EachSelfTestFailsWhenNamed) {
  const BatchCase& c = GetParam();
  if (!cs::hash::batch_backend_supported(c.backend)) GTEST_SKIP() << c.name << " is not supported here";
  const char* const kinds[] = {"batch SHA-256", "prepared-lanes SHA-256", "lane-walk SHA-256"};
  for (int failing = 0; failing < 3; ++failing) {
    const std::string form = std::string(c.name) + " " + kinds[failing];
    cs::cpu::fail_self_test_for_tests(form);
    const bool passed[] = {cs::hash::batch_self_test(c.backend), cs::hash::prepared_lanes_self_test(c.backend),
                           cs::hash::walk_lanes_self_test(c.backend)};
    cs::cpu::fail_self_test_for_tests("");
    for (int k = 0; k < 3; ++k) EXPECT_EQ(passed[k], k != failing) << form << ": " << kinds[k];
  }
  EXPECT_TRUE(cs::hash::batch_self_test(c.backend));
}

// Every supported form's pair and walk pass their known answers; an unsupported one's do not run.
TEST_P(Sha256Batch, PreparedLanesSelfTest) {
  EXPECT_EQ(cs::hash::prepared_lanes_self_test(GetParam().backend),
            cs::hash::batch_backend_supported(GetParam().backend));
  EXPECT_EQ(cs::hash::walk_lanes_self_test(GetParam().backend), cs::hash::batch_backend_supported(GetParam().backend));
}

TEST_P(Sha256Batch, NamedAndThereOrNot) {
  const BatchCase& c = GetParam();
  EXPECT_STREQ(cs::hash::batch_backend_name(c.backend), c.name);
  const bool there = cs::hash::batch_backend_supported(c.backend);
  EXPECT_EQ(cs::hash::batch_fn(c.backend) != nullptr, there);
  EXPECT_EQ(cs::hash::lanes_fn(c.backend) != nullptr, there);
  EXPECT_EQ(cs::hash::prepared_lanes_fn(c.backend).prepare != nullptr, there);
  EXPECT_EQ(cs::hash::prepared_lanes_fn(c.backend).digest != nullptr, there);
  EXPECT_EQ(cs::hash::walk_lanes_fn(c.backend) != nullptr, there);
}

// The best choice's batch follows what the kernel reports: AVX-512 (F, BW, DQ and VL) first, then
// SHA-NI, then AVX2 on x86; the SHA-2 instructions on arm64.
TEST(Sha256BatchDetection, AgreesWithKernelAndPrefersTheWidest) {
#if defined(__linux__) && !defined(CS_PORTABLE_ONLY) && (defined(__x86_64__) || defined(__aarch64__))
  if (const auto flags = cs::test::kernel_cpu_flags()) {
    auto has = [&](const char* f) { return cs::test::has_cpu_flag(*flags, f); };
    const std::string& line = *flags;
#if defined(__x86_64__)
    EXPECT_EQ(cs::hash::batch_backend_supported(BatchBackend::X86Avx512),
              has("avx2") && has("avx512f") && has("avx512bw") && has("avx512dq") && has("avx512vl"))
        << line;
    EXPECT_EQ(cs::hash::batch_backend_supported(BatchBackend::X86Avx2), has("avx2")) << line;
    EXPECT_EQ(cs::hash::batch_backend_supported(BatchBackend::X86ShaNi), has("sha_ni")) << line;
#else
    EXPECT_EQ(cs::hash::batch_backend_supported(BatchBackend::ArmSha2), has("sha2")) << line;
#endif
  }
#endif
  BatchBackend best = BatchBackend::Portable;
  for (BatchBackend b :
       {BatchBackend::X86Avx2, BatchBackend::ArmSha2, BatchBackend::X86ShaNi, BatchBackend::X86Avx512}) {
    if (cs::hash::batch_backend_supported(b)) best = b;
  }
  EXPECT_EQ(cs::cpu::forms_for(cs::cpu::best()).sha256_batch.backend, best);
  // The record in force is the CPU choice's, unless a test forced a choice and did not put it back.
  EXPECT_EQ(cs::cpu::forms().sha256_batch.backend, cs::cpu::forms_for(cs::cpu::level()).sha256_batch.backend);
}

INSTANTIATE_TEST_SUITE_P(Sha256, Sha256Batch, ::testing::ValuesIn(kBatchAll), case_name<BatchCase>);

}  // namespace
