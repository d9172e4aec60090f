#include "services/agent/app/agent_command.h"

#include <malloc.h>

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <random>

#include "absl/strings/ascii.h"
#include "pkg/blob/access_check.h"
#include "pkg/blob/store.h"
#include "pkg/build/build_info.h"
#include "pkg/config/advertise_hostname.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/deployment/deployment.h"
#include "pkg/envvars/envvars.h"
#include "pkg/ids/ids.h"
#include "pkg/ids/uuid.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/instrumentation/tracing.h"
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
#include "pkg/xsync/ticker.h"
#include "services/agent/agent/run.h"
#include "services/agent/app/agent_settings.h"
#include "services/agent/app/app.h"
#include "services/agent/app/log_forwarding.h"

namespace vt::app {
namespace {

using core::Error;
using core::Errorf;

const std::vector<std::string>& SupportedRegions() {
  static const std::vector<std::string> regions =
      deployment::SupportedRegions(deployment::ProductionDeployment());
  return regions;
}

std::string RegionEndpoint(const std::string& region) {
  return "https://metadata." + region + ".vellumtide.cloud";
}

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

constexpr const char* kServiceName = "vyre-agent";
// How long the exit waits for the last batch of forwarded records: the send's own bound and a
// little more for the batch to be built.
constexpr core::Duration kLastLogsBound =
    logging::forwarder::kFinalSendTimeout + std::chrono::seconds(1);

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

void Emit(const logging::Logger& log, const StartupNotice& n) {
  switch (n.kind) {
    case StartupNotice::Kind::kRed:
      logging::PrintfRed("%s", n.text);
      break;
    case StartupNotice::Kind::kInfo:
      log.LogAttrs(core::Context(), logging::LevelInfo, n.text, n.attrs);
      break;
    case StartupNotice::Kind::kWarn:
      log.LogAttrs(core::Context(), logging::LevelWarn, n.text, n.attrs);
      break;
  }
}

// How often the heap's free pages go back to the system.
constexpr core::Duration kHeapTrimInterval = std::chrono::seconds(5);

// Gives the heap's free pages back to the system every `every` until ctx ends. The allocator
// keeps what is freed in the heap of the thread that allocated it, one heap for each of up to
// eight threads a core, and hands back only the top of each; buffers of a few hundred KiB freed
// in the middle of a heap stay resident. With the agent's many loop and pool threads, resident
// memory then grew under steady load for minutes on end while the memory in use stayed flat.
// A trim takes milliseconds, each heap locked in turn, and runs on the blocking pool.
core::Task<void> TrimHeapEvery(core::Context ctx, core::Duration every) {
  std::shared_ptr<xsync::Ticker> ticker = xsync::Ticker::Start(core::SystemClock(), every);
  for (;;) {
    auto tick = ticker->Wait(ctx);
    core::Error err = co_await std::move(tick);
    if (err) break;
    auto trim = core::RunBlocking([] { return ::malloc_trim(0); });
    co_await std::move(trim);
  }
  ticker->Stop();
}

}  // namespace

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

core::Task<core::Error> StartAgent(std::shared_ptr<StartArgs> a) {
  const AgentSettings& settings = a->settings;
  const core::Context bg;
  if (settings.EnableDatadogProfiling) {
    auto stop = instrumentation::StartProfiler(kServiceName, false);
    if (!stop.ok()) co_return Errorf("failed to start profiler: %w", stop.error());
  }
  if (settings.EnableDatadogTracing) {
    auto stop = instrumentation::StartDatadogTracer(kServiceName, 0.05);
    if (!stop.ok()) co_return Errorf("failed to start tracer: %w", stop.error());
    a->scope.Logger().Warn(bg,
                           "spans are not exported in this build: the tracer only gives log lines "
                           "their trace and span IDs",
                           "flag", "enableDatadogTracing");
  }
  a->uptime = std::make_shared<instrumentation::ServerUptimeEmitter>(
      a->scope, build::VcsRevision(), build::VcsTime(), core::SystemClock());
  a->uptime->Run(a->completed, settings.LogInterval);
  core::Spawn(TrimHeapEvery(a->completed, kHeapTrimInterval));
  instrumentation::Scope store_scope =
      a->scope.WithLoggerTags({logging::StringAttr("module", "blob_store")});
  blob::StorePtr store =
      blob::NewStoreWithBreakers(store_scope, blob::NewDefaultCircuitBreakers(store_scope));
  const agent::AgentAppConfig& cfg = settings.Config;
  std::vector<std::string> urls{cfg.IngestionBucketURL};
  if (cfg.CompactionBucketURL != cfg.IngestionBucketURL) urls.push_back(cfg.CompactionBucketURL);
  for (const auto& url : urls) {
    std::string vci = cfg.VirtualClusterID.String();
    blob::StorePtr st = store;
    instrumentation::Scope sc = a->scope;
    core::Context ctx = a->initiated;
    auto check = [ctx, vci, st, sc, url] { return CheckBucket(ctx, vci, *st, sc, url); };
    // The check waits on the bucket: it runs on the pool for network waits.
    core::Error e = co_await core::RunBlockingIO(std::move(check));
    if (e) {
      co_return core::Errorf("error verifying access to object storage for bucket URL: %s, err: %w",
                             url, e);
    }
  }
  agent::RunOptions opts;
  opts.NumVCPU = a->vcpu;
  opts.PortSettings = a->port_settings;
  if (a->logs) {
    std::shared_ptr<AgentLogForwarding> logs = a->logs;
    opts.OnZoneLoader = [logs](std::function<std::string()> zone) {
      logs->SetZoneLoader(std::move(zone));
    };
  }
  co_return co_await agent::Run(a->initiated, a->completed, a->agent_id, store, a->scope, cfg,
                                opts);
}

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
  flags.ParseFlagsOnly(args);
  logging::ConfigureDefaultLogger();
  logging::Logger log = logging::NewDefaultContextLogger();
  xflags::PrintFlagSet(log, flags, RedactedFlagNames(), vcpu);

