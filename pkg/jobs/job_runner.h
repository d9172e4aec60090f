#pragma once

// A job runner: polls the agent pool for jobs at or above its minimum priority, runs each job in
// a task of its own once the job's slots are free, and acknowledges the job's output, or its
// error as INTERNAL_ERROR, in a call of its own. The agent never decides on its own to run such
// work: every job is decided and tracked by the control plane.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/jobs/types/handler.h"
#include "pkg/loadingqueue/loading_queue.h"
#include "pkg/profiling/cpu_sampler.h"
#include "pkg/stream/pb/service_discovery.pb.h"
#include "pkg/xsync/weighted.h"

namespace vt::jobs {

// Histogram buckets of running slots.
const instrumentation::BucketSet& SlotsBucketSet();

struct RunnerOptions {
  int64_t MaxConcurrentSlots = 0;
  core::Duration MinLoadDelay{0};
  core::Duration MaxLoadDelay{0};
  agentpoolpb::JobPriority MinJobPriority = agentpoolpb::PRIORITY_UNKNOWN;

  core::Error Validate() const;
};

// Slots of a default runner: max(100, 50 per usable CPU).
int64_t DefaultSlots(int64_t usable_cpus);

// What a runner needs besides its options.
struct RunnerDeps {
  types::HandlerPtr handler;
  std::shared_ptr<streamclient::AgentsPoolClient> agents;
  std::shared_ptr<streamclient::MultiClusterStreamClient> streams;
  // May be null: the poll then reports no CPU use.
  std::shared_ptr<profiling::CPUSampler> cpu;
  servicediscoverypb::Version version;
  core::Clock* clock = nullptr;  // the system clock when unset
  // Called when a job overruns twice its time-out; stops the process unless replaced.
  std::function<void(const std::string&)> on_watchdog;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // Fills defaults into a copy of the options (load delays 50 ms and 250 ms, at least 100 slots)
  // and validates it: "error validating RunnerOptions: %w".
  static core::Result<std::shared_ptr<Runner>> New(core::Context shutdown, RunnerDeps deps,
                                                   const instrumentation::Scope& scope,
                                                   RunnerOptions opts);

  // Takes jobs until the shutdown context ends; no error at shutdown.
  core::Task<core::Error> Run();
  // A copy of the runner's statistics, taken under its lock.
  servicediscoverypb::JobRunnerStats Stats() const;
  const RunnerOptions& Options() const { return opts_; }
  // Jobs whose tasks have not ended yet (taken, running or being acknowledged).
  int64_t InFlight() const { return in_flight_.load(); }

 private:
  struct QueuedJob {
    agentpoolpb::JobInput j;
    core::TimePoint enqueued_at;
  };
  using JobQueue = loadingqueue::LoadingQueue<QueuedJob>;
  enum class Pool { kStandard, kVeryCheap };

  Runner(core::Context shutdown, RunnerDeps deps, instrumentation::Scope scope, RunnerOptions opts);
  core::Task<core::Error> Poll(core::Context shutdown, std::shared_ptr<JobQueue> q);
  core::Task<core::Result<Pool>> SelectSemaphore(uint64_t slots);
  // `keep` holds the runner alive until the job has released its slots.
  core::Task<void> RunAndAckJob(std::shared_ptr<Runner> keep, QueuedJob job, uint64_t slots,
                                Pool pool);
  core::Task<core::Result<agentpoolpb::JobOutput>> RunJob(const agentpoolpb::JobInput& job);
  void EmitStatusMetrics() const;

  core::Context shutdown_;
  RunnerDeps deps_;
  instrumentation::Scope scope_;
  RunnerOptions opts_;
  core::Clock& clock_;
  std::shared_ptr<JobQueue> job_queue_;
  xsync::WeightedSemaphore standard_semaphore_;
  xsync::WeightedSemaphore very_cheap_semaphore_;
  mutable std::mutex mu_;
  servicediscoverypb::JobRunnerStats stats_;
  std::atomic<int64_t> in_flight_{0};
};

}  // namespace vt::jobs
