/*
 * Routes calls to actors wherever they are activated and serves those placed on this server. A
 * call takes a version stamp from the registry, gets the actor's references from the activation
 * cache, picks among them by replication strategy and goes to the in-process activations or
 * through the remote client, retrying on references not yet tried. The serving side checks server
 * ID, server version and stamp against heartbeatState_, which a background loop renews about once
 * a second. That loop also runs the shutdown: close signals it, waits for closedCh_ and then
 * closes the actors.
 */
#include "ivro/virtual/environment.h"

#include <arpa/inet.h>
#include <google/protobuf/message.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/json.hpp>
#include <map>

#include "pkg/futures/future_async.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xnet/ip.h"

namespace vt::ivro::virtual_ {

// Allocated once and never freed, so the reference stays valid even for calls made while the
// process is exiting.
const core::Error& ErrEnvironmentClosed() {
  static const core::Error* err = new core::Error("environment is closed");
  return *err;
}

namespace {

constexpr core::Duration kHeartbeatEvery = std::chrono::seconds(1);
constexpr core::Duration kActorLogEvery = std::chrono::seconds(300);
// One deadline shared by the ping and the registry call of a heartbeat. It is longer than
// kHeartbeatEvery, yet background beats do not overlap, because the loop awaits each one.
constexpr core::Duration kHeartbeatTimeout = std::chrono::seconds(5);
constexpr core::Duration kHeartbeatLogEvery = std::chrono::seconds(10);
constexpr int64_t kHeartbeatLogThresholdMiB = 256;
constexpr const char* kDNSServerID = "DNS_SERVER_ID";

class NoopClient final : public RemoteClient {
 public:
  core::Task<core::Result<std::shared_ptr<ReadCloser>>> InvokeActorRemote(
      core::Context, int64_t, types::ActorReference reference, std::string, std::string,
      types::CreateIfNotExist) override {
    co_return core::Error("noopClient: tried to invoke actor(" + reference.Virtual.ActorID +
                          ") remotely using noop client. Instantiate Environment with a real "
                          "client instead");
  }
};

// Answers "ping", "STARTUP" and "SHUTDOWN" with nothing; the registry heartbeat goes through it.
class heartbeatActor final : public ActorBytes {
 public:
  heartbeatActor() {
    auto made = core::WithCancelCause(core::Context::Background());
    ctx_ = made.first;
    cancel_ = made.second;
  }
  core::Task<core::Result<std::string>> Invoke(core::Context, std::string op,
                                               std::string) override {
    if (op == "ping" || op == kOperationStartup || op == kOperationShutdown) {
      co_return std::string();
    }
    co_return core::Error("unhandled operation: " + op);
  }
  core::Task<core::Error> Close(core::Context ctx) override {
    logging::NewDefaultContextLogger().Info(ctx, "closing heartbeat actor");
    cancel_(core::Error("closed"));
    co_return core::Error();
  }
  int64_t MemoryUsageBytes() override { return 0; }

 private:
  core::Context ctx_ = core::Context::Background();
  core::CancelCauseFunc cancel_;
};

// Lets the activations create the heartbeat actor like any other, so that a ping takes the same
// path as a real call. The reference and the instantiate payload are ignored.
class heartbeatActorModule final : public Module {
 public:
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  core::Task<core::Result<std::shared_ptr<Actor>>> Instantiate(core::Context ctx,
                                                               types::ActorReferenceVirtual,
                                                               std::string) override {
    logging::NewDefaultContextLogger().Info(ctx, "starting heartbeat actor");
    co_return std::shared_ptr<Actor>(std::make_shared<heartbeatActor>());
  }
};

// Picks out the one actor whose calls may carry a stamp of zero or less. Namespace, module and
// actor ID must all match; the generation is not compared.
bool isHeartbeatReference(const types::ActorReferenceVirtual& r) {
  return r.Namespace == kHeartbeatNamespace && r.ModuleID == kHeartbeatModule &&
         r.ActorID == kHeartbeatActorID;
}

// Environments of this process by address.
struct LocalRouter {
  std::shared_mutex mu;
  // Weak, so the map keeps no environment alive. An entry can outlive its environment and then
  // locks to null.
  std::map<std::string, std::weak_ptr<Environment>> envs;
};
LocalRouter& localEnvironmentsRouter() {
  static LocalRouter* r = new LocalRouter();
  return *r;
}

// The host's first address that is neither loopback nor link-local and has an IPv4 form.
core::Result<std::string> SelfIPv4() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::Error("could not discovery self IPV4");
  std::string found;
  for (struct ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (it->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      // Of the IPv6 addresses only the mapped form ::ffff:a.b.c.d holds an IPv4 value. It sits in
      // the last four of the sixteen bytes, hence the offset 12.
      if (!IN6_IS_ADDR_V4MAPPED(&a6)) continue;
      std::memcpy(&v4, a6.s6_addr + 12, 4);
    } else {
      continue;
    }
    uint32_t host = ntohl(v4.s_addr);
    bool loopback = (host >> 24) == 127;
    bool link_local = (host >> 16) == 0xA9FE;  // 169.254.0.0/16
    if (loopback || link_local) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  if (found.empty()) return core::Error("could not discovery self IPV4");
  return found;
}

// Whether two "host:port" addresses name one server: equal, or the same port on loopback hosts.
bool SameServerAddress(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const size_t ca = a.rfind(':');
  const size_t cb = b.rfind(':');
  if (ca == std::string_view::npos || cb == std::string_view::npos) return false;
  if (a.substr(ca + 1) != b.substr(cb + 1)) return false;
  return xnet::IsLoopbackHost(a.substr(0, ca)) && xnet::IsLoopbackHost(b.substr(0, cb));
}

// Keeps the cause and its kind under the longer message, so callers can still tell errors apart by
// kind after several layers. An empty cause yields a plain error rather than success.
core::Error Wrap(const std::string& prefix, const core::Error& cause) {
  if (!cause) return core::Error(prefix + "%!w(<nil>)");
  return core::Error::Wrap(prefix + cause.message(), cause, cause.kind());
}

// Closing the stream also ends the context of the attempt that made it.
class ctxReaderCloser final : public ReadCloser {
 public:
  ctxReaderCloser(std::shared_ptr<ReadCloser> r, core::CancelFunc cancel)
      : r_(std::move(r)), cancel_(std::move(cancel)) {}
  ~ctxReaderCloser() override { Close(); }
  core::Task<core::Result<size_t>> Read(core::Context ctx, char* p, size_t len) override {
    co_return co_await r_->Read(std::move(ctx), p, len);
  }
  void Close() override {
    // Close often runs twice, once from the caller and once from the destructor; the flag makes
    // the second run do nothing. It is a plain bool, so closing from two threads at once is not
    // covered.
    if (closed_) return;
    closed_ = true;
    r_->Close();
    if (cancel_) cancel_();
  }

