/*
 * Checks how long retries wait and what ends a wait early, using a fake clock so that no test
 * sleeps for the real period. The retry runs as a coroutine on the default executor while the test
 * thread watches the clock for an armed timer and moves time forward. The result comes back
 * through a promise.
 */
#include "morva/internal/old/util/throttle/throttle.h"

#include <boost/asio/detached.hpp>
#include <future>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace morva::throttle {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Carries the coroutine's result to a future the test thread can block on. Both parameters are
// taken by value, so the coroutine frame keeps the promise alive until it is set.
vt::core::Task<void> Into(vt::core::Task<bool> t, std::shared_ptr<std::promise<bool>> out) {
  out->set_value(co_await std::move(t));
}

// Runs one retry on the default executor and reports the wait it took on the fake clock: zero
// when it returned without a timer, else the due time of the timer it armed, which the test
// then lets pass.
class ThrottleTest : public ::testing::Test {
 protected:
  vt::core::Duration Step(vt::core::Task<bool> retry, bool* result) {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    vt::core::asio::co_spawn(vt::core::Executor::Default().executor(), Into(std::move(retry), p),
                             vt::core::asio::detached);
    vt::core::Duration waited{0};
    // The retry runs on another thread, so each round looks for either its result or a timer.
    // Giving up after one look could miss a timer not armed yet.
    for (;;) {
      if (f.wait_for(milliseconds(1)) == std::future_status::ready) break;
      if (auto due = clock_.NextDue()) {
        // Assigned, not summed: if a retry armed several timers, the last one would be reported.
        waited = *due - clock_.Now();
        clock_.Advance(waited);
      }
    }
    *result = f.get();
    return waited;
  }

  vt::core::FakeClock clock_;
};

TEST_F(ThrottleTest, ExponentialRetriesDoubleUpToTheCeilingAndResetRestarts) {
  Options o;
  o.clock = &clock_;
  Type t(o);
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    bool ok = false;
    waits.push_back(std::chrono::duration_cast<seconds>(Step(t.ExponentialRetry(), &ok)).count());
    EXPECT_TRUE(ok);
  }
  // Three free retries, one at the base of 1 s, then doubling from the fifth call. The last step
  // is 60 rather than 64 because of the ceiling.
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 1, 2, 4, 8, 16, 32, 60}));
  t.Reset();
  bool ok = false;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Step(t.Retry(), &ok), vt::core::Duration(0));
  EXPECT_EQ(Step(t.Retry(), &ok), seconds(1));  // the base period again
}

TEST_F(ThrottleTest, PlainRetriesWaitThePeriodAndItsOptionSetsTheBase) {
  Options o;
  o.clock = &clock_;
  o.throttle_period = milliseconds(100);
  o.unthrottled_retries = 1;
  Type t(o);
  bool ok = false;
  EXPECT_EQ(Step(t.Retry(), &ok), vt::core::Duration(0));
  EXPECT_EQ(Step(t.Retry(), &ok), milliseconds(100));
  // A plain retry leaves the period alone, so the second wait is as long as the first.
  EXPECT_EQ(Step(t.Retry(), &ok), milliseconds(100));
  t.Reset();
  EXPECT_EQ(Step(t.Retry(), &ok), vt::core::Duration(0));
  EXPECT_EQ(Step(t.Retry(), &ok), milliseconds(100));
}

TEST_F(ThrottleTest, AWaitEndsFalseWithTheCloseSignalOrTheContext) {
  vt::core::Event close;
  Options o;
  o.clock = &clock_;
  o.unthrottled_retries = 0;
  o.close = close;
  Type t(o);
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  vt::core::asio::co_spawn(vt::core::Executor::Default().executor(), Into(t.Retry(), p),
                           vt::core::asio::detached);
  while (clock_.PendingTimers() == 0) std::this_thread::yield();
  // The pending timer shows that the retry is already asleep. The clock is not advanced here, so
  // the signal is what ends the wait.
  close.Set();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(f.get());

  Options plain;
  plain.clock = &clock_;
  plain.unthrottled_retries = 0;
  Type u(plain);
  auto [ctx, cancel] = vt::core::WithCancel(vt::core::Context());
  // Cancelled before the retry starts; these options hold no close signal, so the false answer
  // comes from the context.
  cancel();
  EXPECT_FALSE(vt::core::RunSync(u.RetryWithContext(ctx), vt::core::Executor::Default()));
}

}  // namespace
}  // namespace morva::throttle
