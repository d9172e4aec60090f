// The producer ID: loaded lazily with InitProducerID, bumped locally where a new epoch suffices,
// failed when an answer shows it unusable, and the sequence reset of every partition buffer that
// a new ID or epoch brings.

#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;

namespace {

// Only this error asks for a load. Any other stored error is final for that ID, and producerID
// hands it back on each call until the stored value is replaced.
bool needsReload(const Error& err) { return err && vt::core::Is(err, errReloadProducerID()); }

std::shared_ptr<const producerID> makeID(int64_t id, int16_t epoch, Error err) {
  return std::make_shared<const producerID>(producerID{id, epoch, std::move(err)});
}

}  // namespace

// Runs the load in a task of its own and waits for its event, so a caller whose context ends stops
// waiting at once. The task shares ownership of the state and can still write its result after the
// caller has gone.
Task<Client::ProducerIDResult> Client::ProducerID(Context ctx) {
  struct state {
    std::mutex mu;
    ProducerIDResult out;
    vt::core::Event done;
  };
  if (ctx.IsDone()) co_return ProducerIDResult{0, 0, ctx.Err()};
  auto st = std::make_shared<state>();
  spawn([](Client* cl, Context ctx, std::shared_ptr<state> st) -> Task<void> {
    ProducerIDResult r = co_await cl->producerID(ctx);
    {
      std::lock_guard lock(st->mu);
      st->out = std::move(r);
    }
    st->done.Set();
  }(this, ctx, st));
  Error err = co_await vt::core::WaitEvent(st->done, ctx);
  // A context that ends just as the load finishes does not discard the result: once the event is
  // set, the loaded ID is returned.
  if (err && !st->done.IsSet()) co_return ProducerIDResult{0, 0, err};
  std::lock_guard lock(st->mu);
  co_return st->out;
}

// Answers from the snapshot when no reload is due. Otherwise callers queue on idMu, and those
// behind the first usually find its result in the second look instead of loading again.
Task<Client::ProducerIDResult> Client::producerID(Context ctx) {
  std::shared_ptr<const zir::producerID> cur = producer->id.load();
  if (!needsReload(cur->err)) co_return ProducerIDResult{cur->id, cur->epoch, cur->err};

  // Giving up here changes nothing in the stored ID, so a later call tries again.
  if (Error err = co_await producer->idMu.Acquire(ctx, 1)) {
    co_return ProducerIDResult{cur->id, cur->epoch, errProducerIDLoadFail::New(err)};
  }
  struct release {
    vt::xsync::LocalSemaphore& s;
    ~release() { s.Release(1); }
  } unlock{producer->idMu};

  cur = producer->id.load();
  if (!needsReload(cur->err)) co_return ProducerIDResult{cur->id, cur->epoch, cur->err};

  if (cfg.disableIdempotency) {
    logKV(LogLevelInfo,
          "skipping producer id initialization because the client was configured to disable "
          "idempotent writes");
    producer->id.store(makeID(-1, -1, Error()));
    co_return ProducerIDResult{-1, -1, Error()};
  }
  // Without a transactional ID a new epoch needs no request: ID 7 at epoch 3 becomes ID 7 at epoch
  // 4. The last bump made here is from 32765 to 32766, which keeps the int16 from overflowing;
  // from 32766 on, InitProducerID is asked instead.
  if (!cfg.txnID && cur->id >= 0 && cur->epoch < 32766) {
    int16_t epoch = static_cast<int16_t>(cur->epoch + 1);
    // The buffers are marked before the new epoch is published. In the other order, a request
    // could load the new epoch and still number its batches from the old sequences.
    resetAllProducerSequences(cur->id, epoch);
    producer->id.store(makeID(cur->id, epoch, Error()));
    co_return ProducerIDResult{cur->id, epoch, Error()};
  }
  auto init = co_await doInitProducerID(ctx, cur->id, cur->epoch);
  auto& got = init.first;
  // The flag tells whether the outcome replaces the stored ID, be it success or a final error.
  // When false, the reload marker stays in place and the next call loads again.
  if (init.second) {
    resetAllProducerSequences(got.id, got.epoch);
    producer->id.store(makeID(got.id, got.epoch, got.err));
    // The exchange comes last, so the warning is used up only when it is really logged.
    if (!got.err && got.id < 0 && !cfg.txnID && !producer->warnedNoID.exchange(true)) {
      logKV(LogLevelWarn,
            "producing without idempotency: the cluster issued no producer ID, so a batch sent "
            "again after a lost answer may be stored twice");
    }
    co_return got;
  }
  co_return ProducerIDResult{cur->id, cur->epoch, errProducerIDLoadFail::New(got.err)};
}

