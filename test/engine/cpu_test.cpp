// The CPU choice: its names, the forced names it refuses, and the self-tests of every form it can
// take. A refused CONSENSUS_SHUFFLE_CPU fails every test of this binary with the refusal.
#include "engine/cpu/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/cpu/dispatch.h"
#include "engine/cpu/forms.h"
#include "engine/hash/sha256.h"
#include "engine/selection/sample_accept.h"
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

// Each SHA-256 backend passes its self-test where it is supported, and reports a failure where it
// is not.
TEST(CpuChoice, EverySupportedBackendPassesItsSelfTest) {
  for (hash::Backend b : {hash::Backend::Portable, hash::Backend::X86ShaNi, hash::Backend::ArmSha2}) {
    EXPECT_EQ(hash::self_test(b), hash::backend_supported(b)) << hash::backend_name(b);
  }
  for (hash::BatchBackend b : {hash::BatchBackend::Portable, hash::BatchBackend::X86Avx512, hash::BatchBackend::X86Avx2,
                               hash::BatchBackend::X86ShaNi, hash::BatchBackend::ArmSha2}) {
    EXPECT_EQ(hash::batch_self_test(b), hash::batch_backend_supported(b)) << hash::batch_backend_name(b);
  }
  EXPECT_FALSE(shuffle::walk_self_test(nullptr, "none"));
  EXPECT_FALSE(shuffle::lockstep_self_test(nullptr, "none"));
  EXPECT_FALSE(selection::accept_test_self_test({}));
}

// What each choice selects, form by form: a mistake here puts a slower form, or one the choice
// does not name, in use with every test still passing.
TEST(CpuForms, EachChoiceSelectsItsForms) {
  struct Case {
    const char* choice;
    const char* sha256;
    const char* batch;
    int walk_lanes;
    const char* lockstep;
    const char* sampler;  // nullptr: none
  };
#if defined(CS_WITH_LOCKSTEP_NEON)
  const char* const portable_lockstep = "neon";
#else
  const char* const portable_lockstep = "portable";
#endif
  // NEON's pair test comes with its lockstep pass, under every choice of an arm64 build.
#if defined(CS_WITH_SAMPLE_NEON)
  const char* const portable_sampler = "neon";
#else
  const char* const portable_sampler = nullptr;
#endif
  const Case cases[] = {
      {"portable", "portable", "portable", 4, portable_lockstep, portable_sampler},
      {"x86_shani", "x86_shani", "x86_shani", 4, "portable", nullptr},
      {"avx2", "portable", "x86_avx2", 8, "avx2", "avx2"},
      {"avx512", "portable", "x86_avx512", 16, "avx512", "avx2"},
      {"x86_shani+avx2", "x86_shani", "x86_shani", 8, "avx2", "avx2"},
      {"x86_shani+avx512", "x86_shani", "x86_avx512", 16, "avx512", "avx2"},
      {"arm_sha2", "arm_sha2", "arm_sha2", 4, "neon", "neon"},
  };
  const std::vector<std::string> runnable = cpu::runnable_names();
  int checked = 0;
  for (const Case& c : cases) {
    if (std::find(runnable.begin(), runnable.end(), c.choice) == runnable.end()) continue;
    ++checked;
    const cpu::Forms f = cpu::forms_for(cpu::resolve(c.choice).level);
    EXPECT_STREQ(f.sha256.name, c.sha256) << c.choice;
    EXPECT_STREQ(f.sha256_batch.name, c.batch) << c.choice;
    EXPECT_EQ(f.walk.lanes, c.walk_lanes) << c.choice;
    EXPECT_EQ(f.walk.name, std::to_string(c.walk_lanes) + "-lane") << c.choice;
    EXPECT_STREQ(f.lockstep.name, c.lockstep) << c.choice;
    if (c.sampler == nullptr) {
      EXPECT_EQ(f.sample_accept.name, nullptr) << c.choice;
    } else {
      EXPECT_STREQ(f.sample_accept.name, c.sampler) << c.choice;
    }
    // Every function is there, and the narrow batch is the SHA-2 instructions' where they digest.
    EXPECT_NE(f.sha256.compress, nullptr) << c.choice;
    EXPECT_EQ(f.sha256.compress, hash::compress_fn(f.sha256.backend)) << c.choice;
    EXPECT_EQ(f.sha256_batch.batch, hash::batch_fn(f.sha256_batch.backend)) << c.choice;
    EXPECT_EQ(f.sha256_batch.walk, hash::walk_lanes_fn(f.sha256_batch.backend)) << c.choice;
    EXPECT_NE(f.sha256_batch.prepared.digest, nullptr) << c.choice;
    EXPECT_NE(f.walk.fn, nullptr) << c.choice;
    EXPECT_NE(f.lockstep.fn, nullptr) << c.choice;
    EXPECT_EQ(f.sha256_narrow_batch == nullptr, f.sha256.backend == hash::Backend::Portable) << c.choice;
    EXPECT_EQ(cpu::self_test(f), std::nullopt) << c.choice;
  }
  EXPECT_EQ(checked, static_cast<int>(runnable.size())) << "a runnable choice with no case";
}