 private:
  std::shared_ptr<ReadCloser> r_;
  core::CancelFunc cancel_;
  bool closed_ = false;
};

std::string DurationText(core::Duration d) { return core::FormatDuration(d); }

}  // namespace

std::shared_ptr<RemoteClient> NewNoopClient() { return std::make_shared<NoopClient>(); }

core::Error DiscoveryOptions::Validate() const {
  if (DiscoveryType != kDiscoveryTypeRemote && DiscoveryType != kDiscoveryTypeLocalhost &&
      DiscoveryType != kDiscoveryTypeConstant) {
    return core::Error("unknown discovery type: " + DiscoveryType, core::Kind::kInvalidArgument);
  }
  if (Port == 0 && DiscoveryType != kDiscoveryTypeLocalhost) {
    return core::Error("port cannot be zero", core::Kind::kInvalidArgument);
  }
  // Hostname must be set exactly when the type is constant. For the other types New finds the host
  // itself, so a given hostname is refused rather than silently ignored.
  if (DiscoveryType == kDiscoveryTypeConstant) {
    if (Hostname.empty()) {
      return core::Error("hostname cannot be empty when discovery type is constant",
                         core::Kind::kInvalidArgument);
    }
  } else if (!Hostname.empty()) {
    return core::Error(
        "hostname should be empty when discovery type is not constant, but was: " + Hostname,
        core::Kind::kInvalidArgument);
  }
  return {};
}

core::Error EnvironmentOptions::Validate() const {
  if (core::Error err = Discovery.Validate())
    return Wrap("error validating discovery options: ", err);
  if (GCActorsAfterDurationWithNoInvocations < core::Duration::zero()) {
    return core::Error("GCActorsAfterDurationWithNoInvocations must be >= 0",
                       core::Kind::kInvalidArgument);
  }
  return {};
}

// Expects the defaults of New to be in place: the random seed is read from opts_.Clock, which must
// not be null here. A null client becomes the noop client, so client_ can be called without a
// check.
Environment::Environment(std::string server_id, std::shared_ptr<registry::Registry> registry,
                         std::shared_ptr<RemoteClient> client, EnvironmentOptions opts,
                         logging::Logger base)
    : server_id_(std::move(server_id)),
      registry_(std::move(registry)),
      client_(client ? std::move(client) : NewNoopClient()),
      opts_(std::move(opts)),
      base_(std::move(base)),
      rand_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      opts_.Clock->WallNow().time_since_epoch())
                                      .count())) {}

Environment::~Environment() = default;

