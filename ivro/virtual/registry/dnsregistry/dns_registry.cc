/*
 * Keeps a consistent-hash ring of peer servers up to date and answers placements from it. The
 * factory runs one discovery, then spawns a loop that repeats it until Close. Each discovery
 * builds a new ring and address list away from the lock and swaps both in together, while
 * EnsureActivation copies the two pointers under a shared lock and works on that snapshot. A
 * failed discovery leaves the previous pair in place, and Close stops the loop without clearing
 * it.
 */
#include "ivro/virtual/registry/dnsregistry/dns_registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vt::ivro::registry::dnsregistry {

namespace {

constexpr int kMaxProbes = 16;
constexpr core::Duration kDefaultResolveEvery = std::chrono::seconds(5);

// A list of addresses the way the discovery log lines show it: "[{host port} ...]".
std::string AddressListText(const std::vector<Address>& addresses) {
  // An empty list prints as "[]", which is how the log shows a registry that had no peers before.
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); i++) {
    if (i > 0) out += ' ';
    out += "{" + addresses[i].Hostname + " " + std::to_string(addresses[i].Port) + "}";
  }
  return out + "]";
}

class DNSRegistry final : public Registry, public std::enable_shared_from_this<DNSRegistry> {
 public:
  DNSRegistry(std::shared_ptr<DNSResolver> resolver, std::string hostname, DNSRegistryOptions opts,
              logging::Logger base_logger)
      : resolver_(std::move(resolver)),
        hostname_(std::move(hostname)),
        opts_(std::move(opts)),
        base_logger_(std::move(base_logger)),
        logger_(base_logger_.With("module", "Registry", "subService", "dnsRegistry")),
        ring_(std::make_shared<HashRing>(kRingReplicas, Crc32IEEE)),
        addresses_(std::make_shared<std::vector<Address>>()) {
    // Puts this server on the ring before any lookup, so a failed first discovery still leaves a
    // ring that can answer.
    if (opts_.Self) {
      auto ring = std::make_shared<HashRing>(kRingReplicas, Crc32IEEE);
      ring->Add({opts_.Self->String()});
      ring_ = ring;
      addresses_ = std::make_shared<std::vector<Address>>(1, *opts_.Self);
    }
    // Independent of any caller's context: the loop ends through stop_, not when the request that
    // created the registry does.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    stop_ctx_ = ctx;
    stop_ = cancel;
  }

  const logging::Logger& base_logger() const { return base_logger_; }

  // Nothing is published until the lookup has succeeded. A successful but empty answer does
  // replace the ring, leaving it empty unless Self is set.
  core::Task<core::Error> Discover(core::Context ctx) {
    auto found = co_await resolver_->Lookup(ctx, hostname_);
    if (!found.ok()) {
      co_return core::Error::Wrap("discover: error looking up IPs: " + found.error().message(),
                                  found.error());
    }
    auto addresses = std::make_shared<std::vector<Address>>(std::move(found).value());
    // Compared on the whole address, so a server that discovery already lists is not added a
    // second time.
    if (opts_.Self &&
        std::find(addresses->begin(), addresses->end(), *opts_.Self) == addresses->end()) {
      addresses->push_back(*opts_.Self);
    }
    auto ring = std::make_shared<HashRing>(kRingReplicas, Crc32IEEE);
    std::vector<std::string> servers;
    servers.reserve(addresses->size());
    for (const Address& a : *addresses) servers.push_back(a.String());
    ring->Add(servers);
    if (opts_.SelectHosts) {
      // A stable order for the selection function; the ring does not depend on it.
      std::sort(addresses->begin(), addresses->end(), [](const Address& a, const Address& b) {
        return a.Hostname != b.Hostname ? a.Hostname < b.Hostname : a.Port < b.Port;
      });
    }
    // Declared outside the locked block so that the comparison and logging below run after the
    // lock is released.
    std::shared_ptr<const std::vector<Address>> prev;
    {
      std::unique_lock lock(mu_);
      prev = addresses_;
      addresses_ = addresses;
      ring_ = ring;
    }
    // Only the count is compared: three peers replaced by three others swap the ring without a log
    // line.
    if (prev->size() != addresses->size()) {
      logger_.Info(ctx, "discovered new IP addresses", "prev", AddressListText(*prev), "curr",
                   AddressListText(*addresses));
    }
    co_return core::Error();
  }

