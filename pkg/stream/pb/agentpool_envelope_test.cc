/*
 * Checks the call table against the protobuf descriptors, so that a field number which no longer
 * fits the schema shows up here. Each type is looked up and its numbers are resolved to field
 * names, then each row is compared with the service method of the same name.
 */
#include "pkg/stream/pb/agentpool_envelope.h"

#include <gtest/gtest.h>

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
  // Comparing the sizes first makes a row added to the table fail until it has a case here.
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
  // 6 is the request field number of Init but no row's type, which shows that the lookup goes by
  // type alone.
  EXPECT_EQ(FindAgentCall(static_cast<agentpoolpb::AgentRequestType>(6)), nullptr);

  // Each call is the rpc of the same name, taking and returning the envelope fields' messages.
  const auto* svc = agentpoolpb::AgentRequest::descriptor()->file()->FindServiceByName("Agents");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->method_count(), 7);  // the six above and SendLogs, which travels bare
  for (const AgentCallInfo& call : AgentCalls()) {
    const auto* m = svc->FindMethodByName(std::string(call.call));
    ASSERT_NE(m, nullptr) << call.call;
    // Descriptors are compared by pointer, which works because a descriptor pool holds one
    // descriptor per message type.
    EXPECT_EQ(m->input_type(), agentpoolpb::AgentRequest::descriptor()
                                   ->FindFieldByNumber(call.request_field)
                                   ->message_type());
    EXPECT_EQ(m->output_type(), agentpoolpb::AgentResponse::descriptor()
                                    ->FindFieldByNumber(call.response_field)
                                    ->message_type());
  }
}

}  // namespace
}  // namespace vt::stream::pb
