#include "morva/internal/component/input/async_reader.h"

#include <atomic>
#include <boost/asio/detached.hpp>

#include "morva/internal/tracing/tracing.h"
#include "pkg/core/handle_copies.h"
#include "pkg/xsync/wait.h"

namespace morva::component::input {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

std::unique_ptr<vt::xretry::BackOff> ReadBackOff(vt::core::Clock& clock) {
  vt::xretry::ExponentialSettings s;
  s.initial_interval = std::chrono::milliseconds(100);
  s.max_interval = std::chrono::seconds(1);
  s.max_elapsed_time = vt::core::Duration(0);
  return std::make_unique<vt::xretry::ExponentialBackOff>(s, clock);
}

}  // namespace

std::unique_ptr<vt::xretry::BackOff> DefaultConnectionBackOff(vt::core::Clock& clock) {
  return ReadBackOff(clock);
}

struct AsyncReader::Metrics {
  metrics::StatCounterPtr received, up, failed, lost;
  metrics::StatTimerPtr latency;
  bool timed = true;  // the latency timer records: each transaction reads the clock twice
};

AsyncReaderOption AsyncReaderWithConnBackOff(std::shared_ptr<vt::xretry::BackOff> b) {
  return [b](AsyncReader& r) { r.conn_backoff_ = b; };
}

AsyncReaderOption AsyncReaderWithClock(vt::core::Clock& clock) {
  return [&clock](AsyncReader& r) { r.clock_ = &clock; };
}

std::shared_ptr<AsyncReader> AsyncReader::New(std::string type, AsyncPtr reader,
                                              ObservabilityPtr obs,
                                              std::vector<AsyncReaderOption> opts) {
  std::shared_ptr<AsyncReader> r(new AsyncReader());
  r->type_ = std::move(type);
  r->reader_ = std::move(reader);
  r->obs_ = obs ? std::move(obs) : NoopObservability();
  for (auto& o : opts) o(*r);
  if (!r->conn_backoff_) r->conn_backoff_ = DefaultConnectionBackOff(*r->clock_);
  r->read_backoff_ = ReadBackOff(*r->clock_);
  r->status_ = ConnectionPending(*r->obs_);
  r->reader_->InputEnded()
      .OnSet([ended = r->transactions_->InputEnded()] { ended.Set(); })
      .Release();
  vt::core::asio::co_spawn(vt::core::Executor::Default().executor(), Loop(r),
                           vt::core::asio::detached);
  return r;
}

ConnectionStatuses AsyncReader::ConnectionStatus() const {
  std::lock_guard lock(status_mu_);
  ConnectionStatuses out;
  out.push_back(status_);
  return out;
}

void AsyncReader::SetStatus(ConnectionStatusPtr s) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(s);
}

Task<Error> AsyncReader::WaitForClose(Context ctx) {
  co_return co_await sig_.WaitForHasStopped(std::move(ctx));
}

Task<bool> AsyncReader::ConnectLoop(const Context& leisurely, Metrics& m) {
  for (;;) {
    if (sig_.IsSoftStopSignalled()) co_return false;
    Error err = co_await reader_->Connect(leisurely);
    if (!err) {
      conn_backoff_->Reset();
      co_return true;
    }
    if (sig_.IsSoftStopSignalled() || vt::core::Is(err, ErrTypeClosed())) co_return false;
    SetStatus(ConnectionFailing(*obs_, err));
    obs_->Logger()->Error("Failed to connect to %v: %v", type_, err);
    m.failed->Incr(1);
    std::optional<vt::core::Duration> wait = ConnectRetryWait(err, *conn_backoff_);
    if (!wait) {
      obs_->Logger()->Error(
          "Maximum number of connection attempt retries has been met, gracefully terminating "
          "input %v",
          type_);
      co_return false;
    }
    Error slept = co_await vt::xsync::AwaitSleep(leisurely, *wait, *clock_);
    if (slept) co_return false;
  }
}

// Held for every transaction until its answer: the batch is kept only when traced, so that an
// untraced record has no room for it.
struct AsyncReader::Pending {
  // Made for every transaction: its members initialise themselves, so that nothing clears the
  // record first.
  Pending() {}  // NOLINT(modernize-use-equals-default): `= default` would zero the record
  std::shared_ptr<AsyncReader> self;
  std::unique_ptr<message::Batch> traced;
  AsyncAckFn ack;
  int64_t started = 0;  // the clock's span mark
  std::atomic<bool> answered{false};
};

void AsyncReader::Settle(Pending& p) {
  AsyncReader& r = *p.self;
  if (r.sig_.IsHardStopSignalled()) return;
  if (r.metrics_->timed) {
    r.metrics_->latency->Timing(r.clock_->SpanNanos(p.started));
  }
  if (p.traced) tracing::FinishSpans(*p.traced);
}

