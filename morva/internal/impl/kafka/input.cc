#include "morva/internal/impl/kafka/input.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/kafka/checkpoint.h"
#include "morva/internal/impl/kafka/client_options.h"
#include "morva/internal/impl/kafka/metadata.h"
#include "morva/internal/impl/kafka/sasl.h"
#include "morva/internal/impl/kafka/topics.h"
#include "morva/internal/log/logger.h"
#include "morva/internal/message/ack_func.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/fields.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/replay.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/semaphore.h"
#include "zolvane/pkg/zir/agent_logger.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
namespace zir = zolvane::zir;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using RecordPtr = std::shared_ptr<zir::Record>;
using TopicPartitions = std::map<std::string, std::vector<int32_t>>;

// How long one poll waits for records, so that paused partitions are looked at again even when
// nothing arrives.
constexpr vt::core::Duration kPollWait = std::chrono::seconds(1);
// How long the commit of marked offsets may take when partitions are revoked or the client
// closes.
constexpr vt::core::Duration kCommitWait = std::chrono::seconds(10);
// How long leaving the group may take when the connection ends, the revoke included. Left to
// the client, leaving waits out its retries of a coordinator that does not answer; one that has
// not heard of the leave by then sees the member go at the end of its session.
constexpr vt::core::Duration kLeaveWait = std::chrono::seconds(10);

class partitionTracker;

// What acknowledging a handed-on batch releases: its entry in its partition's checkpointer.
struct pendingAck {
  std::shared_ptr<partitionTracker> owner;
  checkpoint::Uncapped<RecordPtr>::Release release;
};

struct batchWithAckFn {
  message::Batch batch;
  std::shared_ptr<pendingAck> ack;
  // The record of a batch of its own, tracked only once it is read, so that what waits in a
  // hand-over does not count towards the partition's limit; none for a batch tracked already.
  RecordPtr untracked;
};
// The batches of one hand-over, in the order they were tracked: a fetch's records when each is a
// batch of its own, one flushed batch otherwise.
using BatchQueue = vt::xsync::Channel<std::vector<batchWithAckFn>>;
using CommitFn = std::function<void(const RecordPtr&)>;
// Fetching from the partition may go on: an acknowledgement brought it below the limit.
using ResumeFn = std::function<void(const std::string& topic, int32_t partition)>;

struct msgWithRecord {
  svc::Message msg;
  RecordPtr r;
};

// One partition's batcher, hand-offs and pending batches.
class partitionTracker : public std::enable_shared_from_this<partitionTracker> {
 public:
  partitionTracker(std::optional<svc::Batcher> batcher, std::shared_ptr<BatchQueue> out,
                   CommitFn commitFn, std::string topic, int32_t partition, int64_t limit,
                   ResumeFn resumeFn)
      : batcher_(std::move(batcher)),
        outBatchChan_(std::move(out)),
        commitFn_(std::move(commitFn)),
        topic_(std::move(topic)),
        partition_(partition),
        limit_(limit),
        resumeFn_(std::move(resumeFn)) {}

