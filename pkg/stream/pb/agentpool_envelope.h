#pragma once

// The agent-pool envelope: each call is one agentpoolpb::AgentRequest POSTed to the agent-pool
// URL and answered by one agentpoolpb::AgentResponse; SendLogs travels bare. As in the stream
// envelope, the sub-message fields are plain fields tied to the request type by this table.

#include <memory>
#include <span>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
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

// An envelope of type t carrying sub (copied, or taken over) in the field of t.
core::Result<agentpoolpb::AgentRequest> NewAgentRequest(agentpoolpb::AgentRequestType t,
                                                        const google::protobuf::Message& sub);
core::Result<agentpoolpb::AgentRequest> NewAgentRequest(
    agentpoolpb::AgentRequestType t, std::unique_ptr<google::protobuf::Message> sub);

// Decodes an answer body; fails with "error unmarshaling agentpoolpb.AgentResponse message: %w".
core::Result<agentpoolpb::AgentResponse> DecodeAgentResponse(std::string_view body);

// The answer to a request of type t. The agent does not compare request_type; a missing
// sub-message fails with "agent pool response to %s carries no %s".
core::Result<const google::protobuf::Message*> AgentResponseField(
    agentpoolpb::AgentRequestType t, const agentpoolpb::AgentResponse& resp);

}  // namespace vt::stream::pb
