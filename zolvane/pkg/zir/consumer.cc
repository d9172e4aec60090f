/*
 * Moves fetched records from the per-broker sources to the application's polls. Sources queue
 * themselves as ready, and drain takes from that queue under the consumer lock. A consumer works
 * either as a group member or directly, and the direct side works out from metadata which
 * partitions are new. The rebalance gate keeps polls and rebalances apart. Waiting follows one
 * pattern: the state change and the swap of a one-shot event happen under a lock, and the event is
 * set after the lock is released.
 */
#include "zolvane/pkg/zir/consumer.h"

#include <climits>

#include "pkg/xsync/wait.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/fetch_request.h"
#include "zolvane/pkg/zir/group.h"
#include "zolvane/pkg/zir/metadata.h"

namespace zolvane::zir {

using vt::core::Error;

source::source(Client* c, int32_t id) : cl(c), nodeID(id) {
  sem_.Set();  // nothing buffered
  // Kafka takes epoch -1 as a fetch outside a session. With killed set as well, bumpEpoch and
  // reset leave the epoch alone, so later requests stay without a session.
  if (c->cfg.disableFetchSessions) {
    session.epoch = -1;
    session.killed = true;
  }
}

// The index kept in the cursor lets removeCursor find it without a search. maybeConsume runs after
// the lock is released, when the new cursor is already in the list.
void source::addCursor(const std::shared_ptr<cursor>& c) {
  {
    std::lock_guard lock(cursorsMu_);
    c->cursorsIdx = static_cast<int>(cursors_.size());
    cursors_.push_back(c);
  }
  maybeConsume();
}

// Removal moves the last cursor into the freed slot, so it needs no shifting but does not keep the
// order. With [a, b, c], removing a leaves [c, b] and gives c index 0. A cursor that is not in
// this source is ignored.
void source::removeCursor(const std::shared_ptr<cursor>& c) {
  std::lock_guard lock(cursorsMu_);
  if (c->cursorsIdx < 0 || static_cast<size_t>(c->cursorsIdx) >= cursors_.size() ||
      cursors_[c->cursorsIdx] != c) {
    return;
  }
  size_t idx = static_cast<size_t>(c->cursorsIdx);
  cursors_[idx] = cursors_.back();
  cursors_[idx]->cursorsIdx = static_cast<int>(idx);
  cursors_.pop_back();
  // Set after the move, because the removed cursor may itself be the last one, whose index was
  // just written.
  c->cursorsIdx = -1;
  if (cursorsStart_ >= cursors_.size()) cursorsStart_ = 0;
}

// A changed id starts the count again, so the next request carries epoch 1. After the largest
// value the epoch wraps to 1 and not 0, since 0 asks the broker for a new session.
void source::fetchSession::bumpEpoch(int32_t newID) {
  if (killed) return;
  if (newID != id) epoch = 0;
  epoch = epoch == INT32_MAX ? 1 : epoch + 1;
  id = newID;
}

void source::fetchSession::reset() {
  if (killed) return;
  epoch = 0;
  *book = fetchSessionBook{};  // cleared, not replaced: request copies share it
}

void source::fetchSession::kill() {
  epoch = -1;
  killed = true;
  *book = fetchSessionBook{};
}

// The broker closes a session when a request with its id and epoch -1 arrives, so kill has to run
// before the session is copied into the request. The limits of 1 keep the answer small and quick.
// If no broker is found, nothing is sent.
Task<void> source::killSessionOnClose(Context ctx) {
  vt::core::Result<std::shared_ptr<broker>> br =
      co_await cl->brokerOrErr(ctx, nodeID, errUnknownBroker());
  if (!br.ok()) co_return;
  session.kill();
  auto req = std::make_shared<fetchRequest>();
  req->maxWait = 1;
  req->minBytes = 1;
  req->maxBytes = 1;
  req->maxPartBytes = 1;
  req->rack = cl->cfg.rack;
  req->isolationLevel = cl->cfg.isolationLevel;
  req->session = session;
  RequestResult done = co_await (*br)->waitResp(ctx, req);
  (void)done;  // whatever the answer, the session is over
}

std::vector<std::shared_ptr<cursor>> source::cursorsSnapshot() {
  std::lock_guard lock(cursorsMu_);
  return cursors_;
}

std::shared_ptr<source> Client::newSource(int32_t node) {
  return std::make_shared<source>(this, node);
}

void groupExternal::fn(const std::function<void(const std::map<std::string, int32_t>&)>& f) {
  std::shared_ptr<const std::map<std::string, int32_t>> m = tps.load();
  if (m) f(*m);
}

// Readers may hold the published map, so the first difference makes a copy, which replaces the map
// at the end. Topics missing from the metadata or loaded with an error keep their count. With t at
// 3 partitions and metadata showing 5, t becomes 5 and a rejoin is requested.
void groupExternal::updateLatest(
    const std::map<std::string, std::shared_ptr<metadataTopic>>& latest) {
  std::shared_ptr<const std::map<std::string, int32_t>> cur = tps.load();
  if (!cur) return;
  std::optional<std::map<std::string, int32_t>> next;
  for (const auto& [t, n] : *cur) {
    auto it = latest.find(t);
    if (it == latest.end() || it->second->loadErr) continue;
    int32_t have = static_cast<int32_t>(it->second->partitions.size());
    if (have == n) continue;
    if (!next) next = dupmsi32(*cur);
    (*next)[t] = have;
  }
  if (next) {
    tps.store(std::make_shared<const std::map<std::string, int32_t>>(std::move(*next)));
    rejoin.store(true);
  }
}

// An event fires once, so a fresh one is put in place for later waiters. The caller holds mu_ and
// sets the returned event after releasing it.
vt::core::Event rebalanceGate::nextLocked() {
  vt::core::Event fired = changed_;
  changed_ = vt::core::Event();
  return fired;
}

// The high 32 bits of state_ count rebalances and the low 32 count polls: one rebalance and two
// polls are 2^32 + 2. A poll waits while a rebalance is counted, and counts itself under the same
// lock as the test. After a wake-up the state is tested again, as another rebalance may have come
// first.
Task<Error> rebalanceGate::waitAndAddPoller(Context ctx) {
  if (!enabled_) co_return Error();
  for (;;) {
    vt::core::Event ev;
    {
      std::lock_guard lock(mu_);
      if ((state_ >> 32) == 0) {
        state_ += 1;
        co_return Error();
      }
      ev = changed_;
    }
    if (Error err = co_await vt::xsync::AwaitEvent(ev, ctx)) co_return err;
  }
}

void rebalanceGate::unaddPoller() {
  if (!enabled_) return;
  vt::core::Event fired;
  {
    std::lock_guard lock(mu_);
    // allowRebalance may already have cleared the polls. Subtracting from a zero low half would
    // borrow from the rebalance count.
    if ((state_ & 0xffffffffu) != 0) state_ -= 1;
    fired = nextLocked();
  }
  fired.Set();  // waiters resume here and take mu_ themselves
}

void rebalanceGate::allowRebalance() {
  if (!enabled_) return;
  vt::core::Event fired;
  {
    std::lock_guard lock(mu_);
    state_ &= ~uint64_t{0xffffffffu};
    fired = nextLocked();
  }
  fired.Set();  // waiters resume here and take mu_ themselves
}

// Counts itself before waiting, so polls that arrive later hold back and a steady run of them
// cannot keep the rebalance out. When the wait fails the count is taken back, otherwise polls
// would go on waiting for a rebalance that was given up.
Task<Error> rebalanceGate::waitAndAddRebalance(Context ctx) {
  if (!enabled_) co_return Error();
  {
    std::lock_guard lock(mu_);
    state_ += uint64_t{1} << 32;
  }
  for (;;) {
    vt::core::Event ev;
    {
      std::lock_guard lock(mu_);
      if ((state_ & 0xffffffffu) == 0) co_return Error();
      ev = changed_;
    }
    if (Error err = co_await vt::xsync::AwaitEvent(ev, ctx)) {
      unaddRebalance();
      co_return err;
    }
  }
}

void rebalanceGate::unaddRebalance() {
  if (!enabled_) return;
  vt::core::Event fired;
  {
    std::lock_guard lock(mu_);
    if ((state_ >> 32) != 0) state_ -= uint64_t{1} << 32;
    fired = nextLocked();
  }
  fired.Set();  // waiters resume here and take mu_ themselves
}

uint32_t rebalanceGate::polls() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(state_ & 0xffffffffu);
}

