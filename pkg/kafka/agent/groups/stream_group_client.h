#pragma once

// The group calls of the agent's stream client of its default virtual cluster.

#include <memory>

#include "pkg/kafka/agent/groups/group_client.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::kafka::agent::groups {

// Null when the stream client is null.
std::shared_ptr<GroupClient> NewStreamGroupClient(std::shared_ptr<streamclient::StreamClient> c);

}  // namespace vt::kafka::agent::groups
