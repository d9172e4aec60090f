#include "pkg/profiling/cpu_sampler.h"

#include <gtest/gtest.h>

namespace vt::profiling {
namespace {

instrumentation::Scope TestScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

TEST(CPUSamplerTest, AggregateLineIsRead) {
  // Per-CPU lines follow the aggregate one; only the aggregate counts.
  std::string a = "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 0 0 0 0 0 0 0\n";
  std::string b = "cpu  130 0 120 850 0 0 0 0 0 0\ncpu0 999 0 999 0 0 0 0 0 0 0\n";
  auto busy = BusyPercent(a, b);
  ASSERT_TRUE(busy.has_value());
  EXPECT_DOUBLE_EQ(*busy, 50.0);
  EXPECT_FALSE(BusyPercent("cpu0 1 2 3 4\n", b).has_value());
  EXPECT_FALSE(BusyPercent(a, a).has_value());
  EXPECT_FALSE(BusyPercent("garbage", b).has_value());
}

TEST(CPUSamplerTest, RuntimeSamplesAndAverages) {
  cpuSampler s(TestScope(), 4);
  EXPECT_EQ(s.GetAvg().OperatingSystem, 0u);
  EXPECT_EQ(s.GetAvg().RuntimeMetrics, 0u);
  s.AddRuntimeSample({1, 0, 0, 10});
  EXPECT_EQ(s.GetAvg().RuntimeMetrics, 0u);  // the first sample only stores readings
  s.AddRuntimeSample({1, 0, 0, 10});         // unchanged total and no utilisation yet
  EXPECT_EQ(s.GetAvg().RuntimeMetrics, 0u);
  s.AddRuntimeSample({2.22, 0, 0, 20});  // 12.2 %
  s.AddRuntimeSample({2.22, 0, 0, 20});  // repeats 12.2 %
  EXPECT_EQ(s.GetAvg().RuntimeMetrics, 12u);
  std::string a = "cpu  0 0 0 1000 0 0 0 0\n";
  std::string b = "cpu  379 0 0 1621 0 0 0 0\n";  // 37.9 %
  s.AddOperatingSystemSample(a, b);
  EXPECT_EQ(s.GetAvg().OperatingSystem, 37u);
}

TEST(CPUSamplerTest, OnlyTheLastThousandSamplesCount) {
  // A first utilisation large enough to show in whole percent after a thousand more samples:
  // 10000 % kept among 1001 values would still average 9 %.
  cpuSampler s(TestScope(), 1);
  s.AddRuntimeSample({0, 0, 0, 0});
  s.AddRuntimeSample({100, 0, 0, 1});  // 10000 %
  for (int i = 2; i < 1001; ++i) s.AddRuntimeSample({100, 0, 0, static_cast<double>(i)});
  EXPECT_EQ(s.GetAvg().RuntimeMetrics, 10u);  // 999 samples of 0 % beside it
  s.AddRuntimeSample({100, 0, 0, 1001});      // the 1001st pushes the first out
  EXPECT_EQ(s.GetAvg().RuntimeMetrics, 0u);
}

TEST(CPUSamplerTest, RuntimeSwitches) {
  SetupRuntime(true, 10, true, -5);
  EXPECT_EQ(MutexProfileFraction(), 10);
  EXPECT_EQ(BlockProfileRate(), -5);
  SetupRuntime(true, -1, false, 7);
  EXPECT_EQ(MutexProfileFraction(), 10);
  EXPECT_EQ(BlockProfileRate(), -5);
}

}  // namespace
}  // namespace vt::profiling
