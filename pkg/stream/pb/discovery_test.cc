/*
 * Checks both directions of discovery: what an agent announces for given roles and endpoints, and
 * what is read out of an answer. Tag sets are flattened to strings for comparison, services are
 * checked by position because their order is part of the contract, and answers are put together in
 * memory. The wire comparisons show which zero figures are left out of a heartbeat and which still
 * appear.
 */
#include "pkg/stream/pb/discovery.h"

#include <gtest/gtest.h>

#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

using servicediscoverypb::Heartbeat;

// Turns the messages into nested string vectors, which can be compared with == and are printed
// readably on failure.
std::vector<std::vector<std::string>> Flat(const std::vector<servicediscoverypb::Tags>& sets) {
  std::vector<std::vector<std::string>> out;
  for (const auto& s : sets) out.emplace_back(s.tag().begin(), s.tag().end());
  return out;
}

TEST(DiscoveryTest, TagsPerRole) {
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(Flat(HeartbeatTags({.jobs = true}, "")), (V{{"role-jobs:true"}}));
  // proxy_consume is set too, yet no "proxy-consume" set appears, because the full proxy role
  // takes its place.
  EXPECT_EQ(Flat(HeartbeatTags(
                {.proxy = true, .proxy_consume = true, .jobs = true, .pipelines = true}, "")),
            (V{{"proxy-role:proxy-all"}, {"role-jobs:true"}, {"role-pipelines:true"}}));
  EXPECT_EQ(Flat(HeartbeatTags({.proxy_consume = true, .proxy_produce = true}, "g1")),
            (V{{"proxy-role:proxy-consume", "nodepool-group:g1"},
               {"proxy-role:proxy-produce", "nodepool-group:g1"}}));
  // A group only extends the sets that roles create; alone it creates none.
  EXPECT_TRUE(HeartbeatTags({}, "g1").empty());
  auto resolver = PeerResolverTags("g1");
  EXPECT_EQ(std::vector<std::string>(resolver.tag().begin(), resolver.tag().end()),
            (std::vector<std::string>{"proxy-role:proxy-consume", "nodepool-group:g1"}));
}

TEST(DiscoveryTest, Services) {
  ServiceEndpoints e;
  e.http_port = 8080;
  e.kafka_enabled = true;
  e.kafka_port = 9092;
  auto svcs = HeartbeatServices({.proxy = true}, e);
  // The cluster-wide service is off, so Kafka moves up to index 1; once it is enabled below, Kafka
  // is at index 2.
  ASSERT_EQ(svcs.size(), 2u);
  EXPECT_EQ(svcs[0].protocol(), Heartbeat::VIRTUALENV_ZONE_LOCAL);
  EXPECT_EQ(svcs[0].port(), 8080u);
  EXPECT_EQ(svcs[1].protocol(), Heartbeat::KAFKA);
  EXPECT_EQ(svcs[1].port(), 9092u);
  EXPECT_TRUE(svcs[1].host_override().empty());
  e.cluster_wide_enabled = true;
  e.cluster_wide_port = 9999;
  e.kafka_host_override = "kafka.example";
  svcs = HeartbeatServices({.proxy_produce = true}, e);
  ASSERT_EQ(svcs.size(), 3u);
  EXPECT_EQ(svcs[1].protocol(), Heartbeat::VIRTUALENV_CLUSTER_WIDE);
  EXPECT_EQ(svcs[2].host_override(), "kafka.example");
  // Both optional endpoints are still enabled here, so the empty list is due to the missing proxy
  // role.
  EXPECT_TRUE(HeartbeatServices({.jobs = true}, e).empty());
}

TEST(DiscoveryTest, ConnectionDeltas) {
  ConnectionStatsDeltas d;
  auto first = d.Next(3, 5000, 7000);
  EXPECT_EQ(first.delta_num_bytes_written(), 5000u);
  EXPECT_EQ(first.delta_num_bytes_read(), 7000u);
  // 9096 - 5000 gives 4096 bytes written, while the unchanged read total gives 0.
  auto second = d.Next(2, 9096, 7000);
  EXPECT_EQ(second.cumulative_num_bytes_written(), 9096u);
  EXPECT_EQ(second.delta_num_bytes_written(), 4096u);
  EXPECT_EQ(second.delta_num_bytes_read(), 0u);
  auto quiet = d.Next(2, 9096, 7000);
  // No traffic: fields 4 and 5 are left out of the encoding.
  EXPECT_EQ(MarshalVT(&quiet).value(), std::string("\x08\x02\x10\x88\x47\x18\xd8\x36", 8));

  // Zero CPU figures are still sent as a present, empty message.
  Heartbeat hb;
  hb.mutable_stats();
  // 0x52 is field 10 as a length-delimited value (10 * 8 + 2) and 0x00 is its length; presence
  // alone puts the message on the wire.
  EXPECT_EQ(MarshalVT(&hb).value(), std::string("\x52\x00", 2));
}

TEST(DiscoveryTest, PeerAddressesAndZones) {
  servicediscoverypb::DiscoverResponse resp;
  auto* a = resp.add_heartbeats();
  a->set_host("10.0.0.1");
  a->set_availability_zone("az1");
  auto* s1 = a->add_services();
  s1->set_protocol(Heartbeat::VIRTUALENV_ZONE_LOCAL);
  s1->set_port(8080);
  auto* s2 = a->add_services();  // the same protocol again: only the first counts
  s2->set_protocol(Heartbeat::VIRTUALENV_ZONE_LOCAL);
  s2->set_port(8081);
  auto* b = resp.add_heartbeats();
  b->set_host("fd00::2");
  b->set_availability_zone("az2");
  auto* s3 = b->add_services();
  s3->set_protocol(Heartbeat::VIRTUALENV_ZONE_LOCAL);
  s3->set_port(8080);
  auto* k = b->add_services();
  k->set_protocol(Heartbeat::KAFKA);
  k->set_port(9092);
  k->set_host_override("kafka-b");
  resp.add_heartbeats()->set_host("10.0.0.3");  // offers nothing

  // Addresses follow the order of the heartbeats. The second port of the first agent is skipped,
  // the IPv6 host gets brackets, and the agent without services adds nothing.
  EXPECT_EQ(PeerAddresses(resp, Heartbeat::VIRTUALENV_ZONE_LOCAL),
            (std::vector<std::string>{"10.0.0.1:8080", "[fd00::2]:8080"}));
  // The service's host_override replaces the IPv6 host of its heartbeat and, having no colon, gets
  // no brackets.
  EXPECT_EQ(PeerAddresses(resp, Heartbeat::KAFKA), (std::vector<std::string>{"kafka-b:9092"}));
  EXPECT_TRUE(PeerAddresses(resp, Heartbeat::VIRTUALENV_CLUSTER_WIDE).empty());
  EXPECT_TRUE(HasKafkaAgentInZone(resp, "az2"));
  // This zone has an agent but no Kafka service, while the next one has no agent at all.
  EXPECT_FALSE(HasKafkaAgentInZone(resp, "az1"));
  EXPECT_FALSE(HasKafkaAgentInZone(resp, "az3"));
}

}  // namespace
}  // namespace vt::stream::pb
