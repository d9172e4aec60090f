#include "pkg/stream/pb/agentpool_envelope.h"

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {

namespace gp = google::protobuf;
using core::Error;
using core::Sprintf;

namespace {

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
  return nullptr;
}

core::Result<agentpoolpb::AgentRequest> NewAgentRequest(agentpoolpb::AgentRequestType t,
                                                        const gp::Message& sub) {
  std::unique_ptr<gp::Message> copy(sub.New());
  copy->CopyFrom(sub);
  return NewAgentRequest(t, std::move(copy));
}

core::Result<agentpoolpb::AgentRequest> NewAgentRequest(agentpoolpb::AgentRequestType t,
                                                        std::unique_ptr<gp::Message> sub) {
  const AgentCallInfo* call = FindAgentCall(t);
  if (!call) {
    return Error(Sprintf("agent request type %s has no request field", EnumText(t)),
                 core::Kind::kInvalidArgument);
  }
  agentpoolpb::AgentRequest req;
  const gp::FieldDescriptor* f = req.GetDescriptor()->FindFieldByNumber(call->request_field);
  if (!sub || sub->GetDescriptor() != f->message_type()) {
    return Error(
        Sprintf("agent request type %s carries %s", EnumText(t), f->message_type()->full_name()),
        core::Kind::kInvalidArgument);
  }
  req.set_request_type(t);
  req.GetReflection()->SetAllocatedMessage(&req, sub.release(), f);
  return req;
}

core::Result<agentpoolpb::AgentResponse> DecodeAgentResponse(std::string_view body) {
  agentpoolpb::AgentResponse resp;
  if (Error err = UnmarshalVT(body, &resp)) {
    return core::Errorf("error unmarshaling agentpoolpb.AgentResponse message: %w", err);
  }
  return resp;
}

core::Result<const gp::Message*> AgentResponseField(agentpoolpb::AgentRequestType t,
                                                    const agentpoolpb::AgentResponse& resp) {
  const AgentCallInfo* call = FindAgentCall(t);
  if (!call) {
    return Error(Sprintf("agent request type %s has no response field", EnumText(t)),
                 core::Kind::kInvalidArgument);
  }
  const gp::FieldDescriptor* f = resp.GetDescriptor()->FindFieldByNumber(call->response_field);
  if (!resp.GetReflection()->HasField(resp, f)) {
    return Error(Sprintf("agent pool response to %s carries no %s", EnumText(t), f->name()));
  }
  return &resp.GetReflection()->GetMessage(resp, f);
}

}  // namespace vt::stream::pb
