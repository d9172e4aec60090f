/*
 * Polls for the desired pipeline state and turns it into running stream instances on this agent.
 * Run spawns loop, loop calls poll at each interval, and poll gathers three inputs (state, agent
 * count, SASL requirement) before it chooses between reapplyState and restartFailedInstances. Both
 * of these build through startInstance, which spawns a RunInstance task per built stream. That
 * task reports back through the atomic failed flag of the shared Instance, which the loop reads at
 * a later poll. The applied state, agent count and SASL value are recorded after an application,
 * and the next poll compares against them.
 */
#include "pkg/pipelines/runner.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <string>

#include "pkg/core/event.h"
#include "pkg/core/sprintf.h"
#include "pkg/logging/attr.h"
#include "pkg/logging/logger.h"
#include "pkg/pipelines/config_rewrite.h"
#include "pkg/stream/pb/config_values.h"
#include "pkg/stream/pb/pipelines_state.h"

namespace vt::pipelines {

using core::Error;
using core::Errorf;
using core::Result;

namespace {

// Applies to each of the three fetches in poll separately, so one poll can spend about 15 s
// fetching, longer than the default 10 s interval; loop copes with such an overrun.
constexpr core::Duration kStepBudget = std::chrono::seconds(5);
constexpr const char* kPipelinesRoleTag = "role-pipelines:true";

int64_t Nanos(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

}  // namespace

// Zero stands for unset. Negative durations are left as they are, for Validate to reject.
void ManagedMorvaPipelinesOptions::SetDefaults() {
  if (PollInterval == core::Duration::zero()) PollInterval = std::chrono::seconds(10);
  if (ShutdownTimeout == core::Duration::zero()) ShutdownTimeout = std::chrono::seconds(30);
  if (KafkaPort == 0) KafkaPort = 9092;
}

// Expects SetDefaults to have run, since a duration still at zero is an error here. The message
// gives the value in nanoseconds: -1 s prints as -1000000000.
Error ManagedMorvaPipelinesOptions::Validate() const {
  if (PollInterval <= core::Duration::zero()) {
    return Errorf("PollInterval must be > 0, but was: %d", Nanos(PollInterval));
  }
  if (ShutdownTimeout <= core::Duration::zero()) {
    return Errorf("ShutdownTimeout must be > 0, but was: %d", Nanos(ShutdownTimeout));
  }
  return Error();
}

core::Task<Result<FetchedState>> controlPlaneFetcher::Get(core::Context ctx) {
  co_return co_await FetchPipelineState(ctx, *streamclient_);
}

// A failed call comes back as an error, while a reply without configuration entries is a success
// with found false; determineIfSASLIsRequired treats the two differently.
core::Task<Result<FetchedClusterConfig>> controlPlaneClusterConfigFetcher::Get(core::Context ctx) {
  streampb::DescribeClusterRequest req;
  Result<streampb::DescribeClusterResponse> resp =
      co_await streamclient_->DescribeCluster(ctx, req);
  if (!resp.ok()) co_return Errorf("error fetching cluster configuration: %w", resp.error());
  FetchedClusterConfig out;
  // Must be computed before the next statement, which moves the response away.
  out.found = resp->has_configuration() && resp->configuration().configuration_size() > 0;
  out.config = std::move(*resp);
  co_return out;
}

// The cluster target wins if both are set, and with neither set one instance runs. A cluster
// target is split evenly and rounded up, so the total may exceed it: target 10 on 4 agents gives
// ceil(2.5) = 3 here and 12 overall. With target 3 on 5 agents each agent still runs 1, hence 5
// overall.
int64_t InstancesOnThisAgent(int64_t agent_target, int64_t cluster_target, int64_t agents) {
  if (agent_target == 0 && cluster_target == 0) return 1;
  if (cluster_target == 0) return agent_target;
  // Also keeps the division below from seeing zero agents: with none reported, this agent takes
  // the whole target.
  if (agents <= 0) return cluster_target;
  if (cluster_target <= agents) return 1;
  int64_t n = static_cast<int64_t>(
      std::ceil(static_cast<double>(cluster_target) / static_cast<double>(agents)));
  return n <= 0 ? 1 : n;
}

// One running copy of a pipeline, with all the inputs needed to build it again. It is held by
// shared_ptr because the run and stop tasks use it alongside currPipelines, and may still hold it
// after the list has dropped it.
struct ManagedMorvaPipelines::Instance {
  explicit Instance(instrumentation::Scope s) : scope(std::move(s)) {}
  Pipeline pipeline;
  std::string configuration_id;
  std::string config;  // without its vellumtide block
  std::string zone;
  bool sasl = false;
  instrumentation::Scope scope;
  // Null until a build succeeds. The stop path, the poll report and the callers of startInstance
  // all read null as "not built".
  StreamPtr stream;
  // Set by the run task: the run ended, and whether with an error of its own (not the end of
  // the shutdown context).
  std::atomic<bool> failed{false};
  core::Event ended;
};

namespace {

core::Task<void> RunInstance(core::Context shutdown,
                             std::shared_ptr<ManagedMorvaPipelines::Instance> inst);

}  // namespace

// The last parameter is called o so that opts in the clock_ initializer means the member. That
// member is already set by then because the class declares opts before clock_; swapping the
// declarations would read it too early.
ManagedMorvaPipelines::ManagedMorvaPipelines(instrumentation::Scope scope_,
                                             std::shared_ptr<PipelinesStateFetcher> state,
                                             std::shared_ptr<DiscoveryStateFetcher> discovery,
                                             std::shared_ptr<ClusterConfigFetcher> cluster_config,
                                             AZLoader az_loader, ManagedMorvaPipelinesOptions o)
    : scope(std::move(scope_)),
      pipelineStateFetcher(std::move(state)),
      discoveryFetcher(std::move(discovery)),
      clusterConfigFetcher(std::move(cluster_config)),
      azLoader(std::move(az_loader)),
      opts(std::move(o)),
      clock_(opts.Clock != nullptr ? opts.Clock : &core::SystemClock()) {}

// Defaults are filled in before validation, so a zero interval becomes 10 s and passes, while a
// negative one fails. Calling the constructor directly skips both steps.
Result<std::shared_ptr<ManagedMorvaPipelines>> ManagedMorvaPipelines::New(
    instrumentation::Scope scope, std::shared_ptr<PipelinesStateFetcher> state,
    std::shared_ptr<DiscoveryStateFetcher> discovery,
    std::shared_ptr<ClusterConfigFetcher> cluster_config, AZLoader az_loader,
    ManagedMorvaPipelinesOptions opts) {
  opts.SetDefaults();
  if (Error e = opts.Validate()) {
    return Errorf("error validating ManagedMorvaPipelinesOptions: %w", e);
  }
  return std::make_shared<ManagedMorvaPipelines>(std::move(scope), std::move(state),
                                                 std::move(discovery), std::move(cluster_config),
                                                 std::move(az_loader), std::move(opts));
}

void ManagedMorvaPipelines::Run(core::Context shutdown) {
  // The runner and the context are passed as parameters, not captured: a coroutine copies its
  // parameters into its frame, but captures would die with the temporary lambda at the end of this
  // statement. The shared_ptr keeps the runner alive as long as the loop, and shared_from_this
  // requires that a shared_ptr already owns the runner, as New ensures.
  core::Spawn(
      [](std::shared_ptr<ManagedMorvaPipelines> self, core::Context ctx) -> core::Task<void> {
        co_await self->loop(ctx);
      }(shared_from_this(), shutdown));
}

core::Task<void> ManagedMorvaPipelines::loop(core::Context shutdown) {
  core::TimePoint next = clock_->Now() + opts.PollInterval;
  for (;;) {
    Error slept = co_await core::Sleep(shutdown, next - clock_->Now(), *clock_);
    if (slept || shutdown.IsDone()) {
      scope.Logger().Info(shutdown, "shutting down managed Morva pipeline");
      co_return;
    }
    co_await poll(shutdown);
    // Runs inline after polls that failed or changed nothing as well, so a slow callback delays
    // the next poll.
    if (opts.AfterPoll) {
      ManagedMorvaPipelinesOptions::PollReport report;
      report.instances = static_cast<size_t>(
          std::count_if(currPipelines.begin(), currPipelines.end(),
                        [](const std::shared_ptr<Instance>& i) { return i->stream != nullptr; }));
      report.applications = applications_;
      opts.AfterPoll(report);
    }
    // Like a ticker: a poll that overran its interval is followed by one poll at once, not by
    // one per missed tick.
    next += opts.PollInterval;
    // With a 10 s interval, a poll due at 10 that ends at 13 leaves next at 20, a sleep of 7 s. If
    // it ends at 35 instead, next is raised from 20 to 35: one poll follows at once, and the one
    // after is due at 45.
    const core::TimePoint now = clock_->Now();
    if (next < now) next = now;
  }
}

// Any fetch error ends the poll before anything is stopped or started, so a control plane outage
// leaves running instances alone. The price is that failed instances are not restarted in that
// poll either.
core::Task<void> ManagedMorvaPipelines::poll(core::Context shutdown) {
  const logging::Logger& log = scope.Logger();
  std::pair<core::Context, core::CancelFunc> fetch_ctx =
      core::WithTimeout(shutdown, kStepBudget, *clock_);
  Result<FetchedState> fetched = co_await pipelineStateFetcher->Get(fetch_ctx.first);
  fetch_ctx.second();
  if (!fetched.ok()) {
    log.Error(shutdown, "error fetching latest version of pipelines configuration",
              logging::Error(fetched.error()));
    co_return;
  }
  // A successful answer that no state is stored differs from a failed fetch: here the instances
  // are stopped.
  if (!fetched->found) {
    co_await stopExistingPipelines(shutdown);
    co_return;
  }
  std::pair<core::Context, core::CancelFunc> agents_ctx =
      core::WithTimeout(shutdown, kStepBudget, *clock_);
  Result<int64_t> agents = co_await getNumAgentsAbleToRunPipelines(agents_ctx.first);
  agents_ctx.second();
  if (!agents.ok()) {
    log.Error(shutdown, "error fetching number of available pipelines Agents",
              logging::Error(agents.error()));
    co_return;
  }
  std::pair<core::Context, core::CancelFunc> sasl_ctx =
      core::WithTimeout(shutdown, kStepBudget, *clock_);
  Result<bool> sasl = co_await determineIfSASLIsRequired(sasl_ctx.first);
  sasl_ctx.second();
  if (!sasl.ok()) {
    log.Error(shutdown, "error determining if SASL is required", logging::Error(sasl.error()));
    co_return;
  }
  // The state is handed over by move, so the comparison has to come first.
  if (shouldReapplyState(shutdown, fetched->state, *agents, *sasl)) {
    co_await reapplyState(shutdown, std::move(fetched->state), *agents, *sasl);
  } else {
    co_await restartFailedInstances(shutdown);
  }
}

// Counts the heartbeats in the answer to a discovery request that carries the pipelines role tag.
// The result feeds the split of cluster targets.
core::Task<Result<int64_t>> ManagedMorvaPipelines::getNumAgentsAbleToRunPipelines(
    core::Context ctx) {
  servicediscoverypb::DiscoverRequest req;
  req.mutable_tags()->add_tag(kPipelinesRoleTag);
  Result<servicediscoverypb::DiscoverResponse> resp = co_await discoveryFetcher->Discover(ctx, req);
  if (!resp.ok()) co_return Errorf("error querying for number of Agents: %w", resp.error());
  co_return static_cast<int64_t>(resp->heartbeats_size());
}

// A fetch error is passed on and not read as "not required", which would make poll restart every
// pipeline without SASL. A missing configuration does count as not required.
core::Task<Result<bool>> ManagedMorvaPipelines::determineIfSASLIsRequired(core::Context ctx) {
  if (opts.ForceEnableSASL) co_return true;
  Result<FetchedClusterConfig> cfg = co_await clusterConfigFetcher->Get(ctx);
  if (!cfg.ok()) co_return Errorf("error fetching cluster configuration: %w", cfg.error());
  if (!cfg->found) co_return false;
  co_return stream::pb::ACLsEnabledForPipelines(cfg->config);
}

// Changes nothing but the log. A different agent count forces a reapply because it can shift the
// split: for a cluster target of 10, going from 4 to 5 agents lowers the share from 3 to 2.
bool ManagedMorvaPipelines::shouldReapplyState(const core::Context& ctx, const State& polled,
                                               int64_t agents, bool sasl) {
  const logging::Logger& log = scope.Logger();
  if (!currState) {
    log.Info(ctx, "loaded intial Morva pipeline state",
             logging::Uint64Attr("version", polled.Version()));
    return true;
  }
  // Tests for inequality, so a lower version is applied too.
  if (polled.Version() != currState->Version()) {
    log.Info(ctx, "new version of Morva pipeline detected",
             logging::Uint64Attr("old_version", currState->Version()),
             logging::Uint64Attr("new_version", polled.Version()));
    return true;
  }
  // If both values changed, just the agent count is logged, though the new SASL value is applied
  // as well.
  if (agents == numPipelinesAgents && sasl == saslRequired) return false;
  if (agents == numPipelinesAgents) {
    log.Info(ctx, "sasl requirement changed", logging::BoolAttr("old_value", saslRequired),
             logging::BoolAttr("new_value", sasl));
    return true;
  }
  log.Info(ctx, "number of pipelines agents changed",
           logging::Int64Attr("old_number", numPipelinesAgents),
           logging::Int64Attr("new_number", agents));
  return true;
}

// Waits for the stop attempts on the old instances before building new ones. A configuration or
// build that fails is logged and does not keep the other pipelines from starting.
core::Task<void> ManagedMorvaPipelines::reapplyState(core::Context shutdown, State polled,
                                                     int64_t agents, bool sasl) {
  co_await stopExistingPipelines(shutdown);
  // The zone is resolved once per application, and only when some pipeline runs.
  std::optional<std::string> zone;
  for (const stream::pb::RunnablePipeline& r : stream::pb::RunnablePipelines(polled.proto())) {
    const Pipeline& p = *r.pipeline;
    const std::string& configuration_id = r.configuration->id();
    // Configurations may hold secrets: logs name them by their ID only.
    Result<VellumtideFields> fields =
        ExtractAndRemoveVellumtideFieldsFromMorvaConfig(r.configuration->value(), false);
    if (!fields.ok()) {
      scope.Logger().Error(shutdown, "error extracting vellumtide fields from config",
                           logging::StringAttr("configuration_id", configuration_id),
                           logging::Error(fields.error()));
      continue;
    }
    // A failed lookup also fills zone, so the lookup and its error are not repeated for each
    // further pipeline of this application.
    if (!zone) {
      std::pair<std::string, Error> az = co_await azLoader(shutdown, scope.Logger());
      if (az.second) {
        scope.Logger().Error(shutdown, "error determining availability zone",
                             logging::Error(az.second));
        zone = "";
      } else {
        zone = az.first;
      }
    }
    const int64_t n = InstancesOnThisAgent(fields->agent_target, fields->cluster_target, agents);
    instrumentation::Scope pipeline_scope =
        scope.WithLoggerTags({logging::StringAttr("pipeline_name", p.name())});
    bool built = true;
    for (int64_t i = 0; i < n; ++i) {
      auto inst = std::make_shared<Instance>(pipeline_scope);
      // Copied, because the instance outlives both the loop variables and the state they refer to,
      // and is rebuilt from these fields later.
      inst->pipeline = p;
      inst->configuration_id = configuration_id;
      inst->config = fields->config;
      inst->zone = *zone;
      inst->sasl = sasl;
      // Once one instance of the configuration fails to build, its others are not tried now.
      if (built) {
        co_await startInstance(shutdown, inst);
        built = inst->stream != nullptr;
      }
      // An instance that did not build is kept as failed, to be built again at the next poll:
      // the failure may pass (a service that was down), and nothing else would try again.
      if (!built) inst->failed.store(true);
      currPipelines.push_back(std::move(inst));
    }
  }
  // Recorded even if some instances failed to build. The next poll then sees no change and retries
  // just the failed ones, where an unrecorded state would stop and restart the healthy ones too.
  currState = std::move(polled);
  ++applications_;
  numPipelinesAgents = agents;
  saslRequired = sasl;
}

// Reports failure only by leaving inst->stream null, which callers must check. The build gets a
// pointer to inst->pipeline, so the pipeline has to be in place before the call.
core::Task<void> ManagedMorvaPipelines::startInstance(core::Context shutdown,
                                                      std::shared_ptr<Instance> inst) {
  Result<StreamPtr> stream =
      co_await BuildMorvaPipeline(shutdown, inst->config, inst->zone, inst->sasl, opts.KafkaPort,
                                  inst->scope, &inst->pipeline, opts.Restrictions);
  if (!stream.ok()) {
    inst->scope.Logger().Error(shutdown, "error building Morva pipeline",
                               logging::Error(stream.error()),
                               logging::StringAttr("configuration_id", inst->configuration_id));
    co_return;
  }
  // Must precede the spawn, since RunInstance dereferences the stream.
  inst->stream = std::move(*stream);
  core::Spawn(RunInstance(shutdown, inst));
}

// Rebuilds from the stored fields, including the zone and SASL value of the last application, with
// no new lookups. If three instances of one configuration are failed and the first rebuild fails,
// the other two wait for the next poll; if it succeeds, they are tried in this same round.
core::Task<void> ManagedMorvaPipelines::restartFailedInstances(core::Context shutdown) {
  std::set<std::string> unbuilt;  // configurations whose build failed in this round
  for (std::shared_ptr<Instance>& inst : currPipelines) {
    if (!inst->failed.load() || unbuilt.count(inst->configuration_id) != 0) continue;
    inst->scope.Logger().Info(shutdown, "restarting failed Morva pipeline instance",
                              logging::StringAttr("configuration_id", inst->configuration_id));
    // A new object starts with failed false and no stream, while the old one stays in its slot,
    // still marked failed, until the replacement is built.
    auto fresh = std::make_shared<Instance>(inst->scope);
    fresh->pipeline = inst->pipeline;
    fresh->configuration_id = inst->configuration_id;
    fresh->config = inst->config;
    fresh->zone = inst->zone;
    fresh->sasl = inst->sasl;
    co_await startInstance(shutdown, fresh);
    // A build that fails now is tried again at the next poll.
    if (fresh->stream == nullptr) {
      unbuilt.insert(inst->configuration_id);
      continue;
    }
    // inst is a reference to the list slot, so this swaps the instance in place and the list keeps
    // its length.
    inst = std::move(fresh);
  }
}

namespace {

// The body of an instance's own task. A run that ends without an error leaves failed false, so it
// is not restarted.
core::Task<void> RunInstance(core::Context shutdown,
                             std::shared_ptr<ManagedMorvaPipelines::Instance> inst) {
  Error e = co_await inst->stream->Run(shutdown);
  if (e) {
    // An error that arrives once shutdown is done counts as part of the shutdown, not as a failure
    // to recover from.
    inst->failed.store(!shutdown.IsDone());
    inst->scope.Logger().Error(shutdown, "error running Morva pipeline", logging::Error(e),
                               logging::StringAttr("configuration_id", inst->configuration_id));
  }
  inst->ended.Set();
}

// Takes everything by value because it runs as a spawned task. The stream must not be null.
core::Task<void> StopInstance(core::Context ctx,
                              std::shared_ptr<ManagedMorvaPipelines::Instance> inst,
                              core::Duration timeout, core::Clock* clock, core::Event done) {
  std::pair<core::Context, core::CancelFunc> stop_ctx = core::WithTimeout(ctx, timeout, *clock);
  Error e = co_await inst->stream->Stop(stop_ctx.first);
  stop_ctx.second();
  if (e) {
    inst->scope.Logger().Error(ctx, "error stopping Morva pipeline", logging::Error(e),
                               logging::StringAttr("configuration_id", inst->configuration_id));
  }
  // Set after a failed stop too; otherwise stopExistingPipelines would wait forever.
  done.Set();
}

}  // namespace

core::Task<void> ManagedMorvaPipelines::stopExistingPipelines(core::Context ctx) {
  // Keeps the log quiet when polls keep finding no stored state.
  if (currPipelines.empty()) co_return;
  scope.Logger().Info(ctx, "stopping all existing pipelines");
  // In parallel, each within ShutdownTimeout, so that hanging instances do not add up.
  std::vector<core::Event> stopped;
  for (const std::shared_ptr<Instance>& inst : currPipelines) {
    if (inst->stream == nullptr) continue;  // never built
    core::Event done;
    // The list and the stop task hold copies of one event, so setting it in the task wakes the
    // wait below.
    stopped.push_back(done);
    core::Spawn(StopInstance(ctx, inst, opts.ShutdownTimeout, clock_, done));
  }
  for (const core::Event& done : stopped) co_await core::WaitEvent(done);
  // Follows the waits, and drops instances whose stop failed as well: stopping is not tried again.
  currPipelines.clear();
}

}  // namespace vt::pipelines
