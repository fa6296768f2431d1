// The CPU choice: its names, the forced names it refuses, and the self-tests of every form it can
// take. A refused CONSENSUS_SHUFFLE_CPU fails every test of this binary with the refusal.
#include "engine/cpu/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/cpu/dispatch.h"
#include "engine/hash/sha256.h"
#include "engine/shuffle/inner_shuffle.h"
#include "engine/shuffle/lockstep.h"
#include "test/support/cpuinfo.h"

namespace cs {
namespace {

// Before any test: a refusal ends the run with its message (a failure in the environment would
// only mark the tests skipped, which ctest counts as passing).
class CpuChoiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto refused = cpu::load()) {
      std::fprintf(stderr, "cs_tests: %s\n", refused->reason.c_str());
      std::exit(1);
    }
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new CpuChoiceEnvironment);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CpuChoice, UnsetOrEmptyTakesTheBestAndEveryRunnableNameIsTakenAsItIs) {
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    const cpu::Choice c = cpu::resolve(unset);
    EXPECT_FALSE(c.forced);
    EXPECT_EQ(c.refusal, "");
    EXPECT_EQ(c.level, cpu::best());
    EXPECT_EQ(c.name, cpu::name(cpu::best()));
  }
  const std::vector<std::string> runnable = cpu::runnable_names();
  ASSERT_FALSE(runnable.empty());
  EXPECT_EQ(runnable.front(), "portable");
  EXPECT_EQ(runnable.back(), cpu::name(cpu::best()));
  for (const std::string& name : runnable) {
    const cpu::Choice c = cpu::resolve(name.c_str());
    EXPECT_TRUE(c.forced);
    EXPECT_EQ(c.refusal, "") << name;
    EXPECT_EQ(c.name, name);
    EXPECT_EQ(cpu::name(c.level), name);
    EXPECT_TRUE(cpu::can_run(c.level)) << name;
  }
}

TEST(CpuChoice, RefusesUnknownNamesAndThoseThisBuildOrCpuCannotRun) {
  // Names are exact: no other case, order, separator or form.
  for (const char* unknown : {"neon", "PORTABLE", "avx512+x86_shani", "x86_shani+", "portable+avx2", "x86_shani,avx2",
                              "avx2+avx512", " portable"}) {
    const cpu::Choice c = cpu::resolve(unknown);
    EXPECT_TRUE(contains(c.refusal, std::string("CONSENSUS_SHUFFLE_CPU=") + unknown + " names no CPU choice"))
        << c.refusal;
    EXPECT_TRUE(contains(c.refusal, "x86_shani+avx512, arm_sha2")) << "lists every name: " << c.refusal;
    EXPECT_EQ(c.level, cpu::Level{}) << "the portable forms meanwhile";
    EXPECT_EQ(c.name, "portable");
  }
  const std::vector<std::string> runnable = cpu::runnable_names();
  std::string runs;
  for (const std::string& name : runnable) runs += (runs.empty() ? "" : ", ") + name;
  int refused = 0;
  for (const std::string& name : cpu::all_names()) {
    if (std::find(runnable.begin(), runnable.end(), name) != runnable.end()) continue;
    const cpu::Choice c = cpu::resolve(name.c_str());
    EXPECT_TRUE(contains(c.refusal, "CONSENSUS_SHUFFLE_CPU=" + name + " cannot run on this ")) << c.refusal;
    EXPECT_TRUE(contains(c.refusal, "; it runs " + runs)) << c.refusal;
    EXPECT_EQ(c.level, cpu::Level{});
    ++refused;
  }
  // One SHA-2 family at most is built, so some name is always refused.
  EXPECT_GT(refused, 0);
}

