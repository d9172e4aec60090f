/*
 * Completes, checks and summarises the agent's configuration record. SetDefaults changes the
 * record in place and has to run first, because Validate refuses a CompressionType of 0, the value
 * that SetDefaults replaces with 3. Validate is const and returns at the first rule that fails, so
 * the order of its checks decides which message an operator sees. The role helpers read the same
 * Roles set, whose sorted order shapes both the joined string and the choice of the bad role
 * reported.
 */
#include "services/agent/agent/config.h"

#include "pkg/core/sprintf.h"

namespace vt::agent {

// A role added here must also go into kValidRoleNames, the separate text that Validate prints. The
// set is built on the first call and lives until the program ends, so the reference can be kept.
const std::set<std::string>& ValidRoles() {
  static const std::set<std::string> roles = {kRoleProxy, kRoleJobs, kRoleProxyConsume,
                                              kRoleProxyProduce, kRolePipelines};
  return roles;
}

const std::set<std::string>& DefaultRoles() {
  static const std::set<std::string> roles = {kRoleJobs, kRoleProxy};
  return roles;
}

void AgentAppConfig::SetDefaults(const std::string& agent_id, int64_t num_vcpu) {
  // Only an exact 0 takes the default of 512 MiB per CPU: 4 CPUs give 2 GiB.
  if (FileCacheOptions.MaxMemoryCacheSizeBytes == 0) {
    FileCacheOptions.MaxMemoryCacheSizeBytes = (int64_t{1} << 29) * num_vcpu;
  }
  if (CompressionType == 0) CompressionType = 3;
  if (MaxInflightProduceDecodedBytes <= 0) {
    MaxInflightProduceDecodedBytes = (int64_t{1} << 27) * num_vcpu;
  }
  if (KafkaEnabled) KafkaHandlerConfig.AgentID = agent_id;
  // The empty check comes before the pipelines insert. In the other order, managed pipelines would
  // leave a set holding just that role, and jobs and proxy would never be added.
  if (Roles.empty()) Roles = DefaultRoles();
  if (EnableManagedPipelines) Roles.insert(kRolePipelines);
  // The static pipeline's configuration is always read from the local file system.
  MorvaBucketURL = "file://";
}

core::Error AgentAppConfig::Validate() const {
  using core::Error;
  if (APIKey.empty()) return Error("APIKey must be set");
  if (BatchTimeout < std::chrono::milliseconds(50)) return Error("BatchTimeout must be >= 50ms");
  // Both bounds are allowed: 1048576 and 16777216 pass, 1048575 and 16777217 do not.
  if (BatchMaxSizeBytes < (int64_t{1} << 20) || BatchMaxSizeBytes > (int64_t{16} << 20)) {
    return Error("BatchMaxSize must be >= 1MiB and <= 16MiB");
  }
  if (AgentGroup && AgentGroup->Name().size() > 128) {
    return core::Errorf("AgentGroup length must be <= 128 characters, but was: %d",
                        AgentGroup->Name().size());
  }
  if (VirtualClusterID.empty()) return Error("VirtualClusterID must be set");
  if (MetadataURL.empty()) return Error("MetadataURL must be set");
  if (IngestionBucketURL.empty()) return Error("IngestionBucketURL must be set");
  if (CompactionBucketURL.empty()) return Error("CompactionBucketURL must be set");
  if (AdvertiseHostname.empty()) return Error("AdvertiseHostname must be set");
  if (CompressionType == 0) return Error("CompressionType must be set");
  if (!KafkaEnabled) return Error("at least one of the following servers must be enabled: Kafka");
  if (InternalPort <= 0) return Error("internal port must be >0");
  for (const auto& role : Roles) {
    if (!ValidRoles().count(role)) {
      return core::Errorf("%s is an invalid role. Valid roles are %s", role, kValidRoleNames);
    }
  }
  // SetDefaults adds the role along with the flag, yet both are tested, since Roles can name
  // pipelines while the flag is off.
  if (!MorvaConfigPath.empty() && (EnableManagedPipelines || HasRole(kRolePipelines))) {
    return Error(
        "Morva can be configured with a bucket URL and configuration path, or remotely managed, "
        "but not both.");
  }
  if (SchemaRegistryServerEnabled && SchemaRegistryServerConfig.ServerPort <= 0) {
    return Error("Schema Registry port must be >0");
  }
  // A listener takes a 16-bit port: a larger value would listen on the port it wraps to while the
  // heartbeats announce the configured one. Ports at or below zero are refused above, or where the
  // Kafka listener is configured; the cluster-wide one would take a port the system picks.
  struct Listener {
    const char* name;
    bool enabled;
    int64_t port;
    bool refuse_low;  // whether a port below 1 is refused here
  };
  const Listener listeners[] = {
      {"internal", true, InternalPort, false},
      {"Kafka", KafkaEnabled, KafkaServerConfig.ServerPort, false},
      {"Schema Registry", SchemaRegistryServerEnabled, SchemaRegistryServerConfig.ServerPort,
       false},
      {"cluster wide environment", EnableClusterWideVirtualEnvironment,
       ClusterWideVirtualEnvironmentPort, true},
  };
  for (const Listener& l : listeners) {
    // The port of a disabled listener is not looked at, so a leftover value there does no harm.
    if (!l.enabled) continue;
    if (l.port > 65535 || (l.refuse_low && l.port < 1)) {
      return core::Errorf("%s port must be between 1 and 65535, but was: %d", l.name, l.port);
    }
  }
  return {};
}

bool AgentAppConfig::HasProxyRole() const {
  return HasRole(kRoleProxy) || HasRole(kRoleProxyConsume) || HasRole(kRoleProxyProduce);
}

// Names are joined in sorted order with no separator: proxy and jobs give "jobsproxy".
std::string AgentAppConfig::RolesString() const {
  std::string out;
  for (const auto& r : Roles) out += r;
  return out;
}

std::string AgentAppConfig::AgentGroupString() const {
  return AgentGroup ? AgentGroup->Name() : "default";
}

}  // namespace vt::agent
