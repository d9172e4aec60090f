// Transactions of a producer with a transactional ID: beginning one, ending it by commit or
// abort (EndTxn at the transaction coordinator), retrying while the coordinator still finishes
// the previous transaction, and recovering a failed producer ID between transactions.

#include <algorithm>
#include <chrono>
#include <map>

#include "kafkaproto/generated/add_partitions_to_txn_request.h"
#include "kafkaproto/generated/add_partitions_to_txn_response.h"
#include "kafkaproto/generated/end_txn_request.h"
#include "kafkaproto/generated/end_txn_response.h"
#include "pkg/core/executor.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;

namespace {

// Gives back one unit on every way out of the scope, early co_return included. Declare it only
// after Acquire succeeded, or it releases a unit that was not taken.
struct releaseOnExit {
  vt::xsync::LocalSemaphore& s;
  ~releaseOnExit() { s.Release(1); }
};

}  // namespace

Task<Error> Client::BeginTransaction() {
  if (!cfg.txnID) co_return errNotTransactional();
  // txnMu serialises beginning and ending; everything below that touches inTxn runs under it.
  if (Error err = co_await producer->txnMu.Acquire(ctx, 1)) co_return err;
  releaseOnExit unlock{producer->txnMu};
  if (producer->inTxn) {
    co_return Error("invalid attempt to begin a transaction while already in a transaction");
  }
  Context never;
  if (Error err = co_await beginTxnLocked(never)) co_return err;
  // Opened only after inTxn is set and the producer ID checked, so a failed begin leaves producing
  // in a transaction closed.
  producer->producingTxn.store(true);
  co_return Error();
}

// The caller must hold txnMu. It does not look at inTxn, which lets EndAndBeginTransaction() call
// it while the flag is still set from the transaction just ended.
Task<Error> Client::beginTxnLocked(Context bctx) {
  recoverResult rec = co_await maybeRecoverProducerID(bctx);
  // A needed recovery that was not done means the ID cannot be used again, so no transaction may
  // start on it.
  if (rec.necessary && !rec.did) {
    logKV(LogLevelInfo, "unable to begin transaction due to unrecoverable producer id error", "err",
          rec.err);
    co_return Error::Wrap("producer ID has a fatal, unrecoverable error, err", rec.err);
  }
  // Without a producer ID (a cluster that cannot issue one, or a client pinned to versions
  // before InitProducerID) nothing would make the records transactional.
  ProducerIDResult id = co_await producerID(bctx);
  if (!id.err && id.id < 0) co_return errNoProducerIDForTxn();
  producer->inTxn = true;
  logKV(LogLevelInfo, "beginning transaction", "transactional_id", *cfg.txnID);
  co_return Error();
}

Error Client::BeginTransactionBlocking() {
  // RunSync blocks the calling thread until the task ends. On an executor thread that could hold
  // up the thread the task needs to finish, so the call is refused.
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(BeginTransaction());
}

// Reports three outcomes: not necessary when the ID is healthy, necessary and done when it was
// marked for reloading, and necessary but not done, with the error, when it cannot be recovered.
// Failing to get recoverMu counts as the last.
Task<Client::recoverResult> Client::maybeRecoverProducerID(Context rctx) {
  if (Error err = co_await producer->recoverMu.Acquire(rctx, 1))
    co_return recoverResult{true, false, err};
  releaseOnExit unlock{producer->recoverMu};
  ProducerIDResult id = co_await producerID(rctx);
  if (!id.err) co_return recoverResult{false, false, Error()};
  const kerr::Error* ke = kerr::As(id.err);
  if (ke == nullptr) co_return recoverResult{true, false, id.err};
  const int16_t v = producer->idVersion.load();
  // What can be recovered depends on the version. At version 3 an UNKNOWN_PRODUCER_ID is
  // recoverable but an INVALID_PRODUCER_EPOCH is not; that one needs version 4.
  const bool kip360 = v >= 3 && (vt::core::Is(id.err, kerr::UnknownProducerID()) ||
                                 vt::core::Is(id.err, kerr::InvalidProducerIDMapping()));
  const bool kip588 = v >= 4 && vt::core::Is(id.err, kerr::InvalidProducerEpoch());
  if (!kip360 && !kip588) co_return recoverResult{true, false, id.err};
  // Publishes a new object that keeps the ID and epoch but carries the reload error. Done
  // therefore means marked for reloading; no new ID has been fetched yet at this point.
  auto next = std::make_shared<zir::producerID>();
  next->id = id.id;
  next->epoch = id.epoch;
  next->err = errReloadProducerID();
  producer->id.store(std::move(next));
  co_return recoverResult{true, true, Error()};
}

