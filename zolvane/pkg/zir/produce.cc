// The producer's front door: accepting records within the buffer limits, waiting for room,
// routing accepted records to their topic's partitions (parking them while the topic is not
// known yet), completing records, and flushing.

#include <functional>
#include <optional>

#include "pkg/core/sprintf.h"
#include "pkg/xsync/wait.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Event;

namespace {

// Fires `wake` when any of the given events fires; the registrations end with the object.
struct anyOf {
  // Copies of an Event share one state, so callbacks that set their own copy wake whoever waits on
  // this one.
  Event wake;
  std::vector<vt::core::Registration> regs;
  void add(const Event& ev) {
    Event w = wake;
    regs.push_back(ev.OnSet([w] { w.Set(); }));
  }
  void add(const Context& ctx) {
    // A context that can never end gets no registration, as its event would never fire.
    if (ctx.CanEnd()) add(ctx.Done());
  }
};

// Waits until doneLocked, checked under the producer's mu, holds; ctx's error when it ends
// first.
Task<Error> waitAccounting(producer& p, Context ctx, std::function<bool()> doneLocked) {
  // The condition is looked at before the context, so a wait that is already satisfied succeeds
  // even under an ended context: a Flush with nothing buffered returns no error. The event is
  // taken in the same hold of mu as the look, so a change made between the look and the wait still
  // fires it.
  for (;;) {
    Event changed;
    {
      std::lock_guard lock(p.mu);
      if (doneLocked()) co_return Error();
      changed = p.changedLocked();
    }
    if (ctx.IsDone()) co_return ctx.Err();
    anyOf any;
    any.add(changed);
    any.add(ctx);
    co_await vt::core::WaitEvent(any.wake);
  }
}

// Completes one record as a batch of its own, so that early refusals take the same path as other
// completions. The calls here pass beforeBuf as true, because the record being failed holds no
// room at that point.
void failOne(producer& p, const std::shared_ptr<promisedRec>& pr, Error err, bool beforeBuf) {
  batchPromise b;
  b.recs.push_back(pr);
  b.err = std::move(err);
  b.beforeBuf = beforeBuf;
  if (pr->Record) b.partition = pr->Record->Partition;
  p.promiseBatch(std::move(b));
}

}  // namespace

// The first part of producing one record: everything that does not wait. It returns the
// record when the call must wait for room (already counted as blocked), else null.
static std::shared_ptr<promisedRec> produceStart(Client& cl, const Context& ctx,
                                                 std::shared_ptr<Record> r,
                                                 Client::ProducePromise promise, bool block) {
  producer& p = *cl.producer;
  p.freeReleased();
  // A null record becomes an empty one, which still gets the default topic, the hooks and a
  // promise call like any other.
  if (!r) r = std::make_shared<Record>();
  if (!r->Context) r->Context = ctx;
  if (r->Topic.empty()) r->Topic = cl.cfg.defaultProduceTopic;
  // The hooks run ahead of the checks below, so a record refused at once has also been announced,
  // and its completion can pair with that.
  for (HookProduceRecordBuffered* h : p.hooksBuffered) h->OnProduceRecordBuffered(r.get());
  // Measured after the hooks, which get a mutable record and may change its size, and in a
  // statement of its own, since r is moved in the call below and the order in which arguments are
  // evaluated is unspecified.
  const int64_t recSize = userSize(*r);
  std::shared_ptr<promisedRec> pr = newPromisedRec(
      ctx, promise ? std::move(promise) : Client::ProducePromise(noPromise), std::move(r), recSize);

  if (pr->Record->Topic.empty()) {
    failOne(p, pr, errNoTopic(), true);
    return nullptr;
  }
  if (cl.cfg.txnID && !p.producingTxn.load()) {
    failOne(p, pr, errNotInTransaction(), true);
    return nullptr;
  }
  const int64_t size = pr->userSize();
  // A record above the whole byte limit would wait forever, as even an empty buffer has no room
  // for it. With a limit of 10, a size of 11 fails here while 10 goes on.
  if (cl.cfg.maxBufferedBytes > 0 && size > cl.cfg.maxBufferedBytes) {
    failOne(p, pr, kerr::MessageTooLarge(), true);
    return nullptr;
  }
  bool overRecs = false;
  bool overBytes = false;
  const bool bytesLimited = cl.cfg.maxBufferedBytes > 0;
  // The common case, with records alone limited and room for this one, takes no lock.
  if (!bytesLimited &&
      p.reserve(size, cl.cfg.maxBufferedRecords, cl.cfg.maxBufferedBytes, overRecs, overBytes)) {
    cl.partitionRecord(std::move(pr));
    return nullptr;
  }
  {
    std::unique_lock lock(p.mu);
    // Tried again under mu, which a byte limit requires, and which fills overRecs and overBytes
    // for the log line below.
    if (p.reserve(size, cl.cfg.maxBufferedRecords, cl.cfg.maxBufferedBytes, overRecs, overBytes)) {
      // mu is let go before partitioning, which may take topicsMu and unknownTopicsMu.
      lock.unlock();
      cl.partitionRecord(std::move(pr));
      return nullptr;
    }
    // Under manual flushing even a blocking call is refused: a caller held here could not go on to
    // the flush that makes room.
    if (!block || cl.cfg.manualFlushing) {
      lock.unlock();
      failOne(p, pr, ErrMaxBuffered(), true);
      return nullptr;
    }
    // Room may come back between the failed reserve and this count without anyone being woken.
    // That is harmless because produceBlocked tries to reserve again, with the count already
    // visible, before it first waits.
    p.blocked.fetch_add(1);
    p.blockedBytes += size;
  }
  cl.logKV(LogLevelDebug,
           "blocking Produce because we are either over max buffered records or max buffered "
           "bytes",
           "over_max_records", overRecs, "over_max_bytes", overBytes);
  // Lingering records hold the room this call needs, so their linger is cut short.
  cl.unlingerDueToMaxRecsBuffered();
  return pr;
}

