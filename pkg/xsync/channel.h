#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::xsync {

// "channel closed": a send on a closed channel, or a receive on a closed and drained one.
const core::Error& ErrChannelClosed();
// "channel full": TrySend found no room.
const core::Error& ErrChannelFull();

namespace detail {
// How many channel wake-ups are resuming their waiters inline on this thread, one inside the
// other, and the most there may be; shared by channels of every item type.
inline constexpr int kMaxInlineDepth = 8;
inline thread_local int t_inline_depth = 0;

// How a woken waiter resumes (see Resume): queued behind the waking thread's turn (kQueue),
// inline in the waking call (kInline, queued past the nesting bound; kInlineElseApart, in a turn
// of its own whenever it cannot run inline), or in a turn of its own that any free loop thread
// takes (kApart).
enum class Resumption { kQueue, kInline, kInlineElseApart, kApart };

// What the waiters of one side of a channel did once woken: two scores of how often a woken
// waiter ran long before it waited again, each up by one for a run over its bound and down by one
// for a run within it. Once many timed runs in a row have left both scores where they were, only
// every few runs are timed (a timed run reads the clock twice), until one moves a score again.
// Updated without a lock; a lost update only delays the verdict.
struct ResumeStats {
  std::atomic<int> over_pool{0};     // runs long for a receiver with others idle beside it
  std::atomic<int> over_single{0};   // runs long for a receiver on its own
  std::atomic<int> calm{0};          // timed runs in a row that left both scores as they were
  std::atomic<unsigned> untimed{0};  // runs since the last timed one, once calm
};

// The resumption of a waiter that a send or receive woke. `others_waiting`: more waiters of the
// same side are still idle after this one.
Resumption ChooseResumption(const ResumeStats& side, bool others_waiting);
// The resumption of a sender whose hand-over offer a receive took, the receivers' side given.
Resumption ChooseTakenResumption(const ResumeStats& receivers);
// Whether the next resumption of the side is to be timed into RecordRun.
bool TimeNextRun(ResumeStats& side);
void RecordRun(ResumeStats& side, int64_t ns);

// Whether ex is an io_context's executor whose loop this thread is running, so that a handler
// dispatched to it would run here at once.
inline bool RunsOnThisThread(const core::asio::any_io_executor& ex) {
  using Plain = core::asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(core::asio::require(
      std::declval<Plain>(), core::asio::execution::outstanding_work.tracked))>;
  if (const Plain* e = ex.target<Plain>()) return e->running_in_this_thread();
  if (const Tracked* e = ex.target<Tracked>()) return e->running_in_this_thread();
  return false;
}

inline int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resumes a woken waiter: runs `f` (its completion handler with what it completes with bound in)
// on the waiter's executor `ex`, as `how` says. Inline means inside this call, when this thread
// runs ex's loop and fewer than kMaxInlineDepth inline resumptions (of every kind of waiter) are
// nested on this thread; the loop's executor is asked directly first, since a dispatch through
// the type-erased executor would wrap f in a function object of its own and fence before
// running it here. When inline is not possible, kInline dispatches f within the bound (another
// executor, a strand, may still run it here) and queues it past the bound, and kInlineElseApart
// posts it. kApart posts f, kQueue defers it. With `stats`, the time f runs (the waiter's work
// until it waits again) goes into RecordRun; the caller has asked TimeNextRun.
//
// Called with no lock held that the resumed waiter might take. Always inlined: a hand-over's
// inline resumption is on the channel's hot path, and a call would move the handler and its
// executor once more.
template <class F>
[[gnu::always_inline]] inline void Resume(F&& f, const core::asio::any_io_executor& ex,
                                          Resumption how,
                                          std::shared_ptr<ResumeStats> stats = nullptr) {
  auto run = [f = std::forward<F>(f), stats = std::move(stats)]() mutable {
    if (!stats) {
      f();
      return;
    }
    const int64_t start = MonotonicNs();
    f();
    RecordRun(*stats, MonotonicNs() - start);
  };
  switch (how) {
    case Resumption::kApart:
      core::asio::post(ex, std::move(run));
      return;
    case Resumption::kInline:
    case Resumption::kInlineElseApart:
      if (t_inline_depth < kMaxInlineDepth) {
        if (RunsOnThisThread(ex)) {
          ++t_inline_depth;
          run();
          --t_inline_depth;
          return;
        }
        if (how == Resumption::kInline) {
          ++t_inline_depth;
          core::asio::dispatch(ex, std::move(run));
          --t_inline_depth;
          return;
        }
      }
      if (how == Resumption::kInlineElseApart) {
        core::asio::post(ex, std::move(run));
        return;
      }
      break;
    case Resumption::kQueue:
      break;
  }
  core::asio::defer(ex, std::move(run));
}
}  // namespace detail

// The outcome of Channel::Receive: an item, or the error that ended the receive. It mirrors
// core::Result but is default-constructible, which Asio requires of every result that an
// awaitable operator (`||`) or co_spawn carries.
template <class T>
class Received {
 public:
  Received() : err_(core::Error("no item received")) {}
  // Implicit by design; an item moved in is moved once (a receive's item passes through several
  // frames on its way out, each move of it paid for every item).
  Received(T&& item) : item_(std::move(item)) {}  // NOLINT: implicit by design
  Received(const T& item) : item_(item) {}        // NOLINT: implicit by design
  // Implicit from an error, unless the items are errors themselves (a channel of results): then
  // Failure says which is meant.
  Received(core::Error err)  // NOLINT: implicit by design
      requires(!std::is_same_v<T, core::Error>)
      : err_(std::move(err)) {
    if (!err_) err_ = core::Error("no item received");
  }
  static Received Failure(core::Error err) {
    Received r;
    if (err) r.err_ = std::move(err);
    return r;
  }

