#include "pkg/chaos/chaos.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/chaos/chaos_async.h"

namespace vt::chaos {
namespace {

class ChaosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeactivateScenario();
    SetEnabledForTest(false);
  }
  void TearDown() override {
    for (auto* k : keys_) unsetenv(k);
    DeactivateScenario();
    SetEnabledForTest(false);
  }
  void Set(const char* k, const char* v) {
    setenv(k, v, 1);
    keys_.push_back(k);
  }
  std::vector<const char*> keys_;
};

TEST_F(ChaosTest, OffMeansNoFaultEvenForUnknownNames) {
  EXPECT_FALSE(MaybeFault("not_a_fault"));
  EXPECT_FALSE(MaybeFault(FaultKafkaProduce));
}

TEST_F(ChaosTest, LoaderTable) {
  struct Case {
    const char* enabled;  // nullptr: unset
    const char* var;
    const char* value;
    std::string want_error;  // empty: loads
  } cases[] = {
      {" TRUE ", "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "1", ""},
      {"true", "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "0", ""},
      {"true", "VELLUMTIDE_CHAOS_FAULT_", "0.5", ""},
      {nullptr, "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "0",
       "found VELLUMTIDE_CHAOS_FAULT environment variable: "
       "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce=0, but faults are not enabled"},
      {"true", "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "1.5",
       "illegal value for VELLUMTIDE_CHAOS_FAULT environment variable fault percent: "
       "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce=1.5"},
      {"true", "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "abc",
       "illegal format for VELLUMTIDE_CHAOS_FAULT environment variable: strconv.ParseFloat: "
       "parsing \"abc\": invalid syntax"},
      {"true", "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "0.5=x",
       "illegal format for VELLUMTIDE_CHAOS_FAULT environment variable: "
       "VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce=0.5=x"},
      {"true", "VELLUMTIDE_CHAOS_FAULT_FAULT_KAFKA_PRODUCE", "1",
       "unknown fault name: FAULT_KAFKA_PRODUCE"},
  };
  for (const auto& c : cases) {
    TearDown();
    if (c.enabled) Set("VELLUMTIDE_CHAOS_FAULTS_ENABLED", c.enabled);
    Set(c.var, c.value);
    core::Error e = LoadChaosFromEnvironmentOrError(nullptr);
    if (c.want_error.empty()) {
      EXPECT_FALSE(e) << c.var << "=" << c.value << ": " << e.message();
      EXPECT_TRUE(Enabled());
    } else {
      ASSERT_TRUE(e) << c.var << "=" << c.value;
      EXPECT_EQ(e.message(), c.want_error);
    }
  }
}

TEST_F(ChaosTest, CertainFaultFailsOnlyItsName) {
  Set("VELLUMTIDE_CHAOS_FAULTS_ENABLED", "true");
  Set("VELLUMTIDE_CHAOS_FAULT_fault_kafka_produce", "1");
  ASSERT_FALSE(LoadChaosFromEnvironmentOrError(nullptr));
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Is(MaybeFault(FaultKafkaProduce), Error()));
    EXPECT_FALSE(MaybeFault(FaultBlobStorage));
  }
  EXPECT_EXIT(MaybeFault("no_such_fault"), ::testing::ExitedWithCode(2), "unknown fault: no_such");
}

TEST_F(ChaosTest, SeededRateAndWildcard) {
  SetEnabledForTest(true);
  auto s = std::make_shared<Scenario>();
  s->Faults[std::string(FaultBlobStorageRead)] = Fault{0.25, core::Duration(0)};
  s->Rng.emplace(42);
  ActivateScenario(s);
  int fails = 0;
  for (int i = 0; i < 4000; ++i) fails += MaybeFault(FaultBlobStorageRead) ? 1 : 0;
  EXPECT_GT(fails, 800);
  EXPECT_LT(fails, 1200);
  EXPECT_FALSE(MaybeFault(EmptyFault));

  auto all = std::make_shared<Scenario>();
  all->Faults[std::string(FaultAll)] = Fault{1, core::Duration(0)};
  ActivateScenario(all);
  EXPECT_TRUE(MaybeFault(EmptyFault));
  EXPECT_TRUE(MaybeFault(FaultFileCache));

  auto delayed = std::make_shared<Scenario>();
  delayed->Faults[std::string(FaultFileCache)] = Fault{0, std::chrono::milliseconds(100)};
  delayed->Rng.emplace(7);
  ActivateScenario(delayed);
  for (int i = 0; i < 50; ++i) {
    Decision d = Decide(FaultFileCache);
    EXPECT_FALSE(d.fail);
    EXPECT_LT(d.delay, std::chrono::milliseconds(100));
    EXPECT_GE(d.delay, core::Duration(0));
  }
}

TEST_F(ChaosTest, InvalidScenarioIsRefused) {
  Scenario s;
  s.Faults["fault_log_store"] = Fault{-0.1, core::Duration(0)};
  EXPECT_EQ(s.Validate().message(),
            "error validating fault(fault_log_store): FailurePercent must be >= 0.0f and <= 1.0f");
}

}  // namespace
}  // namespace vt::chaos

namespace vt::chaos {
namespace {

core::Task<void> FaultPoint(core::Clock* clock, core::Error* out, core::Event done) {
  core::Task<core::Error> fault = MaybeFaultAsync(FaultKafkaProduce, core::Context(), *clock);
  *out = co_await std::move(fault);
  done.Set();
}

core::Task<void> Other(core::Event ran) {
  ran.Set();
  co_return;
}

// A delayed fault point reached from a coroutine holds no thread: on an executor with one
// event-loop thread, a task started after the delayed one runs while it waits, and the delayed
// one ends once the stepped clock has passed its delay. Slept on the thread, the delay would
// have ended before the other task could start.
TEST(ChaosAsyncTest, DelayFromACoroutineHoldsNoThread) {
  auto scenario = std::make_shared<Scenario>();
  scenario->Faults[std::string(FaultKafkaProduce)] =
      Fault{.FailurePercent = 0, .DelayJitter = std::chrono::hours(1)};
  scenario->Rng.emplace(7);
  ActivateScenario(scenario);
  SetEnabledForTest(true);
  core::FakeClock clock;
  core::Executor ex(1, 1);
  core::Error err = core::Error("not run");
  core::Event fault_done;
  ex.Spawn(FaultPoint(&clock, &err, fault_done));
  core::Event other_ran;
  ex.Spawn(Other(other_ran));
  other_ran.WaitBlocking();
  EXPECT_FALSE(fault_done.IsSet());
  clock.Advance(std::chrono::hours(1));
  fault_done.WaitBlocking();
  EXPECT_FALSE(err) << err.message();
  ex.Shutdown();
  DeactivateScenario();
  SetEnabledForTest(false);
}

}  // namespace
}  // namespace vt::chaos
