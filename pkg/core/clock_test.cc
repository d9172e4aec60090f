#include "pkg/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/event.h"

namespace vt::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(SystemClockTest, StoppedTimersLeaveTheQueueAtOnce) {
  const size_t before = SystemClockQueuedTimers();
  std::vector<std::shared_ptr<Timer>> timers;
  std::atomic<int> fired{0};
  // Armed from several threads, as request tasks do.
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto timer = SystemClock().AfterFunc(hours(1), [&] { fired++; });
        std::lock_guard lock(mu);
        timers.push_back(std::move(timer));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(SystemClockQueuedTimers(), before + 4000);
  for (auto& t : timers) EXPECT_TRUE(t->Stop());
  EXPECT_EQ(SystemClockQueuedTimers(), before);
  for (auto& t : timers) EXPECT_FALSE(t->Stop());
  EXPECT_EQ(fired.load(), 0);
}

TEST(SystemClockTest, FiresOnceAndThenCannotBeStopped) {
  Event ev;
  std::atomic<int> n{0};
  auto t = SystemClock().AfterFunc(milliseconds(1), [&] {
    n++;
    ev.Set();
  });
  ASSERT_TRUE(ev.WaitBlockingFor(std::chrono::seconds(10)));
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(n.load(), 1);
}

TEST(SystemClockTest, AnEarlierTimerIsNotHeldBackByALaterOne) {
  auto late = SystemClock().AfterFunc(hours(1), [] {});
  Event ev;
  auto soon = SystemClock().AfterFunc(milliseconds(1), [&] { ev.Set(); });
  EXPECT_TRUE(ev.WaitBlockingFor(std::chrono::seconds(10)));
  EXPECT_TRUE(late->Stop());
}

TEST(SystemClockTest, ContextsGiveTheirDeadlineTimersBackWhenCancelled) {
  const size_t before = SystemClockQueuedTimers();
  for (int i = 0; i < 10000; ++i) {
    auto p = WithTimeout(Context::Background(), std::chrono::seconds(30));
    p.second();
  }
  EXPECT_EQ(SystemClockQueuedTimers(), before);
}

// The coarse reading is the steady time as of the last tick: never ahead of it, and behind it by
// a tick at most (a few milliseconds; a second here, for a loaded machine).
TEST(SystemClockTest, TheCoarseReadingLagsTheSteadyTimeByATickAtMost) {
  Clock& clock = SystemClock();
  for (int i = 0; i < 1000; ++i) {
    const TimePoint before = clock.Now();
    const TimePoint coarse = clock.CoarseNow();
    const TimePoint after = clock.Now();
    ASSERT_LE(coarse, after);
    ASSERT_GT(coarse, before - std::chrono::seconds(1));
  }
}

// A span between a mark and its reading lies within the steady clock's readings taken just
// inside and just outside it, give or take what learning the counter's rate may miss, over a
// short stretch and over one longer than a timer shard's tick (after which a shard's thread
// keeps the rate, whichever way it was learnt before).
TEST(SystemClockTest, SpansAgreeWithTheSteadyClockOverTheSameStretch) {
  using std::chrono::steady_clock;
  const auto ns = [](steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  };
  Clock& clock = SystemClock();
  for (milliseconds stretch : {milliseconds(2), milliseconds(40), milliseconds(5)}) {
    const steady_clock::time_point outer_start = steady_clock::now();
    const int64_t mark = clock.SpanMark();
    const steady_clock::time_point inner_start = steady_clock::now();
    while (steady_clock::now() - inner_start < stretch) {
    }
    const steady_clock::time_point inner_end = steady_clock::now();
    const int64_t span = clock.SpanNanos(mark);
    const steady_clock::time_point outer_end = steady_clock::now();
    const int64_t low = ns(inner_end - inner_start);
    const int64_t high = ns(outer_end - outer_start);
    EXPECT_GE(span, low - low / 50 - 20'000) << stretch.count() << " ms";
    EXPECT_LE(span, high + high / 50 + 20'000) << stretch.count() << " ms";
  }
}

TEST(FakeClockTest, SpansFollowAdvanceAndAreNeverNegative) {
  FakeClock clock;
  const int64_t mark = clock.SpanMark();
  EXPECT_EQ(clock.SpanNanos(mark), 0);
  clock.Advance(milliseconds(5));
  EXPECT_EQ(clock.SpanNanos(mark), 5'000'000);
  // A mark ahead of the clock (another clock's, say) gives a span of nothing.
  EXPECT_EQ(clock.SpanNanos(clock.SpanMark() + 1'000), 0);
}

// A wait as long as a duration holds is the longest wait there is, not one that wrapped round
// into the past: on the system clock's contexts and on a fake clock's timers alike.
TEST(ClockTest, TheLongestWaitsSaturateInsteadOfWrapping) {
  auto [ctx, cancel] = WithTimeout(Context(), Duration::max(), SystemClock());
  EXPECT_FALSE(ctx.IsDone());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), TimePoint::max());
  cancel();

  FakeClock fake;
  bool fired = false;
  std::shared_ptr<Timer> t = fake.AfterFunc(Duration::max(), [&] { fired = true; });
  fake.Advance(hours(24 * 365 * 100));
  EXPECT_FALSE(fired);
  EXPECT_EQ(fake.PendingTimers(), 1u);
  EXPECT_TRUE(t->Stop());
}

TEST(FakeClockTest, StoppedTimersLeaveTheQueue) {
  FakeClock clock;
  int fired = 0;
  auto a = clock.AfterFunc(milliseconds(10), [&] { fired += 1; });
  auto b = clock.AfterFunc(milliseconds(20), [&] { fired += 10; });
  EXPECT_EQ(clock.PendingTimers(), 2u);
  EXPECT_TRUE(a->Stop());
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(milliseconds(30));
  EXPECT_EQ(fired, 10);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(b->Stop());
}

TEST(FakeClockTest, TimersFireInDueOrderAtTheirDueTime) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<std::pair<int, Duration>> seen;
  auto t2 = clock.AfterFunc(milliseconds(20), [&] { seen.push_back({2, clock.Now() - start}); });
  auto t1 = clock.AfterFunc(milliseconds(10), [&] { seen.push_back({1, clock.Now() - start}); });
  clock.Advance(milliseconds(25));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, Duration(milliseconds(10))));
  EXPECT_EQ(seen[1], std::make_pair(2, Duration(milliseconds(20))));
  EXPECT_EQ(clock.Now() - start, milliseconds(25));
}

TEST(FakeClockTest, ATimerOutlivingItsClockStopsHarmlessly) {
  std::shared_ptr<Timer> t;
  {
    FakeClock clock;
    t = clock.AfterFunc(milliseconds(10), [] {});
  }
  EXPECT_FALSE(t->Stop());
}

TEST(FakeClockTest, ACallbackMayArmAndStopTimers) {
  FakeClock clock;
  std::shared_ptr<Timer> inner;
  int fired = 0;
  auto outer = clock.AfterFunc(milliseconds(10), [&] {
    inner = clock.AfterFunc(milliseconds(10), [&] { fired++; });
    auto other = clock.AfterFunc(milliseconds(5), [&] { fired += 100; });
    other->Stop();
  });
  clock.Advance(milliseconds(30));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace vt::core
