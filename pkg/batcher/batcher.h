#pragma once

// The request micro-batcher: many tasks each submit one small request and wait for its own
// answer; one run loop gathers the requests that arrive close together and hands each batch to
// the owner's flush function, which makes one remote call for all of them.
//
// Not the produce batcher of pkg/stream/batcher.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/common/no_metrics.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/logger.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/wait.h"
#include "pkg/xsync/weighted.h"

namespace vt::batcher {

inline constexpr int defaultBatchLimit = 64;
inline constexpr int64_t defaultCostLimit = 262144;
inline constexpr core::Duration defaultBatchTimeout = std::chrono::milliseconds(50);
// Flushes in progress at once, by default.
inline constexpr int defaultMaxConcurrentFlushes = 32;
// Room of the hand-over queue between submitters and the run loop.
inline constexpr size_t kInQueueCapacity = 4;

struct BatcherConfig {
  int MaxItemsPerBatch = 0;         // 0: 64
  int64_t CumulativeCostLimit = 0;  // 0: 262144
  core::Duration BatchTimeout{0};   // 0: 50 ms
  // Flushes in progress at once; the run loop waits for one to end before it starts another
  // (and submitters then wait on the hand-over queue). 0: 32.
  int MaxConcurrentFlushes = 0;
  // A request that arrives while no flush is in progress goes out at once instead of at the
  // next tick; requests that arrive while one is in progress gather until it ends (or until
  // the tick, or the count or cost limit), then go out together. A lone caller is never held
  // for a tick, and under load the flushes follow one another back to back, each carrying
  // everything that arrived during the one before.
  bool FlushWhenIdle = false;
};

// "flush function returned without answering a request": an invariant violation, the error of
// a request that a successful flush left unanswered.
core::Error ErrUnansweredByFlush();

// "batcher is closed".
const core::Error& ErrClosed();

BatcherConfig WithDefaults(BatcherConfig c);

// The remaining time of a request's context at flush: "context error in batcher: %w" once it
// ended, "context expired in batcher: %w" past its deadline, an invariant violation without one.
core::Result<core::Duration> GetCtxTimeout(const core::Context& ctx, const core::Clock& clock);

// One submitted request.
template <class Req, class Resp>
class Batch {
 public:
  Batch(core::Context ctx, futures::Future<Resp> fut, Req req, core::Event closed)
      : ctx_(std::move(ctx)),
        req_(std::move(req)),
        fut_(std::move(fut)),
        closed_(std::move(closed)) {}

  const core::Context& Ctx() const { return ctx_; }
  const Req& Request() const { return req_; }
  void Resolve(Resp resp) const { fut_.Resolve(std::move(resp)); }
  void Reject(core::Error err) const { fut_.Reject(std::move(err)); }
  bool Answered() const { return fut_.IsDone(); }

  // The answer, or ErrClosed() once the batcher has finished without one.
  core::Task<core::Result<Resp>> Wait() const {
    core::Event done = fut_.Done();
    if (!done.IsSet()) {
      core::Event any;
      core::Registration on_done = done.OnSet([any] { any.Set(); });
      core::Registration on_closed = closed_.OnSet([any] { any.Set(); });
      (void)co_await xsync::AwaitEvent(any, core::Context());
    }
    if (!done.IsSet()) co_return ErrClosed();
    auto outcome = fut_.ResultAfterDone();
    if (outcome.second) co_return outcome.second;
    co_return std::move(outcome.first);
  }

