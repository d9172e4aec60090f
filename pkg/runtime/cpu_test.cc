/*
 * Checks the CPU count decision against control-group trees written to a temporary directory, then
 * against the real process, and finally the stored memory knobs. The fixture passes its own root
 * and cgroup text, so those cases do not depend on the machine's quota. Tests that change
 * process-wide values have to put them back or run in a child process.
 */
#include "pkg/runtime/cpu.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pkg/runtime/knobs.h"

namespace vt::runtime {
namespace {

namespace fs = std::filesystem;

class CgroupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps the trees of different cases apart; SetUp still clears
    // whatever an aborted run left there.
    root_ = fs::temp_directory_path() /
            ("vt_cgroup_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string root() const { return root_.string(); }
  fs::path root_;
};

TEST_F(CgroupFixture, V2CPUMax) {
  Write("kubepods/pod1/cpu.max", "250000 100000\n");
  // 250000 / 100000 is 2.5 CPUs; the trailing newline of the cgroup text is eaten by getline.
  EXPECT_DOUBLE_EQ(*CgroupCPUQuota("0::/kubepods/pod1\n", root()), 2.5);
  auto d = ComputeMaxProcs(nullptr, "0::/kubepods/pod1\n", root());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->procs, 2);  // rounded down
}

TEST_F(CgroupFixture, V2SmallestLimitAlongTheHierarchyAndMax) {
  Write("cpu.max", "max 100000\n");
  Write("a/cpu.max", "100000 100000\n");
  Write("a/b/cpu.max", "max 100000\n");
  // Only the middle level sets a number, so a/b inherits 1.0 from a, while the root alone has no
  // limit.
  EXPECT_DOUBLE_EQ(*CgroupCPUQuota("0::/a/b\n", root()), 1.0);
  EXPECT_FALSE(CgroupCPUQuota("0::/\n", root()).has_value());
}

TEST_F(CgroupFixture, V2NamespacedPathNotVisibleUsesRoot) {
  Write("cpu.max", "50000 100000\n");
  // No directory matches the path, so the climb ends at the mount, whose 50000 / 100000 applies.
  EXPECT_DOUBLE_EQ(*CgroupCPUQuota("0::/not/visible\n", root()), 0.5);
  EXPECT_EQ(ComputeMaxProcs(nullptr, "0::/not/visible\n", root())->procs, 1);  // at least 1
}

TEST_F(CgroupFixture, V1CfsQuota) {
  Write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n");
  Write("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  // The memory line names no cpu controller and is passed over. For the second line the "/cpu"
  // mount is absent, so "/cpu,cpuacct" supplies 400000 / 100000.
  const std::string cgroup = "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n";
  EXPECT_DOUBLE_EQ(*CgroupCPUQuota(cgroup, root()), 4.0);
  Write("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  EXPECT_FALSE(CgroupCPUQuota(cgroup, root()).has_value());
}

TEST_F(CgroupFixture, NoQuotaFallsBackToHardwareThreads) {
  auto d = ComputeMaxProcs(nullptr, "", root());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->procs, HardwareThreads());
}

TEST_F(CgroupFixture, OverrideWinsAndBadOverrideFails) {
  Write("cpu.max", "100000 100000\n");
  EXPECT_EQ(ComputeMaxProcs("7", "0::/\n", root())->procs, 7);
  // The first two parse but are not positive; "abc" has no digits and "1.5" leaves text after the
  // 1.
  for (const char* bad : {"0", "-2", "abc", "1.5"}) {
    EXPECT_FALSE(ComputeMaxProcs(bad, "0::/\n", root()).ok()) << bad;
  }
}

TEST(AdjustMaxProcsTest, BadOverrideStopsTheProcess) {
  // The statement runs in a child process, so neither the exit nor the changed variable reaches
  // the other tests.
  EXPECT_EXIT(
      {
        setenv(kMaxProcsEnv, "zero", 1);
        AdjustMaxProcsOrStop();
      },
      ::testing::ExitedWithCode(2), "error setting max procs: invalid GOMAXPROCS value");
}

TEST(AdjustMaxProcsTest, AppliesToThisProcess) {
  setenv(kMaxProcsEnv, "3", 1);
  auto d = AdjustMaxProcs();
  unsetenv(kMaxProcsEnv);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(NumVCPU(), 3);
  // With the variable gone the count comes from the actual machine, so only the lower bound can be
  // asserted.
  ASSERT_TRUE(AdjustMaxProcs().ok());
  EXPECT_GE(NumVCPU(), 1);
}

TEST(NumVCPUTest, SetAndRead) {
  int before = NumVCPU();
  EXPECT_GE(before, 1);
  SetMaxProcs(3);
  EXPECT_EQ(NumVCPU(), 3);
  SetMaxProcs(0);
  EXPECT_EQ(NumVCPU(), 1);
  // Restores the process-wide count for the tests that follow.
  SetMaxProcs(before);
}

TEST(KnobsTest, AcceptedAndKept) {
  int prev = SetGCPercent(50);
  EXPECT_EQ(GCPercent(), 50);
  // The restoring call doubles as a check that the setter returns the value it replaces.
  EXPECT_EQ(SetGCPercent(prev), 50);
  int64_t prev_limit = SetMemoryLimit(1 << 30);
  EXPECT_EQ(MemoryLimit(), 1 << 30);
  SetMemoryLimit(prev_limit);
}

}  // namespace
}  // namespace vt::runtime
