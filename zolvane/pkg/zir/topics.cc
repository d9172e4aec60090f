/*
 * Publishes topic maps and partition states as snapshots that are copied, edited and stored again,
 * so a reader keeps the snapshot it loaded unchanged. It also applies leader moves announced by
 * failed produce and fetch responses. Such a move is collected from one response, queued as a
 * metadata function, and then ensures brokers, ensures sinks and sources, and swaps partition
 * records in working copies of the topics. Moving cursors additionally needs the consumer session
 * stopped before the first one changes and restarted after the new states are stored. The
 * remaining code edits and prints the consumer's partition maps and paused set.
 */
#include "zolvane/pkg/zir/topics.h"

#include <algorithm>

#include "pkg/logging/logger.h"
#include "pkg/logging/stop.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;

// Stores an empty state at once, so load() can be dereferenced before any metadata arrives. It
// writes to v directly, so version() is still 0 afterwards.
topicPartitions::topicPartitions() { v.store(std::make_shared<const topicPartitionsData>()); }

topicsPartitions::topicsPartitions() { v_.store(std::make_shared<const topicsPartitionsData>()); }

std::shared_ptr<const topicsPartitionsData> topicsPartitions::ensureTopics(
    const std::vector<std::string>& names) {
  std::shared_ptr<const topicsPartitionsData> cur = load();
  std::shared_ptr<topicsPartitionsData> copy;
  for (const std::string& n : names) {
    // Once a copy exists, names are looked up there, so a repeated missing name adds one entry.
    // With the map {a} and names a, b, b, the first b makes the copy and the second is found in
    // it.
    if ((copy ? copy->count(n) : cur->count(n)) != 0) continue;
    // The copy is shallow: topics already present keep their topicPartitions object, so pointers
    // to it held elsewhere stay current.
    if (!copy) copy = std::make_shared<topicsPartitionsData>(*cur);
    (*copy)[n] = std::make_shared<topicPartitions>();
  }
  if (!copy) return cur;
  return copy;
}

// Stores even when no name was missing, so version() rises although the map is the same object.
// Load and store are separate steps; writers must not overlap, or one loses its topics.
void topicsPartitions::storeTopics(const std::vector<std::string>& names) {
  storeData(ensureTopics(names));
}

// Only the map is new. Its entries are the live topicPartitions objects, so a store() on one of
// them is seen at once by readers of the published map.
std::shared_ptr<topicsPartitionsData> topicsPartitions::clone() const {
  return std::make_shared<topicsPartitionsData>(*load());
}

void topicsPartitions::purgeTopics(const std::vector<std::string>& names) {
  std::shared_ptr<const topicsPartitionsData> cur = load();
  std::shared_ptr<topicsPartitionsData> copy;
  for (const std::string& n : names) {
    if (cur->count(n) == 0) continue;
    if (!copy) copy = std::make_shared<topicsPartitionsData>(*cur);
    copy->erase(n);
  }
  // When none of the names was present nothing is stored and version() does not move. Readers of
  // an older snapshot keep the removed topics alive until they drop it.
  if (copy) storeData(copy);
}

// Hands the same recBuf object from the old sink to the new one. It leaves the old sink before its
// sink pointer changes and joins the new one only when its fields are final. The calls into the
// sinks are made without holding rb->mu.
void topicPartition::migrateProductionTo(topicPartition& next) {
  std::shared_ptr<recBuf> rb = records;
  std::shared_ptr<zir::sink> old;
  {
    std::lock_guard lock(rb->mu);
    old = rb->sink;
  }
  if (old) old->removeRecBuf(rb);
  // next.records is here a placeholder that carries the target sink. It must be read before the
  // last line replaces it with rb; without a placeholder the buffer ends up with no sink.
  std::shared_ptr<zir::sink> to = next.records ? next.records->sink : nullptr;
  {
    // Sink and leader data change under one hold of the lock, so a holder of rb->mu cannot see the
    // new sink together with the old leader.
    std::lock_guard lock(rb->mu);
    rb->sink = to;
    rb->tpd = next.tpd;
  }
  if (to) to->addRecBuf(rb);
  next.records = rb;
}

