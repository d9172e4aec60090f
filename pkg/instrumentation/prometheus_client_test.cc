/*
 * Drives the Prometheus metrics client and checks the text it exposes and the lines it logs. The
 * fixture gives each test a new client over a new registry and a capturing logger, so counts and
 * binding tag keys don't carry over between tests. Tests record through the client, then mostly
 * compare the complete text under its namespace prefix, which also proves that a dropped call left
 * no series behind. The last test covers the shared bucket sets and the conversion of durations to
 * seconds.
 */
#include "pkg/instrumentation/prometheus_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "pkg/instrumentation/test_util.h"

namespace vt::instrumentation {
namespace {

using namespace std::chrono_literals;
using logging::StringAttr;
using testing::CaptureWriter;
using testing::ExposeOnly;

class PrometheusClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Violations must be logged and dropped here; with the flag on, the mismatched call in
    // FirstTagKeysAreBinding would end the test process.
    logging::SetPanicOnInvariantForTesting(false);
    log_ = std::make_shared<CaptureWriter>();
    client_ = NewPrometheusMetricsClient(testing::CaptureLogger(log_));
  }
  // The process and runtime collectors share this registry and their values vary from run to run,
  // so the prefix keeps them out of the exact comparisons.
  std::string Text() { return ExposeOnly(*client_->Registry(), "vellumtide_"); }
  static TagSet Tags(std::vector<logging::Attr> a) { return types::NewTagSet(std::move(a)); }

  std::shared_ptr<CaptureWriter> log_;
  std::shared_ptr<const PrometheusMetricsClient> client_;
};

TEST_F(PrometheusClientTest, DottedNamesLabelsAndHistogramBucketsExactText) {
  client_->IncCounter("produce_requests", Tags({StringAttr("topic", "a")}), 2);
  client_->IncCounter("produce_requests", Tags({StringAttr("topic", "b")}), 1);
  client_->IncCounter("produce_requests", Tags({StringAttr("topic", "a")}), 3);
  // Dots become underscores in the metric name and in the label key, and labels come out sorted by
  // key, so ok precedes zone_name although it was passed second.
  client_->SetGauge("agent.queue.depth",
                    Tags({StringAttr("zone.name", "z1"), logging::BoolAttr("ok", true)}), 7);
  auto buckets = std::make_shared<const std::vector<double>>(
      std::vector<double>{0.5, 1, std::numeric_limits<double>::infinity()});
  // Recorded in seconds and counted cumulatively: 0.25 fits le 0.5 and the wider buckets, 1.5 fits
  // only +Inf, giving 1, 1, 2 and a sum of 1.75.
  client_->Latency("op.latency", TagSet(), 1500ms, buckets);
  client_->Latency("op.latency", TagSet(), 250ms, buckets);
  client_->Distribution("sizes", TagSet(), 2048, BytesBucketSet());
  EXPECT_EQ(Text(),
            "# TYPE vellumtide_agent_queue_depth gauge\n"
            "vellumtide_agent_queue_depth{ok=\"true\",zone_name=\"z1\"} 7\n"
            "# TYPE vellumtide_op_latency histogram\n"
            "vellumtide_op_latency_bucket{le=\"0.5\"} 1\n"
            "vellumtide_op_latency_bucket{le=\"1\"} 1\n"
            "vellumtide_op_latency_bucket{le=\"+Inf\"} 2\n"
            "vellumtide_op_latency_sum 1.75\n"
            "vellumtide_op_latency_count 2\n"
            "# TYPE vellumtide_produce_requests counter\n"
            "vellumtide_produce_requests{topic=\"a\"} 5\n"
            "vellumtide_produce_requests{topic=\"b\"} 1\n"
            "# TYPE vellumtide_sizes histogram\n"
            "vellumtide_sizes_bucket{le=\"1024\"} 0\n"
            "vellumtide_sizes_bucket{le=\"10240\"} 1\n"
            "vellumtide_sizes_bucket{le=\"102400\"} 1\n"
            "vellumtide_sizes_bucket{le=\"1.024e+06\"} 1\n"
            "vellumtide_sizes_bucket{le=\"1.024e+07\"} 1\n"
            "vellumtide_sizes_bucket{le=\"1.024e+08\"} 1\n"
            "vellumtide_sizes_bucket{le=\"1.024e+09\"} 1\n"
            "vellumtide_sizes_bucket{le=\"1.024e+10\"} 1\n"
            "vellumtide_sizes_bucket{le=\"1.024e+11\"} 1\n"
            "vellumtide_sizes_bucket{le=\"+Inf\"} 1\n"
            "vellumtide_sizes_sum 2048\n"
            "vellumtide_sizes_count 1\n");
}

