#include "zolvane/pkg/zir/producer.h"

#include <algorithm>

#include "kafkaproto/record_batch.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"
#include "zolvane/pkg/kerr/kerr.h"

namespace zolvane::zir {

using vt::core::Error;

Error errQueue::TrySend(Error&& e) {
  std::lock_guard lock(mu_);
  if (closed_) return vt::xsync::ErrChannelClosed();
  if (q_.size() >= capacity_) return vt::xsync::ErrChannelFull();
  q_.push_back(std::move(e));
  fireLocked();
  return Error();
}

std::optional<Error> errQueue::TryReceive() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  Error e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void errQueue::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  fireLocked();
}

bool errQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

vt::core::Event errQueue::changed() {
  std::lock_guard lock(mu_);
  if (closed_ || !q_.empty()) {
    vt::core::Event fired;
    fired.Set();
    return fired;
  }
  return changed_;
}

void errQueue::fireLocked() {
  vt::core::Event fired = changed_;
  changed_ = vt::core::Event();
  fired.Set();
}

recBuf::recBuf(Client* c, std::string t, int32_t p) : cl(c), topic(std::move(t)), partition(p) {}

void recBuf::clearFailing() {
  std::shared_ptr<zir::sink> s;
  {
    std::lock_guard lock(mu);
    failing = false;
    if (!batches.empty()) s = sink;
  }
  if (s) s->maybeDrain();
}

int recBuf::undrainedBatchesLocked() const {
  int n = static_cast<int>(std::min<size_t>(cut.size() - std::min(drainIdx, cut.size()), 2));
  n += static_cast<int>(std::min<size_t>(uncut.size(), 2));
  return std::min(n, 2);
}

bool recBuf::lockedMaybeStartLinger() {
  if (cl->producer->flushing.load() > 0 || cl->producer->blocked.load() > 0) return false;
  lockedStopLinger();
  // The sink that leads the partition when the time passes drains it: leadership may move
  // meanwhile, and the new sink leaves lingering records to the timer.
  std::weak_ptr<recBuf> wrb = weak_from_this();
  auto due = std::make_shared<std::atomic<bool>>(false);
  lingerDue = due;
  lingering = cl->clock->AfterFunc(cl->cfg.linger, [wrb, due] {
    due->store(true);
    std::shared_ptr<zir::sink> sk;
    if (std::shared_ptr<recBuf> rb = wrb.lock()) {
      std::lock_guard lock(rb->mu);
      sk = rb->sink;
    }
    if (sk) sk->maybeDrainLingering();
  });
  return true;
}

void recBuf::lockedStopLinger() {
  if (lingering) {
    lingering->Stop();
    lingering.reset();
  }
  lingerDue.reset();
}

bool recBuf::lingerWaitingLocked() const {
  if (!lingering || !lingerDue || lingerDue->load()) return false;
  return cl->producer->flushing.load() == 0 && cl->producer->blocked.load() == 0;
}

void recBuf::unlingerAndManuallyDrain() {
  std::shared_ptr<zir::sink> s;
  {
    std::lock_guard lock(mu);
    lockedStopLinger();
    if (!batches.empty() && !failing) s = sink;
  }
  if (s) s->maybeDrain();
}

bool recBuf::opensNewBatchLocked(int64_t recBytes) const {
  // Cut batches are fixed: a record after them opens a batch unless uncut records already did.
  if (uncut.empty()) return true;
  return static_cast<int64_t>(kafkaproto::kRecordBatchOverhead) + 4 + uncut.back().recBytes +
             recBytes >
         maxRecordBatchBytes;
}

void recBuf::appendUncutLocked(int64_t recBytes) {
  // A batch takes records while they fit; the first record of a batch always goes in it.
  if (opensNewBatchLocked(recBytes)) uncut.emplace_back();
  uncut.back().n++;
  uncut.back().recBytes += recBytes;
}

void recBuf::recountUncutLocked() {
  uncut.clear();
  for (size_t i = cutRecs; i < batches.size(); ++i) {
    appendUncutLocked(batchedRecordBytes(*batches[i]));
  }
}

