/*
 * Checks which objects a leaky pool keeps, how often a once-only function runs, and when a
 * watchdog fires. The once-result tests run coroutines on an executor and bring results back to
 * the test thread, while an event can hold the first run open so that another caller arrives
 * during it. Most watchdog checks move a fake clock by hand; the death test waits in real time.
 */
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "pkg/xsync/leaky_pool.h"
#include "pkg/xsync/once_result.h"
#include "pkg/xsync/watchdog.h"

namespace vt::xsync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Obj {
  // Shared by all instances, so a test compares it with an earlier reading, not with a fixed
  // number.
  static inline std::atomic<int> resets{0};
  int value = 0;
  void Reset() {
    value = 0;
    resets.fetch_add(1);
  }
};

TEST(LeakyPoolTest, LeakinessDecidesWhatIsKept) {
  int made = 0;
  auto ctor = [&made] {
    ++made;
    return std::make_unique<Obj>();
  };
  // No draw in [0, 1) is below 0, so Put keeps the object and the next Get returns the same
  // pointer.
  LeakyPool<Obj> keep(ctor, 0);
  auto a = keep.Get();  // empty pool: a new object
  EXPECT_EQ(made, 1);
  Obj* raw = a.get();
  a->value = 7;
  keep.Put(std::move(a));
  auto again = keep.Get();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->value, 0);  // reset on return

  // Every draw is below 1, so Put returns right after Reset and the idle set stays empty.
  LeakyPool<Obj> drop(ctor, 1);
  int resets_before = Obj::resets.load();
  auto b = drop.Get();
  b->value = 3;
  drop.Put(std::move(b));
  EXPECT_EQ(drop.Idle(), 0U);
  EXPECT_EQ(Obj::resets.load(), resets_before + 1);  // a dropped object is reset too

  LeakyPool<Obj> tenth(ctor, 0.1);
  size_t dropped = 0;
  for (int i = 0; i < 10000; ++i) {
    auto x = tenth.Get();
    size_t idle_before = tenth.Idle();
    tenth.Put(std::move(x));
    // Get has just taken the one idle object, if there was one, so idle_before is 0 and an
    // unchanged count means Put dropped x.
    if (tenth.Idle() == idle_before) ++dropped;
  }
  // Binomial(10000, 0.1): mean 1000, standard deviation 30.
  EXPECT_GT(dropped, 800U);
  // The generator is seeded from the clock, so the count differs between runs; the bounds lie 200
  // from the mean, over six standard deviations.
  EXPECT_LT(dropped, 1200U);
}

class OnceResultTest : public ::testing::Test {
 protected:
  core::Executor ex_{4, 1};
};

