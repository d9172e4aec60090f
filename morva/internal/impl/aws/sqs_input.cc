/*
 * Reads messages from an SQS queue and settles them once the pipeline is done with them. Connect
 * starts two tasks: readLoop receives batches and offers them one by one to Read, and ackLoop
 * gathers acknowledgements into batched deletes or visibility resets and, each second, extends the
 * visibility of messages still held. The tasks, the reader and the acknowledgement functions share
 * one sqsShared through shared pointers, so an acknowledgement may outlive the reader. Close
 * raises soft stop, on which the loops finish and settle what they hold, then hard stop if the
 * deadline nears, which cancels those last calls.
 */
#include "morva/internal/impl/aws/sqs_input.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/impl/aws/config/session_fields.h"
#include "morva/internal/impl/aws/session.h"
#include "morva/internal/impl/aws/sqs_api.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/url.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xretry/exponential.h"
#include "pkg/xsync/channel.h"

namespace morva::impl::aws {

namespace {

namespace svc = pub::service;
using namespace std::chrono_literals;
using vt::core::Context;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
using vt::core::Task;

// Assumed for a message whose attributes give no usable VisibilityTimeout.
constexpr int kDefaultVisibilitySeconds = 30;
constexpr vt::core::Duration kTick = 1s;
// Messages younger than this are left out of a refresh, so one that is settled quickly costs no
// visibility call. A message added 0.4 s before a tick is first refreshed at the tick after it.
constexpr vt::core::Duration kRefreshAfter = 1s;

struct sqsiConfig {
  std::string URL;
  int WaitTimeSeconds = 0;
  bool DeleteMessage = true;
  bool ResetVisibility = true;
  int MaxNumberOfMessages = 10;
};

// The messages the pipeline holds, by message ID, with what refreshing their visibility needs.
class sqsInFlightTracker {
 public:
  explicit sqsInFlightTracker(vt::core::Clock& clock) : clock_(clock) {}

  void AddNew(const std::vector<SQSMessage>& msgs, const svc::Logger& log) {
    std::lock_guard<std::mutex> l(m_);
    for (const SQSMessage& msg : msgs) {
      if (msg.id.empty() || msg.receiptHandle.empty()) continue;
      // A message can be received again with a new receipt handle. Dropping the earlier entry
      // first keeps one order_ row per ID; otherwise a stale row would stay behind, and its
      // eviction would later drop the newer handle.
      RemoveLocked(msg.id);
      sqsInFlightHandle h;
      h.receiptHandle = msg.receiptHandle;
      h.timeoutSeconds = TimeoutOf(msg);
      h.addedAt = clock_.Now();
      h.seq = ++seq_;
      order_[h.seq] = msg.id;
      handles_[msg.id] = std::move(h);
      // Checked after each insert, so at most one entry has to go at a time. The lowest sequence
      // number is the longest held; its message is still delivered and acknowledged as usual, but
      // its visibility may run out first.
      if (handles_.size() > kMaxTrackedMessages) {
        auto oldest = order_.begin();
        log.Debugf("Too many SQS messages in flight; message '%v' is no longer refreshed",
                   oldest->second);
        handles_.erase(oldest->second);
        order_.erase(oldest);
      }
    }
  }

  void Remove(const std::string& id) {
    std::lock_guard<std::mutex> l(m_);
    RemoveLocked(id);
  }

  // The handles of the entries held for a second or more, and the largest of their time-outs.
  std::pair<std::vector<SQSHandle>, int> PullToRefresh() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<SQSHandle> out;
    // One timeout serves the whole refresh, so the largest is taken: with messages of 30 s and 120
    // s due, both are set to 120 s. It stays 0 when nothing is due, and refresh then returns
    // before using it, as 0 would release messages.
    int timeout = 0;
    const vt::core::TimePoint now = clock_.Now();
    for (const auto& [id, h] : handles_) {
      // addedAt is not moved forward by a refresh, so once a message is old enough it is returned
      // on every pull until it is removed.
      if (now - h.addedAt < kRefreshAfter) continue;
      out.push_back(SQSHandle{id, h.receiptHandle});
      timeout = std::max(timeout, h.timeoutSeconds);
    }
    return {std::move(out), timeout};
  }

