#include "services/agent/agent/heartbeat.h"

#include <cstdlib>

#include "pkg/build/build_info.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/logger.h"
#include "pkg/xflags/env_util.h"
#include "pkg/xhttp/client.h"

namespace vt::agent {
namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

servicediscoverypb::Tags TagSet(const std::string& tag) {
  servicediscoverypb::Tags t;
  t.add_tag(tag);
  return t;
}

}  // namespace

std::string DiscoveryHost(const AgentAppConfig& cfg) {
  std::string o = Trim(xflags::Getenv("VELLUMTIDE_DISCOVERY_HOSTNAME_OVERRIDE"));
  return o.empty() ? cfg.AdvertiseHostname : o;
}

core::Result<std::vector<servicediscoverypb::Heartbeat_Service>> GenerateHeartbeatServices(
    const AgentAppConfig& cfg) {
  std::vector<servicediscoverypb::Heartbeat_Service> out;
  if (!cfg.HasProxyRole()) return out;
  servicediscoverypb::Heartbeat_Service zone;
  zone.set_protocol(servicediscoverypb::Heartbeat::VIRTUALENV_ZONE_LOCAL);
  zone.set_port(static_cast<uint64_t>(cfg.InternalPort));
  out.push_back(zone);
  if (cfg.EnableClusterWideVirtualEnvironment) {
    servicediscoverypb::Heartbeat_Service cw;
    cw.set_protocol(servicediscoverypb::Heartbeat::VIRTUALENV_CLUSTER_WIDE);
    cw.set_port(static_cast<uint64_t>(cfg.ClusterWideVirtualEnvironmentPort));
    out.push_back(cw);
  }
  if (cfg.KafkaEnabled) {
    int64_t port = cfg.KafkaServerConfig.ServerPort;
    std::string raw = xflags::Getenv("VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE");
    if (!raw.empty()) {
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(raw.c_str(), &end, 10);
      if (errno != 0 || end == raw.c_str() || *end != '\0' || v > 2147483647LL ||
          v < -2147483648LL) {
        return core::Errorf("invalid VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE %q", raw);
      }
      if (v != 0) port = v;
    }
    servicediscoverypb::Heartbeat_Service k;
    k.set_protocol(servicediscoverypb::Heartbeat::KAFKA);
    k.set_port(static_cast<uint64_t>(port));
    k.set_host_override(Trim(xflags::Getenv("VELLUMTIDE_DISCOVERY_KAFKA_HOSTNAME_OVERRIDE")));
    out.push_back(k);
  }
  return out;
}

std::vector<servicediscoverypb::Tags> HeartbeatTagsFromConfig(const AgentAppConfig& cfg) {
  std::vector<servicediscoverypb::Tags> sets;
  const std::string key = "proxy-role";
  if (cfg.HasRole(kRoleProxy)) {
    sets.push_back(TagSet(core::Sprintf("%s:%s", key, "proxy-all")));
  } else {
    if (cfg.HasRole(kRoleProxyConsume)) sets.push_back(TagSet(core::Sprintf("%s:%s", key, "proxy-consume")));
    if (cfg.HasRole(kRoleProxyProduce)) sets.push_back(TagSet(core::Sprintf("%s:%s", key, "proxy-produce")));
  }
  if (cfg.HasRole(kRoleJobs)) sets.push_back(TagSet(core::Sprintf("%s:true", "role-jobs")));
  if (cfg.HasRole(kRolePipelines)) sets.push_back(TagSet("role-pipelines:true"));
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
    if (s->Connections) *hb.mutable_connections_stats() = s->Connections();
    if (s->JobRunners) *hb.mutable_job_runner_stats() = s->JobRunners();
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

core::Task<core::Error> CheckStatusWithHost(core::Context ctx, std::string host, int64_t port) {
  auto p = core::WithTimeout(ctx, std::chrono::seconds(5), core::SystemClock());
  core::Context budget = p.first;
  auto cancel = p.second;
  std::string addr = core::Sprintf("%s:%d", host, port);
  std::string url = core::Sprintf("http://%s/v1/status", addr);
  static std::shared_ptr<xhttp::Client> client = xhttp::NewDefaultClient();
  auto resp = co_await client->Get(budget, url);
  cancel();
  if (!resp.ok()) co_return core::Errorf("failed to reach self at %s: %w", addr, resp.error());
  if (resp->status != 200) {
    co_return core::Errorf("failed to get a 200 at %s, got %d instead", addr, resp->status);
  }
  co_return core::Error();
}

core::Task<core::Error> IsAbleToReachItself(core::Context ctx, instrumentation::Scope scope,
                                            std::string host, int64_t port, core::Clock* clock) {
  core::Clock& clk = clock ? *clock : core::SystemClock();
  core::Error last;
  for (int attempt = 1; attempt <= 10; ++attempt) {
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
