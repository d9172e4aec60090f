#pragma once

// The agent stays a member of its agent pool, and visible in discovery, only while it
// heartbeats: NodeHeartbeater sends the agent's Heartbeat at a fixed interval. No
// deregistration is ever sent.

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/pb/service_discovery.pb.h"

namespace vt::servicediscovery {

// Builds a fresh Heartbeat for every beat.
using HeartbeatLoader = std::function<servicediscoverypb::Heartbeat()>;

// Anything with the agent-pool Heartbeat operation (the AgentsPoolClient).
class HeartbeatClient {
 public:
  virtual ~HeartbeatClient() = default;
  virtual core::Task<core::Result<servicediscoverypb::HeartbeatResponse>> Heartbeat(
      core::Context ctx, const servicediscoverypb::HeartbeatRequest& req) = 0;
};

struct NodeHeartbeaterOptions {
  core::Duration HeartbeatEvery{0};  // 0 or less: 1 s
  // How long heartbeats may go unanswered before the agent says so, once, at warn level; the
  // control plane drops an agent from discovery and metadata after the same time (3 s by
  // default). 0 or less: 3 s. The agent keeps serving either way: the control plane decides.
  core::Duration WarnUnansweredAfter{0};
};

inline constexpr core::Duration kDefaultWarnUnansweredAfter = std::chrono::seconds(3);

inline constexpr core::Duration kHeartbeatTimeout = std::chrono::seconds(5);

class NodeHeartbeater {
 public:
  NodeHeartbeater(HeartbeatLoader loader, std::shared_ptr<HeartbeatClient> client,
                  NodeHeartbeaterOptions opts, logging::Logger logger,
                  core::Clock& clock = core::SystemClock());

  // Beats once per period until shutdown ends, the first one period after the start; returns
  // the context's error then, or a beat's error that is (or wraps) cancellation. Other beat
  // failures are logged and the next tick tries again. Ticks due during a beat collapse into one.
  // The first failed beat once WarnUnansweredAfter has passed since the last answer (or the
  // start) logs "heartbeats unanswered" at warn level; the next answer logs "heartbeats
  // answered again" and arms the warning anew.
  core::Task<core::Error> Run(core::Context shutdown);
  // One beat under a 5 s budget.
  core::Task<core::Result<servicediscoverypb::HeartbeatResponse>> HeartbeatOnce(core::Context ctx);

  core::Duration Every() const { return opts_.HeartbeatEvery; }
  core::Duration WarnUnansweredAfter() const { return opts_.WarnUnansweredAfter; }

 private:
  HeartbeatLoader loader_;
  std::shared_ptr<HeartbeatClient> client_;
  NodeHeartbeaterOptions opts_;
  logging::Logger logger_;
  core::Clock& clock_;
};

// The name of an agent group, used as a tag.
class NodePoolGroup {
 public:
  explicit NodePoolGroup(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // "nodepool-group:<name>".
  std::string AsTag() const { return "nodepool-group:" + name_; }

 private:
  std::string name_;
};

}  // namespace vt::servicediscovery