  size_t Size() const {
    std::lock_guard<std::mutex> l(m_);
    return handles_.size();
  }

 private:
  struct sqsInFlightHandle {
    std::string receiptHandle;
    int timeoutSeconds = kDefaultVisibilitySeconds;
    vt::core::TimePoint addedAt;
    uint64_t seq = 0;
  };

  // The whole text must be a number: "45" gives 45, but for "45s" stoi uses two of three
  // characters and the default applies. Empty or out-of-range text makes stoi throw, which also
  // ends in the default.
  static int TimeoutOf(const SQSMessage& msg) {
    auto it = msg.attributes.find("VisibilityTimeout");
    if (it == msg.attributes.end()) return kDefaultVisibilitySeconds;
    try {
      size_t used = 0;
      int v = std::stoi(it->second, &used, 10);
      if (used == it->second.size()) return v;
    } catch (const std::exception&) {
    }
    return kDefaultVisibilitySeconds;
  }

  // The caller must hold m_. Both maps are changed together, and an unknown ID is ignored, which
  // matters because an acknowledged message is removed once by acknowledge and again by ackLoop.
  void RemoveLocked(const std::string& id) {
    auto it = handles_.find(id);
    if (it == handles_.end()) return;
    order_.erase(it->second.seq);
    handles_.erase(it);
  }

  vt::core::Clock& clock_;
  mutable std::mutex m_;
  std::map<std::string, sqsInFlightHandle> handles_;  // guarded by m_
  std::map<uint64_t, std::string> order_;             // guarded by m_: insertion order
  uint64_t seq_ = 0;                                  // guarded by m_
};

// What an acknowledgement function hands the acknowledgement task.
struct sqsAckItem {
  SQSHandle handle;
  bool rejected = false;
};

// What the input and its tasks share; it lives as long as the longest of them.
struct sqsShared {
  sqsShared(sqsiConfig c, Session s, svc::Logger l, vt::core::Clock& clk)
      : conf(std::move(c)), session(std::move(s)), log(std::move(l)), clock(clk) {}

  const sqsiConfig conf;
  const Session session;
  const svc::Logger log;
  vt::core::Clock& clock;
  // Hand-overs: Read takes what the receive task offers; the acknowledgement task takes what
  // acknowledgement functions offer.
  vt::xsync::Channel<SQSMessage> messagesChan{0};
  // A capacity of 0 means that a successful Send had a receiver: ackLoop has then taken the item
  // over and will include it in a flush, even if soft stop follows.
  vt::xsync::Channel<sqsAckItem> ackMessagesChan{0};
  shutdown::Signaller closeSignal;

  std::mutex mu;
  std::shared_ptr<sqsAPI> sqs;                  // guarded by mu; set by the first Connect
  std::shared_ptr<sqsInFlightTracker> tracker;  // guarded by mu
  bool started = false;                         // guarded by mu
  // Tasks still to end: Connect sets it to 2 and each loop counts itself out as its last step.
  std::atomic<int> running{0};

