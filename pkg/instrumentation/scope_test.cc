/*
 * Tests how a root scope and its metrics clients are put together from the Prometheus, Datadog and
 * log forwarding switches, and what the finished scope passes on. The fixture points the process
 * default logger at an in-memory capture and the Datadog settings at a local UDP listener. Tests
 * then build a client or scope, drive it, and read the result back as captured log lines,
 * exposition text or tag lists. Environment and default logger are process-wide state, so a test
 * that builds a Prometheus client from switches installs the capturing logger again before it
 * ends.
 */
#include "pkg/instrumentation/scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/datadog_client.h"
#include "pkg/instrumentation/dogstatsd/udp_listener_test_util.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/xerrors/invariant.h"

namespace vt::instrumentation {
namespace {

using namespace std::chrono_literals;
using logging::StringAttr;
using testing::CaptureWriter;

// Stands in for a real HTTP mux: handlers are kept by path, so a test can call one directly
// without a server. Registering a path twice keeps the later handler.
class MapMux : public HandlerMux {
 public:
  void Handle(const std::string& path, std::function<prom::ExpositionResponse()> h) override {
    routes[path] = std::move(h);
  }
  std::map<std::string, std::function<prom::ExpositionResponse()>> routes;
};

// Installs a capturing default logger for the test and restores a plain one afterwards.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root scope test raises invariant violations on purpose and has to carry on afterwards to
    // read their counts.
    logging::SetPanicOnInvariantForTesting(false);
    log_ = std::make_shared<CaptureWriter>();
    logging::ConfigureDefaultLoggerWithHandler(
        logging::NewJSONHandler(log_, logging::JSONHandlerOptions{logging::LevelDebug}));
    unsetenv("AWS_REGION");
    setenv("DD_AGENT_HOST", "127.0.0.1", 1);
    // The listener is a fixture member, so it is constructed before SetUp runs and its port is
    // already known here.
    setenv("DD_DOGSTATSD_PORT", std::to_string(statsd_.port()).c_str(), 1);
  }
  void TearDown() override {
    // The listener is destroyed with the fixture; variables left behind would point later tests at
    // a port nobody owns.
    unsetenv("DD_AGENT_HOST");
    unsetenv("DD_DOGSTATSD_PORT");
  }
  std::shared_ptr<CaptureWriter> log_;
  dogstatsd::testing::UDPListener statsd_;
};

// Decides by exclusion: whatever is neither the Prometheus scope nor the combined one counts as
// log-based, a null pointer included.
bool IsLogBased(const CheapMetricsScopePtr& c) {
  return dynamic_cast<const PrometheusMetricsCheapClient*>(c.get()) == nullptr &&
         dynamic_cast<const MultiCheapMetricsClient*>(c.get()) == nullptr;
}

TEST_F(ScopeTest, ClientCombinations) {
  struct Case {
    bool prom, dd, fwd;
    const char* client;    // "noop", "prom", "dd", "multi"
    // Forwarding matters only in the row with Prometheus on and Datadog off, where it raises the
    // count from 1 to 2. With both on the count is 2 either way, and without Prometheus the
    // log-based scope stands alone.
    size_t cheap_members;  // 0: a log-based scope alone
  } cases[] = {
      {false, false, false, "noop", 0}, {false, false, true, "noop", 0},
      {true, false, false, "prom", 1},  {true, false, true, "prom", 2},
      {false, true, false, "dd", 0},    {false, true, true, "dd", 0},
      {true, true, false, "multi", 2},  {true, true, true, "multi", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.prom << c.dd << c.fwd);
    log_->Clear();
    // Repeated for each case because a preceding Prometheus case moves the default logger to
    // standard output, and the next case would then capture nothing.
    logging::ConfigureDefaultLoggerWithHandler(
        logging::NewJSONHandler(log_, logging::JSONHandlerOptions{logging::LevelDebug}));
    // The argument order is Prometheus, forwarding, Datadog, which differs from the field order of
    // Case; swapping the last two would still compile.
    auto r = NewMetricsClientFromConfig(logging::DefaultLogger(), c.prom, c.fwd, c.dd);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Identifies the client by its concrete type; "?" matches no expected name, so an unknown type
    // fails the comparison below.
    std::string kind = dynamic_cast<const NoopMetrics*>(r->client.get())               ? "noop"
                       : dynamic_cast<const PrometheusMetricsClient*>(r->client.get()) ? "prom"
                       : dynamic_cast<const DatadogMetricsClient*>(r->client.get())    ? "dd"
                       : dynamic_cast<const MultiMetricsClient*>(r->client.get())      ? "multi"
                                                                                       : "?";
    EXPECT_EQ(kind, c.client);
    EXPECT_EQ(r->prometheus.Exists(), c.prom);
    if (c.cheap_members == 0) {
      EXPECT_TRUE(IsLogBased(r->cheap));
    } else {
      auto* multi = dynamic_cast<const MultiCheapMetricsClient*>(r->cheap.get());
      // ASSERT macros return from the test, which keeps the lines below from using a null pointer
      // or a missing member.
      ASSERT_NE(multi, nullptr);
      ASSERT_EQ(multi->members().size(), c.cheap_members);
      EXPECT_NE(dynamic_cast<const PrometheusMetricsCheapClient*>(multi->members()[0].get()),
                nullptr);
      if (c.cheap_members == 2) {
        EXPECT_TRUE(IsLogBased(multi->members()[1]));
      }
    }
    // Forwarding alone still counts as no metrics: the case with only fwd set expects this line
    // once as well.
    EXPECT_EQ(log_->Matching("Using no-op metrics client").size(), !c.prom && !c.dd ? 1u : 0u);
    // With Prometheus on, the default logger was reinstalled on standard output before it.
    if (!c.prom) {
      EXPECT_EQ(log_->Matching("enabling datadog metrics client").size(), c.dd ? 1u : 0u);
    }
  }
  // The process default logger may have been replaced by the Prometheus set-up.
  logging::ConfigureDefaultLoggerWithHandler(
      logging::NewJSONHandler(log_, logging::JSONHandlerOptions{logging::LevelDebug}));
}

