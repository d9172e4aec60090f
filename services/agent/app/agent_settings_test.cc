// Every flag of the `agent` set either reaches the setting of the component it configures or is
// listed as having no effect in this build, and then says so once at start.
#include "services/agent/app/agent_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_request.h"
#include "pkg/core/test_temp_dir.h"
#include "pkg/kafka/agent/fetch/limits.h"
#include "pkg/xhttp/test_util.h"
#include "services/agent/agent/component_configs.h"
#include "services/agent/agent/heartbeat.h"
#include "services/agent/agent/jobs_role.h"
#include "services/agent/agent/schema_validation.h"
#include "services/agent/app/flags.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kVCPU = 4;
constexpr const char* kVCI = "vci_0b9f5c1e_4d2a_4c8e_9a55_1f2e3d4c5b6a";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A self-signed certificate and its key, made once with the openssl tool.
struct TLSFiles {
  vt::core::testing::TempDir tmp{"vt_settings_tls"};
  const fs::path dir = tmp.path(), cert = dir / "c.pem", key = dir / "k.pem";
  TLSFiles() {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=t -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the openssl tool is needed";
  }
};

// Made once per test process and removed when it exits.
const TLSFiles& TLS() {
  static const TLSFiles t;
  return t;
}

// What the start-up makes of a command line: the settings with the configuration's defaults
// filled as the assembly fills them, or the exit message.
struct Outcome {
  AgentSettings settings;
  std::vector<StartupNotice> notices;
  core::Error err;
  agent::AgentAppConfig cfg;  // after SetDefaults
};

// Every check passes with these; a case adds its own arguments after them (a later flag wins)
// or drops some of them.
std::map<std::string, std::string> BaseFlags() {
  return {{"defaultVirtualClusterID", kVCI},
          {"bucketURL", "s3://vt-settings-test"},
          {"metadataURL", "http://127.0.0.1:1"},
          {"apiKey", "vtk_base"}};
}

Outcome Resolve(const std::vector<std::string>& extra, const std::vector<std::string>& drop = {}) {
  auto base = BaseFlags();
  for (const auto& d : drop) base.erase(d);
  std::vector<std::string> args;
  for (const auto& [k, v] : base) args.push_back("-" + k + "=" + v);
  args.insert(args.end(), extra.begin(), extra.end());
  FlagSets sets = BuildFlagSets();
  EXPECT_FALSE(sets.agent->Parse(args));
  ApplyFlagAliases(*sets.agent);
  Outcome out;
  auto vci = ResolveVirtualCluster(*sets.agent);
  if (!vci.ok()) {
    out.err = vci.error();
    return out;
  }
  HostnameResolver resolve = [](const std::string& strategy, const std::string& custom) {
    return core::Result<std::string>(strategy + "/" + custom);
  };
  ResolvedSettings r = ResolveAgentSettings(*sets.agent, *vci, kVCPU, resolve,
                                            [&out](StartupNotice n) { out.notices.push_back(n); });
  out.settings = r.Settings;
  out.err = r.Err;
  out.cfg = r.Settings.Config;
  out.cfg.SetDefaults("agent-1", kVCPU);
  return out;
}

