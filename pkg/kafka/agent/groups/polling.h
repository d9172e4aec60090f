#pragma once

// JoinGroup and SyncGroup served by polling the control plane: each call either completes the
// request or asks the agent to call again after a recommended interval, until the rebalance is
// over, an error ends the request or the connection's context ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/groups/group_client.h"
#include "pkg/kafka/protocol/response.h"
#include "pkg/kafka/types/kafka_error.h"

namespace vt::kafka::agent::groups {

// Shortest polling interval the control plane may recommend.
inline constexpr core::Duration kMinPollingInterval = std::chrono::milliseconds(500);
// Wait before calling again after a JoinGroup call was cancelled or ran past its deadline.
inline constexpr core::Duration kCanceledCallRetryWait = std::chrono::milliseconds(500);
inline constexpr std::string_view kUnknownClientHost = "UNKNOWN_CLIENT_HOST";
inline constexpr std::string_view kPollIterationsMetric = "agent_kafka_joingroup_poll_iterations";

struct PollingOptions {
  // The system clock when unset.
  core::Clock* Clock = nullptr;
  // Whether the virtual cluster keeps the older group handling; the feature-flag set
  // oldConsumerGroupVCIs when unset.
  std::function<bool(std::string_view virtual_cluster_id)> OldConsumerGroupVCI;
  // For such a cluster, whether this call sends protocol_type; a fair coin of the process-wide
  // random source when unset.
  std::function<bool()> SendProtocolType;
};

// Exactly one of the three is set: the typed answer, the Kafka error to answer with, or a plain
// failure that the caller answers with KAFKA_STORAGE_ERROR.
struct PollOutcome {
  protocol::ResponsePtr Response;
  std::optional<types::KafkaError> KafkaErr;
  core::Error Err;
};

// Polls join_group until the control plane completes the request. The request's member ID is
// updated in place when the control plane assigns one while polling, so that an error answer
// built from the request carries it.
core::Task<PollOutcome> JoinGroup(core::Context ctx, instrumentation::Scope scope,
                                  std::string virtual_cluster_id,
                                  std::shared_ptr<GroupClient> client,
                                  std::shared_ptr<kafkaproto::JoinGroupRequest> req,
                                  std::string connection_remote_address, std::string client_id,
                                  core::Duration max_rebalance_timeout, PollingOptions opts = {});

// Polls sync_group until the control plane completes the request.
core::Task<PollOutcome> SyncGroup(core::Context ctx, instrumentation::Scope scope,
                                  std::shared_ptr<GroupClient> client,
                                  std::shared_ptr<kafkaproto::SyncGroupRequest> req,
                                  PollingOptions opts = {});

// The first rule a SyncGroup request breaks: empty group ID, empty member ID, and from version
// 5 a missing protocol name or protocol type.
std::optional<types::KafkaError> SyncGroupValidateRequest(const kafkaproto::SyncGroupRequest& req);

struct StaleTimestampOutcome {
  bool Slept = false;
  // REQUEST_TIMED_OUT when ctx ended during the wait.
  std::optional<types::KafkaError> KafkaErr;
};

// After a STALE_TIMESTAMP failure waits staleness + 5 ms (at least 100 ms; 500 ms when the error
// carries no staleness) before the caller sends a fresh time stamp. Any other failure returns
// neither field set.
core::Task<StaleTimestampOutcome> sleepIfTimestampIsStale(core::Context ctx,
                                                          instrumentation::Scope scope,
                                                          core::TimePoint start, core::Error err,
                                                          core::Clock* clock);

// Go's net.SplitHostPort: "host:port" or "[host]:port"; nullopt when the address does not split.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace vt::kafka::agent::groups
