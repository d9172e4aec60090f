#pragma once

// A queue of prefetched items that one background task keeps filled by calling a load function
// at jittered intervals, so that consumers take items without waiting for the call that makes
// them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/logging/logger.h"
#include "pkg/xsync/wait.h"

namespace vt::loadingqueue {

// The delay before the next load: max(min, r) with r uniform over [0, max). A non-positive max
// gives min.
core::Duration DrawLoadDelay(std::mt19937_64& rng, core::Duration min, core::Duration max);

template <class T>
class LoadingQueue : public std::enable_shared_from_this<LoadingQueue<T>> {
 public:
  // Receives the shutdown context and the queue; pushes any number of items (Push waits while
  // the queue is full) and returns an error or nothing.
  using LoadFn =
      std::function<core::Task<core::Error>(core::Context shutdown, std::shared_ptr<LoadingQueue>)>;

  // Starts the fill loop at once, bound to the shutdown context; the first load happens one
  // drawn delay later. A capacity of 0 makes every push wait until a Get takes its item.
  static std::shared_ptr<LoadingQueue> New(core::Context shutdown, size_t capacity, LoadFn load_fn,
                                           core::Duration min_load_delay,
                                           core::Duration max_load_delay, logging::Logger logger,
                                           core::Clock& clock = core::SystemClock(),
                                           core::Executor& ex = core::Executor::Default()) {
    std::shared_ptr<LoadingQueue> q(new LoadingQueue(capacity, std::move(load_fn), min_load_delay,
                                                     max_load_delay, std::move(logger), clock));
    ex.Spawn(FillLoop(q, std::move(shutdown)));
    return q;
  }

  // From now on a Get that finds the queue empty starts a load at once (or as soon as the load
  // in progress has returned) instead of waiting for the next tick: for items a consumer needs
  // promptly, whose loads are cheap. Each such load answers a consumer that is waiting, so the
  // loads still follow what is taken.
  void LoadWhenEmpty() { load_when_empty_.store(true); }

  // The next item, or the context's error once it ends first.
  core::Task<core::Result<T>> Get(core::Context ctx) {
    for (;;) {
      core::Event wait;
      std::optional<core::Event> demand;
      {
        std::unique_lock lock(mu_);
        if (!q_.empty()) {
          std::shared_ptr<Slot> s = std::move(q_.front());
          q_.pop_front();
          core::Event room = std::exchange(room_, core::Event());
          lock.unlock();
          room.Set();
          s->taken.Set();
          co_return std::move(s->item);
        }
        if (ctx.IsDone()) co_return ctx.Err();
        wait = items_;
        if (load_when_empty_.load()) demand = demand_;
      }
      if (demand) demand->Set();
      if (core::Error err = co_await xsync::AwaitEvent(wait, ctx)) co_return err;
    }
  }

