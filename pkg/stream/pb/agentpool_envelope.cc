/*
 * Ties each enveloped request type to its field numbers in AgentRequest and AgentResponse, in one
 * constant table that is handed out whole or searched by type.
 */
#include "pkg/stream/pb/agentpool_envelope.h"

namespace vt::stream::pb {

namespace {

// The two numbers are kept apart because they can differ, as in Init with 6 and 7.
constexpr AgentCallInfo kAgentCalls[] = {
    {agentpoolpb::INIT_REQUEST, 6, 7, "Init"},
    {agentpoolpb::HEARTBEAT_REQUEST, 2, 2, "Heartbeat"},
    {agentpoolpb::DISCOVER_REQUEST, 5, 5, "Discover"},
    {agentpoolpb::DISCOVER_BATCH_REQUEST, 8, 9, "DiscoverBatch"},
    {agentpoolpb::POLL_JOBS_REQUEST, 3, 3, "PollJobs"},
    {agentpoolpb::ACK_JOBS_REQUEST, 4, 4, "AckJobs"},
};

}  // namespace

std::span<const AgentCallInfo> AgentCalls() { return kAgentCalls; }

const AgentCallInfo* FindAgentCall(agentpoolpb::AgentRequestType t) {
  for (const AgentCallInfo& c : kAgentCalls) {
    if (c.type == t) return &c;
  }
  // A type without a row gives null, so callers must check before use.
  return nullptr;
}

}  // namespace vt::stream::pb
