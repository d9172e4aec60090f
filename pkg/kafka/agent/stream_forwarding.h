#pragma once

// The handler's control-plane calls over the agent's stream-service client.

#include <memory>

#include "pkg/kafka/agent/forwarding.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::kafka::agent {

// Forwards through the stream client; the request's client ID, attached by the Kafka server to
// the request context, travels in the stream-service envelope.
std::shared_ptr<ForwardingClient> NewStreamForwardingClient(
    std::shared_ptr<streamclient::StreamClient> client);

}  // namespace vt::kafka::agent
