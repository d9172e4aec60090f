#include "morva/internal/autoretry/list.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "morva/internal/component/metrics/local.h"
#include "morva/internal/component/output/test_util.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/members.h"

namespace morva::autoretry {
namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;
using StrList = List<std::string>;

using component::output::testing::Eventually;

// A source handing out its items in order, then ending with its final error; it records every
// acknowledgement it is given.
class Source {
 public:
  explicit Source(std::vector<std::string> items, Error end = Error("source ended"))
      : items_(items.begin(), items.end()), end_(std::move(end)) {}

  StrList::ReadFunc Reader() {
    return [this](Context) { return Read(this); };
  }
  // The same reads, there at once.
  StrList::ReadNowFunc ReadNow() {
    return [this](const Context&) -> std::optional<Shifted<std::string>> { return Next(this); };
  }
  std::vector<std::string> Acks() {
    std::lock_guard lock(mu_);
    return acks_;
  }
  // Run inside every acknowledgement (to call back into the list).
  std::function<void()> on_ack;

 private:
  static Task<Shifted<std::string>> Read(Source* s) { co_return Next(s); }
  static Shifted<std::string> Next(Source* s) {
    Shifted<std::string> out;
    std::lock_guard lock(s->mu_);
    if (s->items_.empty()) {
      out.err = s->end_;
      return out;
    }
    out.t = s->items_.front();
    s->items_.pop_front();
    std::string item = out.t;
    out.aFn = [s, item](Context, Error e) { return Acked(s, item, e); };
    return out;
  }
  static Task<Error> Acked(Source* s, std::string item, Error e) {
    if (s->on_ack) s->on_ack();
    std::lock_guard lock(s->mu_);
    s->acks_.push_back(item + (e ? ":" + e.message() : ":ok"));
    co_return Error();
  }

  std::mutex mu_;
  std::deque<std::string> items_;
  Error end_;
  std::vector<std::string> acks_;
};

// A source whose reads are there at once while `ready` is set (then taken by ReadNow), and
// otherwise wait in the background read until `release` is set; it records the order of its
// reads and fails a test when two of them overlap.
class NowSource {
 public:
  explicit NowSource(std::vector<std::string> items) : items_(items.begin(), items.end()) {}

  StrList::ReadFunc Reader() {
    return [this](Context ctx) { return Read(this, std::move(ctx)); };
  }
  StrList::ReadNowFunc ReadNow() {
    return [this](const Context&) -> std::optional<Shifted<std::string>> {
      Reading r(this);
      if (!ready.load()) return std::nullopt;
      ++now_reads;
      if (during_read_now) std::exchange(during_read_now, nullptr)();
      return Next("now:");
    };
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::atomic<bool> ready{true};
  // Run once inside the next read there at once (the list's lock is not held there).
  std::function<void()> during_read_now;
  vt::core::Event release;
  std::atomic<int> now_reads{0};
  std::atomic<int> overlaps{0};

 private:
  struct Reading {
    explicit Reading(NowSource* s) : s_(s) {
      if (s_->active_.fetch_add(1) != 0) s_->overlaps.fetch_add(1);
    }
    ~Reading() { s_->active_.fetch_sub(1); }
    NowSource* s_;
  };
  static Task<Shifted<std::string>> Read(NowSource* s, Context ctx) {
    Reading r(s);
    if (!s->ready.load()) (void)co_await vt::xsync::AwaitEvent(s->release, ctx);
    co_return s->Next("bg:");
  }
  Shifted<std::string> Next(const std::string& how) {
    std::lock_guard lock(mu_);
    Shifted<std::string> out;
    if (items_.empty()) {
      out.err = Error("source ended");
      return out;
    }
    out.t = items_.front();
    items_.pop_front();
    log_.push_back(how + out.t);
    out.aFn = [this, item = out.t](Context, Error e) -> Task<Error> {
      std::lock_guard lock(mu_);
      log_.push_back("ack:" + item + (e ? ":" + e.message() : ""));
      co_return Error();
    };
    return out;
  }

  std::mutex mu_;
  std::atomic<int> active_{0};
  std::deque<std::string> items_;
  std::vector<std::string> log_;
};

class ListTest : public ::testing::Test {
 protected:
  Shifted<std::string> Shift(StrList& l, bool read = true, Context ctx = Context()) {
    return vt::core::RunSync(l.Shift(ctx, read));
  }
  Error Ack(Shifted<std::string>& s, Error e) {
    return vt::core::RunSync(s.aFn(Context(), std::move(e)));
  }
  // An observer whose "items" and "bytes" gauges (an item's bytes its length) go to `local`.
  static ListObserver<std::string> Gauged(const std::shared_ptr<component::metrics::Local>& local) {
    ListObserver<std::string> obs;
    obs.items = local->GetGauge("items");
    obs.bytes = local->GetGauge("bytes");
    obs.size = [](const std::string& s) { return static_cast<int64_t>(s.size()); };
    return obs;
  }
  // Two threads answer what one thread shifts; every seventh item fails its first delivery.
  void AnswersFromOtherThreads(bool at_once);
  void ANackDuringAReadThereAtOnce(bool as_read);