  // One task per registry; ends when Close cancels the stop context.
  static core::Task<void> DiscoveryLoop(std::shared_ptr<DNSRegistry> self) {
    // The coroutine takes its owner by value as `self`, so the registry stays alive across each
    // suspension even if callers drop their references.
    core::Duration every = self->opts_.ResolveEvery;
    core::Clock& clock = *self->opts_.Clock;
    // The first tick is a full period away because the factory has just done a discovery.
    core::TimePoint next = clock.Now() + every;
    for (;;) {
      // A ticker: the next tick is due a period after the last one, however long discovery took.
      core::Duration wait = std::max(core::Duration::zero(), next - clock.Now());
      // Returns an error once the stop context is cancelled, which is the loop's way out.
      core::Error stopped = co_await core::Sleep(self->stop_ctx_, wait, clock);
      if (stopped) break;
      next += every;
      // Missed ticks are dropped, not made up. With a 5 s period and a discovery lasting from 5 to
      // 17, the overdue one runs at once at 17; the tick after it would be 15, already past, so it
      // moves to 22.
      if (next < clock.Now()) next = clock.Now() + every;
      core::Error err = co_await self->Discover(self->stop_ctx_);
      // An error after Close is the expected result of cancelling the lookup, so it is not logged.
      if (err && !self->stop_ctx_.IsDone()) {
        self->logger_.Error(self->stop_ctx_, "discoveryLoop: error performing background discovery",
                            "error", err.message());
      }
    }
    // Comes last, as it lets Close return; `self` still holds the registry while this runs.
    self->finished_.Set();
  }

  // Needs a shared_ptr owner, so it cannot be called from the constructor. Calling it after the
  // first discovery also keeps two discoveries from overlapping.
  void StartLoop() { opts_.Executor->Spawn(DiscoveryLoop(shared_from_this())); }

  core::Task<core::Error> Close(core::Context ctx) override {
    logger_.Info(ctx, "Shutting down");
    // Must precede the wait: finished_ is set only when the loop exits, and cancelling is what
    // makes it exit.
    stop_();
    // The loop ends at its next suspension; the caller's context does not bound the wait.
    co_await core::WaitEvent(finished_);
    logger_.Info(ctx, "Done shutting down");
    co_return core::Error();
  }

  core::Result<EnsureActivationResult> EnsureActivation(
      const core::Context&, const EnsureActivationRequest& req) override {
    // Copies of the pointers keep this ring and list alive and matching even if a discovery swaps
    // them meanwhile. The selection function then runs without the lock.
    std::shared_ptr<const HashRing> ring;
    std::shared_ptr<const std::vector<Address>> addresses;
    {
      std::shared_lock lock(mu_);
      ring = ring_;
      addresses = addresses_;
    }
    if (ring->IsEmpty()) return core::Error("EnsureActivation: hashring is empty");
    std::vector<std::string> servers = opts_.SelectHosts
                                           ? opts_.SelectHosts(req, *addresses, *ring)
                                           : DefaultSelectHosts(req, *addresses, *ring);
    EnsureActivationResult result;
    result.VersionStamp = 1;
    result.RegistryServerID = kDNSServerID;
    // Each reference shares the same server ID, version -1 and generation 1; only the address
    // tells the servers apart. One reference that cannot be built fails the whole call, and an
    // empty selection gives a result with no references.
    for (const std::string& server : servers) {
      auto ref = types::NewActorReference(kDNSServerID, -1, req.Namespace, req.ModuleID,
                                          req.ActorID, 1, server);
      if (!ref.ok()) {
        return core::Error::Wrap("error creating actor reference: " + ref.error().message(),
                                 ref.error());
      }
      result.References.push_back(std::move(ref).value());
    }
    return result;
  }

