#pragma once

// The producing half of a client as far as the core needs it: the topic map the metadata loop
// keeps, the record buffers of partitions and the per-broker sinks they belong to, the records
// that wait for a topic the client does not know yet, and the ordered completion of record
// promises. Building batches, the drain that sends them and idempotent sequencing belong to the
// producer itself; here a sink counts the drains asked of it and a buffer keeps what was
// partitioned into it.

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/xsync/channel.h"
#include "pkg/xsync/leaky_pool.h"
#include "pkg/xsync/semaphore.h"
#include "pkg/xsync/shared_snapshot.h"
#include "zolvane/pkg/zir/hooks.h"
#include "zolvane/pkg/zir/record.h"
#include "zolvane/pkg/zir/records.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {

class sink;

// The buffers a sink writes the record batches of its requests into (and the uncompressed
// records of a batch it compresses). A request's batches share one buffer, which comes back
// here once the request is done with, so that the next request writes into memory already in
// use instead of memory faulted in page by page. What is kept idle is bounded in bytes.
class batchBuffers : public std::enable_shared_from_this<batchBuffers> {
 public:
  // At most 8 idle buffers of at most maxIdleBytes together.
  explicit batchBuffers(size_t maxIdleBytes);
  // An empty buffer with at least `room` bytes reserved; it comes back here when the last
  // reference to it ends.
  std::shared_ptr<std::string> get(size_t room);

 private:
  struct buffer {
    std::string b;
    void Reset() { b.clear(); }
  };
  vt::xsync::LeakyPool<buffer> pool_;
};

// What a record adds to a record batch at most, as batches are sized when cut.
inline int64_t batchedRecordBytes(const promisedRec& pr) {
  const size_t headers = pr.Record ? pr.Record->Headers.size() : 0;
  return 24 + pr.userSize() + 8 * static_cast<int64_t>(headers);
}

// The record buffer of one producing partition.
class recBuf : public std::enable_shared_from_this<recBuf> {
 public:
  recBuf(Client* cl, std::string topic, int32_t partition);
  Client* const cl;
  const std::string topic;
  const int32_t partition;
  int32_t maxRecordBatchBytes = 0;

