#include "pkg/loadingqueue/loading_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/test_util.h"

namespace vt::loadingqueue {
namespace {

using namespace std::chrono_literals;
using instrumentation::testing::CaptureLogger;
using instrumentation::testing::CaptureWriter;

template <class F>
bool WaitUntil(F pred) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

template <class T>
T Sync(core::Task<T> task) {
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return std::move(*core::RunSync(wrapped(std::move(task))));
}

// Advances once the fill loop waits on the clock, so that the step is not taken before the
// loop armed its timer.
void AdvanceArmed(core::FakeClock& clock, core::Duration d) {
  ASSERT_TRUE(WaitUntil([&] { return clock.PendingTimers() > 0; }));
  clock.Advance(d);
}

struct Fixture {
  core::FakeClock clock;
  std::shared_ptr<CaptureWriter> lines = std::make_shared<CaptureWriter>();
  logging::Logger logger{CaptureLogger(lines)};
  std::pair<core::Context, core::CancelFunc> shutdown = core::WithCancel(core::Context());
  // The fill loop uses the clock until it has logged its end.
  ~Fixture() {
    shutdown.second();
    lines->WaitFor("LoadingQueue shutting down");
  }
};

// Loads of three items each, counted in `loads` (3n, 3n+1, 3n+2 for the n-th), ticks every
// 100 ms to 1 s.
std::shared_ptr<LoadingQueue<int>> CountingQueue(Fixture& f, size_t capacity,
                                                 std::atomic<int>& loads) {
  return NewLoadingQueue<int>(
      f.shutdown.first, capacity,
      [&loads](core::Context ctx, std::shared_ptr<LoadingQueue<int>> q) -> core::Task<core::Error> {
        int base = loads.fetch_add(1) * 3;
        for (int i = 0; i < 3; ++i) {
          if (core::Error e = co_await q->Push(ctx, base + i)) co_return e;
        }
        co_return core::Error();
      },
      100ms, 1s, f.logger, f.clock);
}

TEST(LoadingQueue, FirstLoadWaitsOneDrawnDelayAndItemsArriveInOrder) {
  Fixture f;
  std::atomic<int> loads{0};
  const core::TimePoint start = f.clock.Now();
  auto q = CountingQueue(f, 10, loads);
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }));
  const core::TimePoint due = *f.clock.NextDue();
  EXPECT_GE(due - start, 100ms);
  EXPECT_LT(due - start, 1s);
  // Just before the tick its timer is still the one pending, so no load has begun.
  f.clock.Advance(due - start - 1ns);
  EXPECT_EQ(f.clock.NextDue(), due);
  EXPECT_EQ(loads.load(), 0);
  f.clock.Advance(1ns);
  ASSERT_TRUE(WaitUntil([&] { return q->Len() == 3; }));
  EXPECT_EQ(loads.load(), 1);
  auto ctx = core::WithTimeout(core::Context(), 10s);
  for (int want = 0; want < 3; ++want) {
    auto got = Sync(q->Get(ctx.first));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
}

// With LoadWhenEmpty, a Get that finds the queue empty is answered by a load at once, the first
// one and every one after the queue ran dry, while the clock (and so every tick) stands still.
TEST(LoadingQueue, LoadWhenEmptyAnswersAWaitingGetWithoutATick) {
  Fixture f;
  std::atomic<int> loads{0};
  auto q = CountingQueue(f, 3, loads);
  q->LoadWhenEmpty();
  auto ctx = core::WithTimeout(core::Context(), 10s);
  for (int want = 0; want < 6; ++want) {
    auto got = Sync(q->Get(ctx.first));
    ASSERT_TRUE(got.ok()) << "item " << want << ": " << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // A Get may find the queue empty while a load is still pushing; it then asks for one more.
  EXPECT_GE(loads.load(), 2);
}

TEST(LoadingQueue, CapacityZeroPushWaitsForAConsumer) {
  Fixture f;
  std::atomic<bool> pushed{false};
  // What the queue held when the push returned: its item still in it, had the push not waited.
  std::atomic<size_t> len_at_return{99};
  auto q = NewLoadingQueue<int>(
      f.shutdown.first, 0,
      [&](core::Context ctx, std::shared_ptr<LoadingQueue<int>> q) -> core::Task<core::Error> {
        if (pushed.load()) co_return core::Error();
        core::Error e = co_await q->Push(ctx, 7);
        len_at_return.store(q->Len());
        pushed.store(true);
        co_return e;
      },
      1s, 1s, f.logger, f.clock);
  AdvanceArmed(f.clock, 1s);
  ASSERT_TRUE(WaitUntil([&] { return q->Len() == 1; }));
  auto ctx = core::WithTimeout(core::Context(), 10s);
  auto got = Sync(q->Get(ctx.first));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(WaitUntil([&] { return pushed.load(); }));
  EXPECT_EQ(len_at_return.load(), 0u) << "the push returned before anyone took the item";
}

TEST(LoadingQueue, FullQueueBlocksTheLoadAndDropsTicks) {
  Fixture f;
  std::atomic<int> loads{0};
  std::atomic<int> pushes{0};
  auto q = NewLoadingQueue<int>(
      f.shutdown.first, 2,
      [&](core::Context ctx, std::shared_ptr<LoadingQueue<int>> q) -> core::Task<core::Error> {
        loads.fetch_add(1);
        for (int i = 0; i < 4; ++i) {
          if (core::Error e = co_await q->Push(ctx, i)) co_return e;
          pushes.fetch_add(1);
        }
        co_return core::Error();
      },
      100ms, 100ms, f.logger, f.clock);
  AdvanceArmed(f.clock, 100ms);
  ASSERT_TRUE(WaitUntil([&] { return pushes.load() == 2; }));
  // The blocked load holds the fill loop: no tick is armed, so stepping the clock starts nothing.
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
  for (int i = 0; i < 20; ++i) f.clock.Advance(100ms);
  EXPECT_EQ(loads.load(), 1) << "a second load started while the first was blocked";
  auto ctx = core::WithTimeout(core::Context(), 10s);
  for (int want = 0; want < 4; ++want) {
    auto got = Sync(q->Get(ctx.first));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  ASSERT_TRUE(WaitUntil([&] { return pushes.load() == 4; }));
  // The ticks that fell due during the blocked load were dropped: the loop arms the next tick,
  // in the future, instead of loading again at once.
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }));
  EXPECT_GT(*f.clock.NextDue(), f.clock.Now());
  EXPECT_EQ(loads.load(), 1);
  AdvanceArmed(f.clock, 100ms);
  EXPECT_TRUE(WaitUntil([&] { return loads.load() == 2; }));
}