bool recBuf::bufferRecord(std::shared_ptr<promisedRec>& pr, bool abortOnNewBatch) {
  // Batches are cut when the sink takes records; a record opens a new one when the records no
  // request took yet leave it no room in their last batch.
  Record& r = *pr->Record;
  if (r.Timestamp == vt::core::WallTime{}) r.Timestamp = cl->clock->WallNow();
  r.Timestamp = std::chrono::time_point_cast<std::chrono::milliseconds>(r.Timestamp);
  r.Partition = partition;
  auto failOne = [&](Error err) {
    batchPromise b;
    b.recs.push_back(std::move(pr));
    b.err = std::move(err);
    b.partition = partition;
    cl->producer->promiseBatch(std::move(b));
  };
  // A record alone larger than a batch may be can never be sent.
  const int64_t recBytes = batchedRecordBytes(*pr);
  const int64_t alone = kafkaproto::kRecordBatchOverhead + 4 + recBytes;
  std::shared_ptr<zir::sink> s;
  bool refused = false;
  {
    std::lock_guard lock(mu);
    if (purged) {
      failOne(errPurged());
      return true;
    }
    // The close ends the client's context before it fails what is buffered, under this lock:
    // a record that comes after that would wait for a drain that never runs again.
    if (cl->ctx.IsDone()) {
      failOne(ErrClientClosed());
      return true;
    }
    if (alone > maxRecordBatchBytes) {
      failOne(kerr::MessageTooLarge());
      return true;
    }
    // The partitioner wants to hear of a new batch before the record goes into one. The records
    // no request took then fill their last batch, which goes now instead of waiting out the
    // linger time: the record that would have opened the next batch, and asked for the drain
    // below, goes to another partition.
    refused = abortOnNewBatch && opensNewBatchLocked(recBytes);
    if (refused) {
      if (cutRecs < batches.size() && !failing && sink != nullptr && lingering) {
        lockedStopLinger();
        s = sink;
      }
    } else {
      const bool hadUndrained = hasUndrainedLocked();
      batches.push_back(std::move(pr));
      appendUncutLocked(recBytes);
      bufferedRecs.fetch_add(1);
      bool drain = !failing && sink != nullptr;
      // With a linger time the first record that no request will take waits it out (unless a
      // flush or a blocked producer wants records out now), also while earlier batches are in
      // flight; later records ride along with it until they fill a batch, which goes at once.
      if (drain && cl->cfg.linger > Duration::zero()) {
        drain = hadUndrained ? undrainedBatchesLocked() > 1 : !lockedMaybeStartLinger();
        if (drain) lockedStopLinger();
      }
      // The sink is shared with its drain and answers: referenced only when it is to drain.
      if (drain) s = sink;
      // The hooks hear of the leader's sink whether or not this record makes it drain.
      for (HookProduceRecordPartitioned* h : cl->producer->hooksPartitioned) {
        h->OnProduceRecordPartitioned(&r, sink ? sink->nodeID : -1);
      }
    }
  }
  if (s) s->maybeDrain();
  return !refused;
}

std::vector<std::shared_ptr<promisedRec>> recBuf::takeAllLocked() {
  lockedStopLinger();
  std::lock_guard copyLock(copyMu);
  std::vector<std::shared_ptr<promisedRec>> out(std::make_move_iterator(batches.begin()),
                                                std::make_move_iterator(batches.end()));
  batches.clear();
  uncut.clear();
  bufferedRecs.store(0);
  // A cut batch the broker may hold leaves a gap before the records buffered later: an
  // idempotent producer starts a new epoch (unless one already took over these sequences).
  // Batches the broker cannot hold leave none: their sequence numbers are used again. A batch in
  // a request not yet answered may have been written, and the broker stores it whatever becomes
  // of its records here.
  if (!cut.empty()) {
    bool gap = false;
    for (size_t i = 0; i < cut.size(); ++i) gap = gap || cut[i].maybeStored || i < drainIdx;
    if (gap && !cl->cfg.txnID && cut.front().pid >= 0) {
      cl->failProducerID(cut.front().pid, cut.front().epoch, errReloadProducerID());
    } else if (!gap) {
      seq = cut.front().seq;
    }
  }
  cut.clear();
  cutRecs = 0;
  drainIdx = 0;
  okOnSink = false;
  return out;
}

