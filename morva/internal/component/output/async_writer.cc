#include "morva/internal/component/output/async_writer.h"

#include <coroutine>
#include <exception>

#include "morva/internal/message/collapsed_count.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/xsync/wait.h"

// The frame of a write task is held for as long as its write waits on the sink, one for every
// write in flight; a write task starts right after its starter's receive freed a bigger frame than
// its own, so its frame is allocated at its own size.
template <>
struct std::coroutine_traits<vt::core::RootTask,
                             std::shared_ptr<morva::component::output::AsyncWriter>> {
  using promise_type = vt::core::OwnSizedRootPromise;
};

namespace morva::component::output {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

}  // namespace

struct AsyncWriter::Metrics {
  metrics::StatCounterPtr sent, batch_sent, error, up, failed, lost;
  metrics::StatTimerPtr latency;
  bool timed = true;  // the latency timer records: each write reads the clock twice
  std::string span_name;
  // Taken once for all write tasks: a handle's logger may be made anew on every call.
  log::ModularPtr logger;
  tracing::ProviderPtr tracer;
  bool traced = false;  // the tracer records (a handle's tracer is fixed for its life)
};

AsyncWriter::AsyncWriter() = default;
AsyncWriter::~AsyncWriter() = default;

std::unique_ptr<vt::xretry::BackOff> DefaultWriterBackOff(vt::core::Clock& clock) {
  vt::xretry::ExponentialSettings s;
  s.initial_interval = std::chrono::milliseconds(500);
  s.max_interval = std::chrono::seconds(1);
  s.max_elapsed_time = vt::core::Duration(0);
  return std::make_unique<vt::xretry::ExponentialBackOff>(s, clock);
}

AsyncWriterOption AsyncWriterWithClock(vt::core::Clock& clock) {
  return [&clock](AsyncWriter& w) { w.clock_ = &clock; };
}

AsyncWriterOption AsyncWriterWithConnBackOff(std::shared_ptr<vt::xretry::BackOff> b) {
  return [b](AsyncWriter& w) { w.conn_backoff_ = b; };
}

std::shared_ptr<AsyncWriter> AsyncWriter::New(std::string type, int max_in_flight,
                                              AsyncSinkPtr sink, ObservabilityPtr obs,
                                              std::vector<AsyncWriterOption> opts) {
  std::shared_ptr<AsyncWriter> w(new AsyncWriter());
  w->type_ = std::move(type);
  w->max_in_flight_ = max_in_flight < 1 ? 1 : max_in_flight;
  w->sink_ = std::move(sink);
  w->obs_ = obs ? std::move(obs) : NoopObservability();
  for (auto& o : opts) o(*w);
  if (!w->conn_backoff_) w->conn_backoff_ = DefaultWriterBackOff(*w->clock_);
  w->status_ = ConnectionPending(*w->obs_);
  return w;
}

ConnectionStatuses AsyncWriter::ConnectionStatus() const {
  std::lock_guard lock(status_mu_);
  ConnectionStatuses out;
  out.push_back(status_);
  return out;
}

void AsyncWriter::SetStatus(ConnectionStatusPtr s) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(s);
}

bool AsyncWriter::Connected() const {
  std::lock_guard lock(status_mu_);
  return status_->Connected;
}

Error AsyncWriter::Consume(TransactionQueuePtr queue) {
  if (started_.exchange(true)) return ErrAlreadyStarted();
  transactions_ = std::move(queue);
  vt::core::Executor::Default().Spawn(Loop(shared_from_this()));
  return Error();
}

Task<Error> AsyncWriter::WaitForClose(Context ctx) {
  co_return co_await sig_.WaitForHasStopped(std::move(ctx));
}

int64_t AsyncWriter::LatencySince(int64_t start) const {
  const int64_t ns = clock_->SpanNanos(start);
  return ns <= 0 ? 1 : ns;
}

Task<AsyncWriter::Written> AsyncWriter::latencyMeasuringWrite(const Context& ctx,
                                                              const message::Batch& batch) {
  const int64_t start = clock_->SpanMark();
  Written w;
  w.err = co_await sink_->WriteBatch(ctx, batch);
  w.latency_ns = LatencySince(start);
  co_return w;
}