Task<void> topicPartition::migrateCursorTo(topicPartition& next, consumerSessionStopper& css) {
  // The session has to be stopped before the cursor's fields are written, since they are changed
  // below without a lock. For the second and later cursors of a move this returns at once.
  co_await css.stop();
  std::shared_ptr<zir::cursor> c = cursor;
  if (c->source) c->source->removeCursor(c);
  c->source = next.cursor ? next.cursor->source : nullptr;
  // Queues a check of the position against the new leader, which needs both epochs known. A cursor
  // at offset 120 with last consumed epoch 4, moving to a leader with epoch 5, queues a load with
  // at 120 and epoch 4. The load waits in css until maybeRestart() hands it to the new session.
  if (next.tpd.leaderEpoch != -1 && c->lastConsumedEpoch >= 0) {
    c->use();
    offsetLoad load;
    load.replica = -1;
    load.offset.at = c->offset;
    load.offset.epoch = c->lastConsumedEpoch;
    css.reloadOffsets().addLoad(c->topic, c->partition, listOrEpochLoads::loadTypeEpoch, load);
  }
  c->tpd = next.tpd;
  // The cursor joins the new source last, when its source and leader data are already in place.
  if (c->source) c->source->addCursor(c);
  next.cursor = c;
}

consumerSessionStopper::consumerSessionStopper(Client* cl)
    : cl_(cl), reloadOffsets_(std::make_unique<listOrEpochLoads>()) {}

consumerSessionStopper::~consumerSessionStopper() = default;

Task<void> consumerSessionStopper::stop() {
  if (stopped_) co_return;
  stopped_ = true;
  consumer::stoppedSession s = co_await cl_->consumer->stopSession();
  // Loads the stopped session had not finished are kept with those the migrations add, so that the
  // restart issues them again instead of losing them.
  reloadOffsets_->mergeFrom(s.loads);
  tpsPrior_ = s.tps;
}

Task<void> consumerSessionStopper::maybeRestart() {
  // When every cursor of the move was skipped, stop() never ran, and the running session is left
  // alone.
  if (!stopped_) co_return;
  stopped_ = false;
  std::shared_ptr<consumerSession> s = cl_->consumer->startNewSession(tpsPrior_);
  // The loads are handed over before decWorker() gives up a worker of the new session. The set is
  // then replaced by an empty one, so another stop and restart would not issue the same loads
  // twice.
  reloadOffsets_->loadWithSession(s,
                                  "resuming reload offsets after session stopped for cursor "
                                  "migrating in metadata");
  reloadOffsets_ = std::make_unique<listOrEpochLoads>();
  s->decWorker();
}

// ---- Leader moves ----

bool kip951move::maybeAddProducePartition(
    const kafkaproto::ProduceResponse& resp,
    const kafkaproto::ProduceResponse::PartitionProduceResponse& p, std::shared_ptr<recBuf> rb) {
  // A move needs a known leader and epoch as well as the endpoints to reach that leader; when one
  // is missing the caller gets false and the partition is not recorded.
  if (resp.GetVersion() < 10 || p.ErrorCode != kerr::As(kerr::NotLeaderForPartition())->Code ||
      resp.NodeEndpoints.empty() || p.CurrentLeader.LeaderId < 0 ||
      p.CurrentLeader.LeaderEpoch < 0) {
    return false;
  }
  // The endpoints are taken only once, from the first accepted partition. One move must therefore
  // collect partitions of a single response, or the leaders of a second one might lack their
  // endpoints.
  if (brokers.empty()) {
    for (const auto& n : resp.NodeEndpoints) {
      brokers.push_back(BrokerMetadata{n.NodeId, n.Port, n.Host, n.Rack});
    }
  }
  recBufs[std::move(rb)] =
      topicPartitionData{p.CurrentLeader.LeaderId, p.CurrentLeader.LeaderEpoch};
  return true;
}