// The downstream's context is not passed on: the connector is answered under the hard stop's.
message::AckStart AsyncReader::Answer(const std::shared_ptr<Pending>& p, Error result) {
  if (p->answered.exchange(true)) return {Error(), {}};
  AsyncReader& r = *p->self;
  if (!p->ack || p->ack.IsNoop()) {
    // Nothing reaches the connector, so nothing is to be waited for before it closes: the
    // accounting ends here.
    Settle(*p);
    r.pending_acks_.Done();
    return {Error(), {}};
  }
  // Counted before the hard stop is tested: the exit, which runs after the hard stop was raised,
  // waits for every answer that found it not raised yet.
  r.acking_.Add(1);
  if (!r.sig_.IsHardStopSignalled()) {
    Settle(*p);
    message::AckStart acking = p->ack.Start(r.now_ctx_, std::move(result));
    if (!acking.now) return {std::nullopt, PassOn(p, std::move(acking.task))};
    r.Answered(*acking.now);
  } else {
    r.Answered(Error());
  }
  return {Error(), {}};
}

void AsyncReader::Answered(const Error& acked) {
  if (acked) obs_->Logger()->Error("Failed to acknowledge message: %v\n", acked);
  acking_.Done();
  pending_acks_.Done();
}

Task<Error> AsyncReader::PassOn(std::shared_ptr<Pending> p, Task<Error> acking) {
  Error acked = co_await std::move(acking);
  p->self->Answered(acked);
  co_return Error();
}

struct AsyncReader::Answering {
  std::shared_ptr<Pending> p;
  message::AckStart Start(const Context& /*downstream's*/, Error e) const {
    return Answer(p, std::move(e));
  }
};

Task<void> AsyncReader::Loop(std::shared_ptr<AsyncReader> self) {
  auto m = std::make_shared<Metrics>();
  metrics::NamespacedPtr stats = self->obs_->Metrics();
  m->received = stats->GetCounter("input_received");
  m->up = stats->GetCounter("input_connection_up");
  m->failed = stats->GetCounter("input_connection_failed");
  m->lost = stats->GetCounter("input_connection_lost");
  m->latency = stats->GetTimer("input_latency_ns");
  m->timed = !m->latency->Discards();
  const std::string span_name = "input_" + self->type_;
  auto leisurely_pair = self->sig_.SoftStopCtx(Context());
  auto now_pair = self->sig_.HardStopCtx(Context());
  const Context leisurely = leisurely_pair.first;
  const Context now_ctx = now_pair.first;
  log::ModularPtr logger = self->obs_->Logger();
  self->metrics_ = m;
  self->now_ctx_ = now_ctx;
  // The observability handle's tracer is fixed for its life.
  const tracing::ProviderPtr tracer = self->obs_->Tracer();
  const bool traced = Traced(tracer);

  bool connected = co_await self->ConnectLoop(leisurely, *m);
  if (connected) {
    logger->Info("Input type %v is now active", self->type_);
    m->up->Incr(1);
    self->SetStatus(ConnectionActive(*self->obs_));
  }
  bool read_backed_off = false;
  // Every transaction's record holds the reader, which the answers let go of on their threads.
  vt::core::HandleCopies<std::shared_ptr<AsyncReader>> selves(self);
  while (connected) {
    // A read there at once (a layer's) takes no coroutine of its own.
    std::optional<vt::core::Result<ReadResult>> got = self->reader_->ReadBatchNow(leisurely);
    if (!got) got.emplace(co_await self->reader_->ReadBatch(leisurely));
    vt::core::Result<ReadResult>& read = *got;
    if (!read.ok() && vt::core::Is(read.error(), ErrNotConnected())) {
      m->lost->Incr(1);
      self->SetStatus(ConnectionFailing(*self->obs_, ErrNotConnected()));
      if (!co_await self->ConnectLoop(leisurely, *m)) break;
      m->up->Incr(1);
      self->SetStatus(ConnectionActive(*self->obs_));
      continue;
    }
    if (self->sig_.IsSoftStopSignalled()) break;
    if (!read.ok() && vt::core::Is(read.error(), ErrTypeClosed())) break;
    if (!read.ok() || read->batch.empty()) {
      if (!read.ok()) {
        const Error& e = read.error();
        if (!vt::core::Is(e, vt::core::ErrCanceled()) && !vt::core::Is(e, ErrTimeout()) &&
            !vt::core::Is(e, ErrNotConnected())) {
          logger->Error("Failed to read message: %v\n", e);
        }
      }
      std::optional<vt::core::Duration> wait = self->read_backoff_->NextBackOff();
      read_backed_off = true;
      Error slept = co_await vt::xsync::AwaitSleep(
          leisurely, wait.value_or(std::chrono::seconds(1)), *self->clock_);
      if (slept) break;
      continue;
    }

    // Reset only after waiting: a reset reads the clock, and most reads follow a read.
    if (read_backed_off) {
      self->read_backoff_->Reset();
      read_backed_off = false;
    }
    message::Batch batch = std::move(read->batch);
    AsyncAckFn ack = std::move(read->ack);
    m->received->Incr(static_cast<int64_t>(batch.Len()));
    logger->Trace("Consumed %v messages from '%v'.\n", batch.Len(), self->type_);
    // From the heap at its own size: the executor's recycling cache would give the first block
    // it holds that is big enough, often a 256-byte one a channel's waiter freed, and the record
    // is held as long as the transaction is in flight (the heap's own cache of small blocks is
    // as quick here).
    auto pending = std::make_shared<Pending>();
    pending->self = selves.Take();
    if (traced) {
      tracing::InitSpans(tracer, span_name, batch);
      // Kept only to end its spans: untraced, the messages as read are not held until the
      // answer comes.
      pending->traced = std::make_unique<message::Batch>(batch);
    }
    pending->ack = std::move(ack);
    if (m->timed) pending->started = self->clock_->SpanMark();
    // The transaction's acknowledgement holds the only reference; the send keeps the transaction
    // with this loop when it fails, so the record stays reachable here until then.
    Pending* const record = pending.get();
    message::AckFunc answer = message::ForwardingAck(Answering{std::move(pending)});
    message::Transaction t = message::NewTransactionFunc(std::move(batch), std::move(answer));
    // Counted before the offer: the downstream may answer before the send returns.
    self->pending_acks_.Add(1);
    if (self->transactions_->TryHandOver(leisurely, t)) continue;
    Error offered = co_await self->transactions_->Send(leisurely, std::move(t));
    if (offered) {
      // The soft stop: never taken, never acknowledged.
      record->answered.store(true);
      self->pending_acks_.Done();
      break;
    }
  }

  // Nothing new comes: what is held downstream to fill a batch is to be handed on, or the
  // answers waited for here would never come.
  self->transactions_->AnnounceEnd();
  logger->Debug("Waiting for pending acks to resolve before shutting down.");
  // The hard stop ends the wait for answers; those already passing a result on are let finish.
  (void)co_await self->pending_acks_.Wait(now_ctx);
  (void)co_await self->acking_.Wait();
  logger->Debug("Pending acks resolved.");
  (void)co_await self->reader_->Close(Context());
  self->SetStatus(ConnectionClosed(*self->obs_));
  self->transactions_->Close();
  self->sig_.TriggerHasStopped();
  now_pair.second();
  leisurely_pair.second();
}