  vt::core::FakeClock clock;
};

TEST_F(ListTest, RedeliversInNackOrderBeforeNewReadsAndAcksTheSourceOnceOnSuccess) {
  Source src({"A", "B", "C"});
  auto l = StrList::New(src.Reader(), nullptr, {}, clock);
  Shifted<std::string> a = Shift(*l);
  Shifted<std::string> b = Shift(*l);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(a.t + b.t, "AB");
  EXPECT_FALSE(Ack(b, Error("no B")));
  EXPECT_FALSE(Ack(a, Error("no A")));
  // C may already have been read ahead; the re-deliveries still come first, in nack order.
  Shifted<std::string> r1 = Shift(*l);
  Shifted<std::string> r2 = Shift(*l);
  Shifted<std::string> c = Shift(*l);
  EXPECT_EQ(r1.t + r2.t + c.t, "BAC");
  EXPECT_TRUE(src.Acks().empty());  // a nack never reaches the source
  EXPECT_FALSE(Ack(r1, Error()));
  EXPECT_FALSE(Ack(r2, Error()));
  EXPECT_FALSE(Ack(c, Error()));
  EXPECT_EQ(src.Acks(), (std::vector<std::string>{"B:ok", "A:ok", "C:ok"}));
  // The source's end comes through unchanged; with reading off, the list is exhausted.
  EXPECT_EQ(Shift(*l).err.message(), "source ended");
  EXPECT_TRUE(l->Exhausted());
  EXPECT_TRUE(vt::core::Is(Shift(*l, false).err, ErrExhausted()));
  EXPECT_EQ(Shift(*l, false).err.message(), "retry list is exhausted");
}

TEST_F(ListTest, LateRedeliveriesWaitWithoutHoldingUpAcknowledgements) {
  Source src({"X", "Y"});
  auto local = component::metrics::NewLocal(&clock);
  ListObserver<std::string> obs = Gauged(local);
  obs.replays = local->GetCounter("replayed");
  // Every nack doubles the item, so the bytes held follow the mutated item.
  auto l = StrList::New(
      src.Reader(), [](std::string s, const Error&) { return s + s; }, obs, clock);
  Shifted<std::string> x = Shift(*l);
  Shifted<std::string> y = Shift(*l);
  EXPECT_EQ(local->GetCounters()["items"], 2);
  EXPECT_EQ(local->GetCounters()["bytes"], 2);
  // Twice at once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(Ack(x, Error("nope")));
    x = Shift(*l);
    EXPECT_EQ(clock.PendingTimers(), 0U);
  }
  EXPECT_EQ(x.t, "XXXX");
  ASSERT_FALSE(Ack(x, Error("nope")));
  // The third re-delivery waits about 1 ms; meanwhile another item's acknowledgement, which
  // calls back into the list, completes.
  src.on_ack = [&] { (void)l->Exhausted(); };
  std::thread shifter([&] { x = Shift(*l); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  vt::core::Duration wait = *clock.NextDue() - clock.Now();
  EXPECT_GE(wait, std::chrono::microseconds(500));
  EXPECT_LE(wait, std::chrono::microseconds(1500));
  EXPECT_FALSE(Ack(y, Error()));
  EXPECT_EQ(src.Acks(), (std::vector<std::string>{"Y:ok"}));
  clock.Advance(wait);
  shifter.join();
  EXPECT_EQ(x.t, "XXXXXXXX");
  EXPECT_EQ(local->GetCounters()["replayed"], 3);
  EXPECT_EQ(local->GetCounters()["items"], 1);
  EXPECT_EQ(local->GetCounters()["bytes"], 8);
  EXPECT_FALSE(Ack(x, Error()));
  EXPECT_EQ(local->GetCounters()["items"], 0);
  EXPECT_EQ(local->GetCounters()["bytes"], 0);
  EXPECT_EQ(src.Acks(), (std::vector<std::string>{"Y:ok", "X:ok"}));
}

// The consumer shows the gauges at every item it hands out; successes while nothing is read show
// them at least every 64th time, and exactly once the list is empty.
TEST_F(ListTest, GaugesFollowEveryReadAndADrainWithinItsStep) {
  Source src(std::vector<std::string>(101, "ab"));
  auto local = component::metrics::NewLocal(&clock);
  auto l = StrList::New(src.Reader(), nullptr, Gauged(local), clock);
  std::vector<Shifted<std::string>> out;
  for (int i = 1; i <= 100; ++i) {
    out.push_back(Shift(*l));
    ASSERT_FALSE(out.back().err);
    ASSERT_EQ(local->GetCounters()["items"], i);
    ASSERT_EQ(local->GetCounters()["bytes"], 2 * i);
  }
  for (int answered = 1; answered <= 70; ++answered) {
    ASSERT_FALSE(Ack(out[answered - 1], Error()));
    const int64_t left = 100 - answered;
    const int64_t shown = local->GetCounters()["items"];
    ASSERT_GE(shown, left) << answered;
    ASSERT_LT(shown - left, 64) << answered;
    ASSERT_EQ(local->GetCounters()["bytes"], 2 * shown) << answered;
  }
  // A read shows the count as it stands.
  out.push_back(Shift(*l));
  ASSERT_FALSE(out.back().err);
  EXPECT_EQ(local->GetCounters()["items"], 31);
  EXPECT_EQ(local->GetCounters()["bytes"], 62);
  for (size_t i = 70; i < out.size(); ++i) ASSERT_FALSE(Ack(out[i], Error()));
  EXPECT_EQ(local->GetCounters()["items"], 0);
  EXPECT_EQ(local->GetCounters()["bytes"], 0);
  EXPECT_EQ(src.Acks().size(), 101U);
  EXPECT_TRUE(l->Exhausted());
}

TEST_F(ListTest, CancelledLateRedeliveryKeepsTheItemForTheNextShift) {
  Source src({"X"});
  auto l = StrList::New(src.Reader(), nullptr, {}, clock);
  Shifted<std::string> x = Shift(*l);
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(Ack(x, Error("nope")));
    x = Shift(*l);
  }
  ASSERT_FALSE(Ack(x, Error("nope")));
  auto cctx = vt::core::WithCancel(Context());
  Shifted<std::string> cut;
  std::thread shifter([&] { cut = Shift(*l, true, cctx.first); });
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() > 0; }));
  cctx.second();
  shifter.join();
  EXPECT_TRUE(vt::core::Is(cut.err, vt::core::ErrCanceled()));
  EXPECT_FALSE(l->Exhausted());
  // Bounded, so that a lost item fails the test instead of hanging it.
  auto bounded = vt::core::WithTimeout(Context(), std::chrono::seconds(10));
  std::thread again([&] { x = Shift(*l, false, bounded.first); });
  if (Eventually([&] { return clock.PendingTimers() > 0; })) {
    clock.Advance(*clock.NextDue() - clock.Now());
  } else {
    ADD_FAILURE() << "the cancelled re-delivery was lost";
  }
  again.join();
  bounded.second();
  ASSERT_FALSE(x.err) << x.err.message();
  EXPECT_EQ(x.t, "X");
  EXPECT_FALSE(Ack(x, Error()));
  EXPECT_TRUE(l->Exhausted());
  EXPECT_EQ(src.Acks(), (std::vector<std::string>{"X:ok"}));
}

