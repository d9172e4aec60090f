#include "pkg/cloudmetadata/availability_zone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "absl/strings/ascii.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/xhttp/client.h"

namespace vt::cloudmetadata {
namespace {

using core::Error;
using core::Errorf;
using core::Task;

std::mutex g_endpoints_mu;
Endpoints g_endpoints;

// Answers of metadata services are small; anything bigger is refused.
constexpr int64_t kMaxBody = 1 << 20;

// The start of an answer, as failures quote it: they are logged (and forwarded) on every retry,
// so whatever answered on the metadata address must not fill them.
std::string Excerpt(std::string_view answer) { return std::string(answer.substr(0, 256)); }

std::shared_ptr<xhttp::Client> PlainClient() {
  static auto client = xhttp::NewDefaultClient();
  return client;
}

std::string JSONStringMember(const boost::json::value& v, const char* key) {
  if (!v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return "";
  return std::string(m->as_string());
}

struct Fetched {
  int status = 0;
  std::string body;
};

// GET with headers; errors are the three kinds the probes name (sending, reading, none).
Task<core::Result<Fetched>> Get(core::Context ctx, std::shared_ptr<xhttp::Client> client,
                                std::string url, std::vector<std::pair<std::string, std::string>> h,
                                const char* send_err, const char* read_err) {
  xhttp::Request req;
  req.method = "GET";
  req.url = url;
  req.max_response_bytes = kMaxBody;
  for (auto& kv : h) req.header.Set(kv.first, kv.second);
  auto resp = co_await client->Do(ctx, std::move(req));
  if (!resp.ok()) co_return Errorf(send_err, resp.error());
  if (resp->body_error) co_return Errorf(read_err, resp->body_error);
  co_return Fetched{resp->status, std::move(resp->body)};
}

Task<core::Result<std::string>> ProbeECS(core::Context ctx) {
  std::string uri = envvars::Get("ECS_CONTAINER_METADATA_URI_V4");
  if (uri.empty()) {
    co_return Errorf("missing metadata uri in environment (%s), likely not running in ECS",
                     "ECS_CONTAINER_METADATA_URI_V4");
  }
  std::vector<std::pair<std::string, std::string>> no_headers;
  auto r = co_await Get(ctx, PlainClient(), uri + "/task", no_headers,
                        "error fetching self availability zone in AWS ECS: %w",
                        "error reading self availability zone in AWS ECS from response body: %w");
  if (!r.ok()) co_return r.error();
  if (r->status != 200) co_return Errorf("error getting availablity zone: %s", Excerpt(r->body));
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (ec) co_return Errorf("could not unmarshal into task metadata: %w", Error(ec.message()));
  std::string zone = JSONStringMember(v, "AvailabilityZone");
  if (zone.empty()) co_return Error("got an empty availability zone from AWS ECS metadata");
  if (Error e = ValidateAZ(zone)) {
    co_return Errorf("error validating availability zone from AWS ECS metadata: %s: %w",
                     Excerpt(zone), e);
  }
  co_return zone;
}

Task<core::Result<std::string>> ProbeEC2(core::Context ctx) {
  const std::string base = CurrentEndpoints().instance_metadata;
  // Instance metadata v2: a session token first, then the path with the token.
  xhttp::Request token_req;
  token_req.method = "PUT";
  token_req.url = base + "/latest/api/token";
  token_req.header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "21600");
  token_req.max_response_bytes = kMaxBody;
  auto token = co_await PlainClient()->Do(ctx, std::move(token_req));
  std::vector<std::pair<std::string, std::string>> headers;
  if (token.ok() && token->status == 200 && !token->body.empty()) {
    headers.emplace_back("X-Aws-Ec2-Metadata-Token", token->body);
  } else if (!token.ok() && ctx.IsDone()) {
    co_return Errorf("error getting metadata: %w", token.error());
  }
  auto r = co_await Get(ctx, PlainClient(), base + "/latest/meta-data/placement/availability-zone",
                        headers, "error getting metadata: %w",
                        "error reading availability zone contents: %w");
  if (!r.ok()) co_return r.error();
  if (r->status != 200) {
    co_return Errorf("error getting metadata: %w",
                     Errorf("status %d: %s", r->status, Excerpt(r->body)));
  }
  if (r->body.empty()) co_return Error("got empty availability zone from EC2 metadata");
  if (Error e = ValidateAZ(r->body)) {
    co_return Errorf("error validating availability zone from EC2 metadata: %s: %w",
                     Excerpt(r->body), e);
  }
  co_return r->body;
}

Task<core::Result<std::string>> ProbeGCP(core::Context parent) {
  auto ctx_pair = core::WithTimeout(parent, std::chrono::seconds(1));
  core::Context ctx = ctx_pair.first;
  auto cancel = ctx_pair.second;
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Metadata-Flavor", "Google");
  auto r = co_await Get(ctx, PlainClient(),
                        CurrentEndpoints().instance_metadata + "/computeMetadata/v1/instance/zone",
                        headers, "error fetching self availability zone in GCP: %w",
                        "error reading self availability zone in GCP from response body: %w");
  cancel();
  if (!r.ok()) co_return r.error();
  if (r->status != 200) co_return Errorf("error getting availablity zone: %s", Excerpt(r->body));
  if (r->body.empty()) co_return Error("got empty availability zone from GCP metadata");
  std::string zone = r->body;
  if (zone.rfind("projects", 0) == 0) zone = zone.substr(zone.rfind('/') + 1);
  if (Error e = ValidateAZ(zone)) {
    co_return Errorf("error validating availability zone from GCP metadata: %s: %w", Excerpt(zone),
                     e);
  }
  co_return zone;
}

Task<core::Result<std::string>> ProbeAzure(core::Context parent) {
  auto ctx_pair = core::WithTimeout(parent, std::chrono::seconds(1));
  core::Context ctx = ctx_pair.first;
  auto cancel = ctx_pair.second;
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Metadata", "true");
  auto r = co_await Get(
      ctx, PlainClient(),
      CurrentEndpoints().instance_metadata + "/metadata/instance/compute?api-version=2021-02-01",
      headers, "error fetching self availability zone in Azure: %w",
      "error reading self availability zone in Azure from response body: %w");
  cancel();
  if (!r.ok()) co_return r.error();
  if (r->status != 200) co_return Errorf("error getting availablity zone: %s", Excerpt(r->body));
  boost::system::error_code ec;
  auto v = boost::json::parse(r->body, ec);
  if (ec) {
    co_return Errorf("error JSON unmarshaling instance metadata in Azure: %w", Error(ec.message()));
  }
  std::string zone = JSONStringMember(v, "zone");
  if (zone.empty()) co_return Error("got empty availability zone from Azure metadata");
  if (Error e = ValidateAZ(zone)) {
    co_return Errorf("error validating availability zone from Azure metadata: %s: %w",
                     Excerpt(zone), e);
  }
  co_return zone;
}

std::string PathEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0 && out.size() < kMaxBody) out.append(buf, n);
  ::close(fd);
  return out;
}