core::Task<core::Result<std::shared_ptr<Environment>>> Environment::New(
    core::Context ctx, std::string server_id, std::shared_ptr<registry::Registry> registry,
    std::shared_ptr<RemoteClient> client, EnvironmentOptions opts) {
  // Defaults come before validation. A cache TTL of zero or less selects the default, whereas for
  // the GC duration only zero does; a negative one is left for Validate to reject.
  if (opts.ActivationCacheTTL <= core::Duration::zero()) {
    opts.ActivationCacheTTL = defaultActivationsCacheTTL;
  }
  if (opts.GCActorsAfterDurationWithNoInvocations == core::Duration::zero()) {
    opts.GCActorsAfterDurationWithNoInvocations = DefaultGCActorsAfterDurationWithNoInvocations;
  }
  if (opts.MaxNumShutdownWorkers <= 0) opts.MaxNumShutdownWorkers = runtime::NumVCPU();
  if (opts.Clock == nullptr) opts.Clock = &core::SystemClock();
  if (opts.Executor == nullptr) opts.Executor = &core::Executor::Default();
  if (core::Error err = opts.Validate())
    co_return Wrap("error validating EnvironmentOptions: ", err);

  std::string host;
  if (opts.Discovery.DiscoveryType == kDiscoveryTypeConstant) {
    host = opts.Discovery.Hostname;
  } else if (opts.Discovery.DiscoveryType == kDiscoveryTypeRemote) {
    core::Result<std::string> self = SelfIPv4();
    if (!self.ok()) co_return Wrap("error discovering self IP: ", self.error());
    host = *self;
  } else {
    host = "127.0.0.1";
  }
  const std::string address = host + ":" + std::to_string(opts.Discovery.Port);

  logging::Logger base = opts.Logger ? *opts.Logger : logging::NewDefaultContextLogger();
  base = base.With("server_id", server_id, "address", address);
  std::shared_ptr<Environment> env(
      new Environment(server_id, std::move(registry), std::move(client), opts, base));
  env->address_ = address;
  env->log_ = base.With("sub_service", "environment");

  activationsCacheOptions cache_opts;
  cache_opts.idealCacheStaleness = env->opts_.ActivationCacheTTL;
  cache_opts.disable = env->opts_.DisableActivationCache;
  cache_opts.logger = base;
  cache_opts.clock = env->opts_.Clock;
  cache_opts.executor = env->opts_.Executor;
  env->activationsCache_ = activationsCache::New(env->registry_, cache_opts);
  activationsOptions act_opts;
  act_opts.logger = base;
  act_opts.gcActorsAfter = env->opts_.GCActorsAfterDurationWithNoInvocations;
  act_opts.clock = env->opts_.Clock;
  act_opts.executor = env->opts_.Executor;
  env->activations_ = activations::New(act_opts);

  if (server_id != kDNSServerID) env->log_.Info(ctx, "registering self with address");
  types::NamespacedID heartbeat_module{kHeartbeatNamespace, kHeartbeatModule};
  // Has to precede the first heartbeat, which pings an actor of this module through the ordinary
  // invocation path and would fail without it.
  core::Error registered =
      env->activations_->registerModule(heartbeat_module, std::make_shared<heartbeatActorModule>());
  if (registered) co_return Wrap("error registering heartbeat module: ", registered);

  // Awaited before the environment is handed out, so that the first call normally finds a registry
  // answer in heartbeatState_. If a failure is allowed, the stored state stays as it was and the
  // background loop tries again about a second later.
  core::Error beat = co_await env->Heartbeat();
  if (beat) {
    if (!env->opts_.Discovery.AllowFailedInitialHeartbeat) {
      co_return core::Error::Wrap("failed to perform initial heartbeat: " + beat.message() +
                                      ", failing because AllowedFailedInitialHeartbeat is set to "
                                      "false",
                                  beat);
    }
    env->log_.Error(ctx,
                    "failed to perform initial heartbeat, proceeding because "
                    "AllowFailedInitialHeartbeat is set to true",
                    "error", beat.message());
  }
  env->log_.Info(ctx, "performed initial heartbeat");

  if (env->opts_.Discovery.RegisterWithGlobalRouterMap) {
    LocalRouter& router = localEnvironmentsRouter();
    std::unique_lock lock(router.mu);
    auto it = router.envs.find(address);
    if (it != router.envs.end() && !it->second.expired()) {
      co_return core::Error("tried to register: " + address + " to local environment router twice");
    }
    router.envs[address] = env;
  }
  // Started last, after every step that can fail. The loop holds a shared_ptr to the environment,
  // so dropping the returned pointer does not destroy it; it stays alive at least until a close or
  // a pause ends the loop.
  env->opts_.Executor->Spawn(backgroundLoop(env));
  co_return env;
}

bool Environment::isClosed() const {
  std::shared_lock lock(shutdown_mu_);
  return closed_;
}

// Pings the heartbeat actor through this server's own invocation path and only then reports to the
// registry, so a server that cannot invoke its actors stops renewing itself. A client-only
// environment refuses direct invocations, so it skips the whole step and reports success.
core::Task<core::Error> Environment::Heartbeat() {
  if (opts_.ClientOnlyMode) co_return core::Error();
  std::pair<core::Context, core::CancelFunc> timed =
      core::WithTimeout(core::Context::Background(), kHeartbeatTimeout, *opts_.Clock);
  core::Context ctx = timed.first;
  core::CancelFunc done = timed.second;
  int64_t stamp;
  int64_t server_version;
  {
    // Copied out under a short lock, because invokeActorDirectStream takes heartbeat_mu_ itself
    // and a coroutine may resume on another thread than the one that locked.
    std::shared_lock lock(heartbeat_mu_);
    stamp = heartbeatState_.VersionStamp;
    server_version = heartbeatState_.ServerVersion;
  }
  types::ActorReferenceVirtual ref;
  ref.Namespace = kHeartbeatNamespace;
  ref.ModuleID = kHeartbeatModule;
  ref.ActorID = kHeartbeatActorID;
  ref.Generation = 1;
  types::CreateIfNotExist none;
  core::Result<std::shared_ptr<ReadCloser>> pinged = co_await invokeActorDirectStream(
      ctx, stamp, server_id_, server_version, ref, "ping", "", none);
  if (!pinged.ok()) {
    done();
    co_return Wrap("unable to ping heartbeat actor: ", pinged.error());
  }
  (*pinged)->Close();

  registry::HeartbeatState state;
  state.NumActivatedActors = static_cast<int64_t>(activations_->numActivatedActors());
  state.UsedMemory = activations_->tracker().memUsageBytes();
  state.Address = address_;
  std::vector<actorByMem> bottom = activations_->tracker().bottomNByMemory(100);
  std::vector<actorByMem> top = activations_->tracker().topNByMemory(100);
  for (const auto& a : bottom) {
    // ActorIDs and Measurements are parallel lists: entry i of one belongs to entry i of the
    // other, so both are pushed together.
    state.ActorStates[registry::kMeasurementBottomNMemoryUsage].ActorIDs.push_back(a.id);
    state.ActorStates[registry::kMeasurementBottomNMemoryUsage].Measurements.push_back(
        a.memoryBytes);
  }
  for (const auto& a : top) {
    state.ActorStates[registry::kMeasurementTopNMemoryUsage].ActorIDs.push_back(a.id);
    state.ActorStates[registry::kMeasurementTopNMemoryUsage].Measurements.push_back(a.memoryBytes);
  }
  core::Result<registry::HeartbeatResult> answer = registry_->Heartbeat(ctx, server_id_, state);
  if (!answer.ok()) {
    done();
    co_return Wrap("error heartbeating: ", answer.error());
  }
  // Shortens the list for the log line only; the state sent to the registry was built from up to
  // 100 entries.
  if (top.size() > 10) top.resize(10);
  maybeLogHeartbeatState(ctx, state.NumActivatedActors, state.UsedMemory, top);
  {
    std::unique_lock lock(heartbeat_mu_);
    // While frozen_ is set the registry still hears from this server, but the stored stamp, TTL
    // and version stay put, and invokeActorDirectStream goes on checking against the old ones.
    if (!frozen_) heartbeatState_ = *answer;
  }
  done();
  co_return core::Error();
}