bool kip951move::maybeAddFetchPartition(const kafkaproto::FetchResponse& resp,
                                        const kafkaproto::FetchResponse::PartitionData& p,
                                        std::shared_ptr<zir::cursor> c) {
  if (resp.GetVersion() < 16 || p.ErrorCode != kerr::As(kerr::NotLeaderForPartition())->Code ||
      resp.NodeEndpoints.empty() || p.CurrentLeader.LeaderId < 0 ||
      p.CurrentLeader.LeaderEpoch < 0) {
    return false;
  }
  if (brokers.empty()) {
    for (const auto& n : resp.NodeEndpoints) {
      brokers.push_back(BrokerMetadata{n.NodeId, n.Port, n.Host, n.Rack});
    }
  }
  // A cursor reported twice keeps the last leader given, since the map is keyed by the object.
  cursors[std::move(c)] = topicPartitionData{p.CurrentLeader.LeaderId, p.CurrentLeader.LeaderEpoch};
  return true;
}

namespace {

Task<void> moveSteps(std::shared_ptr<kip951move> m, Client* cl) {
  m->ensureBrokers(cl);
  m->ensureSinksAndSources(cl);
  co_await m->doMove(cl);
}

// The shared_ptr parameter keeps the client alive in this frame until the metadata function is
// done, which lets the lambda carry a raw pointer. The lambda only creates the moveSteps task,
// which holds its own copy of m.
Task<void> runMove(std::shared_ptr<Client> cl, kip951move move) {
  auto m = std::make_shared<kip951move>(std::move(move));
  Client* raw = cl.get();
  metadataInbox::fn f = [m, raw]() { return moveSteps(m, raw); };
  co_await cl->blockingMetadataFn(std::move(f));
}

}  // namespace

void kip951move::maybeBeginMove(Client* cl) {
  // Brokers are filled exactly when a partition is accepted, so an empty list means there is
  // nothing to move.
  if (brokers.empty()) return;
  // The task gets its own copy of the move, so the caller may drop this object right away. The
  // client must be owned by a shared_ptr for shared_from_this() to work.
  cl->spawn(runMove(cl->shared_from_this(), *this));
}

void kip951move::ensureBrokers(Client* cl) { cl->ensureBrokersPresent(brokers); }

void kip951move::ensureSinksAndSources(Client* cl) {
  std::lock_guard lock(cl->sinksAndSourcesMu);
  for (const auto& [rb, tpd] : recBufs) cl->ensureSinkAndSourceLocked(tpd.leader);
  for (const auto& [c, tpd] : cursors) cl->ensureSinkAndSourceLocked(tpd.leader);
}

namespace {

// The topic's working copy in a move: its partition lists copied.
struct moveTopic {
  // The live topic object, which receives the new state at the end of the move.
  std::shared_ptr<topicPartitions> l;
  // The private copy that collects the replaced records until it is stored into l.
  std::shared_ptr<topicPartitionsData> r;
};

// Whether the announced leader brings nothing new. With leader 1 at epoch 5 known, epoch 4 is
// stale and leader 1 at epoch 5 is a repeat, while leader 2 at epoch 5 or any leader at epoch 6 is
// a move.
bool notMoved(const topicPartition& old, const topicPartitionData& next) {
  return next.leaderEpoch < old.tpd.leaderEpoch ||
         (next.leaderEpoch == old.tpd.leaderEpoch && next.leader == old.tpd.leader);
}

}  // namespace