bool HasNotice(const Outcome& o, const std::string& text) {
  for (const auto& n : o.notices) {
    if (n.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> Tags(const agent::AgentAppConfig& c) {
  std::vector<std::string> out;
  for (const auto& set : agent::HeartbeatTagsFromConfig(c)) {
    out.insert(out.end(), set.tag().begin(), set.tag().end());
  }
  return out;
}

struct Row {
  const char* flag;
  std::vector<std::string> args;  // the flag itself and what it needs beside it
  std::vector<std::string> drop;  // base flags it cannot be combined with
  std::function<void(const Outcome&)> check;
};

// Each check reads the setting where the component takes it: the configuration record that the
// assembly hands on, or the settings of the produce, batcher and fetch paths made from it.
std::vector<Row> Rows() {
  using agent::FetchHandlerConfigFor;
  using agent::ProduceBatcherConfigFor;
  using agent::ProduceConfigFor;
  const std::string cert = TLS().cert.string(), key = TLS().key.string();
  const std::string cert_pem = ReadAll(TLS().cert), key_pem = ReadAll(TLS().key);
  const std::vector<std::string> tls = {"-kafkaTLS", "-tlsServerCertFile=" + cert,
                                        "-tlsServerPrivateKeyFile=" + key};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto fetch = [](const Outcome& o) { return FetchHandlerConfigFor(o.cfg, kVCI, kVCPU); };
  return {
      // Identity, control plane and lifecycle.
      {"agentKey",
       {"-agentKey=vtk_agent"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.APIKey.StringUnredacted(), "vtk_agent"); }},
      {"apiKey",
       {"-apiKey=vtk_older"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.APIKey.StringUnredacted(), "vtk_older"); }},
      {"agentGroup",
       {"-agentGroup=g1"},
       {},
       [](const Outcome& o) {
         ASSERT_TRUE(o.cfg.AgentGroup.has_value());
         EXPECT_EQ(o.cfg.AgentGroup->Name(), "g1");
         EXPECT_EQ(o.cfg.KafkaHandlerConfig.AgentGroup, std::optional<std::string>("g1"));
         EXPECT_EQ(Tags(o.cfg).back(), "nodepool-group:g1");
       }},
      {"defaultVirtualClusterID",
       {"-defaultVirtualClusterID=vci_11111111_2222_4333_8444_555555555555"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.VirtualClusterID.String(), "vci_11111111_2222_4333_8444_555555555555");
       }},
      {"metadataURL",
       {"-metadataURL=https://cp.example"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.MetadataURL, "https://cp.example"); }},
      {"region",
       {"-region=eu-central-1"},
       {"metadataURL"},
       [](const Outcome& o) {
         EXPECT_NE(o.cfg.MetadataURL.find("eu-central-1"), std::string::npos) << o.cfg.MetadataURL;
       }},
      {"heartbeatEvery",
       {"-heartbeatEvery=250ms"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.HeartbeatEvery, milliseconds(250)); }},
      {"roles",
       {"-roles=Proxy-Consume, jobs"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.Roles, (std::set<std::string>{"proxy-consume", "jobs"}));
       }},
      {"advertiseHostnameStrategy",
       {"-advertiseHostnameStrategy=auto-ip6"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.AdvertiseHostname, "auto-ip6/"); }},
      {"advertiseHostnameCustom",
       {"-advertiseHostnameStrategy=custom", "-advertiseHostnameCustom=h.example"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.AdvertiseHostname, "custom/h.example"); }},
      {"availabilityZoneRequired",
       {"-availabilityZoneRequired"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.AvailabilityZoneRequired); }},
      {"gracefulShutdownDuration",
       {"-gracefulShutdownDuration=7s"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.settings.GracefulPeriod, seconds(7)); }},
      // Kafka listener and handler.
      {"enableKafka",
       {"-enableKafka=false"},
       {},
       [](const Outcome& o) { EXPECT_FALSE(o.cfg.KafkaEnabled); }},
      {"kafkaPort",
       {"-kafkaPort=19092"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.KafkaServerConfig.ServerPort, 19092); }},
      {"kafkaFetchCompression",
       {"-kafkaFetchCompression=zstd"},
       {},
       [fetch](const Outcome& o) { EXPECT_EQ(fetch(o).DefaultFetchCodec, 4); }},
      {"kafkaMetadataRefreshInterval",
       {"-kafkaMetadataRefreshInterval=7s"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.KafkaServerConfig.MetadataRefreshInterval, seconds(7));
       }},
      {"kafkaHandleConsumerGroupsInBackend",
       {"-kafkaHandleConsumerGroupsInBackend"},
       {},
       [](const Outcome& o) {
         EXPECT_TRUE(o.cfg.KafkaHandlerConfig.HandleConsumerGroupsInBackend);
       }},
      {"kafkaHighCardinalityMetrics",
       {"-kafkaHighCardinalityMetrics"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(ProduceConfigFor(o.cfg).EnableHighCardinalityMetrics); }},
      {"kafkaCloseIdeConnAfter",
       {"-kafkaCloseIdeConnAfter=3m"},
       {},
       [](const Outcome& o) {
         ASSERT_TRUE(o.cfg.KafkaServerConfig.CloseIdeConnAfter);
         EXPECT_EQ(o.cfg.KafkaServerConfig.CloseIdeConnAfter(nullptr), std::chrono::minutes(3));
       }},
      {"kafkaMaxFetchRequestBytesUncompressedOverride",
       {"-kafkaMaxFetchRequestBytesUncompressedOverride=1000"},
       {},
       [fetch](const Outcome& o) {
         EXPECT_EQ(fetch(o).Limits.MaxFetchRequestBytesUncompressedOverride, 1000);
       }},
      {"kafkaMaxFetchPartitionBytesUncompressedOverride",
       {"-kafkaMaxFetchPartitionBytesUncompressedOverride=900"},
       {},
       [fetch](const Outcome& o) {
         EXPECT_EQ(fetch(o).Limits.MaxFetchPartitionBytesUncompressedOverride, 900);
       }},
      {"maxConcurrentRequestPerCPU",
       {"-maxConcurrentRequestPerCPU=3"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.KafkaServerConfig.MaxConcurrentRequests, 12); }},
      {"kafkaLoadBalancingInterval",
       {"-kafkaLoadBalancingInterval=1h"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.KafkaServerConfig.LoadBalancingInterval, std::chrono::hours(1));
       }},
      {"kafkaInterzoneLoadBalancingInterval",
       {"-kafkaInterzoneLoadBalancingInterval=90s"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.KafkaServerConfig.InterzoneLoadBalancingInterval, seconds(90));
       }},
      {"kafkaLoadBalancingDrainingTime",
       {"-kafkaLoadBalancingDrainingTime=2s"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.KafkaServerConfig.LoadBalancingDrainingTime, seconds(2));
       }},
      // Storage, produce batching.
      {"bucketURL",
       {"-bucketURL=gs://other"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(ProduceBatcherConfigFor(o.cfg).BucketURL, "gs://other");
         EXPECT_EQ(o.cfg.CompactionBucketURL, "gs://other");
       }},
      {"ingestionBucketURL",
       {"-ingestionBucketURL=s3://in", "-compactionBucketURL=s3://co"},
       {"bucketURL"},
       [](const Outcome& o) { EXPECT_EQ(ProduceBatcherConfigFor(o.cfg).BucketURL, "s3://in"); }},
      {"compactionBucketURL",
       {"-ingestionBucketURL=s3://in", "-compactionBucketURL=s3://co"},
       {"bucketURL"},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.CompactionBucketURL, "s3://co"); }},
      {"disableConsumerGroupMetrics",
       {"-disableConsumerGroupMetrics"},
       {},
       [](const Outcome& o) {
         EXPECT_TRUE(JobRunnerConfigFrom(o.cfg, 1).Metrics.DisableConsumerGroupMetrics);
       }},
      {"disableConsumerGroupsMetricsTags",
       {"-disableConsumerGroupsMetricsTags=topic, member"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(JobRunnerConfigFrom(o.cfg, 1).Metrics.ConsumerGroupsTagDenyList,
                   (std::vector<std::string>{"topic", "member"}));
       }},
      {"storageCompression",
       {"-storageCompression=zstd"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(ProduceBatcherConfigFor(o.cfg).BuilderConfig.CompressionType,
                   segmentpb::COMPRESSION_TYPE_ZSTD);
       }},
      {"batchTimeout",
       {"-batchTimeout=80ms"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(ProduceBatcherConfigFor(o.cfg).BatchTimeout, milliseconds(80));
       }},
      {"batchMaxSizeBytes",
       {"-batchMaxSizeBytes=2097152"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(ProduceBatcherConfigFor(o.cfg).BuilderConfig.UncompressedByteLimit, 2097152);
       }},
      {"batcherMaxInflightBytesPerCPU",
       {"-batcherMaxInflightBytesPerCPU=1000"},
       {},
       [](const Outcome& o) { EXPECT_EQ(ProduceBatcherConfigFor(o.cfg).InflightMaxBytes, 4000); }},
      {"batcherMaxInflightFilesPerCPU",
       {"-batcherMaxInflightFilesPerCPU=3"},
       {},
       [](const Outcome& o) { EXPECT_EQ(ProduceBatcherConfigFor(o.cfg).InflightMaxFiles, 12); }},
      {"produceMaxDecodedBytesPerCPU",
       {"-produceMaxDecodedBytesPerCPU=1000"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(agent::ProduceConfigFor(o.cfg).MaxInflightDecodedBytes, 4000u);
       }},
      // HTTP server.
      {"httpPort",
       {"-httpPort=18080"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.InternalPort, 18080); }},
      {"fileCacheSizeBytes",
       {"-fileCacheSizeBytes=1048576"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.FileCacheOptions.MaxMemoryCacheSizeBytes, 1048576);
       }},
      {"fileCacheExtraReplicas",
       {"-fileCacheExtraReplicas=0"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.FileCacheOptions.ExtraReplicas, 0); }},
      {"fileCacheForceLoadDirect",
       {"-fileCacheForceLoadDirect"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.FileCacheOptions.ForceLoadDirect); }},
      {"enableClusterWideEnvironment",
       {"-enableClusterWideEnvironment"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.EnableClusterWideVirtualEnvironment); }},
      {"clusterWideEnvironmentPort",
       {"-clusterWideEnvironmentPort=19999"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.ClusterWideVirtualEnvironmentPort, 19999); }},
      // TLS and client authentication.
      {"kafkaTLS",
       tls,
       {},
       [](const Outcome& o) {
         EXPECT_TRUE(o.cfg.KafkaServerConfig.ValidatedTLSState.has_value());
       }},
      {"tlsServerCertFile",
       tls,
       {},
       [cert_pem](const Outcome& o) {
         ASSERT_TRUE(o.cfg.KafkaServerConfig.ValidatedTLSState.has_value());
         EXPECT_EQ(o.cfg.KafkaServerConfig.ValidatedTLSState->PublicPEM, cert_pem);
       }},
      {"tlsServerPrivateKeyFile",
       tls,
       {},
       [key_pem](const Outcome& o) {
         ASSERT_TRUE(o.cfg.KafkaServerConfig.ValidatedTLSState.has_value());
         EXPECT_EQ(o.cfg.KafkaServerConfig.ValidatedTLSState->PrivatePEM, key_pem);
       }},
      {"tlsClientCACertFile",
       with(tls, {"-requireMTLSAuthentication", "-tlsClientCACertFile=" + cert}),
       {},
       [cert_pem](const Outcome& o) {
         ASSERT_TRUE(o.cfg.KafkaServerConfig.ValidatedTLSState.has_value());
         EXPECT_EQ(o.cfg.KafkaServerConfig.ValidatedTLSState->CertAuthorityPEM, cert_pem);
       }},
      {"requireMTLSAuthentication",
       with(tls, {"-requireMTLSAuthentication", "-tlsClientCACertFile=" + cert}),
       {},
       [](const Outcome& o) {
         EXPECT_TRUE(o.cfg.KafkaHandlerConfig.MTLSAuthEnabled);
         EXPECT_TRUE(o.cfg.KafkaServerConfig.ValidatedTLSState->VerifyClientCert);
       }},
      {"tlsVerifyClientCert",
       with(tls, {"-tlsVerifyClientCert", "-tlsClientCACertFile=" + cert}),
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.KafkaHandlerConfig.MTLSAuthEnabled); }},
      {"tlsPrincipalMappingRule",
       with(tls, {"-requireMTLSAuthentication", "-tlsClientCACertFile=" + cert,
                  "-tlsPrincipalMappingRule=CN=([^,]+)"}),
       {},
       [](const Outcome& o) { EXPECT_NE(o.cfg.KafkaServerConfig.TLSMappingRulesPtr, nullptr); }},
      {"requireAuthentication",
       {"-requireAuthentication"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.KafkaHandlerConfig.RequireSASLAuthentication); }},
      {"requireSASLAuthentication",
       {"-requireSASLAuthentication"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.KafkaHandlerConfig.RequireSASLAuthentication); }},
      // Schema-registry endpoint.
      {"enableSchemaRegistry",
       {"-enableSchemaRegistry"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.SchemaRegistryServerEnabled); }},
      {"schemaRegistryPort",
       {"-enableSchemaRegistry", "-schemaRegistryPort=19094"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.SchemaRegistryServerConfig.ServerPort, 19094);
         // Validation reaches the agent's own endpoint where it listens: the loopback.
         EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.SchemaRegistryURL, "http://127.0.0.1:19094");
       }},
      // Stream-processor pipelines.
      {"morvaConfigPath",
       {"-morvaConfigPath=/etc/pipeline.yaml"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.MorvaConfigPath, "/etc/pipeline.yaml"); }},
      {"enableManagedPipelines",
       {"-enableManagedPipelines"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.EnableManagedPipelines); }},
      {"managedPipelinesAllowLocalComponents",
       {"-managedPipelinesAllowLocalComponents"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.cfg.ManagedPipelinesAllowLocalComponents); }},
      // The registry behind schema validation.
      {"schemaRegistryURL",
       {"-enableSchemaRegistry", "-schemaRegistryURL=registry:8081"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.SchemaRegistryURL, "registry:8081");
       }},
      {"schemaRegistryCacheMaxBytes",
       {"-schemaRegistryCacheMaxBytes=1048576"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.CacheMaxBytes, 1048576);
       }},
      {"schemaValidationMaxSteps",
       {"-schemaValidationMaxSteps=5000"},
       {},
       [](const Outcome& o) {
         EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.ValidationMaxSteps, 5000);
       }},
      {"externalSchemaRegistryBasicAuthUsername",
       {"-externalSchemaRegistryBasicAuthUsername=user"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.Username, "user"); }},
      {"externalSchemaRegistryBasicAuthPassword",
       {"-externalSchemaRegistryBasicAuthPassword=pass"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.Password, "pass"); }},
      {"externalSchemaRegistryTlsClientCertFile",
       {"-externalSchemaRegistryTlsClientCertFile=" + cert,
        "-externalSchemaRegistryTlsClientPrivateKeyFile=" + key},
       {},
       [cert, cert_pem](const Outcome& o) {
         EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.TLSCertFile, cert);
         ASSERT_TRUE(o.cfg.ExternalSchemaRegistryConfig.TLSState.has_value());
         EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.TLSState->PublicPEM, cert_pem);
       }},
      {"externalSchemaRegistryTlsClientPrivateKeyFile",
       {"-externalSchemaRegistryTlsClientCertFile=" + cert,
        "-externalSchemaRegistryTlsClientPrivateKeyFile=" + key},
       {},
       [key](const Outcome& o) { EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.TLSKeyFile, key); }},
      {"externalSchemaRegistryTlsServerCACertFile",
       {"-externalSchemaRegistryTlsServerCACertFile=" + cert},
       {},
       [cert](const Outcome& o) { EXPECT_EQ(o.cfg.ExternalSchemaRegistryConfig.TLSCAFile, cert); }},
      // Observability.
      {"logInterval",
       {"-logInterval=5s"},
       {},
       [](const Outcome& o) { EXPECT_EQ(o.settings.LogInterval, seconds(5)); }},
      {"enableDatadogProfiling",
       {"-enableDatadogProfiling"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.settings.EnableDatadogProfiling); }},
      {"enableDatadogTracing",
       {"-enableDatadogTracing"},
       {},
       [](const Outcome& o) { EXPECT_TRUE(o.settings.EnableDatadogTracing); }},
  };
}