  // Copies the pointer under the lock, so the caller can use the client across awaits without
  // holding mu. It is null until the first Connect.
  std::shared_ptr<sqsAPI> Client() {
    std::lock_guard<std::mutex> l(mu);
    return sqs;
  }
  std::shared_ptr<sqsInFlightTracker> Tracker() {
    std::lock_guard<std::mutex> l(mu);
    return tracker;
  }
  // fetch_sub returns the value before the subtraction, so of two tasks the first sees 2 and does
  // nothing, and the second sees 1 and signals that the input has stopped.
  void TaskEnded() {
    if (running.fetch_sub(1) == 1) closeSignal.TriggerHasStopped();
  }
};

bool IsCancellation(const Error& err) {
  if (vt::core::Is(err, vt::core::ErrCanceled()) ||
      vt::core::Is(err, vt::core::ErrDeadlineExceeded())) {
    return true;
  }
  // Falls back to the text for an error that wraps a cancellation only as words: one ending in
  // "context canceled" counts, whatever comes before it. This keeps an ordinary shutdown out of
  // the error log.
  const std::string& text = err.message();
  static const std::string kCanceled = "context canceled";
  return text.size() >= kCanceled.size() &&
         text.compare(text.size() - kCanceled.size(), kCanceled.size(), kCanceled) == 0;
}

// Sends the handles in batches of max_number_of_messages, in order, through call; the first
// failed call ends it, and each refused entry is logged with the action's text.
template <class Call, class LogFailed>
Task<Error> inBatches(std::shared_ptr<sqsShared> s, std::vector<SQSHandle> handles, Call call,
                      LogFailed logFailed) {
  // Must be at least 1, or the loop would not advance; the config parser sees to that. With 23
  // handles and a size of 10 the batches cover 0 to 10, 10 to 20 and 20 to 23.
  const size_t per = static_cast<size_t>(s->conf.MaxNumberOfMessages);
  for (size_t from = 0; from < handles.size(); from += per) {
    const size_t to = std::min(from + per, handles.size());
    std::vector<SQSHandle> batch(handles.begin() + static_cast<std::ptrdiff_t>(from),
                                 handles.begin() + static_cast<std::ptrdiff_t>(to));
    Result<std::vector<SQSFailedEntry>> failed = co_await call(std::move(batch));
    // The batches after a failed call are not sent. Refused entries within a successful call, by
    // contrast, are only logged, and the result is still success.
    if (!failed.ok()) co_return failed.error();
    for (const SQSFailedEntry& f : *failed) logFailed(f);
  }
  co_return Error();
}

Task<Error> deleteMessages(std::shared_ptr<sqsShared> s, Context ctx,
                           std::vector<SQSHandle> handles) {
  std::shared_ptr<sqsAPI> sqs = s->Client();
  // The lambda holds the client by shared pointer and lives in the frame of inBatches, so the
  // client outlasts each call it starts.
  auto call = [sqs, ctx](std::vector<SQSHandle> batch) {
    return sqs->DeleteMessageBatch(ctx, std::move(batch));
  };
  auto logFailed = [s](const SQSFailedEntry& f) {
    s->log.Errorf("Failed to delete consumed SQS message '%v', response code: %v\n", f.id, f.code);
  };
  co_return co_await inBatches(s, std::move(handles), std::move(call), std::move(logFailed));
}

Task<Error> updateVisibilityMessages(std::shared_ptr<sqsShared> s, Context ctx, int timeout,
                                     std::vector<SQSHandle> handles) {
  std::shared_ptr<sqsAPI> sqs = s->Client();
  auto call = [sqs, ctx, timeout](std::vector<SQSHandle> batch) {
    return sqs->ChangeMessageVisibilityBatch(ctx, std::move(batch), timeout);
  };
  auto logFailed = [s](const SQSFailedEntry& f) {
    s->log.Debugf("Failed to update consumed SQS message '%v' visibility, response code: %v\n",
                  f.id, f.code);
  };
  co_return co_await inBatches(s, std::move(handles), std::move(call), std::move(logFailed));
}

// The receive task's back-off: 10 ms growing by 1.5 up to 60 s, without end; until its first
// reset its first wait is 500 ms.
class receiveBackOff {
 public:
  explicit receiveBackOff(vt::core::Clock& clock) : clock_(clock) {
    vt::xretry::ExponentialSettings first;
    first.initial_interval = 500ms;
    first.max_interval = 60s;
    first.max_elapsed_time = vt::core::Duration(0);
    b_.emplace(first, clock_);
  }
  vt::core::Duration Next() { return b_->NextBackOff().value_or(60s); }
  // Builds a new back-off instead of rewinding the old one, because the starting interval changes
  // from 500 ms to 10 ms.
  void Reset() {
    vt::xretry::ExponentialSettings s;
    s.initial_interval = 10ms;
    s.max_interval = 60s;
    s.max_elapsed_time = vt::core::Duration(0);
    b_.emplace(s, clock_);
  }

