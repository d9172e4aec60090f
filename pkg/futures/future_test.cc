/*
 * Exercises one-shot futures from plain threads and from coroutines. Handles are copied freely
 * between the parties, and since copies share one cell, a resolution through one is seen through
 * the others. The tests cover repeated resolution, waits ended by a context, lazy resolvers, waits
 * on lists, and when an awaited value is moved rather than copied. Where threads race, either the
 * order is forced with events or the expected result holds for both orders.
 */
#include "pkg/futures/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <thread>

#include "pkg/core/executor.h"
#include "pkg/futures/future_async.h"

namespace vt::futures {
namespace {

using core::Context;
using core::Error;

class FutureTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the death test in a freshly started copy of the test binary instead
  // of a bare fork, which matters when other threads may exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
using FutureDeathTest = FutureTest;

TEST_F(FutureDeathTest, SecondResolutionStops) {
  EXPECT_DEATH(
      {
        auto f = New<int>();
        f.Resolve(1);
        f.Resolve(2);
      },
      "future resolved multiple times");
  // A rejection uses up the single resolution just as a value does, so the value that follows
  // stops the process.
  EXPECT_DEATH(
      {
        auto f = New<int>();
        f.Reject(Error("x"));
        f.ResolveOrReject(3, Error());
      },
      "future resolved multiple times");
}

TEST_F(FutureTest, MultiResolveKeepsTheFirst) {
  auto f = NewMultiResolve<std::string>();
  f.Resolve("first");
  f.Resolve("second");
  // Later calls return before touching the cell, so this error is not stored beside the first
  // value.
  f.Reject(Error("late"));
  auto [v, err] = f.Wait();
  EXPECT_EQ(v, "first");
  EXPECT_FALSE(err);
}

TEST_F(FutureTest, RejectAndResolveOrReject) {
  Error e("boom");
  auto f = New<int>();
  EXPECT_FALSE(f.IsDone());
  f.Reject(e);
  EXPECT_TRUE(f.IsDone());
  EXPECT_TRUE(f.Done().IsSet());
  auto [v, err] = f.Wait();
  // Reject fills the value slot with T{}, which is 0 for int.
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(err.SameAs(e));

  auto g = New<int>();
  // An empty error still resolves the future: being done is a flag of its own and isn't inferred
  // from the error.
  g.Reject(Error());
  auto [gv, gerr] = g.Wait();
  EXPECT_TRUE(g.IsDone());
  EXPECT_EQ(gv, 0);
  EXPECT_FALSE(gerr);

  auto h = New<int>();
  // Value and error are stored side by side; having an error does not clear the 7.
  h.ResolveOrReject(7, e);
  auto [hv, herr] = h.WaitCtx(Context::Background());
  EXPECT_EQ(hv, 7);
  EXPECT_TRUE(herr.SameAs(e));
}

TEST_F(FutureTest, WaitCtxWithEndedContext) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  cancel();
  auto resolved = New<int>();
  resolved.Resolve(5);
  // An already resolved future returns before the context is looked at, so the cancellation has no
  // effect here.
  EXPECT_EQ(resolved.WaitCtx(ctx).first, 5);
  EXPECT_FALSE(resolved.WaitCtx(ctx).second);

  auto pending = New<int>();
  // Only the context can wake this wait. The done signal is still unset afterwards, so the zero
  // value comes back with the context's error.
  auto [v, err] = pending.WaitCtx(ctx);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled()));
  // Giving up did not change the future: others still get the outcome.
  pending.Resolve(9);
  EXPECT_EQ(pending.Wait().first, 9);
}

TEST_F(FutureTest, WaitCtxEndsOnDeadlineWhileBlocked) {
  // The fake clock makes the deadline pass without sleeping: advancing 6 seconds oversteps the 5
  // second timeout.
  core::FakeClock clock;
  auto [ctx, cancel] = core::WithTimeout(Context::Background(), std::chrono::seconds(5), clock);
  auto f = New<int>();
  std::thread t([&] {
    // Ends the context once the waiter is blocked or about to be; both orders end the wait.
    clock.Advance(std::chrono::seconds(6));
  });
  auto [v, err] = f.WaitCtx(ctx);
  t.join();
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded()));
  cancel();
}

