// The per-broker sink: one drain task per broker takes a batch from the front of every record
// buffer led by that broker, writes them as one produce request (record batches of magic 2,
// compressed through the client's compressor when that makes them smaller), sends it, and
// finishes, retries or fails each batch by its partition's answer.
//
// Requests of a sink go one at a time: a batch is taken only after the previous request of its
// buffer was answered, so sequences and promise order follow the buffer's order.

#include <algorithm>
#include <chrono>

#include "kafkaproto/generated/add_partitions_to_txn_request.h"
#include "kafkaproto/generated/add_partitions_to_txn_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/record_batch.h"
#include "pkg/crc32c/crc32c.h"
#include "zolvane/pkg/kbin/kbin.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;

namespace {

// The lowest produce version the sink writes: record batches of magic 2.
constexpr int16_t kMinProduceVersion = 3;

int64_t millis(vt::core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A batch in one request: the records taken from the front of a buffer and their sequence.
struct takenBatch {
  std::shared_ptr<recBuf> rb;
  std::vector<std::shared_ptr<promisedRec>> recs;
  int32_t seq = 0;
  RecordAttrs attrs;
};

// How many of the batch's records still lead its buffer: none when they were failed while the
// request was out (aborting every buffered record), so that an answer never finishes records
// buffered after them. Under the buffer's lock.
size_t stillAtFront(const takenBatch& tb) {
  size_t n = 0;
  while (n < tb.recs.size() && n < tb.rb->batches.size() && tb.rb->batches[n] == tb.recs[n]) ++n;
  return n;
}

int32_t nextSeq(int32_t seq, int32_t n) {
  if (seq <= std::numeric_limits<int32_t>::max() - n) return seq + n;
  return static_cast<int32_t>(static_cast<int64_t>(seq) + n - 2147483648LL);
}

// Appends one record batch; the codec actually written is returned.
uint8_t appendBatch(std::string& dst, const std::vector<std::shared_ptr<promisedRec>>& recs,
                    int64_t pid, int16_t epoch, int32_t seq, bool transactional,
                    const compressor* comp, int16_t version) {
  int64_t first = millis(recs.front()->Record->Timestamp);
  int64_t maxTs = first;
  std::string raw;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Record& r = *recs[i]->Record;
    int64_t ts = millis(r.Timestamp);
    maxTs = std::max(maxTs, ts);
    kafkaproto::Record out;
    out.timestamp_delta = ts - first;
    out.offset_delta = static_cast<int32_t>(i);
    if (r.Key) out.key = std::string_view(*r.Key);
    if (r.Value) out.value = std::string_view(*r.Value);
    for (const RecordHeader& h : r.Headers) {
      out.headers.push_back({std::string_view(h.Key), std::string_view(h.Value)});
    }
    kafkaproto::AppendRecord(raw, out);
  }
  std::string scratch;
  std::string_view body = raw;
  uint8_t codec = 0;
  if (comp != nullptr) {
    auto [out, typ] = comp->compress(scratch, raw, version);
    if (out && typ > 0 && out->size() < raw.size()) {
      body = *out;
      codec = static_cast<uint8_t>(typ);
    }
  }
  int16_t attrs =
      static_cast<int16_t>(codec | (transactional ? kafkaproto::kAttrTransactional : 0));
  size_t start = dst.size();
  kbin::AppendInt64(dst, 0);
  kbin::AppendInt32(dst, 0);  // length, below
  kbin::AppendInt32(dst, -1);
  kbin::AppendInt8(dst, 2);
  kbin::AppendUint32(dst, 0);  // CRC, below
  kbin::AppendInt16(dst, attrs);
  kbin::AppendInt32(dst, static_cast<int32_t>(recs.size()) - 1);
  kbin::AppendInt64(dst, first);
  kbin::AppendInt64(dst, maxTs);
  kbin::AppendInt64(dst, pid);
  kbin::AppendInt16(dst, epoch);
  kbin::AppendInt32(dst, pid >= 0 ? seq : 0);
  kbin::AppendInt32(dst, static_cast<int32_t>(recs.size()));
  dst.append(body);
  size_t total = dst.size() - start;
  auto store32 = [&](size_t at, uint32_t v) {
    dst[at] = static_cast<char>(v >> 24);
    dst[at + 1] = static_cast<char>(v >> 16);
    dst[at + 2] = static_cast<char>(v >> 8);
    dst[at + 3] = static_cast<char>(v);
  };
  store32(start + 8, static_cast<uint32_t>(total - 12));
  store32(start + 17, vt::crc32c::Value(dst.data() + start + 21, total - 21));
  return codec;
}

}  // namespace