void Environment::maybeLogHeartbeatState(const core::Context& ctx, int64_t num_actors,
                                         int64_t used_memory, const std::vector<actorByMem>& top) {
  {
    std::unique_lock lock(heartbeat_mu_);
    core::TimePoint now = opts_.Clock->Now();
    // Test and update share one exclusive lock, so two concurrent heartbeats cannot both log. The
    // first call always passes; after that, lines are at least ten seconds apart.
    if (loggedHeartbeat_ && now - lastHeartbeatLog_ < kHeartbeatLogEvery) return;
    loggedHeartbeat_ = true;
    lastHeartbeatLog_ = now;
  }
  std::vector<std::string> large;
  for (const auto& a : top) {
    int64_t mib = a.memoryBytes / (1024 * 1024);
    // Strictly above the threshold: an actor of exactly 268435456 bytes, 256 MiB, is left out,
    // while one of 300000000 bytes is listed as 286 MiB, since the division drops the fraction.
    if (a.memoryBytes > kHeartbeatLogThresholdMiB * 1024 * 1024) {
      large.push_back(a.id.String() + "(" + std::to_string(mib) + " MiB)");
    }
  }
  if (large.empty()) {
    log_.Info(ctx, "heartbeat state", "num_actors", num_actors, "used_memory", used_memory);
  } else {
    log_.Info(ctx, "heartbeat state", "num_actors", num_actors, "used_memory", used_memory,
              "logging_threshold_mib", kHeartbeatLogThresholdMiB, "actors",
              logging::Value::Strings(std::move(large)));
  }
}

// Sends heartbeats and logs actors until a close is requested, then sits out the graceful period
// if one was asked for and sets closedCh_, which releases the callers waiting in close.
core::Task<void> Environment::backgroundLoop(std::shared_ptr<Environment> self) {
  core::Clock& clock = *self->opts_.Clock;
  core::TimePoint next_beat = clock.Now() + kHeartbeatEvery;
  core::TimePoint next_log = clock.Now() + kActorLogEvery;
  std::pair<core::Context, core::CancelFunc> stop = core::WithCancel(core::Context::Background());
  core::Context stop_ctx = stop.first;
  // A close request cancels stop_ctx and so ends the sleep early; otherwise the loop would notice
  // it only at the next due time.
  core::Registration on_close = self->closeRequested_.OnSet(stop.second);
  for (;;) {
    core::TimePoint due = std::min(next_beat, next_log);
    core::Duration wait = std::max(core::Duration::zero(), due - clock.Now());
    core::Error stopped = co_await core::Sleep(stop_ctx, wait, clock);
    if (stopped || self->closeRequested_.IsSet()) break;
    core::TimePoint now = clock.Now();
    if (now >= next_log) {
      next_log = now + kActorLogEvery;
      if (!self->opts_.DisableActorsLogging) {
        self->activations_->LogActors(core::Context::Background(), 1000);
      }
    }
    if (now >= next_beat) {
      // Counted from now and not from the missed due time, so late beats are not made up. If a
      // beat starts at second 1 and ends at second 4, the wait is clamped to zero, one beat
      // follows at once and the next is due at second 5.
      next_beat = now + kHeartbeatEvery;
      bool paused;
      {
        std::shared_lock lock(self->heartbeat_mu_);
        paused = self->paused_;
      }
      if (paused) {
        // A pause ends the loop for good, with no graceful period. The event must still be set, or
        // a later close would wait for a loop that no longer runs.
        self->closedCh_.Set();
        co_return;
      }
      core::Error err = co_await self->Heartbeat();
      // A failed beat leaves the old state in force and the next one tries again. If failures
      // last, calls are refused once their stamps pass the old stamp plus its TTL.
      if (err) {
        self->log_.Error(core::Context::Background(), "error performing background heartbeat",
                         "error", err.message());
      }
    }
  }
  bool graceful;
  {
    std::lock_guard lock(self->close_mu_);
    graceful = self->graceful_;
  }
  core::Context bg = core::Context::Background();
  if (graceful) {
    self->log_.Info(bg, "shutting down environment");
    // An ActivationCacheTTL of 5 seconds gives 2 * 5 + 10 = 20 seconds. Heartbeats have stopped by
    // now but closed_ is still false, so calls that pass the heartbeat checks are served while
    // cached references to this server age out. The sleep uses a background context, so a caller
    // of Close that gives up does not shorten it.
    core::Duration sleep_time = 2 * self->opts_.ActivationCacheTTL + std::chrono::seconds(10);
    self->log_.Info(bg, "graceful_shutdown_start", "sleep_time", sleep_time);
    (void)co_await core::Sleep(bg, sleep_time, clock);
    self->log_.Info(bg, "graceful_shutdown_end", "sleep_time", sleep_time);
  } else {
    self->log_.Info(bg, "shutting down environment without graceful period");
  }
  self->closedCh_.Set();
}

core::Task<core::Error> Environment::Close(core::Context ctx) {
  co_return co_await close(std::move(ctx), true);
}
core::Task<core::Error> Environment::ForceClose(core::Context ctx) {
  co_return co_await close(std::move(ctx), false);
}