  std::mutex mu;  // guards sink, tpd, failing and batches
  // Held by a sink while it copies the records of a batch it took, once it let go of mu: taken
  // under mu by whatever removes records from batches, so that those records stay in place
  // until the copy is done. Records are only appended meanwhile, which moves none of them.
  std::mutex copyMu;
  std::shared_ptr<zir::sink> sink;
  int recBufsIdx = -1;  // position in the sink's list; -1 while in none (the sink's lock)
  topicPartitionData tpd;
  bool failing = false;  // not drained until cleared
  // Sequences restart at 0 when the first batch is next taken for a request (a new producer ID
  // or epoch took effect). The reset belongs to the ID and epoch that asked for it: a request
  // written with another (loaded before the new epoch) leaves it for the next request.
  bool needSeqReset = false;
  int64_t seqResetPID = -1;
  int16_t seqResetEpoch = -1;
  // A batch cut from the front of the records. Once cut, a batch keeps its records and its
  // sequence number until it is answered, so a retry is the same batch to the broker and a
  // duplicate of a batch already written is recognised as one.
  struct cutBatch {
    uint64_t id = 0;
    size_t n = 0;
    int64_t recBytes = 0;  // batchedRecordBytes of its records
    int32_t seq = 0;
    int64_t tries = 0;  // how often it was sent without a final answer, plus charged load errors
    // Load errors, ended contexts, time-outs and the retry limit may fail it while idempotent
    // writes are on: true when cut, false while a request carries it, true again once an answer
    // for it arrived while it was the first batch.
    bool canFailFromLoadErrs = true;
    // Some request carrying it went to a connection's writer: the broker may hold it.
    bool written = false;
    // The broker may have stored it: a request carrying it was written and its outcome is not
    // known, or an answer came that a broker gives to what it appended. Such a batch is never
    // sent again under another epoch or sequence (the broker would store it twice), and failing
    // it leaves a gap in the sequences.
    bool maybeStored = false;
    // The producer ID and epoch its sequence number belongs to; it is always sent with them.
    int64_t pid = -1;
    int16_t epoch = -1;
  };
  std::deque<cutBatch> cut;  // the first cut.size() batches of the records, in order
  size_t cutRecs = 0;        // records in cut batches
  uint64_t nextBatchID = 1;
  int32_t seq = 0;      // the sequence number of the next batch cut from this buffer
  size_t drainIdx = 0;  // cut batches before this index are in requests not yet handled
  int inflight = 0;     // requests not yet handled that carry a batch of this buffer
  const zir::sink* inflightOnSink = nullptr;  // the sink those requests went through
  // The last answered batch succeeded on its sink: further batches may follow it before their
  // predecessors are answered. Cleared by every other outcome.
  bool okOnSink = false;
  // The partition was added to the current transaction (AddPartitionsToTxn answered).
  std::atomic<bool> addedToTxn{false};
  std::shared_ptr<vt::core::Timer> lingering;    // runs while records wait out the linger time
  std::shared_ptr<std::atomic<bool>> lingerDue;  // set when that timer has fired
  bool purged = false;
  // Records partitioned here, in order; answered batches leave from the front.
  std::deque<std::shared_ptr<promisedRec>> batches;
  // The batches the records after the cut ones make, in order, as they will be cut: kept as
  // records arrive, so that neither cutting a batch nor buffering a record walks the records.
  struct uncutBatch {
    size_t n = 0;
    int64_t recBytes = 0;  // batchedRecordBytes of its records
  };
  std::deque<uncutBatch> uncut;
  // How many records are buffered here; read without the lock by partitioners that weigh
  // partitions by backlog.
  std::atomic<int64_t> bufferedRecs{0};
  // Consecutive UNKNOWN_TOPIC_OR_PARTITION failures of the partition, from loads and answers.
  int64_t unknownFailures = 0;
  // Load errors charged to the first records while no batch is cut from them yet; the first
  // batch cut takes them as its tries.
  int64_t uncutTries = 0;

  // Appends a record. With abortOnNewBatch the buffer may refuse a record that would start a
  // new batch; it reports whether it took the record.
  // The buffer moves pr out of the caller when it takes it (or fails it), and leaves it in
  // place when it refuses it.
  bool bufferRecord(std::shared_ptr<promisedRec>& pr, bool abortOnNewBatch);
  // Under mu. Whether a record of recBytes (batchedRecordBytes) would open a batch of its own:
  // no record waits after the cut batches, or their last batch has no room for it.
  bool opensNewBatchLocked(int64_t recBytes) const;
  // Takes every buffered record out, under mu. When a cut batch among them may have been
  // stored (batches still in flight included), the sequences after it have a gap and the
  // producer epoch is bumped; otherwise the next batch takes the sequence number of the first
  // one taken out. An answer that settled the batches in flight rewinds the buffer first.
  std::vector<std::shared_ptr<promisedRec>> takeAllLocked();
  // Under mu. The cut batch of that id may have been stored by the broker.
  void noteMaybeStoredLocked(uint64_t id);

  // Under mu. A record of recBytes joins the records after the cut ones.
  void appendUncutLocked(int64_t recBytes);
  // Under mu. The records after the cut ones are split into batches again.
  void recountUncutLocked();

  // Under mu. Whether records wait that no request took yet: records after the cut batches,
  // or cut batches to be sent again.
  bool hasUndrainedLocked() const { return cutRecs < batches.size() || drainIdx < cut.size(); }
  // Under mu. How many batches the undrained records make, counted up to two.
  int undrainedBatchesLocked() const;
  // Under mu. Starts the linger timer again, unless a flush or a producer blocked on buffer
  // space wants records out now; false when it did not start.
  bool lockedMaybeStartLinger();
  // Under mu. Stops and forgets a running linger timer.
  void lockedStopLinger();
  // Under mu. Whether the records no request took still wait out their linger time: a drain
  // pass that an answer, a retry or a filled batch started leaves them until a linger time of
  // the sink's buffers passes.
  bool lingerWaitingLocked() const;