// Read before the logger exists, outside the configuration record.
struct EarlyRow {
  const char* flag;
  std::string arg;
  std::function<void(const ObservabilitySwitches&)> check;
};
const std::vector<EarlyRow>& EarlyRows() {
  static const std::vector<EarlyRow> rows = {
      {"enablePrometheusMetrics", "-enablePrometheusMetrics=false",
       [](const ObservabilitySwitches& o) { EXPECT_FALSE(o.PrometheusMetrics); }},
      {"enableDatadogMetrics", "-enableDatadogMetrics",
       [](const ObservabilitySwitches& o) { EXPECT_TRUE(o.DatadogMetrics); }},
      {"disableLogsCollection", "-disableLogsCollection",
       [](const ObservabilitySwitches& o) { EXPECT_FALSE(o.LogsCollection); }},
  };
  return rows;
}

TEST(AgentSettingsTest, EveryFlagReachesItsSettingOrSaysItHasNoEffect) {
  const FlagSets all = BuildFlagSets();
  std::map<std::string, int> covered;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.flag);
    Outcome o = Resolve(row.args, row.drop);
    ASSERT_FALSE(o.err) << o.err.message();
    row.check(o);
    covered[row.flag]++;
  }
  for (const EarlyRow& row : EarlyRows()) {
    SCOPED_TRACE(row.flag);
    FlagSets sets = BuildFlagSets();
    ASSERT_FALSE(sets.agent->Parse({row.arg}));
    row.check(ObservabilitySwitchesFromFlags(*sets.agent));
    covered[row.flag]++;
  }
  for (const InertFlag& inert : InertAgentFlags()) {
    SCOPED_TRACE(inert.name);
    std::vector<std::string> args = {std::string("-") + inert.name + "=1"};
    const xflags::Flag* f = all.agent->Lookup(inert.name);
    ASSERT_NE(f, nullptr);
    if (f->type() == xflags::Flag::Type::kBool) args = {std::string("-") + inert.name};
    if (f->type() == xflags::Flag::Type::kDuration) args = {std::string("-") + inert.name + "=1s"};
    // Files named by a flag are read at start even when nothing uses what they hold.
    if (std::string_view(inert.name).ends_with("File")) {
      args = {std::string("-") + inert.name + "=" + TLS().cert.string()};
    }
    Outcome o = Resolve(args);
    ASSERT_FALSE(o.err) << o.err.message();
    int said = 0;
    for (const auto& n : o.notices) {
      said += n.text ==
              std::string("flag -") + inert.name + " has no effect in this build: " + inert.reason;
    }
    EXPECT_EQ(said, 1);
    covered[inert.name]++;
  }
  // Each flag of the set is accounted for exactly once.
  for (const xflags::Flag* f : all.agent->All()) {
    EXPECT_EQ(covered[f->name()], 1) << "flag -" << f->name();
  }
  EXPECT_EQ(covered.size(), all.agent->All().size());
}

