#pragma once

// Which agents of each virtual cluster are alive. An agent is live from a heartbeat until a
// whole window has passed without another; the time is the control plane's own steady clock at
// the moment each heartbeat arrives, so neither an agent's clock nor a step of the wall clock
// moves it. A heartbeat from an agent that had dropped out brings it back at once. Only the
// latest heartbeat of a live agent is kept: entries past the window are removed whenever the
// cluster is read, and at least every quarter window while it is beaten for, so memory follows
// the number of live agents.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/service_discovery.pb.h"

namespace tavix::server {

class AgentLiveness {
 public:
  // Agents one cluster may have live at once; a new agent beyond it is refused.
  static constexpr size_t kMaxAgentsPerCluster = 10000;
  // Bytes of heartbeats one cluster may have held at once; a beat that would pass it is refused.
  static constexpr size_t kMaxHeartbeatBytesPerCluster = size_t{64} << 20;

  // Told of each agent that comes and goes, with a line for the operator's log.
  using Log = std::function<void(std::string_view line)>;

  AgentLiveness(vt::core::Clock& clock, vt::core::Duration window, Log log = {});

  // Records a heartbeat (its `id` names the agent) as of now.
  vt::core::Error Beat(const std::string& vci, servicediscoverypb::Heartbeat hb);
  // The latest heartbeats of the cluster's live agents, ordered by agent ID.
  std::vector<servicediscoverypb::Heartbeat> Live(const std::string& vci);

  vt::core::Duration window() const { return window_; }
  // Agents held for the cluster (live ones, after expired entries were removed).
  size_t Held(const std::string& vci);

 private:
  struct Entry {
    servicediscoverypb::Heartbeat heartbeat;
    vt::core::TimePoint received;
    size_t bytes = 0;  // what the entry holds, its ID included
  };
  struct Agents {
    std::map<std::string, Entry> by_id;
    vt::core::TimePoint pruned;
    size_t bytes = 0;  // of all entries
  };
  void PruneLocked(const std::string& vci, Agents& agents, vt::core::TimePoint now);

  vt::core::Clock& clock_;
  const vt::core::Duration window_;
  Log log_;
  std::mutex mu_;
  std::map<std::string, Agents> clusters_;
};

}  // namespace tavix::server