// The first caller fixes graceful_ for everyone: a ForceClose during a graceful shutdown waits for
// the same event and does not cut the period short.
core::Task<core::Error> Environment::close(core::Context ctx, bool graceful) {
  if (isClosed()) co_return ErrEnvironmentClosed();
  if (opts_.Discovery.RegisterWithGlobalRouterMap) {
    LocalRouter& router = localEnvironmentsRouter();
    std::unique_lock lock(router.mu);
    auto it = router.envs.find(address_);
    // After a first close has removed the entry, another environment may have registered this
    // address; a repeated close must leave that one in place.
    if (it != router.envs.end() && it->second.lock().get() == this) router.envs.erase(it);
  }
  bool signal = false;
  {
    std::lock_guard lock(close_mu_);
    if (!closeSignalled_) {
      closeSignalled_ = true;
      graceful_ = graceful;
      signal = true;
    }
  }
  if (signal) closeRequested_.Set();
  core::Error waited = co_await core::WaitEvent(closedCh_, ctx);
  // Giving up here leaves closed_ false while the loop goes on shutting down, so a later Close can
  // wait again and finish the work.
  if (waited) co_return waited;
  {
    std::unique_lock lock(shutdown_mu_);
    // Set before the actors are closed, so that calls arriving from here on are turned away by
    // isClosed instead of activating actors during the shutdown.
    closed_ = true;
  }
  log_.Info(ctx, "Waiting for inflight methods to terminate...");
  log_.Info(ctx, "Finished waiting for inflight methods to terminate", "duration",
            core::Duration::zero());
  // Several callers can get past the wait together. The exchange lets one of them close the
  // actors; the others return success without waiting for it.
  if (!activationsClosed_.exchange(true)) {
    core::Error err = co_await activations_->close(ctx, opts_.MaxNumShutdownWorkers);
    if (err) co_return Wrap("failed to close actors: ", err);
  }
  co_return core::Error();
}

size_t Environment::NumActivatedActors() const { return activations_->numActivatedActors(); }
size_t Environment::NumActivatedActorsByPrefix(std::string_view prefix) const {
  return activations_->numActivatedActorsByPrefix(prefix);
}

core::Error Environment::RegisterModule(const types::NamespacedID& id,
                                        std::shared_ptr<Module> module) {
  if (isClosed()) return ErrEnvironmentClosed();
  return activations_->registerModule(id, std::move(module));
}

// The serving end of a call, used for this server's own calls, for those of environments in the
// same process and for the heartbeat ping. A reference that no longer describes this server is
// refused before anything is activated.
core::Task<core::Result<std::shared_ptr<ReadCloser>>> Environment::invokeActorDirectStream(
    core::Context ctx, int64_t version_stamp, std::string server_id, int64_t server_version,
    types::ActorReferenceVirtual reference, std::string operation, std::string payload,
    types::CreateIfNotExist create) {
  if (opts_.ClientOnlyMode) {
    co_return xerrors::NewInvariantViolation(
        core::Error("we should never try to invoke an actor on a client only virtual env"));
  }
  if (isClosed()) co_return ErrEnvironmentClosed();
  if (server_id.empty()) co_return core::Error("serverID cannot be empty");
  // A call addressed to kDNSServerID is accepted by whichever server receives it; any other ID
  // must be this server's own.
  if (server_id != server_id_ && server_id != kDNSServerID) {
    co_return core::Error("[invariant violated] request for serverID: " + server_id +
                          " received by server: " + server_id_ + ", cannot fulfill");
  }
  // The heartbeat ping sends the stored stamp, which may still be zero before the registry has
  // answered once. Without the exemption such a first heartbeat could never succeed.
  if (version_stamp <= 0 && !isHeartbeatReference(reference)) {
    co_return core::Error("versionStamp must be > 0, but was: " + std::to_string(version_stamp));
  }
  registry::HeartbeatResult hb;
  {
    std::shared_lock lock(heartbeat_mu_);
    hb = heartbeatState_;
  }
  // With a stored stamp of 1000 and a TTL of 500, a call stamped 1500 is accepted and one stamped
  // 1501 refused: by the caller's stamp, this server's last recorded heartbeat has run out.
  if (version_stamp > hb.VersionStamp + hb.HeartbeatTTL) {
    co_return core::Error("InvokeLocal: server heartbeat(" + std::to_string(hb.VersionStamp) +
                          ") + TTL(" + std::to_string(hb.HeartbeatTTL) + ") < versionStamp(" +
                          std::to_string(version_stamp) + ")");
  }
  // A reference carries the server version it was made for, so one made before the registry gave
  // this server a new version is refused even though the ID matches.
  if (server_version != hb.ServerVersion) {
    co_return core::Error("InvokeLocal: server version(" + std::to_string(hb.ServerVersion) +
                          ") != server version from reference(" + std::to_string(server_version) +
                          ")");
  }
  co_return co_await activations_->invoke(ctx, std::move(operation), create.InstantiatePayload,
                                          std::move(payload), create.SkipActivation,
                                          std::move(reference));
}

// A zero result means the attempt gets no timeout of its own. Growth is linear and attempts count
// from 0: with 100 ms and a multiplier of 2, attempt 0 gets 100 ms, attempt 1 gets 2 * 2 * 100 =
// 400 ms and attempt 2 gets 600 ms. A multiplier of zero or less keeps the timeout constant.
core::Duration Environment::AttemptTimeout(const types::RetryPolicy& policy, uint64_t attempt) {
  if (policy.PerAttemptTimeout <= core::Duration::zero()) return core::Duration::zero();
  if (attempt == 0 || policy.PerAttemptTimeoutGrowthMultiplier <= 0) {
    return policy.PerAttemptTimeout;
  }
  double ns = static_cast<double>(attempt + 1) * policy.PerAttemptTimeoutGrowthMultiplier *
              static_cast<double>(policy.PerAttemptTimeout.count());
  return core::Duration(static_cast<int64_t>(ns));
}