  bool ok() const { return item_.has_value(); }
  explicit operator bool() const { return ok(); }
  const core::Error& error() const { return err_; }
  T& value() & { return Check(), *item_; }
  T&& value() && { return Check(), std::move(*item_); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }

 private:
  void Check() const {
    if (!item_) Fatal("value() of a failed receive");
  }
  std::optional<T> item_;
  core::Error err_;
};

// A bounded channel for any number of senders and receivers.
//
// A channel of capacity 0 is a hand-over: a send offers its item and returns only once a receive
// has taken it (success) or its wait ended with the item still untaken (an error, and the caller
// keeps the item). An offer taken at the instant its sender is cancelled counts as delivered, so
// an item is always either received exactly once or still with its sender.
//
// Items never leave the buffer except into the hands of a receive that returns them: a waiting
// receive that can be cancelled is only woken, and takes its item itself once it runs again and
// has checked that it was not cancelled; one that cannot be (its awaiting operation has no
// cancellation slot, as in a coroutine spawned on its own) is given the item by the send, which
// claims its wait first, so that nothing else ends it. So a receive whose wait ends through its
// context, or through cancellation of the awaiting operation (an awaitable `||` that another branch
// won), returns an error and takes nothing; the wake-up it had been given passes on to the next
// waiting receive. A send cancelled the same way leaves its item with the caller.
//
// One limit of the `||` operator itself: when both branches complete at the same instant on two
// threads, the operator drops the loser's result even though that branch was never cancelled
// (a received item would be lost, a completed send reported as not done). A select over
// channels therefore runs its coroutine on a strand, where the two completions are ordered and
// the loser always sees its cancellation first. Receives bounded by a context alone need no
// strand.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity), hub_(std::make_shared<Hub>(this)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    {
      std::lock_guard lock(hub_->mu);
      hub_->chan = nullptr;
    }
    for (Offer* o : offers_) {
      if (o->owned) delete o;
    }
  }

  // Moves from `item` only when the channel accepted it; on an error the caller keeps it. Not a
  // coroutine itself: a send is one frame, the hand-over's or the buffered send's.
  core::Task<core::Error> Send(const core::Context& ctx, T&& item) {
    if (capacity_ == 0) return HandOver(ctx, item);
    return SendBuffered(ctx, std::move(item));
  }

  // The next item; ErrChannelClosed() once the channel is closed and drained, or the context's
  // error (ErrCanceled() when the awaiting operation was cancelled) with nothing taken.
  core::Task<Received<T>> Receive(const core::Context& ctx) {
    bool watch_tried = false, watched = false;
    // A wait that ended without cancellation: it leaves the list in the same critical section
    // as the next take.
    std::shared_ptr<Waiter> woken;
    // Where a send puts the item it gives a wait of this receive that cannot be cancelled.
    std::optional<T> handed;
    for (;;) {
      core::asio::cancellation_state cs = co_await core::asio::this_coro::cancellation_state;
      if (!woken && Cancelled(cs)) co_return Received<T>::Failure(core::ErrCanceled());
      std::shared_ptr<Waiter> w, left;
      {
        std::unique_lock lock(mu_);
        if (woken) {
          if (!woken->notified) recv_waiters_.Remove(woken.get());
          left = std::move(woken);  // freed outside the lock
        }
        if (std::optional<T> item = TakeLocked(lock, true)) co_return std::move(*item);
        if (closed_) co_return Received<T>::Failure(ErrChannelClosed());
        if (!watch_tried) {
          watch_tried = true;
          if (!WatchLocked(lock, ctx, &watched)) continue;  // unlocked to register
        }
        if (ctx.IsDone()) co_return Received<T>::Failure(ctx.Err());
        w = Waiter::New(ctx, watched, cs.slot().is_connected() ? nullptr : &handed);
        recv_waiters_.PushBack(w);
      }
      core::Error err = co_await Waiter::Await(w);
      // A send gave the item straight to this wait, which nothing could cancel any more.
      if (handed) co_return std::move(*handed);
      cs = co_await core::asio::this_coro::cancellation_state;
      if (!err && !Cancelled(cs)) {
        woken = std::move(w);
        continue;
      }
      Wake pass =
          Leave(w, recv_waiters_, true, [this] { return !buf_.empty() || !offers_.empty(); });
      pass.Resume();
      co_return Received<T>::Failure(err ? err : core::ErrCanceled());
    }
  }

  class Receiver;

  // What a loop waiting in a Receiver did with an item that a hand-over gave its step (see
  // Receiver::SetStep): declined it (the item untouched: the loop is resumed with it, as without
  // a step), finished with it and waits again, or took it and left work that the loop itself
  // must do (it is resumed without an item, and Receiver::StepLeftWork says so).
  enum class Stepped { kDeclined, kDone, kResume };
  class InlineStep {
   public:
    virtual Stepped Run(T& item) = 0;

   protected:
    ~InlineStep() = default;
  };

  // Moves from `item` only on success; ErrChannelFull() or ErrChannelClosed() otherwise.
  // On a hand-over channel it succeeds only while a receive is waiting, which then takes the item.
  core::Error TrySend(T&& item) {
    std::unique_lock lock(mu_);
    if (closed_) return ErrChannelClosed();
    if (capacity_ == 0) {
      if (recv_waiters_.empty()) return ErrChannelFull();
      auto offer = std::make_unique<Offer>();
      offer->owned = std::make_unique<T>(std::move(item));
      offer->item = offer->owned.get();
      offers_.push_back(offer.release());
      Wake wake = WakeOne(recv_waiters_);
      lock.unlock();
      wake.Set();
      return core::Error();
    }
    if (buf_.size() >= capacity_) return ErrChannelFull();
    buf_.push_back(std::move(item));
    Wake wake = WakeOne(recv_waiters_);
    lock.unlock();
    wake.Set();
    return core::Error();
  }

  // Hands `item` straight to a waiting receive that cannot be cancelled, as a send would hand
  // it, and resumes that receive, which may run inline before this returns: true then, with
  // `item` moved from. False, with `item` untouched, when a send would have to offer it or wait
  // (then Send). Not a coroutine: a send that hands its item over at once takes no frame.
  // Called with no lock held that the resumed receive might take.
  //
  // A receive waiting in a Receiver with a step is not resumed for the item when it would run
  // inline here: the step runs in this call instead, and the wait stays in line unless the step
  // leaves work to the loop (see Receiver::SetStep).
  bool TryHandOver(const core::Context& ctx, T& item) {
    std::unique_lock lock(mu_);
    if (closed_ || ctx.IsDone()) return false;
    if (std::shared_ptr<Waiter> stepper = ClaimStepLocked()) {
      const bool others = !recv_waiters_.empty();
      lock.unlock();
      StepOrHand(std::move(stepper), others, item);
      return true;
    }
    Wake direct = HandDirectLocked(item);
    if (!direct) return false;
    lock.unlock();
    direct.Resume();
    return true;
  }

  // The next item if one is buffered now (also after Close, until drained).
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return TakeLocked(lock, false);
  }

  // Refuses further sends and wakes everyone; buffered items stay receivable. A sender still
  // offering on a hand-over channel gets its item back unless a receive takes it first. Idempotent.
  void Close() {
    std::vector<std::shared_ptr<Waiter>> senders;
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      for (auto& o : offers_) {
        if (o->sender) senders.push_back(o->sender);
      }
      for (auto* list : {&recv_waiters_, &send_waiters_}) {
        while (!list->empty()) {
          std::shared_ptr<Waiter> w = list->PopFront();
          w->notified = true;
          waiters.push_back(std::move(w));
        }
      }
    }
    for (auto& w : senders) w->Fire(core::Error(), detail::Resumption::kQueue);
    for (auto& w : waiters) w->Fire(core::Error(), detail::Resumption::kQueue);
  }

  // Buffered items, or on a hand-over channel the offers not yet taken.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return buf_.size() + offers_.size();
  }
  size_t Cap() const { return capacity_; }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // One receive or send waiting for its turn. The channel wakes it with Fire; so do its context
  // and the cancellation of the awaiting operation, whichever comes first.
  //
  // A wake-up from a send or receive running on a loop thread resumes the waiter right there,
  // inside the waking call, until the waiter waits again: a hand-over then costs no trip through
  // the scheduler and no other thread is woken. The waking call holds no lock by then, and the
  // nesting is bounded (detail::kMaxInlineDepth), beyond which the waiter is queued as a
  // continuation. That suits waiters that only pass an item on; a waiter that works on what it
  // gets would hold the waking side up for all of its work, so each side of the channel measures
  // how long its woken waiters run before they wait again, and once that is long the waiter
  // resumes in a turn of its own on any free loop thread (detail::ChooseResumption), as does a
  // sender whose offer such a receiver took. Other wake-ups (Close, TrySend, TryReceive, contexts,
  // cancellation) may come from callers holding locks of their own, so they always queue it.
  //
  // The awaiting coroutine's completion handler is kept as it is, not type-erased, so a wait
  // allocates nothing for it; the waiter is linked into the channel's list through its own
  // fields, so joining the list allocates nothing either.
  struct Waiter {
    using Handler =
        typename core::asio::async_result<std::decay_t<decltype(core::asio::use_awaitable)>,
                                          void(core::Error)>::handler_type;

    Waiter(const core::Context* c, bool w, std::optional<T>* s) : ctx(c), watched(w), slot(s) {}

    // Most waits end within a hand-over on the same thread, so a waiter's memory comes from the
    // thread's small cache of recently freed blocks instead of the heap.
    static std::shared_ptr<Waiter> New(const core::Context& c, bool w,
                                       std::optional<T>* slot = nullptr) {
      return std::allocate_shared<Waiter>(core::asio::recycling_allocator<Waiter>(), &c, w, slot);
    }

    // The wait's context, and whether the channel's watch on it ends the wait (else the wait
    // registers on the context itself). Borrowed from the send or receive, whose caller keeps it
    // while the wait is unfired and linked (the wait's handler holds the caller's frame); read
    // only then, under the channel's mu_, and by the arming.
    const core::Context* const ctx;
    const bool watched;
    // Where a send may put its item for this wait (see HandDirectLocked), in the receive's own
    // frame, which stays while the wait is linked; null for sends and for a receive whose
    // awaiting operation can be cancelled (its cancellation slot is connected). Written by the
    // send that claimed the wait, before it completes it, and read by the receive once resumed.
    std::optional<T>* const slot;
    // The receiving loop's step (Receiver::SetStep), set before the waiter is linked; and whether
    // a step that took an item ended the wait, leaving the loop work of its own (written before
    // the completion that resumes the loop).
    InlineStep* step = nullptr;
    bool stepped = false;
    bool notified = false;  // guarded by the channel's mu_
    // The channel's list of waiters: links, and the list's own reference while linked. Guarded
    // by the channel's mu_.
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::shared_ptr<Waiter> linked;

    // Ends the wait with err; later calls do nothing. With `stats`, the time the resumed waiter
    // runs until it waits again goes into them.
    //
    // Lock-free between the firing and the arming: the first Fire wins the `fired_` flag, and
    // exactly one of it and the arming sees the other's bit in `state_`; whichever comes second
    // completes the wait (Fire with the handler the arming stored, the arming with the result
    // Fire stored). Only the context registration of an unwatched wait, made after the arming,
    // is handed over under `mu`.
    void Fire(core::Error err, detail::Resumption how,
              std::shared_ptr<detail::ResumeStats> stats = nullptr) {
      if (Claim()) Complete(std::move(err), how, std::move(stats));
    }

    // Wins the wait for the caller, which then ends it with Complete; false when a Fire or
    // another claim came first.
    bool Claim() { return !fired_.exchange(true, std::memory_order_acq_rel); }
    bool Fired() const { return fired_.load(std::memory_order_acquire); }
    // Whether the awaiting coroutine has suspended on the wait, its handler and executor in
    // place.
    bool Armed() const { return (state_.load(std::memory_order_acquire) & kArmed) != 0; }
    // The executor the armed wait resumes on; read only by whoever claimed the wait.
    const core::asio::any_io_executor& ArmedExecutor() const { return executor_; }
    // Gives up a claim that ended nothing: an armed wait that a step claimed waits again. Called
    // by the claimer with the channel's mu_ held, before the waiter is linked again.
    void Unclaim() { fired_.store(false, std::memory_order_release); }

    // Ends a wait that the caller claimed (Fire's second half).
    void Complete(core::Error err, detail::Resumption how,
                  std::shared_ptr<detail::ResumeStats> stats = nullptr) {
      // Once armed, the handler is there for this call alone; otherwise the result is stored
      // before the fired bit is published, for an arming that comes later.
      if ((state_.load(std::memory_order_acquire) & kArmed) == 0) {
        result_ = err;
        if ((state_.fetch_or(kFired, std::memory_order_acq_rel) & kArmed) == 0) return;
      }
      Handler h = std::move(*handler_);
      handler_.reset();
      core::asio::any_io_executor ex = std::move(executor_);
      if (!watched) {
        core::Registration reg;
        {
          std::lock_guard lock(mu);
          reg = std::move(ctx_reg);
        }
        reg.Reset();
      }
      detail::Resume([h = std::move(h), err = std::move(err)]() mutable { h(std::move(err)); }, ex,
                     how, std::move(stats));
    }

    // No error once fired by the channel; the context's error when it ends first; ErrCanceled()
    // when the awaiting operation is cancelled. Not a coroutine of its own: the wait costs only
    // the initiation's frame.
    //
    // `w` is the awaiting coroutine's own reference, which keeps the waiter until the wait is
    // armed (nothing resumes the coroutine before); the initiation borrows it instead of taking a
    // counted copy. Once armed, a wake-up on another thread may resume the coroutine and end both
    // it and this initiation object: a watched wait touches nothing after its arming, and an
    // unwatched one, which registers on its context after the arming, takes a reference first.
    static core::Task<core::Error> Await(const std::shared_ptr<Waiter>& w) {
      auto initiation = [wp = &w](auto handler) {
        Waiter* const st = wp->get();
        static_assert(std::is_same_v<decltype(handler), Handler>);
        auto slot = core::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(*wp)](core::asio::cancellation_type) {
            if (auto s = weak.lock()) s->Fire(core::ErrCanceled(), detail::Resumption::kQueue);
          });
        }
        const bool watched = st->watched;
        std::shared_ptr<Waiter> keep;
        if (!watched) keep = *wp;
        // Moved: a copy of a loop's executor counts outstanding work on the loop, an atomic on
        // memory every loop thread shares.
        st->executor_ = core::asio::get_associated_executor(handler);
        st->handler_.emplace(std::move(handler));
        if ((st->state_.fetch_or(kArmed, std::memory_order_acq_rel) & kFired) != 0) {
          // Fired before the arming: Fire left the handler alone and the result behind, and
          // only this call resumes the coroutine, so the waiter is still there.
          Handler h = std::move(*st->handler_);
          st->handler_.reset();
          core::asio::any_io_executor ex = std::move(st->executor_);
          core::asio::defer(
              ex, [h = std::move(h), early = st->result_]() mutable { h(std::move(early)); });
          return;
        }
        if (watched) return;
        // Fires at once when the context has already ended.
        // The callback may run after the wait has ended and its caller has gone: it keeps its
        // own copy of the context.
        core::Registration reg =
            st->ctx->OnDone([weak = std::weak_ptr<Waiter>(keep), ctx = *st->ctx] {
              if (auto s = weak.lock()) s->Fire(ctx.Err(), detail::Resumption::kQueue);
            });
        std::lock_guard lock(st->mu);
        if (!st->fired_.load(std::memory_order_acquire)) st->ctx_reg = std::move(reg);
        // Otherwise reg is undone as this returns, after the lock is released.
      };
      return core::asio::async_initiate<decltype(core::asio::use_awaitable), void(core::Error)>(
          std::move(initiation), core::asio::use_awaitable);
    }

   private:
    static constexpr unsigned kArmed = 1;
    static constexpr unsigned kFired = 2;
    std::atomic<bool> fired_{false};  // won by the first Fire
    std::atomic<unsigned> state_{0};  // kArmed by the arming, kFired by a Fire that found it unset
    // Written before the bit that publishes them: the handler and executor by the arming, the
    // result by Fire; read only by the side that comes second.
    core::Error result_;
    std::optional<Handler> handler_;
    core::asio::any_io_executor executor_;
    std::mutex mu;
    core::Registration ctx_reg;  // guarded by mu; an unwatched wait's
  };

  // Waiters in the order they came, linked through their own fields; guarded by mu_.
  class WaiterList {
   public:
    WaiterList() = default;
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;
    ~WaiterList() {
      while (!empty()) PopFront();
    }

    bool empty() const { return head_ == nullptr; }
    Waiter* front() const { return head_; }
    template <class F>
    void ForEach(F f) const {
      for (Waiter* p = head_; p != nullptr; p = p->next) f(p->linked);
    }
    void PushBack(std::shared_ptr<Waiter> w) {
      Waiter* p = w.get();
      p->prev = tail_;
      p->next = nullptr;
      if (tail_ != nullptr) {
        tail_->next = p;
      } else {
        head_ = p;
      }
      tail_ = p;
      p->linked = std::move(w);
    }
    std::shared_ptr<Waiter> PopFront() {
      Waiter* p = head_;
      Unlink(p);
      return std::move(p->linked);
    }
    // Does nothing for a waiter not in this list.
    void Remove(Waiter* p) {
      if (!p->linked) return;
      Unlink(p);
      p->linked.reset();  // the caller holds a reference of its own
    }

   private:
    void Unlink(Waiter* p) {
      if (p->prev != nullptr) {
        p->prev->next = p->next;
      } else {
        head_ = p->next;
      }
      if (p->next != nullptr) {
        p->next->prev = p->prev;
      } else {
        tail_ = p->prev;
      }
      p->prev = nullptr;
      p->next = nullptr;
    }

    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
  };

  // An item offered on a hand-over channel. A send's offer lives in its own frame and points at
  // the sender's item, which stays where it is until a receive moves it out; a TrySend offer is
  // the channel's (`owned` holds the item). `sender` is set when a send waits for the taking,
  // only once it found its offer untaken. Every field is guarded by mu_, and once a take has
  // marked the offer taken it no longer touches it: the sender may return and free it. `taken`
  // is also read without the lock by a sender whose receive was resumed inline and took the
  // offer before the send went on; the channel itself stays, held by that receive's caller,
  // until the take has released the lock.
  struct Offer {
    T* item = nullptr;
    std::unique_ptr<T> owned;
    std::shared_ptr<Waiter> sender;
    std::atomic<bool> taken{false};
  };

  // The next item, with mu_ held through `lock`, which it releases. A sender it makes room for
  // may be resumed inline when `may_inline` (a receive on a loop thread).
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock, bool may_inline) {
    if (!buf_.empty()) {
      std::optional<T> item(std::move(buf_.front()));
      buf_.pop_front();
      Wake wake = WakeOne(send_waiters_);
      lock.unlock();
      if (may_inline) {
        wake.Resume();
      } else {
        wake.Set();
      }
      return item;
    }
    if (offers_.empty()) return std::nullopt;
    Offer* offer = offers_.front();
    offers_.pop_front();
    std::optional<T> item(std::move(*offer->item));
    std::unique_ptr<Offer> owned(offer->owned ? offer : nullptr);
    std::shared_ptr<Waiter> sender = std::move(offer->sender);
    if (sender) send_waiters_.Remove(sender.get());
    offer->taken.store(true, std::memory_order_release);
    lock.unlock();
    // The receive goes on with what it took; a sender queued behind it would wait for all of
    // that before it offers again.
    if (sender) {
      sender->Fire(core::Error(), may_inline ? detail::ChooseTakenResumption(hub_->receivers)
                                             : detail::Resumption::kQueue);
    }
    return item;
  }

  void WithdrawLocked(Offer* offer) { std::erase(offers_, offer); }

  // Send on a buffered channel: waits for room.
  core::Task<core::Error> SendBuffered(const core::Context& ctx, T&& item) {
    bool watch_tried = false, watched = false;
    for (;;) {
      core::asio::cancellation_state cs = co_await core::asio::this_coro::cancellation_state;
      if (Cancelled(cs)) co_return core::ErrCanceled();
      std::shared_ptr<Waiter> w;
      {
        std::unique_lock lock(mu_);
        if (closed_) co_return ErrChannelClosed();
        if (buf_.size() < capacity_) {
          Wake wake = HandDirectLocked(item);
          if (!wake) {
            buf_.push_back(std::move(item));
            wake = WakeOne(recv_waiters_);
          }
          lock.unlock();
          wake.Resume();
          co_return core::Error();
        }
        if (!watch_tried) {
          watch_tried = true;
          if (!WatchLocked(lock, ctx, &watched)) continue;  // unlocked to register
        }
        if (ctx.IsDone()) co_return ctx.Err();
        w = Waiter::New(ctx, watched);
        send_waiters_.PushBack(w);
      }
      core::Error err = co_await Waiter::Await(w);
      cs = co_await core::asio::this_coro::cancellation_state;
      bool cancelled = err || Cancelled(cs);
      Wake pass = Leave(w, send_waiters_, cancelled, [this] { return buf_.size() < capacity_; });
      pass.Resume();
      if (cancelled) co_return err ? err : core::ErrCanceled();
    }
  }

  // Send on a hand-over channel: offer the item, wake a receive, and wait until it is taken.
  core::Task<core::Error> HandOver(const core::Context& ctx, T& item) {
    core::asio::cancellation_state cs = co_await core::asio::this_coro::cancellation_state;
    if (Cancelled(cs)) co_return core::ErrCanceled();
    Offer offer;
    offer.item = &item;
    {
      std::unique_lock lock(mu_);
      if (closed_) co_return ErrChannelClosed();
      if (ctx.IsDone()) co_return ctx.Err();
      if (Wake direct = HandDirectLocked(item)) {
        lock.unlock();
        direct.Resume();
        co_return core::Error();
      }
      offers_.push_back(&offer);
      Wake wake = WakeOne(recv_waiters_);
      lock.unlock();
      // A receive resumed inline takes the offer before this returns: then the send is done
      // without a waiter of its own, and without locking the channel again.
      wake.Resume();
    }
    if (offer.taken.load(std::memory_order_acquire)) co_return core::Error();
    // The sender waits in the senders' list, which a hand-over channel has no other use for, so
    // that the channel's watch on its context ends the wait and the wait registers nothing of
    // its own.
    std::shared_ptr<Waiter> sender;
    bool watch_tried = false, watched = false;
    for (;;) {
      std::unique_lock lock(mu_);
      if (offer.taken.load(std::memory_order_relaxed)) co_return core::Error();
      if (closed_) {
        // Close woke no waiter for this offer: withdraw it here.
        WithdrawLocked(&offer);
        co_return ErrChannelClosed();
      }
      if (!watch_tried) {
        watch_tried = true;
        if (!WatchLocked(lock, ctx, &watched)) continue;  // unlocked to register
      }
      if (ctx.IsDone()) {
        WithdrawLocked(&offer);
        co_return ctx.Err();
      }
      sender = Waiter::New(ctx, watched);
      offer.sender = sender;
      if (watched) send_waiters_.PushBack(sender);
      break;
    }
    // A reference stays here: a wait that ends untaken takes the sender out of the list itself.
    core::Error err = co_await Waiter::Await(sender);
    cs = co_await core::asio::this_coro::cancellation_state;
    const bool cancelled = Cancelled(cs);
    std::lock_guard lock(mu_);
    if (offer.taken.load(std::memory_order_relaxed)) co_return core::Error();
    // Untaken: withdraw it, the item still the sender's. A receive woken for it finds nothing
    // and waits again.
    WithdrawLocked(&offer);
    send_waiters_.Remove(sender.get());
    if (err) co_return err;
    if (cancelled) co_return core::ErrCanceled();
    co_return ErrChannelClosed();
  }

  // The channel as the callbacks of its context watches reach it: one that runs while the
  // channel is being destroyed finds it gone.
  struct Hub {
    explicit Hub(Channel* c) : chan(c) {}
    std::mutex mu;
    Channel* chan;  // guarded by mu
    detail::ResumeStats receivers;
    detail::ResumeStats senders;
  };

  // A registration on a context that waits come with, shared by every wait with that context:
  // most loops wait on a channel with one context for their life, so a wait registers nothing of
  // its own. At most kMaxWatches contexts that have not ended; a wait with yet another context
  // registers on it itself.
  struct ContextWatch {
    core::Event done;
    core::Registration reg;
  };
  static constexpr size_t kMaxWatches = 32;

  // Sets *watched to whether the channel watches ctx (or ctx never ends), so that a wait with it
  // needs no registration of its own. Called with mu_ held through `lock`; false when it had to
  // release the lock to register on the context (registering on an ended context runs the
  // callback at once), after which the caller looks at the channel again.
  bool WatchLocked(std::unique_lock<std::mutex>& lock, const core::Context& ctx, bool* watched) {
    *watched = true;
    if (!ctx.CanEnd()) return true;
    for (const ContextWatch& w : watches_) {
      if (ctx.DoneIs(w.done)) return true;
    }
    std::vector<ContextWatch> ended;  // dropped outside the lock
    if (watches_.size() >= kMaxWatches) {
      auto live = std::partition(watches_.begin(), watches_.end(),
                                 [](const ContextWatch& w) { return !w.done.IsSet(); });
      for (auto it = live; it != watches_.end(); ++it) ended.push_back(std::move(*it));
      watches_.erase(live, watches_.end());
      if (watches_.size() >= kMaxWatches) {
        *watched = false;
        lock.unlock();
        return false;
      }
    }
    lock.unlock();
    ended.clear();
    std::shared_ptr<Hub> hub = hub_;
    core::Registration reg = ctx.OnDone([hub] {
      std::lock_guard hub_lock(hub->mu);
      if (hub->chan != nullptr) hub->chan->WakeEnded();
    });
    ContextWatch w{ctx.Done(), std::move(reg)};
    std::lock_guard relock(mu_);
    for (const ContextWatch& other : watches_) {
      if (other.done.SameAs(w.done)) return false;  // w undone once the lock is released
    }
    watches_.push_back(std::move(w));
    return false;
  }

  // A watched context ended: ends the waits whose context has.
  void WakeEnded() {
    // The error is read under the lock: a wait's context is borrowed, and only a linked wait
    // that has not fired is sure to still have it.
    std::vector<std::pair<std::shared_ptr<Waiter>, core::Error>> ended;
    {
      std::lock_guard lock(mu_);
      for (WaiterList* list : {&recv_waiters_, &send_waiters_}) {
        list->ForEach([&ended](const std::shared_ptr<Waiter>& w) {
          if (w->watched && !w->Fired() && w->ctx->IsDone()) ended.emplace_back(w, w->ctx->Err());
        });
      }
    }
    for (auto& [w, err] : ended) w->Fire(std::move(err), detail::Resumption::kQueue);
  }

  // A waiter to wake after unlocking, if any: Set queues it, Resume may run it inline or apart
  // (only from a send or receive, which hold no locks of their caller's). The side's stats live
  // in the hub: Resume reads them while the waking call still has the channel, and a timed run
  // keeps the hub, since the resumed waiter may destroy the channel.
  class Wake {
   public:
    Wake() = default;
    // `claimed`: the waker has already claimed the wait (Waiter::Claim).
    Wake(std::shared_ptr<Waiter> w, const std::shared_ptr<Hub>* hub, detail::ResumeStats* side,
         bool others, bool claimed = false)
        : w_(std::move(w)), hub_(hub), side_(side), others_(others), claimed_(claimed) {}
    explicit operator bool() const { return w_ != nullptr; }
    void Set() {
      if (w_) End(detail::Resumption::kQueue, nullptr);
    }
    void Resume() {
      if (!w_) return;
      const detail::Resumption how = detail::ChooseResumption(*side_, others_);
      if (!detail::TimeNextRun(*side_)) {
        End(how, nullptr);
        return;
      }
      End(how, std::shared_ptr<detail::ResumeStats>(*hub_, side_));
    }

   private:
    void End(detail::Resumption how, std::shared_ptr<detail::ResumeStats> stats) {
      if (claimed_) {
        w_->Complete(core::Error(), how, std::move(stats));
      } else {
        w_->Fire(core::Error(), how, std::move(stats));
      }
    }

    std::shared_ptr<Waiter> w_;
    const std::shared_ptr<Hub>* hub_ = nullptr;
    detail::ResumeStats* side_ = nullptr;  // the woken waiter's side
    bool others_ = false;                  // more waiters of that side are idle
    bool claimed_ = false;
  };

  // Read inline (`co_await this_coro::cancellation_state` makes no frame), not through a
  // coroutine of its own.
  static bool Cancelled(const core::asio::cancellation_state& cs) {
    return cs.cancelled() != core::asio::cancellation_type::none;
  }

  // Called with mu_ held.
  Wake WakeOne(WaiterList& waiters) {
    if (waiters.empty()) return Wake();
    std::shared_ptr<Waiter> w = waiters.PopFront();
    w->notified = true;
    detail::ResumeStats* side = &waiters == &recv_waiters_ ? &hub_->receivers : &hub_->senders;
    return Wake(std::move(w), &hub_, side, !waiters.empty());
  }

  // Called with mu_ held. Gives `item` straight to the longest-waiting receive, moving from it,
  // and returns that receive's wake-up; an empty Wake, with `item` untouched, when there is no
  // such receive or another item is queued before this one. The wait is claimed under the lock,
  // so no context end, Close or other send can end it first, and only a receive that cannot be
  // cancelled is given an item: once resumed it returns the item whatever else happened
  // meanwhile. A cancellable receive takes its item itself once it has checked that it was not
  // cancelled (see Receive), and so does one whose wait something else ended first.
  //
  // It spares the receive a second pass over the channel's lock, and a hand-over's sender its
  // offer.
  Wake HandDirectLocked(T& item) {
    if (!buf_.empty() || !offers_.empty() || recv_waiters_.empty()) return Wake();
    Waiter* first = recv_waiters_.front();
    if (first->slot == nullptr || !first->Claim()) return Wake();
    std::shared_ptr<Waiter> w = recv_waiters_.PopFront();
    w->notified = true;
    w->slot->emplace(std::move(item));
    return Wake(std::move(w), &hub_, &hub_->receivers, !recv_waiters_.empty(), true);
  }

  // Called with mu_ held. Claims the longest-waiting receive for its step, when it has one and
  // HandDirectLocked would give it the item: one that cannot be cancelled, whose context the
  // channel watches (so that whatever ends it meanwhile looks under mu_, see ReParkStepped), and
  // whose coroutine has suspended (its step may touch the loop's state only then).
  std::shared_ptr<Waiter> ClaimStepLocked() {
    if (!buf_.empty() || !offers_.empty() || recv_waiters_.empty()) return nullptr;
    Waiter* first = recv_waiters_.front();
    if (first->step == nullptr || first->slot == nullptr || !first->watched || !first->Armed() ||
        !first->Claim()) {
      return nullptr;
    }
    std::shared_ptr<Waiter> w = recv_waiters_.PopFront();
    w->notified = true;
    return w;
  }

  // Runs the claimed receive's step on `item` here, where its loop would be resumed inline, and
  // puts its wait back in line when the step is done with it; otherwise hands the item over and
  // resumes the loop as HandDirectLocked's wake-up would. The step's run counts as the loop's
  // run for the receivers' choice of resumption.
  void StepOrHand(std::shared_ptr<Waiter> w, bool others, T& item) {
    detail::ResumeStats& side = hub_->receivers;
    const detail::Resumption how = detail::ChooseResumption(side, others);
    if (how != detail::Resumption::kApart && detail::t_inline_depth < detail::kMaxInlineDepth &&
        detail::RunsOnThisThread(w->ArmedExecutor())) {
      const bool timed = detail::TimeNextRun(side);
      const int64_t start = timed ? detail::MonotonicNs() : 0;
      ++detail::t_inline_depth;
      const Stepped s = w->step->Run(item);
      --detail::t_inline_depth;
      if (s == Stepped::kDone) {
        if (timed) detail::RecordRun(side, detail::MonotonicNs() - start);
        ReParkStepped(std::move(w), how);
        return;
      }
      if (s == Stepped::kResume) {
        w->stepped = true;
        // The loop resumed here may end and let the channel go: a timed run keeps the hub.
        std::shared_ptr<Hub> hub = timed ? hub_ : nullptr;
        w->Complete(core::Error(), how);
        if (hub) detail::RecordRun(hub->receivers, detail::MonotonicNs() - start);
        return;
      }
    }
    w->slot->emplace(std::move(item));
    Wake(std::move(w), &hub_, &side, others, true).Resume();
  }

  // Puts a receive whose step finished with its item back in line. Whatever would have ended or
  // woken it while it was out of line found it missing and looks under mu_ (Close, the context
  // watch's WakeEnded, a send that queued or offered its item): then it is resumed instead, to
  // poll the channel.
  void ReParkStepped(std::shared_ptr<Waiter> w, detail::Resumption how) {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && !w->ctx->IsDone() && buf_.empty() && offers_.empty()) {
        w->notified = false;
        w->Unclaim();
        recv_waiters_.PushBack(std::move(w));
        return;
      }
    }
    w->Complete(core::Error(), how);
  }

  // A waiter is done waiting. It leaves the list if nobody woke it; a cancelled waiter that was
  // woken hands its wake-up to the next one while what it was woken for is still there.
  template <class Ready>
  Wake Leave(const std::shared_ptr<Waiter>& w, WaiterList& waiters, bool cancelled, Ready ready) {
    std::lock_guard lock(mu_);
    if (!w->notified) {
      waiters.Remove(w.get());
      return Wake();
    }
    if (cancelled && ready()) return WakeOne(waiters);
    return Wake();
  }

  const size_t capacity_;
  const std::shared_ptr<Hub> hub_;
  mutable std::mutex mu_;
  std::vector<ContextWatch> watches_;  // guarded by mu_
  std::deque<T> buf_;
  std::deque<Offer*> offers_;  // hand-over channels only
  bool closed_ = false;
  WaiterList recv_waiters_;
  WaiterList send_waiters_;
};