TEST_F(FutureTest, WaitersOnOtherThreadsSeeTheValue) {
  auto f = New<std::string>();
  std::vector<std::thread> waiters;
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    // Odd indexes use Wait and even ones WaitCtx. Each thread writes only its own slot, so the
    // vector needs no lock, and it is read after the joins.
    waiters.emplace_back([&, i] { got[i] = i % 2 ? f.Wait().first : f.WaitCtx(Context()).first; });
  }
  // Some waiters may be blocked by now and others not yet started; both kinds must see the value.
  f.Resolve("v");
  for (auto& t : waiters) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "v");
}

TEST_F(FutureTest, LazyRunsOnceForTheFirstWaiter) {
  std::atomic<int> runs{0};
  // The first event reports that the resolver has started, the second holds it there until the
  // test lets it go.
  core::Event entered, release;
  auto f = NewLazy<int>([&]() -> Outcome<int> {
    if (++runs > 1) return {0, Error("resolver ran twice")};
    entered.Set();
    release.WaitBlocking();
    return {11, Error()};
  });
  // Asking for the state or the signal must not start the resolver.
  EXPECT_FALSE(f.IsDone());
  EXPECT_FALSE(f.Done().IsSet());
  EXPECT_EQ(runs.load(), 0);

  int a = 0, b = 0;
  std::thread t1([&] { a = f.Wait().first; });
  // Needed before the wait below: if this thread took the resolver itself, it would block on the
  // release event that only it sets later.
  entered.WaitBlocking();
  // The first waiter is inside the resolver: a second one finds none left to run, and with an
  // ended context gives up at once.
  auto [ended, cancel] = core::WithCancel(Context::Background());
  cancel();
  auto [v, err] = f.WaitCtx(ended);
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled()));
  std::thread t2([&] { b = f.WaitCtx(Context::Background()).first; });
  // The second thread may reach its wait before or after the resolution; it gets 11 either way.
  release.Set();
  t1.join();
  t2.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(a, 11);
  EXPECT_EQ(b, 11);
}

TEST_F(FutureTest, LazyErrorsAndDirectResolution) {
  Error e("load failed");
  auto f = NewLazy<int>([&]() -> Outcome<int> { return {0, e}; });
  EXPECT_TRUE(f.Wait().second.SameAs(e));
  // The resolver was dropped after its one run, so this reads the stored error.
  EXPECT_TRUE(f.WaitCtx(Context::Background()).second.SameAs(e));

  bool ran = false;
  auto g = NewLazy<int>([&]() -> Outcome<int> {
    ran = true;
    return {1, Error()};
  });
  // Resolving directly leaves the resolver in the cell. The first wait takes it out, sees the
  // future is resolved and discards it without running it.
  g.Resolve(2);
  EXPECT_EQ(g.Wait().first, 2);
  EXPECT_EQ(g.WaitCtx(Context::Background()).first, 2);
  EXPECT_FALSE(ran);
}

TEST_F(FutureTest, GoSyncAndGoAsync) {
  auto f = New<int>();
  // The three parts return a Result, an Outcome and a task of a Result; all are converted to an
  // outcome before resolving.
  f.GoSync([] { return core::Result<int>(4); });
  EXPECT_EQ(f.Wait().first, 4);

  auto g = New<int>();
  g.GoAsync([]() -> Outcome<int> { return {0, Error("async failed")}; });
  EXPECT_EQ(g.Wait().second.message(), "async failed");

  auto h = New<int>();
  // The coroutine gets its own handle to the same cell, so the test thread can block on this one.
  GoAsyncTask(h, []() -> core::Task<core::Result<int>> { co_return 8; });
  EXPECT_EQ(h.Wait().first, 8);
}