// Returns null for an empty list, which callers rule out before they dereference. The pointer
// leads into refs and is valid only while that vector lives unchanged.
const types::ActorReference* Environment::PickSorted(
    const std::vector<types::ActorReference>& refs) {
  const types::ActorReference* kept = nullptr;
  for (size_t i = 0; i < refs.size(); i++) {
    if (i == 0 || refs[i].Physical.ServerID > refs[i - 1].Physical.ServerID) kept = &refs[i];
  }
  return kept;
}

bool Environment::IsSelf(const types::ActorReference& ref) const {
  if (ref.Physical.ServerID == server_id_) return true;
  // A registry that knows servers only by address names this one as the ring does ("localhost"
  // where the environment advertises 127.0.0.1): the same port on a loopback host is this server.
  return SameServerAddress(ref.Physical.State.Address, address_);
}

// Tells whether a call would land on this server without invoking the actor, though it does ensure
// the activation. The sorted answer covers the first attempt; a retry drops the tried reference
// and may go elsewhere. An empty reference list gives false here, but an error in
// InvokeActorStream.
core::Task<core::Result<bool>> Environment::InvokesSelf(core::Context ctx, std::string ns,
                                                        std::string actor_id, std::string module_id,
                                                        types::CreateIfNotExist create) {
  if (isClosed()) co_return ErrEnvironmentClosed();
  core::Result<std::vector<types::ActorReference>> found =
      co_await activationsCache_->ensureActivation(ctx, ns, module_id, actor_id,
                                                   create.Options.ExtraReplicas);
  if (!found.ok()) co_return Wrap("error ensuring actor activation: ", found.error());
  if (found->empty()) co_return false;
  // Only the sorted strategy picks one reference for certain; the others may pick any of them.
  if (create.Options.ReplicationStrategy == types::kReplicaSelectionStrategySorted) {
    co_return IsSelf(*PickSorted(*found));
  }
  for (const types::ActorReference& ref : *found) {
    if (!IsSelf(ref)) co_return false;
  }
  co_return true;
}

// Tries references until one succeeds, the retries are used up, the context ends or no candidate
// is left. Arguments are checked first, so a bad call costs no registry or cache lookup.
core::Task<core::Result<std::shared_ptr<ReadCloser>>> Environment::InvokeActorStream(
    core::Context ctx, std::string ns, std::string actor_id, std::string module_id,
    std::string operation, std::string payload, types::CreateIfNotExist create) {
  if (core::Error err = create.Validate())
    co_return Wrap("error validating CreateIfNotExist: ", err);
  if (isClosed()) co_return ErrEnvironmentClosed();
  if (ns.empty()) co_return core::Error("InvokeActor: namespace cannot be empty");
  if (actor_id.empty()) co_return core::Error("InvokeActor: actorID cannot be empty");
  if (module_id.empty()) co_return core::Error("InvokeActor: moduleID cannot be empty");
  // Taken once and reused for each attempt, so the serving side judges a retry by the time the
  // call began.
  core::Result<int64_t> stamp = registry_->GetVersionStamp(ctx);
  if (!stamp.ok()) co_return Wrap("error getting version stamp: ", stamp.error());
  core::Result<std::vector<types::ActorReference>> found =
      co_await activationsCache_->ensureActivation(ctx, ns, module_id, actor_id,
                                                   create.Options.ExtraReplicas);
  if (!found.ok()) co_return Wrap("error ensuring actor activation: ", found.error());
  if (found->empty()) {
    co_return core::Error("ensureActivation() success with 0 references for actor ID: " + actor_id);
  }
  std::vector<types::ActorReference> candidates = std::move(found).value();
  const types::RetryPolicy& policy = create.Options.Retry;
  core::Error last;
  core::Duration last_timeout = policy.PerAttemptTimeout;
  uint64_t attempt = 0;
  // MaxNumRetries of 3 allows four attempts, but a failed attempt also removes what it tried: with
  // two references and one tried at a time, the call ends after two attempts because no replicas
  // are left.
  for (; attempt < policy.MaxNumRetries + 1; attempt++) {
    if (ctx.IsDone()) {
      // An earlier attempt's error says more than the bare context error, so it is kept if there
      // is one.
      if (!last) last = ctx.Err();
      break;
    }
    if (candidates.empty()) {
      co_return Wrap("failed invocation because there are no more replicas left, after " +
                         std::to_string(attempt) + " attempts, and with last error ",
                     last);
    }
    core::Context attempt_ctx = ctx;
    core::CancelFunc end_attempt = [] {};
    core::Duration timeout = AttemptTimeout(policy, attempt);
    if (timeout > core::Duration::zero()) {
      std::pair<core::Context, core::CancelFunc> timed =
          core::WithTimeout(ctx, timeout, *opts_.Clock);
      attempt_ctx = timed.first;
      end_attempt = timed.second;
      last_timeout = timeout;
    }
    Attempt outcome =
        co_await invokeReferences(attempt_ctx, *stamp, candidates, operation, payload, create);
    if (outcome.result.ok()) {
      // The stream takes over end_attempt. Calling it here would cancel the context of a response
      // that is still to be read; as it is, the attempt's timeout also covers the reading.
      co_return std::shared_ptr<ReadCloser>(
          std::make_shared<ctxReaderCloser>(*outcome.result, end_attempt));
    }
    end_attempt();
    last = outcome.result.error();
    std::vector<types::ActorReference> rest;
    for (const auto& c : candidates) {
      if (std::find(outcome.tried.begin(), outcome.tried.end(), c) == outcome.tried.end()) {
        rest.push_back(c);
      }
    }
    candidates = std::move(rest);
  }
  co_return Wrap("failed invocation after maximum number of retries, after " +
                     std::to_string(policy.MaxNumRetries + 1) +
                     " attempts (last attempt timeout: " + DurationText(last_timeout) +
                     "), and with last error ",
                 last);
}