// The forms of a record each fail their own self-test by name, so that the load refuses a record
// with any one wrong form. Portable forms are named as such: the load's message differs.
TEST(CpuForms, EveryFormOfARecordIsSelfTested) {
  for (const std::string& name : cpu::runnable_names()) {
    const cpu::Forms f = cpu::forms_for(cpu::resolve(name.c_str()).level);
    const bool portable_one = f.sha256.backend == hash::Backend::Portable;
    const bool portable_batch = f.sha256_batch.backend == hash::BatchBackend::Portable;
    const std::string batch = f.sha256_batch.name;
    std::vector<std::pair<std::string, bool>> forms = {{std::string(f.sha256.name) + " SHA-256", portable_one},
                                                       {batch + " batch SHA-256", portable_batch},
                                                       {batch + " prepared-lanes SHA-256", portable_batch},
                                                       {batch + " lane-walk SHA-256", portable_batch}};
    if (f.sha256_narrow_batch != nullptr && f.sha256_narrow_batch != f.sha256_batch.batch) {
      forms.emplace_back(std::string(f.sha256.name) + " batch SHA-256", false);
    }
    if (f.walk.lanes != 4) forms.emplace_back(std::string(f.walk.name) + " exchange walk", false);
    if (f.lockstep.fn != shuffle::detail::lockstep_portable) {
      forms.emplace_back(std::string(f.lockstep.name) + " lockstep", false);
    }
    if (f.sample_accept.name != nullptr) forms.emplace_back(std::string(f.sample_accept.name) + " sampler", false);
    for (const auto& [form, portable] : forms) {
      cpu::fail_self_test_for_tests(form);
      const std::optional<cpu::FailedSelfTest> failed = cpu::self_test(f);
      const bool forced = cpu::use_choice_for_tests(name);
      cpu::fail_self_test_for_tests("");
      ASSERT_TRUE(failed.has_value()) << name << ": " << form;
      EXPECT_EQ(failed->form, form) << name;
      EXPECT_EQ(failed->portable, portable) << name << ": " << form;
      EXPECT_FALSE(forced) << "a record with a failing form is not put in force: " << name << ": " << form;
    }
    EXPECT_EQ(cpu::self_test(f), std::nullopt) << name;
  }
  cpu::use_choice_for_tests("");
}

// The record in force is the process's choice's; a test forces another choice by its name, and
// nothing but a runnable choice name.
TEST(CpuForms, TestsForceChoicesByName) {
  EXPECT_EQ(cpu::forms().level, cpu::level());
  EXPECT_EQ(cpu::choice().name, cpu::name(cpu::level()));
  const cpu::Level before = cpu::forms().level;
  for (const char* refused : {"neon", "sse9", "avx512+x86_shani", "PORTABLE"}) {
    EXPECT_FALSE(cpu::use_choice_for_tests(refused)) << refused;
    EXPECT_EQ(cpu::forms().level, before) << refused;
  }
  for (const std::string& name : cpu::all_names()) {
    const bool runs = cpu::can_run(cpu::resolve(name.c_str()).level) && cpu::resolve(name.c_str()).refusal.empty();
    EXPECT_EQ(cpu::use_choice_for_tests(name), runs) << name;
    if (runs) {
      EXPECT_EQ(cpu::name(cpu::forms().level), name);
      EXPECT_STREQ(cpu::forms().sha256_batch.name, cpu::forms_for(cpu::forms().level).sha256_batch.name);
    }
    ASSERT_TRUE(cpu::use_choice_for_tests(""));
    EXPECT_EQ(cpu::forms().level, before) << "the process's record is back";
  }
}

}  // namespace
}  // namespace cs
