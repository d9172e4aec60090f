/*
 * Drives the log-based metrics registry end to end: updates go in through scopes, a fake clock
 * moves one interval forward, and the captured log lines are checked. Updates pass through the
 * registry's queue to its loop on another thread, so a test reads the log only after waiting for
 * the write-out count to rise. The cases cover aggregation, clashes between metric kinds, the line
 * limit per group, a full queue and shutdown. The last test needs no clock and checks how a
 * multi-member client joins errors and tags.
 */
#include "pkg/instrumentation/cheap_metrics.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/instrumentation/test_util.h"

namespace vt::instrumentation {
namespace {

using namespace std::chrono_literals;
using logging::StringAttr;
using testing::CaptureWriter;

class CheapMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // KindCollisions provokes invariant violations on purpose and reads them back as log lines, so
    // they must not panic here.
    logging::SetPanicOnInvariantForTesting(false);
    log_ = std::make_shared<CaptureWriter>();
    CheapMetricsRegistryOptions o;
    // Must match the step in Tick(), which advances the clock by exactly one interval.
    o.TickInterval = 60s;
    o.MaxLogsPerGroupPerTick = 1000;
    o.clock = &clock_;
    reg_ = NewCheapMetricsRegistry(o);
    scope_ = reg_->NewScope(TagSet());
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  // Ending the shutdown context is what makes a started loop write out once more and stop.
  void TearDown() override { cancel_(); }
  void Start() { ASSERT_FALSE(reg_->Start(ctx_, logging::Logger(testing::CaptureLogger(log_)))); }
  // Advances one interval and waits for its write-out.
  void Tick() {
    // Read before the clock moves. Read afterwards, the count might already include this
    // write-out, and the wait would then be for one that no clock step triggers.
    uint64_t want = reg_->TicksDone() + 1;
    clock_.Advance(60s);
    // A fatal assertion in a helper returns from the helper only, so after a timeout the calling
    // test still runs on.
    ASSERT_TRUE(reg_->WaitTicksDone(want, 10s));
  }
  std::vector<std::string> MetricLines() { return log_->Matching("\"msg\":\"cheap_metric\""); }
  static TagSet Tags(std::vector<logging::Attr> a) { return types::NewTagSet(std::move(a)); }
  static bool Has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
  }