uint32_t rebalanceGate::rebalances() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(state_ >> 32);
}

// Exactly one of g and d is set, by whether a group is named. The metadata request comes last,
// when the side that will use the answer exists.
void consumer::init(Client* cl) {
  cl_ = cl;
  const cfg& c = cl->cfg;
  gate = std::make_unique<rebalanceGate>(c.blockRebalanceOnPoll);
  if (!c.group.empty()) {
    g = std::make_unique<groupConsumer>(this, cl);
  } else {
    d = std::make_unique<directConsumer>(c);
  }
  if ((c.topics && !c.topics->empty()) || (c.partitions && !c.partitions->empty())) {
    cl->triggerUpdateMetadataNow("querying metadata for consumer initialization");
  }
}

// In m, an empty set means the whole topic and a filled one only those partitions. A plain topic t
// gets an empty set, while u with an offset for partition 0 gets {0}, and the offset itself goes
// to ps.
directConsumer::directConsumer(const cfg& c) : cfg_(c) {
  // With expressions the metadata task lists every topic it sees.
  if (c.regex) return;
  std::vector<std::string> listed;
  if (c.partitions) {
    for (const auto& [t, offsets] : *c.partitions) {
      listed.push_back(t);
      for (const auto& [p, o] : offsets) m[t].insert(p);
      ps[t] = offsets;
    }
  }
  if (c.topics) {
    for (const auto& [t, re] : *c.topics) {
      listed.push_back(t);
      m.try_emplace(t);
    }
  }
  if (!listed.empty()) tps->storeTopics(listed);
}

