/*
 * Polls the control plane for jobs, runs them within a budget of slots and acknowledges each
 * result. The queue calls Poll, which pushes jobs one by one; Run takes them out, gets slots
 * through SelectSemaphore and spawns RunAndAckJob for each. That task calls RunJob, reports the
 * outcome, then updates the counters and returns the slots to the pool they came from. stats_ is
 * shared between these tasks under mu_ and feeds both the poll request and the gauges. shutdown_
 * bounds every wait and ends the loop.
 */
#include "pkg/jobs/job_runner.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "absl/strings/ascii.h"
#include "pkg/core/sprintf.h"
#include "pkg/ids/ids.h"
#include "pkg/logging/job_attrs.h"
#include "pkg/stream/pb/jobs.h"
#include "pkg/stream/pb/wire.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"
#include "pkg/xsync/watchdog.h"

namespace vt::jobs {

using agentpoolpb::JobInput;
using agentpoolpb::JobOutput;
using core::Error;
using core::Result;
using core::Task;
using instrumentation::types::NewTagSet;

namespace {

constexpr core::Duration kPollBudget = std::chrono::seconds(10);
constexpr core::Duration kAckBudget = std::chrono::seconds(15);
constexpr core::Duration kNextJobWait = std::chrono::seconds(60);
constexpr core::Duration kVeryCheapRetry = std::chrono::milliseconds(100);
constexpr core::Duration kMinWatchdog = std::chrono::seconds(5);
// A time-out is added to the clock and doubled for the watchdog: one from the control plane is
// held to the longest wait, so neither wraps around.
constexpr core::Duration kLongestJobTimeout = core::kLongestWait;
constexpr int64_t kLeastSlots = 100;
// Both the job size that may use the extra pool and the size of that pool, so it holds one job at
// a time.
constexpr uint64_t kVeryCheapSlots = 10;

int64_t Millis(core::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

const instrumentation::BucketSet& SlotsBucketSet() {
  // Built on first use and shared from then on. The bounds ascend, and the infinite last one takes
  // whatever exceeds the others.
  static const instrumentation::BucketSet b = std::make_shared<const std::vector<double>>(
      std::vector<double>{10, 25, 50, 100, 200, 300, 400, 800, 16000, 32000,
                          std::numeric_limits<double>::infinity()});
  return b;
}

int64_t DefaultSlots(int64_t usable_cpus) {
  if (usable_cpus <= 0) usable_cpus = 1;
  // Up to 2 CPUs the floor of 100 applies; 4 CPUs give 200. A count of zero or less is treated as
  // one CPU.
  return std::max<int64_t>(100, 50 * usable_cpus);
}

Error RunnerOptions::Validate() const {
  if (MaxConcurrentSlots < 1) return Error("concurrency must be >= 1");
  if ((MinLoadDelay == core::Duration(0)) != (MaxLoadDelay == core::Duration(0))) {
    return Error("both MinLoadDelay must be set or left at 0, cannot set one without the other");
  }
  if (MinLoadDelay < core::Duration(0) || MaxLoadDelay < core::Duration(0)) {
    return Error("MinLoadDelay and MaxLoadDelay must be >= 0");
  }
  // A range check on the enum: values below PRIORITY_LOW, or above PRIORITY_HIGH as a newer peer
  // might define them, are refused.
  if (MinJobPriority < agentpoolpb::PRIORITY_LOW || MinJobPriority > agentpoolpb::PRIORITY_HIGH) {
    return Error(
        core::Sprintf("unhandled minimum job priority: %v", stream::pb::EnumText(MinJobPriority)));
  }
  return {};
}

Result<std::shared_ptr<Runner>> Runner::New(core::Context shutdown, RunnerDeps deps,
                                            const instrumentation::Scope& scope,
                                            RunnerOptions opts) {
  // Defaults go in before Validate. A delay of zero or less becomes 50 or 250 ms, and a slot count
  // below 100 is raised to 100, so max_slots is never 0 as a divisor in EmitStatusMetrics.
  if (opts.MinLoadDelay <= core::Duration(0)) opts.MinLoadDelay = std::chrono::milliseconds(50);
  if (opts.MaxLoadDelay <= core::Duration(0)) opts.MaxLoadDelay = std::chrono::milliseconds(250);
  if (opts.MaxConcurrentSlots <= kLeastSlots) opts.MaxConcurrentSlots = kLeastSlots;
  if (Error e = opts.Validate()) return core::Errorf("error validating RunnerOptions: %w", e);
  if (!deps.clock) deps.clock = &core::SystemClock();
  if (!deps.on_watchdog) deps.on_watchdog = [](const std::string& m) { xsync::Fatal(m); };
  std::shared_ptr<Runner> r(new Runner(std::move(shutdown), std::move(deps), scope, opts));
  // The runner owns the queue and the queue owns this callback; a strong pointer here would form a
  // cycle and neither would be freed. Locking it inside keeps the runner alive for the length of
  // one poll.
  std::weak_ptr<Runner> weak = r;
  r->job_queue_ = JobQueue::New(
      r->shutdown_, 0,
      [weak](core::Context shutdown, std::shared_ptr<JobQueue> q) -> Task<Error> {
        auto self = weak.lock();
        if (!self) co_return core::ErrCanceled();
        co_return co_await self->Poll(std::move(shutdown), std::move(q));
      },
      opts.MinLoadDelay, opts.MaxLoadDelay, scope.Logger(), *r->deps_.clock);
  return r;
}

// clock_ is bound through the member deps_, because the parameter deps has been moved from by
// then. This needs deps_ to be declared before clock_, and a clock that New has already filled in.
Runner::Runner(core::Context shutdown, RunnerDeps deps, instrumentation::Scope scope,
               RunnerOptions opts)
    : shutdown_(std::move(shutdown)),
      deps_(std::move(deps)),
      scope_(std::move(scope)),
      opts_(opts),
      clock_(*deps_.clock),
      standard_semaphore_(opts.MaxConcurrentSlots),
      very_cheap_semaphore_(static_cast<int64_t>(kVeryCheapSlots)) {
  stats_.set_max_slots(static_cast<uint64_t>(opts.MaxConcurrentSlots));
}

servicediscoverypb::JobRunnerStats Runner::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// One poll: sends the runner's state, then passes the returned jobs to the queue one at a time.
// The counters travel as a copy taken under mu_, so the lock is not held across the call.
Task<Error> Runner::Poll(core::Context shutdown, std::shared_ptr<JobQueue> q) {
  agentpoolpb::PollJobsRequest req;
  *req.mutable_agent_version() = deps_.version;
  *req.mutable_job_runner_stats() = Stats();
  if (deps_.cpu) {
    profiling::CPUSample cpu = deps_.cpu->GetAvg();
    req.mutable_agent_stats()->set_cpu_usage_percentage(cpu.OperatingSystem);
    req.mutable_agent_stats()->set_cpu_usage_percentage_go_runtime(cpu.RuntimeMetrics);
  } else {
    // Without a CPU source the request still carries agent_stats, just with no values in it: the
    // accessor alone marks the field as present.
    req.mutable_agent_stats();
  }
  req.set_minimum_priority(opts_.MinJobPriority);
  auto budget = core::WithTimeout(shutdown, kPollBudget, clock_);
  auto resp = co_await deps_.agents->PollJobs(budget.first, req);
  // Ends the timer as soon as the call is over. The 10 s cover the request only; the pushes below
  // wait under shutdown, as a job may need longer than that to find its slots.
  budget.second();
  const auto& metrics = *scope_.Metrics();
  if (!resp.ok()) {
    metrics.IncCounter("agent_job_runner_fetched_jobs_outcome",
                       instrumentation::TagSetOutcomeError(), 1);
    co_return core::Errorf("error fetching jobs: %w", resp.error());
  }
  metrics.IncCounter("agent_job_runner_fetched_jobs_outcome",
                     instrumentation::TagSetOutcomeSuccess(), 1);
  // A job is handed over only when the runner takes it, so the next poll waits for every job of
  // this answer to have found its slots.
  for (const JobInput& j : resp->jobs()) {
    QueuedJob queued;
    queued.j = j;
    // Stamped before Push, so queue_wait_duration_ms includes the time spent waiting for the
    // runner to take the job and for its slots.
    queued.enqueued_at = clock_.Now();
    if (Error e = co_await q->Push(shutdown, std::move(queued))) co_return e;
  }
  metrics.Distribution("agent_job_runner_fetched_jobs_num_jobs", {},
                       static_cast<double>(resp->jobs_size()), instrumentation::DefaultBucketSet());
  co_return Error();
}

// Returns the pool that the slots came from; the caller must release the same number to the same
// pool, or the budgets drift.
Task<Result<Runner::Pool>> Runner::SelectSemaphore(uint64_t slots) {
  const auto n = static_cast<int64_t>(slots);
  if (slots != kVeryCheapSlots) {
    if (Error e = co_await standard_semaphore_.Acquire(shutdown_, n)) co_return e;
    co_return Pool::kStandard;
  }
  // Jobs of exactly 10 slots have 10 slots of their own beyond the budget.
  while (!shutdown_.IsDone()) {
    // The standard pool is tried first, so the extra pool stays free for when the budget is full.
    // With all 100 slots taken, one 10-slot job still starts, while a second one retries every 100
    // ms. A plain Acquire would not do, since it waits on one pool only.
    if (standard_semaphore_.TryAcquire(n)) co_return Pool::kStandard;
    if (very_cheap_semaphore_.TryAcquire(n)) co_return Pool::kVeryCheap;
    (void)co_await xsync::AwaitSleep(shutdown_, kVeryCheapRetry, clock_);
  }
  co_return shutdown_.Err();
}

// Takes jobs in sequence and waits for the slots of one before it fetches the next, so a large job
// holds back those behind it. It returns once shutdown_ is done, without waiting for spawned jobs;
// these keep the runner alive themselves.
Task<Error> Runner::Run() {
  const logging::Logger& log = scope_.Logger();
  log.Info(shutdown_, "job runner starting");
  while (!shutdown_.IsDone()) {
    auto wait = core::WithTimeout(shutdown_, kNextJobWait, clock_);
    auto item = co_await job_queue_->Get(wait.first);
    // Must be read before wait.second(): cancelling also marks the context as done, and every
    // failed Get would then look like a time-out.
    const bool timed_out = wait.first.IsDone() && !shutdown_.IsDone();
    wait.second();
    if (!item.ok()) {
      // An error during shutdown is expected and not logged; the loop condition then ends the
      // loop.
      if (shutdown_.IsDone()) continue;
      if (timed_out) {
        scope_.Metrics()->IncCounter("agent_job_runner_no_jobs_found", {}, 1);
        log.Info(shutdown_, "no jobs found for 1 minute, continuing to poll");
      } else if (!core::Is(item.error(), core::Kind::kCanceled)) {
        log.Error(shutdown_, "error polling for jobs", logging::Error(item.error()));
      }
      continue;
    }
    const uint64_t slots = stream::pb::JobSlots(item->j);
    // A mismatch is logged but doesn't refuse the job. It goes on with the count from JobSlots,
    // which is also the count released at the end.
    if (slots != item->j.job_slots()) {
      log.InvariantViolation(shutdown_, "received job with illegal number of slots",
                             "slots_to_acquire", static_cast<int64_t>(slots));
    }
    auto pool = co_await SelectSemaphore(slots);
    if (!pool.ok()) {
      log.Error(shutdown_, "error trying to acquire semaphore", logging::Error(pool.error()));
      continue;
    }
    EmitStatusMetrics();
    // Counted before the spawn, so no moment exists in which the job is on its way but missing
    // from in_flight_.
    in_flight_.fetch_add(1);
    core::Spawn(RunAndAckJob(shared_from_this(), std::move(*item), slots, *pool));
  }
  // shutdown_ is already done here, so the line is logged under a fresh context.
  log.Info(core::Context(), "job runner shutting down");
  co_return Error();
}

// keep and job are taken by value, so they live in the coroutine frame: the runner can't be freed
// under a running job, and the reference in stays valid across each co_await.
Task<void> Runner::RunAndAckJob(std::shared_ptr<Runner> keep, QueuedJob job, uint64_t slots,
                                Pool pool) {
  (void)keep;
  const JobInput& in = job.j;
  const std::string type = stream::pb::EnumText(in.job_type());
  {
    std::lock_guard lock(mu_);
    auto& e = (*stats_.mutable_stats_by_job_type())[type];
    e.set_num_running_jobs(e.num_running_jobs() + 1);
    // Uses the job's own slot count, and the block at the end subtracts the same field, so the
    // running totals return to where they were.
    e.set_num_running_slots(e.num_running_slots() + in.job_slots());
  }
  const core::TimePoint start = clock_.Now();
  std::vector<logging::Attr> attrs;
  attrs.push_back(logging::StreamJobInput(in));
  attrs.push_back(logging::Int64Attr("queue_wait_duration_ms", Millis(start - job.enqueued_at)));

  auto ran = co_await RunJob(in);
  Error held;
  JobOutput out;
  if (ran.ok()) {
    out = std::move(*ran);
  } else {
    held = ran.error();
    // A failed job is acknowledged too, with an output built from its error, so the control plane
    // learns of the failure.
    out = stream::pb::FailedJobOutput(in, held);
  }
  attrs.push_back(logging::Int64Attr("job_run_duration_ms", Millis(clock_.Now() - start)));

  const core::TimePoint ack_start = clock_.Now();
  agentpoolpb::AckJobsRequest ack;
  *ack.add_job_results() = out;
  // The 15 s start after the run and don't depend on the job's context, so a job that used up its
  // own time-out can still be reported.
  auto budget = core::WithTimeout(shutdown_, kAckBudget, clock_);
  auto acked = co_await deps_.agents->AckJobs(budget.first, ack);
  budget.second();
  if (!acked.ok()) {
    Error ack_err = core::Errorf("error acking job: %w", acked.error());
    // A failed ack counts as an error even when the job itself succeeded; when both fail, the log
    // line carries both errors.
    held = held ? Error::Join({held, ack_err}) : ack_err;
  }
  attrs.push_back(logging::Int64Attr("job_ack_duration_ms", Millis(clock_.Now() - ack_start)));

  // Spans run and ack but not the queue wait: 3 s waiting, 10 s running and 1 s acknowledging give
  // a duration_ms of 11000.
  const core::Duration took = clock_.Now() - start;
  attrs.push_back(logging::Int64Attr("duration_ms", Millis(took)));
  attrs.push_back(logging::StreamJobOutput(out));
  // Successful compaction and kyrel jobs are raised to info and failures to error; the remaining
  // successes stay at the analytics level.
  logging::Level level = logging::LevelLogAnalytics;
  if (held) {
    attrs.push_back(logging::Error(held));
    level = logging::LevelError;
  } else if (in.job_type() == agentpoolpb::COMPACTION_JOB_TYPE ||
             in.job_type() == agentpoolpb::KYREL_JOB_TYPE) {
    level = logging::LevelInfo;
  }
  scope_.Logger().LogAttrs(shutdown_, level, "job completed running", std::move(attrs));
  // Here job_type is in lower case, whereas the gauges of EmitStatusMetrics use the enum text as
  // it stands in the map key.
  auto tags = NewTagSet({logging::StringAttr("outcome", held ? "error" : "success"),
                         logging::StringAttr("job_type", absl::AsciiStrToLower(type))});
  scope_.Metrics()->IncCounter("agent_run_and_ack_job_outcome", tags, 1);
  scope_.Metrics()->Latency("agent_run_and_ack_job_latency", tags, took,
                            instrumentation::LowAndHighLatencyBucketSet());
  {
    std::lock_guard lock(mu_);
    auto& e = (*stats_.mutable_stats_by_job_type())[type];
    // The entry stays in the map after its last job ends, so the next EmitStatusMetrics sets the
    // gauges of that type to 0 instead of leaving them at their last value.
    e.set_num_running_jobs(e.num_running_jobs() - 1);
    e.set_num_running_slots(e.num_running_slots() - in.job_slots());
    e.set_num_completed_jobs(e.num_completed_jobs() + 1);
    e.set_num_completed_slots(e.num_completed_slots() + in.job_slots());
  }
  (pool == Pool::kStandard ? standard_semaphore_ : very_cheap_semaphore_)
      .Release(static_cast<int64_t>(slots));
  // Called after the block above has released mu_, because Stats locks it again.
  EmitStatusMetrics();
  in_flight_.fetch_sub(1);
}

// Checks the job, runs its handler under a time limit and checks the output. Each failure,
// including a std::exception thrown by the handler, comes back as an error, so RunAndAckJob goes
// on to acknowledge the job and release its slots.
Task<Result<JobOutput>> Runner::RunJob(const JobInput& job) {
  if (Error e = stream::pb::ValidateJobInput(job)) {
    co_return xerrors::NewInvariantViolation(core::Errorf("error validating job: %w", e));
  }
  // The output takes the job's priority, and an output of unknown priority is refused below:
  // such a job is refused here, before it runs.
  if (job.job_priority() == agentpoolpb::PRIORITY_UNKNOWN) {
    co_return xerrors::NewInvariantViolation(
        core::Errorf("error validating job: %w", Error("job priority cannot be unknown")));
  }
  auto vci = ids::NewVirtualClusterIDFromUntrusted(job.virtual_cluster_id());
  if (!vci.ok()) {
    co_return xerrors::NewInvariantViolation(
        core::Errorf("received job with illegal virtual cluster ID: %w", vci.error()));
  }
  // The cap must come before the doubling below; doubling an unbounded time-out could overflow.
  const core::Duration timeout = std::min(stream::pb::JobTimeout(job), kLongestJobTimeout);
  auto client = deps_.streams->StreamClient(*vci);
  if (!client.ok()) {
    co_return core::Errorf("error constructing stream client for virtual cluster: %s, err: %w",
                           vci->String(), client.error());
  }
  auto job_ctx = core::WithTimeout(shutdown_, timeout, clock_);
  // Every wait of a handler ends with the job's context; the watchdog is the last resort.
  const core::Duration limit = std::max(2 * timeout, kMinWatchdog);
  // Captures a copy of the job, so the text can be built whenever the watchdog fires. The limit is
  // twice the time-out but at least 5 s: a 1 s job gets 5 s, a 10 s job gets 20 s.
  auto message = [job] { return job.ShortDebugString(); };
  xsync::CancelWatchdog cancel =
      xsync::internal::WatchdogWith(limit, std::move(message), deps_.on_watchdog, clock_);
  Result<JobOutput> out = Error("no output");
  try {
    out = co_await deps_.handler->HandleStreamJob(job_ctx.first, job, *client);
  } catch (const std::exception& e) {
    out = core::Errorf("panic while handling stream job: %v %s", e.what(), "(no stack trace)");
  }
  // Reached after a normal return and after a caught exception alike, so the watchdog can't fire
  // for a handler that has already finished.
  cancel();
  job_ctx.second();
  if (out.ok()) {
    // Identity fields are copied from the job over whatever the handler set. This comes before the
    // validation, which would refuse an output of unknown priority.
    out->set_job_id(job.job_id());
    out->set_job_type(job.job_type());
    out->set_job_priority(job.job_priority());
    // A broken output fails this job only; the agent and its other work go on.
    if (Error e = stream::pb::ValidateJobOutput(*out)) {
      co_return xerrors::NewInvariantViolation(core::Errorf("error validating job output: %w", e));
    }
  }
  co_return out;
}

// Works on a copy of the counters, so mu_ is not held while metrics are written.
void Runner::EmitStatusMetrics() const {
  servicediscoverypb::JobRunnerStats s = Stats();
  const auto& m = *scope_.Metrics();
  uint64_t running = 0;
  for (const auto& [type, e] : s.stats_by_job_type()) {
    auto tags = NewTagSet({logging::StringAttr("job_type", type)});
    m.SetGauge("agent_job_runner_num_running_jobs_gauge", tags,
               static_cast<double>(e.num_running_jobs()));
    m.SetGauge("agent_job_runner_num_running_slots_gauge", tags,
               static_cast<double>(e.num_running_slots()));
    m.Distribution("agent_job_runner_num_running_slots_distribution", tags,
                   static_cast<double>(e.num_running_slots()), SlotsBucketSet());
    running += e.num_running_slots();
  }
  // Slots of the extra pool count as running but not in max_slots, so the ratio can pass 1: 100
  // standard plus 10 extra slots over 100 give 1.1.
  const double util = static_cast<double>(running) / static_cast<double>(s.max_slots());
  m.SetGauge("agent_job_runner_slots_utilization_gauge", {}, util);
  m.Distribution("agent_job_runner_slots_utilization_distribution", {}, util,
                 instrumentation::UtilizationBucketSet());
}

}  // namespace vt::jobs
