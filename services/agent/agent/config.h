#pragma once

// The configuration record of one agent process: filled from the flags, completed with its
// defaults and validated before the agent is assembled.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/handler.h"
#include "pkg/kafka/server/server_config.h"
#include "pkg/logging/forwarder/forwarder.h"
#include "pkg/servicediscovery/heartbeater.h"

namespace vt::agent {

inline constexpr const char* kRoleProxy = "proxy";
inline constexpr const char* kRoleJobs = "jobs";
inline constexpr const char* kRoleProxyConsume = "proxy-consume";
inline constexpr const char* kRoleProxyProduce = "proxy-produce";
inline constexpr const char* kRolePipelines = "pipelines";

const std::set<std::string>& ValidRoles();
const std::set<std::string>& DefaultRoles();
inline constexpr const char* kValidRoleNames =
    "proxy, jobs, proxy-consume, proxy-produce, pipelines";
inline constexpr const char* kDefaultRoleNames = "proxy, jobs";

struct FileCacheOptions {
  int64_t MaxMemoryCacheSizeBytes = 0;
  int64_t ExtraReplicas = 0;
  int64_t MaxConcurrentFetchRequests = 0;
  bool ForceLoadDirect = false;
  bool ForceLoadBatchedRemote = false;
  bool ForceLoadRemote = false;
};

struct ExternalSchemaRegistryConfig {
  std::string SchemaRegistryURL;
  std::optional<kafka::server::TLSState> TLSState;
  // The files the TLS state was read from; the registry client's transport loads them.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSCAFile;
  std::string Username;
  std::string Password;
  // The byte bound of each validation cache (schema IDs' subjects, compiled validators); a
  // non-positive value takes the cache's default.
  int64_t CacheMaxBytes = 0;
  // The steps one JSON-Schema judgement of a key or value may take; a non-positive value takes
  // the validator's default.
  int64_t ValidationMaxSteps = 0;
};

struct SchemaRegistryServerConfig {
  int64_t ServerPort = 0;
};

struct AgentAppConfig {
  ids::APIKeySecret APIKey;
  std::optional<servicediscovery::NodePoolGroup> AgentGroup;
  ids::VirtualClusterID VirtualClusterID;
  int64_t InternalPort = 0;
  agent::FileCacheOptions FileCacheOptions;
  bool KafkaEnabled = false;
  kafka::server::ServerConfig KafkaServerConfig;
  kafka::agent::HandlerConfig KafkaHandlerConfig;
  std::set<std::string> Roles;
  core::Duration BatchTimeout{0};
  int64_t BatchMaxSizeBytes = 0;
  int64_t BatcherMaxInflightBytes = 0;
  int64_t BatcherMaxInflightFiles = 0;
  // Decoded bytes of all produce requests in flight; 0 or less: 128 MiB per usable CPU.
  int64_t MaxInflightProduceDecodedBytes = 0;
  core::Duration HeartbeatEvery{0};
  std::string MetadataURL;
  std::string IngestionBucketURL;
  std::string CompactionBucketURL;
  std::string AdvertiseHostname;
  std::string SchemaRegistryURL;
  agent::ExternalSchemaRegistryConfig ExternalSchemaRegistryConfig;
  int32_t CompressionType = 0;  // segment page codec: 1 none, 2 zstd, 3 LZ4
  bool EnableClusterWideVirtualEnvironment = false;
  int64_t ClusterWideVirtualEnvironmentPort = 0;
  bool IsDemoOrPlayground = false;
  std::shared_ptr<instrumentation::RootScope> RootScope;
  bool UseLocalVirtualEnvDiscovery = false;
  bool DisableConsumerGroupMetrics = false;
  std::vector<std::string> ConsumerGroupsTagDenyList;
  std::shared_ptr<logging::forwarder::ClientProvider> ClientProvider;
  std::string MorvaBucketURL;
  std::string MorvaConfigPath;
  bool EnableManagedPipelines = false;
  // Lets managed pipelines use components and fields that reach this host (files, processes,
  // listening sockets); they are refused otherwise.
  bool ManagedPipelinesAllowLocalComponents = false;
  bool AvailabilityZoneRequired = false;
  int64_t MaxInflightFetchUncompressedBytes = 0;
  bool SchemaRegistryServerEnabled = false;
  agent::SchemaRegistryServerConfig SchemaRegistryServerConfig;

  // Fills the defaults in place; `num_vcpu` scales the per-CPU ones.
  void SetDefaults(const std::string& agent_id, int64_t num_vcpu);
  // The first violated rule, nothing when all hold.
  core::Error Validate() const;

  bool HasRole(const std::string& role) const { return Roles.count(role) > 0; }
  bool HasProxyRole() const;
  std::string RolesString() const;
  std::string AgentGroupString() const;
};

}  // namespace vt::agent