// The function is called afresh for each attempt and must return a new task each time, because a
// task can be awaited only once. Success and errors other than CONCURRENT_TRANSACTIONS end the
// loop at once.
Task<Error> Client::doWithConcurrentTransactions(Context rctx, std::string name,
                                                 std::function<Task<Error>()> fn) {
  const auto start = clock->Now();
  Duration backoff = cfg.txnBackoff;
  int64_t tries = 0;
  for (;;) {
    Error err = co_await fn();
    if (!vt::core::Is(err, kerr::ConcurrentTransactions())) co_return err;
    const Duration since = clock->Now() - start;
    // Retries start at the configured pace and slow down when the wait drags on. With a backoff of
    // 20 ms, attempts are 20 ms apart until more than one second has passed since the start, then
    // 200 ms; a configured 500 ms is left as it is.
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
      // The caller gets the last CONCURRENT_TRANSACTIONS error, not a context error, so it can
      // tell that the previous transaction was still being finished.
      co_return err;
    }
  }
}

Task<Error> Client::endTxnOnce(Context ectx, int64_t id, int16_t epoch, bool commit,
                               bool invalidStateOK) {
  auto req = std::make_shared<kafkaproto::EndTxnRequest>();
  req->TransactionalId = *cfg.txnID;
  req->ProducerId = id;
  req->ProducerEpoch = epoch;
  req->Committed = commit;
  RequestResult res = co_await Request(ectx, req);
  if (res.err) co_return res.err;
  auto* resp = dynamic_cast<kafkaproto::EndTxnResponse*>(res.resp.get());
  if (resp == nullptr) co_return kerr::UnknownServerError();
  Error err = kerr::ErrorForCode(resp->ErrorCode);
  // With invalidStateOK, an INVALID_TXN_STATE answer counts as a successful end. Only the unsafe
  // mode of EndAndBeginTransaction() asks for this.
  if (invalidStateOK && vt::core::Is(err, kerr::InvalidTxnState())) co_return Error();
  co_return err;
}

namespace {

// A Kafka error no retry can mend (UNKNOWN_SERVER_ERROR too) leaves the producer ID failed.
bool failsProducerID(const Error& err) {
  // Errors that are not Kafka errors, such as a cancelled context, give a null pointer and do not
  // fail the ID; neither does success.
  const kerr::Error* ke = kerr::As(err);
  return ke != nullptr && !ke->Retriable;
}

// Clears every partition's addedToTxn; whether any was set. With readd, the partitions that
// were are listed by topic.
bool takeAddedToTxn(const topicsPartitionsData& topics,
                    std::map<std::string, std::vector<int32_t>>* readd) {
  bool anyAdded = false;
  for (const auto& [topic, parts] : topics) {
    for (const auto& tp : parts->load()->partitions) {
      // Reading and clearing is one atomic step, so a flag set at the same moment is either
      // counted here or stays for the next call, but is not lost.
      if (!tp->records || !tp->records->addedToTxn.exchange(false)) continue;
      anyAdded = true;
      if (readd != nullptr) (*readd)[topic].push_back(tp->records->partition);
    }
  }
  return anyAdded;
}

}  // namespace

Task<Error> Client::EndTransaction(Context ectx, bool commit) {
  if (Error err = co_await producer->txnMu.Acquire(ectx, 1)) co_return err;
  releaseOnExit unlock{producer->txnMu};
  // Ending without an open transaction succeeds and does nothing. The flag is cleared before
  // anything can fail, so a second call after a failed end also returns here.
  if (!producer->inTxn) co_return Error();
  producer->inTxn = false;
  producer->producingTxn.store(false);

  // Offsets a group added to the transaction end with it, even when no record was produced.
  bool anyAdded = false;
  if (consumer && consumer->g) {
    anyAdded = consumer->g->offsetsAddedToTxn.exchange(false);
  } else {
    logKV(LogLevelDebug,
          "transaction ending, no group loaded; this must be a producer-only transaction, not "
          "consume-modify-produce EOS");
  }
  if (takeAddedToTxn(*producer->topics.load(), nullptr)) anyAdded = true;
  // Partitions that were added again by EndAndBeginTransaction() belong to this transaction though
  // their flags were cleared, so readded alone is reason enough to send EndTxn.
  if (!anyAdded && !producer->readded) {
    logKV(LogLevelDebug,
          "no records were produced during the commit; thus no transaction was began; ending "
          "without doing anything");
    co_return Error();
  }

  ProducerIDResult id = co_await producerID(ectx);
  if (id.err) {
    // With a failed ID a commit is refused without asking the coordinator. An abort first tries to
    // recover the ID, and if that works the reload takes the place of EndTxn; if not, EndTxn is
    // sent all the same.
    if (commit) co_return kerr::OperationNotAttempted();
    recoverResult rec = co_await maybeRecoverProducerID(ectx);
    if (rec.did) co_return Error();
  }
  logKV(LogLevelInfo, "ending transaction", "transactional_id", *cfg.txnID, "producer_id", id.id,
        "epoch", id.epoch, "commit", commit);
  producer->readded = false;

  std::function<Task<Error>()> once = [this, ectx, id, commit]() {
    return endTxnOnce(ectx, id.id, id.epoch, commit, false);
  };
  Error err = co_await doWithConcurrentTransactions(ectx, "EndTxn", std::move(once));
  // UNKNOWN_SERVER_ERROR, which endTxnOnce() also returns for a response of the wrong type, does
  // not fail the ID here. EndAndBeginTransaction() makes no such exception.
  if (failsProducerID(err) && !vt::core::Is(err, kerr::UnknownServerError())) {
    failProducerID(id.id, id.epoch, err);
  }
  co_return err;
}