  // The registry keeps a pointer to this clock. Members are destroyed in reverse order, so
  // declaring it first keeps it alive until reg_ and scope_ are released.
  core::FakeClock clock_;
  std::shared_ptr<CaptureWriter> log_;
  std::shared_ptr<CheapMetricsLogRegistry> reg_;
  CheapMetricsScopePtr scope_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

TEST_F(CheapMetricsTest, CountersGaugesAndLatenciesAggregatePerInterval) {
  Start();
  auto tagged = scope_->With({StringAttr("svc", "a")});
  // Three updates of 2 under the same key add up to the count of 6 expected below.
  for (int i = 0; i < 3; i++) tagged->IncCounter("c", Tags({StringAttr("t", "1")}), 2);
  scope_->SetGauge("g", TagSet(), 1);
  // A gauge keeps the last value set, so the line shows 5 and not 6.
  scope_->SetGauge("g", TagSet(), 5);
  // Latencies are written in seconds: 1.5 and 0.5 give min 0.5, max 1.5, sum 2, count 2 and avg 2
  // / 2 = 1.
  scope_->Latency("lat", TagSet(), 1500ms, nullptr);
  scope_->Latency("lat", TagSet(), 500ms, nullptr);
  Tick();
  auto lines = MetricLines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(log_->Lines());
  std::string all;
  for (const auto& l : lines) {
    EXPECT_TRUE(Has(l, "\"level\":\"DEBUG+3\"")) << l;
    all += l + "\n";
  }
  // The scope tag svc appears twice, once beside the metric name and once inside the value, while
  // the call tag t appears only inside the value.
  EXPECT_TRUE(
      Has(all,
          "\"svc\":\"a\",\"metric_name\":\"c\",\"value\":{\"svc\":\"a\",\"t\":\"1\",\"count\":6}}"))
      << all;
  EXPECT_TRUE(Has(all, "\"metric_name\":\"g\",\"value\":{\"value\":5}}")) << all;
  EXPECT_TRUE(Has(all,
                  "\"metric_name\":\"lat\",\"value\":{\"min\":0.5,\"max\":1.5,\"sum\":2,\"count\":"
                  "2,\"avg\":1}}"))
      << all;

  // The next interval has no calls: no lines.
  log_->Clear();
  Tick();
  EXPECT_TRUE(MetricLines().empty());
}

TEST_F(CheapMetricsTest, NamesOfAnyLengthSurviveTheQueue) {
  Start();
  const std::string long_name(100, 'n');
  // Exactly kInlineName bytes, the longest name that fits in the queue slot; the 100-byte name has
  // to take the separately allocated path.
  const std::string edge(CheapMetricsLogRegistry::kInlineName, 'e');
  scope_->IncCounter(long_name, TagSet(), 2);
  scope_->SetGauge(edge, TagSet(), -1.5);
  scope_->IncCounter("", TagSet(), 1);
  Tick();
  std::string all;
  for (const auto& l : MetricLines()) all += l + "\n";
  EXPECT_TRUE(Has(all, "\"metric_name\":\"" + long_name + "\",\"value\":{\"count\":2}}")) << all;
  EXPECT_TRUE(Has(all, "\"metric_name\":\"" + edge + "\",\"value\":{\"value\":-1.5}}")) << all;
  EXPECT_TRUE(Has(all, "\"metric_name\":\"\",\"value\":{\"count\":1}}")) << all;
}

TEST_F(CheapMetricsTest, CheapFormsShareOneCompositeAndTagsRepeat) {
  Start();
  // Unlike the plain forms in KindCollisions, the two Cheap forms merge under one name: 2 and 4
  // give sum 6, count 2, avg 3.
  scope_->LatencyCheap("d", 2s, nullptr);
  scope_->DistributionCheap("d", 4, nullptr);
  scope_->Distribution("dist", Tags({StringAttr("k", "v")}), 3, nullptr);
  Tick();
  std::string all;
  for (const auto& l : MetricLines()) all += l + "\n";
  EXPECT_TRUE(
      Has(all,
          "\"metric_name\":\"d\",\"value\":{\"min\":2,\"max\":4,\"sum\":6,\"count\":2,\"avg\":3}}"))
      << all;
  // The metric tags appear three times in a composite.
  EXPECT_TRUE(Has(all,
                  "\"value\":{\"k\":\"v\",\"k\":\"v\",\"min\":3,\"k\":\"v\",\"max\":3,\"sum\":3,"
                  "\"count\":1,\"avg\":3}}"))
      << all;
}

TEST_F(CheapMetricsTest, KindCollisions) {
  Start();
  scope_->Latency("x", TagSet(), 1s, nullptr);
  scope_->Distribution("x", TagSet(), 1, nullptr);  // counter, min and max each collide
  scope_->IncCounter("y", TagSet(), 7);
  scope_->Latency("y", TagSet(), 1s, nullptr);  // the counter collides; min and max are stranded
  Tick();
  // Three collisions come from x (counter, min, max) and one from y (counter).
  EXPECT_EQ(log_->Matching("parent_metric_type collision").size(), 4u);
  EXPECT_EQ(log_->Matching("unexpected parentMetricType - expected:duration, got:distr").size(),
            3u);
  auto composite = log_->Matching(
      "\"msg\":\"[non-paging invariant violation] error constructing composite metric\"");
  ASSERT_EQ(composite.size(), 2u);
  EXPECT_TRUE(
      Has(composite[0],
          "error constructing composite metric (y): invalid number of metrics, expected:3 got:2"))
      << composite[0];
  auto lines = MetricLines();
  ASSERT_EQ(lines.size(), 2u);
  std::string all = lines[0] + lines[1];
  // Both calls on x carried the value 1, so a count of 1 shows that the colliding distribution was
  // refused and not merged.
  EXPECT_TRUE(
      Has(all,
          "\"metric_name\":\"x\",\"value\":{\"min\":1,\"max\":1,\"sum\":1,\"count\":1,\"avg\":1}}"))
      << all;
  EXPECT_TRUE(Has(all, "\"metric_name\":\"y\",\"value\":{\"count\":7}}")) << all;
}

TEST_F(CheapMetricsTest, LargeGroupsAreCombinedIntoOneLine) {
  Start();
  // One entry more than MaxLogsPerGroupPerTick, which switches the group from a line per entry to
  // a single line holding an array.
  for (int i = 0; i < 1001; i++)
    scope_->IncCounter("many", Tags({StringAttr("i", std::to_string(i))}), 1);
  Tick();
  auto lines = MetricLines();
  // All 1001 entries share name and scope but not metric-tag hashes; they form one group only
  // where the order keeps them together, so count the objects rather than assume one line.
  size_t objects = 0;
  for (const auto& l : lines) {
    size_t pos = 0;
    while ((pos = l.find("\"count\":1", pos)) != std::string::npos) {
      objects++;
      pos++;
    }
  }
  EXPECT_EQ(objects, 1001u);
  // Keys sort by metric hash before name, but nothing else was recorded in this interval, so no
  // foreign key can split the group.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], "\"metric_name\":\"many\",\"value\":[{")) << lines[0].substr(0, 200);

  log_->Clear();
  for (int i = 0; i < 1000; i++)
    scope_->IncCounter("some", Tags({StringAttr("i", std::to_string(i))}), 1);
  Tick();
  // Exactly at the limit, each entry still gets its own line.
  EXPECT_EQ(MetricLines().size(), 1000u);
}

TEST_F(CheapMetricsTest, ForwardedMetricsAreMarkedInPerEntryLines) {
  Start();
  scope_->IncCounter("fwd", Tags({logging::BoolAttr("__vl_forward", true)}), 1);
  Tick();
  auto lines = MetricLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], "\"count\":1},\"__vl_silent\":true,\"__vl_important\":true"))
      << lines[0];
}