  // Clears failing and, with records buffered, asks the sink to drain.
  void clearFailing();
  // Stops lingering and asks the sink to drain (flushing, or the buffered-records limit).
  void unlingerAndManuallyDrain();
  // Counts a failed load against the first batch and fails every record when that batch may
  // fail and the error is final; with nothing buffered, nothing happens.
  void bumpRepeatedLoadErr(const vt::core::Error& err);

  // Under mu. Why the first batch, tried `tries` times, must fail now: its first record's
  // context ended, it outlived the delivery time-out or the retry limit, or buffered records are
  // being aborted; none otherwise.
  vt::core::Error maybeFailErrLocked(int64_t tries) const;
  // Under mu. Counts consecutive UNKNOWN_TOPIC_OR_PARTITION failures (any other error resets
  // the count); true once they exceed the configured limit.
  bool checkUnknownFailLimit(const vt::core::Error& err);
  // Under mu. The tries and whether load errors may fail it, of the first batch (cut or not).
  int64_t firstTriesLocked() const { return cut.empty() ? uncutTries : cut.front().tries; }
  bool firstCanFailLocked() const { return cut.empty() || cut.front().canFailFromLoadErrs; }
};

// The producer's per-broker sink: one drain task turns the batches of the buffers this broker
// leads into produce requests, up to the in-flight limit at once, and one outcome task handles
// their answers strictly in the order the requests were issued (sink.cc).
class sink {
 public:
  sink(Client* cl, int32_t nodeID);
  Client* const cl;
  const int32_t nodeID;
  // The produce version of the first answered request; -1 until then, never changed after.
  std::atomic<int16_t> produceVersion{-1};
  // One permit per produce request that may be in flight: the configured limit without
  // idempotency; with it 1 until the first answer, then 4 when that answer was an idempotent
  // request at version 4 or later.
  vt::xsync::LocalSemaphore inflightSem{1};

  void maybeDrain();
  // maybeDrain for a linger time that passed. The request of that pass goes anyway, so it takes
  // along the records still lingering in the sink's other buffers, which their own timers would
  // each send in a request of its own a little later.
  void maybeDrainLingering();
  void addRecBuf(const std::shared_ptr<recBuf>& rb);
  void removeRecBuf(const std::shared_ptr<recBuf>& rb);
  std::vector<std::shared_ptr<recBuf>> recBufsSnapshot();
  int64_t drains() const { return drainRequests_.load(); }
  // No drain task runs or is asked for.
  bool drainIdle() const { return drainState_.load() == stateUnstarted; }

  // A request handed to the broker, with what handling its outcome needs.
  struct issued;
  // One batch of a buffer in such a request.
  struct takenBatch;

