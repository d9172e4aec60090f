/*
 * Drives the emitter with a fake clock and reads the results back from the text that a real
 * Prometheus client exposes. Time moves only through Advance, so the number of ticks and the
 * reported age are exact.
 */
#include "pkg/instrumentation/uptime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/instrumentation/test_util.h"

namespace vt::instrumentation {
namespace {

using namespace std::chrono_literals;

class UptimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prom_ = NewPrometheusMetricsClient(logging::DefaultLogger());
    scope_ = std::make_unique<Scope>(logging::NewNoopLogger(), prom_,
                                     NewDefaultLogsMetricsRegistry()->NewScope(TagSet()));
  }
  // The first test relies on -1 for a series that has not been emitted yet.
  double Value(const std::string& series) {
    return testing::SampleValue(testing::ExposeOnly(*prom_->Registry(), "vellumtide_"), series);
  }
  core::FakeClock clock_;
  std::shared_ptr<const PrometheusMetricsClient> prom_;
  std::unique_ptr<Scope> scope_;
};

TEST_F(UptimeTest, StartsAndTicksUntilTheContextEnds) {
  auto commit = clock_.WallNow() - 2h;
  auto e = std::make_shared<ServerUptimeEmitter>(*scope_, "abc123", commit, clock_);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  e->Run(ctx, 15s);
  EXPECT_EQ(Value("vellumtide_server_starting"), 1);
  EXPECT_EQ(Value("vellumtide_server_tick_running"), -1);  // nothing before the first tick
  // Ticks fall at 15, 30, 45 and 60 s; the last second reaches no further one.
  clock_.Advance(61s);
  EXPECT_EQ(Value("vellumtide_server_tick_running"), 4);
  EXPECT_EQ(Value("vellumtide_container_running{git_commit=\"abc123\"}"), 1);
  // The age is taken at the last tick, at 60 s and not at 61 s: 7,200,000 + 60,000 = 7,260,000 ms.
  EXPECT_EQ(Value("vellumtide_build_age_unix_ms"), (2h + 60s) / 1ms);
  cancel();
  clock_.Advance(60s);
  EXPECT_EQ(Value("vellumtide_server_tick_running"), 4);
  // Ending the context must also remove the timer that the last tick armed, not just silence it.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(Value("vellumtide_server_starting"), 1);
}

TEST_F(UptimeTest, MissingCommitTimeSaturates) {
  auto e = std::make_shared<ServerUptimeEmitter>(*scope_, "", std::nullopt, clock_);
  e->Run(core::Context::Background(), 15s);
  clock_.Advance(15s);
  // The largest int64 nanosecond count, 9223372036854775807, divided by 1,000,000 with the
  // remainder dropped.
  EXPECT_EQ(Value("vellumtide_build_age_unix_ms"), 9223372036854.0);
  EXPECT_EQ(ServerUptimeEmitter::BuildAgeMillis(std::nullopt, clock_.WallNow()), 9223372036854.0);
}

TEST_F(UptimeTest, OwnTagsReachThePlainFormsOnly) {
  Scope tagged = scope_->WithMetricTags({logging::StringAttr("env", "e")});
  auto e = std::make_shared<ServerUptimeEmitter>(tagged, "c", clock_.WallNow(), clock_);
  e->Run(core::Context::Background(), 1s);
  clock_.Advance(1s);
  // The start counter goes through IncCounterRaw and shows up without env, while the tick metrics
  // carry the scope's tag next to their own.
  EXPECT_EQ(Value("vellumtide_server_starting"), 1);
  EXPECT_EQ(Value("vellumtide_server_tick_running{env=\"e\"}"), 1);
  EXPECT_EQ(Value("vellumtide_container_running{env=\"e\",git_commit=\"c\"}"), 1);
}

}  // namespace
}  // namespace vt::instrumentation