  core::Result<int64_t> GetVersionStamp(const core::Context&) override { return int64_t{1}; }

  core::Result<HeartbeatResult> Heartbeat(const core::Context&, const std::string&,
                                          const HeartbeatState&) override {
    // Constants in the order version stamp, TTL, server version; the first and last match what
    // EnsureActivation hands out.
    return HeartbeatResult{1, 1, -1};
  }

  core::Error UnsafeWipeAll() override { return {}; }

 private:
  std::shared_ptr<DNSResolver> resolver_;
  std::string hostname_;
  // Holds raw pointers to the clock and executor, both of which must outlive the loop.
  DNSRegistryOptions opts_;
  logging::Logger base_logger_;
  logging::Logger logger_;

  // The ring and the address list, replaced together; never changed once built.
  std::shared_mutex mu_;
  // Read and replaced only under mu_ once the constructor is done.
  std::shared_ptr<const HashRing> ring_;
  std::shared_ptr<const std::vector<Address>> addresses_;

  core::Context stop_ctx_ = core::Context::Background();
  core::CancelFunc stop_;
  core::Event finished_;
};

}  // namespace

std::vector<std::string> DefaultSelectHosts(const EnsureActivationRequest& req,
                                            const std::vector<Address>& addresses,
                                            const HashRing& ring) {
  std::vector<std::string> chosen;
  // Duplicates in the address list count here, so `want` can exceed the number of distinct
  // servers; the probe limit then ends the loop. With no addresses it is 0 and the ring is not
  // asked.
  const size_t want = std::min<uint64_t>(req.ExtraReplicas + 1, addresses.size());
  for (int i = 0; i < kMaxProbes && chosen.size() < want; i++) {
    // For actor "a" in module "file-cache" the keys are "a::file-cache::0", "a::file-cache::1" and
    // so on. Changing this format moves existing actors to other servers.
    std::string server = ring.Get(req.ActorID + "::" + req.ModuleID + "::" + std::to_string(i));
    if (std::find(chosen.begin(), chosen.end(), server) == chosen.end()) {
      chosen.push_back(std::move(server));
    }
  }
  return chosen;
}

core::Task<core::Result<std::shared_ptr<Registry>>> NewDNSRegistryFromResolver(
    std::shared_ptr<DNSResolver> resolver, std::string hostname, DNSRegistryOptions opts) {
  // Taken before the options are moved into the registry, as is allow_failed below.
  logging::Logger base = opts.Logger ? *opts.Logger : logging::NewDefaultContextLogger();
  if (opts.ResolveEvery <= core::Duration::zero()) opts.ResolveEvery = kDefaultResolveEvery;
  if (opts.Clock == nullptr) opts.Clock = &core::SystemClock();
  if (opts.Executor == nullptr) opts.Executor = &core::Executor::Default();
  const bool allow_failed = opts.AllowFailedInitialDiscovery;
  // The host name is copied, not moved, because the error message further down still needs it.
  auto reg = std::make_shared<DNSRegistry>(std::move(resolver), hostname, std::move(opts), base);

  core::Context ctx = core::Context::Background();
  core::Error err = co_await reg->Discover(ctx);
  if (err) {
    // Returning here drops the registry before its loop has started, so there is nothing to close.
    if (!allow_failed) {
      co_return core::Error::Wrap(
          "NewDNSRegistry: error looking up IPs for name: " + hostname + ", err: " + err.message(),
          err);
    }
    reg->base_logger().Error(ctx,
                             "failed to perform initial discovery, proceeding because "
                             "AllowFailedInitialDiscovery is set to true",
                             "error_mesage", err.message());
  }
  reg->StartLoop();
  co_return std::shared_ptr<Registry>(reg);
}

}  // namespace vt::ivro::registry::dnsregistry