// The external registry's flags reach the requests of schema validation: the registry is
// reached over TLS trusting only the given authority, with the client certificate when it asks
// for one, or with the basic-auth credentials. Without the authority, or without the certificate
// a registry asks for, the lookup fails and the record is not judged valid.
TEST(AgentSettingsTest, ExternalRegistryFlagsReachTheRegistryRequests) {
  const std::string cert = TLS().cert.string(), key = TLS().key.string();
  struct Registry {
    xhttp::testing::TestServer server;
    std::mutex mu;
    std::vector<std::string> auth;
    explicit Registry(xhttp::ServerConfig cfg) : server(std::move(cfg)) {
      server.mux().Handle(
          "/",
          [this](const core::Context&, const xhttp::Request& req) -> core::Task<xhttp::Response> {
            {
              std::lock_guard lock(mu);
              auth.push_back(req.header.Get("Authorization"));
            }
            xhttp::Response r;
            r.status = 200;
            if (req.target == "/schemas/ids/1/subjects") {
              r.body = R"(["orders-value"])";
            } else if (req.target == "/schemas/ids/1") {
              r.body = R"({"schema":"\"string\""})";
            } else {
              r.status = 404;
              r.body = R"({"error_code":40403,"message":"Schema not found"})";
            }
            co_return r;
          });
      server.Start();
    }
    std::string URL() { return "https://127.0.0.1:" + std::to_string(server.port()); }
    std::vector<std::string> Auth() {
      std::lock_guard lock(mu);
      return auth;
    }
  };
  xhttp::ServerConfig plain_cfg;
  plain_cfg.tls = xhttp::TLSServerConfig{cert, key, "", false};
  Registry plain(plain_cfg);
  xhttp::ServerConfig mtls_cfg;
  mtls_cfg.tls = xhttp::TLSServerConfig{cert, key, cert, true};
  Registry mtls(mtls_cfg);

  // Magic byte, schema ID 1, then the Avro string "ok".
  const std::string framed = std::string("\0\0\0\0\1", 5) + "\x04ok";
  struct Case {
    const char* name;
    Registry* registry;
    std::vector<std::string> flags;
    bool valid;
    std::string auth;  // the Authorization header every request carried
  };
  const std::string ca = "-externalSchemaRegistryTlsServerCACertFile=" + cert;
  const std::vector<std::string> pair = {"-externalSchemaRegistryTlsClientCertFile=" + cert,
                                         "-externalSchemaRegistryTlsClientPrivateKeyFile=" + key};
  const std::vector<std::string> basic = {"-externalSchemaRegistryBasicAuthUsername=reg-user",
                                          "-externalSchemaRegistryBasicAuthPassword=reg-pass"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"basic auth over TLS", &plain, with({ca}, basic), true, "Basic cmVnLXVzZXI6cmVnLXBhc3M="},
      {"client certificate", &mtls, with({ca}, pair), true, ""},
      {"no authority", &plain, basic, false, ""},
      {"no client certificate", &mtls, {ca}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Resolve(with({"-schemaRegistryURL=" + c.registry->URL()}, c.flags));
    ASSERT_FALSE(o.err) << o.err.message();
    auto validator =
        agent::NewSchemaValidator(o.cfg.ExternalSchemaRegistryConfig,
                                  instrumentation::Scope(logging::Logger(), nullptr, nullptr));
    ASSERT_TRUE(validator.ok()) << validator.error().message();
    ASSERT_NE(*validator, nullptr);
    const size_t asked_before = c.registry->Auth().size();
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(20));
    kafka::agent::produce::SchemaValidation v = core::RunSync(
        (*validator)->ValidateRecord(ctx.first, "TopicNameStrategy", "orders", false, framed));
    ctx.second();
    const std::vector<std::string> auth = c.registry->Auth();
    if (c.valid) {
      EXPECT_EQ(v.Outcome, "valid record") << v.Err.message();
      EXPECT_EQ(v.Subject, "orders-value");
      ASSERT_GT(auth.size(), asked_before);
      for (size_t i = asked_before; i < auth.size(); ++i) EXPECT_EQ(auth[i], c.auth);
    } else {
      EXPECT_NE(v.Outcome, "valid record");
      EXPECT_TRUE(v.Err) << v.Outcome;
      EXPECT_EQ(auth.size(), asked_before) << "a request reached the registry";
    }
  }
}

