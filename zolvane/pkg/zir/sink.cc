// The per-broker sink: one drain task per broker takes the next batch of every record buffer led
// by that broker, writes them as one produce request (record batches of magic 2, compressed
// through the client's compressor when that makes them smaller) and hands it to the broker; one
// outcome task finishes, retries or fails each batch by its partition's answer, one request
// after another in the order they were issued.
//
// Ordering: a buffer's batches keep their cut and their sequence numbers until answered. A
// second batch of a buffer joins a request before the first is answered only after the
// buffer's last answered batch succeeded on this sink; any other outcome rewinds the buffer, and
// answers to its later batches still in flight are then ignored (they are no longer the
// buffer's first batch), so the rewound batches go out again, in order, once nothing of the
// buffer is in flight.

#include <algorithm>
#include <chrono>
#include <functional>
#include <tuple>

#include "kafkaproto/generated/add_partitions_to_txn_request.h"
#include "kafkaproto/generated/add_partitions_to_txn_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/record_batch.h"
#include "pkg/core/executor.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/hooks.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;

// A batch in one request: which cut batch of its buffer it is, and its records.
struct sink::takenBatch {
  std::shared_ptr<recBuf> rb;
  uint64_t id = 0;
  // The batch's records until they are written into the request; the buffer keeps them.
  std::vector<std::shared_ptr<promisedRec>> recs;
  size_t n = 0;  // how many records the batch holds
  int32_t seq = 0;
  int64_t pid = -1;  // the producer ID and epoch the batch is written with
  int16_t epoch = -1;
  RecordAttrs attrs;
  std::string messageSet;  // the records as a message set, for produce versions 0 to 2
  uint8_t messageSetCodec = 0;
  ProduceBatchMetrics metrics;  // what was written, for the batch-written hooks
  int64_t sizeEstimate = 0;     // the size the request admitted it with
};

using takenBatch = sink::takenBatch;