TEST_F(FutureTest, WaitAllSlice) {
  // With no futures there is nothing to wait for, and the outcome is an empty list without an
  // error.
  std::vector<Future<int>> none;
  auto [empty, empty_err] = WaitAllSlice(none);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty_err);

  Error e("second failed");
  std::vector<Future<int>> fs{New<int>(), New<int>(), New<int>()};
  fs[0].Resolve(1);
  fs[1].Reject(e);
  // The third is never resolved: it must not be waited for.
  auto [vals, err] = WaitAllSlice(fs);
  // The 1 already collected from index 0 is discarded when index 1 fails.
  EXPECT_TRUE(vals.empty());
  EXPECT_EQ(err.message(), "WaitAllSlice: future at index: 1 resolved with error: second failed");
  // The index is added by wrapping, so the original error can still be matched.
  EXPECT_TRUE(core::Is(err, e));

  auto a = New<int>(), b = New<int>();
  a.Resolve(1);
  b.Resolve(2);
  // Copying futures into a list of their waiting halves keeps the shared cells, and the wait works
  // on either handle type.
  std::vector<Waitable<int>> ws{a, b};
  EXPECT_EQ(WaitAllSlice(ws).first, (std::vector<int>{1, 2}));
}

TEST_F(FutureTest, WaitAllSliceReportsInListOrder) {
  auto first = New<int>(), second = New<int>();
  // This one fails first in time, but the chain looks at index 1 only after index 0 is done, so
  // index 0 is the one reported.
  second.Reject(Error("late index"));
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  std::thread t([&] { first.Reject(Error("early index")); });
  auto [vals, err] = WaitAllSliceCtx(ctx, std::vector<Future<int>>{first, second});
  t.join();
  EXPECT_EQ(err.message(), "WaitAllSlice: future at index: 0 resolved with error: early index");
  cancel();
}

TEST_F(FutureTest, WaitAllSliceCtxGivesUpButFollowsInBackground) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  bool lazy_ran = false;
  auto a = New<int>();
  auto lazy = NewLazy<int>([&]() -> Outcome<int> {
    lazy_ran = true;
    return {3, Error()};
  });
  std::vector<Future<int>> fs{a, lazy};
  // Nothing resolves the first future yet, so the cancellation is what ends the wait.
  std::thread t([&] { cancel(); });
  auto [vals, err] = WaitAllSliceCtx(ctx, fs);
  t.join();
  EXPECT_TRUE(vals.empty());
  EXPECT_TRUE(core::Is(err, core::ErrCanceled()));
  // The background chain still reaches the lazy future once the first one resolves.
  a.Resolve(1);
  // The resolver runs once, either on the blocking pool for the chain or on this thread, whichever
  // takes it first.
  EXPECT_EQ(lazy.Wait().first, 3);
  EXPECT_TRUE(lazy_ran);

  // Both futures are resolved by now, so the chain finishes in one pass without registering on a
  // signal.
  auto [all, all_err] = WaitAllSliceCtx(Context::Background(), fs);
  EXPECT_EQ(all, (std::vector<int>{1, 3}));
  EXPECT_FALSE(all_err);
}

TEST_F(FutureTest, AwaitInCoroutines) {
  auto f = New<int>();
  auto lazy = NewLazy<std::string>([]() -> Outcome<std::string> { return {"lazy", Error()}; });
  auto result =
      core::RunSync([](Future<int> f, Future<std::string> lazy) -> core::Task<std::string> {
        // Resolved from another task while this one is suspended.
        core::Spawn([](Future<int> f) -> core::Task<void> {
          // The future comes in as a parameter, which lives in the coroutine frame; a capture
          // would live in the temporary lambda, gone before a spawned task is sure to finish.
          f.Resolve(21);
          co_return;
        }(f));
        auto [v, err] = co_await Await(f);
        // This coroutine is the first waiter, so the resolver runs inside it.
        auto [s, serr] = co_await AwaitCtx<std::string>(lazy, Context::Background());
        co_return std::to_string(v * 2) + s + (err || serr ? "!" : "");
      }(f, lazy));
  // 21 * 2 gives "42", then "lazy", and no "!" because neither wait failed.
  EXPECT_EQ(result, "42lazy");
}

