/*
 * Covers the heartbeat's tags, services and loader, and the self-probe. The tag and service tests
 * change one configuration step by step, so each expectation depends on the changes above it. The
 * loader is run first with hand-made sources and then with the real connection tracker, calling it
 * repeatedly to see how deltas behave between beats. The probe tests use a loopback port where no
 * server is expected and run the coroutines to completion with RunSync.
 */
#include "services/agent/agent/heartbeat.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/core/executor.h"
#include "pkg/servicediscovery/connection_tracker.h"
#include "pkg/xhttp/server.h"

namespace vt::agent {
namespace {

// Turns the protobuf tag sets into plain vectors, so whole results can be compared with one
// assertion, including the order of sets and of tags within a set.
std::vector<std::vector<std::string>> TagsOf(const AgentAppConfig& c) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : HeartbeatTagsFromConfig(c)) {
    out.emplace_back(t.tag().begin(), t.tag().end());
  }
  return out;
}

TEST(Heartbeat, TagSets) {
  using V = std::vector<std::vector<std::string>>;
  AgentAppConfig c;
  c.Roles = {"jobs"};
  EXPECT_EQ(TagsOf(c), (V{{"role-jobs:true"}}));
  c.AgentGroup.emplace("g1");
  EXPECT_EQ(TagsOf(c), (V{{"role-jobs:true", "nodepool-group:g1"}}));
  c.AgentGroup.reset();
  // The narrower role must add nothing beside the full one.
  c.Roles = {"proxy", "proxy-consume"};
  EXPECT_EQ(TagsOf(c), (V{{"proxy-role:proxy-all"}}));
  c.Roles = {"proxy-consume", "proxy-produce", "jobs"};
  EXPECT_EQ(TagsOf(c),
            (V{{"proxy-role:proxy-consume"}, {"proxy-role:proxy-produce"}, {"role-jobs:true"}}));
  c.Roles = {"pipelines"};
  EXPECT_EQ(TagsOf(c), (V{{"role-pipelines:true"}}));
  // A group without roles gives no sets, since the group tag is only appended to existing ones.
  c.Roles = {};
  c.AgentGroup.emplace("g1");
  EXPECT_TRUE(TagsOf(c).empty());
}

