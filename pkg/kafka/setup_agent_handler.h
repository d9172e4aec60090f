#pragma once

// Builds what the Kafka front end needs besides the listener: the agent's one handler over the
// stream client, the balancer of the interzone check, and the listener settings with defaults.

#include <memory>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/handler.h"
#include "pkg/kafka/server/kafka_handler.h"
#include "pkg/kafka/server/server_config.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::kafka {

struct AgentHandlerSetup {
  server::HandlerCtor HandlerCtor;
  std::shared_ptr<server::Balancer> Balancer;
  instrumentation::Scope Scope{logging::Logger(), nullptr, nullptr};
  server::ServerConfig Config;
  std::shared_ptr<agent::AgentHandler> Handler;
};

// The in-agent paths (Produce, Fetch, groups) and the produce batcher's back-pressure come from
// their own subsystems; absent paths answer KAFKA_STORAGE_ERROR. Failures carry the messages with
// which the caller stops the process: "invalid Kafka server config: %v", "error validating
// metadata cache refresh policy: %v", "error creating kafka agent handler: %v", "error
// validating agent discovery cache refresh policy: %v".
core::Result<AgentHandlerSetup> SetupAgentHandler(
    core::Context shutdown_ctx, const instrumentation::Scope& scope,
    server::ServerConfig server_config, agent::HandlerConfig handler_config,
    std::shared_ptr<streamclient::StreamClient> stream,
    std::shared_ptr<streamclient::AgentsPoolClient> agents_client,
    servicediscoverypb::Version version, std::shared_ptr<agent::InAgentPaths> in_agent = nullptr,
    agent::BackpressureFn backpressure = nullptr);

}  // namespace vt::kafka