// With expressions the answer is remembered by topic name, so matching runs once per topic until a
// purge forgets it.
bool directConsumer::wantsWhole(const std::string& topic, reNews& news) {
  if (!cfg_.regex) {
    auto it = m.find(topic);
    return it != m.end() && it->second.empty();
  }
  auto seen = reSeen.find(topic);
  if (seen != reSeen.end()) return seen->second;
  const bool match = matchConsumeRegex(cfg_, topic, news);
  reSeen[topic] = match;
  return match;
}

// Gathers everything wanted now, then takes away what using_ already holds. If t grows from two
// partitions to three, the proposal starts as 0, 1, 2 and only 2 is returned. Returned partitions
// enter using_ at once, so the caller has to assign them: the next call leaves them out.
std::optional<PartitionOffsets> directConsumer::findNewAssignments() {
  std::shared_ptr<const topicsPartitionsData> topics = tps->load();
  reNews news;
  // Declared after news, so it is destroyed first, and its log runs on the early return as well.
  struct logOnExit {
    const reNews& news;
    const cfg& c;
    ~logOnExit() {
      if (c.regex) news.log(c);
    }
  } logged{news, cfg_};
  PartitionOffsets proposal;
  for (const auto& [t, parts] : *topics) {
    if (!wantsWhole(t, news)) continue;
    std::shared_ptr<const topicPartitionsData> data = parts->load();
    // Not remembered: a later update with partitions tries again.
    if (!data || data->partitions.empty() || (cfg_.regex && data->isInternal)) continue;
    for (int32_t p = 0; p < static_cast<int32_t>(data->partitions.size()); ++p) {
      proposal[t][p] = cfg_.resetOffset;
    }
  }
  // Explicit offsets overwrite the reset offset given above. Walking m and not ps leaves out
  // purged topics, whose offsets stay in ps.
  for (const auto& [t, wanted] : m) {
    auto explicitOffsets = ps.find(t);
    if (explicitOffsets == ps.end()) continue;
    for (const auto& [p, o] : explicitOffsets->second) proposal[t][p] = o;
  }
  for (auto it = proposal.begin(); it != proposal.end();) {
    auto used = using_.find(it->first);
    if (used != using_.end()) {
      for (int32_t p : used->second) it->second.erase(p);
    }
    it = it->second.empty() ? proposal.erase(it) : std::next(it);
  }
  if (proposal.empty()) return std::nullopt;
  for (const auto& [t, parts] : proposal) {
    for (const auto& [p, o] : parts) using_[t].insert(p);
  }
  return proposal;
}