// Without this, a detection fault would only turn the accelerated forms' tests into skips.
TEST(CpuChoice, BestAgreesWithTheKernel) {
  const cpu::Level best = cpu::best();
#if defined(__linux__) && !defined(CS_PORTABLE_ONLY) && (defined(__x86_64__) || defined(__aarch64__))
  if (const auto flags = cs::test::kernel_cpu_flags()) {
    auto has = [&](const char* f) { return cs::test::has_cpu_flag(*flags, f); };
    const std::string& line = *flags;
#if defined(__x86_64__)
    EXPECT_EQ(best.x86_shani, has("sha_ni")) << line;
    EXPECT_EQ(best.avx2, has("avx2")) << line;
    EXPECT_EQ(best.avx512, has("avx2") && has("avx512f") && has("avx512bw") && has("avx512dq") && has("avx512vl"))
        << line;
#else
    EXPECT_EQ(best.arm_sha2, has("sha2")) << line;
#endif
  }
#elif defined(CS_PORTABLE_ONLY)
  EXPECT_EQ(best, cpu::Level{});
  EXPECT_EQ(cpu::runnable_names(), std::vector<std::string>{"portable"});
#endif
  EXPECT_TRUE(cpu::can_run(best));
}

// Each form the CPU choice can take passes its self-test where it is supported, and reports a
// failure where it is not.
TEST(CpuChoice, EverySupportedFormPassesItsSelfTest) {
  for (hash::Backend b : {hash::Backend::Portable, hash::Backend::X86ShaNi, hash::Backend::ArmSha2}) {
    EXPECT_EQ(hash::self_test(b), hash::backend_supported(b)) << hash::backend_name(b);
  }
  for (hash::BatchBackend b : {hash::BatchBackend::Portable, hash::BatchBackend::X86Avx512, hash::BatchBackend::X86Avx2,
                               hash::BatchBackend::X86ShaNi, hash::BatchBackend::ArmSha2}) {
    EXPECT_EQ(hash::batch_self_test(b), hash::batch_backend_supported(b)) << hash::batch_backend_name(b);
  }
  for (int lanes : {4, 8, 16, 32}) {
    EXPECT_EQ(shuffle::walk_self_test(lanes), shuffle::walk_lanes_supported(lanes)) << lanes;
  }
  EXPECT_TRUE(shuffle::walk_lanes_supported(4));
  EXPECT_FALSE(shuffle::walk_lanes_supported(32));
  for (const char* form : {"portable", "avx2", "avx512", "neon", "sse9"}) {
    EXPECT_EQ(shuffle::lockstep_self_test(form), shuffle::lockstep_form_supported(form)) << form;
  }
  EXPECT_TRUE(shuffle::lockstep_form_supported("portable"));
}

// Every runnable choice maps to forms that are there, and the choice in force is the one every
// part took first.
TEST(CpuChoice, EveryPartTakesItsFormFromTheChoice) {
  for (const std::string& name : cpu::runnable_names()) {
    const cpu::Level level = cpu::resolve(name.c_str()).level;
    EXPECT_TRUE(hash::backend_supported(hash::backend_for(level))) << name;
    EXPECT_TRUE(hash::batch_backend_supported(hash::batch_backend_for(level))) << name;
#if !defined(CS_PORTABLE_ONLY) && (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
    EXPECT_TRUE(shuffle::walk_lanes_supported(shuffle::walk_lanes_for(level))) << name;
    EXPECT_TRUE(shuffle::lockstep_form_supported(shuffle::lockstep_form_for(level))) << name;
#endif
  }
  EXPECT_EQ(cpu::name(cpu::Level{.x86_shani = true, .avx2 = true, .avx512 = true}), "x86_shani+avx512");
  const cpu::Level in_force = cpu::level();
  EXPECT_EQ(cpu::choice().name, cpu::name(in_force));
  EXPECT_EQ(shuffle::walk_lanes_for(in_force), shuffle::walk_lanes()) << "unless a test forced a width and left it";
  EXPECT_EQ(shuffle::lockstep_form_for(in_force), shuffle::lockstep_form());
}

}  // namespace
}  // namespace cs
