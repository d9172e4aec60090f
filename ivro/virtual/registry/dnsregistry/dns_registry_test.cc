/*
 * Tests the DNS registry against a fake resolver, a fake clock and a real executor. The fixture's
 * Make builds registries and remembers them so the destructor can close them; Tick advances the
 * clock by one period to trigger a background discovery. That discovery runs on executor threads,
 * so its effects are awaited with WaitFor instead of being checked at once. The last test calls
 * DefaultSelectHosts directly with a ring whose hash function counts the probes.
 */
#include "ivro/virtual/registry/dnsregistry/dns_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "ivro/virtual/test_lines.h"

namespace vt::ivro::registry::dnsregistry {
namespace {

using std::chrono::seconds;

using Lines = virtual_::TestLines;

// Answers the addresses it is given, or fails while `fail` is set.
class FakeResolver final : public DNSResolver {
 public:
  // Locked because the loop calls this on an executor thread while the test changes the answer.
  // The body has no co_await, so the mutex is not held across a suspension. Failed lookups are
  // counted too.
  core::Task<core::Result<std::vector<Address>>> Lookup(core::Context, std::string) override {
    std::lock_guard lock(mu_);
    calls_++;
    if (fail_) co_return core::Error("resolver down");
    co_return answer_;
  }
  // Also clears an earlier Fail, so one call brings the resolver back.
  void Set(std::vector<Address> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
    fail_ = false;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Address> answer_;
  bool fail_ = false;
  int calls_ = 0;
};

// Waits, bounded, for a condition that another thread makes true.
template <class F>
bool WaitFor(F pred) {
  // Up to 10,000 sleeps of 1 ms, so at least 10 s pass before it gives up, with one last check
  // after the loop.
  for (int i = 0; i < 10000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

EnsureActivationRequest Request(std::string actor, uint64_t extra = 0) {
  EnsureActivationRequest req;
  req.Namespace = "ns";
  req.ModuleID = "file-cache";
  req.ActorID = std::move(actor);
  req.ExtraReplicas = extra;
  return req;
}

std::vector<Address> Peers(int n) {
  std::vector<Address> out;
  for (int i = 1; i <= n; i++) out.push_back({"10.0.0." + std::to_string(i), 8080});
  return out;
}

class DNSRegistryTest : public ::testing::Test {
 protected:
  DNSRegistryTest() : executor_(2, 1) {
    auto handler = logging::NewJSONHandler(lines_, {logging::LevelDebug});
    logger_ = logging::Logger(std::make_shared<logging::StructuredLogger>(handler, &clock_));
  }
  // Each loop uses the fixture's clock and executor, so the registries are closed before the
  // executor is shut down and the members are destroyed.
  ~DNSRegistryTest() override {
    for (auto& reg : open_) {
      auto r = reg;
      (void)core::RunSync(r->Close(core::Context::Background()), executor_);
    }
    executor_.Shutdown();
  }

  core::Result<std::shared_ptr<Registry>> Make(bool allow_failed = false,
                                               SelectHostsFn select = nullptr,
                                               std::optional<Address> self = std::nullopt) {
    DNSRegistryOptions opts;
    opts.Logger = logger_;
    opts.AllowFailedInitialDiscovery = allow_failed;
    opts.SelectHosts = std::move(select);
    opts.Self = std::move(self);
    opts.Clock = &clock_;
    opts.Executor = &executor_;
    // The host name is empty, which is why the expected error text further down reads "for name: ,
    // err".
    auto reg = core::RunSync(NewDNSRegistryFromResolver(resolver_, "", opts), executor_);
    // A registry that failed to build has no loop and is not remembered.
    if (reg.ok()) open_.push_back(*reg);
    return reg;
  }

  // Steps one discovery period once the loop waits for it.
  void Tick() {
    // The loop must already be asleep. Advancing the clock before it computes its first due time
    // would push that time back and the tick would be lost.
    ASSERT_TRUE(WaitFor([&] { return clock_.PendingTimers() > 0; }));
    // Matches the default period, since Make leaves ResolveEvery at zero.
    clock_.Advance(seconds(5));
  }

  // Clock and executor are declared ahead of the registries, so they are destroyed after them.
  core::FakeClock clock_;
  core::Executor executor_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  logging::Logger logger_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::vector<std::shared_ptr<Registry>> open_;
};

TEST_F(DNSRegistryTest, PlacementsByPeerSet) {
  struct Case {
    const char* name;
    std::vector<Address> peers;
    uint64_t extra;
    size_t want_refs;  // 0: the ring is empty
  };
  // The expected count is the smaller of extra + 1 and the number of addresses, less any repeats.
  // The peer listed twice allows min(2, 2) = 2, but the probes find just one distinct server.
  const Case cases[] = {
      {"no peers", {}, 0, 0},
      {"one peer, one extra replica", Peers(1), 1, 1},
      {"the same peer listed twice", {{"10.0.0.1", 8080}, {"10.0.0.1", 8080}}, 1, 1},
      {"three peers, one extra replica", Peers(3), 1, 2},
      {"three peers, no extra replica", Peers(3), 0, 1},
  };
  for (const Case& c : cases) {
    resolver_->Set(c.peers);
    auto reg = Make();
    ASSERT_TRUE(reg.ok()) << c.name;
    auto got = (*reg)->EnsureActivation(core::Context::Background(), Request("r-7", c.extra));
    if (c.want_refs == 0) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "EnsureActivation: hashring is empty");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->VersionStamp, 1);
    EXPECT_EQ(got->RegistryServerID, "DNS_SERVER_ID");
    ASSERT_EQ(got->References.size(), c.want_refs) << c.name;
    std::set<std::string> distinct;
    for (const auto& ref : got->References) {
      EXPECT_EQ(ref.Type, "local");
      EXPECT_EQ(ref.Physical.ServerID, "DNS_SERVER_ID");
      EXPECT_EQ(ref.Physical.ServerVersion, -1);
      EXPECT_EQ(ref.Virtual.Generation, 1u);
      EXPECT_EQ(ref.Virtual.ActorIDWithNamespace(),
                (types::NamespacedActorID{"ns", "r-7", "file-cache"}));
      distinct.insert(ref.Physical.State.Address);
    }
    // The references must name different servers; a replica on the primary's own server would add
    // nothing.
    EXPECT_EQ(distinct.size(), c.want_refs) << c.name;
  }
}

TEST_F(DNSRegistryTest, AgentsThatSeeTheSamePeersAgree) {
  std::vector<Address> peers = Peers(4);
  resolver_->Set(peers);
  auto a = Make();
  // The second registry gets the same peers in reverse, showing that placement does not depend on
  // the order of the discovery answer.
  std::reverse(peers.begin(), peers.end());
  resolver_->Set(peers);
  auto b = Make();
  ASSERT_TRUE(a.ok() && b.ok());
  std::set<std::string> primaries;
  for (int i = 0; i < 64; i++) {
    auto req = Request("region-" + std::to_string(i), 1);
    auto ra = (*a)->EnsureActivation(core::Context::Background(), req);
    auto rb = (*b)->EnsureActivation(core::Context::Background(), req);
    ASSERT_TRUE(ra.ok() && rb.ok());
    // Compares the full lists, so the primary and the replica must agree in the same order.
    EXPECT_EQ(ra->References, rb->References) << req.ActorID;
    primaries.insert(ra->References[0].Physical.State.Address);
  }
  EXPECT_EQ(primaries.size(), 4u);  // every peer is someone's primary
}

TEST_F(DNSRegistryTest, ConstantsAndBadRequests) {
  resolver_->Set(Peers(2));
  auto reg = Make();
  ASSERT_TRUE(reg.ok());
  auto ctx = core::Context::Background();
  // The negative values and the unknown server are ignored; the answer is constant.
  auto hb = (*reg)->Heartbeat(ctx, "whoever", HeartbeatState{-5, -5, "", {}});
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->VersionStamp, 1);
  EXPECT_EQ(hb->HeartbeatTTL, 1);
  EXPECT_EQ(hb->ServerVersion, -1);
  EXPECT_EQ(*(*reg)->GetVersionStamp(ctx), 1);
  EXPECT_TRUE((*reg)->UnsafeWipeAll().ok());

