#pragma once

// The agent's forwarding of error records to the control plane: the handler that the default
// logger writes through, the availability zone its records carry once the agent knows it, and
// the last batch, sent at exit.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/context.h"
#include "pkg/core/timefmt.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/forwarder/forwarder.h"

namespace vt::app {

class AgentLogForwarding {
 public:
  // Records carry `agent_id` and `virtual_cluster_ids`; `options` may set the local writer and
  // the clock (tests), its zone loader is replaced.
  AgentLogForwarding(const std::string& agent_id, const std::string& virtual_cluster_id,
                     std::shared_ptr<const instrumentation::MetricsScope> metrics,
                     logging::forwarder::ForwarderOptions options = {});

  std::shared_ptr<logging::forwarder::ForwarderHandler> Handler() const { return handler_; }
  // Set once the control-plane client exists; batches before that are dropped.
  std::shared_ptr<logging::forwarder::ClientProvider> Provider() const { return provider_; }
  // From here on forwarded records carry the zone this loader gives; before, the unset marker.
  void SetZoneLoader(std::function<std::string()> loader);
  // Ends forwarding: what is queued leaves as the last batch. Waits at most `bound`; true when
  // the last send finished in time.
  bool Finish(core::Duration bound);

 private:
  struct ZoneSlot {
    std::mutex mu;
    std::function<std::string()> loader;
    std::string Get();
  };

  std::shared_ptr<ZoneSlot> zone_ = std::make_shared<ZoneSlot>();
  core::CancelFunc stop_;
  std::shared_ptr<logging::forwarder::ClientProvider> provider_;
  std::shared_ptr<logging::forwarder::ForwarderHandler> handler_;
};

}  // namespace vt::app