void recBuf::noteMaybeStoredLocked(uint64_t id) {
  for (cutBatch& cb : cut) {
    if (cb.id == id) cb.maybeStored = true;
  }
}

void leastBackupInput::aim(const std::vector<std::shared_ptr<topicPartition>>* candidates) {
  mapping_ = candidates;
  rem_ = static_cast<int>(candidates->size());
}

std::pair<int, int64_t> leastBackupInput::Next() {
  if (rem_ <= 0) {
    // A partitioner asking past the candidates it was given.
    vt::xerrors::NewInvariantViolation(Error("backlog walk past its candidates"));
    return {-1, 0};
  }
  --rem_;
  const std::shared_ptr<recBuf>& rb = (*mapping_)[static_cast<size_t>(rem_)]->records;
  return {rem_, rb ? rb->bufferedRecs.load() : 0};
}

Error recBuf::maybeFailErrLocked(int64_t tries) const {
  if (batches.empty()) return Error();
  const promisedRec& first = *batches.front();
  if (std::optional<vt::core::Context> c = first.cancelingCtx(); c && c->IsDone()) {
    return c->Err();
  }
  if (first.Record && first.Record->Context && first.Record->Context->IsDone()) {
    return first.Record->Context->Err();
  }
  if (cl->cfg.recordTimeout > Duration::zero() && first.Record &&
      cl->clock->WallNow() - first.Record->Timestamp > cl->cfg.recordTimeout) {
    return ErrRecordTimeout();
  }
  if (tries >= cl->cfg.recordRetries) return ErrRecordRetries();
  if (cl->producer->aborting.load() > 0) return ErrAborting();
  return Error();
}

bool recBuf::checkUnknownFailLimit(const Error& err) {
  if (vt::core::Is(err, kerr::UnknownTopicOrPartition())) {
    unknownFailures++;
  } else {
    unknownFailures = 0;
  }
  return cl->cfg.maxUnknownFailures >= 0 && unknownFailures > cl->cfg.maxUnknownFailures;
}

void recBuf::bumpRepeatedLoadErr(const Error& err) {
  batchPromise b;
  {
    std::lock_guard lock(mu);
    if (batches.empty()) return;
    int64_t& tries = cut.empty() ? uncutTries : cut.front().tries;
    tries++;
    const bool canFail = cl->cfg.disableIdempotency || firstCanFailLocked();
    const bool batch0Fail = static_cast<bool>(maybeFailErrLocked(tries));
    const bool netErr = isRetryableBrokerErr(err) || isDialNonTimeoutErr(err);
    const bool retryableKerr = kerr::IsRetriable(err);
    const bool isUnknownLimit = checkUnknownFailLimit(err);
    const bool willFail =
        canFail && (batch0Fail || (!netErr && (!retryableKerr || isUnknownLimit)));
    std::shared_ptr<zir::sink> s = sink;
    cl->logKV(LogLevelWarn,
              "produce partition load error, bumping error count on first stored batch", "broker",
              s ? s->nodeID : -1, "topic", topic, "partition", partition, "err", err, "can_fail",
              canFail, "batch0_should_fail", batch0Fail, "is_network_err", netErr,
              "is_retryable_kerr", retryableKerr, "is_unknown_limit", isUnknownLimit, "will_fail",
              willFail);
    if (!willFail) return;
    b.recs = takeAllLocked();
    b.partition = partition;
    b.err = err;
  }
  if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
}

void sink::addRecBuf(const std::shared_ptr<recBuf>& rb) {
  {
    std::lock_guard lock(recBufsMu_);
    rb->recBufsIdx = static_cast<int>(recBufs_.size());
    recBufs_.push_back(rb);
  }
  rb->clearFailing();
}

