#include "pkg/kafka/setup_agent_handler.h"

#include <gtest/gtest.h>

#include "pkg/instrumentation/metrics.h"

namespace vt::kafka {
namespace {

instrumentation::Scope NoopScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

agent::HandlerConfig Handler() {
  agent::HandlerConfig h;
  h.AgentID = "agent-1";
  h.AvailabilityZoneLoader = [] { return std::string("az"); };
  return h;
}

TEST(SetupAgentHandler, RefusesAZeroMetadataRefreshInterval) {
  server::ServerConfig s;
  s.ServerPort = 9092;
  auto r = SetupAgentHandler(core::Context(), NoopScope(), s, Handler(), nullptr, nullptr, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("invalid Kafka server config: ", 0), 0u);
}

TEST(SetupAgentHandler, OneHandlerForEveryConnection) {
  server::ServerConfig s;
  s.ServerPort = 9092;
  s.MetadataRefreshInterval = std::chrono::seconds(30);
  auto missing =
      SetupAgentHandler(core::Context(), NoopScope(), s, Handler(), nullptr, nullptr, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().message(),
      "error creating kafka agent handler: error validating the handler: stream client cannot "
      "be empty");

  auto stream = streamclient::NewHTTPStreamClient(NoopScope(), "http://127.0.0.1:1",
                                                  ids::APIKeySecret("vtk_test"),
                                                  ids::VirtualClusterID("vci_test"), {});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  agent::HandlerConfig h = Handler();
  h.RequireSASLAuthentication = true;
  auto r = SetupAgentHandler(core::Context(), NoopScope(), s, h, *stream, nullptr, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  server::ConnectionInfo a{"1.2.3.4:1"}, b{"5.6.7.8:2"};
  EXPECT_EQ(r->HandlerCtor(core::Context(), a).get(), r->HandlerCtor(core::Context(), b).get());
  EXPECT_EQ(r->Config.MaxMessageSizeBytes, 134217728);
  EXPECT_TRUE(r->Config.AuthenticationRequired);
}

}  // namespace
}  // namespace vt::kafka