  // An empty actor ID passes server selection, where it merely forms part of the probe key, and is
  // refused when the reference is created.
  auto bad = (*reg)->EnsureActivation(ctx, Request(""));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "error creating actor reference: NewActorReference: error creating new virtual "
            "reference: actorID cannot be empty");
}

TEST_F(DNSRegistryTest, FailedFirstDiscovery) {
  resolver_->Fail();
  auto refused = Make(false);
  ASSERT_FALSE(refused.ok());
  // Both layers add their prefix: Discover puts "discover: ..." in front of the resolver's text,
  // and the factory wraps that again.
  EXPECT_EQ(refused.error().message(),
            "NewDNSRegistry: error looking up IPs for name: , err: discover: error looking up "
            "IPs: resolver down");

  auto reg = Make(true);
  ASSERT_TRUE(reg.ok());
  std::string line = lines_->Find("failed to perform initial discovery");
  // The key is spelled exactly as the registry logs it, so both places have to change together.
  EXPECT_NE(line.find("\"error_mesage\":\"discover: error looking up IPs: resolver down\""),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("dnsRegistry"), std::string::npos) << "logged on the options' logger";
  auto ctx = core::Context::Background();
  EXPECT_EQ((*reg)->EnsureActivation(ctx, Request("a")).error().message(),
            "EnsureActivation: hashring is empty");

  // The loop was started despite the failed first discovery, so one tick is enough to recover.
  resolver_->Set(Peers(2));
  Tick();
  EXPECT_TRUE(WaitFor([&] { return (*reg)->EnsureActivation(ctx, Request("a")).ok(); }));
}

TEST_F(DNSRegistryTest, BackgroundDiscoveryReplacesTheRingOrKeepsIt) {
  resolver_->Set(Peers(1));
  auto reg = Make();
  ASSERT_TRUE(reg.ok());
  auto ctx = core::Context::Background();
  // Returns how many references come back. Asking for three extras allows up to four, so with
  // these small peer sets the number shows how many servers are on the ring.
  auto primary = [&] {
    auto r = (*reg)->EnsureActivation(ctx, Request("a", 3));
    return r.ok() ? r->References.size() : 0;
  };
  ASSERT_EQ(primary(), 1u);

  // A failure is logged and the old ring stays.
  resolver_->Fail();
  Tick();
  ASSERT_TRUE(WaitFor(
      [&] { return lines_->Count("discoveryLoop: error performing background discovery") == 1; }));
  EXPECT_EQ(primary(), 1u);

  // A larger peer set is logged with the old and the new list.
  resolver_->Set(Peers(3));
  Tick();
  ASSERT_TRUE(WaitFor([&] { return primary() == 3u; }));
  // The first discovery went from none to one peer. The loop may log after it swapped the ring.
  EXPECT_TRUE(WaitFor([&] { return lines_->Count("discovered new IP addresses") == 2; }))
      << lines_->Count("discovered new IP addresses");
  std::string line = lines_->Find("\"prev\":\"[{10.0.0.1 8080}]\"");
  EXPECT_NE(line.find("discovered new IP addresses"), std::string::npos) << line;
  // The new list appears in the resolver's order; sorting happens only when a SelectHosts function
  // is set.
  EXPECT_NE(line.find("\"curr\":\"[{10.0.0.1 8080} {10.0.0.2 8080} {10.0.0.3 8080}]\""),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"subService\":\"dnsRegistry\""), std::string::npos) << line;