  void start() {
    if (!batcher_) {
      shutSig_.TriggerHasStopped();
      return;
    }
    vt::core::Spawn(flushLoop(shared_from_this()));
  }

  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }
  bool batched() const { return batcher_.has_value(); }
  // Revoked, lost or closed with its connection: its batches not read yet are not read.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Tracks a batch of n messages after every one tracked so far: ReadBatch as it reads a batch
  // of its own (reads are in hand-over order), sendBatch under the send lock before it offers a
  // flushed batch (which then stays pending when the offer ends before it was taken).
  void track(pendingAck& a, RecordPtr rec, int64_t n) {
    std::lock_guard lock(checkpointerLock_);
    a.release = checkpointer_.Track(std::move(rec), n);
  }

  // Releases the acknowledged batch: commits the new checkpoint and resumes fetching when the
  // partition fell below the limit.
  void onAck(pendingAck& a) {
    std::optional<RecordPtr> cp;
    bool resumable = false;
    {
      std::lock_guard lock(checkpointerLock_);
      const bool atLimit = checkpointer_.Pending() >= limit_;
      cp = a.release();
      resumable = atLimit && checkpointer_.Pending() < limit_;
    }
    if (cp && *cp) commitFn_(*cp);
    // The poll loop paused the partition at the limit, or is about to and then looks again; a
    // resume here spares it waiting for its next poll to end.
    if (resumable) resumeFn_(topic_, partition_);
  }

  // Adds the message to the batcher; true when fetching from the partition should pause.
  Task<bool> add(Context ctx, msgWithRecord m) {
    std::pair<Context, vt::core::CancelFunc> stop = shutSig_.SoftStopCtx(ctx);
    Error locked = co_await sendLock_.Acquire(stop.first, 1);
    if (!locked) {
      svc::MessageBatch batch;
      RecordPtr rec = m.r;
      if (batcher_->Add(m.msg)) {
        Result<svc::MessageBatch> flushed = co_await batcher_->Flush(stop.first);
        topBatchRecord_.reset();
        if (flushed.ok()) {
          batch = std::move(*flushed);
        } else {
          failedFlush_ = true;
        }
      } else {
        topBatchRecord_ = rec;
      }
      if (!batch.empty()) (void)co_await sendBatch(stop.first, std::move(batch), rec);
      sendLock_.Release(1);
    }
    stop.second();
    co_return pauseFetch();
  }

  bool pauseFetch() {
    std::lock_guard lock(checkpointerLock_);
    return checkpointer_.Pending() >= limit_;
  }

  bool takeFailedFlush() { return failedFlush_.exchange(false); }

  Task<Error> close(Context ctx) {
    closed_.store(true, std::memory_order_release);
    shutSig_.TriggerSoftStop();
    co_return co_await shutSig_.WaitForHasStopped(ctx);
  }

 private:
  // Tracks the batch and offers it on the queue; the context's error when it ends before the
  // batch was taken (the batch then stays pending and is never acknowledged).
  Task<Error> sendBatch(Context ctx, svc::MessageBatch batch, RecordPtr rec) {
    batchWithAckFn item;
    item.ack = std::make_shared<pendingAck>();
    item.ack->owner = shared_from_this();
    track(*item.ack, std::move(rec), static_cast<int64_t>(batch.size()));
    item.batch = svc::ToBatch(batch);
    std::vector<batchWithAckFn> one;
    one.push_back(std::move(item));
    co_return co_await outBatchChan_->Send(ctx, std::move(one));
  }

  // Flushes the batcher when its period is due, until soft stop.
  static Task<void> flushLoop(std::shared_ptr<partitionTracker> t) {
    std::pair<Context, vt::core::CancelFunc> stop = t->shutSig_.SoftStopCtx(Context::Background());
    for (;;) {
      Error locked = co_await t->sendLock_.Acquire(stop.first, 1);
      if (locked) break;
      std::pair<vt::core::Duration, bool> next = t->batcher_->UntilNext();
      t->sendLock_.Release(1);
      if (!next.second) {
        Error stopped = co_await vt::core::WaitDone(stop.first);
        (void)stopped;
        break;
      }
      Error slept = co_await vt::core::Sleep(stop.first, next.first);
      if (slept) break;
      locked = co_await t->sendLock_.Acquire(stop.first, 1);
      if (locked) break;
      next = t->batcher_->UntilNext();
      Error sendErr;
      if (next.second && next.first <= std::chrono::nanoseconds(1)) {
        Result<svc::MessageBatch> flushed = co_await t->batcher_->Flush(stop.first);
        RecordPtr rec = std::move(t->topBatchRecord_);
        t->topBatchRecord_.reset();
        if (!flushed.ok()) {
          t->failedFlush_ = true;
        } else if (!flushed->empty() && rec) {
          sendErr = co_await t->sendBatch(stop.first, std::move(*flushed), rec);
        }
      }
      t->sendLock_.Release(1);
      if (sendErr) break;
    }
    Error closeErr = co_await t->batcher_->Close(Context::Background());
    (void)closeErr;
    stop.second();
    t->shutSig_.TriggerHasStopped();
  }

  // Serialises the batcher and the hand-offs, so batches enter the checkpointer and the queue
  // in the order they were flushed.
  vt::xsync::LocalSemaphore sendLock_{1};
  std::optional<svc::Batcher> batcher_;
  RecordPtr topBatchRecord_;
  std::atomic<bool> failedFlush_{false};
  std::atomic<bool> closed_{false};

  std::mutex checkpointerLock_;
  checkpoint::Uncapped<RecordPtr> checkpointer_;

  std::shared_ptr<BatchQueue> outBatchChan_;
  CommitFn commitFn_;
  const std::string topic_;
  const int32_t partition_;
  const int64_t limit_;
  ResumeFn resumeFn_;
  shutdown::Signaller shutSig_;
};

