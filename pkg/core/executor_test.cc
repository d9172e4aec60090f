#include "pkg/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/core/shutdown.h"

namespace vt::core {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ExecutorTest, RunSyncReturnsValue) {
  auto task = []() -> Task<int> { co_return 41 + 1; };
  EXPECT_EQ(RunSync(task()), 42);
}

TEST(ExecutorTest, SleepEndsWithContext) {
  auto task = []() -> Task<Error> {
    auto [ctx, cancel] = WithTimeout(Context(), milliseconds(20));
    co_return co_await Sleep(ctx, seconds(30));
  };
  Error e = RunSync(task());
  EXPECT_TRUE(Is(e, Kind::kDeadlineExceeded));
}

TEST(ExecutorTest, SleepOnFakeClock) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  Event finished;
  auto sleeper = [](FakeClock* c, std::atomic<bool>* w, Event done) -> Task<void> {
    Error e = co_await Sleep(Context(), seconds(10), *c);
    *w = !e;
    done.Set();
  };
  Spawn(sleeper(&clock, &woke, finished));
  while (clock.PendingTimers() == 0) std::this_thread::yield();
  EXPECT_FALSE(woke);
  clock.Advance(seconds(10));
  ASSERT_TRUE(finished.WaitBlockingFor(seconds(5)));
  EXPECT_TRUE(woke);
}

TEST(ExecutorTest, WaitEventFiresOrContextEnds) {
  Event ev;
  auto [ctx, cancel] = WithCancel(Context());
  auto waiter = [](Event e, Context c) -> Task<Error> { co_return co_await WaitEvent(e, c); };
  std::thread setter([ev] {
    std::this_thread::sleep_for(milliseconds(10));
    ev.Set();
  });
  EXPECT_FALSE(RunSync(waiter(ev, ctx)));
  setter.join();

  Event never;
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  EXPECT_TRUE(Is(RunSync(waiter(never, ctx)), Kind::kCanceled));
  canceller.join();
}

TEST(ExecutorTest, AwaitableOrCancelsTheLoser) {
  // A wait that loses a || race must complete (cancelled) rather than hang.
  auto task = []() -> Task<int> {
    Event never;
    auto r = co_await (WaitEvent(never) || Sleep(Context(), milliseconds(5)));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(RunSync(task()), 1);
}

TEST(ExecutorTest, RunBlockingResumesWithResult) {
  auto task = []() -> Task<int> {
    int v = co_await RunBlocking([] { return 7; });
    co_await RunBlocking([] {});
    co_return v;
  };
  EXPECT_EQ(RunSync(task()), 7);
}

// Calls that wait on the network have threads of their own: a blocking pool whose every thread
// is held does not delay them.
TEST(ExecutorTest, NetworkCallsRunWhileTheBlockingPoolIsFull) {
  Executor ex(2, 2, 4);
  Event release;
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(ex.blocking_pool(), [&] {
      held++;
      release.WaitBlocking();
    });
  }
  while (held.load() < 2) std::this_thread::yield();
  auto call = [&]() -> Task<int> {
    auto work = [] { return 7; };
    auto run = RunOnPool(ex.network_pool(), std::move(work));
    co_return co_await std::move(run);
  };
  EXPECT_EQ(RunSync(call(), ex), 7);
  release.Set();
  // The held threads still read the event as they wake: it must outlive them.
  ex.Shutdown();
  EXPECT_EQ(NetworkThreadsFor(1), 32);
  EXPECT_EQ(NetworkThreadsFor(15), 120);
  EXPECT_EQ(NetworkThreadsFor(64), 256);
}

int ProcessThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The pools' threads start when a pool is first used, each pool on its own; a pool first asked
// for after the shutdown starts no thread and runs nothing posted to it.
TEST(ExecutorTest, PoolsStartTheirThreadsOnFirstUse) {
  const int before = ProcessThreads();
  Executor ex(2, 3, 40);
  EXPECT_EQ(ProcessThreads(), before + 2);  // the loop threads alone
  auto call = [](asio::thread_pool& pool) -> Task<int> {
    co_return co_await RunOnPool(pool, [] { return 5; });
  };
  EXPECT_EQ(RunSync(call(ex.blocking_pool()), ex), 5);
  EXPECT_EQ(ProcessThreads(), before + 2 + 3);
  ex.Shutdown();
  EXPECT_EQ(ProcessThreads(), before);
  std::atomic<bool> ran{false};
  asio::post(ex.network_pool(), [&] { ran = true; });
  EXPECT_EQ(ProcessThreads(), before);
  EXPECT_FALSE(ran.load());
}

