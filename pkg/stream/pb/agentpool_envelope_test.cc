#include "pkg/stream/pb/agentpool_envelope.h"

#include <gtest/gtest.h>

#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {
namespace {

TEST(AgentPoolEnvelopeTest, CallsMapToTheirFields) {
  struct Case {
    agentpoolpb::AgentRequestType type;
    const char* req_field;
    const char* resp_field;
  };
  const Case cases[] = {
      {agentpoolpb::INIT_REQUEST, "init", "init"},
      {agentpoolpb::HEARTBEAT_REQUEST, "heartbeat", "heartbeat"},
      {agentpoolpb::DISCOVER_REQUEST, "discover", "discover"},
      {agentpoolpb::DISCOVER_BATCH_REQUEST, "discover_batch", "discover_batch"},
      {agentpoolpb::POLL_JOBS_REQUEST, "poll_jobs", "poll_jobs"},
      {agentpoolpb::ACK_JOBS_REQUEST, "ack_jobs", "ack_jobs"},
  };
  ASSERT_EQ(AgentCalls().size(), std::size(cases));
  for (const Case& c : cases) {
    const AgentCallInfo* call = FindAgentCall(c.type);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(
        agentpoolpb::AgentRequest::descriptor()->FindFieldByNumber(call->request_field)->name(),
        c.req_field);
    EXPECT_EQ(
        agentpoolpb::AgentResponse::descriptor()->FindFieldByNumber(call->response_field)->name(),
        c.resp_field);
  }
  EXPECT_EQ(FindAgentCall(static_cast<agentpoolpb::AgentRequestType>(6)), nullptr);

  // Each call is the rpc of the same name, taking and returning the envelope fields' messages.
  const auto* svc = agentpoolpb::AgentRequest::descriptor()->file()->FindServiceByName("Agents");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->method_count(), 7);  // the six above and SendLogs, which travels bare
  for (const AgentCallInfo& call : AgentCalls()) {
    const auto* m = svc->FindMethodByName(std::string(call.call));
    ASSERT_NE(m, nullptr) << call.call;
    EXPECT_EQ(m->input_type(), agentpoolpb::AgentRequest::descriptor()
                                   ->FindFieldByNumber(call.request_field)
                                   ->message_type());
    EXPECT_EQ(m->output_type(), agentpoolpb::AgentResponse::descriptor()
                                    ->FindFieldByNumber(call.response_field)
                                    ->message_type());
  }
}

TEST(AgentPoolEnvelopeTest, InitRequestBytes) {
  agentpoolpb::InitRequest init;
  init.set_default_virtual_cluster_id("vci_1");
  init.set_api_key("k");
  auto req = NewAgentRequest(agentpoolpb::INIT_REQUEST, init);
  ASSERT_TRUE(req.ok());
  auto bytes = MarshalVT(&*req);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, std::string("\x08\x05\x32\x0a\x12\x05vci_1\x1a\x01k", 14));
  EXPECT_FALSE(NewAgentRequest(agentpoolpb::INIT_REQUEST, agentpoolpb::PollJobsRequest()).ok());
}

TEST(AgentPoolEnvelopeTest, ResponseFieldOfTheRequestType) {
  // request_type is not compared: an answer with another code still yields its init field.
  auto resp = DecodeAgentResponse(std::string("\x08\x01\x3a\x00", 4));
  ASSERT_TRUE(resp.ok());
  auto init = AgentResponseField(agentpoolpb::INIT_REQUEST, *resp);
  ASSERT_TRUE(init.ok());
  EXPECT_EQ((*init)->GetDescriptor(), agentpoolpb::InitResponse::descriptor());
  auto missing = AgentResponseField(agentpoolpb::POLL_JOBS_REQUEST, *resp);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "agent pool response to POLL_JOBS_REQUEST carries no poll_jobs");

  auto bad = DecodeAgentResponse(std::string("\x3a\x05", 2));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "error unmarshaling agentpoolpb.AgentResponse message: unexpected EOF");
}

}  // namespace
}  // namespace vt::stream::pb