// Each item's late re-deliveries wait longer and longer, counted for that item alone: after 30
// waits an item waits about 1.1^30 ms (± 50 %) and from 73 on about 1 s, while another item's
// first late re-delivery still waits about 1 ms; a success after them all reaches the source once
// per item.
TEST_F(ListTest, LateRedeliveriesOfEachItemGrowOnTheirOwn) {
  Source src({"X", "Y"});
  auto l = StrList::New(src.Reader(), nullptr, {}, clock);
  // Nacks `s` and shifts its re-delivery; the wait before it, or zero when there was none.
  auto redeliver = [&](Shifted<std::string>& s) {
    EXPECT_FALSE(Ack(s, Error("nope")));
    vt::core::Duration wait(0);
    std::atomic<bool> shifted{false};
    std::thread shifter([&] {
      s = Shift(*l);
      shifted.store(true);
    });
    if (Eventually([&] { return clock.PendingTimers() > 0 || shifted.load(); })) {
      if (clock.PendingTimers() > 0) {
        wait = *clock.NextDue() - clock.Now();
        clock.Advance(wait);
      }
    } else {
      ADD_FAILURE() << "the re-delivery never came";
    }
    shifter.join();
    return wait;
  };
  Shifted<std::string> x = Shift(*l);
  Shifted<std::string> y = Shift(*l);
  EXPECT_EQ(redeliver(x), vt::core::Duration(0));
  EXPECT_EQ(redeliver(x), vt::core::Duration(0));
  std::vector<vt::core::Duration> waits;
  for (int i = 0; i < 80; ++i) waits.push_back(redeliver(x));
  EXPECT_EQ(x.t, "X");
  const auto ms = [](double n) {
    return std::chrono::duration_cast<vt::core::Duration>(std::chrono::duration<double>(n / 1e3));
  };
  EXPECT_GE(waits.front(), ms(0.5));
  EXPECT_LE(waits.front(), ms(1.5));
  EXPECT_GE(waits[30], ms(0.5 * 17.449));
  EXPECT_LE(waits[30], ms(1.5 * 17.449));
  for (size_t i = 73; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], ms(500)) << i;
    EXPECT_LE(waits[i], ms(1500)) << i;
  }
  EXPECT_EQ(redeliver(y), vt::core::Duration(0));
  EXPECT_EQ(redeliver(y), vt::core::Duration(0));
  const vt::core::Duration first_y = redeliver(y);
  EXPECT_GE(first_y, ms(0.5));
  EXPECT_LE(first_y, ms(1.5));
  EXPECT_FALSE(Ack(y, Error()));
  EXPECT_FALSE(Ack(x, Error()));
  EXPECT_EQ(src.Acks(), (std::vector<std::string>{"Y:ok", "X:ok"}));
  EXPECT_TRUE(vt::core::Is(Shift(*l, false).err, ErrExhausted()));
}

