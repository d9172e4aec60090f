#pragma once

// The one object behind StreamClient and AgentsPoolClient: construction, the single exchange
// and the retry wrapper that every operation shares.

#include <memory>
#include <mutex>
#include <string>

#include "pkg/ratelimit/circuit_breaker.h"
#include "pkg/streamclient/retry_policy.h"
#include "pkg/streamclient/stream_client.h"

namespace google::protobuf {
class Message;
}

namespace vt::streamclient {

class HTTPStreamClient final : public StreamClient,
                               public AgentsPoolClient,
                               public std::enable_shared_from_this<HTTPStreamClient> {
 public:
  // Checks in order: an empty API key ("api key cannot be empty"), the URL ("error parsing
  // HTTP Stream URL: %v, err: %w"), a missing scheme ("scheme must be set, but was not: %v").
  static core::Result<std::shared_ptr<HTTPStreamClient>> New(
      const instrumentation::Scope& scope, const std::string& url, ids::APIKeySecret api_key,
      ids::VirtualClusterID virtual_cluster_id, ids::AgentPoolName agent_pool_name,
      StreamClientOptions opts);

#define VT_DECLARE_OP(op, type, field, Req, Resp, prefix) \
  CallResult<Resp> op(core::Context ctx, const Req& req) override;
  VT_STREAM_CLIENT_OPERATIONS(VT_DECLARE_OP)
  VT_AGENTS_POOL_CLIENT_OPERATIONS(VT_DECLARE_OP)
#undef VT_DECLARE_OP

  CallResult<streampb::KafkaResponse> Kafka(core::Context ctx,
                                            const streampb::KafkaRequest& req) override;
  CallResult<streampb::KVOperationsResponse> KVOperations(
      core::Context ctx, const streampb::KVOperationsRequest& req) override;
  CallResult<streampb::PutGroupsOffsetsBatchResponse> PutGroupsOffsetsBatch(
      core::Context ctx, const streampb::PutGroupsOffsetsBatchRequest& req) override;
  CallResult<streampb::Response> RouteStream(core::Context ctx,
                                             const streampb::Request& req) override;
  std::shared_ptr<FileIDQueue> FileIDAllocator(core::Context shutdown) override;
  ids::VirtualClusterID VirtualClusterID() const override;
  CallResult<agentpoolpb::SendLogsResponse> SendLogs(
      core::Context ctx, const agentpoolpb::SendLogsRequest& req) override;

  // The retry wrapper: overall budget, budget of every later attempt, budget of the first.
  // `req` is an envelope (Request or AgentRequest) or a SendLogsRequest; a Request's client_id
  // is replaced by the Kafka client ID of ctx when it carries one.
  core::Task<core::Result<std::shared_ptr<google::protobuf::Message>>>
  RetryProtoOverHTTPCustomTimeouts(core::Context ctx, google::protobuf::Message* req,
                                   core::Duration cumulative, core::Duration per_attempt,
                                   core::Duration initial);
  // One attempt.
  core::Task<ExchangeResult> ProtoOverHTTP(core::Context ctx, const google::protobuf::Message* req);

  const std::string& StreamURL() const { return stream_url_; }
  const std::string& AgentURL() const { return agent_url_; }

 private:
  HTTPStreamClient() = default;

  template <class Resp>
  core::Task<core::Result<Resp>> CallStream(core::Context ctx, streampb::RequestType type,
                                            const google::protobuf::Message& sub,
                                            const char* prefix, core::Duration cumulative,
                                            core::Duration per_attempt, core::Duration initial);
  template <class Resp>
  core::Task<core::Result<Resp>> CallAgent(core::Context ctx, agentpoolpb::AgentRequestType type,
                                           const google::protobuf::Message& sub,
                                           const char* prefix);

  std::string base_url_;
  std::string stream_url_;
  std::string agent_url_;
  ids::APIKeySecret api_key_;
  ids::VirtualClusterID virtual_cluster_id_;
  ids::AgentPoolName agent_pool_name_;
  std::shared_ptr<xhttp::Client> client_;
  StreamClientOptions opts_;
  instrumentation::Scope scope_{logging::Logger(), nullptr, nullptr};
  core::Clock* clock_ = &core::SystemClock();
  std::unique_ptr<ratelimit::KeyCircuitBreaker<int>> cb_;

  std::mutex allocator_mu_;
  std::shared_ptr<FileIDQueue> allocator_;
};

}  // namespace vt::streamclient
