/*
 * Checks the gauge list built from a snapshot, the removal of stale series and the pacing of
 * DogStatsD output. The first tests call BuildGauges directly and look series up by name and
 * joined tags. The later ones run whole jobs through a Handler, against a Prometheus registry or a
 * local UDP listener. Paced jobs run on a fake clock that the test steps itself, so half a minute
 * of pacing needs no real waiting.
 */
#include "pkg/publishmetrics/handler.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/instrumentation/datadog_client.h"
#include "pkg/instrumentation/dogstatsd/udp_listener_test_util.h"
#include "pkg/instrumentation/test_util.h"

namespace vt::publishmetrics {
namespace {

constexpr const char* kVci = "vci_0a1b2c3d_4e5f_4a6b_8c7d_9e0f1a2b3c4d";

// A known lag of 3'000'000'000 ns shows up as 3 seconds in the estimate gauge. UINT64_MAX yields
// no estimate, so that gauge is missing for the partition.
agentpoolpb::PartitionState Partition(uint32_t p, int64_t min, int64_t max, int64_t committed,
                                      bool known_lag = false) {
  agentpoolpb::PartitionState s;
  s.set_partition(p);
  s.set_min_offset(min);
  s.set_max_offset(max);
  s.set_committed_offset(committed);
  s.set_committed_offset_lag_unix_nanos(known_lag ? 3'000'000'000 : UINT64_MAX);
  return s;
}

// One group reads two topics of three partitions, each with a lag of 9 - 4 + 1 = 6. The separate
// topic list holds a single partition of t1 and feeds max_offset. The expected counts in the tests
// follow from these numbers, so a change here shifts them.
agentpoolpb::PublishVirtualClusterMetricsJobInput Snapshot(bool known_lag = false) {
  agentpoolpb::PublishVirtualClusterMetricsJobInput in;
  auto* g = in.mutable_state()->add_groups();
  g->set_name("g");
  g->set_state("Stable");
  g->set_generation_id(7);
  g->add_members()->set_id("m1");
  for (const char* topic : {"t1", "t2"}) {
    auto* t = g->add_topics();
    t->set_name(topic);
    for (uint32_t p = 0; p < 3; ++p) *t->add_partitions() = Partition(p, 0, 9, 4, known_lag);
  }
  auto* t = in.add_topics();
  t->set_name("t1");
  auto* p = t->add_partitions();
  p->set_partition(0);
  p->set_max_offset(9);
  (*in.mutable_file_count_per_level())[0] = 12;
  (*in.mutable_file_count_per_level())[1] = 2;
  in.set_stream_count(2);
  in.set_stream_count_limit(100);
  in.set_shard_count(6);
  in.set_shard_count_limit(1000);
  return in;
}

// Calling rfind with position 0 matches at the start of the name alone, so "max_offset" does not
// count consumer_group_max_offset.
size_t CountPrefix(const std::vector<GaugeToPush>& g, const std::string& prefix) {
  return std::count_if(g.begin(), g.end(),
                       [&](const GaugeToPush& x) { return x.name.rfind(prefix, 0) == 0; });
}

// Returns the first match as a pointer into g, valid while the vector is unchanged, or null. The
// joined tags have no separator between pairs, and the expected strings list the keys
// alphabetically, not in the order BuildGauges adds them.
const GaugeToPush* Find(const std::vector<GaugeToPush>& g, const std::string& name,
                        const std::string& tags) {
  for (const auto& x : g) {
    if (x.name == name && x.tags.ConcatTags() == tags) return &x;
  }
  return nullptr;
}

TEST(PublishMetricsTest, GaugesOfASnapshot) {
  auto unknown = BuildGauges(Snapshot(false), kVci, {});
  // Four gauges describe the group before its partitions, each of the 6 partitions adds lag and
  // max offset, and the partition total comes last: 17. With a known lag each partition adds a
  // third gauge, which makes 23.
  EXPECT_EQ(CountPrefix(unknown, "consumer_group_"), 4u + 6 * 2 + 1);
  auto known = BuildGauges(Snapshot(true), kVci, {});
  EXPECT_EQ(CountPrefix(known, "consumer_group_"), 4u + 6 * 3 + 1);
  const std::string p0 =
      std::string("consumer_group:gpartition:0topic:t1virtual_cluster_id:") + kVci;
  ASSERT_NE(Find(known, "consumer_group_lag", p0), nullptr);
  EXPECT_EQ(Find(known, "consumer_group_lag", p0)->value, 6);  // 9 - 4 + 1
  EXPECT_EQ(
      Find(known, "consumer_group_estimated_lag_very_coarse_do_not_use_to_measure_e2e_seconds", p0)
          ->value,
      3);
  EXPECT_NE(Find(known, "consumer_group_state",
                 std::string("consumer_group:ggroup_state:Stablevirtual_cluster_id:") + kVci),
            nullptr);
  EXPECT_EQ(Find(known, "consumer_group_num_partitions",
                 std::string("consumer_group:gvirtual_cluster_id:") + kVci)
                ->value,
            6);
  EXPECT_EQ(Find(known, "files_count", std::string("compaction_level:0virtual_cluster_id:") + kVci)
                ->value,
            12);
  EXPECT_EQ(Find(known, "partitions_count_limit", std::string("virtual_cluster_id:") + kVci)->value,
            1000);

  // Lag: the committed offset below the log start counts from the log start; nothing committed
  // is no lag.
  agentpoolpb::PublishVirtualClusterMetricsJobInput one;
  auto* g = one.mutable_state()->add_groups();
  g->set_name("g");
  auto* t = g->add_topics();
  t->set_name("t");
  *t->add_partitions() = Partition(0, 10, 20, 5);
  *t->add_partitions() = Partition(1, 10, 20, 5);
  t->mutable_partitions(1)->set_not_committed(true);
  auto lag = BuildGauges(one, kVci, {});
  const std::string tags =
      std::string("consumer_group:gpartition:%dtopic:tvirtual_cluster_id:") + kVci;
  auto series = [&](int p) {
    std::string s = tags;
    s.replace(s.find("%d"), 2, std::to_string(p));
    return s;
  };
  // Partition 0 committed 5 but its log starts at 10, so the lag is 20 - 10 + 1 = 11 and not the
  // 16 that counting from 5 would give. Partition 1 has the same offsets and differs in
  // not_committed alone.
  EXPECT_EQ(Find(lag, "consumer_group_lag", series(0))->value, 11);
  EXPECT_EQ(Find(lag, "consumer_group_lag", series(1))->value, 0);
}

TEST(PublishMetricsTest, SwitchesAndDenyList) {
  PublishMetricsConfig deny;
  deny.ConsumerGroupsTagDenyList = {"partition"};
  auto g = BuildGauges(Snapshot(), kVci, deny);
  // The loop covers every gauge, so it also shows that the deny list reaches the plain topic gauge
  // max_offset, not just the consumer-group ones.
  for (const auto& x : g) EXPECT_FALSE(x.tags.Contains("partition")) << x.name;
  // Series that became equal overwrite one another: the three partitions are one series.
  ASSERT_NE(Find(g, "consumer_group_lag",
                 std::string("consumer_group:gtopic:t1virtual_cluster_id:") + kVci),
            nullptr);

  PublishMetricsConfig no_groups;
  no_groups.DisableConsumerGroupMetrics = true;
  auto ng = BuildGauges(Snapshot(), kVci, no_groups);
  EXPECT_EQ(CountPrefix(ng, "consumer_group_"), 0u);
  EXPECT_EQ(CountPrefix(ng, "max_offset"), 1u);
  EXPECT_EQ(CountPrefix(ng, "files_count"), 2u);
  // One max_offset, two file levels and the four topic and partition counts with their limits
  // remain.
  EXPECT_EQ(ng.size(), 1u + 2 + 4);

  PublishMetricsConfig none;
  none.DisableAllMetrics = true;
  EXPECT_TRUE(BuildGauges(Snapshot(), kVci, none).empty());
}

agentpoolpb::JobInput Job(agentpoolpb::PublishVirtualClusterMetricsJobInput in,
                          uint64_t timeout_ms) {
  agentpoolpb::JobInput j;
  j.set_job_id("metrics-1");
  j.set_job_type(agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE);
  j.set_job_priority(agentpoolpb::PRIORITY_HIGH);
  j.set_virtual_cluster_id(kVci);
  j.set_timeout_ms(timeout_ms);
  *j.mutable_publish_virtual_cluster_metrics_job() = std::move(in);
  return j;
}

// Both snapshots must go through the same Handler, since the record of published series lives in
// it. The Prometheus client is not paced, so a time-out of 0 changes nothing here.
TEST(PublishMetricsTest, SeriesOfAnEarlierSnapshotLeaveTheExposition) {
  auto prom = instrumentation::NewPrometheusMetricsClient(logging::DefaultLogger());
  instrumentation::Scope scope(logging::NewNoopLogger(), prom, nullptr);
  Handler h(scope, {}, kVci);
  auto out = core::RunSync(h.HandleStreamJob(core::Context(), Job(Snapshot(), 0), nullptr));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->has_publish_virtual_cluster_metrics_result());
  auto text =
      instrumentation::testing::ExposeOnly(*prom->Registry(), "vellumtide_consumer_group_lag");
  EXPECT_NE(text.find("topic=\"t2\""), std::string::npos) << text;

  // The group stopped consuming t2.
  auto smaller = Snapshot();
  // Drops t2 from the group and leaves t1, so the checks below can tell the removal of one stale
  // series from the loss of the whole gauge.
  smaller.mutable_state()->mutable_groups(0)->mutable_topics()->RemoveLast();
  ASSERT_TRUE(core::RunSync(h.HandleStreamJob(core::Context(), Job(smaller, 0), nullptr)).ok());
  text = instrumentation::testing::ExposeOnly(*prom->Registry(), "vellumtide_consumer_group_lag");
  EXPECT_EQ(text.find("topic=\"t2\""), std::string::npos) << text;
  EXPECT_NE(text.find("topic=\"t1\""), std::string::npos) << text;

  // A default JobInput carries no metrics payload, so the handler answers with an error before it
  // sets or removes a gauge.
  auto missing =
      core::RunSync(h.HandleStreamJob(core::Context(), agentpoolpb::JobInput(), nullptr));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "invalid publish metrics job: no input received");
}

// Runs the job and steps the clock by 10 ms whenever the job waits for a timer on it; returns the
// stepped time, which is the time the pacing made the job wait.
core::Duration RunPaced(Handler& h, const agentpoolpb::JobInput& job, core::FakeClock& clock) {
  // The one-hour limit is measured on the fake clock, far beyond the half minute the longest run
  // steps through, so the context does not expire during a job.
  auto p = core::WithTimeout(core::Context::Background(), std::chrono::hours(1), clock);
  // The job blocks its thread while it waits for the limiter, so it runs on another one and this
  // thread moves the clock. The lambda refers to locals of this function, so the future has to be
  // finished before returning.
  auto fut = std::async(std::launch::async,
                        [&] { return core::RunSync(h.HandleStreamJob(p.first, job, nullptr)); });
  core::Duration stepped{0};
  // The context's own timer is always pending.
  while (fut.wait_for(std::chrono::microseconds(50)) != std::future_status::ready) {
    // One pending timer means the job is still busy, not waiting. Stepping the clock then would
    // add time that the pacing did not ask for.
    if (clock.PendingTimers() < 2) continue;
    clock.Advance(std::chrono::milliseconds(10));
    stepped += std::chrono::milliseconds(10);
  }
  EXPECT_TRUE(fut.get().ok());
  // Later runs share the clock, and the threshold of 2 relies on no earlier context's timer still
  // being pending.
  p.second();
  return stepped;
}

TEST(PublishMetricsTest, DogStatsDGaugesArePacedOverHalfTheTimeout) {
  instrumentation::dogstatsd::testing::UDPListener udp;
  instrumentation::dogstatsd::Options o;
  o.address = udp.Address();
  o.aggregation = false;
  auto statsd = instrumentation::dogstatsd::Client::New(o);
  ASSERT_TRUE(statsd.ok());
  std::shared_ptr<instrumentation::dogstatsd::Client> client(std::move(*statsd));
  instrumentation::Scope scope(logging::NewNoopLogger(),
                               instrumentation::NewDatadogMetricsClientWith(client), nullptr);
  // The handler's limiter and the context in RunPaced must use this same clock, or the count of
  // pending timers would miss the limiter's wait.
  core::FakeClock clock;
  Handler h(scope, {}, kVci, clock);

  // 3000 gauges over a 60 s time-out: 100 per second after a burst of 10.
  agentpoolpb::PublishVirtualClusterMetricsJobInput big;
  auto* t = big.add_topics();
  t->set_name("t");
  // The 2996 partitions give one gauge each, and the four topic and partition counts bring the
  // total to 3000. After the burst of 10, the other 2990 at 100 per second take 29.9 s, which the
  // bounds enclose with room for the 10 ms steps.
  for (uint32_t p = 0; p < 2996; ++p) t->add_partitions()->set_partition(p);
  auto stepped = RunPaced(h, Job(big, 60000), clock);
  EXPECT_GE(stepped, std::chrono::milliseconds(29800));
  EXPECT_LE(stepped, std::chrono::milliseconds(30600));
  client->Flush();
  auto datagram = udp.Read();
  ASSERT_TRUE(datagram.has_value());
  // The partitions have no max offset set, hence the value 0. BuildGauges puts topic gauges ahead
  // of the counts, so the first datagram is expected to hold one.
  EXPECT_NE(datagram->find("vellumtide_max_offset:0|g|#"), std::string::npos) << *datagram;

  // A time-out below 2 s still paces: 40 gauges over 1 s go at 80 per second after the burst,
  // and a time-out of 0 sets no pace at all.
  agentpoolpb::PublishVirtualClusterMetricsJobInput small;
  auto* st = small.add_topics();
  // With the four counts this makes 40 gauges. After the burst, 30 remain at 80 per second, which
  // is 375 ms.
  for (uint32_t p = 0; p < 36; ++p) st->add_partitions()->set_partition(p);
  auto quick = RunPaced(h, Job(small, 1000), clock);
  EXPECT_GE(quick, std::chrono::milliseconds(370));
  EXPECT_LE(quick, std::chrono::milliseconds(450));
  // Without a limiter the context's timer is the only one pending, so the clock is not stepped and
  // the result is exactly 0, even for 3000 gauges.
  auto unpaced = RunPaced(h, Job(big, 0), clock);
  EXPECT_EQ(unpaced, core::Duration(0));
}

}  // namespace
}  // namespace vt::publishmetrics