namespace {

// The lowest produce version the sink writes: record batches of magic 2.
constexpr int16_t kMinProduceVersion = 3;

// The most a sink keeps of idle batch buffers between requests.
constexpr size_t kMaxIdleBatchBufferBytes = size_t{32} << 20;

// Requests with at least this many bytes of records to compress are written on the blocking
// pool, so that compressing them holds no I/O thread; smaller ones cost less than the trip.
constexpr int64_t kCompressOffloadBytes = int64_t{256} << 10;

// Set while maybeDrain starts a drain task: a task that runs at once, inline in the call that
// asked for it, moves to an executor thread of its own before it does any work.
thread_local bool startingDrain = false;

int64_t millis(vt::core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The batch is still the first of its buffer: nothing decided its fate yet (a failure empties
// the buffer, a rewind after an earlier batch's error leaves this one behind the first). Under
// the buffer's lock.
bool isFirstBatch(const takenBatch& tb) {
  return !tb.rb->cut.empty() && tb.rb->cut.front().id == tb.id && tb.rb->drainIdx > 0;
}

// The first batch leaves the buffer, its records returned. Under the buffer's lock.
std::vector<std::shared_ptr<promisedRec>> popFirstBatch(recBuf& rb) {
  const recBuf::cutBatch first = rb.cut.front();
  rb.cut.pop_front();
  rb.cutRecs -= first.n;
  rb.drainIdx--;
  std::lock_guard copyLock(rb.copyMu);
  std::vector<std::shared_ptr<promisedRec>> out(
      std::make_move_iterator(rb.batches.begin()),
      std::make_move_iterator(rb.batches.begin() + static_cast<ptrdiff_t>(first.n)));
  for (size_t i = 0; i < first.n; ++i) rb.batches.pop_front();
  rb.bufferedRecs.fetch_sub(static_cast<int64_t>(first.n));
  return out;
}

// Records in batches that are in requests not yet handled. Under the buffer's lock.
size_t drainedRecs(const recBuf& rb) {
  size_t n = 0;
  for (size_t i = 0; i < rb.drainIdx && i < rb.cut.size(); ++i) n += rb.cut[i].n;
  return n;
}

// Everything of the buffer goes out of flight and is sent again from its first batch.
void rewind(recBuf& rb) {
  rb.drainIdx = 0;
  rb.okOnSink = false;
}

// Under the buffer's lock: the outcome of the batch decides nothing any more, because an earlier
// batch's failure or retry already did, or because leadership moved while the request was out
// (the buffer then goes again on its new sink at once).
bool settledElsewhere(const takenBatch& tb, const sink* on) {
  if (!isFirstBatch(tb)) return true;
  if (tb.rb->sink.get() != on) {
    rewind(*tb.rb);
    return true;
  }
  return false;
}

int32_t nextSeq(int32_t seq, int32_t n) {
  if (seq <= std::numeric_limits<int32_t>::max() - n) return seq + n;
  return static_cast<int32_t>(static_cast<int64_t>(seq) + n - 2147483648LL);
}

// Writes the records of a batch to `to`, one after the other, and finds their last timestamp;
// first is the batch's first. The records were made long before and lie in memory no cache
// holds any more: they are fetched ahead.
void appendRecords(std::string& to, const std::vector<std::shared_ptr<promisedRec>>& recs,
                   int64_t first, int64_t& maxTs) {
  kafkaproto::Record out;
  eachPrefetched(recs, [&](size_t i) {
    const Record& r = *recs[i]->Record;
    out.timestamp_delta = millis(r.Timestamp) - first;
    maxTs = std::max(maxTs, first + out.timestamp_delta);
    out.offset_delta = static_cast<int32_t>(i);
    out.key = r.Key ? std::optional<std::string_view>(*r.Key) : std::nullopt;
    out.value = r.Value ? std::optional<std::string_view>(*r.Value) : std::nullopt;
    if (!out.headers.empty() || !r.Headers.empty()) {
      out.headers.clear();
      for (const RecordHeader& h : r.Headers) {
        out.headers.push_back({std::string_view(h.Key), std::string_view(h.Value)});
      }
    }
    kafkaproto::AppendRecord(to, out);
  });
}

// What a batch's header says besides its codec and length.
struct batchIdentity {
  int64_t pid = -1;
  int16_t epoch = -1;
  int32_t seq = 0;
  bool transactional = false;
};

// Writes the header of the batch of total bytes at `at` (its body written after the header
// room, bodyLen bytes made from rawLen plain ones) and its checksum; fills metrics.
void sealBatch(char* at, size_t total, size_t bodyLen, size_t rawLen, uint8_t codec,
               const std::vector<std::shared_ptr<promisedRec>>& recs, int64_t first, int64_t maxTs,
               const batchIdentity& id, ProduceBatchMetrics& metrics) {
  kafkaproto::RecordBatch b;
  b.partition_leader_epoch = -1;
  b.attributes =
      static_cast<int16_t>(codec | (id.transactional ? kafkaproto::kAttrTransactional : 0));
  b.last_offset_delta = static_cast<int32_t>(recs.size()) - 1;
  b.base_timestamp = first;
  b.max_timestamp = maxTs;
  b.producer_id = id.pid;
  b.producer_epoch = id.epoch;
  b.base_sequence = id.pid >= 0 ? id.seq : 0;
  b.num_records = static_cast<int32_t>(recs.size());
  kafkaproto::PutRecordBatchHeader(at, b);
  kafkaproto::SealRecordBatch(at, total);
  metrics.NumRecords = static_cast<int64_t>(recs.size());
  metrics.CompressedBytes = static_cast<int64_t>(total);
  metrics.UncompressedBytes = static_cast<int64_t>(total - bodyLen + rawLen);
  metrics.CompressionType = codec;
}

// Appends one compressed record batch to dst: the records go into raw (a scratch buffer of the
// caller's), compress(dst, raw) appends their compressed form right after the batch's header and
// gives its codec (0 when it wrote none), and that form stays only when it is smaller; else the
// records go plain. estimate is the batch's size as it was cut, which sizes raw.
template <class Buf, class Compress>
uint8_t appendCompressedBatch(Buf& dst, std::string& raw,
                              const std::vector<std::shared_ptr<promisedRec>>& recs,
                              const batchIdentity& id, int64_t estimate,
                              ProduceBatchMetrics& metrics, Compress&& compress) {
  const int64_t first = millis(recs.front()->Record->Timestamp);
  int64_t maxTs = first;
  const size_t start = dst.size();
  const size_t header = kafkaproto::kRecordBatchOverhead;
  dst.resize(start + header);  // written once the codec and length are known
  raw.clear();
  raw.reserve(static_cast<size_t>(std::max<int64_t>(estimate, 0)));
  appendRecords(raw, recs, first, maxTs);
  uint8_t codec = compress(dst, std::string_view(raw));
  size_t bodyLen = dst.size() - start - header;
  if (codec == 0 || bodyLen >= raw.size()) {
    codec = 0;
    dst.resize(start + header);
    dst.append(raw.data(), raw.size());
    bodyLen = raw.size();
  }
  sealBatch(dst.data() + start, dst.size() - start, bodyLen, raw.size(), codec, recs, first, maxTs,
            id, metrics);
  return codec;
}

// Appends one record batch; the codec actually written is returned, and what was written goes
// into metrics. Each record is written once, in one pass that also finds the batch's last
// timestamp: straight after the batch's header when it goes uncompressed, else into raw, which
// the compressor reads. estimate is the batch's size as it was cut, which sizes the room
// reserved up front.
uint8_t appendBatch(std::string& dst, std::string& raw,
                    const std::vector<std::shared_ptr<promisedRec>>& recs, const batchIdentity& id,
                    const compressor* comp, int16_t version, int64_t estimate,
                    ProduceBatchMetrics& metrics) {
  const size_t start = dst.size();
  const size_t header = kafkaproto::kRecordBatchOverhead;
  const auto room = static_cast<size_t>(std::max<int64_t>(estimate, 0));
  // Several batches may share dst: its room grows at least twofold, never by one batch's worth.
  auto makeRoom = [&dst](size_t n) {
    if (dst.capacity() < n) dst.reserve(std::max(n, 2 * dst.capacity()));
  };
  if (comp != nullptr) {
    makeRoom(start + header);
    return appendCompressedBatch(dst, raw, recs, id, estimate, metrics,
                                 [&](std::string& d, std::string_view r) -> uint8_t {
                                   auto [packed, typ] = comp->compress(d, r, version);
                                   return packed && typ > 0 ? static_cast<uint8_t>(typ) : 0;
                                 });
  }
  const int64_t first = millis(recs.front()->Record->Timestamp);
  int64_t maxTs = first;
  makeRoom(start + header + room);
  dst.append(header, '\0');  // written once the length is known
  appendRecords(dst, recs, first, maxTs);
  const size_t rawLen = dst.size() - start - header;
  sealBatch(dst.data() + start, dst.size() - start, rawLen, rawLen, 0, recs, first, maxTs, id,
            metrics);
  return 0;
}

// As appendBatch with lz4 as the codec, into a buffer whose room is left unset as it grows, so
// that the frame is written into it without the room being cleared first.
uint8_t appendLz4Batch(pooledBuffer& dst, std::string& raw,
                       const std::vector<std::shared_ptr<promisedRec>>& recs,
                       const batchIdentity& id, const compressor& comp, int64_t estimate,
                       ProduceBatchMetrics& metrics) {
  return appendCompressedBatch(dst, raw, recs, id, estimate, metrics,
                               [&](pooledBuffer& d, std::string_view r) -> uint8_t {
                                 return comp.appendLz4(d, r) ? 0 : static_cast<uint8_t>(codecLZ4);
                               });
}

// Appends the records as a message set for produce versions 0 to 2 (magic 0 for versions 0
// and 1, magic 1 with timestamps for version 2), compressed with the first preferred codec the
// format allows: no zstd before version 7; lz4 in magic 0 with that format's header checksum.
// The codec written is returned.
vt::core::Result<uint8_t> appendMessageSet(std::string& dst,
                                           const std::vector<std::shared_ptr<promisedRec>>& recs,
                                           const compressor* comp, int16_t version) {
  const int8_t magic = version >= 2 ? 1 : 0;
  uint8_t codec = 0;
  if (comp != nullptr) {
    for (codecType c : comp->options()) {
      if (c == 1 || c == 2 || c == 3) {
        codec = static_cast<uint8_t>(c);
        break;
      }
      if (c == 0) break;
    }
  }
  std::vector<kafkaproto::LegacyMessage> msgs;
  msgs.reserve(recs.size());
  for (const auto& pr : recs) {
    const Record& r = *pr->Record;
    kafkaproto::LegacyMessage m;
    m.magic = magic;
    m.timestamp = magic == 1 ? millis(r.Timestamp) : -1;
    if (r.Key) m.key = std::string_view(*r.Key);
    if (r.Value) m.value = std::string_view(*r.Value);
    msgs.push_back(m);
  }
  if (codec == 0) {
    if (Error err = kafkaproto::AppendMessageSet(dst, magic, 0, msgs)) return err;
    return 0;
  }
  // Compression is kept only when the wrapper comes out smaller than the plain messages.
  std::string packed, plain;
  if (Error err = kafkaproto::AppendMessageSet(packed, magic, codec, msgs)) return err;
  if (Error err = kafkaproto::AppendMessageSet(plain, magic, 0, msgs)) return err;
  if (packed.size() < plain.size()) {
    dst += packed;
    return codec;
  }
  dst += plain;
  return 0;
}

}  // namespace

// A produce request handed to the broker and what its outcome needs: the batches it carries,
// the producer ID it was written with and the back-off generation it was issued in.
struct sink::issued {
  std::shared_ptr<kafkaproto::ProduceRequest> req;
  std::vector<takenBatch> batches;
  int64_t pid = -1;
  int16_t epoch = -1;
  uint32_t backoffSeq = 0;
  std::shared_ptr<broker> br;  // where it went; null when the broker was unknown
  // Set by the broker once the request goes to the connection's writer.
  std::shared_ptr<std::atomic<bool>> written = std::make_shared<std::atomic<bool>>(false);
};

batchBuffers::batchBuffers(size_t maxIdleBytes)
    : pool_([] { return std::make_unique<buffer>(); }, 0,
            {.max_idle = 8,
             .weight = [](const buffer& x) { return x.b.capacity(); },
             .max_object_weight = maxIdleBytes,
             .max_idle_weight = maxIdleBytes}) {}

std::shared_ptr<std::string> batchBuffers::get(size_t room) {
  buffer* x = pool_.Get().release();
  if (x->b.capacity() < room) x->b.reserve(room);
  std::shared_ptr<batchBuffers> self = shared_from_this();
  return std::shared_ptr<std::string>(
      &x->b, [self, x](std::string*) { self->pool_.Put(std::unique_ptr<buffer>(x)); });
}

sink::sink(Client* c, int32_t id)
    : cl(c), nodeID(id), batchBufs_(std::make_shared<batchBuffers>(kMaxIdleBatchBufferBytes)) {
  inflightSem.SetLimit(c->cfg.disableIdempotency ? c->cfg.maxProduceInflight : 1);
}

void sink::maybeDrain() {
  if (cl->cfg.manualFlushing && cl->producer->flushing.load() == 0) return;
  drainRequests_.fetch_add(1);
  uint32_t st = drainState_.load();
  for (;;) {
    if (st == stateContinueWorking) return;
    const uint32_t next = st == stateUnstarted ? stateWorking : stateContinueWorking;
    if (drainState_.compare_exchange_weak(st, next)) break;
  }
  if (st != stateUnstarted) return;
  // Without a linger time, a thread of the caller's own on a sink with a request's permit free
  // takes the batches and writes the request itself, so that the broker works on it while the
  // loop wakes to read the answer instead of only once the loop woke to write it. Whatever the
  // pass waits for (a producer ID, a socket that takes no more, the permit of a next request)
  // resumes it on the node's loop, so the caller never waits. Records that linger wait anyway and
  // go many to a request, which the loop writes while the caller goes on producing (written by
  // the caller, such requests cost more CPU a record).
  if (!cl->compressor && cl->cfg.linger == Duration::zero() &&
      inflightSem.GetCount() < inflightSem.GetLimit() && !onExecutorThread()) {
    cl->spawnHere(nodeID, drain());
    return;
  }
  startingDrain = true;
  // Without compression a pass is little more than copying batches into the request, and it
  // runs on the node's loop beside the write; compressing stays on the executor, off the loop
  // that reads the answers of every connection on it.
  if (cl->compressor) {
    cl->spawn(drain());
  } else {
    cl->spawnOn(cl->nodeLoop(nodeID), drain());
  }
  startingDrain = false;
}

void sink::maybeDrainLingering() {
  takeLingering_.store(true);
  maybeDrain();
}

Task<void> sink::drain() {
  // A producing caller goes on producing while its records are written: a task that started
  // inline in its call moves to an executor thread of its own. One that was posted there already
  // (the call came from outside the executor) goes on at once instead of taking a second trip.
  if (startingDrain) {
    co_await vt::core::asio::post(co_await vt::core::asio::this_coro::executor,
                                  vt::core::asio::use_awaitable);
  }
  for (;;) {
    co_await maybeBackoff();
    Error acquired = co_await inflightSem.Acquire(cl->ctx, 1);
    if (acquired) {
      drainState_.store(stateUnstarted);
      co_return;
    }
    const bool more = co_await produce();
    uint32_t st = drainState_.load();
    if (st == stateContinueWorking) {
      drainState_.store(stateWorking);
      continue;
    }
    if (more) continue;
    // Ends unless a drain was asked for meanwhile, which makes this task run once more.
    if (drainState_.compare_exchange_strong(st, stateUnstarted)) co_return;
  }
}

void sink::failUnsent(const Error& err) {
  for (const auto& rb : recBufsSnapshot()) {
    batchPromise b;
    {
      std::lock_guard lock(rb->mu);
      if (rb->inflight > 0) continue;
      b.recs = rb->takeAllLocked();
    }
    b.err = err;
    b.partition = rb->partition;
    if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
  }
}

// Every way out of a produce attempt that hands nothing to the broker gives its permit back.
struct sink::permit {
  vt::xsync::LocalSemaphore& sem;
  bool kept = true;
  ~permit() {
    if (kept) sem.Release(1);
  }
  void giveBack() {
    sem.Release(1);
    kept = false;
  }
};

// What admission decided: go on with this producer ID and epoch, or stop and report whether
// more may be drained.
struct sink::admission {
  bool go = false;
  bool more = false;
  int64_t pid = -1;
  int16_t epoch = -1;
};

namespace {

// Counts a produce request in flight with the producer until it is handed to the broker.
struct inflightReq {
  producer& p;
  bool counted = true;
  ~inflightReq() {
    if (counted) p.decInflight();
  }
};

// Gives a batch back untouched: it was not sent and goes out again as it is.
void untake(takenBatch& tb) {
  std::lock_guard lock(tb.rb->mu);
  recBuf& rb = *tb.rb;
  rb.inflight--;
  for (size_t i = 0; i < rb.cut.size(); ++i) {
    if (rb.cut[i].id != tb.id) continue;
    rb.cut[i].tries--;
    if (i + 1 == rb.drainIdx) rb.drainIdx--;
    break;
  }
}

recBuf::cutBatch cutNextLocked(const recBuf& rb, int64_t pid, int16_t epoch) {
  // The first batch of the records after the cut ones, as they were split when buffered; a
  // record alone over the batch limit was refused then.
  const recBuf::uncutBatch& first = rb.uncut.front();
  recBuf::cutBatch next;
  next.recBytes = first.recBytes;
  next.id = rb.nextBatchID;
  next.n = first.n;
  next.seq = rb.seq;
  next.pid = pid;
  next.epoch = epoch;
  if (rb.cut.empty()) next.tries = rb.uncutTries;
  return next;
}

}  // namespace

Task<bool> sink::produce() {
  permit slot{inflightSem};
  admission id = co_await admit(slot);
  if (!id.go) co_return id.more;

  // Producing is paused (a transaction ending): the resume drains again.
  if (!cl->producer->maybeAddInflight()) co_return false;
  inflightReq counted{*cl->producer};

  vt::core::Result<std::shared_ptr<broker>> br =
      co_await cl->brokerOrErr(cl->ctx, nodeID, errUnknownBroker());
  const int16_t version = co_await writeVersion(br);
  // Message sets carry neither producer IDs nor headers: only the record-batch versions may
  // write them.
  const bool legacy = version < kMinProduceVersion && id.pid < 0 && !cl->cfg.txnID;

  // With manual flushing only a flush sends: a pass started while one was counted (as an
  // answer's pass is, before the flush that waited for it returns) takes nothing buffered after
  // it ended. Checked with no wait before the batches are taken; a flush that begins later
  // starts its own pass.
  if (cl->cfg.manualFlushing && cl->producer->flushing.load() == 0) co_return false;
  auto is = std::make_shared<issued>();
  is->pid = id.pid;
  is->epoch = id.epoch;
  bool more = takeBatches(*is);
  if (is->batches.empty()) co_return more;
  if (cl->cfg.txnID) {
    const std::optional<bool> stopped = co_await addTakenToTxn(*is, more);
    if (stopped) co_return *stopped;
  }
  if (legacy && !writeMessageSets(*is, version)) co_return true;
  if (compressesLarge(*is, legacy)) {
    std::function<void()> write = [this, is, version] { encode(*is, version, false); };
    co_await vt::core::RunBlocking(std::move(write));
  } else {
    encode(*is, version, legacy);
  }
  {
    std::lock_guard lock(backoffMu_);
    is->backoffSeq = backoffSeq_;
  }
  // The records were written for this version's format: a message set goes at exactly the
  // version it was written for, a record batch at any version from 3.
  pinReq pin;
  pin.min = legacy ? version : kMinProduceVersion;
  pin.max = legacy ? version : kafkaproto::ProduceRequest::kMaxVersion;
  pin.pinMin = true;
  pin.pinMax = legacy;
  pin.written = is->written;
  slot.kept = false;  // given back once the outcome is handled
  counted.counted = false;
  std::shared_ptr<broker> b = br.ok() ? *br : nullptr;
  co_await doSequenced(std::move(b), std::move(is), pin);
  co_return more;
}

bool sink::anyUndrained() {
  for (const auto& rb : recBufsSnapshot()) {
    std::lock_guard lock(rb->mu);
    if (!rb->failing && rb->batches.size() > drainedRecs(*rb)) return true;
  }
  return false;
}

bool sink::passWanted() {
  {
    std::lock_guard lock(backoffMu_);
    if (needBackoff_) return true;
  }
  return anyUndrained();
}

Task<sink::admission> sink::admit(permit& slot) {
  admission out;
  if (!anyUndrained()) co_return out;
  if (cl->producer->aborting.load() > 0) {
    // Aborting: what is not in flight fails here instead of being sent.
    failUnsent(ErrAborting());
    co_return out;
  }
  // The load gives up when the first cancellable record's context ends, so that a cancelled
  // record does not wait for a coordinator that does not answer.
  const std::optional<vt::core::Context> firstCtx = anyCtx();
  Client::ProducerIDResult id = co_await cl->producerID(firstCtx ? *firstCtx : cl->ctx);
  const errProducerIDLoadFail* loadFail = vt::core::As<errProducerIDLoadFail>(id.err);
  if (loadFail != nullptr && firstCtx && firstCtx->IsDone() &&
      (vt::core::Is(loadFail->err, vt::core::ErrCanceled()) ||
       vt::core::Is(loadFail->err, vt::core::ErrDeadlineExceeded()))) {
    cl->logKV(LogLevelInfo,
              "the first record in some partition(s) had a context cancelation; failing all "
              "relevant partitions",
              "broker", nodeID);
    failCanceledFirsts(id.err);
    out.more = true;
    co_return out;
  }
  if (id.err) {
    // Without a usable ID nothing can be sent: a load that may succeed later is retried after
    // a back-off; a final failure fails what is buffered.
    if (loadFail != nullptr && !cl->ctx.IsDone()) {
      cl->bumpRepeatedLoadErr(id.err);
      cl->logKV(LogLevelWarn,
                "unable to load producer ID, bumping client's buffered record load errors by 1 "
                "and retrying");
      slot.giveBack();
      out.more = co_await cl->waitTries(cl->ctx, cl->cfg.retryBackoff(++consecutiveFailures_));
      co_return out;
    }
    cl->logKV(LogLevelError, "fatal InitProducerID error, failing all buffered records", "broker",
              nodeID, "err", id.err);
    failUnsent(id.err);
    co_return out;
  }
  out.go = true;
  out.pid = id.id;
  out.epoch = id.epoch;
  co_return out;
}

void sink::failCanceledFirsts(const Error& err) {
  for (const auto& rb : recBufsSnapshot()) {
    batchPromise b;
    {
      std::lock_guard lock(rb->mu);
      if (rb->batches.empty() || !rb->firstCanFailLocked()) continue;
      std::optional<vt::core::Context> c = rb->batches.front()->cancelingCtx();
      if (!c || !c->IsDone()) continue;
      b.recs = rb->takeAllLocked();
      b.partition = rb->partition;
      b.err = err;
    }
    if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
  }
}

Task<int16_t> sink::writeVersion(const vt::core::Result<std::shared_ptr<broker>>& br) {
  if (br.ok() && !(*br)->loadVersions()) {
    // What the broker supports decides how the records are written: the produce connection is
    // opened first. A failure shows again when the request is issued.
    kafkaproto::ProduceRequest probe;
    vt::core::Result<std::shared_ptr<brokerCxn>> opened =
        co_await (*br)->loadConnection(cl->ctx, probe);
    (void)opened;
  }
  co_return cappedProduceVersion(br.ok() ? br->get() : nullptr);
}

int16_t sink::cappedProduceVersion(broker* br) const {
  int16_t version = kafkaproto::ProduceRequest::kMaxVersion;
  if (br != nullptr) {
    if (auto v = br->loadVersions(); v && v->versions[0] >= 0) {
      version = std::min<int16_t>(version, v->versions[0]);
    }
  }
  if (cl->cfg.maxVersions) {
    auto [userMax, ok] = cl->cfg.maxVersions->LookupMaxKeyVersion(0);
    if (ok && userMax >= 0) version = std::min(version, userMax);
  }
  return version;
}

bool sink::takeBatches(issued& is) {
  is.req = std::make_shared<kafkaproto::ProduceRequest>();
  kafkaproto::ProduceRequest& req = *is.req;
  req.TransactionalId = cl->cfg.txnID;
  req.Acks = cl->cfg.acks.val;
  req.TimeoutMs = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(cl->cfg.produceTimeout).count());
  int64_t wireLength =
      26 + (cl->cfg.id ? cl->cfg.id->size() : 0) + (cl->cfg.txnID ? cl->cfg.txnID->size() : 0);
  bool more = false;
  const bool lingering = takeLingering_.exchange(false);
  std::vector<std::shared_ptr<recBuf>> bufs;
  {
    // Each request starts one buffer later than the one before, so no partition is always
    // the one left out of a full request.
    std::lock_guard lock(recBufsMu_);
    bufs.reserve(recBufs_.size());
    for (size_t i = 0; i < recBufs_.size(); ++i) {
      bufs.push_back(recBufs_[(recBufsStart_ + i) % recBufs_.size()]);
    }
    if (!recBufs_.empty()) recBufsStart_ = (recBufsStart_ + 1) % recBufs_.size();
  }
  for (const auto& rb : bufs) {
    if (failFirstIfDue(rb, is.pid)) continue;
    takenBatch tb;
    tb.rb = rb;
    std::vector<const std::shared_ptr<promisedRec>*> recs;
    std::unique_lock<std::mutex> copying;
    {
      std::lock_guard lock(rb->mu);
      if (!takeBatchLocked(*rb, is, wireLength, more, tb, recs, lingering)) continue;
      copying = std::unique_lock(rb->copyMu);
    }
    // The records are copied without the buffer's lock: their counts live in cache lines the
    // producing thread wrote last, and the producer appends meanwhile.
    constexpr size_t kAhead = 8;
    tb.recs.reserve(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      if (i + kAhead < recs.size()) {
        // The reference counts sit just before a record made with its count.
        __builtin_prefetch(reinterpret_cast<const char*>(recs[i + kAhead]->get()) - 16, 1);
      }
      tb.recs.push_back(*recs[i]);
    }
    copying.unlock();
    tb.n = tb.recs.size();
    is.batches.push_back(std::move(tb));
  }
  return more;
}

bool sink::failFirstIfDue(const std::shared_ptr<recBuf>& rb, int64_t pid) {
  batchPromise failed;
  {
    std::lock_guard lock(rb->mu);
    if (rb->failing || rb->sink.get() != this) return true;
    if (rb->inflight > 0 && (rb->inflightOnSink != this || !rb->okOnSink)) return true;
    if (rb->drainIdx == 0 && !rb->batches.empty() && (pid < 0 || rb->firstCanFailLocked())) {
      // The first batch goes out: records whose context ended, that timed out or ran out of
      // retries fail here, with every record of the partition after them.
      if (Error err = rb->maybeFailErrLocked(rb->firstTriesLocked())) {
        failed.recs = rb->takeAllLocked();
        failed.partition = rb->partition;
        failed.err = err;
      }
    }
  }
  if (failed.recs.empty()) return false;
  cl->producer->promiseBatch(std::move(failed));
  return true;
}

bool sink::takeBatchLocked(recBuf& rb, issued& is, int64_t& wireLength, bool& more, takenBatch& tb,
                           std::vector<const std::shared_ptr<promisedRec>*>& recs, bool lingering) {
  if (rb.failing || rb.sink.get() != this) return false;
  if (rb.inflight > 0 && (rb.inflightOnSink != this || !rb.okOnSink)) return false;
  if (!readyForEpochLocked(rb, is.pid, is.epoch, more)) return false;
  recBuf::cutBatch next;
  bool fresh = false;
  if (rb.drainIdx < rb.cut.size()) {
    // While a new epoch waits, only the batch the broker may hold goes, alone.
    if (rb.needSeqReset && (rb.drainIdx > 0 || rb.inflight > 0)) return false;
    next = rb.cut[rb.drainIdx];
  } else if (rb.needSeqReset || (!rb.cut.empty() && (rb.cut.back().pid != is.pid ||
                                                     rb.cut.back().epoch != is.epoch))) {
    // Batches follow the cut ones only in their epoch; a request loaded before a new epoch
    // leaves the buffer to the next.
    more = more || !rb.needSeqReset;
    return false;
  } else {
    // Records that do not fill a batch and still linger wait for a linger timer of this sink's
    // buffers (theirs or an earlier one), whose pass takes them.
    if (rb.cutRecs >= rb.batches.size()) return false;
    if (!lingering && rb.undrainedBatchesLocked() == 1 && rb.lingerWaitingLocked()) return false;
    next = cutNextLocked(rb, is.pid, is.epoch);
    fresh = true;
  }
  const size_t start = drainedRecs(rb);
  // A batch keeps the size of its records from when it was cut.
  const int64_t bytes = kafkaproto::kRecordBatchOverhead + 4 + next.recBytes;
  const int64_t need = bytes + static_cast<int64_t>(rb.topic.size()) + 10;
  if (wireLength + need > cl->cfg.maxBrokerWriteBytes && !is.batches.empty()) {
    more = true;  // the request is full for this batch; the next one takes it
    return false;
  }
  wireLength += need;
  tb.sizeEstimate = bytes;
  if (fresh) {
    rb.nextBatchID++;
    rb.seq = nextSeq(rb.seq, static_cast<int32_t>(next.n));
    if (rb.cut.empty()) rb.uncutTries = 0;
    rb.cut.push_back(next);
    rb.cutRecs += next.n;
    rb.uncut.pop_front();
  }
  recBuf::cutBatch& cb = rb.cut[rb.drainIdx];
  cb.tries++;
  cb.canFailFromLoadErrs = false;
  rb.drainIdx++;
  rb.inflight++;
  rb.inflightOnSink = this;
  rb.lockedStopLinger();
  tb.id = cb.id;
  tb.seq = cb.seq;
  tb.pid = cb.pid;
  tb.epoch = cb.epoch;
  recs.reserve(cb.n);
  const auto first = rb.batches.begin() + static_cast<ptrdiff_t>(start);
  for (auto it = first; it != first + static_cast<ptrdiff_t>(cb.n); ++it) recs.push_back(&*it);
  // Records after this batch go in a later request, as soon as this one's answer allows;
  // with a linger time, one batch left that is not full waits it out first.
  const int left = rb.undrainedBatchesLocked();
  if (left > 1 ||
      (left == 1 && (cl->cfg.linger <= Duration::zero() || !rb.lockedMaybeStartLinger()))) {
    more = true;
  }
  return true;
}

bool sink::readyForEpochLocked(recBuf& rb, int64_t pid, int16_t epoch, bool& more) const {
  // A new epoch restarts the buffer's sequences, once the old epoch's answers are in and
  // only for a request written with that epoch: one loaded before it cannot use it. A batch
  // the broker may already hold goes again first, under its own epoch and sequence, so that
  // the broker recognises it; the restart follows once no such batch is left.
  const bool resendFirst =
      !rb.cut.empty() && rb.cut.front().maybeStored && rb.cut.front().pid >= 0 && !cl->cfg.txnID;
  if (rb.needSeqReset && rb.inflight == 0 && !resendFirst &&
      (rb.seqResetPID != pid || rb.seqResetEpoch != epoch)) {
    more = true;
    return false;
  }
  if (rb.needSeqReset && !resendFirst) {
    if (rb.inflight > 0) return false;  // the old epoch's answers come first
    rb.needSeqReset = false;
    rb.seq = 0;
    rb.cut.clear();
    rb.cutRecs = 0;
    rb.drainIdx = 0;
    rb.recountUncutLocked();
  }
  return true;
}

Task<std::optional<bool>> sink::addTakenToTxn(issued& is, bool& more) {
  // Every partition joins the transaction before its first records are sent.
  std::vector<takenBatch>& taken = is.batches;
  std::vector<std::shared_ptr<recBuf>> toAdd;
  for (const takenBatch& tb : taken) {
    if (!tb.rb->addedToTxn.load()) toAdd.push_back(tb.rb);
  }
  if (toAdd.empty()) co_return std::nullopt;
  std::vector<std::shared_ptr<recBuf>> stripped;
  Error err = co_await addToTxn(is.pid, is.epoch, std::move(toAdd), &stripped);
  if (err) {
    // The partitions cannot join: nothing of this request is sent, its batches fail and the
    // producer ID with them.
    cl->logKV(LogLevelError,
              "fatal AddPartitionsToTxn error, failing all buffered records (it is possible "
              "the client can recover after EndTransaction)",
              "broker", nodeID, "err", err);
    cl->failProducerID(is.pid, is.epoch, err);
    failTaken(taken, err);
    co_return true;
  }
  if (stripped.empty()) co_return std::nullopt;
  // Partitions the coordinator does not know stay buffered and are added again once metadata
  // is fresh; the rest of the request goes on.
  std::erase_if(taken, [&stripped](takenBatch& tb) {
    if (std::find(stripped.begin(), stripped.end(), tb.rb) == stripped.end()) return false;
    untake(tb);
    return true;
  });
  cl->triggerUpdateMetadata(true, "partitions unknown when adding them to the transaction");
  more = true;
  if (!taken.empty()) co_return std::nullopt;
  uint32_t gen;
  {
    std::lock_guard lock(backoffMu_);
    gen = backoffSeq_;
  }
  maybeTriggerBackoff(gen);
  co_return true;
}

void sink::failTaken(std::vector<takenBatch>& taken, const Error& err) {
  for (takenBatch& tb : taken) {
    batchPromise b;
    b.partition = tb.rb->partition;
    b.err = err;
    {
      std::lock_guard lock(tb.rb->mu);
      tb.rb->inflight--;
      if (isFirstBatch(tb)) {
        b.recs = popFirstBatch(*tb.rb);
        rewind(*tb.rb);
      }
    }
    if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
  }
}

bool sink::writeMessageSets(issued& is, int16_t version) {
  const compressor* comp = cl->compressor.get();
  // A record with headers cannot be written as a message, nor can what fails to compress:
  // the partition's records fail.
  std::erase_if(is.batches, [&](takenBatch& tb) {
    Error err;
    for (const auto& pr : tb.recs) {
      if (!pr->Record->Headers.empty()) err = kerr::UnsupportedForMessageFormat();
    }
    if (!err) {
      vt::core::Result<uint8_t> written = appendMessageSet(tb.messageSet, tb.recs, comp, version);
      if (written.ok()) {
        tb.messageSetCodec = *written;
        return false;
      }
      err = written.error();
    }
    cl->logKV(LogLevelInfo, "batch cannot be written as a message set", "broker", nodeID, "topic",
              tb.rb->topic, "partition", tb.rb->partition, "err", err);
    batchPromise b;
    b.partition = tb.rb->partition;
    b.err = err;
    {
      std::lock_guard lock(tb.rb->mu);
      tb.rb->inflight--;
      b.recs = tb.rb->takeAllLocked();
    }
    if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
    return true;
  });
  return !is.batches.empty();
}

bool sink::compressesLarge(const issued& is, bool legacy) const {
  if (legacy || cl->compressor == nullptr) return false;
  int64_t bytes = 0;
  for (const takenBatch& tb : is.batches) bytes += tb.sizeEstimate;
  return bytes >= kCompressOffloadBytes;
}

void sink::encode(issued& is, int16_t version, bool legacy) {
  std::vector<takenBatch>& taken = is.batches;
  const compressor* comp = cl->compressor.get();
  // The batches are written one after the other into one buffer, which the request's records
  // fields then view; it is reserved for the sizes the batches were admitted with.
  std::string_view bytes;             // the batches, one after the other
  std::shared_ptr<const void> owner;  // what holds them
  std::vector<std::pair<size_t, size_t>> spans;
  if (!legacy) {
    int64_t room = 0;
    for (const takenBatch& tb : taken) room += tb.sizeEstimate;
    // A compressor writes into room for its worst case, a little above the plain size: reserved
    // here, so that the last batch of a request does not move all before it.
    if (comp != nullptr) room += room / 128 + 1024 * static_cast<int64_t>(taken.size());
    std::shared_ptr<std::string> raw = comp != nullptr ? batchBufs_->get(0) : nullptr;
    std::string unused;
    // Each batch appended to buf by append(buf, batch, its identity), which gives its codec.
    auto appendAll = [&](auto& buf, auto&& append) {
      spans.reserve(taken.size());
      for (takenBatch& tb : taken) {
        const batchIdentity id{tb.pid, tb.epoch, tb.seq, cl->cfg.txnID.has_value()};
        const size_t at = buf.size();
        const uint8_t codec = append(buf, tb, id);
        tb.attrs.attrs = static_cast<uint8_t>(codec | (cl->cfg.txnID ? 0x10 : 0));
        spans.emplace_back(at, buf.size() - at);
      }
    };
    if (comp != nullptr && comp->codecFor(version) == codecLZ4) {
      // lz4 frames go into a buffer whose room is not cleared before it is written.
      pooledPtr packed = takePooled(compressedBuffers());
      packed->reserve(static_cast<size_t>(room));
      appendAll(*packed, [&](pooledBuffer& buf, takenBatch& tb, const batchIdentity& id) {
        return appendLz4Batch(buf, *raw, tb.recs, id, *comp, tb.sizeEstimate, tb.metrics);
      });
      std::shared_ptr<const pooledBuffer> shared = sharePooled(std::move(packed));
      bytes = shared->view();
      owner = std::move(shared);
    } else {
      std::shared_ptr<std::string> encoded = batchBufs_->get(static_cast<size_t>(room));
      appendAll(*encoded, [&](std::string& buf, takenBatch& tb, const batchIdentity& id) {
        return appendBatch(buf, raw ? *raw : unused, tb.recs, id, comp, version, tb.sizeEstimate,
                           tb.metrics);
      });
      bytes = *encoded;
      owner = std::move(encoded);
    }
  }
  kafkaproto::ProduceRequest& req = *is.req;
  for (size_t bi = 0; bi < taken.size(); ++bi) {
    takenBatch& tb = taken[bi];
    kafkaproto::ProduceRequest::TopicProduceData* td = nullptr;
    for (auto& t : req.TopicData) {
      if (t.Name == tb.rb->topic) td = &t;
    }
    if (td == nullptr) {
      req.TopicData.emplace_back();
      td = &req.TopicData.back();
      td->Name = tb.rb->topic;
    }
    kafkaproto::ProduceRequest::PartitionProduceData pd;
    pd.Index = tb.rb->partition;
    if (!legacy) {
      const auto [at, n] = spans[bi];
      pd.Records = kafkaproto::Bytes::View(bytes.substr(at, n), owner);
      td->PartitionData.push_back(std::move(pd));
      continue;
    }
    std::string bytes = std::move(tb.messageSet);
    const uint8_t codec = tb.messageSetCodec;
    tb.metrics.NumRecords = static_cast<int64_t>(tb.recs.size());
    tb.metrics.CompressedBytes = static_cast<int64_t>(bytes.size());
    tb.metrics.UncompressedBytes = tb.metrics.CompressedBytes;
    tb.metrics.CompressionType = codec;
    if (codec != 0 && cl->producer->hasHookBatchWritten) {
      std::string plain;
      if (appendMessageSet(plain, tb.recs, nullptr, version).ok()) {
        tb.metrics.UncompressedBytes = static_cast<int64_t>(plain.size());
      }
    }
    // Messages of magic 0 have no timestamp: their records say so.
    tb.attrs.attrs =
        static_cast<uint8_t>(codec | (cl->cfg.txnID ? 0x10 : 0) | (version < 2 ? 0x80 : 0));
    pd.Records = kafkaproto::Bytes(std::move(bytes));
    td->PartitionData.push_back(std::move(pd));
  }
  // Written: the request holds the bytes and the buffer the records, until the answer hands
  // them to their promises. The batches' references go here, while this thread still has the
  // counts in its cache, so that the buffer's is the last: the records end where their promises
  // ran (their topic names kept for the next records), not with the request on this loop.
  for (takenBatch& tb : taken) tb.recs = {};
}

Task<void> sink::doSequenced(std::shared_ptr<broker> br, std::shared_ptr<issued> is, pinReq pin) {
  auto sr = std::make_shared<seqResp>();
  sr->br = br;
  is->br = br;
  sr->promise = [this, is](std::shared_ptr<broker>, std::shared_ptr<kafkaproto::Response> resp,
                           Error err) {
    RequestResult res{std::move(resp), std::move(err)};
    handleReqResp(*is, res);
    std::vector<std::shared_ptr<zir::sink>> drainAgain;
    for (takenBatch& tb : is->batches) {
      std::lock_guard lock(tb.rb->mu);
      recBuf& rb = *tb.rb;
      rb.inflight--;
      // The last request of a buffer answered: what it holds may go out again, on whichever
      // sink leads it now.
      if (rb.inflight == 0 && rb.hasUndrainedLocked() && !rb.failing && rb.sink) {
        drainAgain.push_back(rb.sink);
      }
    }
    cl->producer->decInflight();
    inflightSem.Release(1);
    for (const auto& s : drainAgain) s->maybeDrain();
    // Otherwise this sink drains once more: an answer that makes a retry, a new epoch or later
    // batches possible is followed by a pass (records still lingering wait for their timer).
    // With nothing to take and no back-off due the pass would end at once: records buffered
    // after this look start their own.
    if (drainAgain.empty() && passWanted()) maybeDrain();
  };
  if (!br) {
    std::lock_guard lock(sr->mu);
    sr->err = errUnknownBroker();
    sr->done = true;
  } else {
    promiseFn done = [this, sr](std::shared_ptr<kafkaproto::Response> resp, Error err) {
      {
        std::lock_guard lock(sr->mu);
        sr->resp = std::move(resp);
        sr->err = std::move(err);
        sr->done = true;
        if (!sr->awaited) return;
      }
      // The answers wait for this one, which their handling left to this call. An answer read on
      // the node's loop is handled where it was read, with no trip through the loop's queue
      // behind whatever else waits there; a failure goes behind the queue, so that what the
      // failing connection does after its promise comes first.
      handleSeqRespsOnLoop(sr, static_cast<bool>(sr->err));
    };
    co_await br->do_(cl->ctx, is->req, std::move(done), pin);
  }
  ringSeqResp::pushed p = co_await seqResps_.push(sr);
  if (!p.first) co_return;
  // Answers are handled on the loop that read them.
  handleSeqRespsOnLoop(std::move(sr), false);
}

void sink::handleSeqRespsOnLoop(std::shared_ptr<seqResp> sr, bool behind) {
  if (!behind && cl->onNodeLoop(nodeID)) {
    handleSeqResps(std::move(sr));
  } else {
    cl->spawnOn(cl->nodeLoop(nodeID), handleSeqRespsTask(std::move(sr), behind));
  }
}

void sink::handleSeqResps(std::shared_ptr<seqResp> sr) {
  for (;;) {
    {
      std::lock_guard lock(sr->mu);
      if (!sr->done) {
        sr->awaited = true;
        return;
      }
    }
    sr->promise(sr->br, std::move(sr->resp), std::move(sr->err));
    auto next = seqResps_.dropPeek();
    if (!next.more) return;
    sr = std::move(next.next);
  }
}

Task<void> sink::handleSeqRespsTask(std::shared_ptr<seqResp> sr, bool queued) {
  // A task spawned on the loop it runs on starts at once: queued, it goes behind what waits.
  if (queued) {
    co_await vt::core::asio::post(co_await vt::core::asio::this_coro::executor,
                                  vt::core::asio::use_awaitable);
  }
  handleSeqResps(std::move(sr));
}

void sink::firstRespCheck(bool idempotent, int16_t version) {
  int16_t unset = -1;
  if (!produceVersion.compare_exchange_strong(unset, version)) return;
  if (idempotent && version >= 4) inflightSem.SetLimit(4);
}

void sink::maybeTriggerBackoff(uint32_t generation) {
  std::lock_guard lock(backoffMu_);
  if (generation == backoffSeq_) needBackoff_ = true;
}

std::optional<vt::core::Context> sink::anyCtx() {
  for (const auto& rb : recBufsSnapshot()) {
    std::lock_guard rbLock(rb->mu);
    if (rb->batches.empty() || !rb->firstCanFailLocked()) continue;
    if (std::optional<vt::core::Context> c = rb->batches.front()->cancelingCtx()) return c;
  }
  return std::nullopt;
}

void sink::clearBackoff() {
  std::lock_guard lock(backoffMu_);
  backoffSeq_++;
  needBackoff_ = false;
}

Task<void> sink::maybeBackoff() {
  {
    std::lock_guard lock(backoffMu_);
    if (!needBackoff_) co_return;
  }
  cl->triggerUpdateMetadata(false, "opportunistic load during sink backoff");
  const uint32_t tries = consecutiveFailures_.fetch_add(1) + 1;
  // A record whose context ends meanwhile fails when its batch is next offered: the wait ends.
  const std::optional<vt::core::Context> first = anyCtx();
  (void)co_await cl->waitTries(first ? *first : cl->ctx, cl->cfg.retryBackoff(tries));
  clearBackoff();
}

namespace {

// The batch-written hooks see each written batch of an answered request, on a task of their own.
Task<void> runBatchWrittenHooks(
    Client* cl, BrokerMetadata meta,
    std::vector<std::tuple<std::string, int32_t, ProduceBatchMetrics>> written) {
  cl->cfg.hooks.eachOf<HookProduceBatchWritten>([&](HookProduceBatchWritten* h) {
    for (const auto& [topic, partition, m] : written) {
      h->OnProduceBatchWritten(meta, topic, partition, m);
    }
  });
  co_return;
}

// What one answer did to each partition, for the debug line "produced": per topic "t[" and
// the partitions' outcomes, "0{100=>103}, 1{retrying@-1,2(NOT_ENOUGH_REPLICAS)}", then "], ".
// Nothing is built unless the logger shows debug lines: `outcome` makes a partition's text and
// is called only then.
class producedText {
 public:
  explicit producedText(bool on) : on_(on) {}
  bool on() const { return on_; }
  template <class F>
  void add(const std::string& topic, int32_t partition, F&& outcome) {
    if (!on_) return;
    std::string part = std::to_string(partition) + "{" + std::forward<F>(outcome)() + "}, ";
    for (auto& t : topics_) {
      if (t.first == topic) {
        t.second += part;
        return;
      }
    }
    topics_.emplace_back(topic, std::move(part));
  }
  std::string String(std::string_view prefix) const {
    std::string out(prefix);
    for (const auto& [topic, parts] : topics_) {
      out += topic;
      out += '[';
      out += trimmed(parts);
      out += "], ";
    }
    return std::string(trimmed(out));
  }