Task<core::Result<std::string>> ProbeK8s(core::Context ctx) {
  std::string pod = envvars::Get("POD_NAME"), ns = envvars::Get("POD_NAMESPACE");
  if (pod.empty() || ns.empty()) {
    co_return Error(
        "likely not running in a k8s cluster (missing POD_NAME or POD_NAMESPACE environment "
        "variable");
  }
  const Endpoints& ep = CurrentEndpoints();
  std::string api = ep.kubernetes_api;
  if (api.empty()) {
    std::string host = envvars::Get("KUBERNETES_SERVICE_HOST");
    std::string port = envvars::Get("KUBERNETES_SERVICE_PORT");
    if (host.empty() || port.empty()) {
      co_return Errorf("failed to build k8s config: %w",
                       Error("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                             "KUBERNETES_SERVICE_PORT must be defined"));
    }
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    api = "https://" + host + ":" + port;
  }
  std::string token = std::string(
      absl::StripAsciiWhitespace(ReadSmallFile(ep.kubernetes_service_account + "/token")));
  std::shared_ptr<xhttp::Client> client;
  if (api.rfind("https://", 0) == 0) {
    xhttp::TLSClientConfig tls;
    tls.ca_file = ep.kubernetes_service_account + "/ca.crt";
    client = std::make_shared<xhttp::Client>(xhttp::NewDefaultTransport(tls));
  } else {
    client = PlainClient();
  }
  std::vector<std::pair<std::string, std::string>> auth;
  if (!token.empty()) auth.emplace_back("Authorization", "Bearer " + token);

  // The version query retries: 100 ms, then 1.5 times longer. The attempts and the waits stay
  // inside the probe's context, so an API server that never answers costs this source its own
  // budget, not ten times it, and shutdown is not held up.
  core::Error last;
  boost::json::value version;
  core::Duration wait = ep.kubernetes_first_backoff;
  std::mt19937_64 rng(std::random_device{}());
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) {
      std::uniform_real_distribution<double> jitter(0, 0.1);
      auto d = std::chrono::duration_cast<core::Duration>(wait * (1 + jitter(rng)));
      core::Error slept = co_await core::Sleep(ctx, d);
      if (slept) break;
      wait = std::chrono::duration_cast<core::Duration>(wait * 1.5);
    }
    auto r = co_await Get(ctx, client, api + "/version", auth, "%w", "%w");
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    if (r->status != 200) {
      last = Errorf("the server returned status %d", r->status);
      continue;
    }
    boost::system::error_code ec;
    version = boost::json::parse(r->body, ec);
    if (ec) {
      last = Error(ec.message());
      continue;
    }
    last = Error();
    break;
  }
  if (last) co_return Errorf("failed to query k8s api: %w", last);
  logging::NewDefaultContextLogger().Info(ctx, "running in kubernetes cluster", "version",
                                          core::Sprintf("%s.%s", JSONStringMember(version, "major"),
                                                        JSONStringMember(version, "minor")));

  auto pr = co_await Get(
      ctx, client, api + "/api/v1/namespaces/" + PathEscape(ns) + "/pods/" + PathEscape(pod), auth,
      "unable to get pod information: %w", "unable to get pod information: %w");
  if (!pr.ok()) co_return pr.error();
  if (pr->status != 200) {
    co_return Errorf("unable to get pod information: %w", Errorf("status %d", pr->status));
  }
  boost::system::error_code ec;
  auto podv = boost::json::parse(pr->body, ec);
  std::string node;
  if (!ec && podv.is_object()) {
    if (const auto* spec = podv.as_object().if_contains("spec"))
      node = JSONStringMember(*spec, "nodeName");
  }
  if (node.empty()) {
    co_return Errorf("unable to get node information: %w", Error("pod has no node name"));
  }
  auto nr =
      co_await Get(ctx, client, api + "/api/v1/nodes/" + PathEscape(node), auth,
                   "unable to get node information: %w", "unable to get node information: %w");
  if (!nr.ok()) co_return nr.error();
  if (nr->status != 200) {
    co_return Errorf("unable to get node information: %w", Errorf("status %d", nr->status));
  }
  auto nodev = boost::json::parse(nr->body, ec);
  std::string zone;
  if (!ec && nodev.is_object()) {
    if (const auto* meta = nodev.as_object().if_contains("metadata"); meta && meta->is_object()) {
      if (const auto* labels = meta->as_object().if_contains("labels")) {
        zone = JSONStringMember(*labels, "topology.kubernetes.io/zone");
      }
    }
  }
  if (zone.empty()) co_return Error("did not find label on node");
  logging::NewDefaultContextLogger().Info(
      ctx, core::Sprintf("found this zone on the node labels: %s", zone));
  co_return zone;
}