// The external registry's TLS files only act on an https:// registry URL: over a plain-http one
// (given so, or without a scheme, which reads as http) they would be left unused and the request,
// basic-auth password included, would cross the network in the clear. The agent refuses that
// before it starts.
TEST(AgentSettingsTest, ExternalRegistryTLSFlagsNeedAnHTTPSRegistryURL) {
  const std::string cert = TLS().cert.string(), key = TLS().key.string();
  // A plain-http registry that answers every lookup: what reaches it went in the clear.
  xhttp::testing::TestServer plain{xhttp::ServerConfig{}};
  std::mutex mu;
  std::vector<std::string> seen;  // the Authorization header of each request
  plain.mux().Handle(
      "/", [&](const core::Context&, const xhttp::Request& req) -> core::Task<xhttp::Response> {
        {
          std::lock_guard lock(mu);
          seen.push_back(req.header.Get("Authorization"));
        }
        xhttp::Response r;
        r.status = 200;
        r.body = req.target == "/schemas/ids/1/subjects" ? R"(["orders-value"])"
                                                         : R"({"schema":"\"string\""})";
        co_return r;
      });
  plain.Start();
  const std::string host_port = "127.0.0.1:" + std::to_string(plain.port());
  const std::string ca = "-externalSchemaRegistryTlsServerCACertFile=" + cert;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  } cases[] = {
      {"plain http with an authority and basic auth",
       {"-schemaRegistryURL=http://" + host_port, ca,
        "-externalSchemaRegistryBasicAuthUsername=reg-user",
        "-externalSchemaRegistryBasicAuthPassword=reg-pass"}},
      {"no scheme with an authority", {"-schemaRegistryURL=" + host_port, ca}},
      {"plain http with a client certificate",
       {"-schemaRegistryURL=http://" + host_port,
        "-externalSchemaRegistryTlsClientCertFile=" + cert,
        "-externalSchemaRegistryTlsClientPrivateKeyFile=" + key}},
      {"the agent's own plain endpoint", {"-enableSchemaRegistry", ca}},
  };
  const std::string framed = std::string("\0\0\0\0\1", 5) + "\x04ok";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Resolve(c.flags);
    EXPECT_EQ(o.err.message().rfind("the external schema registry's TLS files need an https:// "
                                    "schemaRegistryURL",
                                    0),
              0u)
        << o.err.message();
    if (o.err) continue;
    // Accepted: whatever the validation sends goes to the plain listener.
    auto validator =
        agent::NewSchemaValidator(o.cfg.ExternalSchemaRegistryConfig,
                                  instrumentation::Scope(logging::Logger(), nullptr, nullptr));
    if (!validator.ok() || *validator == nullptr) continue;
    auto ctx = core::WithTimeout(core::Context(), std::chrono::seconds(20));
    (void)core::RunSync(
        (*validator)->ValidateRecord(ctx.first, "TopicNameStrategy", "orders", false, framed));
    ctx.second();
    std::lock_guard lock(mu);
    for (const auto& auth : seen) ADD_FAILURE() << "sent in the clear, Authorization: " << auth;
    seen.clear();
  }
  // The refusal names the URL without its user information.
  Outcome named = Resolve({"-schemaRegistryURL=http://reg-user:reg-pass@" + host_port, ca});
  EXPECT_NE(named.err.message().find("http://" + host_port), std::string::npos)
      << named.err.message();
  EXPECT_EQ(named.err.message().find("reg-pass"), std::string::npos) << named.err.message();
  // An https:// URL takes the files.
  Outcome o = Resolve({"-schemaRegistryURL=https://" + host_port, ca});
  EXPECT_FALSE(o.err) << o.err.message();
}

