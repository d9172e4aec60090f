// Transactions of a producer with a transactional ID: beginning one, ending it by commit or
// abort (EndTxn at the transaction coordinator), retrying while the coordinator still finishes
// the previous transaction, and recovering a failed producer ID between transactions.

#include <chrono>

#include "kafkaproto/generated/end_txn_request.h"
#include "kafkaproto/generated/end_txn_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;

namespace {

struct releaseOnExit {
  vt::xsync::LocalSemaphore& s;
  ~releaseOnExit() { s.Release(1); }
};

}  // namespace

Task<Error> Client::BeginTransaction() {
  if (!cfg.txnID) co_return errNotTransactional();
  if (Error err = co_await producer->txnMu.Acquire(ctx, 1)) co_return err;
  releaseOnExit unlock{producer->txnMu};
  if (producer->inTxn) {
    co_return Error("invalid attempt to begin a transaction while already in a transaction");
  }
  recoverResult rec = co_await maybeRecoverProducerID(Context());
  if (rec.necessary && !rec.did) {
    logKV(LogLevelInfo, "unable to begin transaction due to unrecoverable producer id error", "err",
          rec.err);
    co_return Error::Wrap("producer ID has a fatal, unrecoverable error, err", rec.err);
  }
  producer->inTxn = true;
  producer->producingTxn.store(true);
  logKV(LogLevelInfo, "beginning transaction", "transactional_id", *cfg.txnID);
  co_return Error();
}

Error Client::BeginTransactionBlocking() {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(BeginTransaction());
}

Task<Client::recoverResult> Client::maybeRecoverProducerID(Context rctx) {
  if (Error err = co_await producer->recoverMu.Acquire(rctx, 1))
    co_return recoverResult{true, false, err};
  releaseOnExit unlock{producer->recoverMu};
  ProducerIDResult id = co_await producerID(rctx);
  if (!id.err) co_return recoverResult{false, false, Error()};
  const kerr::Error* ke = kerr::As(id.err);
  if (ke == nullptr) co_return recoverResult{true, false, id.err};
  const int16_t v = producer->idVersion.load();
  const bool kip360 = v >= 3 && (vt::core::Is(id.err, kerr::UnknownProducerID()) ||
                                 vt::core::Is(id.err, kerr::InvalidProducerIDMapping()));
  const bool kip588 = v >= 4 && vt::core::Is(id.err, kerr::InvalidProducerEpoch());
  if (!kip360 && !kip588) co_return recoverResult{true, false, id.err};
  auto next = std::make_shared<zir::producerID>();
  next->id = id.id;
  next->epoch = id.epoch;
  next->err = errReloadProducerID();
  producer->id.store(std::move(next));
  co_return recoverResult{true, true, Error()};
}

Task<Error> Client::doWithConcurrentTransactions(Context rctx, std::string name,
                                                 std::function<Task<Error>()> fn) {
  const auto start = clock->Now();
  Duration backoff = cfg.txnBackoff;
  int64_t tries = 0;
  for (;;) {
    Error err = co_await fn();
    if (!vt::core::Is(err, kerr::ConcurrentTransactions())) co_return err;
    const Duration since = clock->Now() - start;
    if (since > std::chrono::seconds(1) && backoff < std::chrono::milliseconds(200)) {
      backoff = std::chrono::milliseconds(200);
    }
    ++tries;
    logKV(LogLevelDebug,
          name +
              " failed with CONCURRENT_TRANSACTIONS, which may be because we ended a txn and "
              "began producing in a new txn too quickly; backing off and retrying",
          "backoff", backoff, "since_request_tries_start", since, "tries", tries);
    if (!co_await waitTries(rctx, backoff)) {
      if (ctx.IsDone()) {
        logKV(LogLevelError, "abandoning " + name + " retry due to client ctx quitting");
      } else {
        logKV(LogLevelError, "abandoning " + name + " retry due to request ctx quitting");
      }
      co_return err;
    }
  }
}

Task<Error> Client::EndTransaction(Context ectx, bool commit) {
  if (Error err = co_await producer->txnMu.Acquire(ectx, 1)) co_return err;
  releaseOnExit unlock{producer->txnMu};
  if (!producer->inTxn) co_return Error();
  producer->inTxn = false;
  producer->producingTxn.store(false);

  logKV(LogLevelDebug,
        "transaction ending, no group loaded; this must be a producer-only transaction, not "
        "consume-modify-produce EOS");
  bool anyAdded = false;
  for (const auto& [topic, parts] : *producer->topics.load()) {
    for (const auto& tp : parts->load()->partitions) {
      if (tp->records && tp->records->addedToTxn.exchange(false)) anyAdded = true;
    }
  }
  if (!anyAdded) {
    logKV(LogLevelDebug,
          "no records were produced during the commit; thus no transaction was began; ending "
          "without doing anything");
    co_return Error();
  }

  ProducerIDResult id = co_await producerID(ectx);
  if (id.err) {
    if (commit) co_return kerr::OperationNotAttempted();
    recoverResult rec = co_await maybeRecoverProducerID(ectx);
    if (rec.did) co_return Error();
  }
  logKV(LogLevelInfo, "ending transaction", "transactional_id", *cfg.txnID, "producer_id", id.id,
        "epoch", id.epoch, "commit", commit);

  Error err = co_await doWithConcurrentTransactions(ectx, "EndTxn", [&]() -> Task<Error> {
    auto req = std::make_shared<kafkaproto::EndTxnRequest>();
    req->TransactionalId = *cfg.txnID;
    req->ProducerId = id.id;
    req->ProducerEpoch = id.epoch;
    req->Committed = commit;
    RequestResult res = co_await Request(ectx, req);
    if (res.err) co_return res.err;
    auto* resp = dynamic_cast<kafkaproto::EndTxnResponse*>(res.resp.get());
    if (resp == nullptr) co_return kerr::UnknownServerError();
    co_return kerr::ErrorForCode(resp->ErrorCode);
  });
  if (const kerr::Error* ke = kerr::As(err);
      ke != nullptr && !ke->Retriable && !vt::core::Is(err, kerr::UnknownServerError())) {
    failProducerID(id.id, id.epoch, err);
  }
  co_return err;
}

Error Client::EndTransactionBlocking(Context ectx, bool commit) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(EndTransaction(std::move(ectx), commit));
}

Task<Error> Client::AbortBufferedRecords(Context actx) {
  producer->aborting.fetch_add(1);
  struct undo {
    Client* cl;
    ~undo() {
      cl->producer->aborting.fetch_sub(1);
      cl->logKV(LogLevelDebug, "aborted buffered records");
    }
  } u{this};
  logKV(LogLevelInfo, "producer state set to aborting; continuing to wait via flushing");
  {
    std::lock_guard lock(producer->unknownTopicsMu);
    for (auto& [name, u] : producer->unknownTopics) (void)u->fatal->TrySend(Error(ErrAborting()));
  }
  co_return co_await Flush(actx);
}

Error Client::AbortBufferedRecordsBlocking(Context actx) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(AbortBufferedRecords(std::move(actx)));
}

void Client::UnsafeAbortBufferedRecords() { failBufferedRecords(ErrAborting()); }

}  // namespace zolvane::zir