// One loop's receives on a channel, each of which is awaited at once, as Receive gives them but
// without a coroutine frame of their own: Poll takes what is there, or puts the loop's wait in
// line and gives nothing, and the loop then awaits Wait and polls again with what it gave:
//
//   std::optional<Received<T>> got = rx.Poll(ctx);
//   while (!got) {
//     core::Error waited = co_await rx.Wait();
//     got = rx.Poll(ctx, std::move(waited));
//   }
//
// For a loop whose awaiting operation cannot be cancelled (a task spawned on its own, not a
// branch of an awaitable operator): a send hands its item straight to the waiting loop, as it
// hands one to such a Receive, and the loop gets it when it polls. The context is borrowed from
// Poll until the next Poll. Used by one loop at a time; the channel outlives the receiver.
template <class T>
class Channel<T>::Receiver {
 public:
  explicit Receiver(Channel& ch) : ch_(ch) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // A loop ends only after a Poll that gave something, which leaves no wait in line.
  ~Receiver() = default;

  // What a Receive would give now, or nothing when the loop is to await Wait first. `waited`:
  // what the last Wait gave (nothing the first time).
  std::optional<Received<T>> Poll(const core::Context& ctx, core::Error waited = core::Error()) {
    std::optional<Received<T>> out;
    if (handed_) {
      // A send gave the item straight to the wait, which nothing could end any more.
      out.emplace(std::move(*handed_));
      handed_.reset();
      w_.reset();
      return out;
    }
    if (w_ && waited) {
      // The wait ended through its context: nothing is taken, and a wake-up it had been given
      // passes on to the next waiting receive.
      std::shared_ptr<Waiter> w = std::move(w_);
      Wake pass = ch_.Leave(w, ch_.recv_waiters_, true,
                            [this] { return !ch_.buf_.empty() || !ch_.offers_.empty(); });
      pass.Resume();
      out.emplace(Received<T>::Failure(std::move(waited)));
      return out;
    }
    bool watch_tried = false, watched = false;
    std::shared_ptr<Waiter> left;  // freed outside the lock
    for (;;) {
      std::unique_lock lock(ch_.mu_);
      if (w_) {
        // Woken without an item (a wake-up to take one, or Close): the wait leaves the list in
        // the same critical section as the take.
        if (!w_->notified) ch_.recv_waiters_.Remove(w_.get());
        left = std::move(w_);
      }
      if (std::optional<T> item = ch_.TakeLocked(lock, true)) {
        out.emplace(std::move(*item));
        return out;
      }
      if (ch_.closed_) {
        out.emplace(Received<T>::Failure(ErrChannelClosed()));
        return out;
      }
      if (!watch_tried) {
        watch_tried = true;
        if (!ch_.WatchLocked(lock, ctx, &watched)) continue;  // unlocked to register
      }
      if (ctx.IsDone()) {
        out.emplace(Received<T>::Failure(ctx.Err()));
        return out;
      }
      w_ = Waiter::New(ctx, watched, &handed_);
      w_->step = step_;
      ch_.recv_waiters_.PushBack(w_);
      return out;
    }
  }