// Takes over a record already counted in blocked and blockedBytes, and removes that count exactly
// once, whether the wait ends with room or with an error. When both contexts have ended, the error
// of the call's own context is the one reported.
static Task<void> produceBlocked(Client& cl, Context ctx, std::shared_ptr<promisedRec> pr) {
  producer& p = *cl.producer;
  const int64_t size = pr->userSize();
  for (;;) {
    Event changed;
    {
      std::unique_lock lock(p.mu);
      Error ended;
      if (ctx.IsDone()) {
        ended = ctx.Err();
      } else if (cl.ctx.IsDone()) {
        ended = ErrClientClosed();
      }
      bool overRecs = false;
      bool overBytes = false;
      // Room is reserved and the call stops counting as blocked in this one hold of mu.
      if (ended || p.reserve(size, cl.cfg.maxBufferedRecords, cl.cfg.maxBufferedBytes, overRecs,
                             overBytes)) {
        p.blocked.fetch_sub(1);
        // A wait that gave up reserved nothing, since ended short-circuits the reserve. With 4
        // bytes buffered and 2 blocked the total is 6, and giving up brings it back to 4.
        p.blockedBytes -= size;
        // Flush waits for buffered plus blocked to reach zero, and giving up lowers that sum.
        // Getting room does not: one moves from blocked to buffered, so nobody needs waking then.
        if (ended && p.flushing.load() > 0) p.broadcastLocked();
        lock.unlock();
        if (ended) {
          cl.logKV(LogLevelDebug, ctx.IsDone()
                                      ? "produce ctx canceled while blocked in Produce, returning"
                                      : "client ctx canceled while blocked in Produce, returning");
          failOne(p, pr, ended, true);
        } else {
          cl.logKV(LogLevelDebug,
                   "Produce block awoken, we now have space to produce, continuing to partition "
                   "and produce");
          cl.partitionRecord(std::move(pr));
        }
        co_return;
      }
      changed = p.changedLocked();
    }
    anyOf any;
    any.add(changed);
    any.add(ctx);
    // Without the client's context, a call whose own context never ends would sleep through the
    // client's close.
    any.add(cl.ctx);
    co_await vt::core::WaitEvent(any.wake);
  }
}

Task<void> Client::Produce(Context ctx, std::shared_ptr<Record> r, ProducePromise promise) {
  std::shared_ptr<promisedRec> waiting =
      produceStart(*this, ctx, std::move(r), std::move(promise), true);
  if (waiting) co_await produceBlocked(*this, ctx, std::move(waiting));
}