using Probe = Task<core::Result<std::string>> (*)(core::Context);

}  // namespace

void SetEndpointsForTesting(Endpoints e) {
  std::lock_guard lock(g_endpoints_mu);
  g_endpoints = std::move(e);
}

const Endpoints& CurrentEndpoints() {
  std::lock_guard lock(g_endpoints_mu);
  return g_endpoints;
}

Error ValidateAZ(const std::string& zone) {
  if (zone.size() >= 128) {
    return Errorf("AZ name length must be < %d, but is %d", 128, zone.size());
  }
  bool ok = !zone.empty();
  for (char c : zone) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-')) ok = false;
  }
  if (!ok) return Errorf("invalid AZ name not matching standard cloud naming: %s", zone);
  return {};
}

Task<std::pair<std::string, Error>> AvailabilityZone(core::Context ctx, logging::Logger logger) {
  std::string env = envvars::Get("VELLUMTIDE_AVAILABILITY_ZONE");
  if (!env.empty()) {
    logger.Info(ctx, "detected availability zone from environment variables", "availability_zone",
                env);
    co_return std::make_pair(env, Error());
  }
  std::vector<std::pair<const char*, Probe>> sources;
  sources.emplace_back("awsECS", &ProbeECS);
  sources.emplace_back("awsEC2", &ProbeEC2);
  sources.emplace_back("gcp", &ProbeGCP);
  sources.emplace_back("azure", &ProbeAzure);
  sources.emplace_back("k8s", &ProbeK8s);
  // No fixed order: callers must not depend on one.
  static thread_local std::mt19937 rng(std::random_device{}());
  std::shuffle(sources.begin(), sources.end(), rng);
  std::vector<Error> errs;
  for (auto& source : sources) {
    auto& name = source.first;
    auto& probe = source.second;
    if (ctx.IsDone()) {
      errs.push_back(Errorf("%s Err: %w", name, ctx.Err()));
      continue;
    }
    auto pctx_pair = core::WithTimeout(ctx, std::chrono::seconds(5));
    core::Context pctx = pctx_pair.first;
    auto cancel = pctx_pair.second;
    auto r = co_await probe(pctx);
    cancel();
    if (r.ok()) co_return std::make_pair(*r, Error());
    errs.push_back(Errorf("%sErr: %w", name, r.error()));
  }
  co_return std::make_pair(std::string(UnknownAvailabilityZone), Error::Join(errs));
}

