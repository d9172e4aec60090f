// The connection counts an agent reports in its heartbeats, as the control plane's discovery
// shows them: open Kafka connections are counted, the bytes moved on them too, and the count
// falls back once they close.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/header.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/streamclient/http_stream_client.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;
using Stats = servicediscoverypb::Heartbeat_ConnectionStats;

// One ApiVersions v0 request on the connection; the bytes sent and received, or nothing when it
// failed.
std::optional<std::pair<size_t, size_t>> ApiVersions(KafkaConn& c, int32_t correlation_id,
                                                     const std::string& client_id) {
  kafkaproto::ApiVersionsRequest req;
  req.SetVersion(0);
  std::string frame;
  EXPECT_FALSE(
      kafkaproto::AppendRequestFrame(frame, req, correlation_id, std::string_view(client_id)));
  if (!c.SendRaw(frame)) return std::nullopt;
  auto answer = c.ReadFrame(milliseconds(10000));
  if (!answer) return std::nullopt;
  return std::make_pair(frame.size(), 4 + answer->size());
}

class ConnectionsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<Cluster>("connections");
    ASSERT_FALSE(HasFailure());
    auto vci = ids::NewVirtualClusterIDFromUntrusted(cluster_->ClusterID());
    auto key = ids::NewAPIKeySecretFromUntrusted(cluster_->Credential("VELLUMTIDE_AGENT_KEY"));
    ASSERT_TRUE(vci.ok() && key.ok()) << "credentials the agent refuses";
    auto c = streamclient::HTTPStreamClient::New(
        instrumentation::Scope(logging::Logger(), nullptr, nullptr),
        "http://" + cluster_->ControlPlane(), *key, *vci, ids::AgentPoolName(""), {});
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = *c;
  }

  // The connection counts of the latest heartbeat of the agent with Kafka port `port`, as the
  // control plane's discovery answers them; nothing while the agent is not listed.
  std::optional<Stats> Seen(int port) {
    servicediscoverypb::DiscoverRequest req;
    auto p = core::WithTimeout(core::Context(), std::chrono::seconds(10));
    auto found = core::RunSync(client_->Discover(p.first, req));
    p.second();
    if (!found.ok()) return std::nullopt;
    for (const auto& hb : found->heartbeats()) {
      for (const auto& svc : hb.services()) {
        if (svc.protocol() == servicediscoverypb::Heartbeat::KAFKA &&
            svc.port() == static_cast<uint64_t>(port)) {
          return hb.connections_stats();
        }
      }
    }
    return std::nullopt;
  }

  // Polls discovery until `done` holds (or 20 s pass); the last counts seen.
  std::optional<Stats> SeenWhen(int port, const std::function<bool(const Stats&)>& done) {
    std::optional<Stats> s;
    for (int i = 0; i < 100; ++i) {
      s = Seen(port);
      if (s && done(*s)) break;
      std::this_thread::sleep_for(milliseconds(200));
    }
    return s;
  }

  static std::function<bool(const Stats&)> OpenIs(uint64_t n) {
    return [n](const Stats& s) { return s.current_num_connections() == n; };
  }

  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<streamclient::HTTPStreamClient> client_;
};

TEST_F(ConnectionsE2ETest, DiscoveryShowsTheOpenConnectionsAndTheirBytes) {
  cluster_->StartAgent();
  ASSERT_FALSE(HasFatalFailure());
  const int port = cluster_->KafkaPort();
  // The start-up probe's connection has come and gone.
  auto s = SeenWhen(port, OpenIs(0));
  ASSERT_TRUE(s.has_value()) << "the agent never showed up in discovery\n" << cluster_->AgentLog();
  EXPECT_EQ(s->current_num_connections(), 0u);

  constexpr int kOpen = 4;
  std::vector<std::unique_ptr<KafkaConn>> conns;
  for (int i = 0; i < kOpen; ++i) {
    conns.push_back(std::make_unique<KafkaConn>(port));
    ASSERT_TRUE(conns.back()->ok());
  }
  s = SeenWhen(port, OpenIs(kOpen));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->current_num_connections(), uint64_t{kOpen});

  // Enough requests on one connection that both directions pass the 4096-byte reporting step.
  const std::string client_id(250, 'c');
  size_t sent = 0, received = 0;
  for (int i = 0; i < 200 && (sent < 8192 || received < 8192); ++i) {
    auto moved = ApiVersions(*conns[0], 100 + i, client_id);
    ASSERT_TRUE(moved.has_value()) << "ApiVersions " << i << " failed\n" << cluster_->AgentLog();
    sent += moved->first;
    received += moved->second;
  }
  ASSERT_GE(sent, 4096u);
  ASSERT_GE(received, 4096u);
  s = SeenWhen(port, [](const Stats& s) {
    return s.cumulative_num_bytes_read() >= 4096 && s.cumulative_num_bytes_written() >= 4096;
  });
  ASSERT_TRUE(s.has_value());
  // The agent reads what the client sent and writes what it received; below the step, a
  // remainder may still be unreported.
  EXPECT_GE(s->cumulative_num_bytes_read(), 4096u);
  EXPECT_LE(s->cumulative_num_bytes_read(), sent);
  EXPECT_GE(s->cumulative_num_bytes_written(), 4096u);
  EXPECT_LE(s->cumulative_num_bytes_written(), received);
  EXPECT_EQ(s->current_num_connections(), uint64_t{kOpen});

  conns.resize(1);
  s = SeenWhen(port, OpenIs(1));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->current_num_connections(), 1u);
  conns.clear();
  s = SeenWhen(port, OpenIs(0));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->current_num_connections(), 0u);
  // Later heartbeats carry no new bytes once nothing moves.
  s = SeenWhen(port, [](const Stats& s) {
    return s.delta_num_bytes_read() == 0 && s.delta_num_bytes_written() == 0;
  });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->delta_num_bytes_read(), 0u);
  EXPECT_EQ(s->delta_num_bytes_written(), 0u);
  EXPECT_GE(s->cumulative_num_bytes_read(), 4096u);
}

}  // namespace
}  // namespace vt::e2e