TEST_F(CheapMetricsTest, DefaultLevelKeepsLinesOutOfTheLocalOutput) {
  auto info_log = std::make_shared<CaptureWriter>();
  // Starts the registry directly because the Start() helper would attach the fixture's log_. The
  // lines are written at DEBUG+3, below this logger's info level.
  ASSERT_FALSE(
      reg_->Start(ctx_, logging::Logger(testing::CaptureLogger(info_log, logging::LevelInfo))));
  scope_->IncCounter("c", TagSet(), 1);
  Tick();
  EXPECT_TRUE(info_log->Matching("cheap_metric").empty());
}

TEST_F(CheapMetricsTest, RecordsBeforeStartWaitAndFullQueueDrops) {
  // Nothing drains the queue before Start(), so it fills at 2^19 = 524288 updates and the last
  // 1000 are dropped; the count below is therefore the capacity.
  for (size_t i = 0; i < kCheapMetricsQueueCapacity + 1000; i++) scope_->IncCounterCheap("q", 1);
  Start();
  Tick();
  auto lines = MetricLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], "\"count\":" + std::to_string(kCheapMetricsQueueCapacity))) << lines[0];
  EXPECT_EQ(log_->Matching("discarded some metrics because buffer was full").size(), 1u);
  Tick();
  // The log was not cleared, so a total still at 1 means the second interval, which had no drops,
  // added no further warning.
  EXPECT_EQ(log_->Matching("discarded some metrics because buffer was full").size(), 1u);
}

TEST_F(CheapMetricsTest, StartTwiceAndShutdownWritesOnceMore) {
  Start();
  EXPECT_EQ(reg_->Start(ctx_, logging::Logger()).message(), "cannot start registry twice");
  scope_->IncCounter("last", TagSet(), 3);
  // The clock never advances in this test; the awaited write-out comes from the cancellation
  // alone.
  uint64_t want = reg_->TicksDone() + 1;
  cancel_();
  ASSERT_TRUE(reg_->WaitTicksDone(want, 10s));
  EXPECT_EQ(log_->Matching("Cheap metrics registry ticking once then closing.").size(), 1u);
  auto lines = MetricLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], "\"metric_name\":\"last\",\"value\":{\"count\":3}}"));
}

TEST(MultiCheapMetricsClientTest, StartJoinsErrorsInOrderAndTagsMerge) {
  auto r1 = NewDefaultLogsMetricsRegistry();
  auto r2 = NewDefaultLogsMetricsRegistry();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  MultiCheapMetricsClient multi({r1->NewScope(types::NewTagSet({StringAttr("a", "1")})),
                                 r2->NewScope(types::NewTagSet({StringAttr("b", "2")}))});
  EXPECT_FALSE(multi.Start(ctx, logging::NewNoopLogger()));
  core::Error twice = multi.Start(ctx, logging::NewNoopLogger());
  // Each member has its own registry, so the first Start succeeds on both and the second fails on
  // both, giving one message per member joined by a newline.
  EXPECT_EQ(twice.message(), "cannot start registry twice\ncannot start registry twice");
  EXPECT_EQ(multi.Tags().DatadogTags(), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(multi.WithoutTags()->Tags().Tags().empty());
  // Ends the context both registries were started with, so that their loops stop.
  cancel();
}

}  // namespace
}  // namespace vt::instrumentation