  // Other members, same count: replaced without a line.
  resolver_->Set({{"10.0.1.1", 1}, {"10.0.1.2", 1}, {"10.0.1.3", 1}});
  Tick();
  ASSERT_TRUE(WaitFor([&] {
    auto r = (*reg)->EnsureActivation(ctx, Request("a"));
    // rfind with position 0 tests for a prefix: the primary must come from the new 10.0.1.x set.
    return r.ok() && r->References[0].Physical.State.Address.rfind("10.0.1.", 0) == 0;
  }));
  EXPECT_EQ(lines_->Count("discovered new IP addresses"), 2);
}

// A server that serves actors itself is on its ring whatever discovery says, exactly once.
TEST_F(DNSRegistryTest, TheServerItselfIsOnTheRingFromTheStart) {
  const Address self{"localhost", 8080};
  auto ctx = core::Context::Background();
  // Gathers the servers used across 64 actors with up to six servers each, so that every ring
  // member turns up.
  auto servers = [&](const std::shared_ptr<Registry>& reg) {
    std::set<std::string> out;
    for (int i = 0; i < 64; i++) {
      auto r = reg->EnsureActivation(ctx, Request("region-" + std::to_string(i), 5));
      // EXPECT with a `continue`, because the ASSERT macros return void and cannot be used in a
      // lambda that returns a set.
      EXPECT_TRUE(r.ok()) << r.error().message();
      if (!r.ok()) continue;
      for (const auto& ref : r->References) out.insert(ref.Physical.State.Address);
    }
    return out;
  };
  struct Case {
    const char* name;
    bool fail;
    std::vector<Address> peers;
    std::set<std::string> want;
  };
  // The first two cases leave only the server itself, once through the ring built in the
  // constructor and once by adding it to an empty answer. The third adds it to the others, and the
  // fourth finds it already listed.
  const Case cases[] = {
      {"discovery failed", true, {}, {"localhost:8080"}},
      {"discovery lists nobody yet", false, {}, {"localhost:8080"}},
      {"discovery lists others only",
       false,
       Peers(2),
       {"10.0.0.1:8080", "10.0.0.2:8080", "localhost:8080"}},
      {"discovery lists it too",
       false,
       {{"10.0.0.1", 8080}, self},
       {"10.0.0.1:8080", "localhost:8080"}},
  };
  for (const Case& c : cases) {
    if (c.fail) {
      resolver_->Fail();
    } else {
      resolver_->Set(c.peers);
    }
    // Failure is allowed in all the cases so that the first, where discovery fails, still yields a
    // registry.
    auto reg = Make(true, nullptr, self);
    ASSERT_TRUE(reg.ok()) << c.name;
    EXPECT_EQ(servers(*reg), c.want) << c.name;
  }
  // Listed or not, it counts once: two servers, one extra replica, two distinct references.
  resolver_->Set({self, {"10.0.0.1", 8080}});
  auto reg = Make(false, nullptr, self);
  ASSERT_TRUE(reg.ok());
  auto two = (*reg)->EnsureActivation(ctx, Request("a", 1));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->References.size(), 2u);
  // Discovery dropping it later does not take it off.
  resolver_->Set({{"10.0.0.9", 8080}});
  Tick();
  EXPECT_TRUE(WaitFor([&] {
    return servers(*reg) == std::set<std::string>{"10.0.0.9:8080", "localhost:8080"};
  }));
}