  // The wait the last Poll put in line; awaited at once after it. Not a coroutine of its own:
  // only the wait's initiation takes a frame.
  core::Task<core::Error> Wait() { return Waiter::Await(w_); }

  // Lets a TryHandOver that finds the loop waiting (suspended in Wait) run `step` on the item in
  // its own call, where it would otherwise resume the loop inline, so that the loop is neither
  // resumed nor suspended again for an item it finishes with at once. The step runs on the
  // sender's thread while the loop stays suspended (nothing else resumes it meanwhile), and does
  // on the loop's state exactly what the loop would do with the item until it polls again. Set
  // before the first Poll; the step outlives the receiver's waits.
  void SetStep(InlineStep* step) { step_ = step; }

  // Poll for a loop that keeps each item until it is done with it: the item stays in the
  // receiver (Held) instead of moving into a result, so that the loop's frame holds it once.
  // kWait: the loop is to await Wait first, as when Poll gives nothing. The loop lets the item go
  // (Drop) before it polls again.
  enum class Got { kItem, kEnded, kWait };
  Got PollHeld(const core::Context& ctx, core::Error waited = core::Error()) {
    if (handed_) {
      w_.reset();
      return Got::kItem;
    }
    std::optional<Received<T>> r = Poll(ctx, std::move(waited));
    if (!r) return Got::kWait;
    if (!r->ok()) return Got::kEnded;
    handed_.emplace(std::move(**r));
    return Got::kItem;
  }
  T& Held() { return *handed_; }
  // For a step (which runs while the loop waits) that leaves work on its item to the loop.
  void Hold(T&& item) { handed_.emplace(std::move(item)); }
  void Drop() { handed_.reset(); }