 private:
  vt::core::Clock& clock_;
  std::optional<vt::xretry::ExponentialBackOff> b_;
};

SQSReceiveOptions receiveOptions(const sqsiConfig& c) {
  SQSReceiveOptions opts;
  opts.maxNumberOfMessages = c.MaxNumberOfMessages;
  opts.waitTimeSeconds = c.WaitTimeSeconds;
  // Asks for all attributes: the receive count and message attributes become metadata, and the
  // tracker looks for a visibility timeout among the system ones.
  opts.attributeNames = {"All"};
  opts.messageAttributeNames = {"All"};
  return opts;
}

// One receive; the messages are tracked and appended to pending.
Task<void> receiveOnce(std::shared_ptr<sqsShared> s, std::shared_ptr<sqsInFlightTracker> tracker,
                       Context ctx, std::deque<SQSMessage>& pending, receiveBackOff& backoff) {
  SQSReceiveOptions opts = receiveOptions(s->conf);
  std::shared_ptr<sqsAPI> sqs = s->Client();
  Result<std::vector<SQSMessage>> got = co_await sqs->ReceiveMessage(ctx, std::move(opts));
  if (!got.ok()) {
    if (!IsCancellation(got.error())) {
      s->log.Errorf("Failed to pull new SQS messages: %v", got.error());
    }
    co_return;
  }
  if (!got->empty()) {
    // Tracking starts before the messages are offered to Read, so those waiting in pending are
    // refreshed as well. It must come before the loop below, which moves the messages out.
    tracker->AddNew(*got, s->log);
    for (SQSMessage& m : *got) pending.push_back(std::move(m));
  }
  // An empty answer resets the back-off only with long polling, where the service has already done
  // the waiting. Without it, polls of an empty queue grow further apart, up to the maximum. A
  // failed receive returned earlier and so lets the wait grow too.
  if (!got->empty() || s->conf.WaitTimeSeconds > 0) backoff.Reset();
}

Task<void> readLoop(std::shared_ptr<sqsShared> s, std::shared_ptr<sqsInFlightTracker> tracker) {
  std::pair<Context, vt::core::CancelFunc> soft = s->closeSignal.SoftStopCtx(Context::Background());
  Context softCtx = soft.first;
  std::deque<SQSMessage> pending;
  receiveBackOff backoff(s->clock);
  for (;;) {
    // A new batch is fetched only when the last one has been handed over, so a slow pipeline holds
    // back receiving.
    if (pending.empty()) co_await receiveOnce(s, tracker, softCtx, pending, backoff);
    if (pending.empty()) {
      // Reached after a failed receive as well as an empty one. An error from Sleep means soft
      // stop, which ends the loop.
      Error slept = co_await vt::core::Sleep(softCtx, backoff.Next(), s->clock);
      if (slept) break;
      continue;
    }
    Error sent = co_await s->messagesChan.Send(softCtx, std::move(pending.front()));
    if (sent) break;
    pending.pop_front();
  }
  soft.second();
  std::vector<SQSHandle> handles;
  for (const SQSMessage& m : pending) {
    if (m.id.empty() || m.receiptHandle.empty()) continue;
    SQSHandle h;
    h.id = m.id;
    h.receiptHandle = m.receiptHandle;
    handles.push_back(std::move(h));
  }
  if (s->conf.ResetVisibility && !handles.empty()) {
    // The soft-stop context is already cancelled here, so the reset runs under the hard-stop one.
    // A timeout of 0 lets other consumers receive the undelivered messages without waiting for
    // their visibility to run out.
    std::pair<Context, vt::core::CancelFunc> hard =
        s->closeSignal.HardStopCtx(Context::Background());
    Context hardCtx = hard.first;
    Error err = co_await updateVisibilityMessages(s, hardCtx, 0, std::move(handles));
    hard.second();
    if (err) s->log.Errorf("Failed to reset visibility timeout for pending messages: %v", err);
  }
  s->TaskEnded();
}

Task<void> flush(std::shared_ptr<sqsShared> s, Context ctx, bool rejected,
                 std::map<std::string, std::string>& pending) {
  std::vector<SQSHandle> handles;
  for (auto& kv : pending) {
    SQSHandle h;
    h.id = kv.first;
    h.receiptHandle = std::move(kv.second);
    handles.push_back(std::move(h));
  }
  // Cleared before the call, so a failed batch is logged and not tried again; its messages come
  // back to the queue when their visibility runs out. With reset_visibility off, rejected messages
  // are simply dropped here for the same outcome.
  pending.clear();
  if (handles.empty()) co_return;
  if (!rejected) {
    Error err = co_await deleteMessages(s, ctx, std::move(handles));
    if (err) s->log.Errorf("Failed to delete messages: %v", err);
  } else if (s->conf.ResetVisibility) {
    Error err = co_await updateVisibilityMessages(s, ctx, 0, std::move(handles));
    if (err) s->log.Errorf("Failed to reset the visibility timeout of messages: %v", err);
  }
}

Task<void> refresh(std::shared_ptr<sqsShared> s, std::shared_ptr<sqsInFlightTracker> tracker,
                   Context ctx) {
  std::pair<std::vector<SQSHandle>, int> due = tracker->PullToRefresh();
  if (due.first.empty()) co_return;
  Error err = co_await updateVisibilityMessages(s, ctx, due.second, std::move(due.first));
  if (err) s->log.Debugf("Failed to update messages visibility timeout: %v", err);
}

Task<void> ackLoop(std::shared_ptr<sqsShared> s, std::shared_ptr<sqsInFlightTracker> tracker) {
  std::pair<Context, vt::core::CancelFunc> hard = s->closeSignal.HardStopCtx(Context::Background());
  std::pair<Context, vt::core::CancelFunc> soft = s->closeSignal.SoftStopCtx(Context::Background());
  Context hardCtx = hard.first;
  const size_t flushAt = static_cast<size_t>(s->conf.MaxNumberOfMessages);
  // Receipt handles by message ID, so a second acknowledgement of the same message replaces the
  // first instead of putting a duplicate ID in the batch.
  std::map<std::string, std::string> deletes, resets;
  vt::core::TimePoint nextTick = s->clock.Now() + kTick;
  for (;;) {
    // The wait for an item ends at the next tick or on soft stop, whichever comes first. The
    // flushes use hardCtx instead, so soft stop does not cut off a call in progress.
    std::pair<Context, vt::core::CancelFunc> untilTick =
        vt::core::WithDeadline(soft.first, nextTick, s->clock);
    Context tickCtx = untilTick.first;
    vt::xsync::Received<sqsAckItem> item = co_await s->ackMessagesChan.Receive(tickCtx);
    untilTick.second();
    if (item.ok()) {
      std::map<std::string, std::string>& into = item->rejected ? resets : deletes;
      into[item->handle.id] = item->handle.receiptHandle;
      tracker->Remove(item->handle.id);
      // A full map is sent at once and not held for the tick. As the limit equals the batch size,
      // each flush fits in one request.
      if (into.size() >= flushAt) co_await flush(s, hardCtx, item->rejected, into);
    } else if (s->closeSignal.IsSoftStopSignalled()) {
      break;
    }
    // A receive takes a waiting acknowledgement even once its tick is due, so the tick is
    // checked after every item too: acknowledgements that keep coming must not hold it back.
    const vt::core::TimePoint now = s->clock.Now();
    // When a tick is late, the missed ones are skipped and not made up: with nextTick at 5 s and
    // now at 7.3 s, the work below runs once and the next tick is at 8 s.
    if (now < nextTick) continue;
    while (nextTick <= now) nextTick += kTick;
    co_await flush(s, hardCtx, false, deletes);
    co_await flush(s, hardCtx, true, resets);
    co_await refresh(s, tracker, hardCtx);
  }
  // Settles what was gathered before soft stop. This must come before TaskEnded, after which Close
  // may return.
  co_await flush(s, hardCtx, false, deletes);
  co_await flush(s, hardCtx, true, resets);
  soft.second();
  hard.second();
  s->TaskEnded();
}

// The acknowledgement of one message. Once soft stop is raised the acknowledgement task takes
// nothing more, and the message is settled here directly.
Task<Error> acknowledge(std::shared_ptr<sqsShared> s, SQSHandle handle, Context ctx, Error res) {
  // Without a receipt handle the service can be asked neither to delete nor to release the
  // message, so there is nothing to settle.
  if (handle.receiptHandle.empty()) co_return Error();
  // The pipeline is done with the message, whatever comes of it: it is no longer refreshed.
  if (std::shared_ptr<sqsInFlightTracker> tracker = s->Tracker()) tracker->Remove(handle.id);
  const bool rejected = static_cast<bool>(res);
  // With delete_message off an accepted message stays on the queue, and without refreshes it
  // becomes visible again unless something else deletes it.
  if (!rejected && !s->conf.DeleteMessage) co_return Error();
  sqsAckItem item;
  item.handle = handle;
  item.rejected = rejected;
  std::pair<Context, vt::core::CancelFunc> until =
      shutdown::ContextUntil(ctx, s->closeSignal.SoftStopEvent());
  Context sendCtx = until.first;
  Error sent = co_await s->ackMessagesChan.Send(sendCtx, std::move(item));
  until.second();
  // Success here means that ackLoop has taken the item, not that the message is deleted; a later
  // failure of the batch is only logged.
  if (!sent) co_return Error();
  // If soft stop is not the reason, the caller's context normally is, and its error is returned.
  // Otherwise the message is settled below under that same context, and a failed call is returned
  // to the caller.
  if (!s->closeSignal.IsSoftStopSignalled()) co_return ctx.IsDone() ? ctx.Err() : sent;
  std::vector<SQSHandle> one;
  one.push_back(handle);
  if (!rejected) co_return co_await deleteMessages(s, ctx, std::move(one));
  if (!s->conf.ResetVisibility) co_return Error();
  co_return co_await updateVisibilityMessages(s, ctx, 0, std::move(one));
}

// The body must be present, which Read checks first. Attributes without a string value are left
// out of the metadata.
svc::Message messageFrom(const SQSMessage& m) {
  svc::Message msg(*m.body);
  msg.MetaSet("sqs_message_id", m.id);
  msg.MetaSet("sqs_receipt_handle", m.receiptHandle);
  if (auto it = m.attributes.find("ApproximateReceiveCount"); it != m.attributes.end()) {
    msg.MetaSet("sqs_approximate_receive_count", it->second);
  }
  for (const auto& [name, value] : m.messageAttributes) {
    if (value) msg.MetaSet(name, *value);
  }
  return msg;
}

class awsSQSReader final : public svc::Input {
 public:
  explicit awsSQSReader(std::shared_ptr<sqsShared> s) : s_(std::move(s)) {}

