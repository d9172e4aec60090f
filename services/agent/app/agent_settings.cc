/*
 * Turns parsed agent flags into one configuration record, or into the first error that should end
 * the process. ResolveAgentSettings builds a Resolver, whose Run passes the same settings object
 * through a fixed chain of steps: Kafka TLS, buckets, control plane, flag rules, host names, and
 * last the plain copy of the remaining flags. Log lines go to the caller's sink the moment they
 * are made, so those before a failure are still delivered. Aliases have to be applied to the flag
 * set beforehand, because the steps read only the newer authentication names.
 */
#include "services/agent/app/agent_settings.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/build/build_info.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/kafka/schemaregistry/server.h"
#include "pkg/kafka/server/server_config.h"
#include "pkg/xhttp/url.h"
#include "services/agent/app/agent_command.h"
#include "services/agent/app/flags.h"

namespace vt::app {
namespace {

using core::Error;
using core::Errorf;
using Kind = StartupNotice::Kind;

// Whether PEM text holds at least one certificate that parses.
bool HasParsableCertificate(const std::string& pem) {
  // The memory BIO reads the string in place without copying it, so the text has to outlive the
  // BIO. Both OpenSSL objects are released before returning.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  // Reading stops at the first certificate block, so later certificates in a bundle are not
  // examined. Text without such a block, or with a broken one, gives null, which X509_free
  // accepts.
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// The checks in their order; each fills what it decides and stops at the first failure.
class Resolver {
 public:
  // The flags, the host-name resolver and the sink are kept by reference and must outlive this
  // object. ResolveAgentSettings meets that by running it on its own stack while its arguments are
  // alive.
  Resolver(const xflags::FlagSet& flags, int64_t vcpu, const HostnameResolver& resolve,
           const NoticeSink& notices)
      : f_(flags), vcpu_(vcpu), resolve_(resolve), notices_(notices) {}

  Error Run(ResolvedSettings& out);

 private:
  // Delivers at once instead of collecting, which keeps these lines in order with whatever the
  // host-name resolver writes itself.
  void Note(Kind kind, std::string text, std::vector<logging::Attr> attrs = {}) {
    notices_(StartupNotice{kind, std::move(text), std::move(attrs)});
  }
  const std::string& S(const char* n) const { return Str(f_, n); }
  bool B(const char* n) const { return Bool(f_, n); }
  int64_t I(const char* n) const { return Int(f_, n); }
  core::Duration D(const char* n) const { return Dur(f_, n); }

  Error KafkaTLS(AgentSettings& s);
  Error Buckets(AgentSettings& s);
  Error ControlPlane(AgentSettings& s);
  Error FlagRules(AgentSettings& s);
  Error Hostnames(AgentSettings& s);
  Error Fill(AgentSettings& s);

  const xflags::FlagSet& f_;
  const int64_t vcpu_;
  const HostnameResolver& resolve_;
  const NoticeSink& notices_;
  // Copies taken once at the start of Run, so that the steps agree on the authentication mode. A
  // flag changed after that point has no influence on them.
  bool require_sasl_ = false, require_mtls_ = false;
};

// The order of the steps decides which error is reported when several flags are wrong, and which
// notices precede it. Fill must stay behind KafkaTLS because it reads the TLS state stored there.
// After a failure the settings are only partly filled.
Error Resolver::Run(ResolvedSettings& out) {
  require_sasl_ = B("requireSASLAuthentication");
  require_mtls_ = B("requireMTLSAuthentication");
  AgentSettings& s = out.Settings;
  for (auto step : {&Resolver::KafkaTLS, &Resolver::Buckets, &Resolver::ControlPlane,
                    &Resolver::FlagRules, &Resolver::Hostnames, &Resolver::Fill}) {
    // An Error is true when it holds a failure; an empty one lets the next step run.
    if (Error e = (this->*step)(s)) return e;
  }
  return {};
}

Error Resolver::KafkaTLS(AgentSettings& s) {
  auto& ks = s.Config.KafkaServerConfig;
  // Without kafkaTLS the certificate flags are not looked at and the TLS state stays unset.
  // Requiring client certificates in that case is refused later, in FlagRules.
  if (!B("kafkaTLS")) return {};
  const std::string& cert = S("tlsServerCertFile");
  const std::string& key = S("tlsServerPrivateKeyFile");
  const std::string& ca = S("tlsClientCACertFile");
  if (cert.empty() || key.empty()) {
    return Error("both tlsServerCertFile and tlsServerPrivateKeyFile need to be specified");
  }
  // An authority file has a use only when client certificates are verified, so giving one without
  // that requirement is treated as a contradiction and not ignored.
  if (!ca.empty() && !require_mtls_) {
    return Error(
        "tlsClientCACertFile should not be specified if requireMTLSAuthentication or "
        "tlsVerifyClient is false");
  }
  // Client certificates need an authority of the operator's choosing to be verified against;
  // the platform's public roots would let any publicly issued certificate in.
  if (require_mtls_ && ca.empty())
    return Error("requireMTLSAuthentication needs tlsClientCACertFile");
  auto st = kafka::server::MaybeParseTLSState(true, cert, key, ca, require_mtls_);
  if (!st.ok()) return Error(st.error().message());
  // The outer star opens the Result and the inner one the optional inside it. The non-empty
  // certificate and key demanded above are what this step relies on to have a state here.
  ks.ValidatedTLSState = std::move(**st);
  const auto& ca_pem = ks.ValidatedTLSState->CertAuthorityPEM;
  // Parsing a certificate now turns an authority file that holds none into a start-up error,
  // before any client connects.
  if (ca_pem && !ca_pem->empty() && !HasParsableCertificate(*ca_pem)) {
    return Error("could not use the certificate from -tlsClientCACertFile");
  }
  const std::string& rule = S("tlsPrincipalMappingRule");
  if (!rule.empty()) {
    // The rule maps the name in a client certificate to a principal, so it needs a mode in which
    // clients present one.
    if (!require_mtls_) {
      return Error(
          "tlsPrincipalMappingRule cannot be non-empty if requireMTLSAuthentication is false");
    }
    auto rules = kafka::server::NewTLSMappingRules({rule});
    if (!rules.ok())
      return Errorf("could not parse tlsPrincipalMappingRule%s", rules.error().message());
    // With no rule given the pointer keeps its default, so readers of the configuration have to
    // expect it to be unset.
    ks.TLSMappingRulesPtr = std::make_shared<kafka::server::TLSMappingRules>(std::move(*rules));
  }
  return {};
}

Error Resolver::Buckets(AgentSettings& s) {
  auto buckets =
      ResolveBucketURLs(S("bucketURL"), S("ingestionBucketURL"), S("compactionBucketURL"));
  if (!buckets.ok()) return Error(buckets.error().message());
  s.Config.IngestionBucketURL = buckets->ingestion;
  s.Config.CompactionBucketURL = buckets->compaction;
  // Memory and local-file buckets hold nothing worth a long graceful period.
  s.GracefulPeriod = D("gracefulShutdownDuration");
  // Walks pointers rather than copies so that the check below can tell the second pass from the
  // first by address.
  for (const std::string* url : {&buckets->ingestion, &buckets->compaction}) {
    if (url == &buckets->compaction && buckets->compaction == buckets->ingestion) break;
    auto ephemeral = IsEphemeralBucket(*url);
    if (!ephemeral.ok()) return Error(ephemeral.error().message());
    if (*ephemeral) {
      Note(Kind::kRed, core::Sprintf("RUNNING WITH EPHEMERAL MEMORY OR FILE STORAGE: %s, DO NOT DO "
                                     "THIS IN PRODUCTION",
                                     *url));
      s.GracefulPeriod = std::chrono::seconds(1);
    }
  }
  return {};
}

Error Resolver::ControlPlane(AgentSettings& s) {
  auto url = GetMetadataURL(S("region"), S("metadataURL"));
  if (!url.ok()) return Errorf("failed to resolve metadata URL: %v", url.error());
  s.Config.MetadataURL = *url;
  Note(Kind::kInfo, core::Sprintf("going to use the following metadataURL: %s", *url));
  // Clear text to a host beyond the loopback is only warned about; start-up goes on with the same
  // URL.
  if (Error e = CheckMetadataURLTransport(*url)) {
    Note(Kind::kWarn, e.message(), {logging::StringAttr("metadata_url", *url)});
  }
  // agentKey takes precedence and apiKey is read only when it is empty. The kind follows the key
  // actually used, so -agentKey=nope fails with "invalid agent key" even if a good apiKey is
  // present.
  std::string key = S("agentKey");
  const char* kind = "agent";
  if (key.empty()) {
    key = S("apiKey");
    kind = "API";
  }
  if (key.empty()) return Error("agentKey must be set");
  auto secret = ids::NewAPIKeySecretFromUntrusted(key);
  if (!secret.ok()) return Errorf("invalid %s key: %v", kind, secret.error());
  s.Config.APIKey = *secret;
  return {};
}

// Mostly refuses combinations and ranges; the fetch codec is the one setting it stores. Everything
// else it accepts is copied later by Fill.
Error Resolver::FlagRules(AgentSettings& s) {
  auto codec = FetchCompressionCode(S("kafkaFetchCompression"));
  if (!codec.ok()) return Errorf("error parsing fetch response compression: %v", codec.error());
  s.Config.KafkaHandlerConfig.DefaultFetchCompression = static_cast<uint8_t>(*codec);
  core::Duration hb = D("heartbeatEvery");
  // Zero is let through as a special value, while 99ms and negative periods are refused.
  if (hb != core::Duration(0) && hb < std::chrono::milliseconds(100)) {
    return Error("heartbeat every must be >= 100ms");
  }
  if (require_sasl_ && B("enableKinesis")) {
    Note(Kind::kWarn,
         "SASL authentication is enabled, automatically disabling Kinesis endpoint because "
         "Kinesis endpoint does not support authentication");
  }
  // KafkaTLS has run before this, so with both modes on and kafkaTLS set, a problem with the
  // certificate files is reported first.
  if (require_sasl_ && require_mtls_) {
    return Error(
        "cannot require both requireSASLAuthentication and requireMTLSAuthentication, or the "
        "deprecated requireAuthentication and tlsVerifyClient respectively");
  }
  // Client certificates are only presented over TLS: without it nothing would be authenticated.
  if (require_mtls_ && !B("kafkaTLS")) {
    return Error(
        "requireMTLSAuthentication (or the deprecated tlsVerifyClientCert) needs kafkaTLS: client "
        "certificates are only presented over TLS");
  }
  // Only a warning, unlike the client-certificate case above: passwords still authenticate the
  // client without TLS.
  if (require_sasl_ && !B("kafkaTLS")) {
    Note(Kind::kWarn,
         "SASL authentication is required without TLS: passwords cross the network in the clear");
  }
  // Zero gets no exemption here, in contrast to the heartbeat period.
  if (D("kafkaMetadataRefreshInterval") < std::chrono::seconds(1)) {
    return Error("kafkaMetadataRefreshInterval must be >= 1s");
  }
  // A connection that waits for its next request longer than this is closed: a time that is not
  // above zero would close every connection as soon as it waits.
  if (D("kafkaCloseIdeConnAfter") <= core::Duration(0)) {
    return Error("kafkaCloseIdeConnAfter must be > 0");
  }
  // The produce batcher's in-flight limits: zero stops the process once the agent serves, and
  // below zero every produce is pushed back.
  for (const char* limit : {"batcherMaxInflightBytesPerCPU", "batcherMaxInflightFilesPerCPU"}) {
    // Checks the per-CPU value before Fill multiplies it by the CPU count. The first limit that is
    // not positive is the one named.
    if (I(limit) <= 0) return Errorf("%s must be > 0", limit);
  }
  if (Error e = CheckLogInterval(D("logInterval"))) return e;
  Note(Kind::kInfo, core::Sprintf("Starting with version %s", build::StampedVersion()));
  return {};
}

Error Resolver::Hostnames(AgentSettings& s) {
  auto host = resolve_(S("advertiseHostnameStrategy"), S("advertiseHostnameCustom"));
  if (!host.ok()) return Errorf("error getting the hostname to advertise on: %v", host.error());
  s.Config.AdvertiseHostname = *host;
  Note(Kind::kInfo,
       core::Sprintf("Starting with the following hostname to advertise on: %s", *host));
  std::string sr_url = S("schemaRegistryURL");
  // Without a registry URL, validation uses the agent's own schema-registry endpoint, which
  // listens on the loopback only.
  if (sr_url.empty() && B("enableSchemaRegistry")) {
    sr_url = core::Sprintf("http://%s:%d", kafka::schemaregistry::kDefaultSchemaRegistryBindAddress,
                           I("schemaRegistryPort"));
  }
  // The registry's TLS files act only on an https:// URL; over plain http (a URL without a
  // scheme reads as one) they would go unused and the requests, basic-auth password included,
  // would cross the network in the clear.
  const bool sr_tls_files = !S("externalSchemaRegistryTlsClientCertFile").empty() ||
                            !S("externalSchemaRegistryTlsClientPrivateKeyFile").empty() ||
                            !S("externalSchemaRegistryTlsServerCACertFile").empty();
  // For example, registry:8081 together with an authority file is refused, while an empty URL
  // skips the check.
  if (sr_tls_files && !sr_url.empty() && sr_url.rfind("https://", 0) != 0) {
    return Errorf(
        "the external schema registry's TLS files need an https:// schemaRegistryURL, but it is: "
        "%s",
        vt::xhttp::WithoutUserinfo(sr_url));
  }
  // The URL is held in two places of the configuration, and both have to be changed together.
  s.Config.SchemaRegistryURL = sr_url;
  s.Config.ExternalSchemaRegistryConfig.SchemaRegistryURL = sr_url;
  // The last argument is false because the agent is the client on this connection and has no
  // client certificates to verify; KafkaTLS passes its mTLS switch in that position.
  auto sr_tls =
      kafka::server::MaybeParseTLSState(true, S("externalSchemaRegistryTlsClientCertFile"),
                                        S("externalSchemaRegistryTlsClientPrivateKeyFile"),
                                        S("externalSchemaRegistryTlsServerCACertFile"), false);
  if (!sr_tls.ok()) {
    return Errorf("error parsing TLS state for external schema registry configs: %v",
                  sr_tls.error());
  }
  // With none of the files given there may be no state to store, so the optional is tested before
  // it is opened.
  if (*sr_tls) s.Config.ExternalSchemaRegistryConfig.TLSState = **sr_tls;
  s.Config.ExternalSchemaRegistryConfig.TLSCertFile = S("externalSchemaRegistryTlsClientCertFile");
  s.Config.ExternalSchemaRegistryConfig.TLSKeyFile =
      S("externalSchemaRegistryTlsClientPrivateKeyFile");
  s.Config.ExternalSchemaRegistryConfig.TLSCAFile = S("externalSchemaRegistryTlsServerCACertFile");
  return {};
}

// The configuration record from the flags; the checks above filled what needed checking.
Error Resolver::Fill(AgentSettings& s) {
  // Parsed before anything is copied. The storage codecs are their own set: "none" is refused here
  // although kafkaFetchCompression accepts it.
  auto storage_codec = StorageCompressionCode(S("storageCompression"));
  if (!storage_codec.ok()) return Error(storage_codec.error().message());
  agent::AgentAppConfig& c = s.Config;
  // An empty name leaves the group unset instead of creating a group with an empty name; the Kafka
  // handler's copy further down follows the same distinction.
  if (!S("agentGroup").empty()) c.AgentGroup.emplace(S("agentGroup"));
  c.InternalPort = I("httpPort");
  c.FileCacheOptions.MaxMemoryCacheSizeBytes = I("fileCacheSizeBytes");
  c.FileCacheOptions.ExtraReplicas = I("fileCacheExtraReplicas");
  c.FileCacheOptions.ForceLoadDirect = B("fileCacheForceLoadDirect");
  c.KafkaEnabled = B("enableKafka");
  auto& ks = c.KafkaServerConfig;
  ks.ServerPort = I("kafkaPort");
  // Flags named per CPU become totals for the whole process: 3 requests per CPU on 4 CPUs allow
  // 12.
  ks.MaxConcurrentRequests = I("maxConcurrentRequestPerCPU") * vcpu_;
  ks.LoadBalancingInterval = D("kafkaLoadBalancingInterval");
  ks.InterzoneLoadBalancingInterval = D("kafkaInterzoneLoadBalancingInterval");
  ks.LoadBalancingDrainingTime = D("kafkaLoadBalancingDrainingTime");
  ks.MetadataRefreshInterval = D("kafkaMetadataRefreshInterval");
  const core::Duration idle_after = D("kafkaCloseIdeConnAfter");
  // The duration is captured by value because the function outlives this resolver. It ignores the
  // authentication state, so every connection gets the same idle time.
  ks.CloseIdeConnAfter = [idle_after](const kafka::server::AuthState*) { return idle_after; };
  auto& kh = c.KafkaHandlerConfig;
  kh.AgentGroup = c.AgentGroup ? std::optional<std::string>(c.AgentGroup->Name()) : std::nullopt;
  kh.HandleConsumerGroupsInBackend = B("kafkaHandleConsumerGroupsInBackend");
  kh.RequireSASLAuthentication = require_sasl_;
  // Taken from the parsed TLS state and not from the flag, so the handler reports
  // client-certificate authentication only if the listener has TLS and verifies certificates.
  kh.MTLSAuthEnabled = ks.ValidatedTLSState.has_value() && ks.ValidatedTLSState->VerifyClientCert;
  kh.MaxFetchRequestBytesUncompressedOverride = I("kafkaMaxFetchRequestBytesUncompressedOverride");
  kh.MaxFetchPartitionBytesUncompressedOverride =
      I("kafkaMaxFetchPartitionBytesUncompressedOverride");
  kh.EnableHighCardinalityMetrics = B("kafkaHighCardinalityMetrics");
  auto roles = xflags::SplitCommaSeparatedArgument(S("roles"));
  // The set removes duplicates and forgets the order in which the roles were given.
  c.Roles = std::set<std::string>(roles.begin(), roles.end());
  c.BatchTimeout = D("batchTimeout");
  c.BatchMaxSizeBytes = I("batchMaxSizeBytes");
  c.BatcherMaxInflightBytes = I("batcherMaxInflightBytesPerCPU") * vcpu_;
  c.BatcherMaxInflightFiles = I("batcherMaxInflightFilesPerCPU") * vcpu_;
  c.MaxInflightProduceDecodedBytes = I("produceMaxDecodedBytesPerCPU") * vcpu_;
  c.HeartbeatEvery = D("heartbeatEvery");
  c.ExternalSchemaRegistryConfig.Username = S("externalSchemaRegistryBasicAuthUsername");
  c.ExternalSchemaRegistryConfig.Password = S("externalSchemaRegistryBasicAuthPassword");
  c.ExternalSchemaRegistryConfig.CacheMaxBytes = I("schemaRegistryCacheMaxBytes");
  c.ExternalSchemaRegistryConfig.ValidationMaxSteps = I("schemaValidationMaxSteps");
  c.CompressionType = *storage_codec;
  c.EnableClusterWideVirtualEnvironment = B("enableClusterWideEnvironment");
  c.ClusterWideVirtualEnvironmentPort = I("clusterWideEnvironmentPort");
  c.IsDemoOrPlayground = false;
  c.DisableConsumerGroupMetrics = B("disableConsumerGroupMetrics");
  c.ConsumerGroupsTagDenyList = ParseTagsDenyList(S("disableConsumerGroupsMetricsTags"));
  c.MorvaBucketURL = S("morvaBucketURL");
  c.MorvaConfigPath = S("morvaConfigPath");
  c.EnableManagedPipelines = B("enableManagedPipelines");
  c.ManagedPipelinesAllowLocalComponents = B("managedPipelinesAllowLocalComponents");
  c.AvailabilityZoneRequired = B("availabilityZoneRequired");
  // No flag controls this one: 128 MiB per CPU, hence 536870912 bytes on 4 CPUs.
  c.MaxInflightFetchUncompressedBytes = int64_t{134217728} * vcpu_;
  c.SchemaRegistryServerEnabled = B("enableSchemaRegistry");
  c.SchemaRegistryServerConfig.ServerPort = I("schemaRegistryPort");

  s.LogInterval = D("logInterval");
  s.EnableDatadogProfiling = B("enableDatadogProfiling");
  s.EnableDatadogTracing = B("enableDatadogTracing");
  s.EnableSetMutexProfileFraction = B("enableSetMutexProfileFraction");
  s.MutexProfileFraction = I("mutexProfileFraction");
  s.EnableSetBlockProfileRate = B("enableSetBlockProfileRate");
  s.BlockProfileRate = I("blockProfileRate");
  // Runs last, so these warnings appear only when all the checks have passed.
  for (StartupNotice& n : InertFlagNotices(f_)) notices_(std::move(n));
  return {};
}

}  // namespace

// Must run before the flags are resolved. An alias can only switch a requirement on:
// -requireSASLAuthentication=false together with -requireAuthentication ends as true. The newer
// flag itself is rewritten, so later readers need not know the older names.
void ApplyFlagAliases(xflags::FlagSet& flags) {
  if (!Bool(flags, "requireSASLAuthentication") && Bool(flags, "requireAuthentication")) {
    (void)flags.MutableLookup("requireSASLAuthentication")->Set("true");
  }
  if (!Bool(flags, "requireMTLSAuthentication") && Bool(flags, "tlsVerifyClientCert")) {
    (void)flags.MutableLookup("requireMTLSAuthentication")->Set("true");
  }
}

core::Error CheckLogInterval(core::Duration interval) {
  if (interval <= core::Duration(0)) return Error("logInterval must be > 0");
  return {};
}

ObservabilitySwitches ObservabilitySwitchesFromFlags(const xflags::FlagSet& flags) {
  ObservabilitySwitches o;
  o.PrometheusMetrics = Bool(flags, "enablePrometheusMetrics");
  o.DatadogMetrics = Bool(flags, "enableDatadogMetrics");
  // The flag is worded as a negative, so leaving it off means that collection is on.
  o.LogsCollection = !Bool(flags, "disableLogsCollection");
  return o;
}

core::Result<ids::VirtualClusterID> ResolveVirtualCluster(const xflags::FlagSet& flags) {
  std::string vci = Str(flags, "defaultVirtualClusterID");
  // The variable is consulted only when the flag is empty, and its value goes through the same
  // validation as the flag's.
  if (vci.empty()) vci = envvars::VellumtideCurrentVCI();
  if (vci.empty()) {
    return Error(
        "defaultVirtualClusterID argument (or VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID environment "
        "variable) cannot be empty");
  }
  auto id = ids::NewVirtualClusterIDFromUntrusted(vci);
  if (!id.ok()) return Errorf("invalid virtual cluster ID: %v", id.error());
  return *id;
}

ResolvedSettings ResolveAgentSettings(const xflags::FlagSet& flags,
                                      const ids::VirtualClusterID& vci, int64_t vcpu,
                                      const HostnameResolver& resolve_hostname,
                                      const NoticeSink& notices) {
  ResolvedSettings out;
  out.Settings.Config.VirtualClusterID = vci;
  Resolver r(flags, vcpu, resolve_hostname, notices);
  // The settings are returned even when a step failed, so callers have to look at Err before using
  // them.
  out.Err = r.Run(out);
  return out;
}

// The agent settings test expects each agent flag to be covered exactly once, either by a setting
// or by this list. A flag that gains an effect therefore has to leave the list.
const std::vector<InertFlag>& InertAgentFlags() {
  static const std::vector<InertFlag> flags = {
      {"enableKinesis",
       "the Kinesis endpoint is not part of the agent; only the SASL warning reads it"},
      {"enableSetMutexProfileFraction", "runtime lock-contention profiles are not available"},
      {"mutexProfileFraction", "runtime lock-contention profiles are not available"},
      {"enableSetBlockProfileRate", "runtime blocking profiles are not available"},
      {"blockProfileRate", "runtime blocking profiles are not available"},
      {"morvaBucketURL", "the static pipeline's configuration is always read from local files"},
  };
  return flags;
}

std::vector<StartupNotice> InertFlagNotices(const xflags::FlagSet& flags) {
  std::vector<StartupNotice> out;
  for (const InertFlag& inert : InertAgentFlags()) {
    // What counts is that the flag was given, not its value: -enableKinesis=false still produces
    // the warning.
    if (!flags.IsGiven(inert.name)) continue;
    out.push_back(StartupNotice{
        Kind::kWarn,
        core::Sprintf("flag -%s has no effect in this build: %s", inert.name, inert.reason),
        {logging::StringAttr("flag", inert.name)}});
  }
  return out;
}

}  // namespace vt::app