void sink::removeRecBuf(const std::shared_ptr<recBuf>& rb) {
  std::lock_guard lock(recBufsMu_);
  if (rb->recBufsIdx < 0 || static_cast<size_t>(rb->recBufsIdx) >= recBufs_.size() ||
      recBufs_[rb->recBufsIdx] != rb) {
    return;
  }
  size_t idx = static_cast<size_t>(rb->recBufsIdx);
  recBufs_[idx] = recBufs_.back();
  recBufs_[idx]->recBufsIdx = static_cast<int>(idx);
  recBufs_.pop_back();
  rb->recBufsIdx = -1;
  if (recBufsStart_ >= recBufs_.size()) recBufsStart_ = 0;
}

std::vector<std::shared_ptr<recBuf>> sink::recBufsSnapshot() {
  std::lock_guard lock(recBufsMu_);
  return recBufs_;
}

void producer::init(Client* cl) {
  cl_ = cl;
  id.store(std::make_shared<const producerID>(producerID{-1, -1, errReloadProducerID()}));
  cl->cfg.hooks.eachOf<HookProduceRecordBuffered>(
      [&](HookProduceRecordBuffered* h) { hooksBuffered.push_back(h); });
  cl->cfg.hooks.eachOf<HookProduceRecordPartitioned>(
      [&](HookProduceRecordPartitioned* h) { hooksPartitioned.push_back(h); });
  cl->cfg.hooks.eachOf<HookProduceRecordUnbuffered>(
      [&](HookProduceRecordUnbuffered* h) { hooksUnbuffered.push_back(h); });
  cl->cfg.hooks.eachOf<HookProduceBatchWritten>(
      [&](HookProduceBatchWritten*) { hasHookBatchWritten = true; });
}

void producer::broadcastLocked() {
  vt::core::Event fired = changed_;
  changed_ = vt::core::Event();
  fired.Set();
}

producer::~producer() { releaseOwnPool(promisePool_); }

vt::core::asio::any_io_executor producer::promiseExecutor() {
  std::call_once(promisePoolOnce_,
                 [this] { promisePool_ = std::make_unique<vt::core::asio::thread_pool>(1); });
  return promisePool_->get_executor();
}

void producer::promiseBatch(batchPromise b) {
  if (!batchPromises_.push(std::move(b))) return;
  // Promises are the caller's code: they run on the client's promise thread, off the loops that
  // read the answers, one wake-up from the thread that handled the answer. They are delivered
  // there in a plain function; only when a transaction's end holds them back does a task wait.
  // Counted with the client's tasks as a task is, and holding the client as long.
  cl_->tasks.add();
  vt::core::asio::post(promiseExecutor(), [this, keep = cl_->shared_from_this()] {
    if (promisesMu.TryAcquire(1)) {
      deliverBatches();
    } else {
      cl_->spawnOn(promiseExecutor(), finishBatches());
    }
    cl_->tasks.done();
  });
}

Task<void> producer::finishBatches() {
  // The release that lets this task go on may resume it on another thread, so it returns to the
  // promise thread first.
  Context never;
  Error locked = co_await promisesMu.Acquire(never, 1);
  (void)locked;
  co_await vt::core::asio::post(promiseExecutor(), vt::core::asio::use_awaitable);
  deliverBatches();
}

