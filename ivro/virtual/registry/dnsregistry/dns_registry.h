#pragma once

// The registry of this system: no central state. It re-resolves the peer servers every few
// seconds, lays them on a consistent-hash ring and answers each placement by probing the ring
// with the actor's identity, so every agent that sees the same peers places actors alike.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ivro/virtual/registry/dnsregistry/hash_ring.h"
#include "ivro/virtual/registry/registry.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/logging/logger.h"

namespace vt::ivro::registry::dnsregistry {

// Lists the peer servers. The host name may be ignored by resolvers that discover otherwise.
class DNSResolver {
 public:
  virtual ~DNSResolver() = default;
  virtual core::Task<core::Result<std::vector<Address>>> Lookup(core::Context ctx,
                                                                std::string hostname) = 0;
};

using SelectHostsFn = std::function<std::vector<std::string>(
    const EnsureActivationRequest&, const std::vector<Address>&, const HashRing&)>;

struct DNSRegistryOptions {
  // 5 s when zero.
  core::Duration ResolveEvery{0};
  // The process default logger when unset.
  std::optional<logging::Logger> Logger;
  // Go on with an empty ring when the first discovery fails.
  bool AllowFailedInitialDiscovery = false;
  SelectHostsFn SelectHosts;
  // This server, when it serves actors itself: it is on the ring from the start, and added to
  // every discovery answer that does not list it yet (its own announcement may come later).
  std::optional<Address> Self;
  // The clock of the discovery loop, and the executor it runs on.
  core::Clock* Clock = &core::SystemClock();
  core::Executor* Executor = &core::Executor::Default();
};

inline constexpr const char* kDNSServerID = "DNS_SERVER_ID";
inline constexpr int kRingReplicas = 64;

// Probes the ring with "<actor>::<module>::<i>" for i = 0, 1, ... and keeps the distinct
// answers in probe order, until ExtraReplicas + 1 servers, as many servers as there are
// addresses, or 16 probes. The first is the primary placement.
std::vector<std::string> DefaultSelectHosts(const EnsureActivationRequest& req,
                                            const std::vector<Address>& addresses,
                                            const HashRing& ring);

// Runs one discovery before it returns, then one every ResolveEvery until Close. Close must be
// called once: the discovery loop holds the registry until then.
core::Task<core::Result<std::shared_ptr<Registry>>> NewDNSRegistryFromResolver(
    std::shared_ptr<DNSResolver> resolver, std::string hostname, DNSRegistryOptions opts);

}  // namespace vt::ivro::registry::dnsregistry