 private:
  static std::string_view trimmed(std::string_view s) {
    if (s.ends_with(", ")) s.remove_suffix(2);
    return s;
  }
  bool on_;
  std::vector<std::pair<std::string, std::string>> topics_;
};

std::string at(int64_t baseOffset, size_t n) {
  return std::to_string(baseOffset) + "," + std::to_string(n);
}
std::string at(int64_t baseOffset, size_t n, const Error& err) {
  return at(baseOffset, n) + "(" + err.message() + ")";
}

using partitionAnswer = kafkaproto::ProduceResponse::PartitionProduceResponse;

// Whether a partition's answer may come after the broker appended the batch: success, a
// duplicate, a time-out waiting for replicas, too few replicas after the append, or an error
// nothing says more of.
bool mayFollowAppend(int16_t code) {
  switch (code) {
    case 0:   // NONE
    case 7:   // REQUEST_TIMED_OUT
    case 20:  // NOT_ENOUGH_REPLICAS_AFTER_APPEND
    case 46:  // DUPLICATE_SEQUENCE_NUMBER
      return true;
    default:
      return vt::core::Is(kerr::ErrorForCode(code), kerr::UnknownServerError());
  }
}

// The error records fail with when their broker may hold them.
Error maybeStoredErr(const Error& err) {
  return Error::Wrap(ErrRecordsMayBeStored().message() + ": " + err.message(),
                     Error::Join({ErrRecordsMayBeStored(), err}));
}

// The answer to each batch of the request, in batch order (none where the broker did not answer
// it). Topics and partitions the request did not carry are logged and left out.
std::vector<const partitionAnswer*> matchAnswers(Client* cl, int32_t nodeID, const sink::issued& is,
                                                 const kafkaproto::ProduceResponse* resp) {
  std::vector<const partitionAnswer*> out(is.batches.size());
  if (resp == nullptr) return out;
  for (const auto& t : resp->Responses) {
    bool asked = false;
    for (const takenBatch& tb : is.batches) asked = asked || tb.rb->topic == t.Name;
    if (!asked) {
      cl->logKV(LogLevelError,
                "broker erroneously replied with topic in produce request that we did not "
                "produce to",
                "broker", nodeID, "topic", t.Name);
      continue;
    }
    for (const auto& p : t.PartitionResponses) {
      size_t i = 0;
      while (i < is.batches.size() &&
             (is.batches[i].rb->topic != t.Name || is.batches[i].rb->partition != p.Index)) {
        ++i;
      }
      // A partition answered twice keeps its first answer.
      if (i == is.batches.size() || out[i] != nullptr) {
        cl->logKV(LogLevelError,
                  "broker erroneously replied with partition in produce request that we did not "
                  "produce to",
                  "broker", nodeID, "topic", t.Name, "partition", p.Index);
        continue;
      }
      out[i] = &p;
    }
  }
  return out;
}

}  // namespace

void sink::handleReqResp(issued& is, const RequestResult& res) {
  if (res.err) {
    handleReqClientErr(is, res.err);
    return;
  }
  auto* resp = dynamic_cast<kafkaproto::ProduceResponse*>(res.resp.get());
  firstRespCheck(is.pid >= 0, is.req->GetVersion());
  consecutiveFailures_.store(0);
  const bool noAcks = cl->cfg.acks.val == 0;
  bool backoff = false;
  bool refreshMetadata = false;
  kip951move moves;
  std::vector<std::tuple<std::string, int32_t, ProduceBatchMetrics>> written;
  producedText text(cl->logs(LogLevelDebug));
  std::vector<const partitionAnswer*> answers;
  if (!noAcks) answers = matchAnswers(cl, nodeID, is, resp);
  bool loggedUnanswered = false;
  std::vector<std::pair<std::string, int32_t>> dataLoss;
  for (size_t bi = 0; bi < is.batches.size(); ++bi) {
    takenBatch& tb = is.batches[bi];
    Error err;
    int64_t baseOffset = -1;
    const partitionAnswer* pr = nullptr;
    bool unanswered = false;
    if (!noAcks) {
      pr = answers[bi];
      if (pr == nullptr) {
        if (!loggedUnanswered) {
          cl->logKV(LogLevelError,
                    "broker did not reply to all topics / partitions in the produce request! "
                    "reenqueuing missing partitions",
                    "broker", nodeID);
        }
        loggedUnanswered = true;
        unanswered = true;
      } else {
        err = pr->ErrorCode == 0 ? Error() : kerr::ErrorForCode(pr->ErrorCode);
        baseOffset = pr->BaseOffset;
        if (pr->ErrorCode == 46) {  // DUPLICATE_SEQUENCE_NUMBER: written before
          cl->logKV(LogLevelInfo,
                    "received unexpected duplicate sequence number, ignoring and treating batch "
                    "as successful",
                    "broker", nodeID, "topic", tb.rb->topic, "partition", tb.rb->partition);
          err = Error();
          if (baseOffset < 0) baseOffset = -1;
        }
      }
    }
    batchPromise b;
    b.partition = tb.rb->partition;
    b.pid = tb.pid;
    b.epoch = tb.epoch;
    b.attrs = tb.attrs;
    {
      std::lock_guard lock(tb.rb->mu);
      recBuf& rb = *tb.rb;
      const size_t n = tb.n;
      // Also when the answer decides nothing any more: the batch goes again as it is.
      if (!noAcks && (unanswered || mayFollowAppend(pr->ErrorCode)))
        rb.noteMaybeStoredLocked(tb.id);
      if (settledElsewhere(tb, this)) {
        // Records left in the buffer are shown with the answer's range; a failed buffer has none.
        if (!unanswered) {
          text.add(rb.topic, rb.partition, [&] {
            std::string skipped = "skipped";
            if (!noAcks) {
              skipped += "@" + std::to_string(baseOffset);
              if (!rb.batches.empty()) {
                skipped += err ? "," + std::to_string(n)
                               : "=>" + std::to_string(baseOffset + static_cast<int64_t>(n));
              }
              if (err) skipped += "(" + err.message() + ")";
            }
            return skipped;
          });
        }
        continue;
      }
      rb.okOnSink = false;
      rb.cut.front().written = true;
      if (unanswered) {
        // Nothing is known of the batch: it goes again once metadata is fresh. Its time-outs and
        // retry limit only count when a resend cannot duplicate it.
        Error fail;
        if (cl->cfg.disableIdempotency) fail = rb.maybeFailErrLocked(rb.cut.front().tries);
        if (!fail) {
          rewind(rb);
          rb.failing = true;
          refreshMetadata = true;
          continue;
        }
        b.recs = rb.takeAllLocked();
        b.baseOffset = 0;
        b.err = fail;
      } else if (!err) {
        rb.cut.front().canFailFromLoadErrs = true;
        rb.okOnSink = true;
        rb.unknownFailures = 0;
        rb.cut.front().tries = 0;
        if (cl->producer->hasHookBatchWritten) {
          written.emplace_back(rb.topic, rb.partition, tb.metrics);
        }
        b.recs = popFirstBatch(rb);
        b.baseOffset = noAcks ? -1 : baseOffset;
        text.add(rb.topic, rb.partition, [&] {
          return noAcks
                     ? "0=>" + std::to_string(n)
                     : std::to_string(baseOffset) + "=>" + std::to_string(baseOffset + int64_t(n));
        });
      } else {
        rb.cut.front().canFailFromLoadErrs = true;
        const int64_t tries = rb.cut.front().tries;
        // CORRUPT_MESSAGE is marked retriable, but sending the same bytes again cannot help.
        const bool retriable = kerr::IsRetriable(err) && !vt::core::Is(err, kerr::CorruptMessage());
        const bool idRejected = vt::core::Is(err, kerr::OutOfOrderSequenceNumber()) ||
                                vt::core::Is(err, kerr::UnknownProducerID()) ||
                                vt::core::Is(err, kerr::InvalidProducerIDMapping()) ||
                                vt::core::Is(err, kerr::InvalidProducerEpoch());
        // A broker checks for a duplicate before the order: a batch out of order is not held
        // (and goes again like any other, in the new epoch when one waits).
        const bool outOfOrder = vt::core::Is(err, kerr::OutOfOrderSequenceNumber());
        if (outOfOrder) rb.cut.front().maybeStored = false;
        // The batch went again under its old epoch, after a new one took over the buffer's
        // sequences, so that the broker could recognise it; the broker refused that epoch.
        const bool oldEpochRefused = idRejected && !outOfOrder && rb.needSeqReset &&
                                     (rb.seqResetPID != tb.pid || rb.seqResetEpoch != tb.epoch);
        if (pr != nullptr && resp != nullptr && moves.maybeAddProducePartition(*resp, *pr, tb.rb)) {
          // The answer names the new leader: the partition moves there without waiting for
          // metadata, and is not drained here meanwhile.
          rb.failing = true;
          rewind(rb);
          text.add(rb.topic, rb.partition, [&] {
            return "move:" + std::to_string(pr->CurrentLeader.LeaderId) + ":" +
                   std::to_string(pr->CurrentLeader.LeaderEpoch) + "@" + at(baseOffset, n);
          });
          continue;
        }
        const bool unknownLimit = retriable && rb.checkUnknownFailLimit(err);
        if (retriable && cl->producer->aborting.load() > 0) {
          err = ErrAborting();  // not sent again while buffered records are being aborted
        } else if (retriable && !unknownLimit && tries < cl->cfg.recordRetries &&
                   !cl->ctx.IsDone()) {
          // A retry from an answer: the first record's context, the delivery time-out and the
          // abort may still end it.
          if (Error fail = rb.maybeFailErrLocked(tries)) {
            err = fail;
          } else {
            rewind(rb);
            backoff = true;
            // The first UNKNOWN_TOPIC_OR_PARTITION of a partition nothing was written to yet is
            // most likely a topic still being created: waiting out a back-off is enough.
            const bool freshTopic = vt::core::Is(err, kerr::UnknownTopicOrPartition()) &&
                                    rb.unknownFailures == 1 && tb.seq == 0;
            const bool staleLeader = vt::core::Is(err, kerr::NotLeaderForPartition()) ||
                                     vt::core::Is(err, kerr::UnknownTopicOrPartition());
            if (staleLeader && !freshTopic) {
              // A leader that may have moved: not drained until fresh metadata says where it is.
              refreshMetadata = true;
              rb.failing = true;
            }
            text.add(rb.topic, rb.partition, [&] { return "retrying@" + at(baseOffset, n, err); });
            continue;
          }
        } else if (idRejected && tb.pid >= 0 && !oldEpochRefused && !cl->cfg.txnID &&
                   !cl->cfg.stopOnDataLoss) {
          // Records before this batch may be lost to the broker: the next ID starts every
          // sequence from 0 and the batch goes again. The callback runs once the buffer's
          // lock is released.
          if (cl->cfg.onDataLoss) dataLoss.emplace_back(rb.topic, rb.partition);
          cl->logKV(LogLevelInfo,
                    "batch errored with " + err.message() +
                        ", failing the producer ID and resetting all sequence numbers",
                    "broker", nodeID, "topic", rb.topic, "partition", rb.partition, "producer_id",
                    tb.pid, "producer_epoch", tb.epoch, "err", err);
          cl->failProducerID(tb.pid, tb.epoch, errReloadProducerID());
          rewind(rb);
          backoff = true;
          text.add(rb.topic, rb.partition, [&] { return "resetting@" + at(baseOffset, n, err); });
          continue;
        }
        if (oldEpochRefused) {
          // Whether the broker holds the batch cannot be known any more: its records fail
          // saying so, and the buffer goes on in the new epoch.
          err = maybeStoredErr(err);
          cl->logKV(LogLevelInfo, "batch in a produce request failed", "broker", nodeID, "topic",
                    rb.topic, "partition", rb.partition, "err", err, "err_is_retryable", false,
                    "max_retries_reached", false);
          text.add(rb.topic, rb.partition, [&] { return "err@" + at(baseOffset, n, err); });
        } else if (idRejected && tb.pid >= 0) {
          // A transaction cannot go on with an ID the broker rejected: the partition's records
          // fail with it, and so does the ID until a transaction boundary recovers it.
          cl->logKV(LogLevelInfo, "batch errored, failing the producer ID", "broker", nodeID,
                    "topic", rb.topic, "partition", rb.partition, "producer_id", tb.pid,
                    "producer_epoch", tb.epoch, "err", err);
          cl->failProducerID(tb.pid, tb.epoch, err);
          text.add(rb.topic, rb.partition, [&] { return "fatal@" + at(baseOffset, n, err); });
        } else {
          cl->logKV(LogLevelInfo, "batch in a produce request failed", "broker", nodeID, "topic",
                    rb.topic, "partition", rb.partition, "err", err, "err_is_retryable", retriable,
                    "max_retries_reached", !unknownLimit && tries >= cl->cfg.recordRetries);
          text.add(rb.topic, rb.partition, [&] { return "err@" + at(baseOffset, n, err); });
        }
        // A failed batch fails every record of its partition, in order; a batch the broker may
        // hold leaves a gap that a new epoch closes (takeAllLocked). The batches behind it in
        // flight are no gap: the broker stores none after one it refused.
        rewind(rb);
        b.recs = rb.takeAllLocked();
        b.baseOffset = 0;
        b.err = err;
      }
    }
    if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
  }
  for (const auto& [topic, partition] : dataLoss) cl->reportDataLoss(topic, partition);
  if (refreshMetadata) {
    cl->triggerUpdateMetadata(true, "produce request had retry batches");
  } else if (backoff) {
    maybeTriggerBackoff(is.backoffSeq);
  }
  moves.maybeBeginMove(cl);
  if (text.on()) {
    cl->logKV(LogLevelDebug, "produced", "broker", nodeID, "to",
              text.String(noAcks ? "noack " : ""));
  }
  if (!written.empty() && is.br) {
    cl->spawn(runBatchWrittenHooks(cl, is.br->meta, std::move(written)));
  }
}

void sink::handleReqClientErr(issued& is, const Error& err) {
  const bool netErr = isRetryableBrokerErr(err);
  if (!vt::core::Is(err, errUnknownBroker()) && !isDialNonTimeoutErr(err) && !netErr) {
    if (vt::core::Is(err, ErrClientClosed()) || cl->ctx.IsDone()) {
      // Nothing more goes out: everything of the request's partitions fails with the close.
      for (takenBatch& tb : is.batches) {
        batchPromise b;
        b.partition = tb.rb->partition;
        b.err = ErrClientClosed();
        {
          std::lock_guard lock(tb.rb->mu);
          b.recs = tb.rb->takeAllLocked();
        }
        if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
      }
      return;
    }
    cl->logKV(LogLevelWarn, "random error while producing, requeueing unattempted request",
              "broker", nodeID, "err", err);
  }
  const bool updateMeta = !netErr;
  if (updateMeta) {
    cl->logKV(LogLevelInfo, "produce request failed, triggering metadata update", "broker", nodeID,
              "err", err);
  }
  const bool written = is.written->load();
  for (takenBatch& tb : is.batches) {
    batchPromise b;
    b.partition = tb.rb->partition;
    {
      std::lock_guard lock(tb.rb->mu);
      recBuf& rb = *tb.rb;
      // Written without an answer: the broker may hold it, whatever decides its fate.
      if (written) rb.noteMaybeStoredLocked(tb.id);
      if (settledElsewhere(tb, this)) continue;
      recBuf::cutBatch& first = rb.cut.front();
      first.written = first.written || written;
      // A batch no request ever took to a connection's writer (the connection could not be
      // opened) is on no broker: the caller's context, the delivery time-out and the retry
      // limit may fail it, as before it was first taken.
      if (!first.written) first.canFailFromLoadErrs = true;
      // The broker may have written what it never answered: an idempotent resend is recognised
      // as a duplicate, so only without idempotency do the time-out and retry limit apply here.
      if (cl->cfg.disableIdempotency || !first.written) {
        if (Error fail = rb.maybeFailErrLocked(first.tries)) {
          // Nothing of the buffer after a batch the broker does not hold is stored either.
          rewind(rb);
          b.recs = rb.takeAllLocked();
          b.err = fail;
        }
      }
      if (b.recs.empty()) {
        rewind(rb);
        if (updateMeta) rb.failing = true;
      }
    }
    if (!b.recs.empty()) cl->producer->promiseBatch(std::move(b));
  }
  if (updateMeta) {
    cl->triggerUpdateMetadata(true, "failed produce request triggered metadata update");
  } else {
    maybeTriggerBackoff(is.backoffSeq);
    maybeDrain();
  }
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