  Task<Error> Connect(Context) override {
    std::shared_ptr<sqsInFlightTracker> tracker;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      if (!s_->sqs) s_->sqs = std::make_shared<sqsAPI>(s_->session, s_->conf.URL);
      // A repeated Connect succeeds without starting a second pair of tasks, and after Close none
      // are started at all.
      if (s_->started || s_->closeSignal.IsSoftStopSignalled()) co_return Error();
      s_->started = true;
      s_->tracker = std::make_shared<sqsInFlightTracker>(s_->clock);
      tracker = s_->tracker;
    }
    // Set before either task is spawned, or one that ended at once would be counted out before it
    // was counted in, and the stop signal would not be raised.
    s_->running = 2;
    vt::core::Spawn(readLoop(s_, tracker));
    vt::core::Spawn(ackLoop(s_, tracker));
    co_return Error();
  }

  Task<Result<svc::ReadResult>> Read(Context ctx) override {
    if (!s_->Client()) co_return svc::ErrNotConnected();
    std::pair<Context, vt::core::CancelFunc> until =
        shutdown::ContextUntil(ctx, s_->closeSignal.SoftStopEvent());
    Context readCtx = until.first;
    vt::xsync::Received<SQSMessage> got = co_await s_->messagesChan.Receive(readCtx);
    until.second();
    if (!got.ok()) {
      // Soft stop and a closed channel mean the end of the input, whereas the end of the caller's
      // own context is returned as that context's error.
      if (s_->closeSignal.IsSoftStopSignalled() ||
          vt::core::Is(got.error(), vt::xsync::ErrChannelClosed())) {
        co_return svc::ErrEndOfInput();
      }
      co_return ctx.IsDone() ? ctx.Err() : got.error();
    }
    // A message without a body is not passed on. It is neither deleted nor reset, only no longer
    // refreshed, so its visibility runs out by itself.
    if (!got->body) {
      if (std::shared_ptr<sqsInFlightTracker> tracker = s_->Tracker()) tracker->Remove(got->id);
      co_return vt::core::ErrCanceled();
    }
    svc::ReadResult r;
    r.msg = messageFrom(*got);
    std::shared_ptr<sqsShared> s = s_;
    SQSHandle handle;
    handle.id = got->id;
    handle.receiptHandle = got->receiptHandle;
    // Captures the shared state and not the reader, so a message can still be acknowledged after
    // the reader is gone.
    r.ack = [s, handle](Context actx, Error res) {
      return acknowledge(s, handle, std::move(actx), std::move(res));
    };
    co_return r;
  }

