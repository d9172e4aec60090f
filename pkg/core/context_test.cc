/*
 * Drives contexts through derivation, cancellation, deadlines and values, then reads the outcome
 * back through their public methods. Deadline cases run on a FakeClock that the test moves by
 * hand, so nothing sleeps and due timers fire inside Advance. State is read straight after a
 * cancel or an Advance, which holds the code to ending contexts and running their callbacks before
 * those calls return.
 */
#include "pkg/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vt::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline const ContextKey<std::string> kLabel;

// The background context, its copies and the contexts derived from it without cancellation all
// answer as the background does.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  Context copy = bg;
  Context valued = WithValue(Context::Background(), kLabel, std::string("x"));
  Context detached = WithoutCancel(valued);
  for (const Context* c : {&bg, &copy, &valued, &detached}) {
    EXPECT_FALSE(c->IsDone());
    EXPECT_FALSE(c->CanEnd());
    EXPECT_FALSE(c->Err());
    EXPECT_FALSE(c->Cause());
    EXPECT_FALSE(c->Deadline().has_value());
    EXPECT_FALSE(c->Remaining().has_value());
    EXPECT_FALSE(c->Done().IsSet());
    // Contexts that can never end share one event, so separate Done() calls on different handles
    // still compare equal.
    EXPECT_TRUE(c->Done().SameAs(bg.Done()));
    bool ran = false;
    Registration reg = c->OnDone([&ran] { ran = true; });
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(bg.Value(kLabel), nullptr);
  EXPECT_EQ(copy.Value(kLabel), nullptr);
  ASSERT_NE(valued.Value(kLabel), nullptr);
  EXPECT_EQ(*detached.Value(kLabel), "x");

  // Children of the background end by their own cancellation or deadline only.
  FakeClock clock;
  // The parent here carries a value but no cancellation, so the child gets its own end while the
  // value lookup still passes through to the parent.
  auto [timed, cancel_timed] = WithTimeout(valued, seconds(3), clock);
  EXPECT_TRUE(timed.CanEnd());
  EXPECT_EQ(timed.Deadline(), clock.Now() + seconds(3));
  EXPECT_EQ(*timed.Value(kLabel), "x");
  auto [child, cancel_child] = WithCancel(bg);
  EXPECT_FALSE(child.Deadline().has_value());
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled()));
  EXPECT_FALSE(bg.IsDone());
  // Advancing by exactly the timeout is enough: a deadline counts as reached when now equals it.
  clock.Advance(seconds(3));
  EXPECT_TRUE(timed.Err().SameAs(ErrDeadlineExceeded()));
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);
  // Cancelling the middle of the chain shows both directions at once: the grandchild below ends,
  // the parent above stays live.
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled()));
  cancel_parent();
  EXPECT_TRUE(parent.IsDone());
}

// Err() stays the fixed sentinel so callers can branch on it, while Cause() carries the specific
// reason and is inherited by children. The first cause wins.
TEST(ContextTest, CauseIsKeptAndErrStaysCanceled) {
  auto [ctx, cancel] = WithCancelCause(Context());
  Error why("shutting down");
  auto [child, c2] = WithCancel(ctx);
  cancel(why);
  cancel(Error("second cause ignored"));
  EXPECT_TRUE(ctx.Err().SameAs(ErrCanceled()));
  EXPECT_TRUE(ctx.Cause().SameAs(why));
  EXPECT_TRUE(child.Cause().SameAs(why));
}

TEST(ContextTest, DeadlineFiresOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5), clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Remaining(clock), seconds(5));
  // 4 s of 5 s leaves the context live; the next 1 s lands on the deadline.
  clock.Advance(seconds(4));
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(seconds(1));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(Is(ctx.Err(), Kind::kDeadlineExceeded));
}

// A child's deadline is the earlier of its own and its parent's: with 2 s and 10 s both report 2
// s, and the child ends with the deadline error, not as canceled.
TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  FakeClock clock;
  auto [parent, c1] = WithTimeout(Context(), seconds(2), clock);
  auto [child, c2] = WithTimeout(parent, seconds(10), clock);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  clock.Advance(seconds(2));
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(Is(child.Err(), Kind::kDeadlineExceeded));
}