TEST_F(OnceResultTest, RunsOnceForConcurrentCallers) {
  OnceResult<int> once;
  std::atomic<int> runs{0};
  core::Event gate;
  auto fn = [&]() -> core::Task<core::Result<int>> {
    runs.fetch_add(1);
    // Keeps the first run unfinished until the gate is set, so the second caller can arrive while
    // no result is remembered yet.
    co_await AwaitEvent(gate, core::Context());
    co_return 42;
  };
  std::vector<std::shared_ptr<std::promise<int>>> ps;
  std::vector<std::future<int>> fs;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<int>>();
    fs.push_back(p->get_future());
    core::asio::co_spawn(
        ex_.executor(),
        [&once, fn, p]() -> core::Task<void> {
          auto r = co_await once.Do(fn);
          p->set_value(r.ok() ? *r : -1);
        },
        core::asio::detached);
  }
  for (int i = 0; i < 1000 && runs.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  // Gives the second caller time to reach Do; a second run would show up in the count here.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(runs.load(), 1);
  gate.Set();
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 42);
  }
  // Would return 7 and raise the count if it ran, so 42 and a count of 1 show that Do ignored it.
  auto other = [&]() -> core::Task<core::Result<int>> {
    runs.fetch_add(1);
    co_return 7;
  };
  std::promise<int> late;
  auto lf = late.get_future();
  core::asio::co_spawn(
      ex_.executor(),
      [&]() -> core::Task<void> {
        auto r = co_await once.Do(other);
        late.set_value(*r);
      },
      core::asio::detached);
  EXPECT_EQ(lf.get(), 42);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(OnceResultTest, RemembersErrors) {
  OnceResult<int> once;
  int runs = 0;
  auto failing = [&]() -> core::Task<core::Result<int>> {
    // A plain int is enough because each pass waits for its future before the next caller starts.
    ++runs;
    co_return core::Error("open failed");
  };
  for (int i = 0; i < 2; ++i) {
    std::promise<std::string> p;
    auto f = p.get_future();
    core::asio::co_spawn(
        ex_.executor(),
        [&]() -> core::Task<void> {
          auto r = co_await once.Do(failing);
          p.set_value(r.error().message());
        },
        core::asio::detached);
    EXPECT_EQ(f.get(), "open failed");
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(OnceResultTest, AThrowingFunctionIsRememberedAsAFailure) {
  OnceResult<int> once;
  int runs = 0;
  auto throwing = [&]() -> core::Task<core::Result<int>> {
    ++runs;
    throw std::runtime_error("reader exploded");
    // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the task
    // is awaited, not when the lambda is called.
    co_return 0;
  };
  for (int i = 0; i < 2; ++i) {
    auto r = core::RunSync(once.Do(throwing), ex_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "once result: the function failed: reader exploded");
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(OnceResultTest, CancelledWaiterReturnsItsErrorAndTheRunGoesOn) {
  using namespace boost::asio::experimental::awaitable_operators;
  OnceResult<int> once;
  core::Event gate;
  std::atomic<int> runs{0};
  auto slow = [&]() -> core::Task<core::Result<int>> {
    runs.fetch_add(1);
    co_await AwaitEvent(gate, core::Context());
    co_return 42;
  };
  std::promise<int> leader;
  auto lf = leader.get_future();
  core::asio::co_spawn(
      ex_.executor(),
      [&]() -> core::Task<void> {
        auto r = co_await once.Do(slow);
        leader.set_value(r.ok() ? *r : -1);
      },
      core::asio::detached);
  // The leader must already be inside slow; otherwise the next caller could become the runner
  // instead of a waiter.
  for (int i = 0; i < 10000 && runs.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(runs.load(), 1);

  // A waiter raced against a short sleep: the sleep wins, the waiter's wait is cancelled and
  // the waiter returns the cancellation (the `||` ends once both branches have).
  auto waited = std::make_shared<core::Result<int>>(0);
  auto winner = core::RunSync(
      [](OnceResult<int>* once, std::function<core::Task<core::Result<int>>()> fn,
         std::shared_ptr<core::Result<int>> out) -> core::Task<size_t> {
        // Everything is passed as a parameter, which the coroutine frame stores. Captures would
        // live in the temporary lambda, which is gone before the task is awaited.
        auto wait = [](OnceResult<int>* once, std::function<core::Task<core::Result<int>>()> fn,
                       std::shared_ptr<core::Result<int>> out) -> core::Task<void> {
          *out = co_await once->Do(std::move(fn));
        }(once, std::move(fn), out);
        auto sleep = AwaitSleep(core::Context(), milliseconds(20));
        auto r = co_await (std::move(wait) || std::move(sleep));
        co_return r.index();
      }(&once, slow, waited),
      ex_);
  // Index 1 is the right-hand branch of `||`, the sleep.
  EXPECT_EQ(winner, 1u);
  ASSERT_FALSE(waited->ok());
  EXPECT_TRUE(core::Is(waited->error(), core::ErrCanceled())) << waited->error().message();

  gate.Set();
  ASSERT_EQ(lf.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(lf.get(), 42);
  // The cancelled wait left the remembered result alone, so a later caller still gets 42 without
  // another run.
  EXPECT_EQ(*core::RunSync(once.Do(slow), ex_), 42);
  EXPECT_EQ(runs.load(), 1);
}

TEST(WatchdogTest, FiresOnlyWhenNotDisarmedInTime) {
  core::FakeClock clock;
  std::vector<std::string> fired;
  int message_calls = 0;
  auto message = [&] {
    ++message_calls;
    return std::string("job 17 of type compaction");
  };
  auto panic = [&](const std::string& m) { fired.push_back(m); };

  auto cancel = internal::WatchdogWith(seconds(10), message, panic, clock);
  clock.Advance(seconds(9));
  cancel();
  // Passes the original 10s deadline, to show that the cancelled watchdog stays silent; its
  // message is not even built.
  clock.Advance(seconds(20));
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(message_calls, 0);

  auto late = internal::WatchdogWith(seconds(10), message, panic, clock);
  // Reaching the limit exactly is enough to fire. Cancelling afterwards, even twice, changes
  // nothing.
  clock.Advance(seconds(10));
  late();
  late();
  ASSERT_EQ(fired.size(), 1U);
  EXPECT_EQ(fired[0], "watchdog fired after(10s): job 17 of type compaction");
  EXPECT_EQ(message_calls, 1);

  auto sub = internal::WatchdogWith(milliseconds(1500), message, panic, clock);
  clock.Advance(seconds(2));
  // The text gives the configured limit, 1.5s, not the 2s that the clock moved.
  EXPECT_EQ(fired.back(), "watchdog fired after(1.5s): job 17 of type compaction");
}

TEST(WatchdogDeathTest, StopsTheProcess) {
  // The statement runs in a child process, whose error output must match the pattern; the long
  // sleep keeps that child alive until the 10ms limit passes.
  EXPECT_DEATH(
      {
        auto cancel = Watchdog(milliseconds(10), [] { return std::string("stuck"); });
        std::this_thread::sleep_for(seconds(5));
      },
      "watchdog fired after\\(10ms\\): stuck");
}

}  // namespace
}  // namespace vt::xsync