TEST(ExecutorTest, EventFiringWhileTheWaitIsArmed) {
  // A source completing the wait on another thread while it is being armed must not touch the
  // awaiting frame afterwards (ASan catches a use after free here).
  for (int i = 0; i < 2000; ++i) {
    Event ev;
    auto [ctx, cancel] = WithCancel(Context());
    std::thread setter([ev, c = cancel, i] {
      if (i % 2 == 0) {
        ev.Set();
      } else {
        c();
      }
    });
    auto waiter = [](Event e, Context c) -> Task<Error> { co_return co_await WaitEvent(e, c); };
    Error e = RunSync(waiter(ev, ctx));
    setter.join();
    EXPECT_TRUE(!e || Is(e, Kind::kCanceled));
  }
}

TEST(ExecutorTest, EventSeenSetWithoutWaitingShowsTheSettersWrites) {
  // IsSet reads without the event's lock: a reader that sees it set must also see what the
  // setter wrote before setting it (TSan reports the plain int otherwise), and a registration
  // racing the set runs exactly once, either from Set or at once.
  for (int i = 1; i <= 500; ++i) {
    Event ev;
    int payload = 0;
    std::atomic<int> ran{0};
    std::thread setter([&payload, ev, i] {
      payload = i;
      ev.Set();
    });
    Registration reg = ev.OnSet([&ran] { ran.fetch_add(1); });
    while (!ev.IsSet()) std::this_thread::yield();
    EXPECT_EQ(payload, i);
    setter.join();
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(ExecutorTest, EventRunsExactlyTheRegistrationsStillHeld) {
  // Registrations ended in a scattered order, with more made meanwhile (so the list both drops
  // ended entries at its end and compacts them when it would grow): Set runs each one still
  // held, once, in the order they were made, and none that ended.
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    Event ev;
    std::vector<int> ran;
    std::vector<Registration> regs;
    std::vector<bool> held;
    std::mt19937 rng(seed);
    for (int i = 0; i < 600; ++i) {
      regs.push_back(ev.OnSet([&ran, i] { ran.push_back(i); }));
      held.push_back(true);
      for (int drop = std::uniform_int_distribution<int>(0, 2)(rng); drop > 0; --drop) {
        const size_t at = std::uniform_int_distribution<size_t>(0, regs.size() - 1)(rng);
        regs[at].Reset();
        held[at] = false;
      }
    }
    std::vector<int> want;
    for (int i = 0; i < static_cast<int>(held.size()); ++i) {
      if (held[i]) want.push_back(i);
    }
    ASSERT_FALSE(want.empty());
    ev.Set();
    EXPECT_EQ(ran, want) << "seed " << seed;
  }
}

TEST(ExecutorTest, AnEventMayBeFreedOnceABlockingWaitOnItReturns) {
  // The waiter owns the event and frees it as soon as its wait returns, while the setter, which
  // only borrowed it, may still be inside Set: Set must be done with the event by then (TSan
  // reports the freed condition variable otherwise).
  for (int i = 0; i < 2000; ++i) {
    auto ev = std::make_unique<Event>();
    Event* borrowed = ev.get();
    std::thread setter([borrowed] { borrowed->Set(); });
    ev->WaitBlocking();
    EXPECT_TRUE(ev->IsSet());
    ev.reset();
    setter.join();
  }
}

TEST(ExecutorTest, ResultsTravelThroughAwaitableOperators) {
  auto task = []() -> Task<Result<int>> {
    auto value = []() -> Task<Result<int>> { co_return 5; };
    auto r = co_await (value() || Sleep(Context(), std::chrono::seconds(5)));
    if (r.index() != 0) co_return Error("sleep won");
    co_return std::get<0>(r);
  };
  Result<int> r = RunSync(task());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
}

// Counts live copies, so that a capture destroyed twice shows up.
struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};

TEST(ExecutorTest, CapturesAreDestroyedOnce) {
  ASSERT_EQ(Counted::live, 0);
  auto task = []() -> Task<int> {
    Counted c;
    // A capturing lambda is never written inside the co_await expression itself (see above).
    auto fn = [c] { return 3; };
    int v = co_await RunBlocking(std::move(fn));
    for (int i = 0; i < 10; ++i) {
      co_await Sleep(Context(), std::chrono::microseconds(1));
      co_await WaitEvent(Event(), WithTimeout(Context(), std::chrono::microseconds(1)).first);
    }
    co_return v;
  };
  EXPECT_EQ(RunSync(task()), 3);
  EXPECT_EQ(Counted::live, 0);
}

