#include <openssl/pem.h>
#include <openssl/x509.h>

#include <random>

#include "pkg/config/advertise_hostname.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/ids.h"
#include "pkg/ids/uuid.h"
#include "pkg/kafka/server/server_config.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/forwarder/forwarder.h"
#include "pkg/logging/logger.h"
#include "pkg/profiling/cpu_sampler.h"
#include "pkg/stream/pb/rsm.pb.h"
#include "pkg/runtime/cpu.h"
#include "pkg/runtime/knobs.h"
#include "pkg/xflags/env_util.h"
#include "pkg/xflags/print_flag_set.h"
#include "services/agent/app/agent_command.h"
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

}  // namespace

core::Result<std::string> GetMetadataURL(const std::string& region, const std::string& metadata_url) {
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
    std::string piece = xflags::TrimSpace(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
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
        "(VELLUMTIDE_INGESTION_BUCKET_URL) and compactionBucketURL (VELLUMTIDE_COMPACTION_BUCKET_URL). "
        "Either set only bucketURL or set both of ingestionBucketURL and compactionBucketURL without "
        "bucketURL");
  }
  if (i.empty() != c.empty()) {
    return Error(
        "both ingestionBucketURL (VELLUMTIDE_INGESTION_BUCKET_URL) and compactionBucketURL "
        "(VELLUMTIDE_COMPACTION_BUCKET_URL) must be set if either is set");
  }
  return Error("bucketURL argument (or VELLUMTIDE_BUCKET_URL environment variable) cannot be empty");
}

core::Result<bool> IsEphemeralBucket(const std::string& url) {
  if (Contains(url, "vellumtide_multi://")) return false;
  size_t colon = url.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0;
  for (size_t k = 0; scheme_ok && k < colon; ++k) {
    char ch = url[k];
    scheme_ok = std::isalpha(static_cast<unsigned char>(ch)) ||
                (k > 0 && (std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' ||
                           ch == '-' || ch == '.'));
  }
  if (!scheme_ok) {
    return Errorf("unable to parse bucketURL: %v",
                  Errorf("parse %q: missing protocol scheme", url));
  }
  std::string scheme = xflags::ToLower(url.substr(0, colon));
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
  if (Error e = CheckAdvertiseHostname(strategy, custom)) ExitError("error validating flags: %v", e);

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
  if (vci.empty()) vci = xflags::VellumtideCurrentVCI();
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
    handler = logging::forwarder::NewForwarderHandler(core::Context(), std::move(tags),
                                                      client_provider, rsmpb::SendLogsRequest::AGENT,
                                                      metrics->client);
  }
  logging::ConfigureDefaultLoggerWithHandler(
      std::make_shared<instrumentation::HandlerMetricEmitter>(handler, metrics->client));
  instrumentation::RootScope root = instrumentation::NewRootScope(
      logging::DefaultLogger(), metrics->client, metrics->prometheus, metrics->cheap);
  log = root.Logger();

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
        ExitError("tlsPrincipalMappingRule cannot be non-empty if requireMTLSAuthentication is false");
      }
      auto rules = kafka::server::NewTLSMappingRules({rule});
      if (!rules.ok()) ExitError("could not parse tlsPrincipalMappingRule%s", rules.error().message());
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
      logging::PrintfRed("RUNNING WITH EPHEMERAL MEMORY OR FILE STORAGE: %s, DO NOT DO THIS IN PRODUCTION",
                         *url);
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

  // 20-24. Remaining flag rules.
  auto fetch_codec = FetchCompressionCode(Str(flags, "kafkaFetchCompression"));
  if (!fetch_codec.ok()) ExitError("error parsing fetch response compression: %v", fetch_codec.error());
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
    log.Warn(ctx, "SASL authentication is required without TLS: passwords cross the network in the clear");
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
                          Int(flags, "mutexProfileFraction"), Bool(flags, "enableSetBlockProfileRate"),
                          Int(flags, "blockProfileRate"));
  (void)roles;
  (void)deny;
  (void)graceful;
  (void)agent_id;

  ExitError("the agent passed its start-up checks but cannot start yet: agent assembly is not part "
            "of this build");
}

core::Error CheckMetadataURLTransport(const std::string& url) {
  if (url.rfind("http://", 0) != 0) return {};
  std::string rest = url.substr(7);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (!host.empty() && host[0] == '[') {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  }
  if (host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1") return {};
  return core::Error(
      "the control-plane URL uses plain http to a host that is not loopback: the agent key "
      "crosses the network in the clear");
}

}  // namespace vt::app
