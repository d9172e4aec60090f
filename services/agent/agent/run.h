#pragma once

// Builds the agent from its subsystems and starts one task per long-running component.

#include <functional>
#include <memory>
#include <string>

#include "pkg/blob/store.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "services/agent/agent/config.h"

namespace vt::agent {

// The setting that chooses each listener's port ("-kafkaPort"), named in the error when the
// listener cannot take its address; empty names none.
struct ListenerSettings {
  std::string Kafka, HTTP, SchemaRegistry, ClusterWide;
};

struct RunOptions {
  int64_t NumVCPU = 1;
  ListenerSettings PortSettings;
  // Handed the zone loader once the agent has one (the log forwarding stamps its records with
  // the zone).
  std::function<void(std::function<std::string()>)> OnZoneLoader;
};

// Returns once every component is started. `config` is copied; components started before a
// failing step are left running (the caller ends the process). Every listener is bound before
// Run returns, so a port that is taken is an error here, never a stop of the process later.
core::Task<core::Error> Run(core::Context shutdown_initiated, core::Context shutdown_completed,
                            std::string agent_id, blob::StorePtr store,
                            instrumentation::Scope scope, AgentAppConfig config,
                            RunOptions options);

}  // namespace vt::agent
