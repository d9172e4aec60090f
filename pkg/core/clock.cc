#include "pkg/core/clock.h"

#include <condition_variable>
#include <thread>
#include <vector>

namespace vt::core {
namespace {

// One thread serves every timer of the system clock.
class SystemClockImpl : public Clock {
 public:
  SystemClockImpl() : thread_([this] { Run(); }) { thread_.detach(); }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<SysTimer>();
    TimePoint due = Now() + d;
    {
      std::lock_guard lock(mu_);
      queue_.emplace(std::make_pair(due, seq_++), Entry{t, std::move(fn)});
    }
    cv_.notify_one();
    return t;
  }

 private:
  struct SysTimer : Timer {
    std::atomic<int> state{0};  // 0 pending, 1 fired, 2 stopped
    bool Stop() override {
      int expected = 0;
      return state.compare_exchange_strong(expected, 2);
    }
  };
  struct Entry {
    std::shared_ptr<SysTimer> timer;
    std::function<void()> fn;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.begin()->first.first;
      if (Now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      Entry e = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      int expected = 0;
      if (e.timer->state.compare_exchange_strong(expected, 1)) e.fn();
      e.fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t seq_ = 0;
  std::multimap<std::pair<TimePoint, uint64_t>, Entry> queue_;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: timers may still be armed while the process exits.
  static auto* clock = new SystemClockImpl();
  return *clock;
}

class FakeClock::FakeTimer : public Timer {
 public:
  std::atomic<int> state{0};
  bool Stop() override {
    int expected = 0;
    return state.compare_exchange_strong(expected, 2);
  }
};

FakeClock::FakeClock(WallTime wall_start)
    : start_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      wall_start_(wall_start) {}

FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return start_ + offset_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_start_ + offset_;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_shared<FakeTimer>();
  if (d <= Duration(0)) {
    // Due now: fire at once, as a real clock would almost immediately.
    t->state = 1;
    fn();
    return t;
  }
  std::lock_guard lock(mu_);
  timers_.emplace(std::make_pair(start_ + offset_ + d, seq_++), Entry{t, std::move(fn)});
  return t;
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = start_ + offset_ + d;
  }
  for (;;) {
    Entry e;
    {
      std::lock_guard lock(mu_);
      if (timers_.empty() || timers_.begin()->first.first > target) {
        offset_ = target - start_;
        return;
      }
      // Time moves to each timer's due time before it fires, so callbacks see a consistent Now.
      offset_ = timers_.begin()->first.first - start_;
      e = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    int expected = 0;
    if (e.timer->state.compare_exchange_strong(expected, 1)) e.fn();
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [k, e] : timers_) {
    if (e.timer->state.load() == 0) ++n;
  }
  return n;
}

}  // namespace vt::core
