// The managed-pipeline runner against a stand-in control plane, its poll loop stepped by a fake
// clock, so that each figure is the runner's own work and not the wait between polls (a deploy
// waits up to one PollInterval, 10 s, for the next poll on top of what is measured here). One run
// prints every figure:
//
// 1. Apply → first output line over 20 deploys (p50, p99): a new state version with one
//    generate → file pipeline, from the poll to the file holding its line.
// 2. Applying 100 idle pipelines (generate every hour → drop), then reapplying them (100 stops
//    and 100 builds) after a version change: wall time of each poll.
// 3. Resident memory per idle instance at 10 and at 100 instances (/proc/self/stat before and
//    after the application, divided by the instances).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/shutdown.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/prom/process_collector.h"
#include "pkg/morvaplugins/startup.h"
#include "pkg/pipelines/runner.h"

namespace {

using namespace vt;
using pipelines::Pipeline;
using pipelines::State;
using Clock = std::chrono::steady_clock;

struct ControlPlane final : pipelines::PipelinesStateFetcher, pipelines::DiscoveryStateFetcher {
  std::mutex mu;
  std::optional<State> state;
  core::Task<core::Result<pipelines::FetchedState>> Get(core::Context) override {
    std::lock_guard lock(mu);
    pipelines::FetchedState out;
    if (state) {
      out.state = state->Clone();
      out.found = true;
    }
    co_return out;
  }
  core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context, const servicediscoverypb::DiscoverRequest&) override {
    servicediscoverypb::DiscoverResponse r;
    r.add_heartbeats();
    co_return r;
  }
};

struct NoACLs final : pipelines::ClusterConfigFetcher {
  core::Task<core::Result<pipelines::FetchedClusterConfig>> Get(core::Context) override {
    co_return pipelines::FetchedClusterConfig{};
  }
};

int64_t ResidentBytes() {
  auto st = vt::instrumentation::prom::ReadProcStat("/proc/self/stat");
  return st ? static_cast<int64_t>(st->resident_bytes) : 0;
}

class Bench {
 public:
  Bench() {
    pipelines::ManagedMorvaPipelinesOptions o;
    o.Clock = &clock_;
    o.Restrictions.AllowLocalComponents = true;
    o.AfterPoll = [this](const pipelines::ManagedMorvaPipelinesOptions::PollReport& r) {
      std::lock_guard lock(mu_);
      reports_.push_back(r);
      cv_.notify_all();
    };
    instrumentation::Scope scope(logging::Logger(),
                                 std::make_shared<instrumentation::NoopMetrics>(), nullptr);
    pipelines::AZLoader az =
        [](core::Context, logging::Logger) -> core::Task<std::pair<std::string, core::Error>> {
      co_return std::make_pair(std::string("bench"), core::Error());
    };
    runner_ =
        *pipelines::ManagedMorvaPipelines::New(scope, cp_, cp_, std::make_shared<NoACLs>(), az, o);
    auto c = core::WithCancel(core::Context::Background());
    cancel_ = c.second;
    start_ = clock_.Now();
    runner_->Run(c.first);
  }
  ~Bench() { cancel_(); }

  void SetState(State s) {
    std::lock_guard lock(cp_->mu);
    cp_->state = std::move(s);
  }
  // Steps to the next poll and waits for it; its wall time.
  double Poll() {
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = reports_.size() + 1;
    }
    // The loop arms its wait after each poll; stepping before that would leave it behind.
    const core::TimePoint due = start_ + std::chrono::seconds(10) * static_cast<int>(n);
    while (clock_.NextDue() != due) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto t0 = Clock::now();
    clock_.Advance(due - clock_.Now());
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reports_.size() >= n; });
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  size_t Instances() {
    std::lock_guard lock(mu_);
    return reports_.back().instances;
  }

 private:
  core::FakeClock clock_;
  core::TimePoint start_;
  std::shared_ptr<ControlPlane> cp_ = std::make_shared<ControlPlane>();
  std::shared_ptr<pipelines::ManagedMorvaPipelines> runner_;
  core::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pipelines::ManagedMorvaPipelinesOptions::PollReport> reports_;
};

State Idle(int n, uint64_t version) {
  State s;
  for (int i = 0; i < n; ++i) {
    auto id = s.CreatePipeline("idle" + std::to_string(i), Pipeline::MORVA);
    (void)s.AddConfig(*id,
                      "input:\n  generate:\n    interval: 1h\n    mapping: root = 1\n"
                      "output:\n  drop: {}\n",
                      nullptr);
    (void)s.SetDesiredState(*id, Pipeline::RUNNING);
  }
  pipelinespb::ProcessersState p = s.proto();
  p.set_version(version);
  return State(p);
}

void FirstOutput() {
  Bench b;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pipelines_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    const std::filesystem::path out = dir / ("out" + std::to_string(i));
    State s;
    auto id = s.CreatePipeline("deploy", Pipeline::MORVA);
    (void)s.AddConfig(
        *id,
        "input:\n  generate:\n    count: 1\n    interval: \"\"\n    mapping: root = 1\n"
        "output:\n  file:\n    codec: lines\n    path: " +
            out.string() + "\n",
        nullptr);
    (void)s.SetDesiredState(*id, Pipeline::RUNNING);
    pipelinespb::ProcessersState p = s.proto();
    p.set_version(100 + i);
    b.SetState(State(p));
    const auto t0 = Clock::now();
    b.Poll();
    std::error_code ec;
    while (std::filesystem::file_size(out, ec) == 0 || !std::filesystem::exists(out)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("apply -> first output line, 20 deploys: p50 %.1f ms, p99 %.1f ms\n", ms[10], ms[19]);
  std::filesystem::remove_all(dir);
}

void Reapply() {
  Bench b;
  b.SetState(Idle(100, 1));
  const double first = b.Poll();
  b.SetState(Idle(100, 2));
  const double again = b.Poll();
  std::printf(
      "100 idle pipelines: first application %.0f ms, reapplication %.0f ms (%zu running)\n", first,
      again, b.Instances());
}

void Resident(int n) {
  Bench b;
  b.SetState(Idle(0, 1));
  b.Poll();
  const int64_t before = ResidentBytes();
  b.SetState(Idle(n, 2));
  b.Poll();
  const int64_t after = ResidentBytes();
  std::printf("resident memory per idle instance at %d instances: %.2f MiB (%zu running)\n", n,
              double(after - before) / n / (1 << 20), b.Instances());
}

}  // namespace

int main() {
  if (core::Error e = morvaplugins::StartStreamProcessor()) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  FirstOutput();
  Reapply();
  Resident(10);
  Resident(100);
  pipelines::HardStopStreams(std::chrono::seconds(5));
  core::ShutdownProcessRuntime();
  return 0;
}
