#pragma once

#include <optional>

#include "ivro/virtual/peer_auth.h"

// The remote client over HTTP: every call goes to the target's direct route as a v2 body, behind
// a circuit breaker per actor and target address. Only calls that get no answer at all count as
// failures: a peer's error answers never open a breaker.

#include <functional>
#include <memory>

#include "ivro/virtual/environment.h"
#include "pkg/ratelimit/breaker_engine.h"
#include "pkg/xhttp/client.h"

namespace vt::ivro::virtual_ {

// Opens at 30 % failures of at least 100 calls within 15 s, stays open 15 s, then closes after
// 40 successes among 50 trial calls.
ratelimit::BreakerConfig DefaultPeerBreakerConfig();

struct ClientOptions {
  bool DisableCircuitBreakers = false;
  // Makes the configuration of each new breaker; DefaultPeerBreakerConfig when unset.
  std::function<ratelimit::BreakerConfig()> CircuitBreakerBuilder;
  // The breakers' clock.
  core::Clock* Clock = &core::SystemClock();
  // How many breakers are kept; a tenth of 4096 per usable CPU when 0.
  int64_t MaxBreakers = 0;
  // Signs every call with this cluster's peer credentials.
  std::optional<PeerAuthConfig> PeerAuth;
};

std::shared_ptr<RemoteClient> NewHTTPClientFromClient(std::shared_ptr<xhttp::Client> client,
                                                      ClientOptions opts);

// The breaker key: namespace, module ID, actor ID and target address, zero bytes between them.
std::string BreakerKey(const types::ActorReference& ref);

}  // namespace vt::ivro::virtual_