TEST_F(PrometheusClientTest, AbsentBucketSetUsesTheDefaultBounds) {
  client_->LatencyRaw("l", TagSet(), 1500ms, nullptr);
  std::string text = Text();
  for (const char* le : {"0.005", "10", "15", "30", "60", "+Inf"}) {
    EXPECT_NE(text.find(std::string("le=\"") + le + "\""), std::string::npos) << le;
  }
  EXPECT_NE(text.find("vellumtide_l_sum 1.5\n"), std::string::npos) << text;
}

TEST_F(PrometheusClientTest, FirstTagKeysAreBinding) {
  client_->IncCounterRaw("x", Tags({StringAttr("a", "1"), StringAttr("b", "2")}), 1);
  // Lacks key b, so it is dropped and logged; the next call has both keys with new values and
  // opens a second series.
  client_->IncCounterRaw("x", Tags({StringAttr("a", "1")}), 1);
  client_->IncCounterRaw("x", Tags({StringAttr("a", "3"), StringAttr("b", "4")}), 1);
  EXPECT_EQ(Text(),
            "# TYPE vellumtide_x counter\n"
            "vellumtide_x{a=\"1\",b=\"2\"} 1\n"
            "vellumtide_x{a=\"3\",b=\"4\"} 1\n");
  // One entry for three calls. The message joins the keys without a separator, so ab means the two
  // keys a and b.
  auto errors = log_->Matching("[invariant violation]");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(
      errors[0].find(
          "\"error\":{\"message\":\"we were expecting ab but found a as tags for metric x\"}"),
      std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("\"level\":\"ERROR\""), std::string::npos);
}

TEST_F(PrometheusClientTest, BindingTagKeysStopTheProcessWhenFlagged) {
  client_->IncCounterRaw("y", Tags({StringAttr("a", "1")}), 1);
  // The statement runs in a child process, so the flag set inside it does not leak into the parent
  // or later tests. The first call stays outside to bind key a beforehand.
  EXPECT_DEATH(
      {
        logging::SetPanicOnInvariantForTesting(true);
        client_->IncCounterRaw("y", Tags({StringAttr("b", "1")}), 1);
      },
      "we were expecting a but found b as tags for metric y");
}

TEST_F(PrometheusClientTest, OwnTagsForwardFilterAndForms) {
  // Only the plain form adds the client's own region tag; LowCard and Raw export just the tags of
  // the call.
  auto tagged = client_->With({StringAttr("region", "x")});
  tagged->IncCounter("plain", Tags({StringAttr("t", "1")}), 1);
  tagged->IncCounterLowCard("lowcard", Tags({StringAttr("t", "1")}), 1);
  tagged->IncCounterRaw("raw", Tags({StringAttr("t", "1")}), 1);
  // The forward tag makes the plain form skip Prometheus, so fwd is missing from the text; the raw
  // form still exports it, with one leading underscore fewer in the label name.
  tagged->IncCounter("fwd", Tags({logging::BoolAttr("__vl_forward", true)}), 1);
  tagged->IncCounterRaw("fwd_raw", Tags({logging::BoolAttr("__vl_forward", true)}), 1);
  EXPECT_EQ(Text(),
            "# TYPE vellumtide_fwd_raw counter\n"
            "vellumtide_fwd_raw{_vl_forward=\"true\"} 1\n"
            "# TYPE vellumtide_lowcard counter\n"
            "vellumtide_lowcard{t=\"1\"} 1\n"
            "# TYPE vellumtide_plain counter\n"
            "vellumtide_plain{region=\"x\",t=\"1\"} 1\n"
            "# TYPE vellumtide_raw counter\n"
            "vellumtide_raw{t=\"1\"} 1\n");
  EXPECT_EQ(tagged->Tags().DatadogTags(), std::vector<std::string>{"region:x"});
  TagSet without = tagged->WithoutTags()->Tags();
  EXPECT_FALSE(without.IsAbsent());
  EXPECT_TRUE(without.Tags().empty());
}