Task<bool> AsyncWriter::ConnectLoop(const Context& leisurely, Metrics& m) {
  for (;;) {
    Error err = co_await sink_->Connect(leisurely);
    if (!err) {
      conn_backoff_->Reset();
      co_return true;
    }
    if (sig_.IsSoftStopSignalled() || vt::core::Is(err, ErrTypeClosed())) co_return false;
    SetStatus(ConnectionFailing(*obs_, err));
    obs_->Logger()->Error("Failed to connect to %v: %v\n", type_, err);
    m.failed->Incr(1);
    std::optional<vt::core::Duration> wait = ConnectRetryWait(err, *conn_backoff_);
    if (!wait) co_return false;  // only a replaced back-off gives up
    Error slept = co_await vt::xsync::AwaitSleep(leisurely, *wait, *clock_);
    if (slept) co_return false;
  }
}

Task<void> AsyncWriter::Reconnect(const message::Batch& batch, Written& w) {
  const Context& leisurely = leisurely_;
  Metrics& m = *metrics_;
  SetStatus(ConnectionFailing(*obs_, ErrNotConnected()));
  // The background context: whoever holds the lock gives it up at the soft stop at the latest.
  (void)co_await connect_mu_.Acquire(Context(), 1);
  if (Connected()) {
    // Another task reconnected while this one waited.
    w = co_await latencyMeasuringWrite(leisurely, batch);
    if (!w.err.SameAs(ErrNotConnected())) {
      connect_mu_.Release(1);
      co_return;
    }
    m.error->Incr(1);
  }
  m.lost->Incr(1);
  for (;;) {
    if (!co_await ConnectLoop(leisurely, m)) {
      connect_mu_.Release(1);
      w.err = ErrTypeClosed();
      co_return;
    }
    w = co_await latencyMeasuringWrite(leisurely, batch);
    if (!w.err.SameAs(ErrNotConnected())) break;
    m.error->Incr(1);
  }
  SetStatus(ConnectionActive(*obs_));
  m.up->Incr(1);
  connect_mu_.Release(1);
  co_return;
}

// The task is launched as a coroutine stack of its own, as a spawn would, but with nothing beneath
// it: a spawn's frame (its completion handler, work guards and executors) would stay for the
// task's life beside every write in flight. Started at once, as a spawn starts it, so a task
// started by another waits for its first transaction before its starter writes.
void AsyncWriter::StartWriteTask() {
  writers_.Add(1);
  vt::core::StartRootTask(vt::core::Executor::Default().executor(), WriteTask(shared_from_this()));
}

// Write tasks start as transactions need them: a task that takes one while no other task waits
// for the next starts another, up to max_in_flight. An output that is written one transaction at
// a time thus keeps one or two tasks, not max_in_flight idle ones.
void AsyncWriter::GrowIfNoneWaits() {
  if (waiting_.load(std::memory_order_acquire) > 0) return;
  int started = started_tasks_.load(std::memory_order_relaxed);
  while (started < max_in_flight_) {
    if (started_tasks_.compare_exchange_weak(started, started + 1, std::memory_order_acq_rel)) {
      StartWriteTask();
      return;
    }
  }
}

// What one write keeps between its start and its acknowledgement. The steps around the write
// are plain functions, so that their temporaries take no room in the frame of every write task.
struct AsyncWriter::InFlight {
  struct Spanned {
    message::Batch batch;  // the payload with child spans
    std::vector<tracing::Span> spans;
  };
  std::unique_ptr<Spanned> traced;  // only with a tracer
  int64_t start = 0;  // the clock's span mark
  Written w;
};

message::Batch& AsyncWriter::BeginWrite(message::Transaction& t, InFlight& f) const {
  const Metrics& m = *metrics_;
  m.logger->Trace("Attempting to write %v messages to '%v'.\n", t.Payload.Len(), type_);
  if (m.traced) {
    std::pair<message::Batch, std::vector<tracing::Span>> spanned =
        tracing::WithChildSpans(m.tracer, m.span_name, t.Payload);
    f.traced = std::make_unique<InFlight::Spanned>();
    f.traced->batch = std::move(spanned.first);
    f.traced->spans = std::move(spanned.second);
  }
  if (m.timed) f.start = clock_->SpanMark();
  return f.traced ? f.traced->batch : t.Payload;
}

bool AsyncWriter::EndWrite(message::Transaction& t, InFlight& f) const {
  const Metrics& m = *metrics_;
  if (f.w.err && !vt::core::Is(f.w.err, ErrTypeClosed())) {
    if (type_ == "reject") {
      m.logger->Debug("Rejecting message: %v\n", f.w.err);
    } else {
      m.logger->Error("Failed to send message to %v: %v\n", type_, f.w.err);
    }
  } else if (!f.w.err) {
    m.batch_sent->Incr(1);
    m.sent->Incr(message::MessageCollapsedCount(f.traced ? f.traced->batch : t.Payload));
    m.latency->Timing(f.w.latency_ns);
    m.logger->Trace("Successfully wrote %v messages to '%v'.\n", t.Payload.Len(), type_);
  }
  if (f.traced) {
    for (const tracing::Span& s : f.traced->spans) s.Finish();
  }
  const bool closing = f.w.err && vt::core::Is(f.w.err, ErrTypeClosed());
  if (closing) f.w.err = ErrTypeClosed();
  return closing;
}