docs::FieldSpec ConnectionFieldSpec() {
  return docs::FieldObject("connection", "Customise how websocket connection attempts are made.")
      .WithChildren({docs::FieldInt(
                         "max_retries",
                         "An optional limit to the number of consecutive retry attempts that will "
                         "be made before abandoning the connection altogether and gracefully "
                         "terminating the input. When all inputs terminate in this way the service "
                         "(or stream) will shut down. If set to zero connections will never be "
                         "reattempted upon a failure. If set below zero this field is ignored "
                         "(effectively unset).",
                         {value::Value::Int(-1), value::Value::Int(10)})
                         .Optional()
                         .Advanced()})
      .Optional()
      .Advanced();
}

vt::core::Result<std::unique_ptr<vt::xretry::BackOff>> connectionBackOffFromParsed(
    const docs::ParsedConfig& conf) {
  std::unique_ptr<vt::xretry::BackOff> b = DefaultConnectionBackOff();
  if (!conf.Contains({"max_retries"})) return b;
  vt::core::Result<int64_t> n = conf.FieldInt({"max_retries"});
  if (!n.ok()) return n.error();
  if (*n < 0) return b;
  return std::unique_ptr<vt::xretry::BackOff>(
      std::make_unique<vt::xretry::LimitedBackOff>(std::move(b), static_cast<uint64_t>(*n)));
}

vt::core::Result<std::vector<AsyncReaderOption>> AsyncOptsFromParsed(
    const docs::ParsedConfig& conf) {
  if (!conf.Contains({"connection"})) return std::vector<AsyncReaderOption>{};
  auto b = connectionBackOffFromParsed(conf.Namespace({"connection"}));
  if (!b.ok()) return b.error();
  std::shared_ptr<vt::xretry::BackOff> shared = std::move(*b);
  return std::vector<AsyncReaderOption>{AsyncReaderWithConnBackOff(shared)};
}

}  // namespace morva::component::input
