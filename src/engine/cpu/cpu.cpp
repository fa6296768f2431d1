/*
 * Decides which instruction-set forms the process uses. CPU features are detected once, cut down
 * to what the build contains, and offered either as the widest level or as a check on a requested
 * one. A forced name is matched against the names made from the table of levels, and a bad one
 * leaves the portable level with a refusal text. The process-wide choice is resolved from the
 * environment on first use and then kept. Separately, an atomic pointer to a stored name tells
 * self-tests which form is to fail.
 */
#include "engine/cpu/cpu.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

// CS_CPU_BUILT_* come from the build, next to the source files of the forms they name.
#if defined(CS_CPU_BUILT_X86) && (defined(__x86_64__) || defined(_M_X64))
#define CS_CPU_X86 1
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

#if defined(CS_CPU_BUILT_ARM_SHA2) && (defined(__aarch64__) || defined(_M_ARM64))
#define CS_CPU_ARM 1
#if defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_SHA2
// Bit 6 of the arm64 Linux hardware capability word, for C library headers that do not define it.
#define HWCAP_SHA2 (1UL << 6)
#endif
#endif
#endif

namespace cs::cpu {
namespace {

#if defined(CS_CPU_X86)
// Raw CPUID words. A leaf the processor lacks stays 0, so every feature bit tested in it reads as
// absent.
struct Leaves {
  unsigned max = 0, leaf1_c = 0, leaf7_b = 0;
};

Leaves read_leaves() noexcept {
  Leaves l;
#if defined(_MSC_VER) && !defined(__clang__)
  int r[4];
  __cpuid(r, 0);
  l.max = static_cast<unsigned>(r[0]);
  // CPUID asked for a leaf above its maximum can return another leaf's data, so each leaf is
  // checked against the maximum first.
  if (l.max >= 1) {
    __cpuid(r, 1);
    l.leaf1_c = static_cast<unsigned>(r[2]);
  }
  if (l.max >= 7) {
    __cpuidex(r, 7, 0);
    l.leaf7_b = static_cast<unsigned>(r[1]);
  }
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  // These helpers check the maximum leaf themselves and return 0 when it is too low, which leaves
  // the field at 0.
  if (__get_cpuid(1, &a, &b, &c, &d)) l.leaf1_c = c;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) l.leaf7_b = b;
#endif
  return l;
}

// The instruction faults unless the operating system has enabled XSAVE, so detect() tests the
// OSXSAVE bit before calling this.
unsigned long long read_xcr0() noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
  return _xgetbv(0);
#else
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
#endif
}
#endif