sink::sink(Client* c, int32_t id) : cl(c), nodeID(id) {
  inflightLimit = c->cfg.disableIdempotency ? c->cfg.maxProduceInflight : 1;
}

void sink::maybeDrain() {
  if (cl->cfg.manualFlushing && cl->producer->flushing.load() == 0) return;
  drainRequests_.fetch_add(1);
  again_.store(true);
  if (draining_.exchange(true)) return;
  cl->spawn(drainLoop());
}

Task<void> sink::drainLoop() {
  for (;;) {
    again_.store(false);
    bool sent = false;
    if (!cl->ctx.IsDone()) sent = co_await produceOnce();
    if (sent) continue;
    draining_.store(false);
    // A drain asked for while this one was finishing runs here, unless another took over.
    if (!again_.load() || cl->ctx.IsDone() || draining_.exchange(true)) co_return;
  }
}

Task<bool> sink::produceOnce() {
  bool any = false;
  for (const auto& rb : recBufsSnapshot()) {
    std::lock_guard lock(rb->mu);
    any = any || (!rb->failing && !rb->inflight && !rb->batches.empty());
  }
  if (!any) co_return false;
  if (cl->producer->aborting.load() > 0) {
    // Aborting: what is not in flight fails here instead of being sent.
    for (const auto& rb : recBufsSnapshot()) {
      batchPromise b;
      {
        std::lock_guard lock(rb->mu);
        if (rb->inflight) continue;
        b.recs = rb->takeAllLocked();
      }
      b.err = ErrAborting();
      b.partition = rb->partition;
      if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
    }
    co_return false;
  }
  Client::ProducerIDResult id = co_await cl->producerID(cl->ctx);
  if (id.err) {
    // Without a usable ID nothing can be sent: a load that may succeed later is retried after
    // a back-off; a final failure fails what is buffered.
    if (vt::core::As<errProducerIDLoadFail>(id.err) != nullptr && !cl->ctx.IsDone()) {
      cl->bumpRepeatedLoadErr(id.err);
      co_return co_await cl->waitTries(cl->ctx, cl->cfg.retryBackoff(++backoffs_));
    }
    for (const auto& rb : recBufsSnapshot()) {
      batchPromise b;
      {
        std::lock_guard lock(rb->mu);
        if (rb->inflight) continue;
        b.recs = rb->takeAllLocked();
      }
      b.err = id.err;
      b.partition = rb->partition;
      if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
    }
    co_return false;
  }

  vt::core::Result<std::shared_ptr<broker>> br =
      co_await cl->brokerOrErr(cl->ctx, nodeID, errUnknownBroker());
  int16_t version = kafkaproto::ProduceRequest::kMaxVersion;
  if (br.ok()) {
    if (auto v = (*br)->loadVersions(); v && v->versions[0] >= 0) {
      version = std::min<int16_t>(version, v->versions[0]);
    }
  }

  auto req = std::make_shared<kafkaproto::ProduceRequest>();
  req->TransactionalId = cl->cfg.txnID;
  req->Acks = cl->cfg.acks.val;
  req->TimeoutMs = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cl->cfg.produceTimeout).count());
  std::vector<takenBatch> taken;
  int64_t wireLength =
      26 + (cl->cfg.id ? cl->cfg.id->size() : 0) + (cl->cfg.txnID ? cl->cfg.txnID->size() : 0);
  for (const auto& rb : recBufsSnapshot()) {
    takenBatch tb;
    tb.rb = rb;
    {
      std::lock_guard lock(rb->mu);
      if (rb->failing || rb->inflight || rb->batches.empty()) continue;
      if (rb->lingering) {
        rb->lingering->Stop();
        rb->lingering.reset();
      }
      if (rb->needSeqReset) {
        rb->needSeqReset = false;
        rb->seq = 0;
      }
      // The front records up to the batch limit; a record alone over it was refused when
      // buffered.
      int64_t bytes = kafkaproto::kRecordBatchOverhead + 4;
      size_t n = 0;
      for (; n < rb->batches.size(); ++n) {
        const Record& r = *rb->batches[n]->Record;
        int64_t sz = 24 + userSize(r) + 8 * static_cast<int64_t>(r.Headers.size());
        if (n > 0 && bytes + sz > rb->maxRecordBatchBytes) break;
        bytes += sz;
      }
      if (wireLength + bytes + static_cast<int64_t>(rb->topic.size()) + 10 >
              cl->cfg.maxBrokerWriteBytes &&
          !taken.empty()) {
        continue;
      }
      wireLength += bytes + static_cast<int64_t>(rb->topic.size()) + 10;
      tb.recs.assign(rb->batches.begin(), rb->batches.begin() + static_cast<ptrdiff_t>(n));
      tb.seq = rb->seq;
      rb->inflight = true;
      rb->frontTries++;
    }
    taken.push_back(std::move(tb));
  }
  if (taken.empty()) co_return false;

  if (cl->cfg.txnID) {
    // Every partition joins the transaction before its first records are sent.
    std::vector<std::shared_ptr<recBuf>> toAdd;
    for (const takenBatch& tb : taken) {
      if (!tb.rb->addedToTxn.load()) toAdd.push_back(tb.rb);
    }
    if (!toAdd.empty()) {
      std::vector<std::shared_ptr<recBuf>> stripped;
      Error err = co_await addToTxn(id.id, id.epoch, std::move(toAdd), &stripped);
      if (err) {
        // The partitions cannot join: nothing of this request is sent, its batches fail and
        // the producer ID with them.
        cl->logKV(LogLevelInfo, "unable to add partitions to the transaction", "broker", nodeID,
                  "err", err);
        cl->failProducerID(id.id, id.epoch, err);
        for (takenBatch& tb : taken) {
          batchPromise b;
          b.partition = tb.rb->partition;
          b.err = err;
          {
            std::lock_guard lock(tb.rb->mu);
            tb.rb->inflight = false;
            tb.rb->frontTries = 0;
            size_t n = stillAtFront(tb);
            b.recs.assign(tb.rb->batches.begin(),
                          tb.rb->batches.begin() + static_cast<ptrdiff_t>(n));
            tb.rb->batches.erase(tb.rb->batches.begin(),
                                 tb.rb->batches.begin() + static_cast<ptrdiff_t>(n));
            tb.rb->bufferedRecs.fetch_sub(static_cast<int64_t>(n));
          }
          if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
        }
        co_return true;
      }
      if (!stripped.empty()) {
        // Partitions the coordinator does not know stay buffered and are added again once
        // metadata is fresh; the rest of the request goes on.
        std::erase_if(taken, [&](const takenBatch& tb) {
          if (std::find(stripped.begin(), stripped.end(), tb.rb) == stripped.end()) return false;
          std::lock_guard lock(tb.rb->mu);
          tb.rb->inflight = false;
          tb.rb->frontTries--;
          return true;
        });
        cl->triggerUpdateMetadata(true, "partitions unknown when adding them to the transaction");
        if (taken.empty()) {
          co_return co_await cl->waitTries(cl->ctx, cl->cfg.retryBackoff(++backoffs_));
        }
      }
    }
  }

  const compressor* comp = cl->compressor.get();
  for (takenBatch& tb : taken) {
    kafkaproto::ProduceRequest::TopicProduceData* td = nullptr;
    for (auto& t : req->TopicData) {
      if (t.Name == tb.rb->topic) td = &t;
    }
    if (td == nullptr) {
      req->TopicData.emplace_back();
      td = &req->TopicData.back();
      td->Name = tb.rb->topic;
    }
    kafkaproto::ProduceRequest::PartitionProduceData pd;
    pd.Index = tb.rb->partition;
    std::string bytes;
    uint8_t codec = appendBatch(bytes, tb.recs, id.id, id.epoch, tb.seq, cl->cfg.txnID.has_value(),
                                comp, version);
    tb.attrs.attrs = static_cast<uint8_t>(codec | (cl->cfg.txnID ? 0x10 : 0));
    pd.Records = kafkaproto::Bytes(std::move(bytes));
    td->PartitionData.push_back(std::move(pd));
  }

  RequestResult res;
  if (!br.ok()) {
    res.err = br.error();
  } else {
    pinReq pin;
    pin.min = kMinProduceVersion;
    pin.max = kafkaproto::ProduceRequest::kMaxVersion;
    pin.pinMin = true;
    res = co_await (*br)->waitResp(cl->ctx, req, pin);
  }
  if (res.resp) produceVersion.store(res.resp->GetVersion());

  auto* resp = dynamic_cast<kafkaproto::ProduceResponse*>(res.resp.get());
  bool retryAfterBackoff = false;
  bool refreshMetadata = false;
  for (takenBatch& tb : taken) {
    Error err = res.err;
    int64_t baseOffset = -1;
    if (!err && resp != nullptr && cl->cfg.acks.val != 0) {
      const kafkaproto::ProduceResponse::PartitionProduceResponse* pr = nullptr;
      for (const auto& t : resp->Responses) {
        if (t.Name != tb.rb->topic) continue;
        for (const auto& p : t.PartitionResponses) {
          if (p.Index == tb.rb->partition) pr = &p;
        }
      }
      if (pr == nullptr) {
        // An answer that leaves a partition out says nothing of its batch: it is sent again.
        err = kerr::UnknownServerError();
      } else {
        err = pr->ErrorCode == 0 ? Error() : kerr::ErrorForCode(pr->ErrorCode);
        baseOffset = pr->BaseOffset;
        if (pr->ErrorCode == 46) {  // DUPLICATE_SEQUENCE_NUMBER: written before
          err = Error();
          if (baseOffset < 0) baseOffset = -1;
        }
      }
    }
    batchPromise b;
    b.partition = tb.rb->partition;
    b.pid = id.id;
    b.epoch = id.epoch;
    b.attrs = tb.attrs;
    bool retry = false;
    {
      std::lock_guard lock(tb.rb->mu);
      tb.rb->inflight = false;
      // CORRUPT_MESSAGE is marked retriable, but sending the same bytes again cannot help.
      bool retriable = err && (kerr::IsRetriable(err) || isRetryableBrokerErr(err)) &&
                       !vt::core::Is(err, kerr::CorruptMessage());
      if (err && retriable && cl->producer->aborting.load() > 0) {
        err = ErrAborting();  // not sent again while buffered records are being aborted
      } else if (err && retriable && tb.rb->frontTries < cl->cfg.recordRetries &&
                 !cl->ctx.IsDone()) {
        retry = true;
      } else {
        // Finished or failed: the batch leaves the front of its buffer.
        size_t n = stillAtFront(tb);
        b.recs.assign(tb.rb->batches.begin(), tb.rb->batches.begin() + static_cast<ptrdiff_t>(n));
        tb.rb->batches.erase(tb.rb->batches.begin(),
                             tb.rb->batches.begin() + static_cast<ptrdiff_t>(n));
        tb.rb->bufferedRecs.fetch_sub(static_cast<int64_t>(n));
        tb.rb->frontTries = 0;
        if (!err) {
          tb.rb->seq = nextSeq(tb.seq, static_cast<int32_t>(n));
        } else {
          cl->logKV(LogLevelInfo, "batch in a produce request failed", "broker", nodeID, "topic",
                    tb.rb->topic, "partition", tb.rb->partition, "err", err);
        }
        const bool idRejected = vt::core::Is(err, kerr::OutOfOrderSequenceNumber()) ||
                                vt::core::Is(err, kerr::UnknownProducerID()) ||
                                vt::core::Is(err, kerr::InvalidProducerIDMapping()) ||
                                vt::core::Is(err, kerr::InvalidProducerEpoch());
        if (err && id.id >= 0 && cl->cfg.txnID && idRejected) {
          // A transaction cannot go on with an ID the broker rejected: the partition's records
          // fail with it, and so does the ID until a transaction boundary recovers it.
          cl->logKV(LogLevelInfo, "batch errored, failing the producer ID", "broker", nodeID,
                    "topic", tb.rb->topic, "partition", tb.rb->partition, "producer_id", id.id,
                    "producer_epoch", id.epoch, "err", err);
          cl->failProducerID(id.id, id.epoch, err);
          for (auto& rest : tb.rb->takeAllLocked()) b.recs.push_back(std::move(rest));
        } else if (err && id.id >= 0) {
          // A failed batch leaves a gap in the sequences: the next batches start a new epoch.
          cl->failProducerID(id.id, id.epoch, errReloadProducerID());
        }
      }
    }
    if (retry) {
      retryAfterBackoff = true;
      if (vt::core::Is(err, kerr::NotLeaderForPartition()) ||
          vt::core::Is(err, kerr::UnknownTopicOrPartition()) || res.err) {
        refreshMetadata = true;
      }
      continue;
    }
    b.baseOffset = err ? 0 : baseOffset;
    b.err = err;
    if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
  }
  if (refreshMetadata) cl->triggerUpdateMetadata(true, "produce request had retriable errors");
  if (retryAfterBackoff) {
    co_return co_await cl->waitTries(cl->ctx, cl->cfg.retryBackoff(++backoffs_));
  }
  backoffs_ = 0;
  co_return true;
}