 private:
  core::Context ctx_;
  Req req_;
  futures::Future<Resp> fut_;
  core::Event closed_;
};

template <class Req, class Resp>
using BatchPtr = std::shared_ptr<Batch<Req, Resp>>;

template <class Req, class Resp>
using CallBatchFn = std::function<core::Task<core::Error>(
    core::Context ctx, std::vector<BatchPtr<Req, Resp>> batches)>;

template <class Req, class Resp>
class Batcher {
 public:
  virtual ~Batcher() = default;
  // Serves until shutdown ends, then drains, flushes and waits for every flush; returns the
  // shutdown context's error.
  virtual core::Task<core::Error> Run(core::Context shutdown) = 0;
  // ctx must carry a deadline.
  virtual core::Task<core::Result<Resp>> Submit(core::Context ctx, Req req) = 0;
};

namespace internal {

template <class Req, class Resp>
struct BatchFlush {
  core::TimePoint start;
  std::vector<BatchPtr<Req, Resp>> batches;
  std::vector<logging::Attr> attrs;
  int64_t costAccumulated = 0;
};

template <class Req, class Resp>
class BatcherImpl final : public Batcher<Req, Resp>,
                          public std::enable_shared_from_this<BatcherImpl<Req, Resp>> {
 public:
  using BatchT = Batch<Req, Resp>;
  using Flush = BatchFlush<Req, Resp>;

  BatcherImpl(instrumentation::Scope scope, BatcherConfig config, std::string name,
              CallBatchFn<Req, Resp> fn, core::Clock& clock)
      : scope_(std::move(scope)),
        name_(std::move(name)),
        config_(WithDefaults(config)),
        callBatchFn_(std::move(fn)),
        clock_(clock),
        flush_slots_(config_.MaxConcurrentFlushes) {}

  // Flushes in progress now (for tests).
  int64_t FlushesInProgress() const { return flush_slots_.Held(); }
  // Requests handed over to the run loop so far (for tests).
  int64_t HandedOver() const {
    std::lock_guard lock(mu_);
    return handed_over_;
  }
  // Requests in the hand-over queue now, not yet taken by the run loop (for tests).
  size_t Queued() const {
    std::lock_guard lock(mu_);
    return in_.size();
  }
  // Submitters waiting for room in the queue now (for tests).
  size_t WaitingForRoom() const {
    std::lock_guard lock(mu_);
    return room_waiters_.size();
  }

  core::Task<core::Result<Resp>> Submit(core::Context ctx, Req req) override {
    if (!ctx.Deadline()) {
      co_return core::Error("cannot submit request to batcher without context deadline");
    }
    auto b = std::make_shared<BatchT>(ctx, futures::Future<Resp>(), std::move(req), closed_);
    for (;;) {
      core::Event room;
      {
        std::unique_lock lock(mu_);
        if (closed_.IsSet()) co_return ErrClosed();
        if (in_.size() < kInQueueCapacity) {
          in_.push_back(b);
          ++handed_over_;
          core::Event wake = std::exchange(wake_, core::Event());
          lock.unlock();
          wake.Set();
          break;
        }
        room_waiters_.push_back(room);
      }
      // Woken one per slot the run loop frees (not all at once), or by the closing batcher.
      core::Event any;
      core::Registration on_room = room.OnSet([any] { any.Set(); });
      core::Registration on_closed = closed_.OnSet([any] { any.Set(); });
      core::Error err = co_await xsync::AwaitEvent(any, ctx);
      if (err || ctx.IsDone()) {
        // Leaving: a wake-up this waiter was given passes to the next one.
        std::optional<core::Event> pass;
        {
          std::lock_guard lock(mu_);
          auto it = std::find_if(room_waiters_.begin(), room_waiters_.end(),
                                 [&room](const core::Event& e) { return e.SameAs(room); });
          if (it != room_waiters_.end()) {
            room_waiters_.erase(it);
          } else if (!room_waiters_.empty()) {
            pass = room_waiters_.front();
            room_waiters_.pop_front();
          }
        }
        if (pass) pass->Set();
        if (ctx.IsDone()) {
          co_return core::Errorf("context ended while trying to submit to batcher: %w", ctx.Err());
        }
        co_return err;
      }
    }
    co_return co_await b->Wait();
  }

  core::Task<core::Error> Run(core::Context shutdown) override {
    auto self = this->shared_from_this();
    building_.start = clock_.Now();
    core::TimePoint next_tick = clock_.Now() + config_.BatchTimeout;
    for (;;) {
      core::Event wake;
      std::deque<std::shared_ptr<BatchT>> arrived;
      {
        std::lock_guard lock(mu_);
        arrived.swap(in_);
        // A wake already used (by the tick) is replaced; hand-overs before it are in `arrived`.
        if (wake_.IsSet()) wake_ = core::Event();
        wake = wake_;
      }
      const bool filled = co_await AppendArrived(std::move(arrived));
      if (shutdown.IsDone()) break;
      if (filled) next_tick = clock_.Now() + config_.BatchTimeout;
      // A flush that ends wakes this loop (FlushAsync), so what gathered behind it goes then,
      // together with what was handed over since the queue was taken above: every request
      // handed over before the flush ended leaves in this batch (up to the limits).
      if (config_.FlushWhenIdle && flush_slots_.Held() == 0) {
        std::deque<std::shared_ptr<BatchT>> late;
        {
          std::lock_guard lock(mu_);
          late.swap(in_);
        }
        bool flushed = co_await AppendArrived(std::move(late));
        if (!building_.batches.empty() && flush_slots_.Held() == 0) {
          co_await FlushBuilding();
          flushed = true;
        }
        if (flushed) next_tick = clock_.Now() + config_.BatchTimeout;
      }
      core::TimePoint now = clock_.Now();
      if (now >= next_tick) {
        co_await FlushBuilding();
        next_tick = now + config_.BatchTimeout;
        continue;
      }
      // The tick fires the same event that a hand-over fires.
      std::shared_ptr<core::Timer> timer =
          clock_.AfterFunc(next_tick - now, [wake] { wake.Set(); });
      (void)co_await xsync::AwaitEvent(wake, shutdown);
      timer->Stop();
    }
    // The final drain: what was handed over while the loop was busy (a flush waiting for a slot,
    // a full batch being sent) goes in the last flush. Requests handed over after it are answered
    // ErrClosed by their waiters.
    std::deque<std::shared_ptr<BatchT>> last;
    {
      std::lock_guard lock(mu_);
      last.swap(in_);
    }
    (void)co_await AppendArrived(std::move(last));
    co_await FlushBuilding();
    (void)co_await wg_.Wait();
    {
      std::lock_guard lock(mu_);
      closed_.Set();
      room_waiters_.clear();
    }
    co_return shutdown.Err();
  }

 private:
  // Adds what was taken from the hand-over queue to the batch being built, sending the batch each
  // time it fills: whether one was sent.
  core::Task<bool> AppendArrived(std::deque<std::shared_ptr<BatchT>> arrived) {
    if (!arrived.empty()) WakeSubmitters(arrived.size());
    bool sent = false;
    for (auto& b : arrived) {
      if (AppendBatch(std::move(b))) {
        co_await FlushBuilding();
        sent = true;
      }
    }
    co_return sent;
  }

  // Wakes one waiting submitter per freed slot of the hand-over queue.
  void WakeSubmitters(size_t freed) {
    std::vector<core::Event> wake;
    {
      std::lock_guard lock(mu_);
      while (freed-- > 0 && !room_waiters_.empty()) {
        wake.push_back(std::move(room_waiters_.front()));
        room_waiters_.pop_front();
      }
    }
    for (auto& e : wake) e.Set();
  }

  // Ends the run loop's current wait.
  void WakeRunLoop() {
    core::Event wake;
    {
      std::lock_guard lock(mu_);
      wake = std::exchange(wake_, core::Event());
    }
    wake.Set();
  }

  // Adds a request; true when the batch reached the count or cost limit and must be flushed.
  bool AppendBatch(std::shared_ptr<BatchT> b) {
    building_.costAccumulated += b->Request().GetCost();
    building_.batches.push_back(std::move(b));
    return static_cast<int64_t>(building_.batches.size()) >= config_.MaxItemsPerBatch ||
           building_.costAccumulated >= config_.CumulativeCostLimit;
  }

  // Starts the flush of the open batch once a flush slot is free.
  core::Task<void> FlushBuilding() {
    if (building_.batches.empty()) co_return;
    (void)co_await flush_slots_.Acquire(core::Context(), 1);
    Flush f = std::move(building_);
    building_ = Flush();
    building_.start = clock_.Now();
    f.attrs.push_back(
        logging::IntAttr("client_batch_count", static_cast<int64_t>(f.batches.size())));
    f.attrs.push_back(logging::DurationAttr("build_duration", clock_.Now() - f.start));
    wg_.Add(1);
    core::Spawn(FlushAsync(this->shared_from_this(), std::move(f)));
  }

  static core::Task<void> FlushAsync(std::shared_ptr<BatcherImpl> self, Flush f) {
    std::vector<std::shared_ptr<BatchT>> live;
    live.reserve(f.batches.size());
    core::Duration largest{0};
    for (auto& b : f.batches) {
      auto left = GetCtxTimeout(b->Ctx(), self->clock_);
      if (!left.ok()) {
        b->Reject(left.error());
        continue;
      }
      largest = std::max(largest, *left);
      live.push_back(b);
    }
    core::Error err;
    if (!live.empty()) {
      auto limited = core::WithTimeout(core::Context(), largest, self->clock_);
      err = co_await self->callBatchFn_(limited.first, live);
      limited.second();
    }
    if (err) {
      std::vector<logging::Attr> attrs = f.attrs;
      attrs.push_back(logging::Error(err));
      self->scope_.Logger().LogAttrs(core::Context(), logging::LevelError, "batch_flush_end",
                                     std::move(attrs));
    } else {
      self->scope_.Logger().LogAttrs(core::Context(), logging::LevelDebug, "batch_flush_end",
                                     f.attrs);
    }
    const auto& tags =
        err ? instrumentation::TagSetOutcomeError() : instrumentation::TagSetOutcomeSuccess();
    const auto& m = common::NoMetrics::Or(self->scope_.Metrics().get());
    m.IncCounter(self->name_ + "_called", tags, 1);
    m.IncCounter(self->name_ + "_batches_count", tags, static_cast<int64_t>(live.size()));
    m.Distribution(self->name_ + "_batches_distribution", tags, static_cast<double>(live.size()),
                   instrumentation::DefaultBucketSet());
    for (auto& b : live) {
      if (b->Answered()) continue;
      // A flush function that succeeds has answered every request itself; one it missed would
      // otherwise wait until the batcher closes.
      b->Reject(err ? err : ErrUnansweredByFlush());
    }
    self->flush_slots_.Release(1);
    if (self->config_.FlushWhenIdle) self->WakeRunLoop();
    self->wg_.Done();
  }

  instrumentation::Scope scope_;
  std::string name_;
  BatcherConfig config_;
  CallBatchFn<Req, Resp> callBatchFn_;
  core::Clock& clock_;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<BatchT>> in_;
  int64_t handed_over_ = 0;
  core::Event wake_;  // fired and replaced when a request is handed over or a flush ends
  std::deque<core::Event> room_waiters_;  // submitters waiting for room, in arrival order
  core::Event closed_;
  Flush building_;  // run loop only
  xsync::WeightedSemaphore flush_slots_;
  xsync::WaitGroup wg_;
};

}  // namespace internal

// Starts nothing: the owner runs Run in a task of its own. The flush function receives a
// context whose deadline is the latest among the batch's live requests, and the requests in
// arrival order; returning no error, it has answered each of them itself; returning an error,
// the batcher rejects with it every request left unanswered.
template <class Req, class Resp>
std::shared_ptr<Batcher<Req, Resp>> NewBatcher(instrumentation::Scope scope, BatcherConfig config,
                                               std::string name, CallBatchFn<Req, Resp> fn,
                                               core::Clock& clock = core::SystemClock()) {
  return std::make_shared<internal::BatcherImpl<Req, Resp>>(std::move(scope), config,
                                                            std::move(name), std::move(fn), clock);
}

}  // namespace vt::batcher
