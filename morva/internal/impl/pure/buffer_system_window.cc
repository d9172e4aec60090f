/*
 * Groups written messages by timestamp into fixed windows of time and hands each nonempty window
 * to the reader as one batch. A write maps its messages to timestamps, then stores the batch as a
 * whole under one mutex or waits for room below the byte limit. A read derives the windows from
 * the clock, sleeps until the next unflushed one is due and takes its messages from the pending
 * list. The highest flushed end is the shared marker that decides which later messages come too
 * late. Acknowledgements are counted per message and joined per written batch; the writers'
 * callbacks are gathered under the lock but run after its release.
 */
#include "morva/internal/impl/pure/buffer_system_window.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/pure/buffer_register.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/value/coerce.h"
#include "pkg/core/event.h"
#include "pkg/core/timefmt.h"
#include "pkg/xsync/wait.h"

namespace morva::impl::pure {

using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// Nanoseconds since 1970-01-01T00:00:00Z, wide enough for every timestamp a mapping can give and
// for the windows' grid, which counts from 0001-01-01T00:00:00Z.
__extension__ typedef __int128 Nanos;

constexpr Nanos kSecond = 1'000'000'000;
// About -6.2e19 nanoseconds, which does not fit in 64 bits; arithmetic on the grid has to stay in
// Nanos.
constexpr Nanos kYearOne = -Nanos(62'135'596'800) * kSecond;

Nanos FromTimestamp(const value::Timestamp& t) {
  return Nanos(t.unix_seconds()) * kSecond + t.nanos();
}

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped.
std::string FormatUTC(Nanos t) {
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder and a second
  // has to be borrowed: t = -1 gives s = 0, n = -1, which becomes s = -1, n = 999999999.
  Nanos s = t / kSecond, n = t % kSecond;
  if (n < 0) {
    n += kSecond;
    s -= 1;
  }
  return value::Timestamp::FromUnix(static_cast<int64_t>(s), static_cast<int64_t>(n))
      .FormatRFC3339Nano();
}

// The largest multiple of step not above x (step above 0).
Nanos FloorTo(Nanos x, Nanos step) {
  // Truncation rounds a negative x up, so the quotient is lowered by one when there is a negative
  // remainder: x = -7, step = 5 gives q = -1, then -2, and the result is -10.
  Nanos q = x / step;
  if (x % step < 0) q -= 1;
  return q * step;
}

// Limits the upper end only; both callers pass a value above 0.
Duration ClampedDuration(Nanos d) {
  constexpr Nanos kMax = std::numeric_limits<int64_t>::max();
  return Duration(static_cast<int64_t>(std::min(d, kMax)));
}

// A window covers the times after its start boundary up to and including its end: start is one
// nanosecond past a boundary of the grid, end = start + size - 1ns.
struct window {
  // Both bounds are inclusive. With a size of one minute, the window ending at 12:01:00 starts at
  // 12:00:00.000000001, so a message stamped exactly 12:01:00 belongs to it and not to the next.
  Nanos start = 0;
  Nanos end = 0;
};

// The acknowledgement of a written batch, fired once every message that was kept of it has
// fired its own, with the last error any of them carried.
struct combinedAck {
  // Guards left and last. It is taken while the buffer's mu_ is held (purge, flush, reject) and
  // also without it (AckWindow), so code holding it must not go on to take mu_.
  std::mutex mu;
  // Kept messages that have not fired yet. A write whose two messages fall into different windows
  // is answered only after both windows are.
  int64_t left = 0;
  // A later success does not clear it, so one failed message fails the whole write.
  Error last;
  component::buffer::AckFunc root;
};

// The root acknowledgement to call, with its outcome.
struct rootCall {
  // Returned by value so that the callback can run after the locks under which it was found are
  // released.
  component::buffer::AckFunc fn;
  Error err;
};

// A pending message's own acknowledgement: only the first call counts.
struct messageAck {
  std::shared_ptr<combinedAck> batch;
  // A message can be reached by several sliding windows, a purge and a rejection; this flag keeps
  // it from lowering the batch's count more than once.
  std::atomic<bool> fired{false};

  // Returns the root call to the one caller that brings the count to zero. For a batch of three,
  // left goes 2, 1, 0: the first two calls return nothing and the third returns the root with the
  // last error seen.
  std::optional<rootCall> Fire(const Error& err) {
    if (fired.exchange(true)) return std::nullopt;
    std::lock_guard lock(batch->mu);
    if (err) batch->last = err;
    if (--batch->left > 0) return std::nullopt;
    return rootCall{batch->root, batch->last};
  }
};

// One stored message. Its ack is shared with the reads that delivered it, so it can outlive the
// entry in pending_.
struct tsMessage {
  Nanos ts = 0;
  message::Part m;
  int64_t size = 0;
  std::shared_ptr<messageAck> ack;
};

// Runs the callbacks one after another and ignores their errors. It suspends, so it must not be
// called with mu_ held. The background context lets the answers go out even when the caller's own
// context has ended.
Task<Error> CallRoots(std::vector<rootCall> calls) {
  for (rootCall& c : calls) {
    Task<Error> acked = c.fn(Context::Background(), c.err);
    (void)co_await std::move(acked);
  }
  co_return Error();
}

// What happened to a write's batch on one attempt to store it.
enum class storeOutcome { kStored, kNothingKept, kTooLarge, kClosed, kNoRoom };

// mu_ guards the mutable state except stop_, and is not held across any co_await: the synchronous
// helpers do their work under it and return the calls that are left to make.
class systemWindowBuffer final : public component::buffer::ReaderWriter,
                                 public std::enable_shared_from_this<systemWindowBuffer> {
 public:
  // Durations are in nanoseconds and limit is in bytes. A slide of 0 gives tumbling windows.
  struct settings {
    int64_t size = 0, slide = 0, offset = 0, lateness = 0, limit = 0;
  };

  systemWindowBuffer(settings s, std::shared_ptr<const tarquish::mapping::Executor> exec,
                     bundle::NewManagementPtr mgr, vt::core::Clock& clock)
      : s_(s),
        step_(s.slide > 0 ? s.slide : s.size),
        exec_(std::move(exec)),
        log_(mgr->Logger()),
        dropped_(mgr->Metrics()->GetCounter("system_window_dropped")),
        clock_(clock),
        oldest_(Now()) {}

  // When this returns an error, ack has not been called and nothing of the batch is stored. When
  // it returns success, ack either was called here, because no message was kept, or fires later,
  // once the kept messages have been answered.
  Task<Error> Write(Context ctx, message::Batch batch, component::buffer::AckFunc ack) override {
    // Timestamps are taken once, before any waiting. A write that waits keeps its original times,
    // so some of its messages may have become late by the time a retry finds room.
    Result<std::vector<Nanos>> stamps = Stamps(batch);
    if (!stamps.ok()) co_return stamps.error();
    for (;;) {
      std::vector<rootCall> dropped;
      // Filled from room_ while mu_ is held, so a broadcast between that moment and the wait below
      // fires the very event being awaited.
      vt::core::Event room;
      Duration patience = Duration(0);
      storeOutcome got = TryStore(batch, *stamps, ack, &dropped, &room, &patience);
      // The attempt may have purged messages of other writes whatever its own outcome, so those
      // writers are answered before the outcome is acted on.
      Task<Error> released = CallRoots(std::move(dropped));
      (void)co_await std::move(released);
      switch (got) {
        case storeOutcome::kStored:
          co_return Error();
        // The messages were all late, or the batch was empty. Success is reported so that the
        // source does not send them again.
        case storeOutcome::kNothingKept: {
          Task<Error> acked = ack(Context::Background(), Error());
          (void)co_await std::move(acked);
          co_return Error();
        }
        case storeOutcome::kTooLarge:
          co_return component::ErrMessageTooLarge();
        case storeOutcome::kClosed:
          co_return component::ErrTypeClosed();
        case storeOutcome::kNoRoom:
          break;
      }
      // Room comes with a flush or a close; a purge of windows the reads left behind can make
      // it too, once the clock passes the current window.
      std::pair<Context, vt::core::CancelFunc> bounded =
          vt::core::WithTimeout(ctx, patience, clock_);
      Task<Error> waiting = vt::xsync::AwaitEvent(room, bounded.first);
      (void)co_await std::move(waiting);
      bounded.second();
      // The result of the wait is not looked at: an event and an expired patience both lead to
      // another attempt, and just the caller's own context ends the write.
      if (ctx.IsDone()) co_return ctx.Err();
    }
  }

  // Hands on the previous window first if flushing has not reached it, as on a first read or after
  // a slow reader, and otherwise waits for the next one due. An empty window is passed over, so a
  // successful read has at least one message.
  Task<Result<component::buffer::ReadResult>> Read(Context ctx) override {
    if (IsClosed()) co_return component::ErrTypeClosed();
    std::pair<window, window> both = Windows(Now());
    if (FlushedBefore(both.first.start)) {
      Task<std::optional<component::buffer::ReadResult>> flushing = Flush(both.first);
      std::optional<component::buffer::ReadResult> prev = co_await std::move(flushing);
      if (prev) co_return std::move(*prev);
    }
    window current = NextToFlush(Now());
    for (;;) {
      // With an end of 12:01:00 and a lateness of 10s, a read at 12:00:45 waits 25s. A result of 0
      // or less means the window is already due and is flushed at once.
      Nanos wait = current.end - Now() + s_.lateness;
      if (wait > 0) {
        std::pair<Context, vt::core::CancelFunc> bounded =
            vt::core::WithTimeout(ctx, ClampedDuration(wait), clock_);
        Task<Error> waiting = vt::xsync::AwaitEvent(stop_, bounded.first);
        (void)co_await std::move(waiting);
        bounded.second();
      }
      // Checked before the context and before the flush, so a window still filling at the end of
      // input is refused instead of being delivered in part. The error goes back to the writers,
      // and later reads find stop_ still set and end the same way.
      if (stop_.IsSet()) {
        std::vector<rootCall> rejected = RejectAll(Error(kRejected));
        Task<Error> answered = CallRoots(std::move(rejected));
        (void)co_await std::move(answered);
        co_return component::ErrTypeClosed();
      }
      if (ctx.IsDone()) co_return ctx.Err();
      Task<std::optional<component::buffer::ReadResult>> flushing = Flush(current);
      std::optional<component::buffer::ReadResult> out = co_await std::move(flushing);
      if (out) co_return std::move(*out);
      // The empty window still moved the flushed marker forward, so this picks a later one.
      current = NextToFlush(Now());
    }
  }

  // Only signals: the pending messages are rejected by the read that sees the event, and closed_
  // stays false until Close.
  void EndOfInput() override { stop_.Set(); }

  // Setting closed_ and emptying pending_ under one lock means no write can store a message in
  // between that nobody would answer. Writers woken by the broadcast retry, find closed_ set and
  // return the closed error. Batches already handed to a reader keep their own acknowledgement.
  Task<Error> Close(Context) override {
    std::vector<rootCall> held;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      held = TakeAllLocked(component::ErrTypeClosed());
      BroadcastLocked();
    }
    stop_.Set();
    Task<Error> answered = CallRoots(std::move(held));
    (void)co_await std::move(answered);
    co_return Error();
  }

 private:
  static constexpr const char* kRejected = "message rejected as window did not complete";

  // The tick count is used as nanoseconds without conversion, so the clock's duration type must
  // have that period.
  Nanos Now() const { return Nanos(clock_.WallNow().time_since_epoch().count()); }

  // The previous and the current window at now: the current one holds now (for sliding windows
  // it is the one ending at the first slide boundary at or after now), the previous one lies a
  // step before it. Boundaries are whole multiples of the step from 0001-01-01T00:00:00Z,
  // shifted by the offset.
  std::pair<window, window> Windows(Nanos now) const {
    // The extra nanosecond puts a time lying exactly on a boundary into the window that ends
    // there. With a size of one minute, 12:01:00 gives the window ending at 12:01:00, and one
    // nanosecond later gives the next.
    const Nanos shift = kYearOne + s_.offset + 1;
    Nanos base = shift + FloorTo(now - shift, step_);
    window cur;
    // For a size of 10m and a slide of 5m at 12:03, base is just past 12:00, so the window starts
    // just past 11:55 and ends at 12:05; the previous one ends at 12:00.
    cur.start = s_.slide > 0 ? base + s_.slide - s_.size : base;
    cur.end = cur.start + s_.size - 1;
    window prev{cur.start - step_, cur.end - step_};
    return {prev, cur};
  }

  // The current window at now, or the first after it that was not flushed yet.
  window NextToFlush(Nanos now) {
    // The window at now may have been flushed already. A flush at exactly 12:01:00 leaves now
    // inside the window ending at 12:01:00, and a wall clock set back has a similar effect; the
    // loop moves on to the first end above the marker.
    window w = Windows(now).second;
    std::lock_guard lock(mu_);
    while (w.end <= latestFlushedEnd_) {
      w.start += step_;
      w.end += step_;
    }
    return w;
  }

  bool FlushedBefore(Nanos t) {
    std::lock_guard lock(mu_);
    // True before the first flush for any present-day t, since the marker starts in year one.
    return latestFlushedEnd_ < t;
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Every message's timestamp, or the failure that refuses the whole batch.
  Result<std::vector<Nanos>> Stamps(message::Batch& batch) const {
    // Entry i belongs to message i of the batch; TryStore relies on this order.
    std::vector<Nanos> out;
    out.reserve(batch.Len());
    for (size_t i = 0; i < batch.Len(); ++i) {
      Result<std::optional<message::Part>> mapped = exec_->MapPart(static_cast<int64_t>(i), batch);
      // A deleted message has no time to be placed by, so it counts as a failure like a mapping
      // error, and one such message refuses the whole batch.
      if (!mapped.ok() || !mapped->has_value()) {
        Error err = mapped.ok() ? Error("the mapping deleted the message") : mapped.error();
        log_->Error("Timestamp mapping failed for message: %v", err);
        return vt::core::Errorf("timestamp mapping failed: %w", err);
      }
      const message::Part& res = **mapped;
      Value v;
      Result<const Value*> structured = res.AsStructured();
      if (structured.ok()) {
        v = **structured;
      } else if (!res.AsBytes().empty()) {
        // Plain text such as 2024-01-01T00:00:00Z is not valid JSON, so the raw bytes are tried as
        // a string before giving up.
        v = Value::String(res.AsBytes());
      } else {
        log_->Error(
            "Timestamp mapping failed for message: unable to parse result as structured value: %v",
            structured.error());
        return vt::core::Errorf(
            "unable to parse result of timestamp mapping as structured value: %w",
            structured.error());
      }
      Result<value::Timestamp> ts = value::IGetTimestamp(v);
      if (!ts.ok()) {
        log_->Error("Timestamp mapping failed for message: %v", ts.error());
        return vt::core::Errorf("unable to parse result of timestamp mapping as timestamp: %w",
                                ts.error());
      }
      out.push_back(FromTimestamp(*ts));
    }
    return out;
  }

  // One attempt, all or nothing, repeated from the start on each retry. room and patience are set
  // just for kNoRoom, while dropped can be filled with any outcome except kClosed.
  storeOutcome TryStore(const message::Batch& batch, const std::vector<Nanos>& stamps,
                        const component::buffer::AckFunc& ack, std::vector<rootCall>* dropped,
                        vt::core::Event* room, Duration* patience) {
    std::lock_guard lock(mu_);
    if (closed_) return storeOutcome::kClosed;
    const Nanos now = Now();
    std::pair<window, window> both = Windows(now);
    // Runs before the room is measured, so bytes it frees count for this attempt.
    PurgeLocked(both.first.start, now, dropped);
    int64_t kept = 0, bytes = 0;
    for (size_t i = 0; i < stamps.size(); ++i) {
      // The second loop below repeats this test under the same lock, so the marker cannot move in
      // between and kept equals the number of messages stored.
      if (stamps[i] <= latestFlushedEnd_) continue;
      ++kept;
      bytes += static_cast<int64_t>(batch.At(i).AsBytes().size());
    }
    // Such a batch would not fit even into an empty buffer, so waiting could not help. Late
    // messages are left out of the sum.
    if (bytes > s_.limit) return storeOutcome::kTooLarge;
    // With a limit of 100 and 60 bytes held, 40 more fit and 41 wait. Patience lasts until the
    // first nanosecond of the next window, when the previous window moves on and a purge may find
    // more to remove.
    if (bytesHeld_ + bytes > s_.limit) {
      *room = room_;
      *patience = ClampedDuration(std::max<Nanos>(both.second.end + 1 - now, 1));
      return storeOutcome::kNoRoom;
    }
    // Counted after the room check, so a write that waits and retries does not add its late
    // messages to the metric each time.
    const int64_t late = static_cast<int64_t>(stamps.size()) - kept;
    if (late > 0) {
      dropped_->Incr(late);
      // One line for each window end that late messages missed.
      if (lateLoggedFor_ != latestFlushedEnd_) {
        lateLoggedFor_ = latestFlushedEnd_;
        log_->Warn(
            "Dropped late messages: their windows ended at or before %v and were already "
            "flushed",
            FormatUTC(latestFlushedEnd_));
      }
    }
    if (kept == 0) return storeOutcome::kNothingKept;
    auto combined = std::make_shared<combinedAck>();
    // Set before any message becomes visible to a reader; a lower value would answer the writer
    // while messages are still out.
    combined->left = kept;
    combined->root = ack;
    for (size_t i = 0; i < stamps.size(); ++i) {
      if (stamps[i] <= latestFlushedEnd_) continue;
      tsMessage tm;
      tm.ts = stamps[i];
      tm.m = batch.At(i).ShallowCopy();
      // Kept so that removal subtracts this amount from bytesHeld_ without measuring the content
      // again.
      tm.size = static_cast<int64_t>(tm.m.AsBytes().size());
      tm.ack = std::make_shared<messageAck>();
      tm.ack->batch = combined;
      oldest_ = std::min(oldest_, tm.ts);
      pending_.push_back(std::move(tm));
    }
    bytesHeld_ += bytes;
    return storeOutcome::kStored;
  }

  // Reads have fallen more than a window behind: what is older than the previous window goes.
  void PurgeLocked(Nanos prev_start, Nanos now, std::vector<rootCall>* dropped) {
    // The caller holds mu_. Nothing happens while flushing has reached the previous window, or
    // when oldest_ shows there is nothing to remove, which saves a scan on most writes. With
    // one-minute windows at 12:05:30, messages stamped 12:04:00 or earlier go if the last flushed
    // end is 12:03:00 or before.
    if (!(latestFlushedEnd_ < prev_start && oldest_ < prev_start)) return;
    std::vector<tsMessage> kept;
    // Starts at now, so messages stamped in the future do not push oldest_ past the present.
    Nanos oldest = now;
    int64_t gone = 0;
    for (tsMessage& tm : pending_) {
      if (tm.ts >= prev_start) {
        oldest = std::min(oldest, tm.ts);
        kept.push_back(std::move(tm));
        continue;
      }
      ++gone;
      bytesHeld_ -= tm.size;
      // Dropped messages are answered with success: they count as consumed and the source is not
      // asked to repeat them.
      if (std::optional<rootCall> r = tm.ack->Fire(Error())) dropped->push_back(std::move(*r));
    }
    pending_ = std::move(kept);
    oldest_ = oldest;
    if (gone > 0) {
      dropped_->Incr(gone);
      log_->Warn("Dropped %v messages of windows ending before %v that were not read in time", gone,
                 FormatUTC(prev_start - 1));
      BroadcastLocked();
    }
  }

  // The window's batch with its acknowledgement, or nothing when it is empty.
  Task<std::optional<component::buffer::ReadResult>> Flush(window w) {
    // The work under the lock is a separate plain function, because the callbacks below suspend.
    std::vector<rootCall> dropped;
    std::optional<component::buffer::ReadResult> out = FlushLocked(w, &dropped);
    Task<Error> released = CallRoots(std::move(dropped));
    (void)co_await std::move(released);
    co_return out;
  }

  // Takes mu_ itself, so the caller must not hold it. Take a size of 10m, a slide of 5m and the
  // window ending at 12:05. A message at 12:03 is delivered and also kept for the next window;
  // 11:58 is delivered and leaves; 12:07 is just kept; 11:50 is dropped and answered with success.
  std::optional<component::buffer::ReadResult> FlushLocked(window w,
                                                           std::vector<rootCall>* dropped) {
    std::lock_guard lock(mu_);
    const Nanos next_start = w.start + step_;
    const std::string end_text = FormatUTC(w.end);
    Nanos oldest = Now();
    std::vector<tsMessage> kept;
    message::Batch batch;
    std::vector<std::shared_ptr<messageAck>> acks;
    int64_t gone = 0;
    for (tsMessage& tm : pending_) {
      const bool inside = tm.ts >= w.start && tm.ts <= w.end;
      if (inside) {
        message::Part copy = tm.m.ShallowCopy();
        // Written to the copy, because with sliding windows the stored message can be delivered
        // again under a later end.
        copy.MetaSetMut("window_end_timestamp", Value::String(end_text));
        batch.Append(std::move(copy));
        acks.push_back(tm.ack);
      }
      // For tumbling windows next_start is w.end + 1, so nothing that was delivered stays behind.
      if (tm.ts >= next_start) {
        oldest = std::min(oldest, tm.ts);
        kept.push_back(std::move(tm));
        continue;
      }
      // Room is freed on delivery, not on acknowledgement: limit covers pending messages and not
      // batches the reader still holds.
      bytesHeld_ -= tm.size;
      if (inside) continue;
      ++gone;
      if (std::optional<rootCall> r = tm.ack->Fire(Error())) dropped->push_back(std::move(*r));
    }
    pending_ = std::move(kept);
    // Moves even when the window is empty, so messages arriving for it afterwards are late. The
    // maximum keeps the marker from going back.
    latestFlushedEnd_ = std::max(latestFlushedEnd_, w.end);
    oldest_ = oldest;
    if (gone > 0) {
      dropped_->Incr(gone);
      log_->Warn("Dropped %v messages older than the window ending %v", gone, end_text);
    }
    BroadcastLocked();
    if (batch.empty()) return std::nullopt;
    component::buffer::ReadResult res;
    res.batch = std::move(batch);
    auto held = std::make_shared<std::vector<std::shared_ptr<messageAck>>>(std::move(acks));
    // The lambda is not a coroutine itself. It passes held by value into the frame of AckWindow,
    // so the list stays alive even if res.ack is destroyed before the task finishes.
    res.ack = [held](Context, Error err) -> Task<Error> { return AckWindow(held, err); };
    return res;
  }

  // An error does not put the messages back into pending_; it travels to the writers'
  // acknowledgements. Calling this twice for one window has no further effect, since each message
  // fires once.
  static Task<Error> AckWindow(std::shared_ptr<std::vector<std::shared_ptr<messageAck>>> held,
                               Error err) {
    std::vector<rootCall> calls;
    for (const std::shared_ptr<messageAck>& a : *held) {
      if (std::optional<rootCall> r = a->Fire(err)) calls.push_back(std::move(*r));
    }
    Task<Error> answered = CallRoots(std::move(calls));
    (void)co_await std::move(answered);
    co_return Error();
  }

  std::vector<rootCall> RejectAll(const Error& err) {
    std::lock_guard lock(mu_);
    std::vector<rootCall> calls = TakeAllLocked(err);
    BroadcastLocked();
    return calls;
  }

  // The caller holds mu_, broadcasts the freed room and runs the returned calls after unlocking.
  std::vector<rootCall> TakeAllLocked(const Error& err) {
    std::vector<rootCall> calls;
    for (tsMessage& tm : pending_) {
      if (std::optional<rootCall> r = tm.ack->Fire(err)) calls.push_back(std::move(*r));
    }
    pending_.clear();
    bytesHeld_ = 0;
    return calls;
  }

  // Wakes every write waiting for room: the current event fires and a new one takes its place.
  void BroadcastLocked() {
    // The old event must be replaced after it fires, or later writers would wait on one already
    // set and retry without pause.
    room_.Set();
    room_ = vt::core::Event();
  }

  const settings s_;
  // Distance between the starts of neighbouring windows: the slide when there is one, otherwise
  // the size.
  const Nanos step_;
  const std::shared_ptr<const tarquish::mapping::Executor> exec_;
  const log::ModularPtr log_;
  const component::metrics::StatCounterPtr dropped_;
  vt::core::Clock& clock_;

  std::mutex mu_;
  std::vector<tsMessage> pending_;  // in arrival order
  int64_t bytesHeld_ = 0;           // contents of pending_
  // Highest window end flushed so far; a message stamped at or before it is late.
  Nanos latestFlushedEnd_ = kYearOne;
  // Lower bound for the timestamps in pending_, there to spare PurgeLocked a scan. Its first value
  // is read from clock_, which therefore has to be declared before it.
  Nanos oldest_;
  // Equal to the marker at the start, so no warning is logged before the first flush.
  Nanos lateLoggedFor_ = kYearOne;
  bool closed_ = false;
  vt::core::Event room_;
  // Unlike room_ it is not replaced, so once set it ends every later wait.
  vt::core::Event stop_;  // end of input or close
};

}  // namespace

// The field names here are looked up as strings by NewSystemWindowBuffer, so a rename has to be
// made in both places.
docs::ComponentSpec SystemWindowBufferSpec() {
  docs::ComponentSpec s = StablePluginSpec("system_window", docs::TypeBuffer, {"Windowing"});
  s.Status = std::string(docs::StatusBeta);
  s.Version = "1.0.0";
  s.Summary =
      "Chops a stream of messages into tumbling or sliding windows of fixed temporal size, "
      "following the system clock.";
  s.Description =
      "A window is flushed once the system clock passes its end, or its end plus "
      "`allowed_lateness` when that is set, and its messages go on as one batch.\n\nMessages are "
      "allocated to windows either by their time of processing, or by an event time that "
      "`timestamp_mapping` reads from each message.\n\nTumbling windows follow one another "
      "without gaps and are aligned to the zeroth minute of the zeroth hour of the UTC day "
      "(moved by `offset`), so the first window may be shorter than `size`. With `slide` set "
      "the windows begin a slide apart and a message can belong to several of them.\n\nEach "
      "flushed message carries the metadata key `window_end_timestamp`, the end of its window "
      "as an RFC 3339 string.\n\n## Back Pressure\n\nUnder back pressure, windows older than "
      "the current and the previous one are dropped, so allow memory for two windows' worth of "
      "data, plus messages whose event times lie in the future. At most `limit` bytes of "
      "message contents are held; past it, writes wait for room.\n\n## Delivery "
      "Guarantees\n\nAcknowledgements are honoured, but messages of expired windows are "
      "dropped (and counted in the metric `system_window_dropped`), so not every message is "
      "delivered. With sliding windows the first delivery of a message carries its "
      "acknowledgement and later deliveries are best attempts. At graceful termination the "
      "messages of the partly filled current window are rejected so that they are consumed "
      "again at the next start.";
  s.Examples.push_back(docs::AnnotatedExample{
      "Counting Passengers at Traffic",
      "Given traffic light data we count the number of distinct cars and the sum of passengers "
      "passing each light within one-hour windows of the time each event was created.",
      "input:\n"
      "  broker:\n"
      "    inputs:\n"
      "      - file:\n"
      "          paths: [ ./data/*.ndjson ]\n"
      "buffer:\n"
      "  system_window:\n"
      "    timestamp_mapping: root = this.created_at\n"
      "    size: 1h\n"
      "pipeline:\n"
      "  processors:\n"
      "    - group_by_value:\n"
      "        value: '${! json(\"traffic_light\") }'\n"
      "    - mapping: |\n"
      "        root = if batch_index() == 0 {\n"
      "          {\n"
      "            \"traffic_light\": this.traffic_light,\n"
      "            \"created_at\": @window_end_timestamp,\n"
      "            \"total_cars\": json(\"registration_plate\").from_all().unique().length(),\n"
      "            \"passengers\": json(\"passengers\").from_all().sum(),\n"
      "          }\n"
      "        } else { deleted() }\n"});
  // size is the one field without a default. The default limit of 524288000 bytes is 500 MiB.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldTarquish("timestamp_mapping",
                          "A mapping run on each message as it is written, whose result is the "
                          "message's timestamp: a numerical Unix time in seconds (with a "
                          "fraction for sub-second precision) or an RFC 3339 string. By default "
                          "the time of ingestion.",
                          {Value::String("root = this.created_at"),
                           Value::String("root = @kafka_timestamp_unix.number()")})
          .HasDefault(Value::String("root = now()")),
      docs::FieldString("size",
                        "A duration string describing the size of each window. By default "
                        "windows are aligned to the zeroth minute and zeroth hour on the UTC "
                        "clock, so windows of 30 seconds on a stream started at 10:47:12 start "
                        "with 10:47:00 to 10:47:30, followed by 10:47:30 to 10:48:00.",
                        {Value::String("30s"), Value::String("10m")}),
      docs::FieldString("slide",
                        "An optional duration string describing the distance between the "
                        "starts of consecutive windows; set, it makes the windows sliding. It "
                        "must be smaller than `size`.",
                        {Value::String("30s"), Value::String("10m")})
          .HasDefault(Value::String("")),
      docs::FieldString("offset",
                        "An optional duration string that shifts the window boundaries from "
                        "the zeroth minute and hour of the UTC clock. It cannot be equal to or "
                        "larger than `size` or `slide`.",
                        {Value::String("-6h"), Value::String("30m")})
          .HasDefault(Value::String("")),
      docs::FieldString("allowed_lateness",
                        "An optional duration string that lets late arrivals into a window: a "
                        "window is flushed this long after its end. Useful when event time is "
                        "used.",
                        {Value::String("10s"), Value::String("1m")})
          .HasDefault(Value::String("")),
      docs::FieldInt("limit",
                     "The maximum size (in bytes) of the message contents held pending before "
                     "writes wait for room. A batch larger than this is refused.")
          .HasDefault(Value::Int(524288000))
          .Advanced(),
  });
  return s;
}