// With block false, produceStart returns null on every path, so no record is left counted as
// blocked and ignoring the result loses nothing. A refusal reaches the caller through the promise.
void Client::TryProduce(Context ctx, std::shared_ptr<Record> r, ProducePromise promise) {
  (void)produceStart(*this, ctx, std::move(r), std::move(promise), false);
}

// Results are in the order in which the promises ran, which need not be the order of recs. The
// state is shared with the promises, so the last one can still be inside done.Set() when this
// coroutine has returned.
Task<ProduceResults> Client::ProduceSync(Context ctx, std::vector<std::shared_ptr<Record>> recs) {
  struct state {
    std::mutex mu;
    ProduceResults results;
    size_t left = 0;
    Event done;
  };
  auto st = std::make_shared<state>();
  st->results.reserve(recs.size());
  // Set to the full count before the first record is produced. Counting up along the way would let
  // an early promise reach zero and fire done while records are still to come.
  st->left = recs.size();
  // With no records no promise would run, and the wait on done would never end.
  if (recs.empty()) co_return ProduceResults{};
  for (auto& r : recs) {
    // The promise gets only a raw pointer, and r is moved away below, so the result needs its own
    // reference.
    std::shared_ptr<Record> keep = r;
    // Named, not a temporary of the co_await expression: the compiler mishandles those.
    ProducePromise promise = [st, keep](Record*, Error err) {
      bool last = false;
      {
        std::lock_guard lock(st->mu);
        st->results.push_back({keep, std::move(err)});
        last = --st->left == 0;
      }
      if (last) st->done.Set();
    };
    co_await Produce(ctx, std::move(r), std::move(promise));
  }
  co_await vt::core::WaitEvent(st->done);
  std::lock_guard lock(st->mu);
  co_return std::move(st->results);
}

ProduceResults Client::ProduceSyncBlocking(Context ctx, std::vector<std::shared_ptr<Record>> recs) {
  // Blocking an executor thread could hold up the very work being waited for. The records are not
  // produced in that case; each is returned with the error.
  if (onExecutorThread()) {
    ProduceResults out;
    for (auto& r : recs) out.push_back({r, errBlockingOnExecutor()});
    return out;
  }
  return vt::core::RunSync(ProduceSync(std::move(ctx), std::move(recs)));
}

// Includes calls still waiting for room, so the value can exceed the limit: with a limit of 1, one
// accepted and one waiting record give 2. Holding mu keeps a waiter's move from blocked to
// buffered from being seen halfway.
int64_t Client::BufferedProduceRecords() {
  std::lock_guard lock(producer->mu);
  return producer->bufferedRecords + producer->blocked.load();
}

int64_t Client::BufferedProduceBytes() {
  std::lock_guard lock(producer->mu);
  return producer->bufferedBytes + producer->blockedBytes;
}

void Client::finishRecordPromise(promisedRec& pr, const Error& err) {
  for (HookProduceRecordUnbuffered* h : producer->hooksUnbuffered) {
    h->OnProduceRecordUnbuffered(pr.Record.get(), err);
  }
  if (pr.promise) pr.promise(pr.Record.get(), err);
}

// Returns true when this call emptied the buffer and no caller was waiting for room.
bool Client::unbufferRecords(int64_t records, int64_t bytes) {
  auto& p = *producer;
  // Room comes back without mu; mu is taken only to wake someone. A waiter counts itself
  // (blocked, flushing) before it looks at the counts under mu and then waits for the event it
  // took there: when the load below misses its count, its look comes after the decrement and
  // sees the room; when the load finds it, the broadcast under mu comes after its look (and
  // fires the event it waits for) or before it (and its look sees the room).
  p.bufferedBytes.fetch_sub(bytes);
  // fetch_sub yields the value from before, so the subtraction gives what this very call left: 3
  // buffered less 1 gives 2. Reading the counter again could see other threads' changes.
  const int64_t left = p.bufferedRecords.fetch_sub(records) - records;
  const bool blocked = p.blocked.load() > 0;
  // Callers waiting for room are woken by any returned record, a flush only by the last one.
  if (blocked || (left == 0 && p.flushing.load() > 0)) {
    std::lock_guard lock(p.mu);
    p.broadcastLocked();
  }
  return left == 0 && !blocked;
}