void producer::deliverBatches() {
  // One batch after the other, so each partition's promises keep their order; the batches
  // queued meanwhile are delivered in the same pass: one trip a burst, not one a batch.
  batchPromise d = batchPromises_.takeHead();
  for (;;) {
    int64_t bytes = 0;
    bool idle = false;
    eachPrefetched(d.recs, [&](size_t i) {
      promisedRec& pr = *d.recs[i];
      bytes += pr.userSize();
      if (pr.Record) {
        pr.Record->LeaderEpoch = 0;
        // An unknown base offset (acks 0, a duplicate without one) stays unknown for every
        // record of the group.
        pr.Record->Offset = d.baseOffset < 0 ? -1 : d.baseOffset + static_cast<int64_t>(i);
        pr.Record->Partition = d.partition;
        pr.Record->ProducerID = d.pid;
        pr.Record->ProducerEpoch = d.epoch;
        pr.Record->Attrs = d.attrs;
      }
      cl_->finishRecordPromise(pr, d.err);
      // A record's room comes back as soon as its own promise has run: the promises after it
      // in the batch see it gone.
      if (!d.beforeBuf) idle = cl_->unbufferRecords(1, pr.userSize());
    });
    if (d.beforeBuf || d.recs.empty()) {
      std::lock_guard lock(mu);
      idle = bufferedRecords == 0 && blocked.load() == 0;
    }
    release(d.recs, bytes, idle);
    auto [next, more] = batchPromises_.dropPeek();
    if (!more) break;
    d = std::move(next);
  }
  promisesMu.Release(1);
}

void producer::release(std::vector<std::shared_ptr<promisedRec>>& recs, int64_t bytes, bool idle) {
  std::vector<std::shared_ptr<promisedRec>> gone;
  {
    std::lock_guard lock(releasedMu_);
    if (!idle && releasedBytes_ + bytes <= kMaxReleasedBytes) {
      releasedBytes_ += bytes;
      if (released_.empty()) {
        released_.swap(recs);
      } else {
        released_.insert(released_.end(), std::make_move_iterator(recs.begin()),
                         std::make_move_iterator(recs.end()));
      }
      anyReleased_.store(true, std::memory_order_release);
    } else if (idle) {
      // Nothing is being produced: no call may come to let them go.
      gone.swap(released_);
      releasedBytes_ = 0;
      anyReleased_.store(false, std::memory_order_relaxed);
    }
  }
  releaseEach(recs);
  recs.clear();
  releaseEach(gone);
}

