#pragma once

// The agent-pool envelope: each call is one agentpoolpb::AgentRequest POSTed to the agent-pool
// URL and answered by one agentpoolpb::AgentResponse; SendLogs travels bare. As in the stream
// envelope, the sub-message fields are plain fields tied to the request type by this table; the
// stream client fills and reads them.

#include <span>
#include <string_view>

#include "pkg/stream/pb/agentpool.pb.h"

namespace vt::stream::pb {

// Path of the agent-pool service under the control-plane URL; SendLogs appends kSendLogsSuffix.
inline constexpr std::string_view kAgentPoolPath = "/api/v1/agent/agentpool";
inline constexpr std::string_view kSendLogsSuffix = "/logs";

struct AgentCallInfo {
  agentpoolpb::AgentRequestType type;
  int request_field;   // field number in AgentRequest
  int response_field;  // field number in AgentResponse
  std::string_view call;
};

// The six enveloped calls of the Agents service.
std::span<const AgentCallInfo> AgentCalls();
const AgentCallInfo* FindAgentCall(agentpoolpb::AgentRequestType t);

}  // namespace vt::stream::pb