void Client::unlingerDueToMaxRecsBuffered() {
  if (cfg.linger <= Duration::zero()) return;
  for (const auto& [name, tp] : *producer->topics.load()) {
    for (const auto& part : tp->load()->partitions) {
      if (part->records) part->records->unlingerAndManuallyDrain();
    }
  }
  logKV(LogLevelDebug, "unlingered all partitions due to hitting max buffered");
}

Task<Error> Client::Flush(Context ctx) {
  // Counted before the first look at the buffer, because unbufferRecords announces an empty buffer
  // only when it sees a flush or a blocked call. The destructor below takes the count back on
  // every way out, including an ended context.
  producer->flushing.fetch_add(1);
  struct undo {
    Client* cl;
    ~undo() {
      cl->producer->flushing.fetch_sub(1);
      cl->logKV(LogLevelDebug, "flushed");
    }
  } undoFlushing{this};
  logKV(LogLevelInfo, "flushing");
  if (cfg.linger > Duration::zero() || cfg.manualFlushing) {
    for (const auto& topic : *producer->topics.load()) {
      for (const auto& part : topic.second->load()->partitions) {
        if (part->records) part->records->unlingerAndManuallyDrain();
      }
    }
  }
  // Blocked calls count too, so a flush also waits for records that have not got their room yet.
  std::function<bool()> drained = [this] {
    return producer->bufferedRecords + producer->blocked.load() == 0;
  };
  co_return co_await waitAccounting(*producer, ctx, std::move(drained));
}

// With a byte limit the caller must hold mu: two counters are compared and then raised in separate
// steps, and two reservers could otherwise both take the last room. Releases run without mu, but
// they only lower the counters, so the limit still holds.
bool producer::reserve(int64_t size, int64_t maxRecords, int64_t maxBytes, bool& overRecs,
                       bool& overBytes) {
  if (maxBytes > 0) {
    overRecs = bufferedRecords.load() + 1 > maxRecords;
    overBytes = bufferedBytes.load() + size > maxBytes;
    if (overRecs || overBytes) return false;
    bufferedRecords.fetch_add(1);
    bufferedBytes.fetch_add(size);
    return true;
  }
  overBytes = false;
  int64_t n = bufferedRecords.load(std::memory_order_relaxed);
  // A failed exchange reloads n, so the limit is checked again against the new count. With a limit
  // of 37, a count of 36 is raised to 37 and a count of 37 is refused.
  do {
    overRecs = n + 1 > maxRecords;
    if (overRecs) return false;
  } while (!bufferedRecords.compare_exchange_weak(n, n + 1));
  bufferedBytes.fetch_add(size);
  return true;
}

// True means one request was counted and must be matched by decInflight. The pause count is
// checked under the same mu that pause raises it under, so once a pause is counted the requests in
// flight can only decrease.
bool producer::maybeAddInflight() {
  std::lock_guard lock(mu);
  if (paused_ > 0) return false;
  inflightReqs_++;
  return true;
}

void producer::decInflight() {
  std::lock_guard lock(mu);
  if (--inflightReqs_ == 0 && paused_ > 0) broadcastLocked();
}

// Pauses nest, and each one that succeeds needs its own resume. The count rises before the wait,
// so no new request can prolong it; when the wait fails, the count is taken back here and the
// caller must not resume.
Task<Error> producer::pause(Context ctx) {
  {
    std::lock_guard lock(mu);
    paused_++;
  }
  std::function<bool()> idle = [this] { return inflightReqs_ == 0; };
  Error err = co_await waitAccounting(*this, ctx, std::move(idle));
  if (err) resume();
  co_return err;
}

void producer::resume() {
  {
    std::lock_guard lock(mu);
    // Only the last resume restarts the sinks: after two pauses the first one goes from 2 to 1 and
    // returns.
    if (--paused_ > 0) return;
  }
  // Records buffered while paused wait for a drain that was refused.
  std::vector<std::shared_ptr<sink>> sinks;
  {
    // The sinks are collected under the lock and drained after it is released, with the shared
    // pointers keeping them alive in between.
    std::lock_guard lock(cl_->sinksAndSourcesMu);
    for (const auto& [id, ss] : cl_->sinksAndSources) {
      if (ss.sink) sinks.push_back(ss.sink);
    }
  }
  for (const auto& s : sinks) s->maybeDrain();
}