// Reads whose second one waits for `gate` and whose fourth waits for ever (or for its context's
// end).
Task<Shifted<std::string>> GatedRead(std::shared_ptr<std::atomic<int>> reads, vt::core::Event gate,
                                     Context ctx) {
  Shifted<std::string> out;
  const int n = reads->fetch_add(1);
  if (n == 1 || n == 3) {
    // The fourth read's gate never opens.
    vt::core::Event never;
    if (Error err = co_await vt::core::WaitEvent(n == 1 ? gate : never, ctx)) {
      out.err = err;
      co_return out;
    }
  }
  out.t = "item" + std::to_string(reads->load());
  out.aFn = message::NoopAck;
  co_return out;
}

// The read runs in the background: a nack that arrives while a read waits for its source is
// re-delivered at once, and the waiting read's item comes afterwards; closing the list ends a
// read that still waits.
TEST_F(ListTest, AWaitingReadHoldsBackNoRedelivery) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  vt::core::Event gate;
  auto l =
      StrList::New([reads, gate](Context ctx) { return GatedRead(reads, gate, std::move(ctx)); },
                   nullptr, {}, clock);
  Shifted<std::string> first = Shift(*l);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.t, "item1");
  // The next read waits for the gate; so does this Shift, until the nack below.
  auto bounded = vt::core::WithTimeout(Context(), std::chrono::seconds(10));
  std::future<Shifted<std::string>> waiting =
      boost::asio::co_spawn(vt::core::Executor::Default().executor(), l->Shift(bounded.first, true),
                            boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return reads->load() == 2; }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_FALSE(Ack(first, Error("nope")));
  Shifted<std::string> again = waiting.get();
  bounded.second();
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.t, "item1");
  gate.Set();
  Shifted<std::string> second = Shift(*l);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.t, "item2");

  // The third read waits for nothing; the fourth waits until Close ends its context.
  Shifted<std::string> third = Shift(*l);
  EXPECT_EQ(third.t, "item3");
  EXPECT_FALSE(Ack(again, Error()));
  EXPECT_FALSE(Ack(second, Error()));
  EXPECT_FALSE(Ack(third, Error()));
  std::future<Shifted<std::string>> fourth = boost::asio::co_spawn(
      vt::core::Executor::Default().executor(), l->Shift(Context(), true), boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return reads->load() == 4; }));
  EXPECT_FALSE(l->Close(Context()));
  ASSERT_EQ(fourth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(vt::core::Is(fourth.get().err, vt::core::ErrCanceled()));
}