TEST_F(FutureTest, AwaitCtxEndsWithTheContext) {
  auto f = New<int>();
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  auto got = core::RunSync(
      [](Future<int> f, Context ctx, core::CancelFunc cancel) -> core::Task<Outcome<int>> {
        core::Spawn([](core::CancelFunc cancel) -> core::Task<void> {
          cancel();
          co_return;
        }(cancel));
        co_return co_await AwaitCtx<int>(f, ctx);
      }(f, ctx, cancel));
  EXPECT_EQ(got.first, 0);
  EXPECT_TRUE(core::Is(got.second, core::ErrCanceled()));
  // The abandoned wait left the future unresolved, so this is its first resolution and does not
  // stop the process.
  f.Resolve(1);
  EXPECT_EQ(f.Wait().first, 1);

  // The awaitable wait cooperates with awaitable operators.
  using namespace boost::asio::experimental::awaitable_operators;
  auto never = New<int>();
  auto done = New<int>();
  done.Resolve(5);
  auto which = core::RunSync([](Future<int> never, Future<int> done) -> core::Task<size_t> {
    // The first wait to finish wins and the other is cancelled. The index tells which side won: 1
    // is the resolved future on the right.
    auto r = co_await (Await<int>(never) || Await<int>(done));
    co_return r.index();
  }(never, done));
  EXPECT_EQ(which, 1u);

  auto all =
      core::RunSync([](std::vector<Future<int>> fs) -> core::Task<Outcome<std::vector<int>>> {
        co_return co_await AwaitAllSliceCtx(Context::Background(), fs);
      }(std::vector<Future<int>>{done, f}));
  // Values follow list order: 5, then the 1 resolved earlier in this test.
  EXPECT_EQ(all.first, (std::vector<int>{5, 1}));
}

// Counts its copies; a moved-from one keeps nothing.
struct Counted {
  // Shared by all instances, so each part of the test sets it back to zero first.
  static inline int copies = 0;
  std::string data;
  Counted() = default;
  explicit Counted(std::string d) : data(std::move(d)) {}
  Counted(const Counted& o) : data(o.data) { ++copies; }
  Counted& operator=(const Counted& o) {
    data = o.data;
    ++copies;
    return *this;
  }
  // Declaring the copy operations suppresses the implicit moves. Without these defaults, std::move
  // would fall back to copying and raise the count.
  Counted(Counted&&) = default;
  Counted& operator=(Counted&&) = default;
};

TEST_F(FutureTest, AwaitMovesOutOnlyFromTheLastHandle) {
  const std::string big(1 << 20, 'x');
  auto await = [](Future<Counted> f) {
    return core::RunSync([](Future<Counted> f) -> core::Task<Outcome<Counted>> {
      co_return co_await Await<Counted>(std::move(f));
    }(std::move(f)));
  };

  // The only handle, handed over: the value is moved out, never copied.
  Counted::copies = 0;
  auto only = New<Counted>();
  only.Resolve(Counted(big));
  // The handle is moved through each layer, so the innermost wait holds the only reference and may
  // empty the cell.
  auto got = await(std::move(only));
  EXPECT_EQ(got.first.data, big);
  EXPECT_FALSE(got.second);
  EXPECT_EQ(Counted::copies, 0);

  // Another handle is kept: each waiter reads the whole value, before and after the other.
  Counted::copies = 0;
  auto kept = New<Counted>();
  kept.Resolve(Counted(big));
  EXPECT_EQ(await(kept).first.data, big);
  EXPECT_EQ(await(kept).first.data, big);
  EXPECT_EQ(kept.Wait().first.data, big);
  // Two awaits and one blocking wait each copy the value once out of the cell.
  EXPECT_EQ(Counted::copies, 3);

  // Resolved from another task while the sole handle's waiter is suspended; and a lazy one
  // resolved by the waiter it was handed to. An error comes with the value.
  Counted::copies = 0;
  auto later = core::RunSync([](std::string big) -> core::Task<Outcome<Counted>> {
    auto f = New<Counted>();
    core::Spawn([](Future<Counted> f, std::string big) -> core::Task<void> {
      f.ResolveOrReject(Counted(std::move(big)), Error("partial"));
      co_return;
    }(f, big));
    // Moving the handle in leaves the spawned task's copy as the only other one; once that is
    // gone, the waiter can take the value by move.
    co_return co_await Await<Counted>(std::move(f));
  }(big));
  EXPECT_EQ(later.first.data, big);
  EXPECT_EQ(later.second.message(), "partial");
  // The captured string is copied, but that is not counted: a Counted is built from it and then
  // only moved.
  auto lazy = NewLazy<Counted>([big]() -> Outcome<Counted> { return {Counted(big), Error()}; });
  EXPECT_EQ(await(std::move(lazy)).first.data, big);
  EXPECT_EQ(Counted::copies, 0);
}

}  // namespace
}  // namespace vt::futures
