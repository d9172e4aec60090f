/*
 * Counts a process start once, then emits liveness metrics from a timer that arms itself again
 * each time it fires. Run sets the fields that Tick reads before it arms the first timer. mu_
 * guards stopped_ and timer_, and stopped_ ends the chain when the context ends or the emitter is
 * destroyed. The callbacks hold weak pointers, so a pending timer doesn't keep the emitter alive.
 */
#include "pkg/instrumentation/uptime.h"

#include <limits>

#include "pkg/build/build_info.h"

namespace vt::instrumentation {

ServerUptimeEmitter::ServerUptimeEmitter(Scope scope, std::string git_commit,
                                         std::optional<core::WallTime> commit_time,
                                         core::Clock& clock)
    : scope_(std::move(scope)),
      git_commit_(std::move(git_commit)),
      commit_time_(commit_time),
      clock_(clock) {}

ServerUptimeEmitter::~ServerUptimeEmitter() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  if (timer_) timer_->Stop();
}

std::shared_ptr<ServerUptimeEmitter> NewServerUptimeEmitter(Scope scope) {
  return std::make_shared<ServerUptimeEmitter>(std::move(scope), build::VcsRevision(),
                                               build::VcsTime(), core::SystemClock());
}

double ServerUptimeEmitter::BuildAgeMillis(std::optional<core::WallTime> commit_time,
                                           core::WallTime now) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t ns;
  if (!commit_time) {
    ns = kMax;  // the zero time is far enough back to saturate
  } else {
    const int64_t a = now.time_since_epoch().count();
    const int64_t b = commit_time->time_since_epoch().count();
    // With b negative, a - b can pass the maximum; with b positive, the minimum. Each test adds b
    // to the limit of the opposite sign, so the test itself can't overflow.
    if (b < 0 && a > kMax + b) {
      ns = kMax;
    } else if (b > 0 && a < std::numeric_limits<int64_t>::min() + b) {
      ns = std::numeric_limits<int64_t>::min();
    } else {
      ns = a - b;
    }
  }
  // The integer division drops the part below a millisecond: 1'999'999 ns gives 1.
  return static_cast<double>(ns / 1'000'000);
}

void ServerUptimeEmitter::Run(const core::Context& ctx, core::Duration interval) {
  interval_ = interval;
  commit_tags_ = types::NewTagSet({logging::StringAttr("git_commit", git_commit_)});
  scope_.Metrics()->IncCounterRaw("server_starting", TagSet(), 1);
  // This is empty unless a shared_ptr owns the emitter, and then no tick would ever be emitted.
  std::weak_ptr<ServerUptimeEmitter> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> lock(mu_);
    Schedule();
  }
  done_reg_ = ctx.OnDone([weak] {
    // self is declared before the lock, so mu_ is released first. If self is the last owner, the
    // destructor can then lock mu_ again.
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->stopped_ = true;
    if (self->timer_) self->timer_->Stop();
  });
}

// Called with mu_ held.
void ServerUptimeEmitter::Schedule() {
  if (stopped_) return;
  std::weak_ptr<ServerUptimeEmitter> weak = weak_from_this();
  timer_ = clock_.AfterFunc(interval_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->stopped_) return;
      // Arming under the same lock as the stopped_ check means that a stop either prevents the
      // next timer or finds it in timer_.
      self->Schedule();
    }
    self->Tick();
  });
}

void ServerUptimeEmitter::Tick() {
  const auto& m = scope_.Metrics();
  m->IncCounter("server_tick_running", TagSet(), 1);
  m->SetGauge("container_running", commit_tags_, 1);
  m->SetGauge("build_age_unix_ms", TagSet(), BuildAgeMillis(commit_time_, clock_.WallNow()));
}

}  // namespace vt::instrumentation
