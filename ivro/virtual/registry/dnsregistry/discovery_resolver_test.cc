/*
 * Drives the discovery resolver with in-process Discover callbacks that record the request and
 * return prepared heartbeats. The first test covers the request sent, the filtering of agents, the
 * log line and the error path; the second covers where the zone comes from. Each lookup is run to
 * completion with RunSync, so the captured locals can be read straight after it.
 */
#include "ivro/virtual/registry/dnsregistry/discovery_resolver.h"

#include <gtest/gtest.h>

#include "ivro/virtual/test_lines.h"

namespace vt::ivro::registry::dnsregistry {
namespace {

using servicediscoverypb::Heartbeat;

// Each tuple is protocol, port and host override; an empty override leaves the agent's own host in
// force.
Heartbeat Agent(std::string host,
                std::vector<std::tuple<Heartbeat::Protocol, int, std::string>> services) {
  Heartbeat hb;
  hb.set_host(std::move(host));
  for (auto& s : services) {
    auto* svc = hb.add_services();
    svc->set_protocol(std::get<0>(s));
    svc->set_port(static_cast<uint64_t>(std::get<1>(s)));
    svc->set_host_override(std::get<2>(s));
  }
  return hb;
}

TEST(DiscoveryResolver, AnswersTheAgentsServingTheProtocol) {
  auto lines = std::make_shared<virtual_::TestLines>();
  servicediscoverypb::DiscoverRequest seen;
  bool had_deadline = false;
  DiscoveryResolverOptions opts;
  opts.AvailabilityZone = "az-1";
  opts.Group = "g1";
  opts.Logger = logging::Logger(std::make_shared<logging::StructuredLogger>(
      logging::NewJSONHandler(lines, {logging::LevelDebug})));
  // Captures by reference, so the copy of this callback held by the resolver still writes to the
  // test's locals.
  opts.Discover = [&](core::Context ctx, servicediscoverypb::DiscoverRequest req)
      -> core::Task<core::Result<servicediscoverypb::DiscoverResponse>> {
    seen = req;
    had_deadline = ctx.Deadline().has_value();
    servicediscoverypb::DiscoverResponse resp;
    *resp.add_heartbeats() = Agent(
        "10.0.0.1", {{Heartbeat::KAFKA, 9092, ""}, {Heartbeat::VIRTUALENV_ZONE_LOCAL, 8080, ""}});
    *resp.add_heartbeats() = Agent("10.0.0.2", {{Heartbeat::VIRTUALENV_ZONE_LOCAL, 8081, "peer-2"},
                                                {Heartbeat::VIRTUALENV_ZONE_LOCAL, 1, "second"}});
    *resp.add_heartbeats() = Agent("10.0.0.3", {{Heartbeat::VIRTUALENV_CLUSTER_WIDE, 7070, ""}});
    co_return resp;
  };
  // The options are copied into the resolver, so replacing opts.Discover further down has no
  // effect on this one.
  auto resolver = NewDiscoveryResolver(opts);
  auto got = core::RunSync(resolver->Lookup(core::Context::Background(), "ignored"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The first agent's Kafka service is passed over for its zone-local one. The second answers with
  // its override and the first of two matches. The third serves only the cluster-wide protocol and
  // is dropped.
  EXPECT_EQ(*got, (std::vector<Address>{{"10.0.0.1", 8080}, {"peer-2", 8081}}));
  // The background context has no deadline, so the one seen by the callback was set by Lookup.
  EXPECT_TRUE(had_deadline);
  ASSERT_EQ(seen.availability_zones_size(), 1);
  EXPECT_EQ(seen.availability_zones(0), "az-1");
  ASSERT_EQ(seen.tags().tag_size(), 2);
  EXPECT_EQ(seen.tags().tag(0), "proxy-role:proxy-consume");
  EXPECT_EQ(seen.tags().tag(1), "nodepool-group:g1");
  EXPECT_NE(lines->Find("successfully discovered 2 agent IP addresses")
                .find("\"ip_addresses\":[\"10.0.0.1:8080\",\"peer-2:8081\"]"),
            std::string::npos)
      << lines->Find("successfully discovered");

  opts.Discover = [](core::Context, servicediscoverypb::DiscoverRequest)
      -> core::Task<core::Result<servicediscoverypb::DiscoverResponse>> {
    co_return core::Error("agent pool unreachable");
  };
  // A second resolver is needed to pick up the failing callback.
  auto failing = NewDiscoveryResolver(opts);
  auto err = core::RunSync(failing->Lookup(core::Context::Background(), ""));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "error discovering agents: agent pool unreachable");
  EXPECT_NE(lines->Find("error discovering agents"), "");
}

// A zone resolved after start is asked for from the next lookup on.
TEST(DiscoveryResolver, AsksTheZoneLoaderOnEveryLookup) {
  std::string zone;
  std::vector<std::vector<std::string>> asked;
  DiscoveryResolverOptions opts;
  opts.AvailabilityZone = "never-used";
  // Returns the variable's current value, so the assignment between the two lookups is seen
  // without rebuilding the resolver.
  opts.ZoneLoader = [&] { return zone; };
  opts.Discover = [&](core::Context, servicediscoverypb::DiscoverRequest req)
      -> core::Task<core::Result<servicediscoverypb::DiscoverResponse>> {
    asked.emplace_back(req.availability_zones().begin(), req.availability_zones().end());
    co_return servicediscoverypb::DiscoverResponse();
  };
  auto resolver = NewDiscoveryResolver(opts);
  ASSERT_TRUE(core::RunSync(resolver->Lookup(core::Context::Background(), "")).ok());
  zone = "z1";
  ASSERT_TRUE(core::RunSync(resolver->Lookup(core::Context::Background(), "")).ok());
  // While the loader returned an empty string the request held no zone at all: neither an empty
  // entry nor the configured "never-used".
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{}, {"z1"}}));
}

}  // namespace
}  // namespace vt::ivro::registry::dnsregistry