TEST(LoadingQueue, GetWithEndedContextOnEmptyQueueFailsAtOnce) {
  Fixture f;
  auto q = NewLoadingQueue<int>(
      f.shutdown.first, 1,
      [](core::Context, std::shared_ptr<LoadingQueue<int>>) -> core::Task<core::Error> {
        co_return core::Error();
      },
      1s, 1s, f.logger, f.clock);
  auto ctx = core::WithCancel(core::Context());
  ctx.second();
  auto got = Sync(q->Get(ctx.first));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled()));
}

TEST(LoadingQueue, ItemsQueuedBeforeShutdownStayAvailable) {
  Fixture f;
  auto q = NewLoadingQueue<int>(
      f.shutdown.first, 5,
      [](core::Context ctx, std::shared_ptr<LoadingQueue<int>> q) -> core::Task<core::Error> {
        co_return co_await q->Push(ctx, 42);
      },
      1s, 1s, f.logger, f.clock);
  AdvanceArmed(f.clock, 1s);
  ASSERT_TRUE(WaitUntil([&] { return q->Len() == 1; }));
  f.shutdown.second();
  ASSERT_TRUE(f.lines->WaitFor("LoadingQueue shutting down"));
  auto ctx = core::WithTimeout(core::Context(), 10s);
  auto got = Sync(q->Get(ctx.first));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 42);
  auto short_ctx = core::WithTimeout(core::Context(), 20ms);
  EXPECT_TRUE(core::Is(Sync(q->Get(short_ctx.first)).error(), core::ErrDeadlineExceeded()));
}

TEST(LoadingQueue, LoadErrorsAreLoggedExceptCancellation) {
  Fixture f;
  std::atomic<int> loads{0};
  auto q = NewLoadingQueue<int>(
      f.shutdown.first, 1,
      [&loads](core::Context, std::shared_ptr<LoadingQueue<int>>) -> core::Task<core::Error> {
        if (loads.fetch_add(1) == 0) {
          co_return core::Errorf("wrapped: %w", core::ErrCanceled());
        }
        co_return core::Error("boom");
      },
      1s, 1s, f.logger, f.clock);
  AdvanceArmed(f.clock, 1s);
  ASSERT_TRUE(WaitUntil([&] { return loads.load() == 1; }));
  // The loop logs a load's error before it arms the next tick.
  ASSERT_TRUE(WaitUntil([&] { return f.clock.PendingTimers() > 0; }));
  EXPECT_TRUE(f.lines->Matching("error invoking LoadFn").empty());
  AdvanceArmed(f.clock, 1s);
  ASSERT_TRUE(f.lines->WaitFor("error invoking LoadFn"));
  EXPECT_NE(f.lines->Matching("error invoking LoadFn")[0].find("boom"), std::string::npos);
  (void)q;
}

TEST(LoadingQueue, DelayDrawStaysWithinBounds) {
  std::mt19937_64 rng(1);
  int at_min = 0;
  for (int i = 0; i < 10000; ++i) {
    core::Duration d = DrawLoadDelay(rng, 100ms, 1s);
    ASSERT_GE(d, 100ms);
    ASSERT_LT(d, 1s);
    at_min += d == 100ms;
  }
  // The minimum is taken with probability min/max = 0.1.
  EXPECT_GT(at_min, 800);
  EXPECT_LT(at_min, 1200);
  EXPECT_EQ(DrawLoadDelay(rng, 2s, 1s), 2s);
}

}  // namespace
}  // namespace vt::loadingqueue