Task<void> kip951move::doMove(Client* cl) {
  std::map<std::string, moveTopic> work;
  // One buffer is enough to make this a producing move, and the cursors are then not looked at.
  const bool producing = !recBufs.empty();
  std::shared_ptr<const topicsPartitionsData> side;
  if (producing) {
    side = cl->producer->topics.load();
  } else if (std::shared_ptr<topicsPartitions> tps = cl->consumer->sideTopics()) {
    side = tps->load();
  }
  if (!side) co_return;

  // Gives each topic one working copy, so moves of several partitions add up and are published by
  // one store. The returned pointer stays valid while more topics are added, because std::map does
  // not relocate its elements.
  auto topicOf = [&](const std::string& t) -> moveTopic* {
    auto it = work.find(t);
    if (it != work.end()) return &it->second;
    auto s = side->find(t);
    if (s == side->end()) return nullptr;
    moveTopic mt;
    mt.l = s->second;
    mt.r = std::make_shared<topicPartitionsData>(*mt.l->load());
    return &work.emplace(t, std::move(mt)).first->second;
  };

  // Replaces the record at partition index i in both lists of the working copy.
  auto replace = [&](moveTopic& mt, int32_t i, const std::shared_ptr<topicPartition>& old,
                     const std::shared_ptr<topicPartition>& next) {
    mt.r->partitions[i] = next;
    auto& wp = mt.r->writablePartitions;
    // writablePartitions must be ascending by partition number but may have gaps, so the index has
    // to be searched. If partition 1 has a load error the list is 0, 2, 3: asking for 2 finds
    // position 1, and asking for 1 also lands on 2 and replaces nothing.
    auto it = std::lower_bound(wp.begin(), wp.end(), i, [](const auto& tp, int32_t want) {
      int32_t n = tp->records ? tp->records->partition : tp->cursor ? tp->cursor->partition : -1;
      return n < want;
    });
    if (it == wp.end()) return;
    int32_t at = (*it)->records ? (*it)->records->partition : (*it)->cursor->partition;
    if (at != i) return;
    if (*it != old) {
      invariantViolation(cl,
                         "invalid invariant -- partition in writablePartitions != partition at "
                         "expected index in partitions");
      return;
    }
    *it = next;
  };

  if (producing) {
    for (const auto& moved : recBufs) {
      const auto& rb = moved.first;
      const auto& to = moved.second;
      moveTopic* mt = topicOf(rb->topic);
      if (mt == nullptr) continue;  // purged: its failing state waits for an update pass
      // A topic re-created with fewer partitions while the move waited has no such index.
      if (rb->partition < 0 || static_cast<size_t>(rb->partition) >= mt->r->partitions.size()) {
        continue;
      }
      std::shared_ptr<topicPartition> old = mt->r->partitions[rb->partition];
      // The record now belongs to another buffer, as after a purge and re-creation of the topic,
      // so the announcement no longer applies.
      if (old->records != rb) continue;
      // The known state already has this leader or a newer one. No migration follows, so the
      // buffer's failing state is cleared here.
      if (notMoved(*old, to)) {
        rb->clearFailing();
        continue;
      }
      std::shared_ptr<zir::sink> toSink;
      {
        std::lock_guard lock(cl->sinksAndSourcesMu);
        toSink = cl->ensureSinkAndSourceLocked(to.leader).sink;
      }
      // The published record is not edited; a copy takes its place. Its new recBuf only carries
      // the target sink and is swapped for rb by migrateProductionTo().
      auto next = std::make_shared<topicPartition>(*old);
      next->tpd = to;
      next->records = std::make_shared<recBuf>(cl, rb->topic, rb->partition);
      next->records->sink = toSink;
      next->records->tpd = to;
      replace(*mt, rb->partition, old, next);
      cl->logKV(LogLevelInfo, "moving producing partition due to kip-951 not_leader_for_partition",
                "topic", rb->topic, "partition", static_cast<int64_t>(rb->partition), "new_leader",
                static_cast<int64_t>(to.leader), "new_leader_epoch",
                static_cast<int64_t>(to.leaderEpoch), "old_leader",
                static_cast<int64_t>(old->tpd.leader), "old_leader_epoch",
                static_cast<int64_t>(old->tpd.leaderEpoch));
      old->migrateProductionTo(*next);
    }
  } else {
    consumerSessionStopper css(cl);
    for (const auto& moved : cursors) {
      const auto& c = moved.first;
      const auto& to = moved.second;
      moveTopic* mt = topicOf(c->topic);
      if (mt == nullptr) continue;
      if (c->partition < 0 || static_cast<size_t>(c->partition) >= mt->r->partitions.size()) {
        continue;
      }
      std::shared_ptr<topicPartition> old = mt->r->partitions[c->partition];
      if (old->cursor != c || notMoved(*old, to)) continue;
      std::shared_ptr<zir::source> toSource;
      {
        std::lock_guard lock(cl->sinksAndSourcesMu);
        toSource = cl->ensureSinkAndSourceLocked(to.leader).source;
      }
      auto next = std::make_shared<topicPartition>(*old);
      next->tpd = to;
      // A placeholder without its partition number. migrateCursorTo() must put the real cursor in
      // its place before the next replace() searches the list by partition.
      next->cursor = std::make_shared<zir::cursor>();
      next->cursor->source = toSource;
      next->cursor->tpd = to;
      replace(*mt, c->partition, old, next);
      cl->logKV(LogLevelInfo, "moving consuming partition due to kip-951 not_leader_for_partition",
                "topic", c->topic, "partition", static_cast<int64_t>(c->partition), "new_leader",
                static_cast<int64_t>(to.leader), "new_leader_epoch",
                static_cast<int64_t>(to.leaderEpoch), "old_leader",
                static_cast<int64_t>(old->tpd.leader), "old_leader_epoch",
                static_cast<int64_t>(old->tpd.leaderEpoch));
      co_await old->migrateCursorTo(*next, css);
    }
    // The new states are stored before the session restarts, so the new session finds the moved
    // records.
    for (auto& entry : work) entry.second.l->store(entry.second.r);
    co_await css.maybeRestart();
    co_return;
  }
  for (auto& entry : work) entry.second.l->store(entry.second.r);
}