void Client::AddConsumeTopics(const std::vector<std::string>& topics) {
  if (topics.empty() || cfg.regex || (!consumer->g && !consumer->d)) return;
  {
    std::lock_guard lock(consumer->mu);
    if (consumer->g) {
      consumer->g->tps->storeTopics(topics);
    } else {
      consumer->d->tps->storeTopics(topics);
      for (const std::string& t : topics) consumer->d->m.try_emplace(t);
    }
  }
  triggerUpdateMetadataNow("from AddConsumeTopics");
}

std::vector<std::string> Client::GetConsumeTopics() {
  std::vector<std::string> out;
  std::shared_ptr<topicsPartitions> tps = consumer->sideTopics();
  if (!tps) return out;
  for (const auto& [t, parts] : *tps->load()) out.push_back(t);
  return out;
}

void Client::AddConsumePartitions(PartitionOffsets& partitions) {
  if (consumer->g || !consumer->d || cfg.regex) return;
  std::erase_if(partitions, [](const auto& entry) { return entry.second.empty(); });
  if (partitions.empty()) return;
  {
    std::lock_guard lock(consumer->mu);
    directConsumer& d = *consumer->d;
    std::vector<std::string> names;
    for (const auto& [t, offsets] : partitions) names.push_back(t);
    d.tps->storeTopics(names);
    for (const auto& [t, offsets] : partitions) {
      std::map<int32_t, Offset>& known = d.ps[t];
      for (const auto& [p, o] : offsets) {
        d.m[t].insert(p);
        known[p] = o;
      }
    }
  }
  triggerUpdateMetadataNow("from AddConsumePartitions");
}

std::shared_ptr<topicsPartitions> consumer::sideTopics() const {
  if (g) return g->tps;
  if (d) return d->tps;
  return nullptr;
}

// Polls read the paused set without this lock, so a published set is not modified; a changed copy
// replaces it. The lock makes changes take turns, since two copies of the same set would lose one
// of the changes.
std::shared_ptr<const pausedTopics> consumer::changePaused(
    const std::function<void(pausedTopics&)>& fn) {
  std::lock_guard lock(pausedMu_);
  auto next = std::make_shared<pausedTopics>(clonePaused());
  fn(*next);
  std::shared_ptr<const pausedTopics> published = std::move(next);
  paused_.store(published);
  return published;
}

std::vector<std::string> Client::PauseFetchTopics(const std::vector<std::string>& topics) {
  if (topics.empty()) return consumer->loadPaused()->pausedTopicNames();
  return consumer->changePaused([&](pausedTopics& p) { p.addTopics(topics); })->pausedTopicNames();
}

std::map<std::string, std::vector<int32_t>> Client::PauseFetchPartitions(
    const std::map<std::string, std::vector<int32_t>>& tps) {
  if (tps.empty()) return consumer->loadPaused()->pausedPartitionLists();
  return consumer->changePaused([&](pausedTopics& p) { p.addPartitions(tps); })
      ->pausedPartitionLists();
}

void Client::AllowRebalance() { consumer->allowRebalance(); }

namespace {
// Resumed partitions are fetched again only once their sources look at them anew.
void wakeSources(Client& cl) {
  cl.allSinksAndSources([](sinkAndSource& ss) {
    if (ss.source) ss.source->maybeConsume();
  });
}
}  // namespace