 private:
  enum : uint32_t { stateUnstarted = 0, stateWorking = 1, stateContinueWorking = 2 };
  Task<void> drain();
  // One produce attempt holding one permit of inflightSem; whether more may be drained. It
  // runs the steps below in turn: admit, take batches, add them to the transaction, encode.
  Task<bool> produce();
  struct permit;
  struct admission;
  // Whether anything is to be sent, and the producer ID and epoch to send it with; failures to
  // load the ID are handled here.
  Task<admission> admit(permit& slot);
  bool anyUndrained();
  // Whether a drain pass would do anything: records not in flight, or a back-off to wait out.
  bool passWanted();
  // Fails the partitions whose first record's context ended, after a load that gave up.
  void failCanceledFirsts(const vt::core::Error& err);
  // The produce version the records are written for, once the broker's versions are known.
  Task<int16_t> writeVersion(const vt::core::Result<std::shared_ptr<broker>>& br);
  int16_t cappedProduceVersion(broker* br) const;
  // Takes the next batch of every buffer that may send one, up to the request's byte limit;
  // whether more may be drained.
  bool takeBatches(issued& is);
  // Fails the buffer's records when its first batch is due to fail; true when the buffer sends
  // nothing now.
  bool failFirstIfDue(const std::shared_ptr<recBuf>& rb, int64_t pid);
  // Under the buffer's lock: takes its next batch into tb, charging wireLength; recs points at
  // the batch's records, which the caller copies into tb under the buffer's copyMu.
  bool takeBatchLocked(recBuf& rb, issued& is, int64_t& wireLength, bool& more, takenBatch& tb,
                       std::vector<const std::shared_ptr<promisedRec>*>& recs, bool lingering);
  // Under the buffer's lock: a new epoch's sequence restart, when it may happen; false when the
  // buffer waits.
  bool readyForEpochLocked(recBuf& rb, int64_t pid, int16_t epoch, bool& more) const;
  // Adds the partitions that are not in the transaction yet; a value when produce ends there.
  Task<std::optional<bool>> addTakenToTxn(issued& is, bool& more);
  void failTaken(std::vector<takenBatch>& taken, const vt::core::Error& err);
  // Writes the batches as message sets (produce versions 0 to 2); false when none is left.
  bool writeMessageSets(issued& is, int16_t version);
  // Writes the request's record batches and fills its topics and partitions.
  void encode(issued& is, int16_t version, bool legacy);
  // Whether the request's record batches are compressed and large enough to be written off the
  // I/O threads.
  bool compressesLarge(const issued& is, bool legacy) const;
  // Fails what is not in flight (aborting, or a producer ID that cannot load).
  void failUnsent(const vt::core::Error& err);
  // Adds the partitions of the taken batches that are not in the transaction yet, before the
  // produce request that carries them; see sink.cc.
  Task<vt::core::Error> addToTxn(int64_t id, int16_t epoch,
                                 std::vector<std::shared_ptr<recBuf>> rbs,
                                 std::vector<std::shared_ptr<recBuf>>* stripped);
  Task<void> doSequenced(std::shared_ptr<broker> br, std::shared_ptr<issued> req, pinReq pin);
  // Handles the answers in issue order from sr on, on the node's loop, until one has not come;
  // the call that sets that one goes on from it.
  void handleSeqResps(std::shared_ptr<seqResp> sr);
  // handleSeqResps on the node's loop: at once when this thread runs it, else in a task there;
  // `behind` puts it after what already waits on the loop.
  void handleSeqRespsOnLoop(std::shared_ptr<seqResp> sr, bool behind);
  Task<void> handleSeqRespsTask(std::shared_ptr<seqResp> sr, bool queued);
  void handleReqResp(issued& req, const RequestResult& res);
  // A request that got no answer: its batches go again (see sink.cc).
  void handleReqClientErr(issued& req, const vt::core::Error& err);
  void firstRespCheck(bool idempotent, int16_t version);
  Task<void> maybeBackoff();
  // The context of the first record, in list order, of a buffer whose first batch may fail and
  // whose first record can be cancelled; none when no buffer has one.
  std::optional<vt::core::Context> anyCtx();
  void maybeTriggerBackoff(uint32_t generation);
  void clearBackoff();

  std::atomic<uint32_t> drainState_{stateUnstarted};
  ringSeqResp seqResps_;
  std::mutex backoffMu_;
  bool needBackoff_ = false;  // under backoffMu_
  uint32_t backoffSeq_ = 0;   // under backoffMu_
  std::atomic<uint32_t> consecutiveFailures_{0};
  std::mutex recBufsMu_;
  std::vector<std::shared_ptr<recBuf>> recBufs_;
  size_t recBufsStart_ = 0;
  std::atomic<int64_t> drainRequests_{0};
  // A linger time passed and no pass took batches since: the next one takes lingering ones too.
  std::atomic<bool> takeLingering_{false};
  std::shared_ptr<batchBuffers> batchBufs_;
};

// The candidate partitions of one partitioning, walked from the last down, each with the number
// of records its buffer holds. One per topic, re-aimed before each use under the topic's
// partitioning lock.
class leastBackupInput final : public TopicBackupIter {
 public:
  void aim(const std::vector<std::shared_ptr<topicPartition>>* candidates);
  std::pair<int, int64_t> Next() override;
  int Rem() override { return rem_; }

