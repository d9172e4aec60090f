#pragma once

// The agent's clients of the control plane's stream service (one per virtual cluster) and of
// its agent-pool service. Every operation is one protobuf POST with retries, time budgets and
// a circuit breaker per request category; a failed operation's error is its prefix followed by
// the cause ("PutFileBatch: error: <cause>").
//
// Request messages are passed by reference and must stay alive until the returned task has
// completed (callers co_await at once). An answer that lacks its field gives an empty message.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/loadingqueue/loading_queue.h"
#include "pkg/stream/pb/agentpool.pb.h"
#include "pkg/stream/pb/brinefold.pb.h"
#include "pkg/stream/pb/service_discovery.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/streamclient/operations.h"
#include "pkg/xhttp/client.h"

namespace vt::streamclient {

template <class T>
using CallResult = core::Task<core::Result<T>>;

using FileIDQueue = loadingqueue::LoadingQueue<uint64_t>;

// Under this key the Kafka front end attaches the client ID of the request it serves (the
// text "VELLUMTIDE_CLIENT_ID_NOT_SET" when the request carries none); every stream-service
// envelope sent under such a context carries it in client_id.
inline const core::ContextKey<std::string> ClientIDContextKey;

// The default consumer-group rebalance time-out of the Kafka front end, from which the budgets
// of forwarded JoinGroup and SyncGroup requests derive.
inline constexpr core::Duration kDefaultRebalanceTimeout = std::chrono::seconds(10);

// Budgets of one logical call.
inline constexpr core::Duration defaultCumulativeTimeout = std::chrono::seconds(15);
inline constexpr core::Duration defaultPerAttemptTimeout = std::chrono::seconds(5);
inline constexpr core::Duration defaultInitialTimeout = std::chrono::milliseconds(2500);

struct StreamClientOptions {
  // Used instead of building the agent's default client.
  std::shared_ptr<xhttp::Client> ClientOverride;
  // 0 or less: 5 ordinary attempts and 8 while the cluster is loading.
  int RetryAttempts = 0;
  // A virtual-cluster type ("byoc"); empty sends no role header.
  std::string ClientRole;
  // The clock of budgets, back-off and breakers; the system clock when unset (tests step one).
  core::Clock* Clock = nullptr;
};

class StreamClient {
 public:
  virtual ~StreamClient() = default;

#define VT_DECLARE_STREAM_OP(op, type, field, Req, Resp, prefix) \
  virtual CallResult<Resp> op(core::Context ctx, const Req& req) = 0;
  VT_STREAM_CLIENT_OPERATIONS(VT_DECLARE_STREAM_OP)
#undef VT_DECLARE_STREAM_OP

  // Forwards one undecoded Kafka request; JoinGroup and SyncGroup get longer budgets.
  virtual CallResult<streampb::KafkaResponse> Kafka(core::Context ctx,
                                                    const streampb::KafkaRequest& req) = 0;
  // Checks that the answer lists the request's operations, in order and of the same types.
  virtual CallResult<streampb::KVOperationsResponse> KVOperations(
      core::Context ctx, const streampb::KVOperationsRequest& req) = 0;
  // Not served by this client: always fails with "PutGroupsOffsetsBatch: error: not
  // implemented".
  virtual CallResult<streampb::PutGroupsOffsetsBatchResponse> PutGroupsOffsetsBatch(
      core::Context ctx, const streampb::PutGroupsOffsetsBatchRequest& req) = 0;
  // Sends a complete envelope built by the caller and returns the whole answer.
  virtual CallResult<streampb::Response> RouteStream(core::Context ctx,
                                                     const streampb::Request& req) = 0;
  // The client's queue of prefetched file IDs, built by the first call with that call's
  // shutdown context; later calls return the same queue.
  virtual std::shared_ptr<FileIDQueue> FileIDAllocator(core::Context shutdown) = 0;
  virtual ids::VirtualClusterID VirtualClusterID() const = 0;
};

class AgentsPoolClient {
 public:
  virtual ~AgentsPoolClient() = default;

#define VT_DECLARE_AGENT_OP(op, type, field, Req, Resp, prefix) \
  virtual CallResult<Resp> op(core::Context ctx, const Req& req) = 0;
  VT_AGENTS_POOL_CLIENT_OPERATIONS(VT_DECLARE_AGENT_OP)
#undef VT_DECLARE_AGENT_OP

  // Posts the log batch bare (no envelope) to the agent-pool URL followed by "/logs".
  virtual CallResult<agentpoolpb::SendLogsResponse> SendLogs(
      core::Context ctx, const agentpoolpb::SendLogsRequest& req) = 0;
};

// Refuses an empty API key ("apiKey cannot be empty") or virtual cluster ID; a bad URL fails
// as "error creating client: <cause>".
core::Result<std::shared_ptr<StreamClient>> NewHTTPStreamClient(
    const instrumentation::Scope& scope, const std::string& url, const ids::APIKeySecret& api_key,
    const ids::VirtualClusterID& virtual_cluster_id, StreamClientOptions opts);

core::Result<std::shared_ptr<AgentsPoolClient>> NewHTTPAgentsPoolClient(
    const instrumentation::Scope& scope, const std::string& url, const ids::APIKeySecret& api_key,
    const ids::AgentPoolName& agent_pool_name, const ids::VirtualClusterID& virtual_cluster_id,
    StreamClientOptions opts);

// The file-ID queue of a client: capacity 100, loads of 100 IDs (one NewFile call, 5 s budget)
// every 100 ms to 1 s.
std::shared_ptr<FileIDQueue> NewFileIDAllocator(core::Context shutdown,
                                                std::shared_ptr<StreamClient> client,
                                                logging::Logger logger,
                                                core::Clock& clock = core::SystemClock());

// A function from an RSM ID and a virtual cluster ID to the stream client to ask.
using StreamClientCtor = std::function<core::Result<std::shared_ptr<StreamClient>>(
    const ids::RSMID&, const ids::VirtualClusterID&)>;

// Hands out the stream client of any virtual cluster, building it on first use and keeping it.
class MultiClusterStreamClient {
 public:
  virtual ~MultiClusterStreamClient() = default;
  virtual core::Result<std::shared_ptr<streamclient::StreamClient>> StreamClient(
      const ids::VirtualClusterID& id) = 0;
};

using VirtualClusterCtor = std::function<core::Result<std::shared_ptr<streamclient::StreamClient>>(
    const ids::VirtualClusterID&)>;
std::shared_ptr<MultiClusterStreamClient> NewMultiClusterStreamClient(VirtualClusterCtor ctor);

namespace internal {

// Whether the control-plane traffic of an environment of this name is compressed.
bool ShouldCompressForEnvironment(std::string_view env_name);
// The queue that a client keeps for itself: it refers to its owner weakly, so that the two do
// not keep each other alive.
std::shared_ptr<FileIDQueue> NewOwnedFileIDAllocator(core::Context shutdown,
                                                     std::weak_ptr<StreamClient> owner,
                                                     logging::Logger logger, core::Clock& clock);

}  // namespace internal

}  // namespace vt::streamclient
