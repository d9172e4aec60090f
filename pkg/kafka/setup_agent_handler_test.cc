/*
 * Checks SetupAgentHandler from the outside: which inputs it refuses and with what message, and
 * what a successful setup hands back. The tests all pass a null agents client and leave out the
 * in-agent paths, so the two configs and the stream client decide each outcome.
 */
#include "pkg/kafka/setup_agent_handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/handler.h"
#include "pkg/logging/logger.h"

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

// Only the port is set, so MetadataRefreshInterval keeps its default. The rfind at position 0 is a
// prefix test, which leaves the wording after the colon free.
TEST(SetupAgentHandler, RefusesAZeroMetadataRefreshInterval) {
  server::ServerConfig s;
  s.ServerPort = 9092;
  auto r = SetupAgentHandler(core::Context(), NoopScope(), s, Handler(), nullptr, nullptr, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("invalid Kafka server config: ", 0), 0u);
}

// A null stream is refused first, with the nested message spelled out in full; then a real client
// lets setup succeed.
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
  // Two peers with different addresses get the same pointer, so any state in the handler is shared
  // between connections.
  EXPECT_EQ(r->HandlerCtor(core::Context(), a).get(), r->HandlerCtor(core::Context(), b).get());
  // The test never sets this limit: 134217728 is the default filled in, 128 * 1024 * 1024.
  EXPECT_EQ(r->Config.MaxMessageSizeBytes, 134217728);
  EXPECT_TRUE(r->Config.AuthenticationRequired);
}

// Collects log lines in memory; the mutex lets a write and Take run on different threads.
class Lines : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  // Empties the buffer as it returns it, so a second call sees just the lines written since.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Resumes one character after each hit, so overlapping matches count too: "aaa" holds "aa" twice.
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// JSON text can repeat a key, so the test counts occurrences in the raw line; a parser could hide
// a duplicate.
TEST(SetupAgentHandler, TheListenersScopeLeavesTheAddressToTheListener) {
  auto lines = std::make_shared<Lines>();
  logging::Logger log(std::make_shared<logging::StructuredLogger>(
      logging::NewJSONHandler(lines, {logging::LevelInfo})));
  instrumentation::Scope scope(log, std::make_shared<instrumentation::NoopMetrics>(), nullptr);
  server::ServerConfig s;
  s.ServerPort = 9092;
  s.MetadataRefreshInterval = std::chrono::seconds(30);
  auto stream = streamclient::NewHTTPStreamClient(NoopScope(), "http://127.0.0.1:1",
                                                  ids::APIKeySecret("vtk_test"),
                                                  ids::VirtualClusterID("vci_test"), {});
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto r = SetupAgentHandler(core::Context(), scope, s, Handler(), *stream, nullptr, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The listener adds its listen address to the scope it is given, as it does here.
  r->Scope.WithLoggerTags({logging::StringAttr("address", ":9092")})
      .Logger()
      .Info(core::Context(), "starting kafka server on :9092");
  auto got = lines->Take();
  ASSERT_FALSE(got.empty());
  // Setup is given the same logger, so the last line is taken as the one written just above.
  const std::string& line = got.back();
  EXPECT_EQ(Count(line, "\"address\":"), 1u) << line;
  EXPECT_EQ(Count(line, "\"agent_id\":\"agent-1\""), 1u) << line;
  EXPECT_EQ(Count(line, "\"protocol\":\"kafka\""), 1u) << line;
}

}  // namespace
}  // namespace vt::kafka