TEST_F(PrometheusClientTest, OddNamesQuotesAndInvalidUTF8ComeOutWellFormed) {
  client_->IncCounterRaw("weird name-with/chars", Tags({StringAttr("q", "say \"hi\"\\")}), 1);
  // The byte 0xff is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  client_->IncCounterRaw("bytes", Tags({StringAttr("v", "ok\xff")}), 1);
  client_->IncCounterRaw("keys", Tags({StringAttr("bad-key", "1")}), 1);
  EXPECT_EQ(Text(),
            "# TYPE vellumtide_bytes counter\n"
            "vellumtide_bytes{v=\"ok\xEF\xBF\xBD\"} 1\n"
            "# TYPE vellumtide_keys counter\n"
            "vellumtide_keys{bad_key=\"1\"} 1\n"
            "# TYPE vellumtide_weird_name_with_chars counter\n"
            "vellumtide_weird_name_with_chars{q=\"say \\\"hi\\\"\\\\\"} 1\n");
}

TEST_F(PrometheusClientTest, ConflictsOfTheRegistryAreDroppedWithALog) {
  // Both names reach vellumtide_a_b, with other label names: the second is refused.
  client_->IncCounterRaw("a.b", Tags({StringAttr("k", "1")}), 1);
  client_->IncCounterRaw("a_b", Tags({StringAttr("j", "1")}), 1);
  client_->IncCounterRaw("a_b", Tags({StringAttr("j", "1")}), 1);  // dropped quietly
  // A name first used as a counter, then as a gauge.
  client_->IncCounterRaw("kind", TagSet(), 1);
  // The name stays a counter: the gauge value 5 is dropped with one log entry, and the sample
  // keeps its 1.
  client_->SetGaugeRaw("kind", TagSet(), 5);
  EXPECT_EQ(Text(),
            "# TYPE vellumtide_a_b counter\n"
            "vellumtide_a_b{k=\"1\"} 1\n"
            "# TYPE vellumtide_kind counter\n"
            "vellumtide_kind 1\n");
  // One entry although two calls used a_b: the failed registration is logged once.
  EXPECT_EQ(log_->Matching("error registering prometheus metric").size(), 1u);
  EXPECT_EQ(log_->Matching("prometheus metric used with two kinds").size(), 1u);
}

TEST_F(PrometheusClientTest, ProcessAndRuntimeCollectorsAreRegistered) {
  std::string all = *prom::ExpositionText(*client_->Registry());
  // The leading newline and trailing space pin the match to an unlabelled sample line, so a TYPE
  // line alone would not pass.
  EXPECT_NE(all.find("\nprocess_cpu_seconds_total "), std::string::npos);
  EXPECT_NE(all.find("\nruntime_threads "), std::string::npos);
}

TEST(BucketSetTest, SharedSets) {
  const auto& lh = *LowAndHighLatencyBucketSet();
  ASSERT_EQ(lh.size(), 20u);
  EXPECT_EQ(lh[13], 60);
  EXPECT_EQ(lh[14], 300);
  EXPECT_TRUE(std::isinf(lh.back()));
  EXPECT_EQ((*DefaultBucketSet())[13], 60);
  EXPECT_TRUE(std::isinf(DefaultBucketSet()->back()));
  // Nine finite bounds, 1024 x 10^0 to 1024 x 10^8, plus infinity.
  EXPECT_EQ(BytesBucketSet()->size(), 10u);
  EXPECT_EQ((*BytesBucketSet())[8], 102400000000.0);  // 1024 x 10^8
  EXPECT_EQ(RequestBytesBucketSet()->size(), 19u);
  EXPECT_EQ((*RequestBytesBucketSet())[7], 1024 * 1024);
  EXPECT_EQ(UtilizationBucketSet()->size(), 11u);
  EXPECT_DOUBLE_EQ(DurationSeconds(std::chrono::nanoseconds(1'500'000'001)), 1.500000001);
}

}  // namespace
}  // namespace vt::instrumentation
