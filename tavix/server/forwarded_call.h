#pragma once

// One forwarded Kafka request as the handlers of its API see it: the cluster, the caller the
// agent names, the request's version, and the brokers of this one answer. Internal to the
// control plane's Kafka handlers (kafka_handler.cc, kafka_topics.cc, kafka_cluster.cc).

#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/message.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/acls/authorizer.h"
#include "tavix/server/control_plane.h"

namespace tavix::server {

// Kafka error codes answered by the handlers.
inline constexpr int16_t kNone = 0;
inline constexpr int16_t kUnknownServerError = -1;
inline constexpr int16_t kUnknownTopicOrPartition = 3;
inline constexpr int16_t kLeaderNotAvailable = 5;
inline constexpr int16_t kRequestTimedOut = 7;
inline constexpr int16_t kInvalidTopic = 17;
inline constexpr int16_t kTopicAuthorizationFailed = 29;
inline constexpr int16_t kClusterAuthorizationFailed = 31;
inline constexpr int16_t kUnsupportedVersion = 35;
inline constexpr int16_t kTopicAlreadyExists = 36;
inline constexpr int16_t kInvalidPartitions = 37;
inline constexpr int16_t kInvalidReplicationFactor = 38;
inline constexpr int16_t kInvalidReplicaAssignment = 39;
inline constexpr int16_t kInvalidConfig = 40;
inline constexpr int16_t kInvalidRequest = 42;
inline constexpr int16_t kInvalidProducerEpoch = 47;
inline constexpr int16_t kKafkaStorageError = 56;
inline constexpr int16_t kUnknownTopicID = 100;
inline constexpr int16_t kTransactionalIDNotFound = 105;
inline constexpr int16_t kProducerFenced = 90;

inline constexpr int32_t kMaxPartitions = 100000;
// The name of the cluster resource in ACLs.
inline constexpr const char* kClusterResource = "kafka-cluster";

struct ForwardedCall {
  ForwardedCall(ControlPlane& cp, const std::string& vci, const streampb::KafkaRequest& kr,
                int16_t version, std::vector<Broker> brokers,
                std::optional<vt::core::TimePoint> deadline)
      : cp(cp),
        vci(vci),
        kr(kr),
        version(version),
        caller(acls::CallerOf(kr)),
        brokers(std::move(brokers)),
        deadline(deadline) {}

  ControlPlane& cp;
  const std::string& vci;
  const streampb::KafkaRequest& kr;
  int16_t version;
  acls::Caller caller;
  // The live brokers and the forwarding agent, read once: every broker and leader one answer
  // names comes from this list.
  std::vector<Broker> brokers;
  // When the forwarding agent stops waiting for the answer; work that reads buckets stops there.
  std::optional<vt::core::TimePoint> deadline;

  // Whether the caller may; always when the cluster has no ACL service.
  Result<bool> Allowed(acls::ResourceType type, const std::string& name, acls::Operation op);
  // CREATE on the cluster covers every topic; else CREATE on the topic itself.
  Result<bool> MayCreateTopic(const std::string& topic);
  int64_t NowNanos() const;

 private:
  std::optional<bool> may_create_any_;
};

// The encoded body; an error when the response's version cannot carry one of its values.
Result<std::string> Encode(const kafkaproto::Response& r);
// The leader of a partition: the brokers take the partitions of a topic in turn.
int32_t LeaderOf(const std::vector<Broker>& brokers, uint32_t stream_id, int32_t partition);

// Topic APIs (kafka_topics.cc).
Result<std::string> ServeMetadata(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeCreateTopics(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeDeleteTopics(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeCreatePartitions(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeListOffsets(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeDescribeConfigs(ForwardedCall& c, const kafkaproto::Request& req);

// Topic settings and log directories (kafka_configs.cc).
Result<std::string> ServeAlterConfigs(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeIncrementalAlterConfigs(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeDescribeLogDirs(ForwardedCall& c, const kafkaproto::Request& req);

// Cluster and producer APIs (kafka_cluster.cc).
// The ApiVersions answer at a version, with an error code.
Result<std::string> ApiVersionsBody(int16_t version, int16_t error_code);
Result<std::string> ServeApiVersions(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeDescribeCluster(ForwardedCall& c, const kafkaproto::Request& req);
Result<std::string> ServeInitProducerId(ForwardedCall& c, const kafkaproto::Request& req);

}  // namespace tavix::server
