#include "morva/internal/component/output/async_writer.h"

#include "morva/internal/message/collapsed_count.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/xsync/wait.h"

namespace morva::component::output {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

}  // namespace

struct AsyncWriter::Metrics {
  metrics::StatCounterPtr sent, batch_sent, error, up, failed, lost;
  metrics::StatTimerPtr latency;
  std::string span_name;
};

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

Task<AsyncWriter::Written> AsyncWriter::latencyMeasuringWrite(const Context& ctx,
                                                              const message::Batch& batch) {
  const vt::core::TimePoint start = clock_->Now();
  Written w;
  w.err = co_await sink_->WriteBatch(ctx, batch);
  w.latency_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - start).count();
  if (w.latency_ns <= 0) w.latency_ns = 1;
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

Task<AsyncWriter::Written> AsyncWriter::Reconnect(const Context& leisurely, Metrics& m,
                                                  const message::Batch& batch) {
  SetStatus(ConnectionFailing(*obs_, ErrNotConnected()));
  // The background context: whoever holds the lock gives it up at the soft stop at the latest.
  (void)co_await connect_mu_.Acquire(Context(), 1);
  Written w;
  if (Connected()) {
    // Another task reconnected while this one waited.
    w = co_await latencyMeasuringWrite(leisurely, batch);
    if (!w.err.SameAs(ErrNotConnected())) {
      connect_mu_.Release(1);
      co_return w;
    }
    m.error->Incr(1);
  }
  m.lost->Incr(1);
  for (;;) {
    if (!co_await ConnectLoop(leisurely, m)) {
      connect_mu_.Release(1);
      w.err = ErrTypeClosed();
      co_return w;
    }
    w = co_await latencyMeasuringWrite(leisurely, batch);
    if (!w.err.SameAs(ErrNotConnected())) break;
    m.error->Incr(1);
  }
  SetStatus(ConnectionActive(*obs_));
  m.up->Incr(1);
  connect_mu_.Release(1);
  co_return w;
}

Task<void> AsyncWriter::WriteTask(std::shared_ptr<AsyncWriter> self, std::shared_ptr<Metrics> m,
                                  Context leisurely) {
  log::ModularPtr logger = self->obs_->Logger();
  tracing::ProviderPtr tracer = self->obs_->Tracer();
  for (;;) {
    vt::xsync::Received<message::Transaction> got =
        co_await self->transactions_->Receive(leisurely);
    if (!got.ok()) break;  // the soft stop, or the queue closed and drained
    message::Transaction t = std::move(*got);
    logger->Trace("Attempting to write %v messages to '%v'.\n", t.Payload.Len(), self->type_);
    std::pair<message::Batch, std::vector<tracing::Span>> spanned;
    if (Traced(tracer)) {
      spanned = tracing::WithChildSpans(tracer, m->span_name, t.Payload);
    } else {
      spanned.first = t.Payload;
    }
    Written w = co_await self->latencyMeasuringWrite(leisurely, spanned.first);
    if (w.err && vt::core::Is(w.err, ErrNotConnected())) {
      w = co_await self->Reconnect(leisurely, *m, spanned.first);
    } else if (w.err) {
      m->error->Incr(1);
    }
    if (w.err && vt::core::Is(w.err, ErrTypeClosed())) {
      // The writer is closing: the batch was not written, so it is failed rather than left
      // unanswered (the upstream would wait for ever) or reported delivered.
      for (const tracing::Span& s : spanned.second) s.Finish();
      (void)co_await t.Ack(leisurely, ErrTypeClosed());
      break;
    }
    if (w.err) {
      if (self->type_ == "reject") {
        logger->Debug("Rejecting message: %v\n", w.err);
      } else {
        logger->Error("Failed to send message to %v: %v\n", self->type_, w.err);
      }
    } else {
      m->batch_sent->Incr(1);
      m->sent->Incr(message::MessageCollapsedCount(spanned.first));
      m->latency->Timing(w.latency_ns);
      logger->Trace("Successfully wrote %v messages to '%v'.\n", t.Payload.Len(), self->type_);
    }
    for (const tracing::Span& s : spanned.second) s.Finish();
    (void)co_await t.Ack(leisurely, w.err);
  }
  self->writers_.Done();
}

Task<void> AsyncWriter::Loop(std::shared_ptr<AsyncWriter> self) {
  auto m = std::make_shared<Metrics>();
  metrics::NamespacedPtr stats = self->obs_->Metrics();
  m->sent = stats->GetCounter("output_sent");
  m->batch_sent = stats->GetCounter("output_batch_sent");
  m->error = stats->GetCounter("output_error");
  m->latency = stats->GetTimer("output_latency_ns");
  m->up = stats->GetCounter("output_connection_up");
  m->failed = stats->GetCounter("output_connection_failed");
  m->lost = stats->GetCounter("output_connection_lost");
  m->span_name = "output_" + self->type_;
  auto leisurely_pair = self->sig_.SoftStopCtx(Context());
  const Context leisurely = leisurely_pair.first;

  if (co_await self->ConnectLoop(leisurely, *m)) {
    self->obs_->Logger()->Info("Output type %v is now active", self->type_);
    m->up->Incr(1);
    self->SetStatus(ConnectionActive(*self->obs_));
    self->writers_.Add(self->max_in_flight_);
    for (int i = 0; i < self->max_in_flight_; ++i) {
      vt::core::Executor::Default().Spawn(WriteTask(self, m, leisurely));
    }
    (void)co_await self->writers_.Wait();
  }

  leisurely_pair.second();
  (void)co_await self->sink_->Close(Context());
  self->SetStatus(ConnectionClosed(*self->obs_));
  self->sig_.TriggerHasStopped();
}

}  // namespace morva::component::output