// Close ends the background reads whether or not one runs; what was handed out is still
// answered to the source on success once the list itself is gone.
TEST_F(ListTest, AfterCloseReadsAreRefusedAndSuccessStillReachesTheSource) {
  Source src({"A", "B", "C"});
  auto l = StrList::New(src.Reader(), nullptr, {}, clock);
  Shifted<std::string> a = Shift(*l);
  Shifted<std::string> b = Shift(*l);
  ASSERT_EQ(a.t + b.t, "AB");
  EXPECT_FALSE(l->Close(Context()));
  EXPECT_TRUE(vt::core::Is(Shift(*l).err, vt::core::ErrCanceled()));
  l.reset();
  EXPECT_FALSE(Ack(a, Error()));
  EXPECT_FALSE(Ack(b, Error("lost with the list")));  // nobody is left to replay it
  EXPECT_EQ(src.Acks(), (std::vector<std::string>{"A:ok"}));
}

// A source's acknowledgement that answers without a wait (a Start callable) is answered within the
// item's own acknowledgement, which then needs no task, and its result comes back unchanged; the
// item counts as held until that answer, and a nack still never reaches the source.
TEST_F(ListTest, ASourceAnsweringAtOnceIsAnsweredWithinTheAcknowledgement) {
  struct AtOnce {
    std::vector<std::string>* heard;
    Error answer;
    message::AckStart Start(Context, Error e) const {
      heard->push_back(e ? e.message() : "ok");
      return {answer, {}};
    }
  };
  for (const Error& answer : {Error(), Error("source refused")}) {
    SCOPED_TRACE(answer.message());
    std::vector<std::string> heard;
    auto read = [&heard, answer](Context) -> Task<Shifted<std::string>> {
      Shifted<std::string> out;
      out.t = "A";
      out.aFn = message::ForwardingAck(AtOnce{&heard, answer});
      co_return out;
    };
    auto local = component::metrics::NewLocal(&clock);
    auto l = StrList::New(read, nullptr, Gauged(local), clock);
    Shifted<std::string> a = Shift(*l);
    ASSERT_FALSE(a.err);
    message::AckStart nacked = a.aFn.Start(Context(), Error("no A"));
    ASSERT_TRUE(nacked.now.has_value());
    EXPECT_FALSE(*nacked.now);
    EXPECT_TRUE(heard.empty());
    Shifted<std::string> again = Shift(*l);
    ASSERT_EQ(again.t, "A");
    EXPECT_EQ(local->GetCounters()["items"], 1);
    message::AckStart acked = again.aFn.Start(Context(), Error());
    ASSERT_TRUE(acked.now.has_value());
    EXPECT_EQ(acked.now->message(), answer.message());
    EXPECT_EQ(heard, std::vector<std::string>{"ok"});
    EXPECT_EQ(local->GetCounters()["items"], 0);
    EXPECT_EQ(local->GetCounters()["bytes"], 0);
  }
}

