/*
 * Hashes short messages as single padded SHA-256 blocks through function pointers picked at run
 * time. A table built once holds the single and paired compression of each backend, null where it
 * is not built or the CPU lacks it. An atomic index, shared by all threads, says which entry is in
 * use. Its first use prefers an accelerated backend and self-tests the choice before the index can
 * be read; force_backend likewise tests before it switches. digest pads into a local block and
 * passes it to the current backend.
 */
#include "hash/sha256.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// CS_HASH_WITH_* come from the build, which adds the matching source file; CS_HASH_PORTABLE_ONLY overrides them.
#if !defined(CS_HASH_PORTABLE_ONLY) && defined(CS_HASH_WITH_X86_SHANI) && (defined(__x86_64__) || defined(_M_X64))
#define CS_HASH_X86 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

#if !defined(CS_HASH_PORTABLE_ONLY) && defined(CS_HASH_WITH_ARM_SHA2) && (defined(__aarch64__) || defined(_M_ARM64))
#define CS_HASH_ARM 1
#if defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1UL << 6)
#endif
#endif
#endif

namespace cs::hash {

namespace detail {
void compress_portable(const std::uint8_t* block, std::uint8_t* out) noexcept;
void compress2_portable(const std::uint8_t* block0, const std::uint8_t* block1, std::uint8_t* out0,
                        std::uint8_t* out1) noexcept;
#if defined(CS_HASH_X86)
void compress_x86_shani(const std::uint8_t* block, std::uint8_t* out) noexcept;
void compress2_x86_shani(const std::uint8_t* block0, const std::uint8_t* block1, std::uint8_t* out0,
                         std::uint8_t* out1) noexcept;
#endif
#if defined(CS_HASH_ARM)
// The Arm source includes no shared header, so these declarations must be kept in step with it by
// hand; differing parameters show up only when linking.
void compress_arm_sha2(const std::uint8_t* block, std::uint8_t* out) noexcept;
void compress2_arm_sha2(const std::uint8_t* block0, const std::uint8_t* block1, std::uint8_t* out0,
                        std::uint8_t* out1) noexcept;
#endif
}  // namespace detail

namespace {

// Must cover the Backend values, 0 to 2, since they index the table directly.
constexpr int kBackendCount = 3;

bool valid(Backend b) noexcept {
  const int i = static_cast<int>(b);
  return i >= 0 && i < kBackendCount;
}

#if defined(CS_HASH_X86)
// Needs SSE4.1 and SSSE3 from leaf 1 as well as SHA from leaf 7. The highest leaf is checked first
// because asking for one beyond it can return unrelated bits; __get_cpuid does that check itself.
bool cpu_has_x86_shani() noexcept {
  bool leaf1_ok = false;
  bool leaf7_ok = false;
#if defined(_MSC_VER) && !defined(__clang__)
  int r[4];
  __cpuid(r, 0);
  const int max_leaf = r[0];
  if (max_leaf >= 1) {
    __cpuid(r, 1);
    leaf1_ok = ((r[2] >> 19) & 1) && ((r[2] >> 9) & 1);
  }
  if (max_leaf >= 7) {
    __cpuidex(r, 7, 0);
    leaf7_ok = (r[1] >> 29) & 1;
  }
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) leaf1_ok = ((c >> 19) & 1) && ((c >> 9) & 1);  // SSE4.1, SSSE3
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) leaf7_ok = (b >> 29) & 1;              // SHA
#endif
  return leaf1_ok && leaf7_ok;
}
#endif

#if defined(CS_HASH_ARM)
// Without a compile-time guarantee only Linux is asked; elsewhere the answer is no and the
// portable backend serves.
bool cpu_has_arm_sha2() noexcept {
#if defined(__ARM_FEATURE_SHA2) || defined(__ARM_FEATURE_CRYPTO)
  return true;  // the whole binary already requires it
#elif defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
  return false;
#endif
}
#endif

// Compiled in and usable on this CPU, indexed by Backend; nullptr otherwise.
struct Table {
  CompressFn fn[kBackendCount] = {};
  Compress2Fn fn2[kBackendCount] = {};
};

// The local static makes the CPU detection run once, even with threads racing to the first call.
// Both pointers of a backend are set together, so testing fn alone is enough to know it is
// supported.
const Table& table() noexcept {
  static const Table t = [] {
    Table r;
    r.fn[static_cast<int>(Backend::Portable)] = detail::compress_portable;
    r.fn2[static_cast<int>(Backend::Portable)] = detail::compress2_portable;
#if defined(CS_HASH_X86)
    if (cpu_has_x86_shani()) {
      r.fn[static_cast<int>(Backend::X86ShaNi)] = detail::compress_x86_shani;
      r.fn2[static_cast<int>(Backend::X86ShaNi)] = detail::compress2_x86_shani;
    }
#endif
#if defined(CS_HASH_ARM)
    if (cpu_has_arm_sha2()) {
      r.fn[static_cast<int>(Backend::ArmSha2)] = detail::compress_arm_sha2;
      r.fn2[static_cast<int>(Backend::ArmSha2)] = detail::compress2_arm_sha2;
    }
#endif
    return r;
  }();
  return t;
}

