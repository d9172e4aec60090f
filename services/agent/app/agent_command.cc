#include "services/agent/app/agent_command.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/signal_set.hpp>
#include <random>

#include "absl/strings/ascii.h"
#include "pkg/blob/access_check.h"
#include "pkg/blob/store.h"
#include "pkg/build/build_info.h"
#include "pkg/config/advertise_hostname.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/ids/ids.h"
#include "pkg/ids/uuid.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/instrumentation/uptime.h"
#include "pkg/kafka/server/server_config.h"
#include "pkg/logging/forwarder/forwarder.h"
#include "pkg/logging/logger.h"
#include "pkg/profiling/cpu_sampler.h"
#include "pkg/runtime/cpu.h"
#include "pkg/runtime/knobs.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/xflags/print_flag_set.h"
#include "pkg/xhttp/url.h"
#include "pkg/xnet/ip.h"
#include "services/agent/agent/run.h"
#include "services/agent/app/app.h"

namespace vt::app {
namespace {

using core::Error;
using core::Errorf;

// Whether PEM text holds at least one certificate that parses.
bool HasParsableCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

const std::vector<std::string>& SupportedRegions() {
  static const std::vector<std::string> regions = {"us-east-1", "ap-southeast-1", "us-west-2",
                                                   "eu-central-1"};
  return regions;
}

std::string RegionEndpoint(const std::string& region) {
  return "https://metadata." + region + ".vellumtide.cloud";
}

std::string NewRandomUUID() {
  std::random_device rd;
  ids::UUID u;
  for (auto& b : u) b = static_cast<uint8_t>(rd());
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);  // version 4
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return ids::FormatUUID(u);
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Cancels the context at the first SIGINT or SIGTERM; later signals are absorbed.
void WatchSignals(core::CancelFunc cancel) {
  static auto* sigs = new boost::asio::signal_set(core::Executor::Default().io(), SIGINT, SIGTERM);
  struct Arm {
    core::CancelFunc cancel;
    void operator()(const boost::system::error_code& ec, int) const {
      if (ec) return;
      cancel();
      sigs->async_wait(Arm{cancel});
    }
  };
  sigs->async_wait(Arm{std::move(cancel)});
}

std::string GracefulSeconds(core::Duration d) {
  return core::FormatFloatV(std::chrono::duration<double>(d).count());
}

core::Task<void> ShutdownWatcher(core::Context initiated, core::Context completed,
                                 core::CancelFunc cancel_completed, core::Duration graceful,
                                 logging::Logger log) {
  (void)co_await core::WaitDone(initiated);
  log.Warn(completed,
           core::Sprintf("clean shutdown initiated, waiting %s seconds for graceful termination "
                         "and service discovery removal before exiting. This delay can be "
                         "changed with the -gracefulShutdownDuration flag",
                         GracefulSeconds(graceful)));
  (void)co_await core::Sleep(core::Context(), graceful, core::SystemClock());
  cancel_completed();
}

core::Task<void> LivenessBeacon(instrumentation::CheapMetricsScopePtr cheap) {
  std::vector<logging::Attr> tags;
  tags.push_back(instrumentation::CheapMetricToForwardLogsToControlPlaneAttr());
  instrumentation::TagSet forward = instrumentation::types::NewTagSet(std::move(tags));
  for (;;) {
    if (cheap) cheap->IncCounter("coincoin", forward, 0);
    (void)co_await core::Sleep(core::Context(), std::chrono::seconds(10), core::SystemClock());
  }
}

core::Error CheckBucket(const core::Context& ctx, const std::string& vci, blob::Store& store,
                        const instrumentation::Scope& scope, const std::string& url) {
  if (vci.empty()) return core::Error("virtualClusterID cannot be empty for checkBucketAccess");
  return blob::CheckBucketAccess(ctx, store, scope, url, "vellumtide/" + vci);
}

struct StartArgs {
  core::Context initiated, completed;
  std::string agent_id;
  instrumentation::Scope scope{logging::Logger(), nullptr, nullptr};
  core::Duration log_interval{0};
  agent::AgentAppConfig config;
  int64_t vcpu = 1;
};

core::Task<core::Error> StartAgent(std::shared_ptr<StartArgs> a) {
  // The continuous profiler and tracer have no backend here; their switches change nothing.
  auto uptime = std::make_shared<instrumentation::ServerUptimeEmitter>(
      a->scope, build::VcsRevision(), build::VcsTime(), core::SystemClock());
  uptime->Run(a->completed, a->log_interval);
  instrumentation::Scope store_scope =
      a->scope.WithLoggerTags({logging::StringAttr("module", "blob_store")});
  blob::StorePtr store =
      blob::NewStoreWithBreakers(store_scope, blob::NewDefaultCircuitBreakers(store_scope));
  const agent::AgentAppConfig& cfg = a->config;
  std::vector<std::string> urls{cfg.IngestionBucketURL};
  if (cfg.CompactionBucketURL != cfg.IngestionBucketURL) urls.push_back(cfg.CompactionBucketURL);
  for (const auto& url : urls) {
    std::string vci = cfg.VirtualClusterID.String();
    blob::StorePtr st = store;
    instrumentation::Scope sc = a->scope;
    core::Context ctx = a->initiated;
    auto check = [ctx, vci, st, sc, url] { return CheckBucket(ctx, vci, *st, sc, url); };
    core::Error e = co_await core::RunBlocking(std::move(check));
    if (e) {
      co_return core::Errorf("error verifying access to object storage for bucket URL: %s, err: %w",
                             url, e);
    }
  }
  agent::RunOptions opts;
  opts.NumVCPU = a->vcpu;
  co_return co_await agent::Run(a->initiated, a->completed, a->agent_id, store, a->scope, a->config,
                                opts);
}

}  // namespace

core::Result<std::string> GetMetadataURL(const std::string& region,
                                         const std::string& metadata_url) {
  if (!region.empty() && !metadata_url.empty()) {
    return Error("you cannot define both -region and -metadataURL");
  }
  if (region.empty()) {
    return metadata_url.empty() ? RegionEndpoint("us-east-1") : metadata_url;
  }
  for (const auto& r : SupportedRegions()) {
    if (r == region) return RegionEndpoint(r);
  }
  std::string joined;
  for (const auto& r : SupportedRegions()) joined += (joined.empty() ? "" : ",") + r;
  return Errorf("unsupported region %s requested (supported are: %s)", region, joined);
}

std::vector<std::string> ParseTagsDenyList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece(absl::StripAsciiWhitespace(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

core::Result<BucketURLs> ResolveBucketURLs(const std::string& b, const std::string& i,
                                           const std::string& c) {
  if (!b.empty() && i.empty() && c.empty()) return BucketURLs{b, b};
  if (b.empty() && !i.empty() && !c.empty()) return BucketURLs{i, c};
  if (!b.empty() && !i.empty() && !c.empty()) {
    return Error(
        "bucketURL (VELLUMTIDE_BUCKET_URL) is mutually exclusive with ingestionBucketURL "
        "(VELLUMTIDE_INGESTION_BUCKET_URL) and compactionBucketURL "
        "(VELLUMTIDE_COMPACTION_BUCKET_URL). "
        "Either set only bucketURL or set both of ingestionBucketURL and compactionBucketURL "
        "without "
        "bucketURL");
  }
  if (i.empty() != c.empty()) {
    return Error(
        "both ingestionBucketURL (VELLUMTIDE_INGESTION_BUCKET_URL) and compactionBucketURL "
        "(VELLUMTIDE_COMPACTION_BUCKET_URL) must be set if either is set");
  }
  return Error(
      "bucketURL argument (or VELLUMTIDE_BUCKET_URL environment variable) cannot be empty");
}

core::Result<bool> IsEphemeralBucket(const std::string& url) {
  if (Contains(url, "vellumtide_multi://")) return false;
  size_t colon = url.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0;
  for (size_t k = 0; scheme_ok && k < colon; ++k) {
    char ch = url[k];
    scheme_ok = std::isalpha(static_cast<unsigned char>(ch)) ||
                (k > 0 && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' ||
                           ch == '.'));
  }
  if (!scheme_ok) {
    return Errorf("unable to parse bucketURL: %v",
                  Errorf("parse %q: missing protocol scheme", url));
  }
  std::string scheme = absl::AsciiStrToLower(url.substr(0, colon));
  return Contains(scheme, "mem") || Contains(scheme, "file");
}

core::Result<int> FetchCompressionCode(const std::string& name) {
  static const char* kNames[] = {"none", "gzip", "snappy", "lz4", "zstd"};
  for (int k = 0; k < 5; ++k) {
    if (name == kNames[k]) return k;
  }
  return Error("unknown compression type");
}

core::Result<int> StorageCompressionCode(const std::string& name) {
  if (name == "lz4") return 3;
  if (name == "zstd") return 2;
  return Errorf("Unsupported compression type: %s", name);
}

int RunAgent(xflags::FlagSet& flags, const std::vector<std::string>& args) {
  core::Context ctx;
  // 1. Worker threads from the container's CPU quota.
  auto procs = runtime::AdjustMaxProcs();
  logging::Logger plain = logging::NewDefaultContextLogger();
  if (!procs.ok()) plain.Warn(ctx, "error setting maxprocs", logging::Error(procs.error()));
  const int64_t vcpu = runtime::NumVCPU();
  logging::SetNumVCPUs(vcpu);

  // 2-3. Parse and log the flags.
  flags.Parse(args);
  logging::ConfigureDefaultLogger();
  logging::Logger log = logging::NewDefaultContextLogger();
  xflags::PrintFlagSet(log, flags, RedactedFlagNames(), vcpu);

  // 4. Aliases of older flag names.
  if (!Bool(flags, "requireSASLAuthentication") && Bool(flags, "requireAuthentication")) {
    (void)flags.MutableLookup("requireSASLAuthentication")->Set("true");
  }
  if (!Bool(flags, "requireMTLSAuthentication") && Bool(flags, "tlsVerifyClientCert")) {
    (void)flags.MutableLookup("requireMTLSAuthentication")->Set("true");
  }
  const bool require_sasl = Bool(flags, "requireSASLAuthentication");
  const bool require_mtls = Bool(flags, "requireMTLSAuthentication");

  // 5. Advertise-hostname check.
  const std::string& strategy = Str(flags, "advertiseHostnameStrategy");
  const std::string& custom = Str(flags, "advertiseHostnameCustom");
  if (Error e = CheckAdvertiseHostname(strategy, custom))
    ExitError("error validating flags: %v", e);

  // 6. Memory knobs of a collected runtime: kept for reporting, no effect in this process.
  if (runtime::GCPercentSetByEnv()) {
    log.Info(ctx, "garbage-collection target override respected", "value",
             static_cast<int64_t>(runtime::GCPercent()));
  } else {
    log.Info(ctx, "no garbage-collection target override set, using 100");
    runtime::SetGCPercent(100);
  }
  if (runtime::MemoryLimitSetByEnv()) {
    log.Info(ctx, "soft memory limit override respected", "value", runtime::MemoryLimit());
  } else {
    runtime::SetMemoryLimit((int64_t{1} << 30) * vcpu);
    log.Info(ctx, "no soft memory limit override set", "limit_mib", int64_t{1024} * vcpu);
  }

  // 7. Metrics clients.
  auto metrics = instrumentation::NewMetricsClientFromConfig(
      logging::DefaultLogger(), Bool(flags, "enablePrometheusMetrics"),
      !Bool(flags, "disableLogsCollection"), Bool(flags, "enableDatadogMetrics"));
  if (!metrics.ok()) ExitError("error creating metrics client: %v", metrics.error());

  // 8. Virtual cluster.
  std::string vci = Str(flags, "defaultVirtualClusterID");
  if (vci.empty()) vci = envvars::VellumtideCurrentVCI();
  if (vci.empty()) {
    ExitError(
        "defaultVirtualClusterID argument (or VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID environment "
        "variable) cannot be empty");
  }
  auto vci_id = ids::NewVirtualClusterIDFromUntrusted(vci);
  if (!vci_id.ok()) ExitError("invalid virtual cluster ID: %v", vci_id.error());

  // 9. A new agent ID on every start.
  const std::string agent_id = NewRandomUUID();

  // 10-11. The logger, forwarding error records to the control plane unless log collection is
  // off, and the root scope over it.
  std::shared_ptr<logging::forwarder::ClientProvider> client_provider;
  logging::HandlerPtr handler = logging::NewJSONHandler(logging::StdoutWriter());
  if (!Bool(flags, "disableLogsCollection")) {
    client_provider = std::make_shared<logging::forwarder::ClientProvider>();
    std::vector<logging::Attr> tags;
    tags.push_back(logging::StringAttr("agent_id", agent_id));
    tags.push_back(logging::VirtualClusterIDs({vci}));
    handler =
        logging::forwarder::NewForwarderHandler(core::Context(), std::move(tags), client_provider,
                                                rsmpb::SendLogsRequest::AGENT, metrics->client);
  }
  logging::ConfigureDefaultLoggerWithHandler(
      std::make_shared<instrumentation::HandlerMetricEmitter>(handler, metrics->client));
  instrumentation::RootScope root = instrumentation::NewRootScope(
      logging::DefaultLogger(), metrics->client, metrics->prometheus, metrics->cheap);
  log = root.Logger();

  // 12. From here on the first SIGINT or SIGTERM starts a clean shutdown.
  auto initiated = core::WithCancel(core::Context::Background());
  WatchSignals(initiated.second);
  // 13. Root scope.
  if (Error e = root.Start(initiated.first, log))
    ExitError("error while starting root scope: %s", e);

  // 14. Kafka TLS.
  std::optional<kafka::server::TLSState> kafka_tls;
  if (Bool(flags, "kafkaTLS")) {
    const std::string& cert = Str(flags, "tlsServerCertFile");
    const std::string& key = Str(flags, "tlsServerPrivateKeyFile");
    const std::string& ca = Str(flags, "tlsClientCACertFile");
    if (cert.empty() || key.empty()) {
      ExitError("both tlsServerCertFile and tlsServerPrivateKeyFile need to be specified");
    }
    if (!ca.empty() && !require_mtls) {
      ExitError(
          "tlsClientCACertFile should not be specified if requireMTLSAuthentication or "
          "tlsVerifyClient is false");
    }
    // Client certificates need an authority to be verified against.
    if (require_mtls && ca.empty()) {
      ExitError("requireMTLSAuthentication needs tlsClientCACertFile");
    }
    auto st = kafka::server::MaybeParseTLSState(true, cert, key, ca, require_mtls);
    if (!st.ok()) ExitError("%s", st.error().message());
    kafka_tls = std::move(**st);
    if (kafka_tls->CertAuthorityPEM && !kafka_tls->CertAuthorityPEM->empty() &&
        !HasParsableCertificate(*kafka_tls->CertAuthorityPEM)) {
      ExitError("could not use the certificate from -tlsClientCACertFile");
    }
    const std::string& rule = Str(flags, "tlsPrincipalMappingRule");
    if (!rule.empty()) {
      if (!require_mtls) {
        ExitError(
            "tlsPrincipalMappingRule cannot be non-empty if requireMTLSAuthentication is false");
      }
      auto rules = kafka::server::NewTLSMappingRules({rule});
      if (!rules.ok())
        ExitError("could not parse tlsPrincipalMappingRule%s", rules.error().message());
    }
  }

  // 15-16. Bucket URLs; memory and local-file buckets shorten the graceful period.
  auto buckets = ResolveBucketURLs(Str(flags, "bucketURL"), Str(flags, "ingestionBucketURL"),
                                   Str(flags, "compactionBucketURL"));
  if (!buckets.ok()) ExitError("%s", buckets.error().message());
  core::Duration graceful = Dur(flags, "gracefulShutdownDuration");
  for (const std::string* url : {&buckets->ingestion, &buckets->compaction}) {
    if (url == &buckets->compaction && buckets->compaction == buckets->ingestion) break;
    auto ephemeral = IsEphemeralBucket(*url);
    if (!ephemeral.ok()) ExitError("%s", ephemeral.error().message());
    if (*ephemeral) {
      logging::PrintfRed(
          "RUNNING WITH EPHEMERAL MEMORY OR FILE STORAGE: %s, DO NOT DO THIS IN PRODUCTION", *url);
      graceful = std::chrono::seconds(1);
    }
  }

  // 17. Control-plane URL.
  auto metadata_url = GetMetadataURL(Str(flags, "region"), Str(flags, "metadataURL"));
  if (!metadata_url.ok()) ExitError("failed to resolve metadata URL: %v", metadata_url.error());
  log.Info(ctx, core::Sprintf("going to use the following metadataURL: %s", *metadata_url));
  if (Error e = CheckMetadataURLTransport(*metadata_url)) {
    log.Warn(ctx, e.message(), "metadata_url", *metadata_url);
  }

  // 18. Key.
  std::string key = Str(flags, "agentKey");
  const char* key_kind = "agent";
  if (key.empty()) {
    key = Str(flags, "apiKey");
    key_kind = "API";
  }
  if (key.empty()) ExitError("agentKey must be set");
  auto secret = ids::NewAPIKeySecretFromUntrusted(key);
  if (!secret.ok()) ExitError("invalid %s key: %v", key_kind, secret.error());

  // 19. Shutdown-completed context and its watcher.
  auto completed = core::WithCancel(core::Context::Background());
  core::Spawn(ShutdownWatcher(initiated.first, completed.first, completed.second, graceful, log));

  // 20-24. Remaining flag rules.
  auto fetch_codec = FetchCompressionCode(Str(flags, "kafkaFetchCompression"));
  if (!fetch_codec.ok())
    ExitError("error parsing fetch response compression: %v", fetch_codec.error());
  core::Duration hb = Dur(flags, "heartbeatEvery");
  if (hb != core::Duration(0) && hb < std::chrono::milliseconds(100)) {
    ExitError("heartbeat every must be >= 100ms");
  }
  if (require_sasl && Bool(flags, "enableKinesis")) {
    log.Warn(ctx,
             "SASL authentication is enabled, automatically disabling Kinesis endpoint because "
             "Kinesis endpoint does not support authentication");
  }
  if (require_sasl && require_mtls) {
    ExitError(
        "cannot require both requireSASLAuthentication and requireMTLSAuthentication, or the "
        "deprecated requireAuthentication and tlsVerifyClient respectively");
  }
  if (require_sasl && !Bool(flags, "kafkaTLS")) {
    log.Warn(
        ctx,
        "SASL authentication is required without TLS: passwords cross the network in the clear");
  }
  if (Dur(flags, "kafkaMetadataRefreshInterval") < std::chrono::seconds(1)) {
    ExitError("kafkaMetadataRefreshInterval must be >= 1s");
  }

  // 26. Advertised host name.
  auto host = config::GetAdvertiseHostname(log, strategy, custom);
  if (!host.ok()) ExitError("error getting the hostname to advertise on: %v", host.error());
  log.Info(ctx, core::Sprintf("Starting with the following hostname to advertise on: %s", *host));

  // 27. Schema-registry URL.
  std::string sr_url = Str(flags, "schemaRegistryURL");
  if (sr_url.empty() && Bool(flags, "enableSchemaRegistry")) {
    auto sr_host = config::GetAdvertiseHostname(log, "auto-ip4", "");
    if (!sr_host.ok()) ExitError("error getting the schemaRegistryURL: %v", sr_host.error());
    sr_url = core::Sprintf("http://%s:%d", *sr_host, Int(flags, "schemaRegistryPort"));
  }

  // 28. External schema-registry TLS material.
  auto sr_tls = kafka::server::MaybeParseTLSState(
      true, Str(flags, "externalSchemaRegistryTlsClientCertFile"),
      Str(flags, "externalSchemaRegistryTlsClientPrivateKeyFile"),
      Str(flags, "externalSchemaRegistryTlsServerCACertFile"), false);
  if (!sr_tls.ok()) {
    ExitError("error parsing TLS state for external schema registry configs: %v", sr_tls.error());
  }

  // 29-31.
  auto roles = xflags::SplitCommaSeparatedArgument(Str(flags, "roles"));
  auto deny = ParseTagsDenyList(Str(flags, "disableConsumerGroupsMetricsTags"));
  auto storage_codec = StorageCompressionCode(Str(flags, "storageCompression"));
  if (!storage_codec.ok()) ExitError("%s", storage_codec.error().message());
  // 33. Profiling switches.
  profiling::SetupRuntime(Bool(flags, "enableSetMutexProfileFraction"),
                          Int(flags, "mutexProfileFraction"),
                          Bool(flags, "enableSetBlockProfileRate"), Int(flags, "blockProfileRate"));

  // 32. The agent's configuration.
  auto start = std::make_shared<StartArgs>();
  agent::AgentAppConfig& c = start->config;
  c.APIKey = *secret;
  if (!Str(flags, "agentGroup").empty()) c.AgentGroup.emplace(Str(flags, "agentGroup"));
  c.VirtualClusterID = *vci_id;
  c.InternalPort = Int(flags, "httpPort");
  c.FileCacheOptions.MaxMemoryCacheSizeBytes = Int(flags, "fileCacheSizeBytes");
  c.FileCacheOptions.ExtraReplicas = Int(flags, "fileCacheExtraReplicas");
  c.KafkaEnabled = Bool(flags, "enableKafka");
  auto& ks = c.KafkaServerConfig;
  ks.ServerPort = Int(flags, "kafkaPort");
  ks.MaxConcurrentRequests = Int(flags, "maxConcurrentRequestPerCPU") * vcpu;
  ks.LoadBalancingInterval = Dur(flags, "kafkaLoadBalancingInterval");
  ks.InterzoneLoadBalancingInterval = Dur(flags, "kafkaInterzoneLoadBalancingInterval");
  ks.LoadBalancingDrainingTime = Dur(flags, "kafkaLoadBalancingDrainingTime");
  ks.MetadataRefreshInterval = Dur(flags, "kafkaMetadataRefreshInterval");
  const core::Duration idle_after = Dur(flags, "kafkaCloseIdeConnAfter");
  ks.CloseIdeConnAfter = [idle_after](const kafka::server::AuthState*) { return idle_after; };
  ks.ValidatedTLSState = kafka_tls;
  if (Bool(flags, "kafkaTLS") && !Str(flags, "tlsPrincipalMappingRule").empty()) {
    auto rules = kafka::server::NewTLSMappingRules({Str(flags, "tlsPrincipalMappingRule")});
    if (rules.ok()) {
      ks.TLSMappingRulesPtr = std::make_shared<kafka::server::TLSMappingRules>(std::move(*rules));
    }
  }
  auto& kh = c.KafkaHandlerConfig;
  kh.AgentGroup = c.AgentGroup ? std::optional<std::string>(c.AgentGroup->Name()) : std::nullopt;
  kh.HandleConsumerGroupsInBackend = Bool(flags, "kafkaHandleConsumerGroupsInBackend");
  kh.DefaultFetchCompression = static_cast<uint8_t>(*fetch_codec);
  kh.RequireSASLAuthentication = require_sasl;
  kh.MTLSAuthEnabled = Bool(flags, "kafkaTLS") && require_mtls;
  kh.MaxFetchRequestBytesUncompressedOverride =
      Int(flags, "kafkaMaxFetchRequestBytesUncompressedOverride");
  kh.MaxFetchPartitionBytesUncompressedOverride =
      Int(flags, "kafkaMaxFetchPartitionBytesUncompressedOverride");
  c.Roles = std::set<std::string>(roles.begin(), roles.end());
  c.BatchTimeout = Dur(flags, "batchTimeout");
  c.BatchMaxSizeBytes = Int(flags, "batchMaxSizeBytes");
  c.BatcherMaxInflightBytes = Int(flags, "batcherMaxInflightBytesPerCPU") * vcpu;
  c.BatcherMaxInflightFiles = Int(flags, "batcherMaxInflightFilesPerCPU") * vcpu;
  c.HeartbeatEvery = hb;
  c.MetadataURL = *metadata_url;
  c.IngestionBucketURL = buckets->ingestion;
  c.CompactionBucketURL = buckets->compaction;
  c.AdvertiseHostname = *host;
  c.SchemaRegistryURL = sr_url;
  c.ExternalSchemaRegistryConfig.SchemaRegistryURL = sr_url;
  if (*sr_tls) c.ExternalSchemaRegistryConfig.TLSState = **sr_tls;
  c.ExternalSchemaRegistryConfig.Username = Str(flags, "externalSchemaRegistryBasicAuthUsername");
  c.ExternalSchemaRegistryConfig.Password = Str(flags, "externalSchemaRegistryBasicAuthPassword");
  c.CompressionType = *storage_codec;
  c.EnableClusterWideVirtualEnvironment = Bool(flags, "enableClusterWideEnvironment");
  c.ClusterWideVirtualEnvironmentPort = Int(flags, "clusterWideEnvironmentPort");
  c.IsDemoOrPlayground = false;
  c.RootScope = std::make_shared<instrumentation::RootScope>(root);
  c.DisableConsumerGroupMetrics = Bool(flags, "disableConsumerGroupMetrics");
  c.ConsumerGroupsTagDenyList = deny;
  c.ClientProvider = client_provider;
  c.MorvaBucketURL = Str(flags, "morvaBucketURL");
  c.MorvaConfigPath = Str(flags, "morvaConfigPath");
  c.EnableManagedPipelines = Bool(flags, "enableManagedPipelines");
  c.AvailabilityZoneRequired = Bool(flags, "availabilityZoneRequired");
  c.MaxInflightFetchUncompressedBytes = int64_t{134217728} * vcpu;
  c.SchemaRegistryServerEnabled = Bool(flags, "enableSchemaRegistry");
  c.SchemaRegistryServerConfig.ServerPort = Int(flags, "schemaRegistryPort");

  // 34. Start the agent.
  start->initiated = initiated.first;
  start->completed = completed.first;
  start->agent_id = agent_id;
  start->scope = root;
  start->log_interval = Dur(flags, "logInterval");
  start->vcpu = vcpu;
  if (Error e = core::RunSync(StartAgent(start))) {
    std::fprintf(stderr, "%s\n", core::Sprintf("error starting agent: %v", e).c_str());
    std::fflush(stderr);
    std::exit(2);
  }

  // 35. Liveness beacon.
  core::Spawn(LivenessBeacon(root.CheapMetrics()));

  // 36. Until the graceful period after the first signal has passed.
  completed.first.Done().WaitBlocking();
  // What still runs is not awaited: end the process here, before static destructors would run
  // under the tasks still alive on the executor threads.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

core::Error CheckMetadataURLTransport(const std::string& url) {
  auto parts = xhttp::ParseURL(url);
  // https is fine; a URL that does not parse is refused when the client is built.
  if (!parts.ok() || parts->scheme != "http") return {};
  if (absl::AsciiStrToLower(parts->host) == "localhost") return {};
  std::optional<xnet::IP> ip = xnet::IP::Parse(parts->host);
  if (ip && ip->IsLoopback()) return {};
  return core::Error(
      "the control-plane URL uses plain http to a host that is not loopback: the agent key "
      "crosses the network in the clear");
}

}  // namespace vt::app