 private:
  const std::vector<std::shared_ptr<topicPartition>>* mapping_ = nullptr;
  int rem_ = 0;
};

// A bounded queue of errors offered without blocking; a waiter takes the event of the next
// change and looks again when it fires.
class errQueue {
 public:
  explicit errQueue(size_t capacity) : capacity_(capacity) {}
  // ErrChannelFull() when full, ErrChannelClosed() when closed; the offer is then dropped.
  vt::core::Error TrySend(vt::core::Error&& e);
  std::optional<vt::core::Error> TryReceive();
  void Close();
  bool Closed() const;
  // Fires at the next send or close (at once when an error is queued or the queue is closed).
  vt::core::Event changed();

 private:
  void fireLocked();
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<vt::core::Error> q_;
  bool closed_ = false;
  vt::core::Event changed_;
};

// Records produced to a topic the client has no metadata for yet.
struct unknownTopicProduces {
  std::vector<std::shared_ptr<promisedRec>> buffered;  // in arrival order
  // Retriable load errors from the metadata side; closed once it took the records over.
  std::shared_ptr<errQueue> wait = std::make_shared<errQueue>(5);
  // An error here ends the wait at once.
  std::shared_ptr<errQueue> fatal = std::make_shared<errQueue>(1);
};

// The producer ID and epoch the cluster issued, and why they cannot be used: needing a reload
// (errReloadProducerID), usable (no error; ID -1 means producing without one), or failed.
struct producerID {
  int64_t id = -1;
  int16_t epoch = -1;
  vt::core::Error err;
};

class producer {
 public:
  ~producer();
  void init(Client* cl);

  // Buffer accounting. A record counts in bufferedRecords and bufferedBytes from the moment
  // its room is reserved until its promise has run; a waiting Produce call counts in blocked
  // and blockedBytes while it waits, never in both pairs at once. Room is reserved under mu,
  // except when only records are limited (see reserve); it comes back without mu, which is
  // taken then only to wake a blocked producer or a flush (Client::unbufferRecords).
  std::mutex mu;
  std::atomic<int64_t> bufferedRecords{0};
  std::atomic<int64_t> bufferedBytes{0};
  std::atomic<int64_t> blockedBytes{0};
  // Reserves room for one record of size bytes, or says which limit it is over. With a limit on
  // bytes the caller holds mu, so that both counts are checked and taken as one; with records
  // alone limited, the count is taken by compare-and-swap and mu is not needed.
  bool reserve(int64_t size, int64_t maxRecords, int64_t maxBytes, bool& overRecs, bool& overBytes);
  std::atomic<int32_t> blocked{0};
  std::atomic<int32_t> flushing{0};
  std::atomic<int32_t> aborting{0};
  std::atomic<bool> producingTxn{false};
  // Serialises beginning and ending transactions; held across EndTxn.
  vt::xsync::LocalSemaphore txnMu{1};
  bool inTxn = false;  // under txnMu
  // Partitions were added again to the transaction an unsafe end-and-begin started: the next
  // end sends EndTxn even if nothing else was added. Under txnMu.
  bool readded = false;
  // Held while record promises run; an end-and-begin holds it from the start of the end until
  // its callback has returned.
  vt::xsync::LocalSemaphore promisesMu{1};

  // Produce requests in flight, and pauses that keep new ones from starting (under mu).
  // maybeAddInflight is refused while paused; pause waits until the last in-flight request is
  // handled; resume lets the sinks drain again.
  bool maybeAddInflight();
  void decInflight();
  Task<vt::core::Error> pause(Context ctx);
  void resume();
  // Serialises recoveries of a failed producer ID.
  vt::xsync::LocalSemaphore recoverMu{1};
  // Wakes whoever waits for the accounting to change (blocked producers, Flush): fired and
  // replaced, under mu, at every change worth waking for.
  vt::core::Event changedLocked() const { return changed_; }
  void broadcastLocked();

  std::mutex topicsMu;  // serialises replacements of topics