// The override variables are cleared first because the values of the surrounding process would
// otherwise change the expected port 9092 and the empty host.
TEST(Heartbeat, ServicesAreOnlyWhatIsServed) {
  ::unsetenv("VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE");
  ::unsetenv("VELLUMTIDE_DISCOVERY_KAFKA_HOSTNAME_OVERRIDE");
  using servicediscoverypb::Heartbeat;
  AgentAppConfig c;
  c.Roles = {"jobs"};
  c.KafkaEnabled = true;
  c.InternalPort = 8080;
  c.KafkaServerConfig.ServerPort = 9092;
  c.EnableClusterWideVirtualEnvironment = true;
  c.ClusterWideVirtualEnvironmentPort = 8081;
  const ServedPeerEnvironments all{true, true};
  // Everything is enabled and served here, and the jobs role alone still advertises nothing.
  EXPECT_TRUE(GenerateHeartbeatServices(c, all)->empty());

  // Without peer environments only the Kafka listener is advertised, whatever the settings.
  c.Roles = {"proxy"};
  auto s = GenerateHeartbeatServices(c, {});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].protocol(), Heartbeat::KAFKA);
  EXPECT_EQ((*s)[0].port(), 9092u);
  EXPECT_EQ((*s)[0].host_override(), "");

  // The order is part of the expectation: zone-local on the internal port, cluster-wide on its own
  // port, then Kafka. Distinct port numbers would reveal a mix-up.
  s = GenerateHeartbeatServices(c, all);
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].protocol(), Heartbeat::VIRTUALENV_ZONE_LOCAL);
  EXPECT_EQ((*s)[0].port(), 8080u);
  EXPECT_EQ((*s)[1].protocol(), Heartbeat::VIRTUALENV_CLUSTER_WIDE);
  EXPECT_EQ((*s)[1].port(), 8081u);
  EXPECT_EQ((*s)[2].protocol(), Heartbeat::KAFKA);
  // Turning the setting off drops the cluster-wide entry although it is still marked as served,
  // leaving zone-local and Kafka.
  c.EnableClusterWideVirtualEnvironment = false;
  EXPECT_EQ(GenerateHeartbeatServices(c, all)->size(), 2u);

  // The cases cover no override ("0" and an empty string, both falling back to 9092), accepted
  // numbers with blanks, and refused text. 2147483648 is one above the largest accepted value.
  struct Case {
    const char* port_override;
    const char* host_override;
    uint64_t want_port;  // 0: the override is refused
    const char* want_host;
  } cases[] = {
      {"0", nullptr, 9092, ""},
      {"", nullptr, 9092, ""},
      {"19092", "  kafka.example  ", 19092, "kafka.example"},
      {"19093 ", nullptr, 19093, ""},  // blanks around the number are trimmed
      {"12x", nullptr, 0, ""},
      {"2147483648", nullptr, 0, ""},
  };
  for (const Case& k : cases) {
    ::setenv("VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE", k.port_override, 1);
    // Set only when the case has a host and removed after each pass, so one case's host cannot
    // show up in the next.
    if (k.host_override)
      ::setenv("VELLUMTIDE_DISCOVERY_KAFKA_HOSTNAME_OVERRIDE", k.host_override, 1);
    s = GenerateHeartbeatServices(c, {});
    if (k.want_port == 0) {
      ASSERT_FALSE(s.ok()) << k.port_override;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // check; the rest of the message depends on the value.
      EXPECT_EQ(s.error().message().rfind(
                    "illegal value for: VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE, value: ", 0),
                0u)
          << s.error().message();
    } else {
      ASSERT_TRUE(s.ok()) << k.port_override << ": " << s.error().message();
      // Kafka is appended last, so back() is its entry.
      EXPECT_EQ(s->back().port(), k.want_port) << k.port_override;
      EXPECT_EQ(s->back().host_override(), k.want_host) << k.port_override;
    }
    ::unsetenv("VELLUMTIDE_DISCOVERY_KAFKA_HOSTNAME_OVERRIDE");
  }
  ::unsetenv("VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE");
}

// The two figures differ so that swapping the system and runtime percentages would fail the test.
struct FixedCPU : profiling::CPUSampler {
  profiling::CPUSample GetAvg() const override { return {42, 7}; }
};

TEST(Heartbeat, LoaderFillsEveryField) {
  int64_t written = 0;
  servicediscoverypb::Heartbeat_ConnectionStats last;
  HeartbeatSources src;
  src.Zone = [] { return "zone-a"; };
  src.CPU = std::make_shared<FixedCPU>();
  // Imitates a tracker: each call reports the bytes since the previous call and then moves the
  // reference. The lambda holds references to the locals above, which therefore have to outlive
  // the loader.
  src.Connections = [&] {
    servicediscoverypb::Heartbeat_ConnectionStats s;
    s.set_cumulative_num_bytes_written(written);
    s.set_delta_num_bytes_written(written - last.cumulative_num_bytes_written());
    last = s;
    return s;
  };
  src.NumVCPU = [] { return 6; };
  src.AgentID = "agent-1";
  src.Host = "10.0.0.1";
  servicediscoverypb::Heartbeat_Service svc;
  svc.set_port(1);
  src.Services.push_back(svc);
  src.Tags.emplace_back();
  src.Tags.back().add_tag("role-jobs:true");
  auto loader = NewHeartbeatLoader(src);
  // Changed after the loader was built, so the 5000 expected below proves that the callback runs
  // when the heartbeat is made and not when the loader is.
  written = 5000;
  auto hb = loader();
  EXPECT_EQ(hb.id(), "agent-1");
  EXPECT_EQ(hb.host(), "10.0.0.1");
  EXPECT_EQ(hb.availability_zone(), "zone-a");
  EXPECT_EQ(hb.num_vcpus(), 6u);
  EXPECT_EQ(hb.services_size(), 1);
  EXPECT_EQ(hb.tags_size(), 1);
  EXPECT_EQ(hb.stats().cpu_usage_percentage(), 42u);
  EXPECT_EQ(hb.stats().cpu_usage_percentage_go_runtime(), 7u);
  EXPECT_EQ(hb.version().release_constant(), 3u);
  EXPECT_EQ(hb.connections_stats().delta_num_bytes_written(), 5000u);
  // No JobRunners callback was given, so the message must be absent and not merely empty.
  EXPECT_FALSE(hb.has_job_runner_stats());
  EXPECT_EQ(hb.kafka_node_id(), 0);
  // Nothing was written between the two calls: the delta falls from 5000 to 0 while the total
  // stays at 5000.
  auto again = loader();
  EXPECT_EQ(again.connections_stats().delta_num_bytes_written(), 0u);
  EXPECT_EQ(again.connections_stats().cumulative_num_bytes_written(), 5000u);
}

