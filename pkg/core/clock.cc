#include "pkg/core/clock.h"

#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/core/shutdown.h"

namespace vt::core {
namespace {

// Spans measured by the time-stamp counter: taken only where the counter runs at one rate in
// every state (the processor says so itself) and the kernel keeps its own monotonic time by it
// (so it has found the counters of all CPUs in step); elsewhere by the steady clock. The rate is
// learnt against the steady clock from one pair of readings taken at start: every span until a
// shard's thread first refines it (within a tick) reads the steady clock once more, and later
// ones read the rate the thread keeps.
class TscSpans {
 public:
  TscSpans() {
#if defined(__x86_64__)
    usable_ = CpuHasInvariantTsc() && KernelTimesByTsc();
    if (usable_) {
      tsc0_ = Read();
      ns0_ = SteadyNanos();
    }
#endif
  }

  int64_t Mark() const { return usable_ ? static_cast<int64_t>(Read()) : SteadyNanos(); }

  int64_t Nanos(int64_t mark) const {
    if (!usable_) return std::max<int64_t>(SteadyNanos() - mark, 0);
    const auto ticks = static_cast<int64_t>(Read() - static_cast<uint64_t>(mark));
    // A counter a few ticks behind on another CPU gives a span of nothing, not a negative one.
    if (ticks <= 0) return 0;
    const double rate = ns_per_tick_.load(std::memory_order_relaxed);
    return static_cast<int64_t>(static_cast<double>(ticks) * (rate > 0 ? rate : Learn()));
  }

  // Called by a shard's thread before each of its waits.
  void Refine() {
    if (!usable_) return;
    const double rate = Learn();
    if (rate > 0) ns_per_tick_.store(rate, std::memory_order_relaxed);
  }

 private:
  static uint64_t Read() {
#if defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
  }

  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Nanoseconds a tick since start; 0 until either has moved.
  double Learn() const {
    const int64_t ns = SteadyNanos() - ns0_;
    const uint64_t ticks = Read() - tsc0_;
    if (ns <= 0 || ticks == 0) return 0;
    return static_cast<double>(ns) / static_cast<double>(ticks);
  }

  // The invariant counter's flag (leaf 0x80000007, EDX bit 8): what the kernel reports as
  // constant_tsc and nonstop_tsc.
  static bool CpuHasInvariantTsc() {
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1U << 8)) != 0;
#else
    return false;
#endif
  }

  static bool KernelTimesByTsc() {
    std::ifstream in("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    return static_cast<bool>(in >> source) && source == "tsc";
  }

  bool usable_ = false;
  uint64_t tsc0_ = 0;
  int64_t ns0_ = 0;
  std::atomic<double> ns_per_tick_{0};
};

TscSpans& Spans() {
  // Never destroyed: shard threads read it until the process ends.
  static auto* spans = new TscSpans();
  return *spans;
}

// Timers of the system clock live in a few shards, each with its own lock, queue and thread, so
// that arming from many threads does not meet on one lock. An armed timer sits in its shard's
// queue until it fires or is stopped; stopping takes it out at once. The shard's thread is
// woken only for a timer due before its next wake-up.

struct SysTimer;
struct SysEntry {
  std::shared_ptr<SysTimer> timer;
  std::function<void()> fn;
};
using SysQueue = std::multimap<std::pair<TimePoint, uint64_t>, SysEntry>;

struct Shard;

struct SysTimer final : Timer {
  Shard* shard = nullptr;
  // Valid while the timer is queued; both guarded by the shard's lock.
  SysQueue::iterator it;
  bool queued = false;
  bool Stop() override;
};

// A shard's thread wakes at least this often, so that arming a timer due later than its next
// wake-up needs no notification: most timers are deadlines that are stopped long before they
// are due, and waking the thread for each of them would cost two thread switches per arm.
constexpr Duration kShardTick = std::chrono::milliseconds(20);

struct Shard {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t seq = 0;
  SysQueue queue;
  // When the thread wakes next at the latest; guarded by mu.
  TimePoint next_wake = TimePoint::min();
  // Set once the process's runtime shuts down; the thread then returns, leaving what is queued
  // unfired. Guarded by mu.
  bool stopping = false;
  // Whether the thread is running a timer's callback; guarded by mu, `idle` tells its end.
  bool firing = false;
  // Whether this shard's thread keeps the span clock's rate (the first shard's does).
  bool refines_spans = false;
  std::condition_variable idle;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      const TimePoint now = std::chrono::steady_clock::now();
      const TimePoint tick = now + kShardTick;
      if (queue.empty() || now < queue.begin()->first.first) {
        if (refines_spans) Spans().Refine();
        next_wake = queue.empty() ? tick : std::min(tick, queue.begin()->first.first);
        cv.wait_until(lock, next_wake);
        next_wake = TimePoint::min();
        continue;
      }
      auto node = queue.extract(queue.begin());
      node.mapped().timer->queued = false;
      firing = true;
      lock.unlock();
      node.mapped().fn();
      // The entry is destroyed outside the lock: its captures may arm or stop timers of this
      // shard.
      node = {};
      lock.lock();
      firing = false;
      idle.notify_all();
    }
  }

  // Returns once the thread runs no callback (at once on the thread itself).
  void WaitIdle() {
    if (thread.get_id() == std::this_thread::get_id()) return;
    std::unique_lock lock(mu);
    idle.wait(lock, [this] { return !firing; });
  }
};

bool SysTimer::Stop() {
  SysQueue::node_type node;
  {
    std::lock_guard lock(shard->mu);
    if (!queued) return false;
    queued = false;
    node = shard->queue.extract(it);
  }
  return true;
}