namespace {

// An empty optional duration means 0; a set one parses or fails naming its field.
Result<int64_t> DurationField(const docs::ParsedConfig& conf, const std::string& name,
                              bool required) {
  // The sign is not checked here, because an offset may be negative; the range checks are left to
  // the caller.
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({name}));
  if (text.empty() && !required) return int64_t{0};
  Result<Duration> d = vt::core::ParseDuration(text);
  if (!d.ok()) {
    return vt::core::Errorf("failed to parse field '%v' as duration: %w", name, d.error());
  }
  return static_cast<int64_t>(d->count());
}

std::string Printed(int64_t d) { return vt::core::FormatDuration(Duration(d)); }

}  // namespace

// Checks the settings in relation to each other and compiles the mapping once, so a bad
// configuration fails here and not on the first write.
Result<component::buffer::ReaderWriterPtr> NewSystemWindowBuffer(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr,
                                                                 vt::core::Clock& clock) {
  systemWindowBuffer::settings s;
  VT_ASSIGN_OR_RETURN(s.size, DurationField(conf, "size", true));
  VT_ASSIGN_OR_RETURN(s.slide, DurationField(conf, "slide", false));
  // With no slide set this also refuses a size of 0 or less, since 0 is not lower than it. FloorTo
  // divides by the step, which must not be 0.
  if (s.slide >= s.size) {
    return vt::core::Errorf("invalid window slide '%v' must be lower than the size '%v'",
                            Printed(s.slide), Printed(s.size));
  }
  VT_ASSIGN_OR_RETURN(s.offset, DurationField(conf, "offset", false));
  // Negative offsets pass: a size of 24h with an offset of -6h puts the boundaries at 18:00 UTC.
  if (s.offset >= s.size) {
    return vt::core::Errorf("invalid offset '%v' must be lower than the size '%v'",
                            Printed(s.offset), Printed(s.size));
  }
  if (s.slide > 0 && s.offset >= s.slide) {
    return vt::core::Errorf("invalid offset '%v' must be lower than the slide '%v'",
                            Printed(s.offset), Printed(s.slide));
  }
  VT_ASSIGN_OR_RETURN(s.lateness, DurationField(conf, "allowed_lateness", false));
  // Keeps a tumbling window from falling further back than the previous one before it is due, so a
  // purge does not remove it while it waits for late messages.
  if (s.lateness >= s.size) {
    return vt::core::Errorf("invalid allowed_lateness '%v' must be lower than the size '%v'",
                            Printed(s.lateness), Printed(s.size));
  }
  VT_ASSIGN_OR_RETURN(std::string mapping, conf.FieldString({"timestamp_mapping"}));
  Result<tarquish::mapping::ExecutorPtr> exec = mgr->TarquEnvironment()->NewMapping(mapping);
  if (!exec.ok()) {
    return vt::core::Errorf("failed to parse tarquish mapping 'timestamp_mapping': %v",
                            PositionedParseError(exec.error(), mapping));
  }
  VT_ASSIGN_OR_RETURN(s.limit, conf.FieldInt({"limit"}));
  if (s.limit < 1) return vt::core::Errorf("limit must be at least 1, got %v", s.limit);
  return component::buffer::ReaderWriterPtr(
      std::make_shared<systemWindowBuffer>(s, *exec, std::move(mgr), clock));
}

// The lambda runs for each buffer built, after RegisterBufferOf has parsed the configuration
// against the fields of the spec. It leaves out the clock, so the default one is used.
Error RegisterSystemWindowBuffer(bundle::Environment& env) {
  return RegisterBufferOf(env, SystemWindowBufferSpec(),
                          [](const docs::ParsedConfig& pc, bundle::NewManagementPtr mgr) {
                            return NewSystemWindowBuffer(pc, std::move(mgr));
                          });
}

}  // namespace morva::impl::pure