// Picks by strategy and reports in tried what was used, on which InvokeActorStream relies to drop
// candidates. Broadcast reports all references, so a failed broadcast leaves nothing for a second
// round. A strategy that is neither broadcast nor sorted gets a random pick.
core::Task<Environment::Attempt> Environment::invokeReferences(
    core::Context ctx, int64_t version_stamp, std::vector<types::ActorReference> refs,
    std::string operation, std::string payload, types::CreateIfNotExist create) {
  Attempt out;
  if (refs.empty()) {
    out.result = core::Error("error picking server for activation: no references available");
    co_return out;
  }
  const std::string& strategy = create.Options.ReplicationStrategy;
  if (strategy == types::kReplicaSelectionStrategyBroadcast) {
    out.tried = refs;
    // A lone reference falls through to the plain call below and so is not held to
    // invokeBroadcast's demand for a timeout above zero.
    if (refs.size() > 1) {
      out.result = co_await invokeBroadcast(ctx, version_stamp, refs, operation, payload, create);
      co_return out;
    }
  } else if (strategy == types::kReplicaSelectionStrategySorted) {
    out.tried.push_back(*PickSorted(refs));
  } else {
    size_t i;
    {
      std::lock_guard lock(rand_mu_);
      // Both bounds are inclusive: three references give 0 to 2. The lock is needed because each
      // draw changes the engine's state.
      i = std::uniform_int_distribution<size_t>(0, refs.size() - 1)(rand_);
    }
    out.tried.push_back(refs[i]);
  }
  out.result =
      co_await invokeSingleReference(ctx, version_stamp, out.tried[0], operation, payload, create);
  co_return out;
}

// Calls all references at once, one spawned task each, and returns the first success. An error
// comes back only when every call has failed or ctx has ended.
core::Task<core::Result<std::shared_ptr<ReadCloser>>> Environment::invokeBroadcast(
    core::Context ctx, int64_t version_stamp, std::vector<types::ActorReference> refs,
    std::string operation, std::string payload, types::CreateIfNotExist create) {
  const core::Duration timeout = create.Options.Retry.PerAttemptTimeout;
  if (timeout <= core::Duration::zero()) {
    co_return xerrors::NewInvariantViolation(
        core::Error("RetryPolicy.PerAttemptTimeout must be > 0 when using broadcast"));
  }
  // The first success is handed over; later ones, and any that arrive once the attempt has
  // stopped waiting, are closed.
  struct Collector {
    std::mutex mu;
    size_t remaining = 0;
    bool handed = false;
    bool abandoned = false;
    std::vector<core::Error> errors;
    futures::Future<std::shared_ptr<ReadCloser>> result;
  };
  auto collector = std::make_shared<Collector>();
  collector->remaining = refs.size();
  for (const auto& ref : refs) {
    // The lambda captures nothing and takes its data as parameters by value, which are copied into
    // the coroutine frame. Captures would live in the temporary closure and dangle once the task
    // outlives this statement.
    opts_.Executor->Spawn([](std::shared_ptr<Environment> self, std::shared_ptr<Collector> col,
                             core::Context parent, int64_t stamp, types::ActorReference ref,
                             std::string op, std::string payload, types::CreateIfNotExist create,
                             core::Duration timeout) -> core::Task<void> {
      // Detached from the parent's cancellation, so each call is bounded by its own timeout even
      // after the caller has stopped waiting. The task then still runs to the end and closes a
      // stream nobody wants.
      std::pair<core::Context, core::CancelFunc> timed =
          core::WithTimeout(core::WithoutCancel(parent), timeout, *self->opts_.Clock);
      core::Result<std::shared_ptr<ReadCloser>> r =
          co_await self->invokeSingleReference(timed.first, stamp, ref, op, payload, create);
      std::shared_ptr<ReadCloser> surplus;
      bool resolve = false;
      bool reject = false;
      core::Error joined;
      {
        std::lock_guard lock(col->mu);
        col->remaining--;
        if (r.ok()) {
          std::shared_ptr<ReadCloser> wrapped = std::make_shared<ctxReaderCloser>(*r, timed.second);
          if (col->handed || col->abandoned) {
            surplus = wrapped;
          } else {
            col->handed = true;
            resolve = true;
            // Resolved under the lock, so the path that gives up below meets either a finished
            // result it can close or a task that will later see abandoned set. No stream slips
            // between the two.
            col->result.Resolve(wrapped);
          }
        } else {
          timed.second();
          col->errors.push_back(r.error());
        }
        if (col->remaining == 0 && !col->handed) {
          col->handed = true;
          reject = true;
          joined = core::Error::Join(col->errors);
        }
      }
      (void)resolve;
      if (surplus) surplus->Close();
      if (reject) col->result.Reject(joined);
    }(shared_from_this(), collector, ctx, version_stamp, ref, operation, payload, create, timeout));
  }
  futures::Outcome<std::shared_ptr<ReadCloser>> got =
      co_await futures::AwaitCtx<std::shared_ptr<ReadCloser>>(collector->result, ctx);
  // Either every call failed or ctx ended first. In the second case a task may have resolved the
  // result just before abandoned is set, and that stream is closed here because the caller will
  // not receive it.
  if (got.second) {
    std::shared_ptr<ReadCloser> late;
    {
      std::lock_guard lock(collector->mu);
      collector->abandoned = true;
      if (collector->result.IsDone()) late = collector->result.ResultAfterDone().first;
    }
    if (late) late->Close();
    co_return got.second;
  }
  co_return got.first;
}