class SystemClockImpl final : public Clock {
 public:
  SystemClockImpl() {
    const unsigned hw = std::max(1U, std::thread::hardware_concurrency());
    const size_t n = std::clamp<size_t>(hw / 4, 1, 8);
    shards_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      shards_.push_back(std::make_unique<Shard>());
      Shard* s = shards_.back().get();
      s->refines_spans = i == 0;
      // The timer mechanism itself, started once per process and joined at its end; what it
      // fires only resumes awaiting tasks on their executors.
      s->thread = std::thread([s] { s->Run(); });
    }
  }

  // Stops and joins the shards' threads. Timers still queued never fire: their callbacks would
  // resume tasks of a runtime that is gone. They are kept, not destroyed, because destroying a
  // suspended task's continuation runs that task's destructors after everything it uses may be
  // gone.
  void Stop() {
    for (auto& s : shards_) {
      {
        std::lock_guard lock(s->mu);
        if (s->stopping) continue;
        s->stopping = true;
      }
      s->cv.notify_one();
      if (s->thread.joinable() && s->thread.get_id() != std::this_thread::get_id()) {
        s->thread.join();
      }
    }
  }

  void WaitIdle() {
    for (auto& s : shards_) s->WaitIdle();
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  int64_t SpanMark() const override { return spans_.Mark(); }
  int64_t SpanNanos(int64_t mark) const override { return spans_.Nanos(mark); }
  // The steady clock is CLOCK_MONOTONIC; its coarse reading is the same time as of the last tick
  // and is read without the time stamp counter.
  TimePoint CoarseNow() const override {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return Now();
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
  WallTime WallNow() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<SysTimer>();
    Shard* s = ShardForThisThread();
    t->shard = s;
    const TimePoint due = AddSaturated(Now(), d);
    bool earliest;
    {
      std::lock_guard lock(s->mu);
      t->it = s->queue.emplace(std::make_pair(due, s->seq++), SysEntry{t, std::move(fn)});
      t->queued = true;
      // The thread is awake (next_wake is min) or will wake by next_wake anyway.
      earliest = due < s->next_wake;
    }
    if (earliest) s->cv.notify_one();
    return t;
  }

  size_t Queued() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::lock_guard lock(s->mu);
      n += s->queue.size();
    }
    return n;
  }

 private:
  Shard* ShardForThisThread() {
    thread_local size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    return shards_[index % shards_.size()].get();
  }

  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<size_t> next_{0};
  TscSpans& spans_ = Spans();
};

std::atomic<bool> g_system_clock_made{false};

SystemClockImpl& SystemClockInstance() {
  // Never destroyed: timers may still be armed while the process exits.
  static auto* clock = [] {
    auto* c = new SystemClockImpl();
    g_system_clock_made.store(true, std::memory_order_release);
    return c;
  }();
  return *clock;
}

}  // namespace

Clock& SystemClock() { return SystemClockInstance(); }

size_t SystemClockQueuedTimers() { return SystemClockInstance().Queued(); }

void StopSystemClock() { SystemClockInstance().Stop(); }

void WaitForSystemClockCallbacks() {
  if (g_system_clock_made.load(std::memory_order_acquire)) SystemClockInstance().WaitIdle();
}

// The fake clock's queue, shared with its timers so that a timer stopped after the clock is
// gone finds nothing to do.
struct FakeClock::State {
  mutable std::mutex mu;
  Duration offset{0};
  uint64_t seq = 0;
  Queue timers;
};

class FakeClock::FakeTimer final : public Timer {
 public:
  std::weak_ptr<State> state;
  Queue::iterator it;  // valid while queued, guarded by the state's lock
  bool queued = false;

  bool Stop() override {
    auto st = state.lock();
    if (!st) return false;
    Queue::node_type node;
    {
      std::lock_guard lock(st->mu);
      if (!queued) return false;
      queued = false;
      node = st->timers.extract(it);
    }
    return true;
  }
};

FakeClock::FakeClock(WallTime wall_start)
    : st_(std::make_shared<State>()),
      start_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      wall_start_(wall_start) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lock(st_->mu);
  return start_ + st_->offset;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(st_->mu);
  return wall_start_ + st_->offset;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<FakeTimer>();
  t->state = st_;
  if (d <= Duration(0)) {
    // Due now: fire at once, as a real clock would almost immediately.
    fn();
    return t;
  }
  std::lock_guard lock(st_->mu);
  t->it = st_->timers.emplace(std::make_pair(AddSaturated(start_ + st_->offset, d), st_->seq++),
                              Entry{t, std::move(fn)});
  t->queued = true;
  return t;
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(st_->mu);
    target = AddSaturated(start_ + st_->offset, d);
  }
  for (;;) {
    Queue::node_type node;
    {
      std::lock_guard lock(st_->mu);
      if (st_->timers.empty() || st_->timers.begin()->first.first > target) {
        st_->offset = target - start_;
        return;
      }
      // Time moves to each timer's due time before it fires, so callbacks see a consistent Now.
      st_->offset = st_->timers.begin()->first.first - start_;
      node = st_->timers.extract(st_->timers.begin());
      node.mapped().timer->queued = false;
    }
    node.mapped().fn();
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(st_->mu);
  return st_->timers.size();
}

std::optional<TimePoint> FakeClock::NextDue() const {
  std::lock_guard lock(st_->mu);
  if (st_->timers.empty()) return std::nullopt;
  return st_->timers.begin()->first.first;
}

}  // namespace vt::core