TEST_F(ScopeTest, RootScopeMountsMetricsAndCountsInvariants) {
  auto root = NewScopeFromConfig(logging::DefaultLogger(), true, false, false);
  ASSERT_TRUE(root.ok());
  MapMux mux;
  root->RegisterHandlers(mux);
  ASSERT_EQ(mux.routes.count("/metrics"), 1u);
  prom::ExpositionResponse resp = mux.routes["/metrics"]();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(testing::SampleValue(resp.body, "vellumtide_prometheus_enabled"), 1);
  // SampleValue gives -1 for an absent series, so 0 proves that the paging series is exposed
  // before any violation. The non-paging series must not exist yet.
  EXPECT_EQ(testing::SampleValue(resp.body, "vellumtide_invariant_count{paging=\"true\"}"), 0);
  EXPECT_EQ(resp.body.find("paging=\"false\""), std::string::npos);
  // Another presence check: an absent series would read as -1 and fail.
  EXPECT_GE(testing::SampleValue(resp.body, "process_resident_memory_bytes"), 0);
  EXPECT_GE(testing::SampleValue(resp.body, "runtime_threads"), 1);

  // The reinstalled default logger counts error lines only.
  logging::Logger def(logging::DefaultLogger());
  // Three lines are logged and the count below is 1, so neither the warning nor the line at level
  // 9 may be counted.
  def.Error(core::Context::Background(), "e1");
  def.Warn(core::Context::Background(), "w");
  def.Log(core::Context::Background(), 9, "nine");
  resp = mux.routes["/metrics"]();
  EXPECT_EQ(testing::SampleValue(resp.body, "vellumtide_error_count"), 1);

  // A violation raised anywhere in the process is counted on this client, by its paging tag.
  (void)xerrors::NewInvariantViolation(core::Error("broken"));
  (void)xerrors::NewNonPagingInvariantViolation(core::Error("odd"));
  (void)xerrors::NewInvariantViolation(core::Error("broken again"));
  resp = mux.routes["/metrics"]();
  // Of the three violations two are paging, giving 2 and 1. The second series first appears with
  // the non-paging violation.
  EXPECT_EQ(testing::SampleValue(resp.body, "vellumtide_invariant_count{paging=\"true\"}"), 2);
  EXPECT_EQ(testing::SampleValue(resp.body, "vellumtide_invariant_count{paging=\"false\"}"), 1);

  // With all switches off there is nothing to expose, so no route may be mounted.
  auto noop = NewScopeFromConfig(logging::DefaultLogger(), false, false, false);
  MapMux none;
  noop->RegisterHandlers(none);
  EXPECT_TRUE(none.routes.empty());
  logging::ConfigureDefaultLoggerWithHandler(
      logging::NewJSONHandler(log_, logging::JSONHandlerOptions{logging::LevelDebug}));
}

