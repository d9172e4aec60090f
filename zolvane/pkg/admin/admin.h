#pragma once

// Administration requests over a Kafka client: each call builds one request, lets the client
// route it (any broker, the controller, every broker) at the best common version, and returns
// the answer as plain records. A request that fails as a whole returns the error; per-topic and
// per-resource errors travel in the records, for the caller to judge. Requests that carry a
// time-out send kTimeoutMillis.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/error.h"
#include "zolvane/pkg/zir/client.h"

namespace kafkaproto {
class MetadataRequest;
class DescribeConfigsRequest;
}  // namespace kafkaproto

namespace zolvane::admin {

inline constexpr int32_t kTimeoutMillis = 15000;

struct BrokerDetail {
  int32_t NodeID = -1;
  std::string Host;
  int32_t Port = 0;
  std::optional<std::string> Rack;
};

struct TopicDetail {
  std::string Topic;
  std::array<uint8_t, 16> ID{};
  bool IsInternal = false;
  int32_t Partitions = 0;
  int16_t ErrorCode = 0;  // the topic's own error code in the answer
  vt::core::Error Err;    // the same, as an error
};

struct Metadata {
  std::vector<BrokerDetail> Brokers;  // in answer order
  std::vector<TopicDetail> Topics;    // in answer order
  int32_t Controller = -1;
};

struct CreateTopicResult {
  std::string Topic;
  std::array<uint8_t, 16> ID{};
  vt::core::Error Err;
};

struct DeleteTopicResult {
  std::string Topic;
  vt::core::Error Err;
};

// Configuration resource types.
inline constexpr int8_t kTopicResource = 2;
inline constexpr int8_t kBrokerResource = 4;

struct ConfigEntry {
  std::string Name;
  std::optional<std::string> Value;  // none for sensitive entries
  bool Sensitive = false;
};

struct ResourceConfigs {
  int8_t Type = 0;
  std::string Name;
  std::vector<ConfigEntry> Configs;  // in answer order
  vt::core::Error Err;               // the resource's own error
};

struct ListedGroup {
  std::string Group;
  std::string State;
};

struct DescribedGroup {
  std::string Group;
  std::string State;
  vt::core::Error Err;
};

struct ApiVersion {
  int16_t Key = 0;
  int16_t Min = 0;
  int16_t Max = 0;
};

struct BrokerApiVersions {
  int32_t NodeID = -1;
  std::vector<ApiVersion> Keys;  // in answer order
  vt::core::Error Err;           // this broker's own failure
};

struct PartitionOffset {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = -1;
  vt::core::Error Err;  // the partition's own error
};

struct ResourceResult {
  int8_t Type = 0;
  std::string Name;
  vt::core::Error Err;
};

struct LogDirPartition {
  int32_t Partition = 0;
  int64_t Size = 0;
};
struct LogDirTopic {
  std::string Topic;
  std::vector<LogDirPartition> Partitions;
};
struct LogDir {
  std::string Dir;
  std::vector<LogDirTopic> Topics;
  vt::core::Error Err;
};
struct BrokerLogDirs {
  int32_t NodeID = -1;
  std::vector<LogDir> Dirs;  // in answer order
};

struct Coordinator {
  int32_t NodeID = -1;
  std::string Host;
  int32_t Port = 0;
  vt::core::Error Err;  // the group's own error
};

// The topic ID in the standard Base64 alphabet with its fill: 24 characters.
std::string TopicIDString(const std::array<uint8_t, 16>& id);

class Client {
 public:
  explicit Client(std::shared_ptr<zir::Client> cl) : cl_(std::move(cl)) {}

  // Brokers only: a Metadata request naming no topic.
  vt::core::Task<vt::core::Result<Metadata>> BrokerMetadata(vt::core::Context ctx);
  // Brokers and every topic, internal ones included.
  vt::core::Task<vt::core::Result<Metadata>> AllMetadata(vt::core::Context ctx);
  // Brokers and the named topics.
  vt::core::Task<vt::core::Result<Metadata>> TopicMetadata(vt::core::Context ctx,
                                                           std::vector<std::string> topics);

  // CreateTopics for one topic with the given configuration entries.
  vt::core::Task<vt::core::Result<CreateTopicResult>> CreateTopic(
      vt::core::Context ctx, std::string topic, int32_t partitions, int16_t replication_factor,
      std::vector<std::pair<std::string, std::string>> configs);