  // Adds an item, waiting while the queue is full (with capacity 0: until a Get took it). The
  // context's error when it ends first; the item is then not queued.
  core::Task<core::Error> Push(core::Context ctx, T item) {
    const size_t limit = capacity_ == 0 ? 1 : capacity_;
    std::shared_ptr<Slot> slot;
    for (;;) {
      core::Event wait;
      {
        std::unique_lock lock(mu_);
        if (q_.size() < limit) {
          slot = std::make_shared<Slot>(std::move(item));
          q_.push_back(slot);
          core::Event items = std::exchange(items_, core::Event());
          lock.unlock();
          items.Set();
          break;
        }
        if (ctx.IsDone()) co_return ctx.Err();
        wait = room_;
      }
      if (core::Error err = co_await xsync::AwaitEvent(wait, ctx)) co_return err;
    }
    if (capacity_ > 0) co_return core::Error();
    core::Error err = co_await xsync::AwaitEvent(slot->taken, ctx);
    if (!err) co_return core::Error();
    std::lock_guard lock(mu_);
    auto it = std::find(q_.begin(), q_.end(), slot);
    if (it == q_.end()) co_return core::Error();  // taken meanwhile
    q_.erase(it);
    co_return err;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  struct Slot {
    explicit Slot(T v) : item(std::move(v)) {}
    T item;
    core::Event taken;
  };

  LoadingQueue(size_t capacity, LoadFn load_fn, core::Duration min_load_delay,
               core::Duration max_load_delay, logging::Logger logger, core::Clock& clock)
      : capacity_(capacity),
        load_fn_(std::move(load_fn)),
        min_load_delay_(min_load_delay),
        max_load_delay_(max_load_delay),
        logger_(std::move(logger)),
        clock_(clock) {}

  // Until the next tick, or until a Get asked for a load; the error of the shutdown context.
  core::Task<core::Error> AwaitTick(const core::Context& shutdown, core::Duration wait) {
    core::Event demand;
    {
      std::lock_guard lock(mu_);
      demand = demand_;
    }
    if (!demand.IsSet()) {
      auto until = core::WithTimeout(shutdown, wait, clock_);
      core::Task<core::Error> waited = xsync::AwaitEvent(demand, until.first);
      (void)co_await std::move(waited);
      until.second();
    }
    if (shutdown.IsDone()) co_return shutdown.Err();
    std::lock_guard lock(mu_);
    // A Get that finds the queue empty during the load asks for the next one.
    if (demand_.IsSet()) demand_ = core::Event();
    co_return core::Error();
  }

  // Ticks fall due every drawn delay; a tick that falls due while a load runs is dropped.
  static core::Task<void> FillLoop(std::shared_ptr<LoadingQueue> self, core::Context shutdown) {
    std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  self->clock_.WallNow().time_since_epoch())
                                                  .count()));
    core::TimePoint next =
        self->clock_.Now() + DrawLoadDelay(rng, self->min_load_delay_, self->max_load_delay_);
    for (;;) {
      core::Duration wait = next - self->clock_.Now();
      if (wait < core::Duration(0)) wait = core::Duration(0);
      core::Task<core::Error> tick = self->AwaitTick(shutdown, wait);
      if (co_await std::move(tick)) break;
      core::Error err = co_await self->load_fn_(shutdown, self);
      if (err && !core::Is(err, core::ErrCanceled())) {
        self->logger_.Error(shutdown, "error invoking LoadFn", logging::Error(err));
      }
      core::TimePoint now = self->clock_.Now();
      do {
        next += DrawLoadDelay(rng, self->min_load_delay_, self->max_load_delay_);
      } while (next <= now && self->max_load_delay_ > core::Duration(0));
      if (next <= now) next = now;
    }
    self->logger_.Info(shutdown, "LoadingQueue shutting down");
  }

  const size_t capacity_;
  LoadFn load_fn_;
  const core::Duration min_load_delay_;
  const core::Duration max_load_delay_;
  logging::Logger logger_;
  core::Clock& clock_;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Slot>> q_;
  core::Event items_;  // fired and replaced whenever an item is added
  core::Event room_;   // fired and replaced whenever an item is taken
  // Fired by a Get that found the queue empty (with load_when_empty_); replaced when a load
  // starts.
  core::Event demand_;
  std::atomic<bool> load_when_empty_{false};
};

template <class T>
using LoadFn = typename LoadingQueue<T>::LoadFn;

template <class T>
std::shared_ptr<LoadingQueue<T>> NewLoadingQueue(core::Context shutdown, size_t capacity,
                                                 LoadFn<T> load_fn, core::Duration min_load_delay,
                                                 core::Duration max_load_delay,
                                                 logging::Logger logger,
                                                 core::Clock& clock = core::SystemClock()) {
  return LoadingQueue<T>::New(std::move(shutdown), capacity, std::move(load_fn), min_load_delay,
                              max_load_delay, std::move(logger), clock);
}

}  // namespace vt::loadingqueue