TEST_F(DNSRegistryTest, CloseEndsTheLoopAndKeepsTheRing) {
  resolver_->Set(Peers(2));
  auto reg = Make();
  ASSERT_TRUE(reg.ok());
  // Forgotten by the fixture, whose destructor would otherwise close this registry a second time;
  // `reg` still holds it.
  open_.clear();
  ASSERT_TRUE(core::RunSync((*reg)->Close(core::Context::Background()), executor_).ok());
  // Close cancelled the loop's sleep, so no timer is left behind.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  int calls = resolver_->calls();
  // Twelve periods, so a loop still running would have called the resolver again.
  clock_.Advance(seconds(60));
  EXPECT_EQ(resolver_->calls(), calls);
  // Closing ends discovery only; placements keep coming from the last ring.
  EXPECT_TRUE((*reg)->EnsureActivation(core::Context::Background(), Request("a")).ok());
  EXPECT_EQ(lines_->Count("Done shutting down"), 1);
}

TEST_F(DNSRegistryTest, SelectHostsSeesSortedAddresses) {
  resolver_->Set({{"b", 2}, {"a", 9}, {"b", 1}});
  std::vector<Address> seen;
  auto reg = Make(false, [&](const EnsureActivationRequest&, const std::vector<Address>& addrs,
                             const HashRing&) {
    // Copied out because the list is passed by reference and belongs to the registry.
    seen = addrs;
    return std::vector<std::string>{"chosen:1"};
  });
  ASSERT_TRUE(reg.ok());
  auto got = (*reg)->EnsureActivation(core::Context::Background(), Request("a"));
  ASSERT_TRUE(got.ok());
  // Sorted by host, then by port: the resolver's b:2, a:9, b:1 arrives as a:9, b:1, b:2.
  EXPECT_EQ(seen, (std::vector<Address>{{"a", 9}, {"b", 1}, {"b", 2}}));
  ASSERT_EQ(got->References.size(), 1u);
  // The function's answer is used as it is; "chosen:1" is not among the discovered addresses.
  EXPECT_EQ(got->References[0].Physical.State.Address, "chosen:1");
}

TEST(DefaultSelectHosts, ProbesAtMostSixteenTimes) {
  // A ring whose every probe lands on one server, with two addresses listed: 16 probes.
  int probes = 0;
  // The constant hash puts everything on one point. Adding a server hashes its own keys as well,
  // so only strings with "::" count as probes; "only:1" has a single colon.
  HashRing counting(1, [&](std::string_view s) {
    if (s.find("::") != std::string_view::npos) probes++;
    return 5u;
  });
  counting.Add({"only:1"});
  // Two listed addresses make the target two, which one distinct server can never reach, so the
  // loop runs to its limit.
  auto got = DefaultSelectHosts(Request("a", 1), {{"only", 1}, {"only", 1}}, counting);
  EXPECT_EQ(got, (std::vector<std::string>{"only:1"}));
  EXPECT_EQ(probes, 16);
  probes = 0;
  // One address bounds the list at once: one probe.
  EXPECT_EQ(DefaultSelectHosts(Request("a", 1), {{"only", 1}}, counting).size(), 1u);
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace vt::ivro::registry::dnsregistry
