/*
 * Defines the command-line flags of the agent, playground, demo and discover-az commands and reads
 * them back by name. BuildFlagSets makes one independent set per command; in each, a Definer turns
 * a built-in default and an optional environment variable into the flag's starting value. The
 * variables are read at that moment, so changing one after the sets are built has no effect on
 * them. Str, Bool, Int and Dur then look a flag up by its exact name and abort the process if the
 * set lacks it.
 */
#include "services/agent/app/flags.h"

#include <cstdlib>
#include <iostream>

#include "absl/strings/ascii.h"
#include "pkg/envvars/envvars.h"
#include "services/agent/app/agent_command.h"

namespace vt::app {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using xflags::FlagSet;

// Helpers that define a flag whose default falls back to an environment variable, and note
// when the variable gave it (as the fallbacks read it: a string when not empty, the other types
// when not blank).
struct Definer {
  // Not owned: the unique_ptr in each builder function keeps the set alive while the Definer on
  // its stack is in use.
  FlagSet* set;
  // A null env means that the flag has no variable and starts at def. Otherwise the variable, when
  // given, replaces def: agentGroup with its variable set to "blue" starts as "blue", shows that
  // as its default and is marked as coming from the environment.
  void S(const char* name, const char* def, const char* env, const char* usage) {
    const std::string value = env ? envvars::DefaultStringOrEnv(def, env) : def;
    // The usage that help and parse errors print shows each default: a secret's variable gives
    // its value, never its default.
    const bool secret = RedactedFlagNames().count(name) > 0;
    set->String(name, secret ? def : value, usage);
    // The flag must exist before it can be looked up, so this follows String. For agentKey the
    // variable's value becomes the current value while the usage text still shows def. With the
    // variable unset, value equals def.
    if (secret) (void)set->MutableLookup(name)->Set(value);
    if (env && !envvars::Get(env).empty()) set->MarkDefaultFromEnvironment(name);
  }
  void B(const char* name, bool def, const char* env, const char* usage) {
    set->Bool(name, env ? envvars::DefaultBoolOrEnv(def, env) : def, usage);
    Note(name, env);
  }
  void I(const char* name, int64_t def, const char* env, const char* usage) {
    set->Int(name, env ? envvars::DefaultIntOrEnv(def, env) : def, usage);
    Note(name, env);
  }
  void D(const char* name, core::Duration def, const char* env, const char* usage) {
    set->DurationFlag(name, env ? envvars::DefaultDurationOrEnv(def, env) : def, usage);
    Note(name, env);
  }
  // Blank counts as unset here: a variable holding a single space leaves kafkaPort unmarked,
  // whereas the same space in a string flag's variable counts as given. With a null env nothing is
  // marked.
  void Note(const char* name, const char* env) {
    if (env && !absl::StripAsciiWhitespace(envvars::Get(env)).empty()) {
      set->MarkDefaultFromEnvironment(name);
    }
  }
};

// The local modes sign up with this control plane; empty starts a `tavix-local` on loopback
// for the run.
constexpr const char* kPlaygroundMetadataURL = "";

// Flags the agent and the playground share, read from the same variables.
void AdvertiseFlags(Definer& d, const char* default_strategy) {
  // Callers choose only the default strategy: "auto-ip4" for the agent, "local" for the
  // playground. Both read the same variable, so setting it overrides the default in both commands.
  d.S("advertiseHostnameStrategy", default_strategy, "VELLUMTIDE_ADVERTISE_HOSTNAME_STRATEGY",
      "how to find the advertised host name: auto-ip4, auto-ip6, local or custom");
  d.S("advertiseHostnameCustom", "", "VELLUMTIDE_ADVERTISE_HOSTNAME_CUSTOM",
      "host name to advertise with the custom strategy; must be empty otherwise");
}

// Defined once so that the agent and the playground keep the same names, variables and defaults.
void StaticPipelineFlags(Definer& d) {
  d.S("morvaBucketURL", "", "VELLUMTIDE_MORVA_BUCKET_URL",
      "bucket from which the static pipeline's configuration is read");
  d.S("morvaConfigPath", "", "VELLUMTIDE_MORVA_CONFIG_PATH",
      "path of the static pipeline's YAML configuration; empty means none");
}

// Callers differ only in the usage text of tlsVerifyClientCert. For the agent it is the older name
// of requireMTLSAuthentication; the playground does not define that flag, so there this is the one
// switch for client certificates.
void ServerTLSFlags(Definer& d, const char* verify_usage) {
  d.B("kafkaTLS", false, "VELLUMTIDE_TLS_ENABLED", "serve the Kafka port over TLS");
  d.S("tlsServerCertFile", "", "VELLUMTIDE_TLS_SERVER_CERT_FILE",
      "path of the server's PEM certificate");
  d.S("tlsServerPrivateKeyFile", "", "VELLUMTIDE_TLS_SERVER_PRIVATE_KEY_FILE",
      "path of the server's PEM private key");
  d.S("tlsClientCACertFile", "", "VELLUMTIDE_TLS_CLIENT_CA_CERT_FILE",
      "path of the PEM certificate of the authority that signs client certificates");
  d.B("tlsVerifyClientCert", false, "VELLUMTIDE_TLS_VERIFY_CLIENT_CERT", verify_usage);
}

// Each flag in this set has an environment variable, unlike in the other sets. The variable's name
// cannot be derived from the flag's: roles reads VELLUMTIDE_AGENT_ROLES and kafkaTLS reads
// VELLUMTIDE_TLS_ENABLED, so both are spelled out. The usage texts state limits and exclusions,
// such as metadataURL against region, but defining a flag checks none of them.
std::unique_ptr<FlagSet> AgentSet() {
  auto set = std::make_unique<FlagSet>("agent", FlagSet::OnError::kExit);
  Definer d{set.get()};
  // Identity, control plane and lifecycle.
  d.S("agentKey", "", "VELLUMTIDE_AGENT_KEY",
      "secret key with which the agent authenticates to the control plane");
  d.S("apiKey", "", "VELLUMTIDE_API_KEY", "older name of agentKey, used when agentKey is empty");
  d.S("agentGroup", "", "VELLUMTIDE_AGENT_GROUP",
      "group of agents this agent belongs to; empty means the default group");
  d.S("defaultVirtualClusterID", "", "VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID",
      "virtual cluster that all requests default to (required)");
  d.S("metadataURL", "", "VELLUMTIDE_METADATA_URL",
      "address of the control plane; cannot be combined with region");
  d.S("region", "", "VELLUMTIDE_REGION",
      "region of the control plane to target; cannot be combined with metadataURL");
  d.D("heartbeatEvery", core::Duration(0), "VELLUMTIDE_HEARTBEAT_EVERY",
      "heartbeat period; 0 means 1s; otherwise at least 100ms");
  d.S("roles", "proxy, jobs", "VELLUMTIDE_AGENT_ROLES", "comma-separated roles the agent starts");
  AdvertiseFlags(d, "auto-ip4");
  d.B("availabilityZoneRequired", false, "VELLUMTIDE_AVAILABILITY_ZONE_REQUIRED",
      "resolve the availability zone for up to a minute at start and stop when it cannot be "
      "resolved");
  d.D("gracefulShutdownDuration", seconds(60), "VELLUMTIDE_GRACEFUL_SHUTDOWN_DURATION",
      "time between SIGTERM and exit, for graceful removal from service discovery");
  // Kafka listener and handler.
  d.B("enableKafka", true, "VELLUMTIDE_ENABLE_KAFKA", "run the Kafka server");
  d.I("kafkaPort", 9092, "VELLUMTIDE_KAFKA_PORT", "port of the Kafka server");
  d.S("kafkaFetchCompression", kDefaultFetchCompression, "VELLUMTIDE_KAFKA_FETCH_COMPRESSION",
      "compression of Fetch responses: none, gzip, snappy, lz4 or zstd");
  d.D("kafkaMetadataRefreshInterval", seconds(60), "VELLUMTIDE_KAFKA_METADATA_REFRESH_INTERVAL",
      "period at which topic metadata is refreshed; at least 1s");
  d.B("kafkaHandleConsumerGroupsInBackend", false,
      "VELLUMTIDE_KAFKA_HANDLE_CONSUMER_GROUPS_IN_BACKEND",
      "forward JoinGroup and SyncGroup to the control plane");
  d.B("kafkaHighCardinalityMetrics", false, "VELLUMTIDE_KAFKA_HIGH_CARDINALITY_METRICS",
      "also emit metrics with per-topic tags");
  d.D("kafkaCloseIdeConnAfter", minutes(10), "VELLUMTIDE_KAFKA_CLOSE_IDLE_CONN_AFTER",
      "close a Kafka connection after it has been idle this long");
  // 134217728 is 128 MiB (1 << 27). The limit per partition below has the same default, so a
  // single partition may use up the whole request's allowance.
  d.I("kafkaMaxFetchRequestBytesUncompressedOverride", 134217728,
      "VELLUMTIDE_KAFKA_MAX_FETCH_REQUEST_BYTES_UNCOMPRESSED_OVERRIDE",
      "most uncompressed bytes one Fetch request may return");
  d.I("kafkaMaxFetchPartitionBytesUncompressedOverride", 134217728,
      "VELLUMTIDE_KAFKA_MAX_FETCH_PARTITION_BYTES_UNCOMPRESSED_OVERRIDE",
      "most uncompressed bytes one Fetch request may return for one partition");
  d.I("maxConcurrentRequestPerCPU", 0, "VELLUMTIDE_MAX_CONCURRENT_REQUEST_PER_CPU",
      "most concurrent Kafka requests per CPU; 0 keeps the listener's default");
  // 8760 hours are 365 days, so by default age hardly ever closes a connection. The playground has
  // the same default and reads the same variable.
  d.D("kafkaLoadBalancingInterval", hours(8760), "VELLUMTIDE_KAFKA_LOAD_BALANCING_INTERVAL",
      "age after which a Kafka connection is closed so clients spread over the agents");
  d.D("kafkaInterzoneLoadBalancingInterval", seconds(60),
      "VELLUMTIDE_KAFKA_INTERZONE_LOAD_BALANCING_INTERVAL",
      "period of the check that closes connections of clients in other zones");
  d.D("kafkaLoadBalancingDrainingTime", core::Duration(0),
      "VELLUMTIDE_KAFKA_LOAD_BALANCING_DRAINING_TIME",
      "time a connection gets to close gracefully; 0 keeps the listener's default");
  d.B("enableKinesis", true, "VELLUMTIDE_ENABLE_KINESIS", "accepted for compatibility");
  // Storage, produce batching and file cache.
  d.S("bucketURL", "", "VELLUMTIDE_BUCKET_URL", "object-storage URL for all data");
  d.S("ingestionBucketURL", "", "VELLUMTIDE_INGESTION_BUCKET_URL",
      "object-storage URL for newly produced data");
  d.S("compactionBucketURL", "", "VELLUMTIDE_COMPACTION_BUCKET_URL",
      "object-storage URL for files written by compaction");
  d.S("storageCompression", "lz4", "VELLUMTIDE_STORAGE_COMPRESSION",
      "page compression of written segment files: lz4 or zstd");
  d.D("batchTimeout", milliseconds(250), "VELLUMTIDE_BATCH_TIMEOUT",
      "how often produced batches are flushed");
  // 4194304 is 4 MiB. Together with batchTimeout this gives two triggers: a batch goes out after
  // 250 ms, or sooner once it reaches this size.
  d.I("batchMaxSizeBytes", 4194304, "VELLUMTIDE_BATCH_MAX_SIZE_BYTES",
      "size at which an in-memory batch is flushed early");
  // Limits per CPU grow with the machine: on 4 CPUs the defaults here and below allow 4 * 128 MiB
  // = 512 MiB and 4 * 16 = 64 files in flight.
  d.I("batcherMaxInflightBytesPerCPU", 134217728, "VELLUMTIDE_BATCHER_MAX_INFLIGHT_BYTES_PER_CPU",
      "produced bytes not yet in object storage held before pushing back, per CPU");
  d.I("batcherMaxInflightFilesPerCPU", 16, "VELLUMTIDE_BATCHER_MAX_INFLIGHT_FILES_PER_CPU",
      "files not yet in object storage in flight before pushing back, per CPU");
  d.I("produceMaxDecodedBytesPerCPU", 134217728, "VELLUMTIDE_PRODUCE_MAX_DECODED_BYTES_PER_CPU",
      "decoded bytes that the produce requests in flight may hold together, per CPU; over it a "
      "produce is refused with THROTTLING_QUOTA_EXCEEDED");
  // The default of 0 stands for a size that depends on the machine: on 4 CPUs it means 4 * 512 MiB
  // = 2 GiB.
  d.I("fileCacheSizeBytes", 0, "VELLUMTIDE_FILE_CACHE_SIZE_BYTES",
      "memory of the peer file cache; 0 means 512 MiB per CPU");
  d.I("fileCacheExtraReplicas", 1, "VELLUMTIDE_FILE_CACHE_EXTRA_REPLICAS",
      "extra replicas of each file-cache region");
  d.B("fileCacheForceLoadDirect", false, "VELLUMTIDE_FILE_CACHE_FORCE_LOAD_DIRECT",
      "read every byte of a fetch from the bucket, never through the peer file cache");
  // HTTP server and peer environments.
  d.I("httpPort", 8080, "VELLUMTIDE_HTTP_PORT",
      "port of the HTTP handlers (health, peer file cache, metrics, profiling)");
  d.B("enableClusterWideEnvironment", false, "VELLUMTIDE_ENABLE_CLUSTER_WIDE_ENVIRONMENT",
      "also run the cluster-wide peer environment");
  d.I("clusterWideEnvironmentPort", 9999, "VELLUMTIDE_CLUSTER_WIDE_ENVIRONMENT_PORT",
      "port of the cluster-wide peer environment");
  // TLS and client authentication.
  ServerTLSFlags(d, "older name of requireMTLSAuthentication");
  d.B("requireMTLSAuthentication", false, "VELLUMTIDE_REQUIRE_MTLS_AUTHENTICATION",
      "client certificates authenticate the connections");
  d.S("tlsPrincipalMappingRule", "", "VELLUMTIDE_TLS_PRINCIPAL_MAPPING_RULE",
      "regular expression that extracts the principal from the certificate's name");
  // A flag of its own, not an alias: setting it leaves requireSASLAuthentication unchanged in the
  // set, so code that wants the effective setting has to look at both. The playground defines only
  // this name and reads the same variable.
  d.B("requireAuthentication", false, "VELLUMTIDE_REQUIRE_AUTHENTICATION",
      "older name of requireSASLAuthentication");
  d.B("requireSASLAuthentication", false, "VELLUMTIDE_REQUIRE_SASL_AUTHENTICATION",
      "every connection must authenticate with SASL");
  // Schema registry.
  d.S("schemaRegistryURL", "", "VELLUMTIDE_SCHEMA_REGISTRY_URL",
      "address of the schema registry for the agent's schema-registry client");
  d.B("enableSchemaRegistry", false, "VELLUMTIDE_ENABLE_SCHEMA_REGISTRY",
      "run the schema-registry server of the agent");
  d.I("schemaRegistryPort", 9094, "VELLUMTIDE_SCHEMA_REGISTRY_PORT", "port of that server");
  d.S("externalSchemaRegistryBasicAuthUsername", "",
      "VELLUMTIDE_EXTERNAL_SCHEMA_REGISTRY_BASIC_AUTH_USERNAME",
      "user name for basic authentication at an external schema registry");
  d.S("externalSchemaRegistryBasicAuthPassword", "",
      "VELLUMTIDE_EXTERNAL_SCHEMA_REGISTRY_BASIC_AUTH_PASSWORD",
      "password for that basic authentication");
  // 32 << 20 is 33554432 bytes, or 32 MiB. The limit holds for each cache, so the two caches named
  // in the usage text may take 64 MiB together.
  d.I("schemaRegistryCacheMaxBytes", int64_t{32} << 20,
      "VELLUMTIDE_SCHEMA_REGISTRY_CACHE_MAX_BYTES",
      "bytes each schema-validation cache (subjects by schema ID, compiled validators) may hold");
  d.I("schemaValidationMaxSteps", int64_t{10'000'000}, "VELLUMTIDE_SCHEMA_VALIDATION_MAX_STEPS",
      "steps one JSON-Schema check of a record key or value may take; a record that needs more "
      "is invalid");
  d.S("externalSchemaRegistryTlsServerCACertFile", "",
      "VELLUMTIDE_EXTERNAL_SCHEMA_REGISTRY_TLS_SERVER_CA_CERT_FILE",
      "PEM certificate of the authority of the external registry's server certificate");
  d.S("externalSchemaRegistryTlsClientCertFile", "",
      "VELLUMTIDE_EXTERNAL_SCHEMA_REGISTRY_TLS_CLIENT_CERT_FILE",
      "PEM client certificate for an external registry that requires mTLS");
  d.S("externalSchemaRegistryTlsClientPrivateKeyFile", "",
      "VELLUMTIDE_EXTERNAL_SCHEMA_REGISTRY_TLS_CLIENT_PRIVATE_KEY_FILE",
      "PEM private key of that client certificate");
  // Observability and profiling.
  d.D("logInterval", seconds(15), "VELLUMTIDE_LOG_INTERVAL",
      "period of the service-status metrics");
  d.B("enablePrometheusMetrics", true, "VELLUMTIDE_ENABLE_PROMETHEUS_METRICS",
      "Prometheus metrics client and endpoint");
  d.B("enableDatadogMetrics", false, "VELLUMTIDE_ENABLE_DATADOG_METRICS",
      "DogStatsD metrics client");
  d.B("enableDatadogProfiling", false, "VELLUMTIDE_ENABLE_DATADOG_PROFILING",
      "start the continuous profiler");
  d.B("enableDatadogTracing", false, "VELLUMTIDE_ENABLE_DATADOG_TRACING", "start the tracer");
  d.B("disableLogsCollection", false, "VELLUMTIDE_DISABLE_LOGS_COLLECTION",
      "forward nothing to the control plane");
  d.B("disableConsumerGroupMetrics", false, "VELLUMTIDE_DISABLE_CONSUMER_GROUP_METRICS",
      "do not publish the consumer-group offset metrics");
  d.S("disableConsumerGroupsMetricsTags", "", "VELLUMTIDE_DISABLE_CONSUMER_GROUP_METRICS_TAGS",
      "comma-separated tags left out of the consumer-group offset metrics");
  d.B("enableSetMutexProfileFraction", false, "VELLUMTIDE_ENABLE_SET_MUTEX_PROFILE_FRACTION",
      "set the lock-contention sampling to mutexProfileFraction");
  // Meant to be used with enableSetMutexProfileFraction, which is off by default; the
  // block-profile pair below is arranged the same way.
  d.I("mutexProfileFraction", 10, "VELLUMTIDE_MUTEX_PROFILE_FRACTION",
      "the lock-contention sampling value");
  d.B("enableSetBlockProfileRate", false, "VELLUMTIDE_ENABLE_SET_BLOCK_PROFILE_RATE",
      "set the blocking-event sampling to blockProfileRate");
  d.I("blockProfileRate", 100000000, "VELLUMTIDE_BLOCK_PROFILE_RATE",
      "the blocking-event sampling value");
  // Stream-processor pipelines.
  StaticPipelineFlags(d);
  d.B("enableManagedPipelines", false, "VELLUMTIDE_ENABLE_MANAGED_PIPELINES",
      "the control plane manages this agent's pipelines");
  d.B("managedPipelinesAllowLocalComponents", false,
      "VELLUMTIDE_MANAGED_PIPELINES_ALLOW_LOCAL_COMPONENTS",
      "let managed pipelines use components that reach this host: files, processes, listening "
      "sockets, this agent's own AWS identity, HTTP connections to local addresses");
  return set;
}

// Flags with a null variable ignore the environment: VELLUMTIDE_KAFKA_PORT moves the agent's port
// but not the playground's. The flags that do name a variable share it with the agent, except
// timeout, which has one of its own.
std::unique_ptr<FlagSet> PlaygroundSet() {
  auto set = std::make_unique<FlagSet>("playground", FlagSet::OnError::kExit);
  Definer d{set.get()};
  d.S("metadataURL", kPlaygroundMetadataURL, nullptr,
      "control plane with which the playground signs up a temporary account; empty starts a "
      "tavix-local on loopback for the run");
  d.I("httpPort", 8080, nullptr, "port of the local agent's HTTP server");
  d.I("kafkaPort", 9092, nullptr, "port of the local agent's Kafka server");
  d.D("timeout", hours(4), "VELLUMTIDE_PLAYGROUND_TIMEOUT",
      "the playground ends after this time; 0 means no limit");
  d.S("bucketURL", "mem://vellumtide_playground", nullptr,
      "bucket for new writes; empty means a new temporary directory");
  d.B("requireAuthentication", false, "VELLUMTIDE_REQUIRE_AUTHENTICATION",
      "every connection must authenticate with SASL");
  d.D("kafkaLoadBalancingInterval", hours(8760), "VELLUMTIDE_KAFKA_LOAD_BALANCING_INTERVAL",
      "age after which a Kafka connection is closed");
  AdvertiseFlags(d, "local");
  StaticPipelineFlags(d);
  ServerTLSFlags(d, "verify client certificates");
  return set;
}

// No flag here has a variable, so the environment cannot change the demo's defaults. The set is
// also smaller than the playground's: asking it for kafkaTLS, for example, aborts in Must.
std::unique_ptr<FlagSet> DemoSet() {
  auto set = std::make_unique<FlagSet>("demo", FlagSet::OnError::kExit);
  Definer d{set.get()};
  d.S("metadataURL", kPlaygroundMetadataURL, nullptr, "control plane of the demo account");
  d.I("httpPort", 8080, nullptr, "port of the local agent's HTTP server");
  d.I("kafkaPort", 9092, nullptr, "port of the local agent's Kafka server");
  d.D("timeout", hours(1), nullptr, "the demo ends after this time");
  d.S("bucketURL", "", nullptr, "bucket for new writes; empty means a new temporary directory");
  return set;
}

std::unique_ptr<FlagSet> DiscoverAZSet() {
  auto set = std::make_unique<FlagSet>("discover-az", FlagSet::OnError::kExit);
  Definer d{set.get()};
  d.S("outputFile", "", nullptr, "file to which the discovered zone is written; empty writes none");
  d.D("timeout", minutes(2), nullptr, "resolution is retried until this time has passed");
  return set;
}

// A missing name is a mistake in the program, not in the user's input, so the process stops with
// the flag and the set named instead of going on with a made-up value. The returned reference
// points into the set and is valid only while the set lives.
const xflags::Flag& Must(const FlagSet& set, const char* name) {
  const xflags::Flag* f = set.Lookup(name);
  if (f == nullptr) {
    std::cerr << "flag " << name << " is not defined in flag set " << set.name() << "\n";
    std::abort();
  }
  return *f;
}

}  // namespace