// A Close that races a Shift asking for a read never leaves that Shift waiting: the read it
// asked for runs (with the closed context) and its end is what the Shift gets, or the Shift is
// refused outright.
TEST_F(ListTest, CloseRacingAReadRequestLeavesNoShiftWaiting) {
  for (int round = 0; round < 200; ++round) {
    auto l = StrList::New(
        [](Context ctx) -> Task<Shifted<std::string>> {
          Shifted<std::string> out;
          if (ctx.IsDone()) {
            out.err = ctx.Err();
            co_return out;
          }
          out.t = "item";
          out.aFn = message::NoopAck;
          co_return out;
        },
        nullptr, {}, clock);
    ASSERT_EQ(Shift(*l).t, "item");  // the read loop is now parked
    std::future<Shifted<std::string>> shifted =
        boost::asio::co_spawn(vt::core::Executor::Default().executor(), l->Shift(Context(), true),
                              boost::asio::use_future);
    std::thread closer([&] { EXPECT_FALSE(l->Close(Context())); });
    closer.join();
    ASSERT_EQ(shifted.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "round " << round;
    Shifted<std::string> s = shifted.get();
    if (s.err) {
      EXPECT_TRUE(vt::core::Is(s.err, vt::core::ErrCanceled())) << s.err.message();
    } else {
      EXPECT_EQ(s.t, "item");
    }
  }
}

// A Shift with reading off waits while anything is held and ends once the last success comes,
// whichever thread answers it and however closely it races the Shift's wait; the gauges follow.
TEST_F(ListTest, TheLastSuccessEndsAShiftWaitingForTheListToRunDry) {
  auto local = component::metrics::NewLocal(&clock);
  ListObserver<std::string> obs = Gauged(local);
  std::vector<std::string> items(300, "item");
  Source src(items);
  auto l = StrList::New(src.Reader(), nullptr, obs, clock);
  for (int round = 0; round < 300; ++round) {
    Shifted<std::string> held = Shift(*l);
    ASSERT_FALSE(held.err);
    ASSERT_EQ(local->GetCounters()["items"], 1);
    ASSERT_EQ(local->GetCounters()["bytes"], 4);
    std::future<Shifted<std::string>> dry =
        boost::asio::co_spawn(vt::core::Executor::Default().executor(), l->Shift(Context(), false),
                              boost::asio::use_future);
    std::thread acker([&] { EXPECT_FALSE(Ack(held, Error())); });
    acker.join();
    ASSERT_EQ(dry.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "round " << round;
    EXPECT_TRUE(vt::core::Is(dry.get().err, ErrExhausted()));
    EXPECT_EQ(local->GetCounters()["items"], 0);
    EXPECT_EQ(local->GetCounters()["bytes"], 0);
  }
  EXPECT_EQ(src.Acks().size(), items.size());
}

// Answers come from two other threads while the reader goes on reading: every success is counted
// and every nack comes back, so that each item reaches the source once, with success, the list
// runs dry and the gauges end at nothing held.
// Read in the background, and taken at once by the shifting caller, where a nack from another
// thread may come while the read runs without the list's lock.
TEST_F(ListTest, AnswersFromOtherThreadsWhileReadingAreAllCounted) {
  for (bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "reads there at once" : "background reads");
    AnswersFromOtherThreads(at_once);
  }
}

void ListTest::AnswersFromOtherThreads(bool at_once) {
  auto local = component::metrics::NewLocal(&clock);
  ListObserver<std::string> obs = Gauged(local);
  std::vector<std::string> items;
  for (int i = 0; i < 3000; ++i) items.push_back("item" + std::to_string(i));
  Source src(items);
  auto l = StrList::New(src.Reader(), nullptr, obs, clock,
                        at_once ? src.ReadNow() : StrList::ReadNowFunc());

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Shifted<std::string>> handed;
  bool done = false;
  std::set<std::string> nacked;
  auto answer = [&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done || !handed.empty(); });
      if (handed.empty()) return;
      Shifted<std::string> s = std::move(handed.front());
      handed.pop_front();
      lock.unlock();
      // Every seventh item fails its first delivery.
      bool nack = false;
      if (std::stoi(s.t.substr(4)) % 7 == 0) {
        std::lock_guard nacks(mu);
        nack = nacked.insert(s.t).second;
      }
      EXPECT_FALSE(Ack(s, nack ? Error("failed") : Error()));
    }
  };
  std::thread acker1(answer), acker2(answer);
  bool reading = true;
  for (;;) {
    Shifted<std::string> s = Shift(*l, reading);
    if (s.err && reading) {
      EXPECT_EQ(s.err.message(), "source ended");
      reading = false;
      continue;
    }
    if (s.err) {
      EXPECT_TRUE(vt::core::Is(s.err, ErrExhausted())) << s.err.message();
      break;
    }
    std::lock_guard lock(mu);
    handed.push_back(std::move(s));
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  acker1.join();
  acker2.join();
  EXPECT_TRUE(l->Exhausted());
  EXPECT_EQ(nacked.size(), 429u);
  std::vector<std::string> acks = src.Acks();
  std::sort(acks.begin(), acks.end());
  std::vector<std::string> want;
  for (const std::string& i : items) want.push_back(i + ":ok");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(acks, want);
  EXPECT_EQ(local->GetCounters()["items"], 0);
  EXPECT_EQ(local->GetCounters()["bytes"], 0);
}

