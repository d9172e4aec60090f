#include "pkg/xsync/semaphore.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/weighted.h"

namespace vt::xsync {
namespace {

using core::Context;
using core::Error;
using core::Task;
namespace asio = core::asio;

class SemaphoreTest : public ::testing::Test {
 protected:
  // Starts an acquisition on the executor; the future holds its result.
  template <class Sem>
  std::future<Error> StartAcquire(Sem& s, Context ctx, int64_t n) {
    auto p = std::make_shared<std::promise<Error>>();
    auto f = p->get_future();
    asio::co_spawn(
        ex_.executor(),
        [&s, ctx, n, p]() -> Task<void> { p->set_value(co_await s.Acquire(ctx, n)); },
        asio::detached);
    return f;
  }
  static bool Pending(std::future<Error>& f) {
    return f.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout;
  }
  static Error Get(std::future<Error>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the acquisition did not end";
      return core::Errorf("not ended");
    }
    return f.get();
  }
  // Waits until n acquisitions stand in line: a spawned acquisition may not have reached the
  // semaphore yet when its future still looks pending.
  static void AwaitWaiting(const WeightedSemaphore& s, size_t n) {
    for (int i = 0; i < 10000 && s.Waiting() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(s.Waiting(), n);
  }
  core::Executor ex_{2, 1};
};

TEST_F(SemaphoreTest, ReleaseReturnsCountBefore) {
  LocalSemaphore s(2);
  EXPECT_TRUE(s.TryAcquire(1));
  EXPECT_TRUE(s.TryAcquire(1));
  EXPECT_FALSE(s.TryAcquire(1));
  EXPECT_EQ(s.Release(1), 2);
  EXPECT_EQ(s.GetCount(), 1);
  EXPECT_EQ(s.GetLimit(), 2);
}

TEST_F(SemaphoreTest, ZeroLimitWaitsForSetLimitOrContext) {
  LocalSemaphore s(0);
  EXPECT_FALSE(s.TryAcquire(1));
  auto waiting = StartAcquire(s, Context(), 1);
  EXPECT_TRUE(Pending(waiting));
  s.SetLimit(1);
  EXPECT_FALSE(Get(waiting));
  EXPECT_EQ(s.GetCount(), 1);

  auto [ctx, cancel] = core::WithCancel(Context());
  auto blocked = StartAcquire(s, ctx, 1);
  EXPECT_TRUE(Pending(blocked));
  cancel();
  EXPECT_TRUE(core::Is(Get(blocked), core::ErrCanceled()));
  EXPECT_EQ(s.GetCount(), 1);
}

TEST_F(SemaphoreTest, EndedContextFailsEvenWithPermitsFree) {
  LocalSemaphore s(5);
  auto [ctx, cancel] = core::WithCancel(Context());
  cancel();
  EXPECT_TRUE(core::Is(core::RunSync(s.Acquire(ctx, 1), ex_), core::ErrCanceled()));
  EXPECT_EQ(s.GetCount(), 0);
}

TEST_F(SemaphoreTest, LoweredLimitKeepsHeldPermits) {
  LocalSemaphore s(3);
  ASSERT_TRUE(s.TryAcquire(3));
  s.SetLimit(1);
  EXPECT_EQ(s.GetCount(), 3);
  EXPECT_FALSE(s.TryAcquire(1));
  s.Release(2);
  EXPECT_FALSE(s.TryAcquire(1));
  s.Release(1);
  EXPECT_TRUE(s.TryAcquire(1));
}

TEST_F(SemaphoreTest, ReleaseWakesWaiters) {
  LocalSemaphore s(1);
  ASSERT_TRUE(s.TryAcquire(1));
  auto a = StartAcquire(s, Context(), 1);
  EXPECT_TRUE(Pending(a));
  s.Release(1);
  EXPECT_FALSE(Get(a));
  EXPECT_EQ(s.GetCount(), 1);
}

TEST(SemaphoreDeathTest, Misuse) {
  LocalSemaphore s(1);
  EXPECT_DEATH(s.TryAcquire(0), "n must be positive number");
  ASSERT_TRUE(s.TryAcquire(1));
  EXPECT_DEATH(s.Release(2), "semaphore release without acquire");
  EXPECT_DEATH(LocalSemaphore(-1), "semaphore limit must not be negative");
  EXPECT_DEATH(s.SetLimit(-1), "semaphore limit must not be negative");
}

TEST_F(SemaphoreTest, WeightedServesInOrder) {
  WeightedSemaphore s(4);
  ASSERT_TRUE(s.TryAcquire(3));
  auto big = StartAcquire(s, Context(), 4);
  AwaitWaiting(s, 1);
  EXPECT_TRUE(Pending(big));
  // A small request does not overtake the large one waiting at the head.
  EXPECT_FALSE(s.TryAcquire(1));
  auto small = StartAcquire(s, Context(), 1);
  AwaitWaiting(s, 2);
  EXPECT_TRUE(Pending(small));
  s.Release(3);
  EXPECT_FALSE(Get(big));
  EXPECT_TRUE(Pending(small));
  s.Release(4);
  EXPECT_FALSE(Get(small));
  EXPECT_EQ(s.Held(), 1);
}

TEST_F(SemaphoreTest, WeightedCancelledHeadLetsOthersIn) {
  WeightedSemaphore s(2);
  ASSERT_TRUE(s.TryAcquire(1));
  auto [ctx, cancel] = core::WithCancel(Context());
  auto big = StartAcquire(s, ctx, 2);
  AwaitWaiting(s, 1);
  EXPECT_TRUE(Pending(big));
  auto small = StartAcquire(s, Context(), 1);
  AwaitWaiting(s, 2);
  EXPECT_TRUE(Pending(small));
  cancel();
  EXPECT_TRUE(core::Is(Get(big), core::ErrCanceled()));
  EXPECT_FALSE(Get(small));
  EXPECT_EQ(s.Held(), 2);
}

// An acquisition granted while it waits in a select (`||`) whose other branch has already won,
// on one thread so that the order is known: the branch is cancelled before it resumes, and the
// units it was granted go back instead of being held by a result nobody reads.
TEST(SemaphoreSelectTest, AGrantThatLosesTheSelectIsGivenBack) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    std::function<Task<Error>(const Context&)> acquire;
    std::function<bool()> try_acquire;
    std::function<void()> release;
  };
  LocalSemaphore local(1);
  WeightedSemaphore weighted(1);
  const std::vector<Case> cases = {
      {"local", [&](const Context& c) { return local.Acquire(c, 1); },
       [&] { return local.TryAcquire(1); }, [&] { local.Release(1); }},
      {"weighted", [&](const Context& c) { return weighted.Acquire(c, 1); },
       [&] { return weighted.TryAcquire(1); }, [&] { weighted.Release(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ASSERT_TRUE(c.try_acquire());
    core::Event other;
    int winner = -1;
    auto select = [](const Case* c, core::Event other, int* winner) -> Task<void> {
      const Context ctx;
      Task<Error> acquiring = c->acquire(ctx);
      Task<Error> waiting = core::WaitEvent(other);
      std::variant<Error, Error> r = co_await (std::move(acquiring) || std::move(waiting));
      *winner = static_cast<int>(r.index());
    };
    asio::co_spawn(io, select(&c, other, &winner), asio::detached);
    io.poll();
    ASSERT_EQ(winner, -1);
    // The other branch completes first; the grant follows before either has run.
    other.Set();
    c.release();
    io.restart();
    io.poll();
    ASSERT_EQ(winner, 1);
    EXPECT_TRUE(c.try_acquire()) << "the lost grant is still held";
    c.release();
  }
}

TEST_F(SemaphoreTest, WaitGroupWaitsForZero) {
  WaitGroup wg;
  wg.Add(2);
  auto p = std::make_shared<std::promise<Error>>();
  auto f = p->get_future();
  asio::co_spawn(
      ex_.executor(), [&wg, p]() -> Task<void> { p->set_value(co_await wg.Wait()); },
      asio::detached);
  EXPECT_TRUE(Pending(f));
  wg.Done();
  EXPECT_TRUE(Pending(f));
  wg.Done();
  EXPECT_FALSE(Get(f));
  EXPECT_FALSE(core::RunSync(wg.Wait(), ex_));
}

// Counts changing on many threads while waiters arm: every wait ends once the count is zero,
// whichever of the racing calls brings it there, and none ends before.
TEST_F(SemaphoreTest, WaitGroupWakesEveryWaiterWhenCountsRace) {
  for (int round = 0; round < 200; ++round) {
    WaitGroup wg;
    wg.Add(1);  // held until the churn is over
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t) {
      churn.emplace_back([&wg] {
        for (int i = 0; i < 200; ++i) {
          wg.Add(1);
          wg.Done();
        }
      });
    }
    std::vector<std::future<void>> waits;
    for (int w = 0; w < 3; ++w) {
      waits.push_back(std::async(std::launch::async, [&wg] { wg.WaitBlocking(); }));
    }
    for (std::thread& t : churn) t.join();
    for (auto& w : waits)
      EXPECT_EQ(w.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    wg.Done();
    for (auto& w : waits) w.get();
    // At zero a wait returns at once, and the group counts again from there.
    wg.WaitBlocking();
    wg.Add(1);
    wg.Done();
    EXPECT_FALSE(core::RunSync(wg.Wait(), ex_));
  }
}

}  // namespace
}  // namespace vt::xsync
