/*
 * Exercises the metrics client end to end: metrics are recorded, flushed by hand and compared with
 * the text that arrives at a local UDP listener. The fixture serves the tests of names, tags and
 * forms, while the later tests build their own clients from the environment or for fan-out.
 */
#include "pkg/instrumentation/datadog_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "pkg/instrumentation/dogstatsd/udp_listener_test_util.h"

namespace vt::instrumentation {
namespace {

using namespace std::chrono_literals;
using dogstatsd::testing::UDPListener;
using logging::StringAttr;

class DatadogClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dogstatsd::Options o;
    o.address = listener_.Address();
    // Long enough that the background flusher stays quiet during a test, so what was recorded
    // leaves in the flush made by Sent.
    o.flush_interval = std::chrono::hours(1);
    auto c = dogstatsd::Client::New(o);
    ASSERT_TRUE(c.ok());
    statsd_ = std::move(*c);
    // The fixture keeps its own pointer to the statsd client, since flushing is not done through
    // client_.
    client_ = NewDatadogMetricsClientWith(statsd_);
  }
  // The messages of one flush, sorted.
  std::vector<std::string> Sent() {
    statsd_->Flush();
    std::vector<std::string> out;
    listener_.SetTimeout(0, 300000);
    // Stops at the first Read without a value, so a flush split over several datagrams is still
    // gathered whole.
    while (auto d = listener_.Read()) {
      std::istringstream in(*d);
      std::string line;
      while (std::getline(in, line)) out.push_back(line);
    }
    // Aggregated metrics leave in key order after the unaggregated ones; sorting frees the
    // expectations from that order.
    std::sort(out.begin(), out.end());
    return out;
  }
  static TagSet Tags(std::vector<logging::Attr> a) { return types::NewTagSet(std::move(a)); }

  // Declared first and so destroyed last: the final flush in the statsd client's destructor still
  // has a listener.
  UDPListener listener_;
  std::shared_ptr<dogstatsd::Client> statsd_;
  MetricsClientPtr client_;
};

TEST_F(DatadogClientTest, NamesTagsAndForms) {
  auto env = client_->With({StringAttr("env", "prod")});
  env->IncCounter("agent_file_cache_client_get_stream_range_latency", Tags({StringAttr("a", "1")}),
                  2);
  env->IncCounterLowCard("x", Tags({StringAttr("a", "1")}), 1);
  env->IncCounterRaw("raw", Tags({StringAttr("a", "1")}), 1);
  env->SetGauge("g.auge", TagSet(), 1.5);
  env->Latency("lat", TagSet(), 1500ms, nullptr);
  env->DistributionRaw("agent_x_requests.distribution", TagSet(), 3, nullptr);
  // Only the plain forms carry env:prod. The LowCard counter has the two empty tags instead, and 3
  // is written without a decimal point.
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                "vellumtide_agent_file_cache_client_get_stream_range_latency:2|c|#a:1,env:prod",
                "vellumtide_agent_x_requests_distribution:3|d",
                "vellumtide_g_auge:1.5|g|#env:prod",
                "vellumtide_lat:1.5|d|#env:prod",
                "vellumtide_raw:1|c|#a:1",
                "vellumtide_x:1|c|#a:1,dd.internal.card:,host:",
            }));
}

TEST_F(DatadogClientTest, ForwardedCountersAreSkippedOnlyInThePlainForm) {
  TagSet fwd = Tags({logging::BoolAttr("__vl_forward", true)});
  // Plain IncCounter returns before it reaches the statsd client; SetGauge has no such check.
  client_->IncCounter("skipped", fwd, 1);
  client_->IncCounterRaw("kept", fwd, 1);
  client_->SetGauge("gauge_kept", fwd, 1);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"vellumtide_gauge_kept:1|g|#__vl_forward:true",
                                              "vellumtide_kept:1|c|#__vl_forward:true"}));
}