// Reads there at once are taken by the shifting caller, one ahead at most as the background reads
// would, re-deliveries still first; while a background read waits, nothing is read beside it, and
// its read comes before the reads taken at once after it.
TEST_F(ListTest, ReadsThereAtOnceKeepTheOrderAndNeverOverlapAWaitingRead) {
  NowSource src({"A", "B", "C", "D"});
  auto l = StrList::New(src.Reader(), nullptr, {}, clock, src.ReadNow());
  std::optional<Shifted<std::string>> a = l->ShiftNow(Context(), true);
  ASSERT_TRUE(a && !a->err);
  EXPECT_EQ(a->t, "A");
  EXPECT_FALSE(Ack(*a, Error("no A")));
  // The re-delivery comes first; B is read ahead meanwhile, and comes next.
  std::optional<Shifted<std::string>> again = l->ShiftNow(Context(), true);
  ASSERT_TRUE(again && !again->err);
  EXPECT_EQ(again->t, "A");
  std::optional<Shifted<std::string>> b = l->ShiftNow(Context(), true);
  ASSERT_TRUE(b && !b->err);
  EXPECT_EQ(b->t, "B");

  // C is not there: the background read waits for it, and nothing is read beside it.
  src.ready.store(false);
  EXPECT_FALSE(l->ShiftNow(Context(), true));
  src.ready.store(true);
  const int now_before = src.now_reads.load();
  EXPECT_FALSE(l->ShiftNow(Context(), true));
  EXPECT_EQ(src.now_reads.load(), now_before);
  src.release.Set();
  std::optional<Shifted<std::string>> c;
  ASSERT_TRUE(Eventually([&] {
    c = l->ShiftNow(Context(), true);
    return c.has_value();
  }));
  ASSERT_FALSE(c->err);
  EXPECT_EQ(c->t, "C");
  Shifted<std::string> d = Shift(*l);
  EXPECT_EQ(d.t, "D");
  EXPECT_EQ(Shift(*l).err.message(), "source ended");
  EXPECT_FALSE(Ack(*again, Error()));
  EXPECT_FALSE(Ack(*b, Error()));
  EXPECT_FALSE(Ack(*c, Error()));
  EXPECT_FALSE(Ack(d, Error()));
  EXPECT_TRUE(vt::core::Is(Shift(*l, false).err, ErrExhausted()));
  EXPECT_EQ(src.Log(), (std::vector<std::string>{"now:A", "now:B", "bg:C", "now:D", "ack:A",
                                                 "ack:B", "ack:C", "ack:D"}));
  EXPECT_EQ(src.overlaps.load(), 0);
}

// A nack that comes while a read there at once runs is re-delivered before that read, which is
// kept until then.
// Taken by ShiftNow and by ShiftNowAsRead, which hands a read out as the source gave it.
TEST_F(ListTest, ANackDuringAReadThereAtOnceGoesFirst) {
  for (const bool as_read : {false, true}) {
    SCOPED_TRACE(as_read ? "ShiftNowAsRead" : "ShiftNow");
    ANackDuringAReadThereAtOnce(as_read);
  }
}

void ListTest::ANackDuringAReadThereAtOnce(bool as_read) {
  NowSource src({"A", "B", "C"});
  auto l = StrList::New(src.Reader(), nullptr, {}, clock, src.ReadNow());
  auto shift_now = [&]() -> std::optional<Shifted<std::string>> {
    if (!as_read) return l->ShiftNow(Context(), true);
    std::optional<Shifted<std::string>> shifted;
    std::optional<Shifted<std::string>> read = l->ShiftNowAsRead(Context(), true, shifted);
    EXPECT_FALSE(read && shifted);
    return read ? read : shifted;
  };
  std::optional<Shifted<std::string>> a = shift_now();
  ASSERT_TRUE(a && !a->err);
  src.during_read_now = [&] { EXPECT_FALSE(Ack(*a, Error("no A"))); };
  std::optional<Shifted<std::string>> again = shift_now();
  ASSERT_TRUE(again && !again->err);
  EXPECT_EQ(again->t, "A");
  std::optional<Shifted<std::string>> b = shift_now();
  ASSERT_TRUE(b && !b->err);
  EXPECT_EQ(b->t, "B");
  std::optional<Shifted<std::string>> c = shift_now();
  ASSERT_TRUE(c && !c->err);
  EXPECT_EQ(c->t, "C");
  EXPECT_FALSE(Ack(*again, Error()));
  EXPECT_FALSE(Ack(*b, Error()));
  EXPECT_FALSE(Ack(*c, Error()));
  EXPECT_EQ(src.Log(),
            (std::vector<std::string>{"now:A", "now:B", "now:C", "ack:A", "ack:B", "ack:C"}));
  EXPECT_EQ(src.overlaps.load(), 0);
}