  // 4. Aliases of older flag names.
  ApplyFlagAliases(flags);

  // 5. Advertise-hostname check.
  if (Error e = CheckAdvertiseHostname(Str(flags, "advertiseHostnameStrategy"),
                                       Str(flags, "advertiseHostnameCustom"))) {
    ExitError("error validating flags: %v", e);
  }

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
  const ObservabilitySwitches observe = ObservabilitySwitchesFromFlags(flags);
  auto metrics = instrumentation::NewMetricsClientFromConfig(
      logging::DefaultLogger(), observe.PrometheusMetrics, observe.LogsCollection,
      observe.DatadogMetrics);
  if (!metrics.ok()) ExitError("error creating metrics client: %v", metrics.error());

  // 8. Virtual cluster.
  auto vci_id = ResolveVirtualCluster(flags);
  if (!vci_id.ok()) ExitError("%s", vci_id.error().message());
  const std::string vci = vci_id->String();

  // 9. A new agent ID on every start.
  const std::string agent_id = ids::NewRandomUUIDString();

  // 10-11. The logger, forwarding error records to the control plane unless log collection is
  // off, and the root scope over it.
  std::shared_ptr<AgentLogForwarding> forwarding;
  logging::HandlerPtr handler = logging::NewJSONHandler(logging::StdoutWriter());
  if (observe.LogsCollection) {
    forwarding = std::make_shared<AgentLogForwarding>(agent_id, vci, metrics->client);
    handler = forwarding->Handler();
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

  // 14-32. The checks across flags and the agent's configuration.
  HostnameResolver resolve = [&log](const std::string& strategy, const std::string& custom) {
    return config::GetAdvertiseHostname(log, strategy, custom);
  };
  ResolvedSettings resolved = ResolveAgentSettings(flags, *vci_id, vcpu, resolve,
                                                   [&log](StartupNotice n) { Emit(log, n); });
  if (resolved.Err) ExitError("%s", resolved.Err.message());
  auto start = std::make_shared<StartArgs>();
  start->settings = std::move(resolved.Settings);
  AgentSettings& settings = start->settings;

  // 19. Shutdown-completed context and its watcher.
  auto completed = core::WithCancel(core::Context::Background());
  core::Spawn(ShutdownWatcher(initiated.first, completed.first, completed.second,
                              settings.GracefulPeriod, log));

  // 33. Profiling switches.
  profiling::SetupRuntime(settings.EnableSetMutexProfileFraction, settings.MutexProfileFraction,
                          settings.EnableSetBlockProfileRate, settings.BlockProfileRate);

  // 34. Start the agent.
  settings.Config.RootScope = std::make_shared<instrumentation::RootScope>(root);
  if (forwarding) settings.Config.ClientProvider = forwarding->Provider();
  start->initiated = initiated.first;
  start->completed = completed.first;
  start->agent_id = agent_id;
  start->scope = root;
  start->logs = forwarding;
  start->vcpu = vcpu;
  start->port_settings = {"-kafkaPort", "-httpPort", "-schemaRegistryPort",
                          "-clusterWideEnvironmentPort"};
  if (Error e = core::RunSync(StartAgent(start))) {
    // The reason is forwarded too, as far as the bound allows.
    log.Error(ctx, core::Sprintf("error starting agent: %v", e));
    if (forwarding) (void)forwarding->Finish(kLastLogsBound);
    // What the environment refused (a taken port, a bucket that cannot be read) is an error
    // of the start, status 1; the components already started end with the process, which ends
    // here without running static destructors under their tasks.
    std::fprintf(stderr, "%s\n", core::Sprintf("error starting agent: %v", e).c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }

  // 35. Liveness beacon.
  core::Spawn(LivenessBeacon(root.CheapMetrics()));

  // 36. Until the graceful period after the first signal has passed; then the last batch of
  // forwarded records leaves, within its bound.
  completed.first.Done().WaitBlocking();
  if (forwarding && !forwarding->Finish(kLastLogsBound)) {
    log.Warn(ctx, "the last forwarded log records were not sent before exit");
  }
  // What still runs is not awaited: end the process here, before static destructors would run
  // under the tasks still alive on the executor threads.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

core::Error CheckMetadataURLTransport(const std::string& url) {
  const std::string lower = absl::AsciiStrToLower(url.substr(0, 7));
  auto parts = xhttp::ParseURL(url);
  if (!parts.ok()) {
    // A plain-http URL whose host cannot be told is not taken for loopback; any other URL that
    // does not parse is refused when the client is built.
    if (lower != "http://") return {};
    return core::Error("the control-plane URL uses plain http and its host cannot be parsed");
  }
  // https is fine.
  if (parts->scheme != "http") return {};
  if (absl::AsciiStrToLower(parts->host) == "localhost") return {};
  std::optional<xnet::IP> ip = xnet::IP::Parse(parts->host);
  if (ip && ip->IsLoopback()) return {};
  return core::Error(
      "the control-plane URL uses plain http to a host that is not loopback: the agent key "
      "crosses the network in the clear");
}

}  // namespace vt::app