// Each heartbeat takes one snapshot of the connection tracker: the first carries deltas equal to
// the totals, the next ones only what moved since the heartbeat before.
TEST(Heartbeat, LoaderReportsTheTrackersCountsPerBeat) {
  // An empty type is enough for the listener parameter, because connections are registered by hand
  // through Track.
  struct NoListener {};
  auto tracker = std::make_shared<servicediscovery::ConnectionTrackerListener<NoListener, int>>();
  HeartbeatSources src;
  src.Connections = [tracker] { return tracker->ConnectionStats(); };
  auto loader = NewHeartbeatLoader(src);
  auto a = tracker->Track(1);
  auto b = tracker->Track(2);
  // Reads and writes go to different connections with different sizes, so the totals show that the
  // tracker sums over connections and keeps the two directions apart.
  a.counts->CountRead(5000);
  b.counts->CountWrite(4096);
  servicediscoverypb::Heartbeat hb = loader();
  // Without CPU figures the stats still travel, as a present empty message.
  EXPECT_TRUE(hb.has_stats());
  auto first = hb.connections_stats();
  EXPECT_EQ(first.current_num_connections(), 2u);
  EXPECT_EQ(first.cumulative_num_bytes_read(), 5000u);
  EXPECT_EQ(first.delta_num_bytes_read(), 5000u);
  EXPECT_EQ(first.cumulative_num_bytes_written(), 4096u);
  EXPECT_EQ(first.delta_num_bytes_written(), 4096u);

  // The idle beat comes before new traffic to show that the first snapshot moved the reference:
  // the deltas are 0 and the total remains 5000.
  auto idle = loader().connections_stats();
  EXPECT_EQ(idle.current_num_connections(), 2u);
  EXPECT_EQ(idle.delta_num_bytes_read(), 0u);
  EXPECT_EQ(idle.delta_num_bytes_written(), 0u);
  EXPECT_EQ(idle.cumulative_num_bytes_read(), 5000u);

  // The new 6000 bytes bring the total to 5000 + 6000 = 11000, while the delta covers the 6000
  // alone. Closing the other connection lowers the current count from 2 to 1.
  a.counts->CountRead(6000);
  b.counts->Close();
  auto third = loader().connections_stats();
  EXPECT_EQ(third.current_num_connections(), 1u);
  EXPECT_EQ(third.cumulative_num_bytes_read(), 11000u);
  EXPECT_EQ(third.delta_num_bytes_read(), 6000u);
  EXPECT_EQ(third.delta_num_bytes_written(), 0u);
}

TEST(Heartbeat, ReachItselfGivesUpWhenShutdownBegan) {
  auto p = core::WithCancel(core::Context());
  // Cancelled before the call, so the loop returns at its first context check, without a request
  // or a pause.
  p.second();
  // Nothing listens on port 1; an ended context returns at once without error.
  core::Error e = core::RunSync(IsAbleToReachItself(
      p.first, instrumentation::Scope(logging::Logger(), nullptr, nullptr), "127.0.0.1", 1));
  EXPECT_FALSE(e) << e.message();
}

TEST(Heartbeat, CheckStatusFailsWithAddress) {
  core::Error e = core::RunSync(CheckStatusWithHost(core::Context(), "127.0.0.1", 1));
  ASSERT_TRUE(e);
  // Only the part up to the address is compared, since the wrapped cause comes from the network
  // layer and may vary between systems.
  EXPECT_NE(e.message().find("failed to reach self at 127.0.0.1:1: "), std::string::npos)
      << e.message();
}

}  // namespace
}  // namespace vt::agent