// A message kept for its replays, in each of the forms it may be read in, comes back as it was
// read with its context whatever is done to the delivered copy, and with what the mutator made of
// it after a nack: here a metadata entry, which the second nack takes away again.
TEST_F(ListTest, KeptMessagesComeBackAsReadOrAsTheMutatorLeftThem) {
  using BatchList = List<message::Batch, KeepBatchCopies>;
  static const vt::core::ContextKey<std::string> kKey;
  const Context read_ctx = vt::core::WithValue(Context(), kKey, std::string("read"));
  struct Form {
    const char* name;
    bool raw;
    bool metadata;
  };
  for (const Form& form :
       {Form{"document", false, false}, Form{"document with metadata", false, true},
        Form{"bytes", true, false}}) {
    SCOPED_TRACE(form.name);
    const std::string doc = "{\"in\":{\"m\":\"a\"},\"n\":\"a\"}";
    std::vector<std::string> acks;
    BatchList::ReadFunc reader = [&,
                                  done = false](Context) mutable -> Task<Shifted<message::Batch>> {
      Shifted<message::Batch> out;
      if (std::exchange(done, true)) {
        out.err = Error("source ended");
        co_return out;
      }
      message::Part part;
      if (form.raw) {
        part.SetBytes(value::Bytes(doc));
      } else {
        part.SetStructuredMut(*value::DecodeJSON(doc));
      }
      if (form.metadata) part.MetaSetMut("k", value::Value::String("v"));
      std::vector<message::Part> one;
      one.push_back(part.WithContext(read_ctx));
      out.t = message::Batch(std::move(one));
      out.aFn = [&acks](Context, Error e) -> Task<Error> {
        acks.push_back(e ? e.message() : "ok");
        co_return Error();
      };
      co_return out;
    };
    int nacks = 0;
    auto mutator = [&nacks](message::Batch b, const Error&) {
      message::Part p = b.Get(0);
      if (++nacks == 1) {
        p.MetaSetMut("nacks", value::Value::Int(nacks));
      } else {
        p.MetaDelete("nacks");
      }
      return b;
    };
    auto l = BatchList::New(reader, mutator, {}, clock);
    const std::vector<std::string> nacks_seen = {"", "1", ""};
    for (size_t delivery = 0; delivery < nacks_seen.size(); ++delivery) {
      SCOPED_TRACE(delivery);
      Shifted<message::Batch> got = vt::core::RunSync(l->Shift(Context(), true));
      ASSERT_FALSE(got.err);
      ASSERT_EQ(got.t.Len(), 1u);
      message::Part part = got.t.Get(0);
      EXPECT_EQ(part.HoldsOnlyBytes(), form.raw);
      EXPECT_EQ(std::string(part.AsBytes().view()), doc);
      EXPECT_EQ(part.MetaGetStr("k"), form.metadata ? "v" : "");
      EXPECT_EQ(part.MetaGetStr("nacks"), nacks_seen[delivery]);
      EXPECT_FALSE(part.ErrorGet());
      const std::string* v = part.GetContext().Value(kKey);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, "read");
      // Changes in place downstream.
      vt::core::Result<value::Value*> mut = part.AsStructuredMut();
      ASSERT_TRUE(mut.ok());
      value::SetMember(*mut, "n", value::Value::String("changed"));
      part.MetaSetMut("seen", value::Value::String("yes"));
      part.ErrorSet(Error("failed downstream"));
      const bool last = delivery + 1 == nacks_seen.size();
      ASSERT_FALSE(vt::core::RunSync(got.aFn(Context(), last ? Error() : Error("again"))));
    }
    EXPECT_EQ(acks, (std::vector<std::string>{"ok"}));
    EXPECT_TRUE(l->Exhausted());
    EXPECT_FALSE(l->Close(Context()));
  }
}

}  // namespace
}  // namespace morva::autoretry
