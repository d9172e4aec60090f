/*
 * Checks how the configuration record is completed and which message each broken rule gives. The
 * defaults are tested on nearly empty records, once with the values unset and once with values
 * that must survive. The rules are tested from a table: each case takes a fresh record that passes
 * validation, changes one or two fields, and compares the resulting message. Fields are changed
 * after the defaults have run, so a value cleared by a case stays cleared when Validate sees it.
 */
#include "services/agent/agent/config.h"

#include <gtest/gtest.h>

namespace vt::agent {
namespace {

// The baseline has to satisfy every rule, or cases would fail on a rule other than their own.
// CompressionType and Roles are not set here: SetDefaults supplies 3 and the roles jobs and proxy.
AgentAppConfig ValidConfig() {
  AgentAppConfig c;
  c.APIKey = ids::APIKeySecret("key");
  c.VirtualClusterID = ids::VirtualClusterID("vci_x");
  c.InternalPort = 8080;
  c.KafkaEnabled = true;
  c.BatchTimeout = std::chrono::milliseconds(250);
  c.BatchMaxSizeBytes = 8 << 20;
  c.MetadataURL = "http://127.0.0.1:1";
  c.IngestionBucketURL = "file:///tmp/b";
  c.CompactionBucketURL = "file:///tmp/b";
  c.AdvertiseHostname = "127.0.0.1";
  c.SetDefaults("agent-1", 4);
  return c;
}

TEST(AgentAppConfig, SetDefaults) {
  AgentAppConfig c;
  c.KafkaEnabled = true;
  c.EnableManagedPipelines = true;
  // A value set beforehand shows that SetDefaults overwrites this field unconditionally, unlike
  // the others, which keep what was configured.
  c.MorvaBucketURL = "s3://operator";
  c.SetDefaults("agent-1", 4);
  EXPECT_EQ(c.FileCacheOptions.MaxMemoryCacheSizeBytes, (int64_t{1} << 29) * 4);
  EXPECT_EQ(c.CompressionType, 3);
  EXPECT_EQ(c.MaxInflightProduceDecodedBytes, (int64_t{1} << 27) * 4);
  EXPECT_EQ(c.KafkaHandlerConfig.AgentID, "agent-1");
  // Roles started empty, so the two default roles are expected next to the one that managed
  // pipelines add.
  EXPECT_EQ(c.Roles, (std::set<std::string>{"proxy", "jobs", "pipelines"}));
  EXPECT_EQ(c.MorvaBucketURL, "file://");
  EXPECT_EQ(c.RolesString(), "jobspipelinesproxy");
  EXPECT_EQ(c.AgentGroupString(), "default");

  // The second record holds non-default values that SetDefaults must leave alone. Kafka stays off
  // in it, so the agent ID must not reach the handler's configuration.
  AgentAppConfig kept;
  kept.CompressionType = 2;
  kept.Roles = {"jobs"};
  kept.FileCacheOptions.MaxMemoryCacheSizeBytes = 7;
  kept.SetDefaults("a", 2);
  EXPECT_EQ(kept.CompressionType, 2);
  EXPECT_EQ(kept.Roles, (std::set<std::string>{"jobs"}));
  EXPECT_EQ(kept.FileCacheOptions.MaxMemoryCacheSizeBytes, 7);
  EXPECT_TRUE(kept.KafkaHandlerConfig.AgentID.empty());
  EXPECT_FALSE(kept.HasProxyRole());
}

TEST(AgentAppConfig, ValidateRules) {
  struct Case {
    const char* name;
    // Runs on a completed record, which is how a CompressionType of 0 can reach Validate at all.
    std::function<void(AgentAppConfig&)> mutate;
    std::string message;  // empty: valid
  };
  // Limits are tested on both sides of the edge: 49 and 50 ms, 1048575 and 1048576 bytes, 128 and
  // 129 characters.
  std::vector<Case> cases = {
      {"valid", [](AgentAppConfig&) {}, ""},
      {"no key", [](AgentAppConfig& c) { c.APIKey = ids::APIKeySecret(""); }, "APIKey must be set"},
      {"batch timeout 49ms", [](AgentAppConfig& c) { c.BatchTimeout = std::chrono::milliseconds(49); },
       "BatchTimeout must be >= 50ms"},
      {"batch timeout 50ms", [](AgentAppConfig& c) { c.BatchTimeout = std::chrono::milliseconds(50); }, ""},
      {"batch 1MiB", [](AgentAppConfig& c) { c.BatchMaxSizeBytes = 1048576; }, ""},
      {"batch 16MiB", [](AgentAppConfig& c) { c.BatchMaxSizeBytes = 16777216; }, ""},
      {"batch over", [](AgentAppConfig& c) { c.BatchMaxSizeBytes = 16777217; },
       "BatchMaxSize must be >= 1MiB and <= 16MiB"},
      {"batch under", [](AgentAppConfig& c) { c.BatchMaxSizeBytes = 1048575; },
       "BatchMaxSize must be >= 1MiB and <= 16MiB"},
      {"group 129", [](AgentAppConfig& c) { c.AgentGroup.emplace(std::string(129, 'g')); },
       "AgentGroup length must be <= 128 characters, but was: 129"},
      {"group 128", [](AgentAppConfig& c) { c.AgentGroup.emplace(std::string(128, 'g')); }, ""},
      {"no vci", [](AgentAppConfig& c) { c.VirtualClusterID = ids::VirtualClusterID(""); },
       "VirtualClusterID must be set"},
      {"no metadata", [](AgentAppConfig& c) { c.MetadataURL.clear(); }, "MetadataURL must be set"},
      {"no ingestion", [](AgentAppConfig& c) { c.IngestionBucketURL.clear(); },
       "IngestionBucketURL must be set"},
      {"no compaction", [](AgentAppConfig& c) { c.CompactionBucketURL.clear(); },
       "CompactionBucketURL must be set"},
      {"no host", [](AgentAppConfig& c) { c.AdvertiseHostname.clear(); }, "AdvertiseHostname must be set"},
      {"no compression", [](AgentAppConfig& c) { c.CompressionType = 0; }, "CompressionType must be set"},
      {"no kafka", [](AgentAppConfig& c) { c.KafkaEnabled = false; },
       "at least one of the following servers must be enabled: Kafka"},
      {"port 0", [](AgentAppConfig& c) { c.InternalPort = 0; }, "internal port must be >0"},
      {"bad role", [](AgentAppConfig& c) { c.Roles = {"jobs", "proxy-all"}; },
       "proxy-all is an invalid role. Valid roles are proxy, jobs, proxy-consume, proxy-produce, "
       "pipelines"},
      {"morva and managed",
       [](AgentAppConfig& c) {
         // Setting the flag after SetDefaults does not add the pipelines role, so this case proves
         // that the flag alone is a conflict.
         c.MorvaConfigPath = "/p";
         c.EnableManagedPipelines = true;
       },
       "Morva can be configured with a bucket URL and configuration path, or remotely managed, but "
       "not both."},
      {"morva and pipelines role",
       [](AgentAppConfig& c) {
         // Here the flag stays off and the role alone must cause the conflict.
         c.MorvaConfigPath = "/p";
         c.Roles.insert("pipelines");
       },
       "Morva can be configured with a bucket URL and configuration path, or remotely managed, but "
       "not both."},
      {"morva alone", [](AgentAppConfig& c) { c.MorvaConfigPath = "/p"; }, ""},
      {"schema registry port",
       [](AgentAppConfig& c) { c.SchemaRegistryServerEnabled = true; },
       "Schema Registry port must be >0"},
      // The first failing rule is reported.
      {"order",
       [](AgentAppConfig& c) {
         // Two rules are broken at once. The metadata URL is checked before the internal port, so
         // its message must win.
         c.MetadataURL.clear();
         c.InternalPort = 0;
       },
       "MetadataURL must be set"},
  };
  for (const auto& tc : cases) {
    // A new record for each case keeps one change from leaking into the next.
    AgentAppConfig c = ValidConfig();
    tc.mutate(c);
    core::Error e = c.Validate();
    // The case name goes into the failure output, since the cases share these two assertions.
    if (tc.message.empty()) {
      EXPECT_FALSE(e) << tc.name << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), tc.message) << tc.name;
    }
  }
}

}  // namespace
}  // namespace vt::agent
