#pragma once

// Start-up's choice between the static pipeline (one configuration read from a bucket and run
// as it is) and, with the `pipelines` role, the managed pipelines that the control plane keeps.

#include <memory>

#include "pkg/blob/store.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/streamclient/stream_client.h"
#include "services/agent/agent/config.h"

namespace vt::agent {

struct PipelinesDeps {
  core::Context shutdown;  // the shutdown-initiated context
  blob::StorePtr store;
  std::shared_ptr<streamclient::StreamClient> stream;
  std::shared_ptr<streamclient::AgentsPoolClient> agents;
};

// Builds and starts the static pipeline ("error fetching and building morva pipeline: %w"), or
// creates and starts the runner ("error creating remotely managed Morva processor: %w"), or
// does nothing when the agent has neither.
core::Task<core::Error> StartPipelines(const AgentAppConfig& cfg, instrumentation::Scope scope,
                                       PipelinesDeps deps);

}  // namespace vt::agent