using TrackerPtr = std::shared_ptr<partitionTracker>;

// The partition trackers of one connection. `mut` guards the map only: every wait happens on a
// tracker taken out of the map.
class checkpointTracker {
 public:
  checkpointTracker(svc::Resources res, svc::Logger log, std::shared_ptr<BatchQueue> out,
                    CommitFn commitFn, svc::BatchPolicy pol, int64_t limit, ResumeFn resumeFn)
      : res_(std::move(res)),
        log_(std::move(log)),
        batchChan_(std::move(out)),
        commitFn_(std::move(commitFn)),
        batchPol_(std::move(pol)),
        limit_(limit),
        resumeFn_(std::move(resumeFn)) {}

  // Hands the message to its partition's batcher; true when fetching from the partition should
  // pause.
  Task<bool> addRecord(Context ctx, const TrackerPtr& t, msgWithRecord m) {
    const std::string& topic = t->topic();
    const int32_t partition = t->partition();
    bool pause = co_await t->add(ctx, std::move(m));
    if (t->takeFailedFlush()) {
      log_.Errorf("Batch processors failed on topic %v, partition %v; the batch was dropped", topic,
                  partition);
    }
    co_return pause;
  }

  bool pauseFetch(const std::string& topic, int32_t partition) {
    std::lock_guard lock(mut_);
    auto ti = topics_.find(topic);
    if (ti == topics_.end()) return false;
    auto pi = ti->second.find(partition);
    if (pi == ti->second.end()) return false;
    return pi->second->pauseFetch();
  }

  Task<void> removeTopicPartitions(Context ctx, TopicPartitions m) {
    std::vector<TrackerPtr> removed;
    {
      std::lock_guard lock(mut_);
      ++removals_;
      for (const auto& entry : m) {
        for (int32_t p : entry.second) removedAt_[entry.first][p] = removals_;
        auto ti = topics_.find(entry.first);
        if (ti == topics_.end()) continue;
        for (int32_t p : entry.second) {
          auto pi = ti->second.find(p);
          if (pi == ti->second.end()) continue;
          removed.push_back(pi->second);
          ti->second.erase(pi);
        }
        if (ti->second.empty()) topics_.erase(ti);
      }
    }
    for (const TrackerPtr& t : removed) (void)co_await t->close(ctx);
  }

  Task<void> close() {
    std::vector<TrackerPtr> all;
    {
      std::lock_guard lock(mut_);
      for (const auto& topic : topics_) {
        for (const auto& part : topic.second) all.push_back(part.second);
      }
    }
    for (const TrackerPtr& t : all) (void)co_await t->close(Context::Background());
  }

  // Counts the revokes and losses so far; taken when a poll returns, it tells which partitions
  // were taken away while that poll's records were being handed on.
  uint64_t removals() {
    std::lock_guard lock(mut_);
    return removals_;
  }

  // The partition's tracker, made and started on first use; none when the partition was revoked
  // or lost after `polled` was taken. The client drops what it buffered for a partition before
  // revoking it, so such records come from an earlier poll, and the partition's owner reads them
  // again from the committed offset: handing them on would deliver and commit them twice.
  TrackerPtr trackerFor(const std::string& topic, int32_t partition, uint64_t polled) {
    std::lock_guard lock(mut_);
    auto ri = removedAt_.find(topic);
    if (ri != removedAt_.end()) {
      auto pi = ri->second.find(partition);
      if (pi != ri->second.end() && pi->second > polled) return nullptr;
    }
    TrackerPtr& slot = topics_[topic][partition];
    if (slot) return slot;
    std::optional<svc::Batcher> batcher;
    if (!batchPol_.IsNoop()) {
      Result<svc::Batcher> b = batchPol_.NewBatcher(res_);
      if (b.ok()) {
        batcher = std::move(*b);
      } else {
        log_.Errorf(
            "Failed to initialise batch policy: %v, falling back to individual message delivery",
            b.error().message());
      }
    }
    slot = std::make_shared<partitionTracker>(std::move(batcher), batchChan_, commitFn_, topic,
                                              partition, limit_, resumeFn_);
    slot->start();
    return slot;
  }