Task<std::pair<Client::ProducerIDResult, bool>> Client::doInitProducerID(Context ctx,
                                                                         int64_t lastID,
                                                                         int16_t lastEpoch) {
  logKV(LogLevelInfo, "initializing producer id");
  auto req = std::make_shared<kafkaproto::InitProducerIdRequest>();
  req->TransactionalId = cfg.txnID;
  req->ProducerId = lastID;
  req->ProducerEpoch = lastEpoch;
  if (cfg.txnID) {
    req->TransactionTimeoutMs = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(cfg.txnTimeout).count());
  }
  RequestResult res = co_await Request(ctx, req);
  if (res.err) {
    if (vt::core::Is(res.err, errUnknownRequestKey()) || vt::core::Is(res.err, errBrokerTooOld())) {
      logKV(LogLevelInfo,
            "unable to initialize a producer id because the broker is too old or the client is "
            "pinned to an old version, continuing without a producer id");
      co_return std::pair{ProducerIDResult{-1, -1, Error()}, true};
    }
    // this->ctx is the client's own context, not the parameter that hides it. Only a closing
    // client makes this error final; otherwise a dead broker leaves the load to be tried again.
    if (vt::core::Is(res.err, errChosenBrokerDead()) && this->ctx.IsDone()) {
      logKV(LogLevelInfo, "producer id initialization failure due to dying client", "err", res.err);
      co_return std::pair{ProducerIDResult{lastID, lastEpoch, ErrClientClosed()}, true};
    }
    logKV(LogLevelInfo, "producer id initialization failure, discarding initialization attempt",
          "err", res.err);
    co_return std::pair{ProducerIDResult{lastID, lastEpoch, res.err}, false};
  }
  auto& resp = dynamic_cast<kafkaproto::InitProducerIdResponse&>(*res.resp);
  if (resp.ErrorCode == 0) {
    logKV(LogLevelInfo, "producer id initialization success", "id", resp.ProducerId, "epoch",
          static_cast<int32_t>(resp.ProducerEpoch));
    // Only the first success replaces -1; later loads leave the recorded version alone.
    int16_t unset = -1;
    producer->idVersion.compare_exchange_strong(unset, req->GetVersion());
    co_return std::pair{ProducerIDResult{resp.ProducerId, resp.ProducerEpoch, Error()}, true};
  }
  Error kerrErr = kerr::ErrorForCode(resp.ErrorCode);
  if (kerr::IsRetriable(kerrErr) || vt::core::Is(kerrErr, kerr::ConcurrentTransactions())) {
    logKV(LogLevelInfo,
          "producer id initialization resulted in retryable error, discarding initialization "
          "attempt",
          "err", kerrErr);
    co_return std::pair{ProducerIDResult{lastID, lastEpoch, kerrErr}, false};
  }
  logKV(LogLevelInfo, "producer id initialization errored", "err", kerrErr);
  co_return std::pair{ProducerIDResult{lastID, lastEpoch, kerrErr}, true};
}

// Fails the ID only while it is current and has no error yet. A failure reported for epoch 3 after
// a bump to epoch 4 is ignored, and the first of several errors stays.
void Client::failProducerID(int64_t id, int16_t epoch, Error err) {
  for (;;) {
    std::shared_ptr<const zir::producerID> cur = producer->id.load();
    if (cur->id != id || cur->epoch != epoch) {
      logKV(LogLevelInfo, "ignoring a fail producer id request due to current id being different",
            "current_id", cur->id, "current_epoch", static_cast<int32_t>(cur->epoch), "current_err",
            cur->err, "fail_id", id, "fail_epoch", static_cast<int32_t>(epoch), "fail_err", err);
      return;
    }
    if (cur->err) {
      logKV(LogLevelInfo,
            "ignoring a fail producer id because our producer id has already been failed",
            "current_id", cur->id, "current_epoch", static_cast<int32_t>(cur->epoch), "current_err",
            cur->err, "fail_err", err);
      return;
    }
    // Losing the swap means the ID was replaced meanwhile, so both checks run again on the new
    // value.
    if (producer->id.compare_exchange_strong(cur, makeID(id, epoch, err))) return;
  }
}

// Only marks the buffers; the sequence restarts when a batch is next taken under this ID and
// epoch. The three fields change under one hold of the buffer's lock, so no drain sees a
// half-written mark.
void Client::resetAllProducerSequences(int64_t id, int16_t epoch) {
  for (const auto& [name, tp] : *producer->topics.load()) {
    for (const auto& part : tp->load()->partitions) {
      if (!part->records) continue;
      std::lock_guard lock(part->records->mu);
      part->records->needSeqReset = true;
      part->records->seqResetPID = id;
      part->records->seqResetEpoch = epoch;
    }
  }
}

void Client::bumpRepeatedLoadErr(const Error& err) {
  for (const auto& [name, tp] : *producer->topics.load()) {
    for (const auto& part : tp->load()->partitions) {
      if (part->records) part->records->bumpRepeatedLoadErr(err);
    }
  }
  std::lock_guard lock(producer->unknownTopicsMu);
  for (auto& [name, entry] : producer->unknownTopics) {
    // TrySend consumes its argument, so each topic gets a copy. It never blocks under the lock; an
    // error offered to a full or closed queue is dropped.
    Error e = err;
    (void)entry->wait->TrySend(std::move(e));
  }
}

}  // namespace zolvane::zir