Task<Error> Client::EndAndBeginTransaction(Context ectx, EndBeginTxnHow how, bool commit,
                                           EndTxnCallback onEnd) {
  // A group's offsets belong in the same transaction; ending one for a group consumer is its
  // own operation.
  if (!cfg.group.empty()) co_return Error("cannot use EndAndBeginTransaction with EOS");
  if (!cfg.txnID) co_return errNotTransactional();
  if (Error err = co_await producer->txnMu.Acquire(ectx, 1)) co_return err;
  releaseOnExit unlock{producer->txnMu};
  const bool unsafe = how == EndBeginTxnHow::EndBeginTxnUnsafe;
  bool paused = false;
  // Outside the unsafe mode producing is paused for the whole end, so no record can slip in
  // between the two transactions. The unsafe mode skips this and has to add partitions again
  // afterwards.
  if (!unsafe) {
    if (Error err = co_await producer->pause(ectx)) co_return err;
    paused = true;
  }
  {
    Context never;
    // Held until the callback has run, which keeps record promises back. It is released by hand,
    // not by a guard: a co_return added between here and the release would leave promises blocked,
    // and one added before resume() would leave the producer paused.
    Error locked = co_await producer->promisesMu.Acquire(never, 1);
    (void)locked;
  }

  const bool wasIdle = !producer->inTxn;
  Error result;
  bool readd = false;
  ProducerIDResult id;
  std::map<std::string, std::vector<int32_t>> readdParts;
  if (!wasIdle) {
    const bool anyAdded = takeAddedToTxn(*producer->topics.load(), unsafe ? &readdParts : nullptr);
    if (!anyAdded && !producer->readded) {
      logKV(LogLevelDebug,
            "no records were produced during the commit; thus no transaction was began; ending "
            "without doing anything");
    } else {
      id = co_await producerID(ectx);
      // Set when no EndTxn is to be sent: a commit was refused because of the failed ID, or an
      // abort was settled by recovering it.
      bool settled = false;
      if (id.err) {
        if (commit) {
          result = kerr::OperationNotAttempted();
          settled = true;
        } else {
          recoverResult rec = co_await maybeRecoverProducerID(ectx);
          settled = rec.did;
        }
      }
      if (!settled) {
        logKV(LogLevelInfo, "ending transaction", "transactional_id", *cfg.txnID, "producer_id",
              id.id, "epoch", id.epoch, "commit", commit);
        producer->readded = false;
        std::function<Task<Error>()> once = [this, ectx, id, commit, unsafe]() {
          return endTxnOnce(ectx, id.id, id.epoch, commit, unsafe);
        };
        result = co_await doWithConcurrentTransactions(ectx, "EndTxn", std::move(once));
        if (failsProducerID(result)) failProducerID(id.id, id.epoch, result);
        // Adding again makes sense only when the old transaction really ended; after an error its
        // partitions are not moved to a next one.
        readd = unsafe && !result;
      }
    }
  }

  // The end's outcome goes to the callback before any record promise of the next transaction.
  // It is the caller's code: it runs on the blocking pool.
  if (onEnd) {
    // What the callback returns replaces the outcome of the end, so it can pass an error on or
    // swallow it. Capturing by reference is fine because this frame waits for the call to finish.
    auto callEnd = [&onEnd, &ectx, &result] { return onEnd(ectx, result); };
    result = co_await vt::core::RunBlocking(std::move(callEnd));
  }
  producer->promisesMu.Release(1);

  if (readd) {
    // Records produced while the end was under way went to partitions of the ended
    // transaction; they join the next one before it can be ended.
    producer->readded = true;
    std::function<Task<Error>()> once = [this, ectx, id, readdParts]() {
      return readdToTxn(ectx, id.id, id.epoch, readdParts);
    };
    result = co_await doWithConcurrentTransactions(ectx, "AddPartitionsToTxn", std::move(once));
  }
  if (paused) producer->resume();
  // A next transaction begins only after success. On an error inTxn keeps its value, unlike in
  // EndTransaction(), which clears it first.
  if (!result) {
    result = co_await beginTxnLocked(ectx);
    // Begun from outside a transaction, records may be produced from now on, as after
    // BeginTransaction.
    if (!result && wasIdle) producer->producingTxn.store(true);
  }
  co_return result;
}