 private:
  svc::Resources res_;
  svc::Logger log_;
  std::shared_ptr<BatchQueue> batchChan_;
  CommitFn commitFn_;
  svc::BatchPolicy batchPol_;
  const int64_t limit_;
  ResumeFn resumeFn_;
  std::mutex mut_;
  std::map<std::string, std::map<int32_t, TrackerPtr>> topics_;
  uint64_t removals_ = 0;
  // The value of removals_ at the last revoke or loss of each partition taken away.
  std::map<std::string, std::map<int32_t, uint64_t>> removedAt_;
};

// The client once Connect made it, for the callbacks made before it.
struct clientCell {
  std::mutex mu;
  std::shared_ptr<zir::Client> cl;
  std::shared_ptr<zir::Client> get() {
    std::lock_guard lock(mu);
    return cl;
  }
};

// A batch already taken over is handed on by ReadBatchNow, without a coroutine of its own.
class zolvaKafkaReader final : public component::input::Async,
                               public std::enable_shared_from_this<zolvaKafkaReader> {
 public:
  std::vector<std::string> seedBrokers;
  std::vector<std::string> topics;
  zir::PartitionOffsets topicPartitions;
  std::string clientID;
  std::string rackID;
  std::string consumerGroup;
  std::optional<zir::TLSConfig> tlsConf;
  Mechanisms saslConfs;
  int64_t checkpointLimit = 1024;
  bool startFromOldest = true;
  vt::core::Duration commitPeriod{};
  bool regexPattern = false;
  bool multiHeader = false;
  svc::BatchPolicy batchPolicy;
  svc::Resources res;
  svc::Logger log;
  shutdown::Signaller shutSig;

  zolvaKafkaReader(svc::Resources r) : res(std::move(r)), log(res.GetLogger()) {}

  Task<Error> Connect(Context) override {
    if (currentQueue()) co_return Error();
    if (shutSig.IsSoftStopSignalled()) {
      shutSig.TriggerHasStopped();
      co_return component::ErrTypeClosed();
    }
    auto queue = std::make_shared<BatchQueue>(0);
    auto cell = std::make_shared<clientCell>();
    CommitFn commit = [](const RecordPtr&) {};
    if (!consumerGroup.empty()) {
      commit = [cell](const RecordPtr& r) {
        std::shared_ptr<zir::Client> cl = cell->get();
        if (!cl) return;
        std::vector<RecordPtr> recs{r};
        cl->MarkCommitRecords(recs);
      };
    }
    ResumeFn resume = [cell](const std::string& topic, int32_t partition) {
      std::shared_ptr<zir::Client> cl = cell->get();
      if (!cl) return;
      TopicPartitions paused = cl->PauseFetchPartitions({});
      auto it = paused.find(topic);
      if (it == paused.end() ||
          std::find(it->second.begin(), it->second.end(), partition) == it->second.end()) {
        return;
      }
      cl->ResumeFetchPartitions({{topic, {partition}}});
    };
    auto tracker = std::make_shared<checkpointTracker>(
        res, log, queue, std::move(commit), batchPolicy, checkpointLimit, std::move(resume));
    Result<std::shared_ptr<zir::Client>> cl = zir::NewClient(clientOptions(tracker));
    if (!cl.ok()) co_return cl.error();
    {
      std::lock_guard lock(cell->mu);
      cell->cl = *cl;
    }
    setQueue(queue);
    vt::core::Spawn(pollLoop(shared_from_this(), *cl, tracker, queue));
    co_return Error();
  }

  std::optional<Result<component::input::ReadResult>> ReadBatchNow(const Context&) override {
    std::optional<component::input::ReadResult> now = takeReady();
    if (!now) return std::nullopt;
    return std::move(*now);
  }

  // The next batch of the last hand-over taken, before another is waited for.
  Task<Result<component::input::ReadResult>> ReadBatch(Context ctx) override {
    for (;;) {
      if (std::optional<component::input::ReadResult> now = takeReady()) {
        co_return std::move(*now);
      }
      std::shared_ptr<BatchQueue> queue = currentQueue();
      if (!queue) co_return component::ErrNotConnected();
      vt::xsync::Received<std::vector<batchWithAckFn>> got = co_await queue->Receive(ctx);
      if (!got.ok()) {
        if (ctx.IsDone()) co_return ctx.Err();
        co_return component::ErrNotConnected();
      }
      std::lock_guard lock(readyMu_);
      for (batchWithAckFn& b : *got) ready_.push_back(std::move(b));
    }
  }

  Task<Error> Close(Context ctx) override {
    shutSig.TriggerSoftStop();
    if (!currentQueue()) shutSig.TriggerHasStopped();
    co_return co_await shutSig.WaitForHasStopped(ctx);
  }

  // Logs, once per reader, that a header named like a record key was left out.
  void noteCollision() {
    if (!warnedCollision_.exchange(true)) {
      log.Warnf(
          "A record header is named like one of the kafka_ metadata keys; such headers are "
          "left out of the metadata, the record's own values stand");
    }
  }

 private:
  // The oldest batch taken over and not read, skipping those of closed partitions: they stay
  // pending, so nothing after them on their partition is committed.
  std::optional<component::input::ReadResult> takeReady() {
    std::lock_guard lock(readyMu_);
    while (!ready_.empty()) {
      batchWithAckFn b = std::move(ready_.front());
      ready_.pop_front();
      if (b.ack->owner->closed()) continue;
      if (b.untracked) {
        b.ack->owner->track(*b.ack, std::move(b.untracked), static_cast<int64_t>(b.batch.Len()));
      }
      component::input::ReadResult out;
      out.batch = std::move(b.batch);
      // Every outcome releases the batch: with replays on, a rejected batch only comes back here
      // once it was delivered.
      out.ack = message::ForwardingAck([a = std::move(b.ack)](Context, Error) {
        a->owner->onAck(*a);
        return acked();
      });
      return out;
    }
    return std::nullopt;
  }

  std::shared_ptr<BatchQueue> currentQueue() {
    std::lock_guard lock(queueMu_);
    return batchChan_;
  }
  void setQueue(std::shared_ptr<BatchQueue> q) {
    std::lock_guard lock(queueMu_);
    batchChan_ = std::move(q);
  }

  std::vector<zir::Opt> clientOptions(const std::shared_ptr<checkpointTracker>& tracker) {
    std::vector<zir::Opt> opts;
    opts.push_back(zir::SeedBrokers(seedBrokers));
    opts.push_back(zir::ConsumeTopics(topics));
    opts.push_back(
        zir::ConsumePartitions(std::make_shared<zir::PartitionOffsets>(topicPartitions)));
    opts.push_back(zir::ConsumeResetOffset(startFromOldest ? zir::NewOffset().AtStart()
                                                           : zir::NewOffset().AtEnd()));
    opts.push_back(zir::SASL(saslConfs));
    opts.push_back(zir::ConsumerGroup(consumerGroup));
    opts.push_back(zir::ClientID(clientID));
    opts.push_back(zir::Rack(rackID));
    if (!consumerGroup.empty()) {
      svc::Logger l = log;
      std::weak_ptr<checkpointTracker> weak = tracker;
      opts.push_back(zir::OnPartitionsRevoked(
          [l, weak](Context ctx, zir::Client* cl, TopicPartitions revoked) {
            onRevoked(l, weak, ctx, cl, std::move(revoked));
          }));
      opts.push_back(zir::OnPartitionsLost([weak](Context ctx, zir::Client*, TopicPartitions lost) {
        std::shared_ptr<checkpointTracker> t = weak.lock();
        if (!t) return;
        (void)zir::blockOn(t->removeTopicPartitions(ctx, std::move(lost)));
      }));
      opts.push_back(zir::AutoCommitMarks());
      opts.push_back(zir::AutoCommitInterval(commitPeriod));
      opts.push_back(zir::WithLogger(std::make_shared<zirLogger>(log)));
    }
    if (tlsConf) opts.push_back(zir::DialTLSConfig(*tlsConf));
    if (regexPattern) opts.push_back(zir::ConsumeRegex());
    return opts;
  }

  // Runs on a thread of the blocking pool, so it may wait for the commit. The client's context
  // has ended when it leaves the group on close, so the commit gets a bounded one of its own.
  static void onRevoked(const svc::Logger& l, const std::weak_ptr<checkpointTracker>& weak,
                        Context ctx, zir::Client* cl, TopicPartitions revoked) {
    std::pair<Context, vt::core::CancelFunc> commitCtx =
        vt::core::WithTimeout(vt::core::WithoutCancel(ctx), kCommitWait);
    Error err = zir::blockOn(cl->CommitMarkedOffsets(commitCtx.first));
    commitCtx.second();
    if (err) l.Errorf("Commit error on partition revoke: %v", err.message());
    std::shared_ptr<checkpointTracker> t = weak.lock();
    if (t) (void)zir::blockOn(t->removeTopicPartitions(Context::Background(), std::move(revoked)));
  }

  static Task<Error> acked() { co_return Error(); }

  static void addPartition(TopicPartitions& m, const std::string& topic, int32_t partition) {
    std::vector<int32_t>& ps = m[topic];
    if (std::find(ps.begin(), ps.end(), partition) == ps.end()) ps.push_back(partition);
  }

  static bool ignoredPollError(const Error& err) {
    return vt::core::Is(err, vt::core::Kind::kCanceled) ||
           vt::core::Is(err, vt::core::Kind::kDeadlineExceeded);
  }

  static Task<void> pollLoop(std::shared_ptr<zolvaKafkaReader> r, std::shared_ptr<zir::Client> cl,
                             std::shared_ptr<checkpointTracker> tracker,
                             std::shared_ptr<BatchQueue> queue) {
    std::pair<Context, vt::core::CancelFunc> closeCtx =
        r->shutSig.SoftStopCtx(Context::Background());
    for (;;) {
      std::pair<Context, vt::core::CancelFunc> pollCtx =
          vt::core::WithTimeout(closeCtx.first, kPollWait);
      zir::Fetches fetches = co_await cl->PollRecords(pollCtx.first, 0);
      pollCtx.second();
      const uint64_t polledAt = tracker->removals();
      bool failed = false;
      for (const zir::FetchError& fe : fetches.Errors()) {
        if (ignoredPollError(fe.Err)) continue;
        failed = true;
        if (!vt::core::Is(fe.Err, zir::ErrClientClosed())) {
          r->log.Errorf("Kafka poll error on topic %v, partition %v: %v", fe.Topic, fe.Partition,
                        fe.Err.message());
        }
      }
      if (failed || closeCtx.first.IsDone()) break;
      TopicPartitions toPause;
      std::vector<RecordPtr> records = fetches.Records();
      // Records that are batches of their own go over in one hand-over.
      std::vector<batchWithAckFn> singles;
      std::vector<TrackerPtr> singlesFrom;
      TrackerPtr t;
      for (const RecordPtr& rec : records) {
        // A fetch gives each partition's records together.
        if (!t || t->partition() != rec->Partition || t->topic() != rec->Topic) {
          t = tracker->trackerFor(rec->Topic, rec->Partition, polledAt);
          if (!t) continue;
          if (!t->batched()) singlesFrom.push_back(t);
        }
        bool collided = false;
        message::Part part = recordToPart(*rec, r->multiHeader, &collided);
        if (collided) r->noteCollision();
        bool pause = false;
        if (t->batched()) {
          msgWithRecord m;
          m.msg = svc::WrapPart(std::move(part));
          m.r = rec;
          pause = co_await tracker->addRecord(closeCtx.first, t, std::move(m));
        } else {
          batchWithAckFn item;
          item.batch.Append(std::move(part));
          item.ack = std::make_shared<pendingAck>();
          item.ack->owner = t;
          item.untracked = rec;
          singles.push_back(std::move(item));
        }
        if (pause) addPartition(toPause, rec->Topic, rec->Partition);
      }
      t.reset();
      if (!singles.empty()) {
        // Taken once the stream read the hand-over before: the limit is looked at then.
        (void)co_await queue->Send(closeCtx.first, std::move(singles));
        for (const TrackerPtr& from : singlesFrom) {
          if (from->pauseFetch()) addPartition(toPause, from->topic(), from->partition());
        }
      }
      TopicPartitions paused = cl->PauseFetchPartitions(toPause);
      TopicPartitions toResume;
      for (const auto& entry : paused) {
        for (int32_t p : entry.second) {
          if (!tracker->pauseFetch(entry.first, p)) {
            toResume[entry.first].push_back(p);
          }
        }
      }
      if (!toResume.empty()) cl->ResumeFetchPartitions(toResume);
    }
    closeCtx.second();
    if (!r->consumerGroup.empty()) {
      // What was acknowledged is committed before leaving, whatever the client's context.
      std::pair<Context, vt::core::CancelFunc> commitCtx =
          vt::core::WithTimeout(Context::Background(), kCommitWait);
      Error err = co_await cl->CommitMarkedOffsets(commitCtx.first);
      commitCtx.second();
      if (err) r->log.Errorf("Commit error on close: %v", err.message());
      std::pair<Context, vt::core::CancelFunc> leaveCtx =
          vt::core::WithTimeout(Context::Background(), kLeaveWait);
      std::optional<Context> leaveWithin = leaveCtx.first;
      // Closing then finds the group left, or given up on.
      (void)co_await cl->LeaveGroupContext(leaveWithin);
      leaveCtx.second();
    }
    co_await cl->Close();
    co_await tracker->close();
    r->setQueue(nullptr);
    queue->Close();
    if (r->shutSig.IsSoftStopSignalled()) r->shutSig.TriggerHasStopped();
  }

  std::mutex queueMu_;
  std::shared_ptr<BatchQueue> batchChan_;
  std::mutex readyMu_;
  std::deque<batchWithAckFn> ready_;
  std::atomic<bool> warnedCollision_{false};
};

