/*
 * Checks where the pool runs its functions and how its counters move: with no workers allowed,
 * with all workers busy, and across the retirement of a worker. The functions run on a real
 * executor, so results that depend on a worker's progress are polled.
 */
#include "pkg/xsync/worker_pool.h"

#include <atomic>
#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "pkg/xsync/wait.h"

namespace vt::xsync {
namespace {

using core::Task;

class WorkerPoolTest : public ::testing::Test {
 protected:
  // Waits (bounded) until cond holds.
  template <class F>
  static bool Eventually(F cond) {
    // 5000 polls with 1 ms between them allow at least five seconds before the last check decides.
    for (int i = 0; i < 5000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  core::Executor ex_{2, 1};
};

TEST_F(WorkerPoolTest, NoWorkersMeansFreshTasks) {
  WorkerPool pool(0, ex_, 4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    pool.Launch([&ran]() -> Task<void> {
      ran.fetch_add(1);
      co_return;
    });
  }
  EXPECT_TRUE(Eventually([&] { return ran.load() == 10; }));
  EXPECT_EQ(pool.NumWorkers(), 0);
  EXPECT_EQ(pool.NumWorkersBusy(), 0);
}

TEST_F(WorkerPoolTest, BeyondMaximumRunsOnFreshTaskWithoutTouchingCounters) {
  WorkerPool pool(2, ex_, 4);
  core::Event release;
  std::atomic<int> ran{0};
  auto blocker = [&]() -> Task<void> {
    co_await AwaitEvent(release, core::Context());
    ran.fetch_add(1);
  };
  pool.Launch(blocker);
  pool.Launch(blocker);
  // Launch raises both counters before it returns, and the blockers cannot finish before release
  // is set, so these checks need no polling.
  EXPECT_EQ(pool.NumWorkers(), 2);
  EXPECT_EQ(pool.NumWorkersBusy(), 2);
  pool.Launch(blocker);  // every worker busy: a fresh task
  EXPECT_EQ(pool.NumWorkers(), 2);
  EXPECT_EQ(pool.NumWorkersBusy(), 2);
  release.Set();
  // A function counts itself before its worker lowers the busy counter, so both conditions are
  // awaited.
  EXPECT_TRUE(Eventually([&] { return ran.load() == 3 && pool.NumWorkersBusy() == 0; }));
  EXPECT_EQ(pool.NumWorkers(), 2);  // idle workers stay
}

TEST_F(WorkerPoolTest, WorkerRetiresAfter1001Functions) {
  WorkerPool pool(1, ex_, 4);
  std::atomic<int> ran{0};
  auto fn = [&ran]() -> Task<void> {
    ran.fetch_add(1);
    co_return;
  };
  for (int i = 1; i <= WorkerPool::kFunctionsPerWorker; ++i) {
    pool.Launch(fn);
    ASSERT_TRUE(Eventually([&] { return ran.load() == i && pool.NumWorkersBusy() == 0; }));
    // Left out for the 1001st function, after which the worker retires and the count may already
    // be 0.
    if (i < WorkerPool::kFunctionsPerWorker) {
      ASSERT_EQ(pool.NumWorkers(), 1) << i;
    }
  }
  EXPECT_TRUE(Eventually([&] { return pool.NumWorkers() == 0; }));
  pool.Launch(fn);
  EXPECT_EQ(pool.NumWorkers(), 1);
  EXPECT_TRUE(Eventually([&] { return ran.load() == WorkerPool::kFunctionsPerWorker + 1; }));
}

}  // namespace
}  // namespace vt::xsync