  // Replaced whole. Every produce request reads it, on every connection loop: readers never
  // wait for one another.
  vt::xsync::SharedSnapshot<const producerID> id;
  // Serialises loads of the ID, held across the InitProducerID round trip.
  vt::xsync::LocalSemaphore idMu{1};
  // The InitProducerID version of the first successful load; -1 before.
  std::atomic<int16_t> idVersion{-1};
  // Set once the warning that an idempotent client goes on without a producer ID was logged.
  std::atomic<bool> warnedNoID{false};

  std::vector<HookProduceRecordBuffered*> hooksBuffered;
  std::vector<HookProduceRecordPartitioned*> hooksPartitioned;
  std::vector<HookProduceRecordUnbuffered*> hooksUnbuffered;
  bool hasHookBatchWritten = false;

  topicsPartitions topics;

  // What a producing thread last found in topics for the topic it produced to, so that the
  // next record to the same topic takes neither of the two snapshots' read locks nor their
  // reference counts. A slot serves the threads hashed to it, one at a time: it is taken by a
  // flag that is only ever tried, and a thread finding it taken (another thread, or a produce
  // call nested in this one) looks the topic up as if there were no slot. A slot is current
  // while both versions it was filled at still hold; it keeps its states alive while it holds
  // them, which a newer state replaces on the next record that finds it stale.
  struct alignas(64) topicSlot {
    std::atomic<bool> taken{false};
    uint64_t topicsVersion = 0;
    uint64_t partsVersion = 0;
    std::string topic;
    std::shared_ptr<topicPartitions> parts;
    std::shared_ptr<const topicPartitionsData> data;
  };
  static constexpr size_t kTopicSlots = 16;
  std::array<topicSlot, kTopicSlots> topicSlots;
  // The slot of the calling thread.
  topicSlot& threadTopicSlot();

  std::mutex unknownTopicsMu;
  std::map<std::string, std::shared_ptr<unknownTopicProduces>> unknownTopics;

  // Fails what waits for the named topics, forgets them and finishes their partitions' records.
  Task<void> purgeTopics(std::vector<std::string> names);
  // Queues a finished batch; one task calls the record promises of batches in push order.
  void promiseBatch(batchPromise b);
  // Records whose promises ran are let go by the next producing call, on its own thread: the
  // thread that made a record then frees it and reuses its memory for the records it makes
  // next, instead of the promise thread freeing it under the allocator's lock while that
  // thread allocates. At most kMaxReleasedBytes of records wait so; past that, and once
  // nothing is buffered or waiting to be (no call may come), the promise side lets them go.
  static constexpr int64_t kMaxReleasedBytes = int64_t{8} << 20;
  // Takes over recs (emptied) of userSize bytes together or, when full or idle (nothing
  // buffered or waiting to be), lets them go here.
  void release(std::vector<std::shared_ptr<promisedRec>>& recs, int64_t bytes, bool idle);
  // Lets go of what release kept; cheap when nothing waits.
  void freeReleased();

 private:
  // Delivers the queued batches from the first one on, until none is left, once the promises
  // are no longer held back.
  Task<void> finishBatches();
  // The same holding promisesMu, which it releases; on the promise thread.
  void deliverBatches();
  // The thread of the client's own that runs the record promises (the caller's code), started
  // with the first batch to finish. One thread that sleeps between answers and is woken once for
  // a burst of them: the shared blocking pool woke whichever of its threads had waited, which
  // then woke a second one to watch the pool's queue before it ran the promises.
  std::unique_ptr<vt::core::asio::thread_pool> promisePool_;
  std::once_flag promisePoolOnce_;
  vt::core::asio::any_io_executor promiseExecutor();
  std::mutex releasedMu_;
  std::vector<std::shared_ptr<promisedRec>> released_;  // under releasedMu_
  int64_t releasedBytes_ = 0;                           // under releasedMu_
  std::atomic<bool> anyReleased_{false};
  Client* cl_ = nullptr;
  vt::core::Event changed_;
  int64_t inflightReqs_ = 0;  // under mu
  int32_t paused_ = 0;        // under mu
  ringBatchPromise batchPromises_;
};

}  // namespace zolvane::zir