void Client::ResumeFetchTopics(const std::vector<std::string>& topics) {
  if (!topics.empty()) consumer->changePaused([&](pausedTopics& p) { p.delTopics(topics); });
  wakeSources(*this);
}

void Client::ResumeFetchPartitions(const std::map<std::string, std::vector<int32_t>>& tps) {
  if (!tps.empty()) consumer->changePaused([&](pausedTopics& p) { p.delPartitions(tps); });
  wakeSources(*this);
}

Task<void> consumer::purgeTopics(std::vector<std::string> names) {
  std::shared_ptr<topicsPartitions> tps = sideTopics();
  if (!tps) co_return;
  // Taken before the purge, because the loop at the end still needs the cursors of topics that may
  // be gone from tps by then.
  std::shared_ptr<const topicsPartitionsData> before = tps->load();
  if (d) {
    // An assignment change: the session stops, so that no fetch or load of the topics is under
    // way while they go, and starts again without them.
    PartitionOffsets purged;
    for (const std::string& t : names) purged[t];
    co_await lockAssign();
    (void)co_await assignPartitions(std::move(purged), assignHow::assignPurgeMatching, tps,
                                    "purge of " + bracketed(names) + " requested");
    {
      // The explicit offsets stay: a topic added again starts its explicit partitions there.
      std::lock_guard lock(mu);
      for (const std::string& t : names) {
        d->using_.erase(t);
        d->reSeen.erase(t);
        d->m.erase(t);
      }
    }
    unlockAssign();
  } else {
    // The group's cursors of the topics go, and so do the topics from what the member asks for.
    PartitionOffsets purged;
    for (const std::string& t : names) purged[t];
    co_await lockAssign();
    (void)co_await assignPartitions(std::move(purged), assignHow::assignPurgeMatching, tps,
                                    "purge of " + bracketed(names) + " requested");
    g->forgetTopics(names);
    unlockAssign();
  }
  // Cursors never assigned are in their sources too.
  for (const std::string& t : names) {
    auto it = before->find(t);
    if (it == before->end()) continue;
    for (const auto& p : it->second->load()->partitions) {
      if (p->cursor && p->cursor->source) p->cursor->source->removeCursor(p->cursor);
    }
  }
}

vt::core::Event consumer::nextReadyLocked() {
  vt::core::Event fired = readyChanged_;
  readyChanged_ = vt::core::Event();
  return fired;
}

// The error reaches the application as a fetch of its own, and it wakes a waiting poll just as
// data does.
void consumer::addFakeReadyForDraining(const std::string& topic, int32_t partition, Error err,
                                       const std::string& why) {
  cl_->logKV(LogLevelInfo, "injecting fake fetch with an error", "err", err, "why", why);
  vt::core::Event fired;
  {
    std::lock_guard lock(sourcesReadyMu_);
    fakes_.push_back({topic, partition, std::move(err), why});
    fired = nextReadyLocked();
  }
  fired.Set();
}

void consumer::addSourceReadyForDraining(std::shared_ptr<source> s) {
  vt::core::Event fired;
  {
    std::lock_guard lock(sourcesReadyMu_);
    sourcesReady_.push_back(std::move(s));
    fired = nextReadyLocked();
  }
  fired.Set();
}