// Known answers on a block and an output that are both off any natural alignment.
// A backend that gets them wrong would corrupt every shuffle silently, so this ends the process.
void self_test_or_abort(Backend b) noexcept {
  struct Case {
    const char* msg;
    std::uint8_t digest[32];
  };
  // A short message and one of 55 bytes, the longest that fits, where no zero padding is left
  // before the length.
  static const Case cases[] = {
      {"abc",
       {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       {0x9f, 0x43, 0x90, 0xf8, 0xd3, 0x0c, 0x2d, 0xd9, 0x2e, 0xc9, 0xf0, 0x95, 0xb6, 0x5e, 0x2b, 0x9a,
        0xe9, 0xb0, 0xa9, 0x25, 0xa5, 0x25, 0x8e, 0x24, 0x1c, 0x9f, 0x1e, 0x91, 0x0f, 0x73, 0x43, 0x18}},
  };
  // Goes through table() and not compress_fn(), because active() runs this test while initializing
  // and must not be re-entered.
  const CompressFn fn = table().fn[static_cast<int>(b)];
  const Compress2Fn fn2 = table().fn2[static_cast<int>(b)];
  bool ok = fn != nullptr && fn2 != nullptr;
  alignas(16) std::uint8_t block_buf[2][64 + 16];
  alignas(16) std::uint8_t out_buf[2][32 + 16];
  // The 16 spare bytes in each buffer leave room for these shifts of up to 7.
  std::uint8_t* block[2] = {block_buf[0] + 1, block_buf[1] + 5};
  std::uint8_t* out[2] = {out_buf[0] + 3, out_buf[1] + 7};
  for (const Case& c : cases) {
    if (!ok) break;
    pad_block(reinterpret_cast<const std::uint8_t*>(c.msg), std::strlen(c.msg), block[0]);
    fn(block[0], out[0]);
    ok = std::memcmp(out[0], c.digest, 32) == 0;
  }
  // The paired form, with each case in each lane.
  if (ok) {
    for (int i = 0; i < 2; ++i) {
      pad_block(reinterpret_cast<const std::uint8_t*>(cases[i].msg), std::strlen(cases[i].msg), block[i]);
    }
    fn2(block[0], block[1], out[0], out[1]);
    ok = std::memcmp(out[0], cases[0].digest, 32) == 0 && std::memcmp(out[1], cases[1].digest, 32) == 0;
    // Swapping the blocks also swaps the expected digests, so results left over from the first
    // call cannot pass.
    fn2(block[1], block[0], out[0], out[1]);
    ok = ok && std::memcmp(out[0], cases[1].digest, 32) == 0 && std::memcmp(out[1], cases[0].digest, 32) == 0;
  }
  if (!ok) {
    std::fprintf(stderr, "sha256 self-test failed for backend %s\n", backend_name(b));
    std::fflush(stderr);
    std::abort();
  }
}

std::atomic<int>& active() noexcept {
  static std::atomic<int> a{[] {
    Backend best = Backend::Portable;
    if (backend_supported(Backend::X86ShaNi)) {
      best = Backend::X86ShaNi;
    } else if (backend_supported(Backend::ArmSha2)) {
      best = Backend::ArmSha2;
    }
    self_test_or_abort(best);
    return static_cast<int>(best);
  }()};
  return a;
}

}  // namespace

const char* backend_name(Backend b) noexcept {
  switch (b) {
    case Backend::Portable:
      return "portable";
    case Backend::X86ShaNi:
      return "x86_shani";
    case Backend::ArmSha2:
      return "arm_sha2";
  }
  return "unknown";
}

bool backend_supported(Backend b) noexcept {
  // The range check comes first so that a value outside the enumeration never indexes the table.
  return valid(b) && table().fn[static_cast<int>(b)] != nullptr;
}

Backend active_backend() noexcept {
  return static_cast<Backend>(active().load(std::memory_order_acquire));
}

bool force_backend(Backend b) noexcept {
  // Unsupported backends must be turned away here, as the self-test would end the process on their
  // null pointers.
  if (!backend_supported(b)) return false;
  self_test_or_abort(b);
  active().store(static_cast<int>(b), std::memory_order_release);
  return true;
}

CompressFn compress_fn() noexcept {
  // The index only ever holds a supported, self-tested backend, so the result is not null.
  return table().fn[active().load(std::memory_order_acquire)];
}

CompressFn compress_fn(Backend b) noexcept {
  // Reads the table alone: it neither selects a default nor runs a self-test.
  return valid(b) ? table().fn[static_cast<int>(b)] : nullptr;
}

Compress2Fn compress2_fn() noexcept {
  return table().fn2[active().load(std::memory_order_acquire)];
}

Compress2Fn compress2_fn(Backend b) noexcept {
  return valid(b) ? table().fn2[static_cast<int>(b)] : nullptr;
}

// For "abc", 0x80 lands at byte 3, zeros fill bytes 4 to 55, and the length of 24 bits ends the
// block as 0x18 in byte 63. A len above 55 would wrap 55 - len to a huge size, and the assert is
// gone in NDEBUG builds.
void pad_block(const std::uint8_t* msg, std::size_t len, std::uint8_t block[64]) noexcept {
  assert(len <= 55);
  // memcpy may not be given null even for zero bytes, so this lets an empty message have a null
  // msg.
  if (len != 0) std::memcpy(block, msg, len);
  block[len] = 0x80;
  std::memset(block + len + 1, 0, 55 - len);
  const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
}

void digest(const std::uint8_t* msg, std::size_t len, std::uint8_t out[32]) noexcept {
  std::uint8_t block[64];
  pad_block(msg, len, block);
  // msg has been copied in full by now, so out may overlap it.
  compress_fn()(block, out);
}

}  // namespace cs::hash