TEST(AgentSettingsTest, FlagsLeftAtTheirDefaultsSayNothing) {
  Outcome o = Resolve({});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_FALSE(HasNotice(o, "has no effect in this build"));
  // A flag given with its default value was still given: it says so.
  o = Resolve({"-enableKinesis=false"});
  EXPECT_TRUE(HasNotice(o, "flag -enableKinesis has no effect in this build"));
}

// The fetch path names the agent by the node ID its agent ID gives, though the Kafka handler,
// which records that ID in its own settings, is built only after the fetch path.
TEST(AgentSettingsTest, FetchConfigurationCarriesTheAgentNodeID) {
  Outcome o = Resolve({});
  ASSERT_FALSE(o.err) << o.err.message();
  // 32-bit FNV-1a of "agent-1" is negative as a signed number; the node ID is its negation.
  EXPECT_EQ(agent::FetchHandlerConfigFor(o.cfg, kVCI, kVCPU).NodeID, 481007712);
}

// The fetch byte caps are 32-bit, like the Kafka fields they cap: a flag value beyond that range
// caps nothing that a request can ask for, and never wraps to a small or negative cap.
TEST(AgentSettingsTest, FetchByteCapsBeyondThirtyTwoBitsCapNothing) {
  struct Case {
    const char* flag;
    int64_t value;
    int32_t asked;  // the request's MaxBytes and its partition's PartitionMaxBytes
    int32_t request_cap, partition_cap;
  } cases[] = {
      // 4 GiB + 1000 would wrap to a 1000-byte cap; the other cap keeps its 128 MiB default.
      {"kafkaMaxFetchRequestBytesUncompressedOverride", 4294968296, 50'000'000, 50'000'000,
       50'000'000},
      {"kafkaMaxFetchPartitionBytesUncompressedOverride", 4294968296, 50'000'000, 50'000'000,
       50'000'000},
      // 3 GB would wrap to a negative cap, and so to the 256 MB of no override.
      {"kafkaMaxFetchRequestBytesUncompressedOverride", 3'000'000'000, 2147483647, 2147483647,
       134217728},
      {"kafkaMaxFetchPartitionBytesUncompressedOverride", 3'000'000'000, 2147483647, 134217728,
       2147483647},
      // Within range the value is the cap.
      {"kafkaMaxFetchRequestBytesUncompressedOverride", 1000, 50'000'000, 1000, 50'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + "=" + std::to_string(c.value));
    Outcome o = Resolve({"-" + std::string(c.flag) + "=" + std::to_string(c.value)});
    ASSERT_FALSE(o.err) << o.err.message();
    kafkaproto::FetchRequest req;
    req.MaxBytes = c.asked;
    req.Topics.emplace_back();
    req.Topics.back().Topic = "orders";
    req.Topics.back().Partitions.emplace_back();
    req.Topics.back().Partitions.back().PartitionMaxBytes = c.asked;
    auto err = kafka::agent::fetch::FetchValidateEnforceRequest(
        &req, agent::FetchHandlerConfigFor(o.cfg, kVCI, kVCPU).Limits);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(req.MaxBytes, c.request_cap);
    EXPECT_EQ(req.Topics.back().Partitions.back().PartitionMaxBytes, c.partition_cap);
  }
}

// A listener takes a 16-bit port: a port flag beyond it would listen on the port it wraps to
// (74628 on 9092) while the heartbeats announce the flag's value, and port 0 on a port the system
// picks. The agent refuses these before it builds anything.
TEST(AgentSettingsTest, ListenerPortsOutsideTheTCPRangeAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-kafkaPort=74628"}, "Kafka port must be between 1 and 65535, but was: 74628"},
      {{"-httpPort=4294975376"}, "internal port must be between 1 and 65535, but was: 4294975376"},
      {{"-enableSchemaRegistry", "-schemaRegistryPort=74630"},
       "Schema Registry port must be between 1 and 65535, but was: 74630"},
      {{"-enableClusterWideEnvironment", "-clusterWideEnvironmentPort=0"},
       "cluster wide environment port must be between 1 and 65535, but was: 0"},
      {{"-enableClusterWideEnvironment", "-clusterWideEnvironmentPort=75535"},
       "cluster wide environment port must be between 1 and 65535, but was: 75535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome o = Resolve(c.args);
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.cfg.Validate().message(), c.want);
  }
  // The edges of the range, and the ports of listeners that are off, pass.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-kafkaPort=65535", "-httpPort=1"},
           {"-schemaRegistryPort=74630", "-clusterWideEnvironmentPort=0"}}) {
    Outcome o = Resolve(args);
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_FALSE(o.cfg.Validate()) << o.cfg.Validate().message();
  }
}

