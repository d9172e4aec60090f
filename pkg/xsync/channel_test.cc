#include "pkg/xsync/channel.h"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"

namespace vt::xsync {
namespace {

using core::Context;
using core::Error;
using core::Executor;
using core::Task;
namespace asio = core::asio;
using namespace boost::asio::experimental::awaitable_operators;

// A sleep that a timer ends through an event, so that a timer firing on the clock's thread
// while the wait is armed is safe.
Task<Error> Nap(std::chrono::microseconds d) {
  core::Event ev;
  auto timer = core::SystemClock().AfterFunc(d, [ev] { ev.Set(); });
  Error e = co_await AwaitEvent(ev, Context());
  timer->Stop();
  co_return e;
}

// One executor for the whole run, never destroyed: a timer of the process-wide clock (`Nap`) can
// still be waking one of its threads when a test has already ended, and destroying the executor
// under that wake-up would race with it.
Executor& SharedExecutor() {
  static Executor* ex = new Executor(4, 1);
  return *ex;
}

class ChannelTest : public ::testing::Test {
 protected:
  Executor& ex_ = SharedExecutor();
};

TEST_F(ChannelTest, TryOperationsAndClose) {
  Channel<std::unique_ptr<int>> ch(2);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2), c = std::make_unique<int>(3);
  EXPECT_FALSE(ch.TrySend(std::move(a)));
  EXPECT_FALSE(ch.TrySend(std::move(b)));
  // A refused item stays with the caller.
  EXPECT_TRUE(core::Is(ch.TrySend(std::move(c)), ErrChannelFull()));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ch.Len(), 2U);

  ch.Close();
  EXPECT_TRUE(core::Is(ch.TrySend(std::move(c)), ErrChannelClosed()));
  ASSERT_NE(c, nullptr);
  // Buffered items stay receivable after Close, in order.
  EXPECT_EQ(*ch.TryReceive().value(), 1);
  auto r = core::RunSync(ch.Receive(Context()), ex_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 2);
  EXPECT_FALSE(ch.TryReceive().has_value());
  auto end = core::RunSync(ch.Receive(Context()), ex_);
  EXPECT_TRUE(core::Is(end.error(), ErrChannelClosed()));
}

TEST_F(ChannelTest, SendWaitsForRoomAndReceiveForItems) {
  Channel<int> ch(1);
  ASSERT_FALSE(ch.TrySend(1));
  std::promise<Error> sent;
  asio::co_spawn(
      ex_.executor(), [&]() -> Task<void> { sent.set_value(co_await ch.Send(Context(), 2)); },
      asio::detached);
  auto fut = sent.get_future();
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(ch.TryReceive().value(), 1);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  EXPECT_EQ(ch.TryReceive().value(), 2);

  // A receive waiting on an empty channel wakes on a send.
  std::promise<Received<int>> got;
  asio::co_spawn(
      ex_.executor(), [&]() -> Task<void> { got.set_value(co_await ch.Receive(Context())); },
      asio::detached);
  auto gf = got.get_future();
  EXPECT_EQ(gf.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_FALSE(ch.TrySend(7));
  ASSERT_EQ(gf.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gf.get().value(), 7);
}

TEST_F(ChannelTest, EndedContextsTakeAndGiveNothing) {
  Channel<std::string> ch(1);
  auto [ctx, cancel] = core::WithCancel(Context());
  cancel();
  auto r = core::RunSync(ch.Receive(ctx), ex_);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled()));

  ASSERT_FALSE(ch.TrySend("first"));
  std::string item = "second";
  Error e = core::RunSync(ch.Send(ctx, std::move(item)), ex_);
  EXPECT_TRUE(core::Is(e, core::ErrCanceled()));
  EXPECT_EQ(item, "second");
  EXPECT_EQ(ch.Len(), 1U);

  // A receive cancelled by `||` takes nothing either.
  Channel<std::string> empty(1);
  auto v = core::RunSync(
      [&]() -> Task<std::variant<Received<std::string>, Error>> {
        co_return co_await (empty.Receive(Context()) || Nap(std::chrono::milliseconds(1)));
      }(),
      ex_);
  EXPECT_EQ(v.index(), 1U);
  ASSERT_FALSE(empty.TrySend("later"));
  EXPECT_EQ(empty.TryReceive().value(), "later");

  // A send on a full channel cancelled by `||` leaves the item with the caller.
  std::string kept = "kept";
  auto s = core::RunSync(
      [&]() -> Task<std::variant<Error, Error>> {
        co_return co_await (ch.Send(Context(), std::move(kept)) ||
                            Nap(std::chrono::milliseconds(1)));
      }(),
      ex_);
  EXPECT_EQ(s.index(), 1U);
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(ch.Len(), 1U);
}