// ---- Consumer maps ----

std::string String(const mtps& m) {
  // Sorts a copy, leaving the caller's lists as they are. An empty map gives an empty string, and
  // a topic without partitions prints as "a[]".
  std::string out;
  for (const auto& [t, ps] : m) {
    std::vector<int32_t> sorted = ps;
    std::sort(sorted.begin(), sorted.end());
    if (!out.empty()) out += ", ";
    out += t + "[";
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) out += " ";
      out += std::to_string(sorted[i]);
    }
    out += "]";
  }
  return out;
}

mtps amtps::clone() const {
  std::shared_ptr<const mtps> cur = read();
  return cur ? *cur : mtps();
}

// The function edits a private copy that is stored only when it returns; if it throws, the
// published map stays as it was.
void amtps::write(const std::function<void(mtps&)>& fn) {
  mtps c = clone();
  fn(c);
  store(std::move(c));
}

bool pausedTopics::has(const std::string& topic, int32_t partition) const {
  auto it = t_.find(topic);
  if (it == t_.end()) return false;
  return it->second.all || (partition >= 0 && it->second.m.count(partition) > 0);
}

void pausedTopics::addTopics(const std::vector<std::string>& topics) {
  for (const std::string& t : topics) t_[t].all = true;
}

void pausedTopics::addPartitions(const std::map<std::string, std::vector<int32_t>>& tps) {
  for (const auto& [t, ps] : tps) {
    pausedPartitions& rec = t_[t];
    rec.m.insert(ps.begin(), ps.end());
  }
}

void pausedTopics::delTopics(const std::vector<std::string>& topics) {
  for (const std::string& t : topics) {
    auto it = t_.find(t);
    if (it == t_.end()) continue;
    it->second.all = false;
    if (it->second.m.empty()) t_.erase(it);
  }
}

void pausedTopics::delPartitions(const std::map<std::string, std::vector<int32_t>>& tps) {
  for (const auto& [t, ps] : tps) {
    auto it = t_.find(t);
    if (it == t_.end()) continue;
    // Resuming a partition of a topic that is paused as a whole only forgets the single pause;
    // has() still reports it paused.
    for (int32_t p : ps) it->second.m.erase(p);
    if (!it->second.all && it->second.m.empty()) t_.erase(it);
  }
}

std::vector<std::string> pausedTopics::pausedTopicNames() const {
  std::vector<std::string> out;
  for (const auto& [t, rec] : t_) {
    if (rec.all) out.push_back(t);
  }
  return out;
}

std::map<std::string, std::vector<int32_t>> pausedTopics::pausedPartitionLists() const {
  std::map<std::string, std::vector<int32_t>> out;
  for (const auto& [t, rec] : t_) out[t].assign(rec.m.begin(), rec.m.end());
  return out;
}

pausedTopics clone(const pausedTopics& p) { return p; }

std::map<std::string, int32_t> dupmsi32(const std::map<std::string, int32_t>& m) { return m; }

// Logs before it may stop the process, so the message is not lost. Otherwise it returns, and the
// caller must still leave the impossible state itself, as doMove() does by skipping the
// replacement.
void invariantViolation(Client* cl, std::string_view text) {
  std::string msg = std::string(vt::logging::kInvariantPrefix) + " " + std::string(text);
  if (cl->cfg.logger->Level() >= LogLevelError) cl->cfg.logger->Log(LogLevelError, msg, {});
  if (vt::logging::PanicOnInvariant()) vt::logging::StopProcess(msg);
}

}  // namespace zolvane::zir