// Threads are numbered in order of their first call, across all producers in the process. Numbers
// that are equal modulo kTopicSlots share a slot, which is why a slot must be taken before use.
producer::topicSlot& producer::threadTopicSlot() {
  static std::atomic<uint32_t> threads{0};
  thread_local const uint32_t thread = threads.fetch_add(1, std::memory_order_relaxed);
  return topicSlots[thread % kTopicSlots];
}

void Client::partitionRecord(std::shared_ptr<promisedRec> pr) {
  producer::topicSlot& slot = producer->threadTopicSlot();
  // Works as a lock nobody waits for: when the slot is in use, the record simply goes the shared
  // way below. The acquire here pairs with the release in letGo, so the next holder sees the
  // slot's fields complete.
  if (!slot.taken.exchange(true, std::memory_order_acquire)) {
    struct letGo {
      producer::topicSlot& s;
      ~letGo() { s.taken.store(false, std::memory_order_release); }
    } held{slot};
    const std::string& topic = pr->Record->Topic;
    // Each version is read before the state it stands for, so a state stored meanwhile leaves
    // the slot stale rather than current with an older state.
    const uint64_t topicsVersion = producer->topics.version();
    if (slot.parts && slot.topicsVersion == topicsVersion &&
        slot.partsVersion == slot.parts->version() && slot.topic == topic) {
      doPartitionRecord(*slot.parts, *slot.data, std::move(pr));
      return;
    }
    std::shared_ptr<const topicsPartitionsData> tps = producer->topics.load();
    auto it = tps->find(topic);
    if (it != tps->end()) {
      const uint64_t partsVersion = it->second->version();
      std::shared_ptr<const topicPartitionsData> data = it->second->load();
      // A topic without partitions is not remembered in the slot; its record falls through to the
      // lookup that can park it.
      if (!data->partitions.empty()) {
        slot.topicsVersion = topicsVersion;
        slot.partsVersion = partsVersion;
        slot.topic = topic;
        slot.parts = it->second;
        slot.data = std::move(data);
        doPartitionRecord(*slot.parts, *slot.data, std::move(pr));
        return;
      }
    }
  }
  auto [parts, data] = partitionsForTopicProduce(pr);
  // Null parts means the record was parked and now belongs to the topic's entry.
  if (!parts) return;
  doPartitionRecord(*parts, *data, std::move(pr));
}

std::pair<std::shared_ptr<topicPartitions>, std::shared_ptr<const topicPartitionsData>>
Client::partitionsForTopicProduce(const std::shared_ptr<promisedRec>& pr) {
  const std::string& topic = pr->Record->Topic;
  {
    std::shared_ptr<const topicsPartitionsData> tps = producer->topics.load();
    auto it = tps->find(topic);
    if (it != tps->end()) {
      std::shared_ptr<const topicPartitionsData> data = it->second->load();
      if (!data->partitions.empty()) return {it->second, data};
    }
  }
  // topicsMu is taken before unknownTopicsMu, an order to keep wherever both are held. The topics
  // are loaded again because another thread may have added this one since the look without locks.
  std::lock_guard topicsLock(producer->topicsMu);
  std::shared_ptr<const topicsPartitionsData> tps = producer->topics.load();
  auto it = tps->find(topic);
  if (it == tps->end()) {
    // Held across both storing the topic and parking the record, so another holder of this lock
    // cannot find the new topic without its first record.
    std::lock_guard lock(producer->unknownTopicsMu);
    producer->topics.storeTopics({topic});
    addUnknownTopicRecord(pr);
    triggerUpdateMetadataNow("forced load because we are producing to a topic for the first time");
    return {nullptr, nullptr};
  }
  std::lock_guard lock(producer->unknownTopicsMu);
  std::shared_ptr<const topicPartitionsData> data = it->second->load();
  // Partitions may have arrived since the first look, and then there is nothing to park for.
  if (!data->partitions.empty()) return {it->second, data};
  addUnknownTopicRecord(pr);
  triggerUpdateMetadata(false, "reload trigger due to produce topic still not known");
  return {nullptr, nullptr};
}

// The caller holds unknownTopicsMu. Only the first record of an entry starts a waiting task, and
// that record's contexts govern the wait: if one ends, the later records parked with it fail too.
void Client::addUnknownTopicRecord(std::shared_ptr<promisedRec> pr) {
  const std::string topic = pr->Record->Topic;
  std::shared_ptr<unknownTopicProduces>& entry = producer->unknownTopics[topic];
  if (!entry) {
    entry = std::make_shared<unknownTopicProduces>();
    entry->buffered.reserve(100);
  }
  entry->buffered.push_back(pr);
  if (entry->buffered.size() == 1) {
    spawn(waitUnknownTopic(pr->ctx, pr->Record->Context, topic, entry));
  }
}