  Task<Error> Close(Context ctx) override {
    bool started = false;
    {
      std::lock_guard<std::mutex> l(s_->mu);
      started = s_->started;
      s_->started = true;  // no tasks start after Close
    }
    s_->closeSignal.TriggerSoftStop();
    // With no tasks there is nobody to call TaskEnded, and the wait at the end would last until
    // the context ended.
    if (!started) s_->closeSignal.TriggerHasStopped();
    if (std::optional<vt::core::Duration> left = ctx.Remaining(s_->clock)) {
      // Keeps the last second for the hard stop: with 10 s left the tasks get 9 s to finish on
      // their own, and with 1 s or less they are cut off at once. A context without a deadline
      // gets no hard stop here, only the wait below.
      const vt::core::Duration grace = *left - 1s;
      if (grace <= vt::core::Duration(0)) {
        s_->closeSignal.TriggerHardStop();
      } else {
        std::pair<Context, vt::core::CancelFunc> within =
            vt::core::WithTimeout(ctx, grace, s_->clock);
        Context withinCtx = within.first;
        Error waited = co_await vt::core::WaitEvent(s_->closeSignal.HasStoppedEvent(), withinCtx);
        within.second();
        if (!waited) co_return Error();
        if (ctx.IsDone()) co_return ctx.Err();
        s_->closeSignal.TriggerHardStop();
      }
    }
    co_return co_await vt::core::WaitEvent(s_->closeSignal.HasStoppedEvent(), ctx);
  }