void producer::freeReleased() {
  if (!anyReleased_.load(std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<promisedRec>> gone;
  {
    std::lock_guard lock(releasedMu_);
    gone.swap(released_);
    releasedBytes_ = 0;
    anyReleased_.store(false, std::memory_order_relaxed);
  }
  releaseEach(gone);
}

Task<void> producer::purgeTopics(std::vector<std::string> names) {
  {
    std::lock_guard lock(unknownTopicsMu);
    for (const std::string& t : names) {
      auto it = unknownTopics.find(t);
      if (it == unknownTopics.end()) continue;
      batchPromise b;
      b.recs = std::move(it->second->buffered);
      b.err = errPurged();
      it->second->wait->Close();
      unknownTopics.erase(it);
      if (!b.recs.empty()) promiseBatch(std::move(b));
    }
  }
  std::shared_ptr<const topicsPartitionsData> before = topics.load();
  topics.purgeTopics(names);
  for (const std::string& t : names) {
    auto it = before->find(t);
    if (it == before->end()) continue;
    std::shared_ptr<const topicPartitionsData> data = it->second->load();
    for (const auto& p : data->partitions) {
      std::shared_ptr<recBuf> rb = p->records;
      if (!rb) continue;
      std::shared_ptr<zir::sink> s;
      batchPromise b;
      {
        std::lock_guard lock(rb->mu);
        rb->purged = true;
        s = rb->sink;
        b.recs = rb->takeAllLocked();
      }
      if (s) s->removeRecBuf(rb);
      b.err = errPurged();
      b.partition = rb->partition;
      if (!b.recs.empty()) promiseBatch(std::move(b));
    }
  }
  co_return;
}

std::shared_ptr<sink> Client::newSink(int32_t node) { return std::make_shared<sink>(this, node); }

void Client::failBufferedRecords(const Error& err) {
  std::shared_ptr<const topicsPartitionsData> tps = producer->topics.load();
  for (const auto& [name, tp] : *tps) {
    for (const auto& p : tp->load()->partitions) {
      std::shared_ptr<recBuf> rb = p->records;
      if (!rb) continue;
      batchPromise b;
      {
        std::lock_guard lock(rb->mu);
        b.recs = rb->takeAllLocked();
      }
      b.err = err;
      b.partition = rb->partition;
      if (!b.recs.empty()) producer->promiseBatch(std::move(b));
    }
  }
  std::lock_guard lock(producer->unknownTopicsMu);
  for (auto& [name, u] : producer->unknownTopics) {
    batchPromise b;
    b.recs = std::move(u->buffered);
    b.err = err;
    u->wait->Close();
    if (!b.recs.empty()) producer->promiseBatch(std::move(b));
  }
  producer->unknownTopics.clear();
}

int32_t Client::maxRecordBatchBytesForTopic(const std::string& topic) const {
  int64_t overhead =
      26 + (cfg.id ? cfg.id->size() : 0) + (cfg.txnID ? cfg.txnID->size() : 0) + topic.size() + 14;
  int64_t fromWrite = static_cast<int64_t>(cfg.maxBrokerWriteBytes) - overhead;
  return static_cast<int32_t>(std::min<int64_t>(cfg.maxRecordBatchBytes, fromWrite));
}

void Client::doPartitionRecord(topicPartitions& parts, const topicPartitionsData& data,
                               std::shared_ptr<promisedRec> pr) {
  // The record was counted when it was accepted: its failure gives that room back.
  auto fail = [&](Error err) {
    batchPromise b;
    b.recs.push_back(pr);
    b.err = std::move(err);
    producer->promiseBatch(std::move(b));
  };
  if (data.loadErr && !kerr::IsRetriable(data.loadErr)) {
    fail(data.loadErr);
    return;
  }
  if (data.writablePartitions.empty()) {
    fail(Error("unable to partition record due to no usable partitions"));
    return;
  }
  // The partitioning lock covers the partitioner's choice only; the record is buffered after it,
  // under the buffer's own lock. The buffers are held by data's partitions, which the caller
  // keeps for the whole call, and a record already taken by one keeps its place there whatever
  // a metadata update does meanwhile.
  std::unique_lock lock(parts.partsMu);
  if (!parts.partitioner) parts.partitioner = cfg.partitioner->ForTopic(data.topic);
  TopicPartitioner& tp = *parts.partitioner;
  const Record& rec = *pr->Record;
  const std::vector<std::shared_ptr<topicPartition>>& candidates =
      tp.RequiresConsistency(rec) ? data.partitions : data.writablePartitions;
  if (candidates.empty()) {
    lock.unlock();
    fail(Error("unable to partition record due to no usable partitions"));
    return;
  }
  TopicBackupPartitioner* backup = tp.AsBackupPartitioner();
  TopicPartitionerOnNewBatch* onNewBatch = tp.AsOnNewBatch();
  const int n = static_cast<int>(candidates.size());
  // Under the lock; a bad choice is reported by the caller once it let the lock go.
  int pick = -1;
  auto choose = [&]() -> recBuf* {
    if (backup) {
      if (!parts.backupIter) parts.backupIter = std::make_shared<leastBackupInput>();
      parts.backupIter->aim(&candidates);
      pick = backup->PartitionByBackup(rec, n, *parts.backupIter);
    } else {
      pick = tp.Partition(rec, n);
    }
    if (pick < 0 || pick >= n) return nullptr;
    return candidates[static_cast<size_t>(pick)]->records.get();
  };
  auto badChoice = [&] {
    fail(vt::core::Errorf("invalid record partitioning choice of %d from %d available", pick, n));
  };
  recBuf* rb = choose();
  const uint64_t told = parts.newBatchesTold;
  lock.unlock();
  if (!rb) {
    badChoice();
    return;
  }
  if (rb->bufferRecord(pr, onNewBatch != nullptr)) return;
  // The partition refused the record that would open its next batch: the partitioner hears of
  // it once, by the first record refused since its choice, and chooses again.
  lock.lock();
  if (parts.newBatchesTold == told) {
    onNewBatch->OnNewBatch();
    ++parts.newBatchesTold;
  }
  rb = choose();
  lock.unlock();
  if (!rb) {
    badChoice();
    return;
  }
  rb->bufferRecord(pr, false);
}

}  // namespace zolvane::zir