TEST(ContextTest, PassedDeadlineEndsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), -milliseconds(1), clock);
  // No Advance comes first: a deadline already passed ends the context during its creation.
  EXPECT_TRUE(ctx.IsDone());
  // However far in the past: the time left is not computed by a subtraction that wraps round.
  for (const Duration d : {Duration::min(), Duration::min() / 2 - seconds(1)}) {
    auto [past, cancel_past] = WithTimeout(Context(), d, clock);
    EXPECT_TRUE(past.IsDone()) << d.count();
    EXPECT_TRUE(Is(past.Err(), Kind::kDeadlineExceeded));
  }
  auto [earliest, cancel_earliest] = WithDeadline(Context(), TimePoint::min(), clock);
  EXPECT_TRUE(earliest.IsDone());
  EXPECT_LT(*earliest.Remaining(clock), Duration(0));
  // ctx and earliest are still held here, so zero shows that a passed deadline leaves no timer
  // queued, rather than one removed along with its context.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Keys are told apart by address, so kName and kLabel stay separate although both have type
// ContextKey<std::string>.
const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(ContextTest, ValuesAndWithoutCancel) {
  auto [base, cancel] = WithCancel(Context());
  // The number is the outermost value, so looking up kName has to go past it to the context
  // beneath.
  Context v = WithValue(WithValue(base, kName, std::string("agent")), kNumber, 7);
  ASSERT_NE(v.Value(kName), nullptr);
  EXPECT_EQ(*v.Value(kName), "agent");
  EXPECT_EQ(*v.Value(kNumber), 7);
  // Detached before the cancel, so the later checks show that cancelling an ancestor does not
  // reach it while its values remain readable.
  Context detached = WithoutCancel(v);
  cancel();
  EXPECT_TRUE(v.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_EQ(*detached.Value(kNumber), 7);
  EXPECT_EQ(Context().Value(kName), nullptr);
}

TEST(ContextTest, OnDoneRunsOnceAndRegistrationUndoes) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> runs{0}, undone{0};
  Registration keep = ctx.OnDone([&] { runs++; });
  {
    // gone leaves scope before the cancel, and destroying a registration removes its callback, so
    // undone must stay 0.
    Registration gone = ctx.OnDone([&] { undone++; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(undone, 0);
  Registration late = ctx.OnDone([&] { runs++; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(ContextTest, ChildrenDoNotAccumulateOnLongLivedParent) {
  auto [root, cancel] = WithCancel(Context());
  for (int i = 0; i < 10000; ++i) {
    auto [child, c] = WithCancel(root);
    c();
  }
  // Every child deregistered itself: cancelling the root must run no stale callbacks.
  cancel();
  EXPECT_TRUE(root.IsDone());
}

// A deadline's timer goes with its context: one that is let go without being cancelled (its
// cancel function dropped, as a context that ends by itself may be) leaves no timer queued until
// its far-off due time.
TEST(ContextTest, ADroppedContextTakesItsDeadlineTimerAlong) {
  // Declared before the contexts so that it is destroyed after them; their timers run on it by
  // reference.
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context());
  // One parent that can never end and one that can, since a child must let go of its timer in both
  // cases.
  const std::vector<Context> parents = {Context(), parent};
  for (const Context& p : parents) {
    for (int i = 0; i < 1000; ++i) {
      // Taking .first drops the cancel function with the temporary pair, and the context itself
      // goes at the end of each pass. That makes 2000 timers per parent, none of which may remain.
      Context timed = WithTimeout(p, std::chrono::hours(24), clock).first;
      Context deadlined = WithDeadline(p, clock.Now() + std::chrono::hours(1), clock).first;
    }
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  // A context still held keeps its timer and ends at its deadline.
  Context kept = WithTimeout(parent, seconds(1), clock).first;
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(1));
  EXPECT_TRUE(Is(kept.Err(), Kind::kDeadlineExceeded));
}

TEST(ContextTest, ConcurrentCancelIsSafe) {
  auto [ctx, cancel] = WithCancel(Context());
  std::vector<std::thread> threads;
  std::atomic<int> fired{0};
  Registration r = ctx.OnDone([&] { fired++; });
  // Each thread gets its own copy of the cancel function; the eight copies act on the same
  // context, and just one call may run the callback.
  for (int i = 0; i < 8; ++i) threads.emplace_back([c = cancel] { c(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace vt::core