// Ends in one of two ways: the wait channel closes and the records are left alone, or an error is
// settled on and all records still parked in the entry fail with it. The arguments are held by
// value because the task outlives the call that spawned it.
Task<void> Client::waitUnknownTopic(Context produceCtx, std::optional<Context> recCtx,
                                    std::string topic,
                                    std::shared_ptr<unknownTopicProduces> entry) {
  logKV(LogLevelInfo,
        "producing to a new topic for the first time, fetching metadata to learn its partitions",
        "topic", topic);
  auto timedOut = std::make_shared<Event>();
  std::shared_ptr<vt::core::Timer> timer;
  if (cfg.recordTimeout > Duration::zero()) {
    Event t = *timedOut;
    timer = clock->AfterFunc(cfg.recordTimeout, [t] { t.Set(); });
  }
  struct stopTimer {
    std::shared_ptr<vt::core::Timer>& t;
    ~stopTimer() {
      if (t) t->Stop();
    }
  } stop{timer};

  Error err;
  // An error set here skips the loop, so records parked during an abort fail without waiting.
  if (producer->aborting.load() > 0) err = ErrAborting();
  int64_t tries = 0;
  int64_t unknownTries = 0;
  while (!err) {
    if (std::optional<Error> fatal = entry->fatal->TryReceive()) {
      err = *fatal;
      break;
    }
    if (std::optional<Error> e = entry->wait->TryReceive()) {
      logKV(LogLevelInfo, "new topic metadata wait failed, retrying wait", "topic", topic, "err",
            *e);
      ++tries;
      // The limit counts failed loads, not extra attempts: with a limit of 2 the first error is
      // retried and the second ends the wait.
      if (tries >= cfg.recordRetries) {
        err = vt::core::Errorf(
            "no partitions available after attempting to refresh metadata %d times, last err: %w",
            tries, *e);
      }
      // A negative limit turns this check off. The comparison is strict, so with a limit of 4 the
      // fifth such answer ends the wait, and its plain error replaces one set by the retry limit
      // above.
      if (cfg.maxUnknownFailures >= 0 && vt::core::Is(*e, kerr::UnknownTopicOrPartition())) {
        ++unknownTries;
        if (unknownTries > cfg.maxUnknownFailures) err = *e;
      }
      continue;
    }
    if (entry->wait->Closed()) {
      logKV(LogLevelInfo, "done waiting for metadata for new topic", "topic", topic);
      co_return;
    }
    // When several reasons hold at once the first in this order is reported: timeout, client
    // close, the record's context, the call's context.
    if (timedOut->IsSet()) {
      err = ErrRecordTimeout();
    } else if (ctx.IsDone()) {
      err = ErrClientClosed();
    } else if (recCtx && recCtx->IsDone()) {
      err = recCtx->Err();
    } else if (produceCtx.IsDone()) {
      err = produceCtx.Err();
    }
    if (err) break;
    anyOf any;
    any.add(entry->wait->changed());
    any.add(entry->fatal->changed());
    any.add(*timedOut);
    any.add(ctx);
    if (recCtx) any.add(*recCtx);
    any.add(produceCtx);
    co_await vt::core::WaitEvent(any.wake);
  }
  batchPromise b;
  {
    std::lock_guard lock(producer->unknownTopicsMu);
    auto it = producer->unknownTopics.find(topic);
    // The entry may have been removed, or replaced by a newer one for the same topic, while this
    // task slept. Comparing the pointer keeps it from failing records that are not its own.
    if (it == producer->unknownTopics.end() || it->second != entry) co_return;
    logKV(LogLevelInfo, "new topic metadata wait failed, done retrying, failing all records",
          "topic", topic, "err", err);
    b.recs = std::move(entry->buffered);
    producer->unknownTopics.erase(it);
  }
  b.err = err;
  // Handed over after unknownTopicsMu is released. These records did reserve room when they were
  // accepted, so beforeBuf is not set for them.
  producer->promiseBatch(std::move(b));
}

}  // namespace zolvane::zir
