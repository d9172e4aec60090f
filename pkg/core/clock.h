#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/core/timefmt.h"

namespace vt::core {

using TimePoint = std::chrono::steady_clock::time_point;

// A timer started by Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running. True when it had not run yet (and now never will).
  virtual bool Stop() = 0;
};

// t + d, held to the latest time point instead of wrapping: a wait as long as a duration holds
// (a time-out from outside, say) stays the longest wait, never one already past.
inline TimePoint AddSaturated(TimePoint t, Duration d) {
  using Rep = TimePoint::duration::rep;
  Rep out = 0;
  const Rep add = std::chrono::duration_cast<TimePoint::duration>(d).count();
  if (__builtin_add_overflow(t.time_since_epoch().count(), add, &out)) {
    return add > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(TimePoint::duration(out));
}

// The longest wait a bound from outside is held to (about 73 years): a quarter of what a
// duration holds, so that a caller may still add to it or double it without overflow.
inline constexpr Duration kLongestWait = Duration::max() / 4;

// The source of time of time-driven logic. Tests inject a FakeClock and step it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Now() as of the last tick of the clock, which may lag it by a few milliseconds but costs a
  // fraction of it: for times that tolerate the lag, such as the ages that weigh a sample. Never
  // ahead of Now(). Clocks without a cheaper source give Now().
  virtual TimePoint CoarseNow() const { return Now(); }
  // A mark to measure a short span from, and the nanoseconds from such a mark to now (never
  // negative): what a latency timing reads twice for every message. The system clock reads the
  // processor's time-stamp counter where the kernel keeps its own time by it, at a fraction of
  // Now()'s cost; a mark means nothing but to SpanNanos of the same clock. Other clocks measure
  // by Now().
  virtual int64_t SpanMark() const { return NowNanos(); }
  virtual int64_t SpanNanos(int64_t mark) const {
    const int64_t ns = NowNanos() - mark;
    return ns < 0 ? 0 : ns;
  }
  virtual WallTime WallNow() const = 0;
  // Runs fn once, d from now, on a thread of the clock (inside Advance for a FakeClock). fn must
  // be short: post longer work elsewhere.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  Duration Since(TimePoint t) const { return Now() - t; }

 private:
  int64_t NowNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  }
};

// The process clock: steady time for intervals, system time for stamps. A stopped timer leaves
// its queue at once.
Clock& SystemClock();
// Timers of the system clock armed and neither fired nor stopped yet.
size_t SystemClockQueuedTimers();
// Returns once no timer of the system clock is running its callback on another thread. An
// executor calls it as it shuts down: a timer's callback hands work to an executor, and the
// executor's queue may wake a thread after it has let go of its lock, so the executor must not
// be destroyed while such a hand-over is still returning.
void WaitForSystemClockCallbacks();

// A clock that moves only when told to. Timers due at or before the new time fire inside
// Advance, in due order, on the calling thread. A stopped timer leaves the queue at once.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;

  TimePoint Now() const override;
  WallTime WallNow() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Number of timers not yet fired or stopped: the length of the queue.
  size_t PendingTimers() const;
  // When the earliest pending timer is due; nothing when none is pending.
  std::optional<TimePoint> NextDue() const;

 private:
  class FakeTimer;
  struct Entry {
    std::shared_ptr<FakeTimer> timer;
    std::function<void()> fn;
  };
  using Queue = std::multimap<std::pair<TimePoint, uint64_t>, Entry>;
  struct State;
  std::shared_ptr<State> st_;
  TimePoint start_;
  WallTime wall_start_;
};

}  // namespace vt::core