// Waits share the channel's registration on their context, up to a bound of distinct contexts;
// beyond it each registers on its own. Either way, ending a context ends exactly the waits that
// came with it, and a channel that goes before its contexts leaves nothing behind to call.
// A receive (into *got) or a send of item: the error that ended it, none when it went through.
Task<Error> SendOrReceive(Channel<int>* ch, bool send, Context ctx, int item, int* got) {
  if (send) co_return co_await ch->Send(ctx, std::move(item));
  Received<int> r = co_await ch->Receive(ctx);
  if (!r.ok()) co_return r.error();
  *got = *r;
  co_return Error();
}

// A case of a table over channel capacities.
struct CapacityCase {
  const char* name;
  size_t capacity;
};

// Receives on a buffered channel, and sends on a hand-over channel, which wait for a receive
// to take their offer: each wait ends with its own context and no other, also beyond the
// contexts that the channel watches.
TEST_F(ChannelTest, EndingAContextEndsTheWaitsThatCameWithIt) {
  for (const CapacityCase& c : {CapacityCase{"receives", 1}, CapacityCase{"hand-over sends", 0}}) {
    SCOPED_TRACE(c.name);
    const bool sends = c.capacity == 0;
    // One thread: the waits spawned below have all reached their wait once a task queued after
    // them runs.
    Executor one(1, 1);
    constexpr int kContexts = 40;  // more than the channel watches
    auto ch = std::make_unique<Channel<int>>(c.capacity);
    int unused = 0;
    std::vector<std::pair<Context, core::CancelFunc>> ctxs;
    for (int i = 0; i < kContexts; ++i) ctxs.push_back(core::WithCancel(Context()));
    // Two waits on each context.
    std::vector<std::future<Error>> waits;
    for (int i = 0; i < kContexts; ++i) {
      for (int j = 0; j < 2; ++j) {
        waits.push_back(asio::co_spawn(one.executor(),
                                       SendOrReceive(ch.get(), sends, ctxs[i].first, i, &unused),
                                       asio::use_future));
      }
    }
    core::RunSync([]() -> Task<void> { co_return; }(), one);
    ASSERT_EQ(ch->Len(), sends ? 2U * kContexts : 0U);
    // Contexts from the last to the first: each ends its own two waits, with its error, and no
    // other; an ended send withdraws its offer.
    for (int i = kContexts - 1; i >= 0; --i) {
      ctxs[i].second();
      for (int j = 0; j < 2; ++j) {
        ASSERT_EQ(waits[2 * i + j].wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "context " << i << " did not end its wait";
        Error e = waits[2 * i + j].get();
        EXPECT_TRUE(core::Is(e, core::ErrCanceled())) << "context " << i << ": " << e.message();
      }
      core::RunSync([]() -> Task<void> { co_return; }(), one);
      for (int k = 0; k < 2 * i; ++k) {
        EXPECT_EQ(waits[k].wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "wait " << k << " ended with context " << i;
      }
      if (sends) {
        EXPECT_EQ(ch->Len(), 2U * i);
      }
    }
    // A fresh context is watched again, and the channel can go before it ends.
    auto [late, cancel_late] = core::WithCancel(Context());
    int received = 0;
    std::future<Error> got = asio::co_spawn(
        one.executor(), SendOrReceive(ch.get(), sends, late, 8, &received), asio::use_future);
    core::RunSync([]() -> Task<void> { co_return; }(), one);
    if (sends) {
      std::optional<int> taken = ch->TryReceive();
      ASSERT_TRUE(taken.has_value());
      EXPECT_EQ(*taken, 8);
    } else {
      ASSERT_FALSE(ch->TrySend(8));
    }
    EXPECT_FALSE(got.get());
    if (!sends) {
      EXPECT_EQ(received, 8);
    }
    ch.reset();
    cancel_late();
  }
}

TEST_F(ChannelTest, CloseWakesWaitingReceiversAndSenders) {
  Channel<int> ch(1);
  std::promise<Received<int>> got;
  asio::co_spawn(
      ex_.executor(), [&]() -> Task<void> { got.set_value(co_await ch.Receive(Context())); },
      asio::detached);
  auto gf = got.get_future();
  EXPECT_EQ(gf.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  ch.Close();
  ASSERT_EQ(gf.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(core::Is(gf.get().error(), ErrChannelClosed()));
}

// Waits until `cond` holds, up to ten seconds.
template <class Cond>
bool Eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sends `item` (holding `value`) on the hand-over channel `ch` from a loop thread, closes the
// channel once the offer is there, and checks that the send failed and left the item with it.
void SendThenCloseKeepsItem(Channel<std::unique_ptr<int>>& ch, Executor& ex,
                            std::unique_ptr<int>& item, int value) {
  std::promise<Error> refused;
  asio::co_spawn(
      ex.executor(),
      [&]() -> Task<void> { refused.set_value(co_await ch.Send(Context(), std::move(item))); },
      asio::detached);
  ASSERT_TRUE(Eventually([&] { return ch.Len() == 1; }));
  ch.Close();
  auto rf = refused.get_future();
  ASSERT_EQ(rf.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(core::Is(rf.get(), ErrChannelClosed()));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item, value);
}

TEST_F(ChannelTest, HandOverSendReturnsOnlyOnceItsItemIsTaken) {
  Channel<std::unique_ptr<int>> ch(0);
  EXPECT_EQ(ch.Cap(), 0U);
  // Nobody receives: TrySend refuses, and a bounded send gives up keeping its item.
  auto a = std::make_unique<int>(1);
  EXPECT_TRUE(core::Is(ch.TrySend(std::move(a)), ErrChannelFull()));
  ASSERT_NE(a, nullptr);
  auto [ctx, cancel] = core::WithTimeout(Context(), std::chrono::milliseconds(5));
  Error e = core::RunSync(ch.Send(ctx, std::move(a)), ex_);
  cancel();
  EXPECT_TRUE(core::Is(e, core::ErrDeadlineExceeded())) << e.message();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(ch.Len(), 0U);
  EXPECT_FALSE(ch.TryReceive().has_value());

  // A send stays pending while its offer is there, and completes when a receive takes it.
  std::promise<Error> sent;
  asio::co_spawn(
      ex_.executor(),
      [&]() -> Task<void> {
        sent.set_value(co_await ch.Send(Context(), std::make_unique<int>(7)));
      },
      asio::detached);
  ASSERT_TRUE(Eventually([&] { return ch.Len() == 1; }));
  auto fut = sent.get_future();
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(*ch.TryReceive().value(), 7);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(fut.get());

  // With a receive waiting, TrySend hands its item over.
  std::promise<Received<std::unique_ptr<int>>> got;
  asio::co_spawn(
      ex_.executor(), [&]() -> Task<void> { got.set_value(co_await ch.Receive(Context())); },
      asio::detached);
  auto b = std::make_unique<int>(8);
  ASSERT_TRUE(Eventually([&] { return !ch.TrySend(std::move(b)); }));
  auto gf = got.get_future();
  ASSERT_EQ(gf.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(*gf.get().value(), 8);

  // Close gives a waiting sender its item back.
  auto kept = std::make_unique<int>(9);
  SendThenCloseKeepsItem(ch, ex_, kept, 9);
  EXPECT_EQ(ch.Len(), 0U);
}

// A receive in a select that a send woke and handed its item to, whose select another branch
// won before it ran, takes nothing and passes the item on: to the next waiting receive, or back
// into the channel; and a sender that withdraws its item meanwhile (at Close) keeps it.
TEST_F(ChannelTest, AnItemHandedToACancelledReceivePassesOn) {
  enum class Then { kNextReceive, kChannel, kSenderAtClose };
  for (Then then : {Then::kNextReceive, Then::kChannel, Then::kSenderAtClose}) {
    SCOPED_TRACE(static_cast<int>(then));
    Channel<std::unique_ptr<int>> ch(0);
    Channel<int> other(1);
    auto strand = asio::make_strand(ex_.io());
    // Both receives of the select wait once the strand has run the select's first turn, which
    // comes before `blocker`; the strand stays held until `release`.
    std::promise<std::variant<Received<std::unique_ptr<int>>, Received<int>>> selected;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          selected.set_value(co_await (ch.Receive(Context()) || other.Receive(Context())));
        },
        asio::detached);
    std::promise<void> blocking, release;
    asio::post(strand, [&] {
      blocking.set_value();
      release.get_future().wait();
    });
    blocking.get_future().wait();

    // A second receive, waiting behind the select's once its own strand's next turn comes.
    std::promise<Received<std::unique_ptr<int>>> second;
    std::promise<void> second_waits;
    auto strand2 = asio::make_strand(ex_.io());
    if (then == Then::kNextReceive) {
      asio::co_spawn(
          strand2, [&]() -> Task<void> { second.set_value(co_await ch.Receive(Context())); },
          asio::detached);
      asio::post(strand2, [&] { second_waits.set_value(); });
      second_waits.get_future().wait();
    }

    // The select's other branch is woken first, then the hand-over's receive: both wake-ups
    // queue on the held strand, so the hand-over's receive runs after its select was decided.
    ASSERT_FALSE(other.TrySend(1));
    auto item = std::make_unique<int>(7);
    if (then == Then::kSenderAtClose) {
      SendThenCloseKeepsItem(ch, ex_, item, 7);
    } else {
      ASSERT_FALSE(ch.TrySend(std::move(item)));
    }
    release.set_value();

    auto sel = selected.get_future();
    ASSERT_EQ(sel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto v = sel.get();
    ASSERT_EQ(v.index(), 1U);
    EXPECT_EQ(*std::get<1>(v), 1);
    switch (then) {
      case Then::kNextReceive: {
        auto sf = second.get_future();
        ASSERT_EQ(sf.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(*sf.get().value(), 7);
        break;
      }
      case Then::kChannel: {
        std::optional<std::unique_ptr<int>> back = ch.TryReceive();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(**back, 7);
        break;
      }
      case Then::kSenderAtClose:
        EXPECT_FALSE(ch.TryReceive().has_value());
        break;
    }
    EXPECT_EQ(ch.Len(), 0U);
  }
}

// A receive that nothing can cancel (a coroutine spawned on its own, bounded by its context
// alone) is given the item by the send: the send is done although the receive has not run yet,
// the receive returns that item even when its context ends before it runs, and the items that
// come after it wait their turn behind it, in order. Each case holds the receive's only loop
// thread while the sends go on another executor.
// Both ways of receiving in a loop that nothing cancels: Receive, and a Receiver's Poll and
// Wait, which take no coroutine of their own. With a Receiver the first item is handed over by
// TryHandOver, which hands nothing once the receive is no longer waiting.
TEST_F(ChannelTest, AReceiveThatCannotBeCancelledIsGivenItsItemBySend) {
  using Chan = Channel<std::unique_ptr<int>>;
  for (const bool receiver : {false, true})
    for (const CapacityCase& c : {CapacityCase{"hand-over", 0}, CapacityCase{"buffered", 2}}) {
      SCOPED_TRACE(std::string(c.name) + (receiver ? ", Receiver" : ", Receive"));
      Executor one(1, 1);
      Chan ch(c.capacity);
      auto [ctx, cancel] = core::WithCancel(Context());
      std::promise<std::vector<int>> received;
      std::promise<Error> ended;
      asio::co_spawn(
          one.executor(),
          [&, ctx = ctx]() -> Task<void> {
            std::vector<int> got;
            Chan::Receiver rx(ch);
            for (;;) {
              std::optional<Received<std::unique_ptr<int>>> r;
              if (receiver) {
                r = rx.Poll(ctx);
                while (!r) {
                  Error waited = co_await rx.Wait();
                  r = rx.Poll(ctx, std::move(waited));
                }
              } else {
                r.emplace(co_await ch.Receive(ctx));
              }
              if (!r->ok()) {
                ended.set_value(r->error());
                break;
              }
              got.push_back(***r);
            }
            received.set_value(std::move(got));
          },
          asio::detached);
      // The receive waits once a turn queued after its first has run; then the thread is held.
      core::RunSync([]() -> Task<void> { co_return; }(), one);
      std::promise<void> holding, release;
      asio::post(one.executor(), [&] {
        holding.set_value();
        release.get_future().wait();
      });
      holding.get_future().wait();

      auto send = [&](int v) {
        auto done = std::make_shared<std::promise<Error>>();
        asio::co_spawn(
            ex_.executor(),
            [&ch, v, done]() -> Task<void> {
              done->set_value(co_await ch.Send(Context(), std::make_unique<int>(v)));
            },
            asio::detached);
        return done->get_future();
      };
      // The first send is done while the receive is held, its item in the receive's hands.
      if (receiver) {
        auto one_item = std::make_unique<int>(1);
        EXPECT_TRUE(ch.TryHandOver(Context(), one_item));
        EXPECT_EQ(one_item, nullptr);
        // The receive has its item and waits no more: nothing to hand the next one to.
        auto two = std::make_unique<int>(2);
        EXPECT_FALSE(ch.TryHandOver(Context(), two));
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(*two, 2);
      } else {
        std::future<Error> first = send(1);
        if (first.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          release.set_value();
          FAIL() << "the send waited for the held receive";
        }
        EXPECT_FALSE(first.get());
      }
      EXPECT_EQ(ch.Len(), 0U);
      // The next one waits in the channel: as an offer on a hand-over channel, buffered otherwise.
      std::future<Error> second = send(2);
      ASSERT_TRUE(Eventually([&] { return ch.Len() == 1; }));
      // The receive's context ends before it runs: the item given to it is still received, and
      // so is the one that waits behind it; then the ended context ends the receives.
      cancel();
      release.set_value();
      auto got = received.get_future();
      ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(got.get(), (std::vector<int>{1, 2}));
      EXPECT_TRUE(core::Is(ended.get_future().get(), core::ErrCanceled()));
      ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_FALSE(second.get());
      EXPECT_EQ(ch.Len(), 0U);
    }
}

// A Receiver's step runs in a TryHandOver made on the loop's own thread while the loop waits:
// a step that finishes leaves the loop suspended and its wait in line for the next item, one that
// declines gives the loop its item as usual, and one that leaves work resumes the loop without an
// item. Whatever would have woken the loop while its wait was out of line for the step (a Close,
// its context ending, an item queued in the channel) wakes it once the step is done. From a
// thread outside the loop's executor the item is handed over and the loop resumed, as without a
// step.
TEST_F(ChannelTest, AReceiversStepTakesItemsHandedOverOnItsThread) {
  using Chan = Channel<std::unique_ptr<int>>;
  enum class Act { kFinish, kDecline, kLeave, kClose, kQueue, kCancel };
  struct StepCase {
    const char* name;
    size_t capacity;
    std::vector<Act> acts;  // what the step does with item i + 1
    bool from_outside;      // the hand-overs come from a thread outside the loop's executor
    std::vector<std::string> want_log;
    std::vector<bool> want_handed;
    Error want_end;
    int want_resumes;  // -1: not checked
  };
  const std::vector<StepCase> cases = {
      {"finished steps leave the loop waiting",
       0,
       {Act::kFinish, Act::kFinish, Act::kFinish},
       false,
       {"step 1", "step 2", "step 3"},
       {true, true, true},
       ErrChannelClosed(),
       1},
      {"declined, left and finished",
       0,
       {Act::kDecline, Act::kLeave, Act::kFinish},
       false,
       {"loop 1", "step 2", "left", "step 3"},
       {true, true, true},
       ErrChannelClosed(),
       3},
      {"a close during a step",
       0,
       {Act::kClose, Act::kFinish},
       false,
       {"step 1"},
       {true, false},
       ErrChannelClosed(),
       1},
      {"an item queued during a step",
       2,
       {Act::kQueue, Act::kFinish},
       false,
       {"step 1", "loop 101", "step 2"},
       {true, true},
       ErrChannelClosed(),
       2},
      {"the loop's context ends during a step",
       0,
       {Act::kCancel, Act::kFinish},
       false,
       {"step 1"},
       {true, false},
       core::ErrCanceled(),
       1},
      {"a hand-over from outside the loop's threads",
       0,
       {Act::kFinish},
       true,
       {"loop 1"},
       {true},
       ErrChannelClosed(),
       -1},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Executor one(1, 1);
    Chan ch(c.capacity);
    auto [ctx, cancel] = core::WithCancel(Context());
    std::vector<std::string> log;
    std::atomic<int> looped{0};  // items the loop itself took
    int resumes = 0;
    struct Scripted final : Chan::InlineStep {
      Chan::Stepped Run(std::unique_ptr<int>& item) override {
        const Act act = acts[static_cast<size_t>(*item - 1)];
        if (act == Act::kDecline) return Chan::Stepped::kDeclined;
        log->push_back("step " + std::to_string(*item));
        if (act == Act::kClose) ch->Close();
        if (act == Act::kQueue) EXPECT_FALSE(ch->TrySend(std::make_unique<int>(100 + *item)));
        if (act == Act::kCancel) cancel();
        item.reset();
        return act == Act::kLeave ? Chan::Stepped::kResume : Chan::Stepped::kDone;
      }
      std::vector<Act> acts;
      std::vector<std::string>* log = nullptr;
      Chan* ch = nullptr;
      core::CancelFunc cancel;
    } step;
    step.acts = c.acts;
    step.log = &log;
    step.ch = &ch;
    step.cancel = cancel;
    std::promise<Error> ended;
    asio::co_spawn(
        one.executor(),
        [&, ctx = ctx]() -> Task<void> {
          Chan::Receiver rx(ch);
          rx.SetStep(&step);
          for (;;) {
            std::optional<Received<std::unique_ptr<int>>> r = rx.Poll(ctx);
            bool left = false;
            while (!r) {
              Error waited = co_await rx.Wait();
              ++resumes;
              if (rx.StepLeftWork()) {
                left = true;
                break;
              }
              r = rx.Poll(ctx, std::move(waited));
            }
            if (left) {
              log.push_back("left");
              continue;
            }
            if (!r->ok()) {
              ended.set_value(r->error());
              break;
            }
            log.push_back("loop " + std::to_string(***r));
            looped.fetch_add(1);
          }
        },
        asio::detached);
    // The loop waits once a turn queued after its first has run.
    core::RunSync([]() -> Task<void> { co_return; }(), one);
    std::vector<bool> handed;
    auto hand_all = [&] {
      for (size_t i = 0; i < c.acts.size(); ++i) {
        auto item = std::make_unique<int>(static_cast<int>(i) + 1);
        handed.push_back(ch.TryHandOver(Context(), item));
        EXPECT_EQ(item == nullptr, handed.back());
      }
    };
    if (c.from_outside) {
      hand_all();
    } else {
      std::promise<void> done;
      asio::post(one.executor(), [&] {
        hand_all();
        done.set_value();
      });
      done.get_future().wait();
    }
    if (c.from_outside) ASSERT_TRUE(Eventually([&] { return looped.load() == 1; }));
    ch.Close();
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(core::Is(end.get(), c.want_end));
    EXPECT_EQ(log, c.want_log);
    EXPECT_EQ(handed, c.want_handed);
    if (c.want_resumes >= 0) {
      EXPECT_EQ(resumes, c.want_resumes);
    }
  }
}

// The one resumption every waiter goes through, from a loop thread: kInline and
// kInlineElseApart run the handler inside the call until the nesting bound, past which the next
// one runs later (queued or posted) and starts a new nest; kApart and kQueue never run it inside
// the call. Every handler runs once, on one loop thread and on several.
TEST(ResumeTest, InlineResumptionsStopAtTheNestingBoundAndEveryHandlerRuns) {
  constexpr int kChain = 3 * detail::kMaxInlineDepth;
  // In a chain of resumptions, each started by the handler before it, every
  // (kMaxInlineDepth + 1)-th is past the bound.
  constexpr int kNested = kChain - kChain / (detail::kMaxInlineDepth + 1);
  const std::pair<detail::Resumption, int> rows[] = {
      {detail::Resumption::kInline, kNested},
      {detail::Resumption::kInlineElseApart, kNested},
      {detail::Resumption::kApart, 0},
      {detail::Resumption::kQueue, 0},
  };
  for (const auto& [how, nested] : rows) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << static_cast<int>(how) << " on " << threads);
      struct Chain {
        asio::any_io_executor ex;
        detail::Resumption how = detail::Resumption::kQueue;
        std::atomic<int> ran{0}, nested{0}, deepest{0};
        std::promise<void> done;
        void Link(int i) {
          if (i == kChain) {
            done.set_value();
            return;
          }
          detail::Resume(
              [this, i] {
                // Resume counts an inline run into the depth while it runs; a queued or posted
                // one starts from the loop, at depth 0.
                const int depth = detail::t_inline_depth;
                if (depth > 0) ++nested;
                int seen = deepest.load();
                while (depth > seen && !deepest.compare_exchange_weak(seen, depth)) {
                }
                ++ran;
                Link(i + 1);
              },
              ex, how);
        }
      };
      // The chain outlives the loop's threads, which may still be unwinding its links.
      Chain c;
      Executor ex(threads, 1);
      c.ex = ex.executor();
      c.how = how;
      asio::post(ex.executor(), [&c] { c.Link(0); });
      auto f = c.done.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(c.ran.load(), kChain);
      EXPECT_EQ(c.nested.load(), nested);
      EXPECT_EQ(c.deepest.load(), nested > 0 ? detail::kMaxInlineDepth : 0);
    }
  }
}

// A resumption given stats times the handler's run into them: a short run makes the side calmer,
// one stretched past the pool's bound (by preemption) scores it; either way the run counted.
TEST(ResumeTest, ATimedResumptionRecordsItsRun) {
  auto stats = std::make_shared<detail::ResumeStats>();
  std::promise<void> ran;
  Executor ex(1, 1);
  asio::post(ex.executor(), [&] {
    detail::Resume([&ran] { ran.set_value(); }, ex.executor(), detail::Resumption::kInline, stats);
  });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The run is recorded as the handler returns, just after it set the promise.
  ASSERT_TRUE(Eventually([&] { return stats->calm.load() == 1 || stats->over_pool.load() == 1; }));
}

// A send to a waiting receive resumes it on the sending thread, inside the send, which a relay
// of stages passes on from stage to stage; past a fixed depth the next stage is queued instead,
// so a long relay never nests without bound. Every item still arrives once and in order.
TEST_F(ChannelTest, HandOversResumeWaitingReceivesInlineToABoundedDepth) {
  Executor one(1, 1);
  constexpr int kStages = 4 * detail::kMaxInlineDepth;
  constexpr int kItems = 200;
  std::vector<std::shared_ptr<Channel<int>>> chans;
  for (int i = 0; i <= kStages; ++i) chans.push_back(std::make_shared<Channel<int>>(0));
  std::atomic<int> deepest{0};
  auto relay = [](std::shared_ptr<Channel<int>> in, std::shared_ptr<Channel<int>> out,
                  std::atomic<int>* deepest) -> Task<void> {
    for (;;) {
      Received<int> got = co_await in->Receive(Context());
      if (!got.ok()) break;
      int depth = detail::t_inline_depth;
      int seen = deepest->load();
      while (depth > seen && !deepest->compare_exchange_weak(seen, depth)) {
      }
      if (co_await out->Send(Context(), std::move(*got))) break;
    }
    out->Close();
  };
  for (int i = 0; i < kStages; ++i) {
    asio::co_spawn(one.executor(), relay(chans[i], chans[i + 1], &deepest), asio::detached);
  }
  std::promise<std::vector<int>> arrived;
  auto sink = [](std::shared_ptr<Channel<int>> in,
                 std::promise<std::vector<int>>* done) -> Task<void> {
    std::vector<int> got;
    for (;;) {
      Received<int> r = co_await in->Receive(Context());
      if (!r.ok()) break;
      got.push_back(*r);
    }
    done->set_value(std::move(got));
  };
  asio::co_spawn(one.executor(), sink(chans[kStages], &arrived), asio::detached);
  auto produce = [](std::shared_ptr<Channel<int>> out) -> Task<Error> {
    for (int i = 0; i < kItems; ++i) {
      Error e = co_await out->Send(Context(), int(i));
      if (e) co_return e;
    }
    out->Close();
    co_return Error();
  };
  Error sent = core::RunSync(produce(chans[0]), one);
  EXPECT_FALSE(sent) << sent.message();
  auto fut = arrived.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::vector<int> want;
  for (int i = 0; i < kItems; ++i) want.push_back(i);
  EXPECT_EQ(fut.get(), want);
  // Resumed inline, several stages deep, but never past the bound.
  EXPECT_GE(deepest.load(), 2);
  EXPECT_LE(deepest.load(), detail::kMaxInlineDepth);
}

// A receive that works long on each item it takes is, once the channel has seen it do so,
// resumed in a turn of its own, and its sender resumes apart from it: the sender goes on while
// the receive works instead of waiting behind every item's work on one thread. A receive that
// only passes items on keeps being resumed inline (the test above). Order is kept either way.
// The same holds when the receive first took many items quickly: the channel then times only
// some of its runs, and must still notice when they grow long.
TEST_F(ChannelTest, ABusyReceiverRunsApartFromItsSender) {
  constexpr int kBusy = 40;
  using Clock = std::chrono::steady_clock;
  for (int quick : {0, 200}) {
    SCOPED_TRACE(quick);
    const int total = quick + kBusy;
    auto ch = std::make_shared<Channel<int>>(0);
    // When the receive was done with each item, and when the send of each returned.
    std::vector<Clock::time_point> finished(total), returned(total);
    auto consume = [](std::shared_ptr<Channel<int>> in, int quick, int total,
                      std::vector<Clock::time_point>* finished,
                      std::promise<std::vector<int>>* done) -> Task<void> {
      std::vector<int> got;
      for (;;) {
        Received<int> r = co_await in->Receive(Context());
        if (!r.ok()) break;
        if (*r >= quick) {
          const auto until = Clock::now() + std::chrono::milliseconds(5);
          while (Clock::now() < until) {
          }
        }
        if (*r >= 0 && *r < total) (*finished)[*r] = Clock::now();
        got.push_back(*r);
      }
      done->set_value(std::move(got));
    };
    std::promise<std::vector<int>> arrived;
    asio::co_spawn(ex_.executor(), consume(ch, quick, total, &finished, &arrived), asio::detached);
    auto produce = [](std::shared_ptr<Channel<int>> out, int total,
                      std::vector<Clock::time_point>* returned) -> Task<Error> {
      for (int i = 0; i < total; ++i) {
        Error e = co_await out->Send(Context(), int(i));
        if (e) co_return e;
        (*returned)[i] = Clock::now();
      }
      out->Close();
      co_return Error();
    };
    Error sent = core::RunSync(produce(ch, total, &returned), ex_);
    ASSERT_FALSE(sent) << sent.message();
    auto fut = arrived.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::vector<int> want;
    for (int i = 0; i < total; ++i) want.push_back(i);
    EXPECT_EQ(fut.get(), want);
    // Inline, a send returns only once the receive waits again, its item done; apart, it returns
    // while the receive still works on the item.
    int overlapped = 0;
    for (int i = quick; i < total; ++i) overlapped += returned[i] < finished[i] ? 1 : 0;
    EXPECT_GE(overlapped, kBusy / 2);
  }
}

// Many producers and consumers whose receives are cancelled all the time, by their contexts or
// by `||` against a timer or another channel: every item sent arrives exactly once. Half the
// sends are bounded by a short deadline, and a send that gave up sends the item it kept again.
class ChannelCapacityTest : public ChannelTest, public ::testing::WithParamInterface<size_t> {};

INSTANTIATE_TEST_SUITE_P(BufferedAndHandOver, ChannelCapacityTest, ::testing::Values(4, 0));

TEST_P(ChannelCapacityTest, NoItemLostWhenReceivesAreCancelledUnderContention) {
  constexpr int kProducers = 4, kPerProducer = 3000, kTotal = kProducers * kPerProducer;
  constexpr int kConsumers = 6;
  Channel<std::unique_ptr<int>> ch(GetParam());
  Channel<int> other(1);  // never written: its receive only loses `||` races
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> received{0}, cancelled{0};
  std::promise<void> all_done;
  std::atomic<int> finished{0};

  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        ex_.executor(),
        [&, p]() -> Task<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            auto v = std::make_unique<int>(p * kPerProducer + i);
            for (;;) {
              if (i % 2 == 0) {
                Error e = co_await ch.Send(Context(), std::move(v));
                EXPECT_FALSE(e);
                break;
              }
              auto bounded = core::WithTimeout(Context(), std::chrono::microseconds(40));
              Error e = co_await ch.Send(bounded.first, std::move(v));
              bounded.second();
              if (!e) break;
              // A send that failed still holds its item.
              if (v == nullptr) {
                ADD_FAILURE() << "a failed send lost its item";
                break;
              }
            }
          }
        },
        asio::detached);
  }
  for (int c = 0; c < kConsumers; ++c) {
    // A select must run on a strand (see the channel's comment); context-bounded receives need not.
    auto strand = asio::make_strand(ex_.io());
    asio::co_spawn(
        strand,
        [&, c]() -> Task<void> {
          uint64_t n = 0;
          while (received.load() < kTotal) {
            ++n;
            Received<std::unique_ptr<int>> r;
            switch ((n + c) % 3) {
              case 0: {
                auto [ctx, cancel] = core::WithTimeout(Context(), std::chrono::microseconds(50));
                r = co_await ch.Receive(ctx);
                cancel();
                break;
              }
              case 1: {
                auto v = co_await (ch.Receive(Context()) || Nap(std::chrono::microseconds(30)));
                r = v.index() == 0
                        ? std::move(std::get<0>(v))
                        : Received<std::unique_ptr<int>>(core::Error(core::ErrCanceled()));
                break;
              }
              default: {
                auto [ctx, cancel] = core::WithTimeout(Context(), std::chrono::milliseconds(5));
                auto v = co_await (ch.Receive(ctx) || other.Receive(ctx));
                if (v.index() == 0) {
                  r = std::move(std::get<0>(v));
                } else {
                  EXPECT_FALSE(std::get<1>(v).ok());
                  r = core::ErrCanceled();
                }
                cancel();
                break;
              }
            }
            if (r.ok()) {
              seen[**r].fetch_add(1);
              received.fetch_add(1);
            } else {
              cancelled.fetch_add(1);
            }
          }
          if (finished.fetch_add(1) + 1 == kConsumers) all_done.set_value();
        },
        asio::detached);
  }
  auto done = all_done.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "received " << received.load() << " of " << kTotal;
  EXPECT_EQ(received.load(), kTotal);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_EQ(ch.Len(), 0U);
  EXPECT_EQ(other.Len(), 0U);
}

}  // namespace
}  // namespace vt::xsync