  // After Wait: whether a step took an item and left the rest of its work to the loop, which
  // then does it before it polls again.
  bool StepLeftWork() {
    if (!w_ || !w_->stepped) return false;
    w_.reset();
    return true;
  }

  // The rest of a Poll that gave nothing: awaits Wait and polls again until something comes;
  // nothing when a step took an item and left its work to the loop (StepLeftWork). A frame is
  // made only for a wait, which suspends the loop anyway:
  //
  //   std::optional<Received<T>> got = rx.Poll(ctx);
  //   if (!got) got = co_await rx.WaitNext(ctx);  // still nothing: the step's work is left
  core::Task<std::optional<Received<T>>> WaitNext(const core::Context& ctx) {
    for (;;) {
      core::Error waited = co_await Wait();
      if (StepLeftWork()) co_return std::nullopt;
      std::optional<Received<T>> got = Poll(ctx, std::move(waited));
      if (got) co_return got;
    }
  }

 private:
  Channel& ch_;
  InlineStep* step_ = nullptr;
  // The wait in line, from the Poll that gave nothing to the next one; the awaiting loop's
  // reference (see Waiter::Await).
  std::shared_ptr<Waiter> w_;
  // Where a send puts the item it gives the wait; in the loop's frame with the receiver.
  std::optional<T> handed_;
};

}  // namespace vt::xsync