std::string linkedSummary() {
  return "A Kafka input using the [Zolva Kafka client library](https://zolvane.invalid/).";
}

}  // namespace

svc::ConfigSpec zolvaKafkaInputSpec() {
  svc::ConfigSpec spec;
  spec.Beta()
      .Categories({"Services"})
      .Version("1.0.0")
      .Summary(linkedSummary())
      .Description(
          "When a consumer group is given the input consumes one or more topics whose "
          "partitions are balanced automatically across every connected client of the same "
          "group. Without one, topics are consumed whole or by explicit partitions.\n\n"
          "### Metadata\n\n"
          "This input adds the following metadata fields to each message:\n\n"
          "```text\n- kafka_key\n- kafka_topic\n- kafka_partition\n- kafka_offset\n"
          "- kafka_timestamp_unix\n- kafka_tombstone_message\n- All record headers\n```\n")
      .Field(seedBrokersField())
      .Field(svc::NewStringListField("topics").Description(
          "A list of topics to consume from. Multiple comma separated topics can be listed in a "
          "single element. When a `consumer_group` is specified partitions are automatically "
          "distributed across consumers of a topic, otherwise all partitions are consumed. "
          "Alternatively, it's possible to specify explicit partitions to consume from with a "
          "colon after the topic name, e.g. `foo:0` would consume the partition 0 of the topic "
          "foo. This syntax supports ranges, e.g. `foo:0-10` would consume partitions 0 through "
          "to 10 inclusive, and an offset to start from after a second colon, e.g. `foo:0:5`."))
      .Field(svc::NewBoolField("regexp_topics")
                 .Description("Whether listed topics should be interpreted as regular "
                              "expression patterns for matching multiple topics.")
                 .Default(false))
      .Field(svc::NewStringField("consumer_group")
                 .Description("An optional consumer group to consume as. When specified the "
                              "partitions of specified topics are automatically distributed "
                              "across consumers sharing a consumer group, and partition offsets "
                              "are automatically committed and resumed under this name.")
                 .Optional())
      .Field(clientIDField())
      .Field(rackIDField("A rack identifier for this client."))
      .Field(svc::NewIntField("checkpoint_limit")
                 .Description("Determines how many messages of the same partition can be "
                              "processed in parallel before applying back pressure. At least 1.")
                 .Default(1024)
                 .Advanced())
      .Field(svc::NewAutoRetryNacksToggleField())
      .Field(svc::NewDurationField("commit_period")
                 .Description("The period of time between each commit of the current partition "
                              "offsets. Offsets are always committed during shutdown.")
                 .Default("5s")
                 .Advanced())
      .Field(startFromOldestField())
      .Field(tlsField())
      .Field(saslField())
      .Field(svc::NewBoolField("multi_header")
                 .Description("Decode headers into lists to allow handling of multiple values "
                              "with the same key")
                 .Default(false)
                 .Advanced())
      .Field(svc::NewBatchPolicyField("batching")
                 .Description("Allows you to configure a batching policy that applies to "
                              "individual topic partitions in order to batch messages together "
                              "before flushing them for processing. Batching can be beneficial "
                              "for performance as well as useful for windowed processing, and "
                              "doing so this way preserves the ordering of topic partitions.")
                 .Advanced())
      .LintRule(
          "let has_topic_partitions = this.topics.or([]).any(t -> t.contains(\":\"))\n"
          "root = if $has_topic_partitions {\n"
          "  if this.consumer_group.or(\"\") != \"\" {\n"
          "    \"this input does not support both a consumer group and explicit topic "
          "partitions\"\n"
          "  } else if this.regexp_topics.or(false) {\n"
          "    \"this input does not support both regular expression topics and explicit topic "
          "partitions\"\n"
          "  }\n"
          "}");
  return spec;
}