Task<Error> sink::addToTxn(int64_t id, int16_t epoch, std::vector<std::shared_ptr<recBuf>> rbs,
                           std::vector<std::shared_ptr<recBuf>>* stripped) {
  using aptReq = kafkaproto::AddPartitionsToTxnRequest;
  using aptResp = kafkaproto::AddPartitionsToTxnResponse;
  const auto start = cl->clock->Now();
  int64_t failures = 0;
  for (;;) {
    auto req = std::make_shared<aptReq>();
    req->V3AndBelowTransactionalId = *cl->cfg.txnID;
    req->V3AndBelowProducerId = id;
    req->V3AndBelowProducerEpoch = epoch;
    for (const auto& rb : rbs) {
      aptReq::AddPartitionsToTxnTopic* t = nullptr;
      for (auto& have : req->V3AndBelowTopics) {
        if (have.Name == rb->topic) t = &have;
      }
      if (t == nullptr) {
        req->V3AndBelowTopics.emplace_back();
        t = &req->V3AndBelowTopics.back();
        t->Name = rb->topic;
      }
      t->Partitions.push_back(rb->partition);
    }
    RequestResult res = co_await cl->Request(cl->ctx, req);
    auto* resp = dynamic_cast<aptResp*>(res.resp.get());
    Error retryErr;
    if (res.err || resp == nullptr) {
      Error err = res.err ? res.err : kerr::UnknownServerError();
      if (!cl->shouldRetry(++failures, err)) co_return err;
      retryErr = err;
    } else if (resp->ErrorCode != 0) {
      Error err = kerr::ErrorForCode(resp->ErrorCode);
      if (!vt::core::Is(err, kerr::ConcurrentTransactions()) && !kerr::IsRetriable(err)) {
        co_return err;
      }
      retryErr = err;
    } else {
      std::vector<std::shared_ptr<recBuf>> again;
      Error fatal;
      for (const auto& rb : rbs) {
        const aptResp::AddPartitionsToTxnPartitionResult* pr = nullptr;
        for (const auto& t : resp->ResultsByTopicV3AndBelow) {
          if (t.Name != rb->topic) continue;
          for (const auto& p : t.ResultsByPartition) {
            if (p.PartitionIndex == rb->partition) pr = &p;
          }
        }
        if (pr == nullptr) {
          again.push_back(rb);  // not answered: asked again
          continue;
        }
        Error err = kerr::ErrorForCode(pr->PartitionErrorCode);
        if (!err) {
          rb->addedToTxn.store(true);
        } else if (vt::core::Is(err, kerr::UnknownTopicOrPartition())) {
          stripped->push_back(rb);
        } else if (vt::core::Is(err, kerr::ConcurrentTransactions()) ||
                   vt::core::Is(err, kerr::OperationNotAttempted()) || kerr::IsRetriable(err)) {
          again.push_back(rb);
          retryErr = err;
        } else if (!fatal) {
          fatal = err;
        }
      }
      if (fatal) co_return fatal;
      if (again.empty()) co_return Error();
      rbs = std::move(again);
      if (!retryErr) retryErr = kerr::UnknownServerError();
    }
    // The coordinator may still be finishing the previous transaction; that ends within the
    // transaction timeout, so waiting longer would only stall this broker's records.
    if (cl->clock->Now() - start > cl->cfg.txnTimeout) co_return retryErr;
    const bool concurrent = vt::core::Is(retryErr, kerr::ConcurrentTransactions());
    Duration backoff = concurrent ? cl->cfg.txnBackoff : cl->cfg.retryBackoff(failures);
    if (!co_await cl->waitTries(cl->ctx, backoff)) co_return retryErr;
  }
}

}  // namespace zolvane::zir