FlagSets BuildFlagSets() {
  FlagSets s;
  s.discover_az = DiscoverAZSet();
  s.agent = AgentSet();
  s.demo = DemoSet();
  s.playground = PlaygroundSet();
  // The list holds raw pointers because a unique_ptr cannot be copied into it; s keeps the
  // ownership. For the agent the preface reads "Usage: vellumtide agent [flags]".
  for (FlagSet* set : {s.discover_az.get(), s.agent.get(), s.demo.get(), s.playground.get()}) {
    set->SetUsagePreface("Usage: vellumtide " + set->name() + " [flags]\n");
  }
  return s;
}

// Definer::S consults this set by exact name while it defines a flag. A new secret flag must
// therefore be listed here too; otherwise its variable's value becomes the default that help
// prints. The set is built once, on the first call, and the reference stays valid afterwards.
const std::set<std::string>& RedactedFlagNames() {
  static const std::set<std::string> names = {
      "agentKey", "apiKey", "externalSchemaRegistryBasicAuthPassword", "rsmSQLDSN"};
  return names;
}

// Refers to the string held by the flag; copy it if it must outlive the set.
const std::string& Str(const FlagSet& set, const char* name) {
  return Must(set, name).string_value();
}
bool Bool(const FlagSet& set, const char* name) { return Must(set, name).bool_value(); }
int64_t Int(const FlagSet& set, const char* name) { return Must(set, name).int_value(); }
// As with the other getters, the name must exist in the very set passed in: "timeout" is defined
// for the playground, demo and discover-az, but not for the agent.
core::Duration Dur(const FlagSet& set, const char* name) {
  return Must(set, name).duration_value();
}

}  // namespace vt::app
