#include "engine/memory_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/selection/proposers.h"
#include "engine/selection/sample_candidates.h"
#include "test/support/helpers.h"

#if defined(__linux__)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace cs {
namespace {

using test::iota;

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
const std::vector<std::uint8_t> kSeed(32, 7);

// Holds the limit at `bytes` for one test and restores the one read afterwards.
struct HeldLimit {
  explicit HeldLimit(std::uint64_t bytes) { memory::set_limit_for_tests(bytes); }
  ~HeldLimit() { memory::set_limit_for_tests(0); }
};

TEST(MemoryLimit, ResultsBeyondItAreRefusedBeforeAnyWorkAndThoseWithinAreMade) {
  const std::vector<std::uint16_t> balances(4, 32);
  const HeldLimit held(4000);  // 1,000 indices
  struct Case {
    const char* form;
    std::uint32_t count;
    bool refused;
  };
  for (const Case& c : {Case{"committee", 1000, false}, Case{"committee", 1001, true}, Case{"many slots", 1000, false},
                        Case{"many slots", 1001, true}}) {
    SCOPED_TRACE(std::string(c.form) + " of " + std::to_string(c.count));
    Result<std::vector<std::uint32_t>> got =
        std::string(c.form) == "committee"
            ? sample_candidates(c.count, kSeed, iota(4), balances, ByteCount::Two, 32, 1, 10)
            : compute_proposers(std::vector<std::uint8_t>(32 * c.count, 3), iota(4), balances, ByteCount::Two, 32, 1,
                                10);
    if (!c.refused) {
      ASSERT_TRUE(got.ok()) << got.error().reason;
      EXPECT_EQ(got.value().size(), c.count);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().status, Status::GenericFailure);
    EXPECT_EQ(got.error().reason, "Cannot allocate a result of " + std::to_string(c.count) + " indices");
  }
}

TEST(MemoryLimit, TheLimitReadIsAtMostThePhysicalMemoryAndComesBack) {
  const std::uint64_t read = memory::process_limit();
  EXPECT_GT(read, std::uint64_t{64} << 20);
  {
    const HeldLimit held(12345);
    EXPECT_EQ(memory::process_limit(), 12345u);
    EXPECT_TRUE(memory::within_limit(12345));
    EXPECT_FALSE(memory::within_limit(12346));
  }
  EXPECT_EQ(memory::process_limit(), read);
}

// A cgroup tree in a temporary folder: limit files where a test writes them.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("cs-cgroup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string v2() const { return (root_ / "v2").string(); }
  std::string v1() const { return (root_ / "v1").string(); }
  std::filesystem::path root_;
};

TEST_F(CgroupTree, V2TakesTheLeastLimitOfTheCgroupAndItsParents) {
  write("v2/memory.max", "max\n");
  write("v2/a/memory.max", "3000000000\n");
  write("v2/a/b/memory.max", "max\n");
  write("v2/a/b/c/memory.max", "5000000000\n");
  EXPECT_EQ(memory::cgroup_limit("0::/a/b/c\n", v2(), v1()), 3000000000u);
  EXPECT_EQ(memory::cgroup_limit("0::/a/b\n", v2(), v1()), 3000000000u);
  // Unlimited everywhere, a root-only namespace, a path the mount does not have, no v2 line.
  write("v2/z/memory.max", "max\n");
  EXPECT_EQ(memory::cgroup_limit("0::/z\n", v2(), v1()), kNone);
  EXPECT_EQ(memory::cgroup_limit("0::/\n", v2(), v1()), kNone);
  EXPECT_EQ(memory::cgroup_limit("0::/nowhere/x\n", v2(), v1()), kNone);
  EXPECT_EQ(memory::cgroup_limit("", v2(), v1()), kNone);
}

TEST_F(CgroupTree, V1ReadsTheMemoryControllersLineOnly) {
  write("v1/memory.limit_in_bytes", "9223372036854771712\n");
  write("v1/docker/abc/memory.limit_in_bytes", "2147483648\n");
  write("v1/cpu/memory.limit_in_bytes", "1000\n");  // not the memory controller's path
  const std::string proc = "12:pids:/cpu\n4:cpuset,memory:/docker/abc\n1:name=systemd:/\n0::/\n";
  EXPECT_EQ(memory::cgroup_limit(proc, v2(), v1()), 2147483648u);
  EXPECT_EQ(memory::cgroup_limit("4:memory:/\n", v2(), v1()), 9223372036854771712u);
  // Garbage in a limit file is no limit; a hybrid host's v2 line with v1 limits counts both.
  write("v1/bad/memory.limit_in_bytes", "-1\n");
  EXPECT_EQ(memory::cgroup_limit("4:memory:/bad\n", v2(), v1()), 9223372036854771712u);
  write("v2/memory.max", "1000000\n");
  EXPECT_EQ(memory::cgroup_limit(proc, v2(), v1()), 1000000u);
}

#if defined(__linux__)
// The address-space limit, read in a process that sets it before its first read.
[[noreturn]] void report_limit_under_rlimit_as() {
  const rlimit limit{rlim_t{3} << 30, rlim_t{3} << 30};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  std::fprintf(stderr, "limit=%llu\n", static_cast<unsigned long long>(memory::process_limit()));
  std::_Exit(memory::process_limit() <= (std::uint64_t{3} << 30) ? 0 : 1);
}

TEST(MemoryLimitDeathTest, TheAddressSpaceLimitBounds) {
  // A threadsafe death test runs the program again, which qemu-user cannot, and the emulator
  // keeps its own address-space limits.
  if (std::getenv("CS_TEST_EMULATED") != nullptr) GTEST_SKIP() << "address-space limits are not emulated";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(report_limit_under_rlimit_as(), ::testing::ExitedWithCode(0), "limit=");
}
#endif

}  // namespace
}  // namespace cs