TEST(AgentSettingsTest, AVariableGivesAFlagAsTheCommandLineDoes) {
  ::setenv("VELLUMTIDE_FILE_CACHE_SIZE_BYTES", "1024", 1);
  ::setenv("VELLUMTIDE_KAFKA_HIGH_CARDINALITY_METRICS", "true", 1);
  ::setenv("VELLUMTIDE_MORVA_BUCKET_URL", " ", 1);  // a string of blanks is given, as it is read
  Outcome o = Resolve({});
  ::unsetenv("VELLUMTIDE_FILE_CACHE_SIZE_BYTES");
  ::unsetenv("VELLUMTIDE_KAFKA_HIGH_CARDINALITY_METRICS");
  ::unsetenv("VELLUMTIDE_MORVA_BUCKET_URL");
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.cfg.FileCacheOptions.MaxMemoryCacheSizeBytes, 1024);
  EXPECT_TRUE(HasNotice(o, "flag -morvaBucketURL has no effect in this build"));
  EXPECT_TRUE(agent::ProduceConfigFor(o.cfg).EnableHighCardinalityMetrics);
}

TEST(AgentSettingsTest, ChecksStopAtTheFirstFailureWithTheLinesBeforeIt) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> drop;
    std::string want;
  } cases[] = {
      {{"-bucketURL=mem://x", "-agentKey=nope"}, {"apiKey"}, "invalid agent key"},
      {{"-kafkaTLS"},
       {},
       "both tlsServerCertFile and tlsServerPrivateKeyFile need to be specified"},
      {{},
       {"defaultVirtualClusterID"},
       "defaultVirtualClusterID argument (or VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID environment "
       "variable) cannot be empty"},
      {{"-storageCompression=none"}, {}, "Unsupported compression type: none"},
      // Client certificates cannot authenticate a connection that is not TLS: mTLS without
      // kafkaTLS would leave every connection unauthenticated.
      {{"-requireMTLSAuthentication"},
       {},
       "requireMTLSAuthentication (or the deprecated tlsVerifyClientCert) needs kafkaTLS"},
      {{"-tlsVerifyClientCert"},
       {},
       "requireMTLSAuthentication (or the deprecated tlsVerifyClientCert) needs kafkaTLS"},
      // A period that is not above zero would tick without pause.
      {{"-logInterval=0s"}, {}, "logInterval must be > 0"},
      {{"-logInterval=-5s"}, {}, "logInterval must be > 0"},
      // An idle time that is not above zero would close every connection as soon as it waits
      // for its next request.
      {{"-kafkaCloseIdeConnAfter=0s"}, {}, "kafkaCloseIdeConnAfter must be > 0"},
      {{"-kafkaCloseIdeConnAfter=-1m"}, {}, "kafkaCloseIdeConnAfter must be > 0"},
      // The produce batcher stops the process on a zero limit once the agent already serves,
      // and pushes back on every produce below zero.
      {{"-batcherMaxInflightBytesPerCPU=0"}, {}, "batcherMaxInflightBytesPerCPU must be > 0"},
      {{"-batcherMaxInflightFilesPerCPU=-1"}, {}, "batcherMaxInflightFilesPerCPU must be > 0"},
  };
  for (const Case& c : cases) {
    Outcome o = Resolve(c.args, c.drop);
    ASSERT_TRUE(o.err) << c.want;
    EXPECT_EQ(o.err.message().rfind(c.want, 0), 0u) << o.err.message();
  }
  // The memory bucket's red line and the control-plane line come before the key's failure.
  Outcome o = Resolve({"-bucketURL=mem://x", "-agentKey=nope"}, {"apiKey"});
  ASSERT_GE(o.notices.size(), 2u);
  EXPECT_EQ(o.notices[0].kind, StartupNotice::Kind::kRed);
  EXPECT_EQ(o.notices[0].text,
            "RUNNING WITH EPHEMERAL MEMORY OR FILE STORAGE: mem://x, DO NOT DO THIS IN PRODUCTION");
  EXPECT_EQ(o.notices[1].text, "going to use the following metadataURL: http://127.0.0.1:1");
  EXPECT_EQ(o.settings.GracefulPeriod, seconds(1));
}

}  // namespace
}  // namespace vt::app