Error Client::EndAndBeginTransactionBlocking(Context ectx, EndBeginTxnHow how, bool commit,
                                             EndTxnCallback onEnd) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(EndAndBeginTransaction(std::move(ectx), how, commit, std::move(onEnd)));
}

// Takes the list by value because every attempt extends it: to the partitions taken before the end
// it adds those flagged since. A retry starts again from the original list and picks up flags set
// in the meantime.
Task<Error> Client::readdToTxn(Context rctx, int64_t id, int16_t epoch,
                               std::map<std::string, std::vector<int32_t>> readd) {
  using aptReq = kafkaproto::AddPartitionsToTxnRequest;
  using aptResp = kafkaproto::AddPartitionsToTxnResponse;
  for (const auto& topic : *producer->topics.load()) {
    for (const auto& tp : topic.second->load()->partitions) {
      // The flag is only read, not cleared, so the end of the next transaction still sees these
      // partitions.
      if (tp->records && tp->records->addedToTxn.load()) {
        readd[topic.first].push_back(tp->records->partition);
      }
    }
  }
  auto req = std::make_shared<aptReq>();
  req->V3AndBelowTransactionalId = *cfg.txnID;
  req->V3AndBelowProducerId = id;
  req->V3AndBelowProducerEpoch = epoch;
  for (auto& entry : readd) {
    const std::string& topic = entry.first;
    auto& ps = entry.second;
    // Sorting comes first because std::unique drops only neighbouring duplicates. Partitions 2 and
    // 0 taken earlier, with 0 flagged again since, give 2, 0, 0 and are sent as 0, 2.
    std::sort(ps.begin(), ps.end());
    ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
    if (ps.empty()) continue;
    aptReq::AddPartitionsToTxnTopic t;
    t.Name = topic;
    t.Partitions = ps;
    req->V3AndBelowTopics.push_back(std::move(t));
  }
  RequestResult res = co_await Request(rctx, req);
  if (res.err) co_return res.err;
  auto* resp = dynamic_cast<aptResp*>(res.resp.get());
  if (resp == nullptr) co_return kerr::UnknownServerError();
  if (resp->ErrorCode != 0) co_return kerr::ErrorForCode(resp->ErrorCode);
  for (const auto& t : resp->ResultsByTopicV3AndBelow) {
    for (const auto& p : t.ResultsByPartition) {
      // The first failing partition decides the result. If it reports CONCURRENT_TRANSACTIONS, the
      // caller's retry loop sends the whole request again.
      if (p.PartitionErrorCode != 0) co_return kerr::ErrorForCode(p.PartitionErrorCode);
    }
  }
  co_return Error();
}

Error Client::EndTransactionBlocking(Context ectx, bool commit) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(EndTransaction(std::move(ectx), commit));
}

Task<Error> Client::AbortBufferedRecords(Context actx) {
  // A counter and not a flag, so that overlapping calls do not end each other's aborting state. It
  // must rise before the waiting topics are told and before the flush.
  producer->aborting.fetch_add(1);
  struct undo {
    Client* cl;
    // Runs when the coroutine ends, after Flush() has returned, so the aborting state covers the
    // whole wait, also when the flush fails.
    ~undo() {
      cl->producer->aborting.fetch_sub(1);
      cl->logKV(LogLevelDebug, "aborted buffered records");
    }
  } u{this};
  logKV(LogLevelInfo, "producer state set to aborting; continuing to wait via flushing");
  {
    // Wakes the records that wait for an unknown topic, which would otherwise hold up the flush.
    // The lock covers just this loop and is released before the await.
    std::lock_guard lock(producer->unknownTopicsMu);
    for (auto& unknown : producer->unknownTopics) {
      (void)unknown.second->fatal->TrySend(Error(ErrAborting()));
    }
  }
  co_return co_await Flush(actx);
}

Error Client::AbortBufferedRecordsBlocking(Context actx) {
  if (onExecutorThread()) return errBlockingOnExecutor();
  return vt::core::RunSync(AbortBufferedRecords(std::move(actx)));
}

// Fails the buffered records directly, without raising the aborting counter and without waiting
// for a flush.
void Client::UnsafeAbortBufferedRecords() { failBufferedRecords(ErrAborting()); }

}  // namespace zolvane::zir