 private:
  std::shared_ptr<sqsShared> s_;
};

Result<int> intIn(const svc::ParsedConfig& conf, const std::string& name, int64_t lo, int64_t hi) {
  VT_ASSIGN_OR_RETURN(int64_t v, conf.FieldInt({name}));
  // Compared as a 64-bit value before it is narrowed, so a huge number is refused and not wrapped
  // into the range.
  if (v < lo || v > hi) return Errorf("%s must be between %d and %d, got %d", name, lo, hi, v);
  return static_cast<int>(v);
}

}  // namespace

// The ranges named in the descriptions are only text here; NewSQSReaderFromParsed enforces them.
svc::ConfigSpec sqsInputSpec() {
  return svc::NewConfigSpec()
      .Stable()
      .Categories({"Services", "AWS"})
      .Summary("Consume messages from an AWS SQS URL.")
      .Description(
          "Messages are deleted once the pipeline acknowledged them and made visible again at "
          "once when it rejected them, both in batches; while the pipeline holds a message its "
          "visibility timeout is extended every second. Metadata: `sqs_message_id`, "
          "`sqs_receipt_handle`, `sqs_approximate_receive_count` and every message attribute "
          "with a string value.")
      .Field(svc::NewURLField("url").Description("The SQS URL to consume from."))
      .Field(svc::NewBoolField("delete_message")
                 .Description("Whether to delete the consumed message once it is acked. Disabling "
                              "allows you to handle the deletion using a different mechanism.")
                 .Default(true)
                 .Advanced())
      .Field(svc::NewBoolField("reset_visibility")
                 .Description("Whether to set the visibility timeout of the consumed message to "
                              "zero once it is nacked. Disabling honors the preset visibility "
                              "timeout specified for the queue.")
                 .Version("1.0.0")
                 .Default(true)
                 .Advanced())
      .Field(svc::NewIntField("max_number_of_messages")
                 .Description("The maximum number of messages to return on one poll. Valid "
                              "values: 1 to 10.")
                 .Default(int64_t{10})
                 .Advanced())
      .Field(svc::NewIntField("wait_time_seconds")
                 .Description("Whether to set the wait time. Enabling this activates "
                              "long-polling. Valid values: 0 to 20.")
                 .Default(int64_t{0})
                 .Advanced())
      .Fields(config::SessionFields());
}