Features detect() noexcept {
  Features f;
#if defined(CS_CPU_X86)
  const Leaves l = read_leaves();
  auto bit = [](unsigned word, int n) { return ((word >> n) & 1) != 0; };
  // Kept outside the XCR0 test below: these instructions work on XMM registers and do not need the
  // AVX state.
  f.x86_shani = bit(l.leaf1_c, 19) && bit(l.leaf1_c, 9) && bit(l.leaf7_b, 29);  // SSE4.1, SSSE3, SHA
  if (bit(l.leaf1_c, 27) && bit(l.leaf1_c, 28)) {                               // OSXSAVE, AVX
    const unsigned long long xcr0 = read_xcr0();
    // CPUID tells what the processor has, XCR0 what the system saves on a context switch. With
    // XCR0 = 0x7, the first mask gives 0x6 and AVX2 may be used, but the second also gives 0x6
    // rather than 0xe6, so all the AVX-512 flags stay false.
    const bool ymm_state = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
    const bool zmm_state = (xcr0 & 0xe6) == 0xe6;  // and the mask and upper ZMM state
    f.avx2 = ymm_state && bit(l.leaf7_b, 5);
    f.avx512f = zmm_state && bit(l.leaf7_b, 16);
    f.avx512dq = zmm_state && bit(l.leaf7_b, 17);
    f.avx512bw = zmm_state && bit(l.leaf7_b, 30);
    f.avx512vl = zmm_state && bit(l.leaf7_b, 31);
  }
#endif
#if defined(CS_CPU_ARM)
#if defined(__ARM_FEATURE_SHA2) || defined(__ARM_FEATURE_CRYPTO)
  f.arm_sha2 = true;  // the whole binary already requires it
#elif defined(__linux__)
  f.arm_sha2 = (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#endif
#endif
#if defined(CS_WITH_WASM_SIMD128)
  // A runtime without SIMD128 refuses to compile the module at all.
  f.wasm_simd128 = true;
#endif
  return f;
}

// The levels of the scheme, in the order runnable_names() lists them.
constexpr Level kLevels[] = {
    {},
    {.x86_shani = true},
    {.avx2 = true},
    {.avx2 = true, .avx512 = true},
    {.x86_shani = true, .avx2 = true},
    {.x86_shani = true, .avx2 = true, .avx512 = true},
    {.arm_sha2 = true},
#if defined(__wasm__)
    {.wasm_simd128 = true},
#endif
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

const Features& features() noexcept {
  static const Features f = detect();
  return f;
}

Level built() noexcept {
  Level l;
#if defined(CS_CPU_X86)
  l.x86_shani = true;
  l.avx2 = true;
  l.avx512 = true;
#endif
#if defined(CS_CPU_ARM)
  l.arm_sha2 = true;
#endif
#if defined(CS_WITH_WASM_SIMD128)
  l.wasm_simd128 = true;
#endif
  return l;
}

namespace {
// AVX-512 as the avx512 forms use it: F, BW, DQ and VL. The one place it is asked.
bool has_avx512(const Features& f) noexcept { return f.avx512f && f.avx512bw && f.avx512dq && f.avx512vl; }

// Looks at the build alone, so that resolve() can say whether the CPU or the build rules a level
// out. Each clause reads "not asked for, or built".
bool in_build(const Level& level) noexcept {
  const Level b = built();
  return (!level.x86_shani || b.x86_shani) && (!level.arm_sha2 || b.arm_sha2) && (!level.avx2 || b.avx2) &&
         (!level.avx512 || b.avx512) && (!level.wasm_simd128 || b.wasm_simd128);
}
}  // namespace

// The first two tests reject combinations outside the scheme, whatever the hardware. The empty
// level passes every test, so the portable forms can run anywhere.
bool can_run(const Level& level) noexcept {
  const Level b = built();
  const Features& f = features();
  if (level.avx512 && !level.avx2) return false;
  if (level.x86_shani && level.arm_sha2) return false;
  if (level.x86_shani && !(b.x86_shani && f.x86_shani)) return false;
  if (level.arm_sha2 && !(b.arm_sha2 && f.arm_sha2)) return false;
  if (level.avx2 && !(b.avx2 && f.avx2)) return false;
  if (level.avx512 && !(b.avx512 && has_avx512(f))) return false;
  if (level.wasm_simd128 && !(b.wasm_simd128 && f.wasm_simd128)) return false;
  return true;
}

Level best() noexcept {
  const Features& f = features();
  Level l;
  l.x86_shani = f.x86_shani;
  l.arm_sha2 = f.arm_sha2;
  l.avx2 = f.avx2;
  // Needs AVX2 as well, since can_run() rejects avx512 without avx2. A CPU with F, BW and DQ but
  // no VL ends up at avx2.
  l.avx512 = f.avx2 && has_avx512(f);
  const Level b = built();
  l.x86_shani = l.x86_shani && b.x86_shani;
  l.arm_sha2 = l.arm_sha2 && b.arm_sha2;
  l.avx2 = l.avx2 && b.avx2;
  l.avx512 = l.avx512 && b.avx512;
  l.wasm_simd128 = f.wasm_simd128 && b.wasm_simd128;
  return l;
}

// The order of the tokens is part of the name, because resolve() compares whole strings. A level
// with x86_shani, avx2 and avx512 gives "x86_shani+avx512": avx2 is implied and not written.
std::string name(const Level& level) {
  std::string out;
  auto add = [&out](const char* token) {
    if (!out.empty()) out += '+';
    out += token;
  };
  if (level.x86_shani) add("x86_shani");
  if (level.arm_sha2) add("arm_sha2");
  if (level.avx512) {
    add("avx512");
  } else if (level.avx2) {
    add("avx2");
  }
  if (level.wasm_simd128) add("wasm_simd128");
#if defined(__wasm__)
  // The WebAssembly build's portable forms carry the name of their target.
  return out.empty() ? "wasm" : out;
#else
  return out.empty() ? "portable" : out;
#endif
}

const std::vector<std::string>& all_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> r;
    for (const Level& l : kLevels) r.push_back(name(l));
    return r;
  }();
  return names;
}