TEST_F(DatadogClientTest, QuotesAndOddCharactersStayWellFormed) {
  // Names lose the space and the "|", while tag values keep spaces and quotes and lose only ","
  // and "|".
  client_->IncCounterRaw("odd name|x", Tags({StringAttr("q", "a \"b\", c|d")}), 1);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"vellumtide_odd_name_x:1|c|#q:a \"b\"_ c_d"}));
}

TEST_F(DatadogClientTest, TagsOfDerivedClients) {
  EXPECT_FALSE(client_->Tags().IsAbsent());
  EXPECT_TRUE(client_->WithoutTags()->Tags().IsAbsent());
  EXPECT_TRUE(std::make_shared<NoopMetrics>()->WithoutTags()->Tags().IsAbsent());
  auto multi = std::make_shared<MultiMetricsClient>(std::vector<MetricsClientPtr>{});
  EXPECT_TRUE(multi->Tags().IsAbsent());
  multi->IncCounter("nothing", TagSet(), 1);  // no members: records nothing
}

TEST(NewDatadogMetricsClientTest, NeedsAnAddress) {
  // Cleared so that the result does not depend on the machine. DD_DOGSTATSD_URL would also
  // override the host and port set further down.
  unsetenv("AWS_REGION");
  unsetenv("DD_DOGSTATSD_URL");
  unsetenv("DD_AGENT_HOST");
  auto c = NewDatadogMetricsClient();
  ASSERT_FALSE(c.ok());
  // rfind with position 0 tests for a prefix, leaving the wrapped cause free to change.
  EXPECT_EQ(c.error().message().rfind("error creating datadog statsd client: ", 0), 0u);

  UDPListener l;
  setenv("DD_AGENT_HOST", "127.0.0.1", 1);
  setenv("DD_DOGSTATSD_PORT", std::to_string(l.port()).c_str(), 1);
  auto ok = NewDatadogMetricsClient();
  // Unset before the assertion, which would leave the test on failure with the variables still
  // set. The client has already connected by now.
  unsetenv("DD_AGENT_HOST");
  unsetenv("DD_DOGSTATSD_PORT");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  (*ok)->IncCounterRaw("hello", TagSet(), 1);
  // The cast reaches statsd(), so the test can flush at once and not wait for the timer.
  auto* dd = dynamic_cast<const DatadogMetricsClient*>(ok->get());
  ASSERT_NE(dd, nullptr);
  dd->statsd()->Flush();
  EXPECT_EQ(l.Read().value_or(""), "vellumtide_hello:1|c");
}

TEST(MultiMetricsClientTest, FansOutInOrderWithTheSameForm) {
  UDPListener a, b;
  auto mk = [](UDPListener& l) {
    dogstatsd::Options o;
    o.address = l.Address();
    // Without aggregation counters are queued in call order, which is what shows "n" ahead of "r"
    // below.
    o.aggregation = false;
    return std::shared_ptr<dogstatsd::Client>(std::move(*dogstatsd::Client::New(o)));
  };
  auto sa = mk(a), sb = mk(b);
  MultiMetricsClient multi({NewDatadogMetricsClientWith(sa), NewDatadogMetricsClientWith(sb)});
  auto tagged = multi.With({StringAttr("k", "v")});
  tagged->IncCounter("n", TagSet(), 1);
  tagged->IncCounterRaw("r", TagSet(), 1);
  sa->Flush();
  sb->Flush();
  // Both messages share one datagram, joined by a line break; the Raw counter lacks the tag added
  // by With.
  EXPECT_EQ(a.Read().value_or(""), "vellumtide_n:1|c|#k:v\nvellumtide_r:1|c");
  EXPECT_EQ(b.Read().value_or(""), "vellumtide_n:1|c|#k:v\nvellumtide_r:1|c");
  EXPECT_EQ(tagged->Tags().DatadogTags(), std::vector<std::string>{"k:v"});
}

}  // namespace
}  // namespace vt::instrumentation