Result<std::shared_ptr<svc::Input>> NewSQSReaderFromParsed(const svc::ParsedConfig& conf,
                                                           svc::Resources res,
                                                           vt::core::Clock& clock) {
  SessionOptions so;
  so.clock = &clock;
  VT_ASSIGN_OR_RETURN(Session session, GetSession(conf, so));
  sqsiConfig c;
  VT_ASSIGN_OR_RETURN(c.URL, conf.FieldString({"url"}));
  VT_ASSIGN_OR_RETURN(c.WaitTimeSeconds, intIn(conf, "wait_time_seconds", 0, 20));
  VT_ASSIGN_OR_RETURN(c.DeleteMessage, conf.FieldBool({"delete_message"}));
  VT_ASSIGN_OR_RETURN(c.ResetVisibility, conf.FieldBool({"reset_visibility"}));
  // The upper limit is that of a batch request, because this number also sets the size of the
  // delete and visibility batches. The lower limit of 1 keeps inBatches advancing.
  VT_ASSIGN_OR_RETURN(c.MaxNumberOfMessages, intIn(conf, "max_number_of_messages", 1,
                                                   static_cast<int64_t>(kSQSMaxBatchEntries)));
  auto s = std::make_shared<sqsShared>(std::move(c), std::move(session), res.GetLogger(), clock);
  return std::shared_ptr<svc::Input>(std::make_shared<awsSQSReader>(std::move(s)));
}

Error RegisterSQSInput(svc::Environment& env) {
  return env.RegisterInput("aws_sqs", sqsInputSpec(),
                           [](const svc::ParsedConfig& conf, svc::Resources res) {
                             return NewSQSReaderFromParsed(conf, std::move(res));
                           });
}

}  // namespace morva::impl::aws