std::vector<std::string> runnable_names() {
  std::vector<std::string> r;
  for (const Level& l : kLevels) {
    if (can_run(l)) r.push_back(name(l));
  }
  return r;
}

// On a refusal the level keeps its default, the portable one, while `forced` stays true. For
// "avx512" on an x86 build whose CPU has only AVX2, the name matches a table entry, can_run()
// fails, in_build() holds, and the text blames the CPU.
Choice resolve(const char* forced) {
  Choice c;
  if (forced == nullptr || *forced == '\0') {
    c.level = best();
    c.name = name(c.level);
    return c;
  }
  c.forced = true;
  const std::string wanted(forced);
  for (const Level& l : kLevels) {
    if (name(l) != wanted) continue;
    if (can_run(l)) {
      c.level = l;
      c.name = wanted;
      return c;
    }
    c.name = name(c.level);
    c.refusal = std::string(kEnvironmentVariable) + "=" + wanted + " cannot run on this " +
                (in_build(l) ? "CPU" : "build") + "; it runs " + joined(runnable_names());
    return c;
  }
  c.name = name(c.level);
  c.refusal =
      std::string(kEnvironmentVariable) + "=" + wanted + " names no CPU choice; the names are " + joined(all_names());
  return c;
}

const Choice& choice() {
  // Later changes to the variable have no effect. If resolve() throws, the static stays
  // uninitialised and the next call tries again.
  static const Choice c = resolve(std::getenv(kEnvironmentVariable));
  return c;
}

namespace {

// Written before the load by a test module's entry, read by the self-tests after it. Each name goes
// into a slot of its own, never freed or reused while fewer than kNamedForms have been named (a
// self-test may be reading an earlier one): no allocation for the leak checker to count, no lock.
struct NamedForm {
  // Longer names are cut to 64 characters when stored.
  std::array<char, 64> text{};
  std::size_t size = 0;
};
constexpr std::size_t kNamedForms = 64;
std::array<NamedForm, kNamedForms> named_forms;
std::atomic<std::size_t> forms_named{0};
std::atomic<const NamedForm*> failing_self_test{nullptr};

}  // namespace

void fail_self_test_for_tests(std::string_view form) {
  if (form.empty()) {
    failing_self_test.store(nullptr, std::memory_order_release);
    return;
  }
  // The counter hands each caller its own slot and wraps by the modulo: the 65th name goes into
  // slot 0 again.
  NamedForm& slot = named_forms[forms_named.fetch_add(1, std::memory_order_relaxed) % kNamedForms];
  slot.size = std::min(form.size(), slot.text.size());
  std::copy_n(form.data(), slot.size, slot.text.data());
  // Stored last, with release order, so that a reader which loads the pointer with acquire also
  // sees the finished text and size.
  failing_self_test.store(&slot, std::memory_order_release);
}

bool self_test_fails_for_tests(std::string_view subject, std::string_view kind) noexcept {
  const NamedForm* form = failing_self_test.load(std::memory_order_acquire);
  if (form == nullptr) return false;
  const std::string_view f(form->text.data(), form->size);
  // Compares in pieces to avoid allocating. "16-lane" and "exchange walk" need 7 + 1 + 13 = 21
  // characters. The length test must come first: it keeps the index and substr() in range, and a
  // throw from here would end the process.
  return f.size() == subject.size() + 1 + kind.size() && f.substr(0, subject.size()) == subject &&
         f[subject.size()] == ' ' && f.substr(subject.size() + 1) == kind;
}

Level level() noexcept {
  try {
    return choice().level;
  } catch (const std::bad_alloc&) {
    return Level{};
  }
}

}  // namespace cs::cpu