// A pool job gives its result whether it is taken while the job runs or after it finished, and
// gives what it threw to its taker.
TEST(ExecutorTest, PoolJobsGiveTheirResultOnceTakenWhenEver) {
  boost::asio::thread_pool& pool = Executor::Default().blocking_pool();
  auto task = [&pool]() -> Task<int> {
    // Held at a gate, so the taker waits for it.
    Event gate;
    auto held = [gate]() {
      (void)gate.WaitBlockingFor(std::chrono::seconds(30));
      return 5;
    };
    std::shared_ptr<PoolJob<int>> waited = PoolJob<int>::Start(pool, std::move(held));
    EXPECT_FALSE(waited->done());
    gate.Set();
    Task<int> first = waited->Take();
    int a = co_await std::move(first);
    // Finished before it is taken.
    Event ran;
    auto quick = [ran]() {
      ran.Set();
      return 6;
    };
    std::shared_ptr<PoolJob<int>> done = PoolJob<int>::Start(pool, std::move(quick));
    while (!done->done()) {
      Task<Error> waiting = WaitEvent(ran);
      (void)co_await std::move(waiting);
      Task<void> later = StartApart();
      co_await std::move(later);
    }
    Task<int> second = done->Take();
    int b = co_await std::move(second);
    Task<void> nothing = RunOnPool(pool, [] {});
    co_await std::move(nothing);
    auto throws = []() -> int { throw std::runtime_error("pool job failed"); };
    Task<int> failing = RunOnPool(pool, std::move(throws));
    int c2 = 0;
    try {
      c2 = co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "pool job failed");
      c2 = 7;
    }
    co_return a * 100 + b * 10 + c2;
  };
  EXPECT_EQ(RunSync(task()), 567);
}

// A pool call whose caller is cancelled while the call runs resumes only once the call has
// ended, with its result (the call may use what its caller holds); the caller's next wait then
// throws as every wait of a cancelled coroutine does. Stepped on a loop of this thread's own.
TEST(ExecutorTest, ACancelledCallerOfThePoolWaitsForTheCallsEnd) {
  boost::asio::thread_pool& pool = Executor::Default().blocking_pool();
  for (bool through_take : {false, true}) {
    SCOPED_TRACE(through_take ? "PoolJob::Take" : "RunOnPool");
    boost::asio::io_context loop;
    auto guard = boost::asio::make_work_guard(loop);
    Event started;
    Event gate;
    std::atomic<bool> finished{false};
    auto held = [started, gate, &finished]() {
      started.Set();
      (void)gate.WaitBlockingFor(std::chrono::seconds(30));
      finished = true;
      return 5;
    };
    int got = 0;
    auto caller = [&]() -> Task<void> {
      if (through_take) {
        std::shared_ptr<PoolJob<int>> job = PoolJob<int>::Start(pool, held);
        Task<int> taken = job->Take();
        got = co_await std::move(taken);
      } else {
        Task<int> call = RunOnPool(pool, held);
        got = co_await std::move(call);
      }
      Task<void> next = StartApart();
      co_await std::move(next);
    };
    boost::asio::cancellation_signal cancel;
    bool completed = false;
    std::exception_ptr ended;
    boost::asio::co_spawn(
        loop, caller(),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
          completed = true;
          ended = e;
          guard.reset();
        }));
    loop.poll();
    ASSERT_TRUE(started.WaitBlockingFor(std::chrono::seconds(30)));
    cancel.emit(boost::asio::cancellation_type::terminal);
    loop.poll();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(finished.load());
    gate.Set();
    loop.run();
    ASSERT_TRUE(completed);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(got, 5);
    EXPECT_NE(ended, nullptr);
  }
}

}  // namespace
}  // namespace vt::core

namespace vt::core {
namespace {

Task<void> TickForever(std::atomic<int>* ticks) {
  for (;;) {
    Error e = co_await Sleep(Context::Background(), std::chrono::milliseconds(1));
    (void)e;
    ticks->fetch_add(1);
  }
}

// After the runtime is shut down nothing of it runs: a task looping on timers stops, a timer
// armed before the stop and due after it never fires, nor one armed after it, and the process
// then exits through static destruction (the standard error writer a late task would use is
// among what it destroys).
TEST(ShutdownProcessRuntimeDeathTest, NothingRunsAfterTheShutdown) {
  EXPECT_EXIT(
      {
        static std::atomic<int> ticks{0};
        Spawn(TickForever(&ticks));
        while (ticks.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto before = std::make_shared<std::atomic<bool>>(false);
        auto after = std::make_shared<std::atomic<bool>>(false);
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        auto t1 =
            SystemClock().AfterFunc(std::chrono::milliseconds(400), [before] { *before = true; });
        ShutdownProcessRuntime();
        // A machine too loaded to shut down within the first timer's delay cannot tell.
        const bool stopped_in_time = std::chrono::steady_clock::now() < due;
        const int at_stop = ticks.load();
        auto t2 = SystemClock().AfterFunc(std::chrono::milliseconds(1), [after] { *after = true; });
        std::this_thread::sleep_until(due + std::chrono::milliseconds(100));
        const bool ok =
            ticks.load() == at_stop && !after->load() && !(stopped_in_time && before->load());
        std::exit(ok ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vt::core