TEST_F(ScopeTest, MetricTagsFlowIntoPlainCallsOnly) {
  auto prom_client = NewPrometheusMetricsClient(logging::DefaultLogger());
  // The same client serves as the metrics sink and as the Prometheus client, so its registry shows
  // all that the scope emits.
  RootScope root = NewRootScope(logging::DefaultLogger(), prom_client,
                                java::optional::Optional<PrometheusClientPtr>::Of(prom_client),
                                NewDefaultLogsMetricsRegistry()->NewScope(TagSet()));
  Scope s = root.WithMetricTags({StringAttr("region", "x")});
  // Here the scope's region tag joins the call's own tag, giving {region="x",t="1"}. The raw call
  // and the scope without metric tags must both yield {t="1"} alone.
  s.Metrics()->IncCounter("plain", types::NewTagSet({StringAttr("t", "1")}), 1);
  s.Metrics()->IncCounterRaw("raw", types::NewTagSet({StringAttr("t", "1")}), 1);
  s.WithoutMetricsTags().Metrics()->IncCounter("untagged", types::NewTagSet({StringAttr("t", "1")}),
                                               1);
  // The helper is handed the tagged client, yet the expected series carries only outcome="error",
  // without region.
  EmitMethodLatencyAndOutcomeWithTags("op", *s.Metrics(), 2s, core::Error("x"), TagSet(), nullptr);
  std::string text = testing::ExposeOnly(*prom_client->Registry(), "vellumtide_");
  EXPECT_EQ(testing::SampleValue(text, "vellumtide_plain{region=\"x\",t=\"1\"}"), 1) << text;
  EXPECT_EQ(testing::SampleValue(text, "vellumtide_raw{t=\"1\"}"), 1);
  EXPECT_EQ(testing::SampleValue(text, "vellumtide_untagged{t=\"1\"}"), 1);
  EXPECT_EQ(testing::SampleValue(text, "vellumtide_op_count{outcome=\"error\"}"), 1) << text;
  EXPECT_EQ(s.CheapMetrics()->Tags().DatadogTags(), std::vector<std::string>{"region:x"});
  EXPECT_TRUE(s.CheapMetricsRaw()->Tags().IsAbsent());
}

TEST_F(ScopeTest, LoggerDerivations) {
  RootScope root = NewRootScope(testing::CaptureLogger(log_), std::make_shared<NoopMetrics>(), {},
                                NewDefaultLogsMetricsRegistry()->NewScope(TagSet()));
  // All three loggers derive from the same root. The patterns below want each attribute directly
  // after the message, so a tag leaking in between from another derivation would break the match.
  root.WithLoggerTags({StringAttr("a", "1")}).Logger().Info(core::Context::Background(), "m1");
  root.MonitoredLogger().Info(core::Context::Background(), "m2");
  root.WithLoggerTagsFromRequestAttributes(RequestAttributes{{{"k", "v"}}})
      .Logger()
      .Info(core::Context::Background(), "m3");
  EXPECT_EQ(log_->Matching("\"msg\":\"m1\",\"a\":\"1\"").size(), 1u);
  EXPECT_EQ(log_->Matching("\"msg\":\"m2\",\"indexed\":true").size(), 1u);
  EXPECT_EQ(log_->Matching("\"msg\":\"m3\",\"k\":\"v\"").size(), 1u);
}

TEST(MergeTagsWithErrTest, Outcomes) {
  // Builds an error that carries an API error code as payload and, optionally, a cause beneath it.
  auto aws = [](const char* code, core::Error cause = {}) {
    return core::Error::WithPayload("api error", std::make_shared<APIErrorCodePayload>(code),
                                    cause);
  };
  // Some errors are wrapped with %w, so the code or cancellation must be found through the chain.
  // A deadline counts as a plain error, and cancellation wins when a throttling code is present
  // too.
  struct Case {
    const char* what;
    core::Error err;
    const char* outcome;
  } cases[] = {
      {"none", core::Error(), "success"},
      {"canceled", core::Errorf("op failed, err: %w", core::ErrCanceled()), "canceled"},
      {"throttled", core::Errorf("get failed, err: %w", aws("SlowDown")), "ratelimited"},
      {"other api error", aws("NoSuchKey"), "error"},
      {"deadline", core::ErrDeadlineExceeded(), "error"},
      {"canceled and throttled", aws("SlowDown", core::ErrCanceled()), "canceled"},
  };
  TagSet extra = types::NewTagSet({StringAttr("op", "get")});
  for (const auto& c : cases) {
    TagSet t = MergeTagsWithErr(extra, c.err);
    // Extra tags come first and the outcome last, for example "op:get" then "outcome:ratelimited"
    // for the wrapped SlowDown error.
    EXPECT_EQ(t.DatadogTags(),
              (std::vector<std::string>{"op:get", std::string("outcome:") + c.outcome}))
        << c.what;
  }
  // With no extra tags and no error, the result has to match the predefined success set.
  EXPECT_TRUE(MergeTagsWithErr(TagSet(), core::Error()).SameAs(TagSetOutcomeSuccess()));
}

}  // namespace
}  // namespace vt::instrumentation