// The route is chosen in a fixed order: forced remote, an environment of this process found by
// address, the remote client for other servers, and last this server itself. With
// ForceRemoteProcedureCalls even an actor placed here is called through the client.
core::Task<core::Result<std::shared_ptr<ReadCloser>>> Environment::invokeSingleReference(
    core::Context ctx, int64_t version_stamp, types::ActorReference ref, std::string operation,
    std::string payload, types::CreateIfNotExist create) {
  core::Result<std::shared_ptr<ReadCloser>> r = core::Error("unreachable");
  const std::string& addr = ref.Physical.State.Address;
  std::shared_ptr<Environment> local;
  if (!opts_.ForceRemoteProcedureCalls && opts_.Discovery.RegisterWithGlobalRouterMap) {
    LocalRouter& router = localEnvironmentsRouter();
    std::shared_lock lock(router.mu);
    auto it = router.envs.find(addr);
    // Locking the weak entry keeps the peer environment alive across the await below. An expired
    // entry gives null, and the call takes the ordinary route.
    if (it != router.envs.end()) local = it->second.lock();
  }
  if (opts_.ForceRemoteProcedureCalls) {
    r = co_await client_->InvokeActorRemote(ctx, version_stamp, ref, operation, payload, create);
  } else if (local) {
    r = co_await local->invokeActorDirectStream(ctx, version_stamp, ref.Physical.ServerID,
                                                ref.Physical.ServerVersion, ref.Virtual, operation,
                                                payload, create);
  } else if (!IsSelf(ref)) {
    // A loopback address names this server only with its port: agents that share a host listen
    // on 127.0.0.1 each, and an actor placed on a neighbour must not be activated here as well.
    r = co_await client_->InvokeActorRemote(ctx, version_stamp, ref, operation, payload, create);
  } else {
    r = co_await invokeActorDirectStream(ctx, version_stamp, ref.Physical.ServerID,
                                         ref.Physical.ServerVersion, ref.Virtual, operation,
                                         payload, create);
  }
  if (!r.ok()) co_return r.error();
  // An error from the peek counts as a failure of this reference, so the retry loop or the
  // broadcast can still turn to another one before a stream reaches the caller.
  co_return co_await PeekSingleByte(ctx, *r);
}

// Collects the whole answer in memory. The stream is closed before the read result is checked, so
// the attempt's context is released on both outcomes.
core::Task<core::Result<std::string>> Environment::InvokeActor(
    core::Context ctx, std::string ns, std::string actor_id, std::string module_id,
    std::string operation, std::string payload, types::CreateIfNotExist create) {
  if (isClosed()) co_return ErrEnvironmentClosed();
  core::Result<std::shared_ptr<ReadCloser>> stream =
      co_await InvokeActorStream(ctx, std::move(ns), std::move(actor_id), std::move(module_id),
                                 std::move(operation), std::move(payload), std::move(create));
  if (!stream.ok()) co_return Wrap("InvokeActor: error invoking actor: ", stream.error());
  core::Result<std::string> all = co_await ReadAll(ctx, *stream);
  (*stream)->Close();
  if (!all.ok()) co_return Wrap("error reading actor response from stream: ", all.error());
  co_return all;
}

// With a null response the answer is dropped unparsed. After a parse failure the caller's value is
// unchanged, because the parsed one is moved in only on success. An empty answer is not valid JSON
// and so fails when a response is wanted.
core::Task<core::Error> Environment::InvokeActorJSON(core::Context ctx, std::string ns,
                                                     std::string actor_id, std::string module_id,
                                                     std::string operation,
                                                     boost::json::value payload,
                                                     types::CreateIfNotExist create,
                                                     boost::json::value* response) {
  std::string body = boost::json::serialize(payload);
  core::Result<std::string> answer =
      co_await InvokeActor(ctx, std::move(ns), std::move(actor_id), std::move(module_id),
                           std::move(operation), std::move(body), std::move(create));
  if (!answer.ok()) co_return answer.error();
  if (response == nullptr) co_return core::Error();
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(*answer, ec);
  if (ec) {
    co_return core::Error(
        "error JSON unmarshaling response bytes into object of type: "
        "boost::json::value, err: " +
        ec.message());
  }
  *response = std::move(parsed);
  co_return core::Error();
}

// payload and response are not copied, so both must stay alive until the task has finished.
core::Task<core::Error> Environment::InvokeActorProtobuf(
    core::Context ctx, std::string ns, std::string actor_id, std::string module_id,
    std::string operation, const google::protobuf::Message& payload, types::CreateIfNotExist create,
    google::protobuf::Message* response) {
  std::string body;
  if (!payload.SerializeToString(&body)) {
    co_return core::Error("error marshaling Protobuf payload of type: " + payload.GetTypeName() +
                          ", err: serialization failed");
  }
  core::Result<std::string> answer =
      co_await InvokeActor(ctx, std::move(ns), std::move(actor_id), std::move(module_id),
                           std::move(operation), std::move(body), std::move(create));
  if (!answer.ok()) co_return answer.error();
  // An empty answer parses into a message of default values unless its type has required fields.
  // After a failed parse the response may be partly filled, unlike in the JSON variant.
  if (response != nullptr && !response->ParseFromString(*answer)) {
    co_return core::Error("error Protobuf unmarshaling response bytes into object of type: " +
                          response->GetTypeName() +
                          ", err: proto: cannot parse invalid wire-format data");
  }
  co_return core::Error();
}

}  // namespace vt::ivro::virtual_