namespace {

Task<void> RetryZone(core::Context shutdown, logging::Logger logger,
                     std::shared_ptr<std::atomic<std::shared_ptr<const std::string>>> cell) {
  while (!shutdown.IsDone()) {
    auto zone_err = co_await AvailabilityZone(shutdown, logger);
    auto& zone = zone_err.first;
    auto& err = zone_err.second;
    if (!err) {
      logger.Info(shutdown, "availability zone determined", "availability_zone", zone);
      cell->store(std::make_shared<const std::string>(zone));
      co_return;
    }
    logger.Error(shutdown, "failed to determine availability zone", logging::Error(err));
    co_await core::Sleep(core::Context(), std::chrono::seconds(10));
  }
}

}  // namespace

Task<ZoneLoader> NewAvailabilityZoneLoader(core::Context shutdown, logging::Logger logger) {
  auto ctx_pair = core::WithTimeout(shutdown, std::chrono::seconds(2));
  core::Context ctx = ctx_pair.first;
  auto cancel = ctx_pair.second;
  auto zone_err = co_await AvailabilityZone(ctx, logger);
  auto& zone = zone_err.first;
  auto& err = zone_err.second;
  cancel();
  if (!err) {
    logger.Info(shutdown, "availability zone determined", "availability_zone", zone);
    co_return ZoneLoader([zone = zone] { return zone; });
  }
  auto cell = std::make_shared<std::atomic<std::shared_ptr<const std::string>>>(
      std::make_shared<const std::string>(UnknownAvailabilityZone));
  core::Spawn(RetryZone(shutdown, logger, cell));
  co_return ZoneLoader([cell] { return *cell->load(); });
}

namespace {

Task<std::pair<std::string, Error>> ResolveUntil(core::Context ctx, logging::Logger logger) {
  logger.Info(ctx, "going to try to resolve availability zone before timeout");
  Error last = ctx.Err();
  while (!ctx.IsDone()) {
    logger.Info(ctx, "try to resolve availability zone once");
    auto zone_err = co_await AvailabilityZone(ctx, logger);
    auto& zone = zone_err.first;
    auto& err = zone_err.second;
    if (!err) {
      logger.Info(ctx, "availability zone determined", "availability_zone", zone);
      co_return std::make_pair(zone, Error());
    }
    last = err;
    co_await core::Sleep(core::Context(), std::chrono::seconds(5));
  }
  co_return std::make_pair(std::string(), Errorf("failed to resolve availability zone: %w", last));
}

std::atomic<bool> g_signalled{false};
void OnSignal(int) { g_signalled = true; }

}  // namespace

int RunDiscoverAZ(const logging::Logger& logger, const std::string& output_file,
                  core::Duration timeout) {
  auto sig_ctx_pair = core::WithCancel(core::Context());
  core::Context sig_ctx = sig_ctx_pair.first;
  auto sig_cancel = sig_ctx_pair.second;
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::atomic<bool> done{false};
  std::thread watcher([&done, c = sig_cancel] {
    while (!done) {
      if (g_signalled) {
        c();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto ctx_pair = core::WithTimeout(sig_ctx, timeout);
  core::Context ctx = ctx_pair.first;
  auto cancel = ctx_pair.second;
  auto [zone, err] = core::RunSync(ResolveUntil(ctx, logger));
  done = true;
  watcher.join();
  if (err) envvars::Fatal(core::Sprintf("failed to resolve az: %v", err));
  if (!output_file.empty()) {
    int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, zone.data(), zone.size()) == static_cast<ssize_t>(zone.size());
    int write_errno = errno;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      envvars::Fatal(core::Sprintf("failed to write az to output file: %v",
                                   core::Error(std::strerror(write_errno))));
    }
  }
  return 0;
}

}  // namespace vt::cloudmetadata
