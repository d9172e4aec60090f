#pragma once

// The agent's one Kafka request handler: it routes each request by API key between the agent
// (Produce, Fetch, and the group requests unless the control plane handles groups) and the
// control plane, enforces the connection's authentication and turns failures into Kafka errors.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/common/bytes_pool.h"
#include "pkg/kafka/agent/forwarding.h"
#include "pkg/kafka/server/kafka_handler.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/stream/pb/service_discovery.pb.h"

namespace vt::kafka::agent {

struct HandlerConfig {
  std::string AgentID;
  std::optional<std::string> AgentGroup;
  bool HandleConsumerGroupsInBackend = false;
  int32_t NodeID = 0;
  // Kafka codec number; 100 stands for a name that was not recognised.
  uint8_t DefaultFetchCompression = 0;
  bool RequireSASLAuthentication = false;
  bool MTLSAuthEnabled = false;
  std::function<std::string()> AvailabilityZoneLoader;
  int64_t MaxFetchRequestBytesUncompressedOverride = 0;
  int64_t MaxFetchPartitionBytesUncompressedOverride = 0;
  // Produce and Fetch metrics per topic instead of per request.
  bool EnableHighCardinalityMetrics = false;
  bool DisableBatchListOffsets = false;
  bool DisableBatchOffsetCommit = false;
  // Virtual clusters on which TxnOffsetCommit is forwarded in batches; NewHandler fills in the
  // deployment's own clusters (featureflags::vellumtideVCIs) when unset.
  std::function<bool(const std::string&)> TransactionsEnabledFor;
  // Failed SaslAuthenticate answers after which a connection is closed.
  int MaxFailedSaslAttempts = 5;

  core::Error Validate() const;
  // The agent's Kafka node ID: `NodeID` when set, otherwise the one derived from `AgentID`.
  int32_t KafkaNodeID() const;
};

// The answer of an in-agent path: a typed response, or the Kafka error to answer with.
struct InAgentResult {
  protocol::ResponsePtr Response;
  std::optional<types::KafkaError> Error;
};

// The requests the agent decodes and serves itself.
class InAgentPaths {
 public:
  virtual ~InAgentPaths() = default;
  virtual core::Task<InAgentResult> Handle(core::Context ctx, instrumentation::Scope scope,
                                           protocol::KafkaClientRequest<kafkaproto::Request> req,
                                           std::optional<server::ProceedFuture> proceed) = 0;
};

// Produce and Fetch (and the groups) answer KAFKA_STORAGE_ERROR until their paths exist; an
// acks-0 Produce gets the no-op form of it.
std::shared_ptr<InAgentPaths> NewUnavailableInAgentPaths();

// Whether the produce batcher is over an in-flight limit, and its reason code.
using BackpressureFn = std::function<std::pair<bool, int>()>;

class AgentHandler final : public server::KafkaHandler,
                           public std::enable_shared_from_this<AgentHandler> {
 public:
  void HandleConnectionClosure(const core::Context& ctx, const instrumentation::Scope& scope,
                               const std::shared_ptr<authenticate::AuthState>& auth) override;
  core::Task<server::HandlerResult> HandleRequest(
      core::Context ctx, instrumentation::Scope scope, protocol::KafkaClientEncodedRequest req,
      std::shared_ptr<authenticate::AuthState> auth,
      std::optional<server::ProceedFuture> proceed) override;
  std::pair<std::string, core::Duration> ShouldThrottle() override;
  // As HandleRequest for a request decoded already; only keys served in the agent.
  core::Task<server::HandlerResult> HandleDecodedRequest(
      core::Context ctx, instrumentation::Scope scope, protocol::KafkaClientEncodedRequest req,
      std::shared_ptr<kafkaproto::Request> decoded, std::shared_ptr<authenticate::AuthState> auth,
      std::optional<server::ProceedFuture> proceed);

  struct Deps {
    core::Context Shutdown;
    instrumentation::Scope Scope{logging::Logger(), nullptr, nullptr};
    std::shared_ptr<ForwardingClient> Client;
    std::shared_ptr<InAgentPaths> InAgent;
    std::shared_ptr<KafkaBatcher> Batcher;  // made from Client when absent, run until Shutdown
    ::vt::common::BytesPool Pool;
    servicediscoverypb::Version Version;
    BackpressureFn Backpressure;
    core::Clock* Clock = nullptr;
  };

  const HandlerConfig& Config() const { return config_; }

 private:
  friend core::Result<std::shared_ptr<AgentHandler>> NewHandler(Deps deps, HandlerConfig config);
  AgentHandler() = default;

  Deps d_;
  HandlerConfig config_;
};

// Derives the node ID when none is set, validates, and builds the handler: "error validating
// handler configuration: %w", "error validating the handler: stream client cannot be empty".
core::Result<std::shared_ptr<AgentHandler>> NewHandler(AgentHandler::Deps deps,
                                                       HandlerConfig config);

}  // namespace vt::kafka::agent