bool AsyncWriter::WriteNow(message::Transaction& t, InFlight& f) const {
  std::optional<Error> done = sink_->WriteBatchNow(leisurely_, BeginWrite(t, f));
  if (!done) return false;
  f.w.err = std::move(*done);
  return true;
}

// The calls are made here, not in the task: the copies of their arguments then live on this
// call's stack instead of taking room in the frame of every write task.
Task<Error> AsyncWriter::StartWrite(message::Transaction& t, InFlight& f) const {
  return sink_->WriteBatch(leisurely_, f.traced ? f.traced->batch : t.Payload);
}

message::AckStart AsyncWriter::StartAck(message::Transaction& t, InFlight& f) const {
  return std::move(t).StartAck(leisurely_, std::move(f.w.err));
}

// What a write task does with a transaction until it would wait: the write when the sink makes
// it at once, and the acknowledgement when it needs no wait. The task's queue also runs it while
// the task waits for its next transaction (Channel::Receiver::SetStep), so that a transaction
// written and answered at once neither resumes nor suspends the task. What is left to do with a
// wait (a write through a task, a failed write, an acknowledgement that waits) stays here for
// the task.
struct AsyncWriter::TaskWork final : TransactionQueue::InlineStep {
  using Stepped = TransactionQueue::Stepped;
  enum class Left { kNothing, kWrite, kFailed, kAck };
  explicit TaskWork(AsyncWriter& writer) : w(writer), rx(*writer.transactions_) {}

  // The transaction being written: held by the receiver, so that the task's frame, which every
  // write in flight keeps, holds it once.
  message::Transaction& Tran() { return rx.Held(); }

  // What the task's receiver gave: a transaction, the end, a wait to await first, or (after a
  // wait) a transaction that a step took and left the rest of to the task.
  enum class Got { kItem, kEnded, kWait, kLeft };
  Got Poll(Error waited = Error()) {
    switch (rx.PollHeld(w.leisurely_, std::move(waited))) {
      case TransactionQueue::Receiver::Got::kItem:
        return Got::kItem;
      case TransactionQueue::Receiver::Got::kEnded:
        return Got::kEnded;
      case TransactionQueue::Receiver::Got::kWait:
        break;
    }
    return Got::kWait;
  }
  // What a wait that gave `waited` leads to.
  Got Waited(Error waited) {
    if (rx.StepLeftWork()) return Got::kLeft;
    return Poll(std::move(waited));
  }

  // Goes on with the transaction the task has just received: true when done with it, else
  // `left` says what remains.
  bool Start() {
    w.GrowIfNoneWaits();
    // Measured here rather than through latencyMeasuringWrite: one coroutine frame less for
    // every write in flight. A write the sink makes at once costs no task at all.
    if (!w.WriteNow(Tran(), f)) {
      left = Left::kWrite;
      return false;
    }
    return Written();
  }

  // The write's result is in f: true when done with the transaction.
  bool Written() {
    if (w.metrics_->timed) f.w.latency_ns = w.LatencySince(f.start);
    if (f.w.err) {
      left = Left::kFailed;
      return false;
    }
    (void)w.EndWrite(Tran(), f);
    // An acknowledgement that needs no wait (the common one) is answered without a task.
    if (!Acked()) {
      left = Left::kAck;
      return false;
    }
    Clear();
    return true;
  }

  // Starts the acknowledgement of the result in f: true when it was answered at once, else its
  // task is in ack_task.
  bool Acked() {
    message::AckStart started = w.StartAck(Tran(), f);
    if (started.now) return true;
    ack_task = std::move(started.task);
    return false;
  }

  // Done with the transaction: nothing of it is kept until the next one.
  void Clear() {
    rx.Drop();
    f = InFlight();
    ack_task = vt::core::Task<Error>();
    left = Left::kNothing;
  }

  Stepped Run(message::Transaction& item) override {
    // The task counted itself waiting until it took a transaction.
    w.waiting_.fetch_sub(1, std::memory_order_acq_rel);
    rx.Hold(std::move(item));
    if (!Start()) return Stepped::kResume;
    // The task looks at the stop itself before it takes anything more.
    if (w.leisurely_.IsDone()) return Stepped::kResume;
    w.waiting_.fetch_add(1, std::memory_order_acq_rel);
    return Stepped::kDone;
  }

