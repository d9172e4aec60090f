/*
 * Owns the handler that ships the agent's error records and ends it through a cancellable context
 * made in the constructor. The zone reaches the records by a shared slot: the handler's
 * zone_loader calls Get, and SetZoneLoader fills the slot later. Finish cancels the context first
 * and only then waits for the handler to stop.
 */
#include "services/agent/app/log_forwarding.h"

#include "pkg/cloudmetadata/availability_zone.h"
#include "pkg/logging/logger.h"

namespace vt::app {

std::string AgentLogForwarding::ZoneSlot::Get() {
  std::function<std::string()> l;
  {
    std::lock_guard lock(mu);
    // The loader is copied under the lock and called after it, so a slow one does not block
    // SetZoneLoader.
    l = loader;
  }
  return l ? l() : std::string(cloudmetadata::UnknownAvailabilityZone);
}

AgentLogForwarding::AgentLogForwarding(const std::string& agent_id,
                                       const std::string& virtual_cluster_id,
                                       std::shared_ptr<const instrumentation::MetricsScope> metrics,
                                       logging::forwarder::ForwarderOptions options)
    : provider_(std::make_shared<logging::forwarder::ClientProvider>()) {
  auto stop = core::WithCancel(core::Context::Background());
  stop_ = stop.second;
  std::shared_ptr<ZoneSlot> zone = zone_;
  // Captures the slot and not this, so the loader stays valid for as long as the handler keeps it.
  options.zone_loader = [zone] { return zone->Get(); };
  std::vector<logging::Attr> tags;
  tags.push_back(logging::StringAttr("agent_id", agent_id));
  tags.push_back(logging::VirtualClusterIDs({virtual_cluster_id}));
  handler_ = logging::forwarder::NewForwarderHandler(stop.first, std::move(tags), provider_,
                                                     rsmpb::SendLogsRequest::AGENT,
                                                     std::move(metrics), std::move(options));
}

void AgentLogForwarding::SetZoneLoader(std::function<std::string()> loader) {
  std::lock_guard lock(zone_->mu);
  zone_->loader = std::move(loader);
}

bool AgentLogForwarding::Finish(core::Duration bound) {
  stop_();
  auto wait = core::WithTimeout(core::Context::Background(), bound, core::SystemClock());
  bool in_time = !handler_->Stopped().WaitCtx(wait.first).second;
  wait.second();
  return in_time;
}

}  // namespace vt::app
