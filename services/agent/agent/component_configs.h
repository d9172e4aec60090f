#pragma once

// The settings of the components the agent builds, taken from its configuration record: one
// place where each field of the record reaches the component it configures.

#include <cstdint>
#include <string>

#include "pkg/kafka/agent/fetch/handler.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "pkg/stream/batcher/config.h"
#include "services/agent/agent/config.h"

namespace vt::agent {

kafka::agent::produce::ProduceConfig ProduceConfigFor(const AgentAppConfig& cfg);

// The produce batcher's settings.
stream::batcher::BatcherConfig ProduceBatcherConfigFor(const AgentAppConfig& cfg);

// `virtual_cluster_id` is the stream client's; `vcpu` sizes the footer cache.
kafka::agent::fetch::FetchHandlerConfig FetchHandlerConfigFor(const AgentAppConfig& cfg,
                                                              const std::string& virtual_cluster_id,
                                                              int64_t vcpu);

}  // namespace vt::agent