Result<component::input::AsyncPtr> newZolvaKafkaReaderFromConfig(const svc::ParsedConfig& conf,
                                                                 svc::Resources res) {
  auto r = std::make_shared<zolvaKafkaReader>(std::move(res));
  VT_ASSIGN_OR_RETURN(r->seedBrokers, seedBrokersFromConfig(conf));
  VT_ASSIGN_OR_RETURN(r->startFromOldest, conf.FieldBool({"start_from_oldest"}));
  VT_ASSIGN_OR_RETURN(std::vector<std::string> topicList, conf.FieldStringList({"topics"}));
  TopicList parsed;
  if (Error err = parseTopics(topicList, r->startFromOldest ? -2 : -1, true, &parsed)) {
    return err;
  }
  r->topics = std::move(parsed.topics);
  if (parsed.partitions) {
    for (const auto& topic : *parsed.partitions) {
      std::map<int32_t, zir::Offset>& parts = r->topicPartitions[topic.first];
      for (const auto& part : topic.second) {
        parts[part.first] = zir::NewOffset().At(part.second < -2 ? -2 : part.second);
      }
    }
  }
  VT_ASSIGN_OR_RETURN(r->regexPattern, conf.FieldBool({"regexp_topics"}));
  VT_ASSIGN_OR_RETURN(r->clientID, conf.FieldString({"client_id"}));
  VT_ASSIGN_OR_RETURN(r->rackID, conf.FieldString({"rack_id"}));
  if (conf.Contains({"consumer_group"})) {
    VT_ASSIGN_OR_RETURN(r->consumerGroup, conf.FieldString({"consumer_group"}));
  }
  VT_ASSIGN_OR_RETURN(r->checkpointLimit, conf.FieldInt({"checkpoint_limit"}));
  if (r->checkpointLimit < 1) {
    return vt::core::Errorf("checkpoint_limit must be at least 1, got %v", r->checkpointLimit);
  }
  VT_ASSIGN_OR_RETURN(r->commitPeriod, conf.FieldDuration({"commit_period"}));
  VT_ASSIGN_OR_RETURN(r->batchPolicy, svc::FieldBatchPolicy(conf, {"batching"}));
  VT_ASSIGN_OR_RETURN(r->tlsConf, tlsFromConfig(conf));
  VT_ASSIGN_OR_RETURN(r->multiHeader, conf.FieldBool({"multi_header"}));
  VT_ASSIGN_OR_RETURN(r->saslConfs, saslMechanismsFromConfig(conf));
  return component::input::AsyncPtr(r);
}

}  // namespace morva::impl::kafka