  // DeleteTopics for the named topics; one result per topic of the answer.
  vt::core::Task<vt::core::Result<std::vector<DeleteTopicResult>>> DeleteTopics(
      vt::core::Context ctx, std::vector<std::string> topics);

  // DescribeConfigs for one resource (a broker resource with an empty name is the cluster-wide
  // broker configuration).
  vt::core::Task<vt::core::Result<std::vector<ResourceConfigs>>> DescribeConfigs(
      vt::core::Context ctx, int8_t type, std::string name);

  // DescribeConfigs of every entry of the named topics in one request; one result per resource
  // of the answer, in answer order.
  vt::core::Task<vt::core::Result<std::vector<ResourceConfigs>>> DescribeTopicConfigs(
      vt::core::Context ctx, std::vector<std::string> topics);

  // Metadata naming the topics by ID only, without automatic creation; the answer's topics in
  // answer order, each with its ID and error code. The client negotiates the version; a broker
  // too old for topic IDs fails the request.
  vt::core::Task<vt::core::Result<Metadata>> TopicMetadataByID(
      vt::core::Context ctx, std::vector<std::array<uint8_t, 16>> ids);

  // ListGroups to every broker; a broker's failure fails the whole.
  vt::core::Task<vt::core::Result<std::vector<ListedGroup>>> ListGroups(vt::core::Context ctx);

  // DescribeGroups, each group at its coordinator.
  vt::core::Task<vt::core::Result<std::vector<DescribedGroup>>> DescribeGroups(
      vt::core::Context ctx, std::vector<std::string> groups);

  // ApiVersions to every broker of the cluster, in ascending node ID; a broker that cannot be
  // reached carries its error. Fails as a whole only when the brokers cannot be listed.
  vt::core::Task<vt::core::Result<std::vector<BrokerApiVersions>>> ApiVersions(
      vt::core::Context ctx);

  // OffsetFetch of every committed offset of the group, at its coordinator; the group's own
  // error fails the whole.
  vt::core::Task<vt::core::Result<std::vector<PartitionOffset>>> FetchOffsets(vt::core::Context ctx,
                                                                              std::string group);

  // OffsetCommit of one offset (leader epoch 0, empty metadata) outside any generation; the
  // answer's partitions with their errors.
  vt::core::Task<vt::core::Result<std::vector<PartitionOffset>>> CommitOffset(vt::core::Context ctx,
                                                                              std::string group,
                                                                              std::string topic,
                                                                              int32_t partition,
                                                                              int64_t offset);

  // ListOffsets (read-uncommitted) at `timestamp` (-1 latest, -2 earliest) for every partition
  // of the topic, each at its leader.
  vt::core::Task<vt::core::Result<std::vector<PartitionOffset>>> ListOffsets(vt::core::Context ctx,
                                                                             std::string topic,
                                                                             int64_t timestamp);

  // AlterConfigs (the non-incremental form, not validate-only) of one resource.
  vt::core::Task<vt::core::Result<std::vector<ResourceResult>>> AlterConfigs(
      vt::core::Context ctx, int8_t type, std::string name,
      std::vector<std::pair<std::string, std::string>> configs);

  // DescribeLogDirs of every directory to every broker; a broker's failure fails the whole.
  vt::core::Task<vt::core::Result<std::vector<BrokerLogDirs>>> DescribeAllLogDirs(
      vt::core::Context ctx);

  // FindCoordinator of a consumer group.
  vt::core::Task<vt::core::Result<Coordinator>> FindGroupCoordinator(vt::core::Context ctx,
                                                                     std::string group);

 private:
  // An answer below min_version fails: the request went out without what it needs.
  vt::core::Task<vt::core::Result<Metadata>> metadata(
      vt::core::Context ctx, std::shared_ptr<kafkaproto::MetadataRequest> req,
      int16_t min_version = 0);
  vt::core::Task<vt::core::Result<std::vector<ResourceConfigs>>> describeConfigs(
      vt::core::Context ctx, std::shared_ptr<kafkaproto::DescribeConfigsRequest> req);
  std::shared_ptr<zir::Client> cl_;
};

}  // namespace zolvane::admin