  AsyncWriter& w;
  // The task's receiver, in the task's frame with the rest of its work.
  TransactionQueue::Receiver rx;
  InFlight f;
  vt::core::Task<Error> ack_task;  // an acknowledgement that waits
  Left left = Left::kNothing;
};

// The rest of a transaction whose write failed or whose acknowledgement waits: true when the
// writer is closing.
Task<bool> AsyncWriter::Finish(TaskWork& work) {
  bool closing = false;
  if (work.left == TaskWork::Left::kFailed) {
    if (vt::core::Is(work.f.w.err, ErrNotConnected())) {
      co_await Reconnect(work.f.traced ? work.f.traced->batch : work.Tran().Payload, work.f.w);
    } else {
      metrics_->error->Incr(1);
    }
    // A writer that is closing did not write the batch: it is failed rather than left
    // unanswered (the upstream would wait for ever) or reported delivered.
    closing = EndWrite(work.Tran(), work.f);
    if (work.Acked()) {
      work.Clear();
      co_return closing;
    }
  }
  (void)co_await std::move(work.ack_task);
  work.Clear();
  co_return closing;
}

AsyncWriter::WriteSlot AsyncWriter::WriteTask(std::shared_ptr<AsyncWriter> self) {
  // Nothing beneath this frame would catch what escapes it; as for a spawned task, an exception
  // stops the process.
  try {
    // Nothing cancels a root task's receives: each takes no coroutine of its own, and a send
    // hands its transaction straight to the waiting task.
    TaskWork work(*self);
    work.rx.SetStep(&work);
    for (;;) {
      // A task that starts or comes back after a close now takes nothing more (a waiting sender
      // would otherwise hand it a transaction that the stop should have refused).
      if (work.w.leisurely_.IsDone()) break;
      work.w.waiting_.fetch_add(1, std::memory_order_acq_rel);
      TaskWork::Got got = work.Poll();
      while (got == TaskWork::Got::kWait) got = work.Waited(co_await work.rx.Wait());
      if (got != TaskWork::Got::kLeft) {
        work.w.waiting_.fetch_sub(1, std::memory_order_acq_rel);
        // The soft stop, or the queue closed and drained.
        if (got == TaskWork::Got::kEnded) break;
        if (work.Start()) continue;
      }
      // A step that finished its transaction and left the task to look at the stop.
      if (work.left == TaskWork::Left::kNothing) continue;
      if (work.left == TaskWork::Left::kWrite) {
        work.f.w.err = co_await work.w.StartWrite(work.Tran(), work.f);
        if (work.Written()) continue;
      }
      // What is left waits on more than the sink's write: in a coroutine of its own, so that
      // its awaits take no room in the frame of every write task.
      if (co_await work.w.Finish(work)) break;
    }
  } catch (...) {
    vt::core::AbortOnUnhandledException(std::current_exception());
  }
  self->writers_.Done();
}

Task<void> AsyncWriter::Loop(std::shared_ptr<AsyncWriter> self) {
  self->metrics_ = std::make_unique<Metrics>();
  Metrics* m = self->metrics_.get();
  metrics::NamespacedPtr stats = self->obs_->Metrics();
  m->sent = stats->GetCounter("output_sent");
  m->batch_sent = stats->GetCounter("output_batch_sent");
  m->error = stats->GetCounter("output_error");
  m->latency = stats->GetTimer("output_latency_ns");
  m->timed = !m->latency->Discards();
  m->up = stats->GetCounter("output_connection_up");
  m->failed = stats->GetCounter("output_connection_failed");
  m->lost = stats->GetCounter("output_connection_lost");
  m->span_name = "output_" + self->type_;
  m->logger = self->obs_->Logger();
  m->tracer = self->obs_->Tracer();
  m->traced = Traced(m->tracer);
  auto leisurely_pair = self->sig_.SoftStopCtx(Context());
  self->leisurely_ = leisurely_pair.first;

  if (co_await self->ConnectLoop(self->leisurely_, *m)) {
    self->obs_->Logger()->Info("Output type %v is now active", self->type_);
    m->up->Incr(1);
    self->SetStatus(ConnectionActive(*self->obs_));
    self->started_tasks_.store(1);
    self->StartWriteTask();
    (void)co_await self->writers_.Wait();
  }

  leisurely_pair.second();
  (void)co_await self->sink_->Close(Context());
  self->SetStatus(ConnectionClosed(*self->obs_));
  self->sig_.TriggerHasStopped();
}

}  // namespace morva::component::output
