/*
 * Drives the balancer with a scripted discovery source and a clock moved by hand, and infers cache
 * hits and reloads from how often the source was called. The first test is one sequence: the
 * clock, the call count and the failure switch carry over from step to step, so its steps cannot
 * be reordered. The second covers a configuration refused at construction.
 */
#include "pkg/kafka/server/balancer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/instrumentation/metrics.h"

namespace vt::kafka::server {
namespace {

class FakeDiscoverer : public AgentDiscoverer {
 public:
  // Atomic because a background reload may call Discover while the test thread polls the count and
  // flips the switch.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::string answer_zone = "z2";
  core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context ctx, servicediscoverypb::DiscoverRequest req) override {
    (void)ctx;
    ++calls;
    if (fail) co_return core::Error("agent pool unavailable");
    servicediscoverypb::DiscoverResponse r;
    auto* hb = r.add_heartbeats();
    // Echoes the first requested zone, so a request must name at least one.
    hb->set_availability_zone(req.availability_zones(0));
    hb->add_services()->set_protocol(servicediscoverypb::Heartbeat::KAFKA);
    co_return r;
  }
};

instrumentation::Scope NoopScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

TEST(AgentPoolDedicatedBalancer, CachesPerZoneAndRefreshesInTheBackground) {
  core::FakeClock clock;
  auto d = std::make_shared<FakeDiscoverer>();
  ServerConfig cfg;
  cfg.MetadataRefreshInterval = std::chrono::seconds(10);
  auto b = NewAgentPoolDedicatedBalancer(NoopScope(), d, cfg, clock);
  ASSERT_TRUE(b.ok());
  common::KafkaClientIDFeatures f;
  f.AvailabilityZone = "z2";
  auto r1 = core::RunSync((*b)->GetDiscoverResponse(core::Context(), f));
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  EXPECT_EQ(r1->heartbeats(0).availability_zone(), "z2");
  (void)core::RunSync((*b)->GetDiscoverResponse(core::Context(), f));
  EXPECT_EQ(d->calls.load(), 1);
  // An old answer is still returned while a reload runs; a failed reload keeps it.
  clock.Advance(std::chrono::seconds(11));
  // Set before the lookup, which starts the reload: 11 s have passed against an interval of 10 s.
  d->fail = true;
  auto r2 = core::RunSync((*b)->GetDiscoverResponse(core::Context(), f));
  EXPECT_TRUE(r2.ok());
  // Polls for about a second at most (500 × 2 ms), since the lookup can return before its reload
  // has called Discover.
  for (int i = 0; i < 500 && d->calls.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(d->calls.load(), 2);
  // A zone whose first load fails is not kept: the next lookup loads again.
  f.AvailabilityZone = "z3";
  auto bad = core::RunSync((*b)->GetDiscoverResponse(core::Context(), f));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("error discovering agents in AZ z3"), std::string::npos);
  d->fail = false;
  // The clock has not moved since the failure, so this success does not depend on an entry growing
  // old.
  EXPECT_TRUE(core::RunSync((*b)->GetDiscoverResponse(core::Context(), f)).ok());
}

TEST(AgentPoolDedicatedBalancer, RefusesAnInvalidRefreshPolicy) {
  auto b = NewAgentPoolDedicatedBalancer(NoopScope(), std::make_shared<FakeDiscoverer>(),
                                         ServerConfig(), core::SystemClock());
  ASSERT_FALSE(b.ok());
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // wrapped cause open.
  EXPECT_EQ(b.error().message().rfind("error validating agent discovery cache refresh policy: ", 0),
            0u);
}

}  // namespace
}  // namespace vt::kafka::server
