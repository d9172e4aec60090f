/*
 * Builds the agent's heartbeat and probes the agent's own status endpoint.
 * GenerateHeartbeatServices and HeartbeatTagsFromConfig turn the configuration into service and
 * tag lists, which a caller can place in HeartbeatSources. The loader made from those sources
 * copies the fixed parts into each message and calls the callbacks anew for the changing ones.
 * Separately, IsAbleToReachItself repeats CheckStatusWithHost until the status endpoint answers,
 * the context ends or the attempts run out.
 */
#include "services/agent/agent/heartbeat.h"

#include "pkg/build/build_info.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/logging/logger.h"
#include "pkg/xhttp/client.h"

namespace vt::agent {
namespace {

servicediscoverypb::Tags TagSet(const std::string& tag) {
  servicediscoverypb::Tags t;
  t.add_tag(tag);
  return t;
}

// The port is cast to an unsigned field, so a negative one would turn into a huge number; callers
// pass ports that are already checked.
servicediscoverypb::Heartbeat_Service Service(servicediscoverypb::Heartbeat::Protocol protocol,
                                              int64_t port) {
  servicediscoverypb::Heartbeat_Service s;
  s.set_protocol(protocol);
  s.set_port(static_cast<uint64_t>(port));
  return s;
}

}  // namespace

std::string DiscoveryHost(const AgentAppConfig& cfg) {
  std::string o = envvars::VellumtideDiscoveryHostnameOverride();
  return o.empty() ? cfg.AdvertiseHostname : o;
}

core::Result<std::vector<servicediscoverypb::Heartbeat_Service>> GenerateHeartbeatServices(
    const AgentAppConfig& cfg, ServedPeerEnvironments served) {
  using servicediscoverypb::Heartbeat;
  std::vector<servicediscoverypb::Heartbeat_Service> out;
  // Without a proxy role the list is empty and the Kafka override is not even read, so a malformed
  // override cannot fail an agent that runs only jobs.
  if (!cfg.HasProxyRole()) return out;
  if (served.ZoneLocal) out.push_back(Service(Heartbeat::VIRTUALENV_ZONE_LOCAL, cfg.InternalPort));
  // The setting and the served flag must both hold: the setting supplies the port, the flag says
  // that something answers on it.
  if (cfg.EnableClusterWideVirtualEnvironment && served.ClusterWide) {
    out.push_back(
        Service(Heartbeat::VIRTUALENV_CLUSTER_WIDE, cfg.ClusterWideVirtualEnvironmentPort));
  }
  if (cfg.KafkaEnabled) {
    auto port_override = envvars::TryVellumtideDiscoveryKafkaPortOverride();
    if (!port_override.ok()) return port_override.error();
    // An override of 0 means none: with a server port of 9092, 0 advertises 9092 and 19092
    // advertises 19092.
    int64_t port = *port_override != 0 ? *port_override : cfg.KafkaServerConfig.ServerPort;
    servicediscoverypb::Heartbeat_Service k = Service(Heartbeat::KAFKA, port);
    k.set_host_override(envvars::VellumtideDiscoveryKafkaHostnameOverride());
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<servicediscoverypb::Tags> HeartbeatTagsFromConfig(const AgentAppConfig& cfg) {
  std::vector<servicediscoverypb::Tags> sets;
  const std::string key = "proxy-role";
  // The full proxy role stands for both narrower ones, so proxy together with proxy-consume yields
  // the single tag proxy-role:proxy-all.
  if (cfg.HasRole(kRoleProxy)) {
    sets.push_back(TagSet(core::Sprintf("%s:%s", key, "proxy-all")));
  } else {
    if (cfg.HasRole(kRoleProxyConsume))
      sets.push_back(TagSet(core::Sprintf("%s:%s", key, "proxy-consume")));
    if (cfg.HasRole(kRoleProxyProduce))
      sets.push_back(TagSet(core::Sprintf("%s:%s", key, "proxy-produce")));
  }
  if (cfg.HasRole(kRoleJobs)) sets.push_back(TagSet(core::Sprintf("%s:true", "role-jobs")));
  if (cfg.HasRole(kRolePipelines)) sets.push_back(TagSet("role-pipelines:true"));
  // The group tag joins the role sets already built and never forms a set of its own. With no role
  // tags the result stays empty even when a group is set.
  if (cfg.AgentGroup) {
    for (auto& s : sets) s.add_tag(cfg.AgentGroup->AsTag());
  }
  return sets;
}

servicediscoverypb::Version AgentVersion() {
  servicediscoverypb::Version v;
  v.set_released_version(build::StampedVersion());
  v.set_git_commit_sha1(build::VcsRevision());
  v.set_release_constant(kReleaseConstant);
  return v;
}

std::function<servicediscoverypb::Heartbeat()> NewHeartbeatLoader(HeartbeatSources src) {
  // Copies of the returned function share this one object, so they also share the callbacks and
  // whatever state those hold.
  auto s = std::make_shared<HeartbeatSources>(std::move(src));
  return [s] {
    servicediscoverypb::Heartbeat hb;
    std::string zone = s->Zone ? s->Zone() : "";
    servicediscoverypb::Stats stats;
    if (s->CPU) {
      auto avg = s->CPU->GetAvg();
      stats.set_cpu_usage_percentage(avg.OperatingSystem);
      stats.set_cpu_usage_percentage_go_runtime(avg.RuntimeMetrics);
    }
    // Taking the snapshot moves the reference for the next deltas, so it must be called once per
    // heartbeat; a second call would swallow part of the traffic. Without the callback the field
    // stays absent.
    if (s->Connections) *hb.mutable_connections_stats() = s->Connections();
    if (s->JobRunners) *hb.mutable_job_runner_stats() = s->JobRunners();
    // One CPU is reported when no source is given.
    int64_t vcpu = s->NumVCPU ? s->NumVCPU() : 1;
    hb.set_id(s->AgentID);
    hb.set_host(s->Host);
    hb.set_availability_zone(zone);
    hb.set_num_vcpus(static_cast<uint64_t>(vcpu));
    for (const auto& svc : s->Services) *hb.add_services() = svc;
    *hb.mutable_version() = AgentVersion();
    *hb.mutable_stats() = stats;
    for (const auto& t : s->Tags) *hb.add_tags() = t;
    return hb;
  };
}

// The host is taken by value because the coroutine may be suspended after the caller's own string
// is gone.
core::Task<core::Error> CheckStatusWithHost(core::Context ctx, std::string host, int64_t port) {
  auto p = core::WithTimeout(ctx, std::chrono::seconds(5), core::SystemClock());
  core::Context budget = p.first;
  auto cancel = p.second;
  std::string addr = core::Sprintf("%s:%d", host, port);
  std::string url = core::Sprintf("http://%s/v1/status", addr);
  // One client serves all probes, created on the first call.
  static std::shared_ptr<xhttp::Client> client = xhttp::NewDefaultClient();
  auto resp = co_await client->Get(budget, url);
  // Cancelling before the result is examined releases the timeout on the success path and on both
  // error paths.
  cancel();
  if (!resp.ok()) co_return core::Errorf("failed to reach self at %s: %w", addr, resp.error());
  if (resp->status != 200) {
    co_return core::Errorf("failed to get a 200 at %s, got %d instead", addr, resp->status);
  }
  co_return core::Error();
}

core::Task<core::Error> IsAbleToReachItself(core::Context ctx, instrumentation::Scope scope,
                                            std::string host, int64_t port, core::Clock* clock) {
  // A caller can pass its own clock to control the pause between attempts; the request budget
  // still runs on the system clock.
  core::Clock& clk = clock ? *clock : core::SystemClock();
  core::Error last;
  // If each attempt uses its full 5 s and is followed by the 1 s pause, the ten attempts take
  // about 60 s.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    // Checked before each request, so a shutdown that begins during the pause ends the loop
    // without reporting a failed start.
    if (ctx.Err()) co_return core::Error();
    last = co_await CheckStatusWithHost(ctx, host, port);
    if (!last) {
      scope.Logger().Info(ctx, "successfully reached the agent http server, continuing startup");
      co_return core::Error();
    }
    scope.Logger().Info(ctx, "failed to reach itself, retrying later", "attempt",
                        static_cast<int64_t>(attempt), logging::Error(last));
    co_await core::Sleep(ctx, std::chrono::seconds(1), clk);
  }
  co_return core::Errorf(
      "failed to reach itself after 10 attempts. This usually means that the Agent is reporting "
      "an IP address / hostname / port to the service discovery system that is not correct or "
      "reachable. The agent is currently configured to advertise itself with hostname: %s and "
      "port: %d. If that is not correct, use $VELLUMTIDE_DISCOVERY_HOSTNAME_OVERRIDE to override "
      "the hostname and $VELLUMTIDE_HTTP_PORT / -httpPort to override the port. %w",
      host, port, last);
}

}  // namespace vt::agent