// An empty result gives the gate back, while a non-empty one keeps it held until rebalances are
// allowed. With a limit of 100 and sources holding 60 and 80 records, the first gives 60 and
// leaves the queue, and the second gives 40 and stays at its front.
Task<Fetches> consumer::drain(int64_t maxRecords) {
  // A poll holds the gate once it returns anything; a closing client passes without a hold.
  bool held = !(co_await gate->waitAndAddPoller(cl_->ctx));
  std::shared_ptr<const pausedTopics> paused = loadPaused();
  Fetches out;
  {
    std::lock_guard consumerLock(mu);
    std::lock_guard readyLock(sourcesReadyMu_);
    if (maxRecords <= 0) {
      for (const std::shared_ptr<source>& s : sourcesReady_) {
        Fetch f = s->takeBuffered(paused.get());
        if (!f.Topics.empty()) out.push_back(std::move(f));
      }
      sourcesReady_.clear();
    } else {
      while (!sourcesReady_.empty() && maxRecords > 0) {
        source::takenN t = sourcesReady_.front()->takeNBuffered(paused.get(), maxRecords);
        if (t.drained) sourcesReady_.pop_front();
        maxRecords -= t.taken;
        if (!t.fetch.Topics.empty()) out.push_back(std::move(t.fetch));
      }
    }
    // What the sources fetched is what a group member has now handed out.
    if (g && g->member) g->member->updateUncommitted(out);
    // Added after updateUncommitted, so injected errors do not count as records handed out. They
    // are not held to maxRecords either.
    for (fakeFetch& f : fakes_) {
      FetchPartition p;
      p.Partition = f.partition;
      p.Err = std::move(f.err);
      out.push_back(Fetch{{FetchTopic{f.topic, {}, {std::move(p)}}}});
    }
    fakes_.clear();
  }
  if (held && out.empty()) gate->unaddPoller();
  co_return out;
}

Task<Fetches> consumer::pollRecords(std::optional<Context> ctx, int maxPollRecords) {
  int64_t limit = maxPollRecords < 0 ? 0 : maxPollRecords;
  // Records of the previous poll count as processed now.
  if (g && g->member) g->member->undirtyUncommitted();
  if (ctx && ctx->Err()) co_return Fetches{errFetch(ctx->Err())};
  Fetches got = co_await drain(limit);
  // A missing context means not waiting: what is buffered is returned, even if that is nothing.
  if (!got.empty() || !ctx) co_return got;

  // The derived context ends with the caller's or with the client, so one wait covers both.
  std::pair<Context, vt::core::CancelFunc> waiting = vt::core::WithCancel(*ctx);
  vt::core::CancelFunc cancel = waiting.second;
  vt::core::Registration onClose = cl_->ctx.OnDone([cancel] { cancel(); });
  Error err;
  for (;;) {
    vt::core::Event ev;
    {
      std::lock_guard lock(sourcesReadyMu_);
      // The queues are tested and the event copied under the lock that is held while entries are
      // added, so data that arrives between the test and the wait still wakes this poll.
      if (!sourcesReady_.empty() || !fakes_.empty()) break;
      ev = readyChanged_;
    }
    if ((err = co_await vt::xsync::AwaitEvent(ev, waiting.first))) break;
  }
  onClose.Reset();
  cancel();
  // The caller's own error is used if there is one; otherwise the wait ended because the client
  // closed.
  if (err) co_return Fetches{errFetch(ctx->Err() ? ctx->Err() : ErrClientClosed())};
  // Can be empty when a concurrent poll took the data first.
  co_return co_await drain(limit);
}

Task<Fetches> Client::PollRecords(std::optional<Context> ctx, int maxPollRecords) {
  return consumer->pollRecords(std::move(ctx), maxPollRecords);
}

// A failure of the blocking run is turned into an error fetch, so callers look for errors in one
// place.
Fetches Client::PollRecordsBlocking(std::optional<Context> ctx, int maxPollRecords) {
  vt::core::Result<Fetches> r = blockOn(PollRecords(std::move(ctx), maxPollRecords));
  if (!r.ok()) return Fetches{errFetch(r.error())};
  return std::move(*r);
}

Task<Fetches> Client::PollFetches(std::optional<Context> ctx) {
  return consumer->pollRecords(std::move(ctx), 0);
}

int64_t Client::BufferedFetchRecords() const { return consumer->bufferedRecords.load(); }
int64_t Client::BufferedFetchBytes() const { return consumer->bufferedBytes.load(); }

void Client::UpdateFetchMaxBytes(int32_t maxBytes, int32_t maxPartBytes) {
  cfg.maxBytes.store(maxBytes);
  cfg.maxPartBytes.store(maxPartBytes);
}

}  // namespace zolvane::zir
