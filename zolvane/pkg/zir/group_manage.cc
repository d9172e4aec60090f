// Group membership: the management loop that joins, syncs and runs one session after another;
// a session's stages (revoke what was lost, assign what was gained, load its committed offsets,
// heartbeat, revoke at the end); and leaving the group.

#include <re2/re2.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <unordered_set>

#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/leave_group_request.h"
#include "kafkaproto/generated/leave_group_response.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/ticker.h"
#include "pkg/xsync/wait.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/group.h"
#include "zolvane/pkg/zir/hooks.h"

namespace zolvane::zir {

namespace kp = kafkaproto;
using vt::core::Error;
using vt::core::Event;

// One session's signals. The stage events fire when their stage has finished; the rest is
// under the group's wakeMu and wakes the heartbeat loop when it changes.
struct groupSession {
  // The three events chain the stages: assignStage waits for prerevokeDone and revokeStage waits
  // for assignDone. Each stage is a task of its own, yet the callbacks for lost, gained and
  // finally revoked partitions run in that order.
  Event prerevokeDone;
  Event assignDone;
  Event revokeDone;
  // Set before the end-of-session revoke takes the assignment lock, so that an offset load
  // finishing afterwards assigns nothing.
  std::atomic<bool> revoking{false};
  // A count that the heartbeat loop resets to 0 when it sends. Three ticks that pile up behind a
  // slow request therefore cost one heartbeat, not three.
  int ticks = 0;
  // True once the offset load has ended or there was nothing to load. The loop reads fetchErr only
  // after seeing this flag, so both are written under one hold of wakeMu.
  bool fetchClosed = false;
  Error fetchErr;
};

namespace {

constexpr int16_t kMemberIDRequired = 79;
constexpr int16_t kUnknownMemberID = 25;
// The stage passed to revoke(). The last-session stage gives up what the new assignment took away
// and then asks for another join; the this-session stage runs when a session ends, with a join
// following anyway.
constexpr int8_t revokeLastSession = 0;
constexpr int8_t revokeThisSession = 1;

// "t[0 1], u[2]" in topic order.
std::string assignedText(const topicPartitionLists& m) {
  std::string out;
  for (const auto& [t, ps] : m) {
    if (!out.empty()) out += ", ";
    out += t + "[";
    for (size_t i = 0; i < ps.size(); ++i) out += (i > 0 ? " " : "") + std::to_string(ps[i]);
    out += "]";
  }
  return out;
}

// Sets an event when the scope ends, however the coroutine leaves it.
struct setOnExit {
  Event ev;
  // Works on a copy of the event, so copies of an Event have to share one state: the waiters hold
  // other copies.
  ~setOnExit() { ev.Set(); }
};

// Matches through wrapped errors as well. An empty error is no rebalance.
bool isRebalance(const Error& err) { return err && vt::core::Is(err, kerr::RebalanceInProgress()); }

template <class R>
std::shared_ptr<R> respAs(const RequestResult& r) {
  // Gives null both for an absent response and for one of another type, so callers test r.err
  // first and then the pointer.
  return std::dynamic_pointer_cast<R>(r.resp);
}

Task<void> prerevokeStage(groupConsumer* g, std::shared_ptr<groupSession> s,
                          topicPartitionLists lost) {
  // Declared before the condition so that the event also fires when there is nothing to revoke.
  // assignStage waits for it without a context and would otherwise hang.
  setOnExit done{s->prerevokeDone};
  if (g->cooperative.load() && !lost.empty()) {
    std::optional<topicPartitionLists> revoking = std::move(lost);
    co_await g->revoke(revokeLastSession, std::move(revoking));
  }
}

Task<void> assignStage(groupConsumer* g, std::shared_ptr<groupSession> s,
                       topicPartitionLists added) {
  setOnExit done{s->assignDone};
  co_await vt::core::WaitEvent(s->prerevokeDone);
  // Leaving ends the wait: a member that is going away does not wait for polled records.
  Error gateErr = co_await g->c->gate->waitAndAddRebalance(g->member->ctx);
  // Runs even when the gate wait failed because the member is leaving, so the callback for gained
  // partitions still comes before the one that revokes them. Only a successful wait is paired with
  // unaddRebalance.
  co_await g->callAssigned(std::move(added));
  if (!gateErr) g->c->gate->unaddRebalance();
}

Task<void> revokeStage(groupConsumer* g, std::shared_ptr<groupSession> s) {
  setOnExit done{s->revokeDone};
  // Stored before any waiting. fetchOffsets reads the flag while holding the assignment lock, so a
  // finishing load either assigns before this revoke gets the lock, or sees the flag and assigns
  // nothing.
  s->revoking.store(true);
  co_await vt::core::WaitEvent(s->assignDone);
  // No lost list is known at this point. A cooperative revoke works it out from the topics that
  // are no longer wanted, and an eager one takes everything.
  co_await g->revoke(revokeThisSession, std::nullopt);
}

// A copy of m without the partitions of drop; topics left empty are dropped.
void removeFrom(topicPartitionLists& m, const topicPartitionLists& drop) {
  for (const auto& [t, ps] : drop) {
    auto it = m.find(t);
    if (it == m.end()) continue;
    const std::unordered_set<int32_t> gone(ps.begin(), ps.end());
    std::erase_if(it->second, [&](int32_t p) { return gone.count(p) != 0; });
    if (it->second.empty()) m.erase(it);
  }
}

Task<void> runCallback(PartitionsFn fn, Client* cl, topicPartitionLists ps) {
  Context ctx = cl->ctx;
  // The lambda owns copies of the function, context and partitions, since it runs off the
  // executor.
  auto call = [fn, cl, ctx, ps] { fn(ctx, cl, ps); };
  co_await vt::core::RunBlocking(std::move(call));
}

}  // namespace

groupConsumer::groupConsumer(consumer* cons, Client* client) : c(cons), cl(client) {
  // The member's context is a child of the client's. Cancelling it on leave ends the group's waits
  // alone, while closing the client ends them too.
  std::pair<Context, vt::core::CancelFunc> gctx = vt::core::WithCancel(cl->ctx);
  member = std::make_shared<groupMember>(cl, gctx.first, gctx.second);
  // With regular expressions the keys of topics are patterns rather than topic names, so nothing
  // is stored up front.
  if (cl->cfg.topics && !cl->cfg.regex) {
    std::vector<std::string> names;
    for (const auto& [t, re] : *cl->cfg.topics) names.push_back(t);
    if (!names.empty()) tps->storeTopics(names);
  }
}

void groupConsumer::wakeHeartbeat() {
  Event fired;
  {
    std::lock_guard lock(wakeMu);
    // Swaps in a fresh event under the lock and fires the old one after releasing it. The
    // heartbeat loop copies wake under the same hold in which it found nothing to do, so a change
    // made after that check fires exactly the event it is about to wait for, and no wakeup is
    // lost.
    fired = wake;
    wake = Event();
  }
  fired.Set();
}

void groupConsumer::rejoin(std::string why) {
  {
    std::lock_guard lock(wakeMu);
    // The first reason is kept until the heartbeat loop takes it or the next join clears it. Two
    // calls, "more topics" and then "new partitions", lead to one rejoin that reports "more
    // topics".
    if (!rejoinWhy) rejoinWhy = std::move(why);
  }
  wakeHeartbeat();
}

// ---- Partition callbacks ----

namespace {

// The debug line before a partition callback; the callbacks get the client's context, which is
// already done once the client closes.
void logEntering(Client* cl, std::string_view msg, const topicPartitionLists& ps) {
  if (cl->ctx.IsDone()) {
    cl->logKV(LogLevelDebug, msg, "with", assignedText(ps), "context_expired", true);
  } else {
    cl->logKV(LogLevelDebug, msg, "with", assignedText(ps));
  }
}

}  // namespace

Task<void> groupConsumer::callAssigned(topicPartitionLists ps) {
  logEntering(cl, "entering OnPartitionsAssigned", ps);
  if (cl->cfg.onAssigned) co_await runCallback(cl->cfg.onAssigned, cl, std::move(ps));
}

Task<void> groupConsumer::callRevoked(topicPartitionLists ps) {
  logEntering(cl, "entering OnPartitionsRevoked", ps);
  // The same condition under which loadCommittedOffsets takes onFetchedMu. Without one of those
  // two callbacks there is nothing to keep apart. The background context cannot be cancelled, so
  // the result of Acquire is dropped and the Release below is unconditional.
  const bool serial = cl->cfg.onFetched || cl->cfg.adjustOffsetsBeforeAssign;
  if (serial) (void)co_await member->onFetchedMu.Acquire(Context::Background(), 1);
  if (cl->cfg.onRevoked) {
    // A user callback replaces the default entirely, so committing is then up to that callback. A
    // transactional client without a callback gets neither.
    co_await runCallback(cl->cfg.onRevoked, cl, std::move(ps));
  } else if (!cl->cfg.txnID) {
    // The default hands the consumed positions back before the partitions move on.
    co_await member->defaultRevoke();
  }
  if (serial) member->onFetchedMu.Release(1);
}

Task<void> groupConsumer::callLost(topicPartitionLists ps) {
  logEntering(cl, "entering OnPartitionsLost", ps);
  if (cl->cfg.onLost) co_await runCallback(cl->cfg.onLost, cl, std::move(ps));
}

// ---- Starting: new topics and partitions ----

void groupConsumer::startManagingLocked() {
  // The caller holds member->mu. leave() sets dying and reads managing under the same lock, so
  // either the loop is not started or leave() knows that it has to wait for it.
  if (managing || dying) return;
  managing = true;
  cl->spawn(manage());
}

void groupConsumer::findNewAssignments() {
  std::shared_ptr<const topicsPartitionsData> topics = tps->load();
  reNews news;
  // Declared after news, so it is destroyed first and can still read it. The destructor logs on
  // each of the returns below.
  struct logOnExit {
    const reNews& news;
    Client* cl;
    ~logOnExit() {
      if (cl->cfg.regex) news.log(cl->cfg);
    }
  } logged{news, cl};
  // Holds the growth to add to using_, not totals. A topic counted with 3 partitions that now has
  // 5 gives 2, and a new topic with 4 gives 4.
  std::map<std::string, int32_t> toChange;
  int numNewTopics = 0;
  std::map<std::string, int32_t> used;
  {
    std::lock_guard lock(member->mu);
    // Copied so that the topic scan and the expression matching below run without the member's
    // lock.
    used = using_;
  }
  for (const auto& [t, parts] : *topics) {
    std::shared_ptr<const topicPartitionsData> data = parts->load();
    const int32_t n = data ? static_cast<int32_t>(data->partitions.size()) : 0;
    auto u = used.find(t);
    if (u != used.end()) {
      // Only growth counts. A topic that shrank from 3 to 2 gives -1 and is left as it is.
      if (n - u->second > 0) toChange[t] = n - u->second;
      continue;
    }
    bool want = true;
    if (cl->cfg.regex) {
      // The verdict is remembered per topic, so a topic is matched and reported once, until
      // forgetTopics erases the entry.
      auto seen = reSeen.find(t);
      if (seen != reSeen.end()) {
        want = seen->second;
      } else {
        want = matchConsumeRegex(cl->cfg, t, news);
        reSeen[t] = want;
      }
    }
    // A topic whose partitions are not loaded yet is passed over without being counted, so a later
    // call can still pick it up as new.
    if (!want || n == 0) continue;
    // Internal topics are left out only when an expression matched them. One that was named
    // outright is consumed.
    if (cl->cfg.regex && data->isInternal) continue;
    toChange[t] = n;
    ++numNewTopics;
  }
  bool externalRejoin = false;
  if (leader.load()) {
    std::shared_ptr<groupExternal> ext = loadExternal();
    // The exchange takes the flag and clears it in one step, so one reported change causes one
    // rejoin. Only the leader looks at it, because only the leader plans for topics it does not
    // consume itself.
    externalRejoin = ext && ext->rejoin.exchange(false);
  }
  if (toChange.empty() && !externalRejoin) return;

  std::lock_guard lock(member->mu);
  // Checked under the lock, since leave() may have run while the topics were scanned.
  if (dying) return;
  for (const auto& [t, n] : toChange) using_[t] += n;
  // The first topics start the loop. Its first join reads using_, which was updated just above, so
  // no rejoin is needed.
  if (!managing) {
    startManagingLocked();
    return;
  }
  // New topics change what this member subscribes to, so any member rejoins for them. New
  // partitions of known topics matter to the plan alone, so a member that is not the leader only
  // updates its counts.
  if (numNewTopics > 0) {
    rejoin("rejoining because there are more topics to consume, our interests have changed");
  } else if (leader.load() && !toChange.empty()) {
    rejoin("rejoining because we are the leader and noticed some topics have new partitions");
  } else if (leader.load() && externalRejoin) {
    rejoin(
        "leader detected that partitions on topics another member is consuming have changed, "
        "rejoining to trigger rebalance");
  }
}

void groupConsumer::forgetTopics(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(member->mu);
    for (const std::string& t : names) {
      // Dropping the topic from using_ takes it out of the next join, and a cooperative member
      // hands its partitions back at the end of the session. Dropping the remembered verdict lets
      // the expressions match it afresh if it returns.
      using_.erase(t);
      reSeen.erase(t);
    }
  }
  rejoin("rejoin from PurgeFetchTopics");
}

// ---- The management loop ----

Task<void> groupConsumer::manage() {
  // leaveTask waits for this event before it sends LeaveGroup, so it has to fire on every exit
  // from the loop.
  setOnExit done{manageDone};
  // Started under the group's lock: the work begins on a later turn.
  co_await vt::core::asio::post(co_await vt::core::asio::this_coro::executor,
                                vt::core::asio::use_awaitable);
  cl->logKV(LogLevelInfo, "beginning to manage the group lifecycle", "group", member->group);
  member->startAutocommit();

  std::string joinWhy = "beginning to manage the group lifecycle";
  int64_t consecutiveErrors = 0;
  for (;;) {
    if (joinWhy.empty()) joinWhy = "rejoining from normal rebalance";
    Error err = co_await joinAndSync(joinWhy);
    if (!err) {
      // The pair is the reason for the next join and the error that ended the session. A rebalance
      // is the normal end, so its error is cleared and the loop joins again without backing off.
      std::pair<std::string, Error> ended = co_await setupAssignedAndHeartbeat();
      joinWhy = ended.first;
      err = ended.second;
      if (isRebalance(err)) err = Error();
    }
    if (!err) {
      consecutiveErrors = 0;
      continue;
    }

    // The gate is held from here until the state is cleared, so the callbacks and the invalidation
    // happen as one rebalance as far as polling is concerned.
    Error gateErr = co_await c->gate->waitAndAddRebalance(member->ctx);
    // Read after the gate wait, which a leave can cut short. A member that is leaving still owns
    // its partitions and revokes them, with the chance to commit; after an error the partitions
    // are reported as lost instead.
    const bool canceled = member->ctx.IsDone();
    std::shared_ptr<const topicPartitionLists> now = loadNowAssigned();
    topicPartitionLists all = *now;
    if (canceled) {
      co_await callRevoked(std::move(all));
    } else {
      co_await callLost(std::move(all));
      cl->cfg.hooks.eachOf<HookGroupManageError>(
          [&](HookGroupManageError* h) { h->OnGroupManageError(err); });
      // Puts the error in front of whoever polls, since no call of the user's is waiting for the
      // result of this loop.
      c->addFakeReadyForDraining("", 0, ErrGroupSession::New(err),
                                 "notification of group management loop error");
    }
    // Comes after the callbacks, so the tracked positions were still there for a commit made in
    // them. Assignment and positions are cleared under one hold of the lock, which keeps a load
    // from seeding positions in between.
    co_await c->lockAssign();
    (void)co_await c->assignPartitions({}, assignHow::assignInvalidateAll, nullptr,
                                       "clearing assignment at end of group management session");
    {
      std::lock_guard lock(member->mu);
      member->uncommitted.reset();
    }
    c->unlockAssign();
    // The next join must claim nothing: joinGroupProtocols reports lastAssigned or eagerPrevious
    // as owned partitions. Emptying fetching also keeps partitions of the failed session from
    // being loaded again.
    storeNowAssigned({});
    lastAssigned.clear();
    eagerPrevious.clear();
    fetching.reset();
    leader.store(false);
    external.store(nullptr);
    if (!gateErr) c->gate->unaddRebalance();
    if (canceled) co_return;

    ++consecutiveErrors;
    const Duration backoff = cl->cfg.retryBackoff(consecutiveErrors);
    cl->logKV(LogLevelError, "join and sync loop errored", "group", member->group, "err", err,
              "consecutive_errors", consecutiveErrors, "backoff", backoff);
    // waitmeta may return before the backoff is over, so the rest is slept. With a backoff of 2s
    // and metadata after 500ms, left is 1.5s; if the wait used up all of it, there is no sleep.
    const TimePoint deadline = cl->clock->Now() + backoff;
    co_await cl->waitmeta(member->ctx, backoff, "waitmeta during join & sync error backoff");
    const Duration left = deadline - cl->clock->Now();
    if (left > Duration(0)) (void)co_await vt::core::Sleep(member->ctx, left, *cl->clock);
    if (member->ctx.IsDone()) co_return;
    joinWhy = "rejoining after we previously errored and backed off";
  }
}

// ---- Detached requests ----

namespace {

Task<void> runDetached(std::shared_ptr<detachedRequest> d, std::shared_ptr<kp::Request> req) {
  // Sent under the client's context, so a waiter that gives up does not cancel the request.
  d->result = co_await d->cl->Request(d->cl->ctx, std::move(req));
  // Fired only after result is written. wait() reads result only once this event is set, which is
  // what makes the unlocked field readable.
  d->ended.Set();
}

}  // namespace

std::shared_ptr<detachedRequest> detachedRequest::issue(Client* cl,
                                                        std::shared_ptr<kp::Request> req) {
  // Shared between the spawned task and the waiter, so a late answer still has somewhere to go
  // after the waiter has left.
  auto d = std::make_shared<detachedRequest>();
  d->cl = cl;
  cl->spawn(runDetached(d, std::move(req)));
  return d;
}

Task<RequestResult> detachedRequest::wait(Context waitCtx) const {
  Error waited = co_await vt::core::WaitEvent(ended, std::move(waitCtx));
  if (!waited) co_return result;
  RequestResult out;
  // Said as a request that the client's closing cut would say it.
  out.err = cl->ctx.IsDone() ? ErrClientClosed() : waited;
  co_return out;
}

Task<RequestResult> requestDetached(Client* cl, Context waitCtx, std::shared_ptr<kp::Request> req) {
  std::shared_ptr<detachedRequest> d = detachedRequest::issue(cl, std::move(req));
  co_return co_await d->wait(std::move(waitCtx));
}

// ---- Join and sync ----

namespace {

vt::core::Result<std::vector<kp::JoinGroupRequest::JoinGroupRequestProtocol>> joinGroupProtocols(
    groupConsumer& g) {
  std::vector<std::string> topics;
  {
    std::lock_guard lock(g.member->mu);
    for (const auto& [t, n] : g.using_) topics.push_back(t);
  }
  std::sort(topics.begin(), topics.end());
  // The partitions claimed as owned. An eager member has already emptied lastAssigned in its
  // revoke, so it reports the copy kept in eagerPrevious; a cooperative member still holds
  // lastAssigned.
  topicPartitionLists current = g.cooperative.load() ? g.lastAssigned : g.eagerPrevious;
  for (auto& [t, ps] : current) std::sort(ps.begin(), ps.end());
  const int32_t generation = g.member->memberGen.generation();
  std::vector<kp::JoinGroupRequest::JoinGroupRequestProtocol> out;
  // One entry per configured balancer, in configured order. A single balancer that fails to build
  // its metadata fails the whole join.
  for (const auto& b : g.cl->cfg.balancers) {
    vt::core::Result<std::string> meta = b->JoinGroupMetadata(topics, current, generation);
    if (!meta.ok()) return meta.error();
    kp::JoinGroupRequest::JoinGroupRequestProtocol p;
    p.Name = b->ProtocolName();
    p.Metadata = std::move(*meta);
    out.push_back(std::move(p));
  }
  return out;
}

// The partition counts of the topics the members consume: from the group's own topics, then
// the record of other members' topics, then a metadata request for what is still missing.
Task<vt::core::Result<TopicCounts>> countsFor(groupConsumer* g, std::set<std::string> topics) {
  TopicCounts counts;
  std::shared_ptr<const topicsPartitionsData> own = g->tps->load();
  bool needMeta = false;
  for (const std::string& t : topics) {
    auto it = own->find(t);
    if (it == own->end()) {
      // Only a topic absent from the group's own map calls for a lookup. One that is present
      // without loaded data counts as 0 partitions.
      needMeta = true;
      continue;
    }
    std::shared_ptr<const topicPartitionsData> data = it->second->load();
    counts[t] = data ? static_cast<int32_t>(data->partitions.size()) : 0;
  }
  if (needMeta) {
    if (std::shared_ptr<groupExternal> ext = g->loadExternal()) {
      if (std::shared_ptr<const std::map<std::string, int32_t>> m = ext->tps.load()) {
        // Assumes that the record fills the gaps, and is set back as soon as one topic is in
        // neither place. The own counts found above take precedence over the recorded ones.
        needMeta = false;
        for (const std::string& t : topics) {
          if (counts.count(t) != 0) continue;
          auto it = m->find(t);
          if (it == m->end()) {
            needMeta = true;
          } else {
            counts[t] = it->second;
          }
        }
      }
    }
  }
  if (!needMeta) co_return counts;

  g->cl->logKV(LogLevelInfo,
               "group members indicated interest in topics the leader is not assigned, fetching "
               "metadata for all group topics");
  std::vector<std::string> names(topics.begin(), topics.end());
  // Asks for all the group's topics, not just the missing ones, so the record stored below is
  // complete. A failed request fails the balance rather than planning with partial counts.
  fetchMetaResult meta = co_await g->cl->fetchMetadataForTopics(g->member->ctx, false, names);
  if (meta.err || !meta.resp) {
    co_return vt::core::Errorf("unable to fetch metadata for group topics: %w",
                               meta.err ? meta.err : Error("no metadata response"));
  }
  for (const auto& t : meta.resp->Topics) {
    if (!t.Name) {
      g->cl->logKV(LogLevelWarn, "metadata resp in balance for topic has nil topic, skipping...",
                   "err", kerr::ErrorForCode(t.ErrorCode));
      continue;
    }
    if (t.ErrorCode != 0) {
      g->cl->logKV(LogLevelWarn, "metadata resp in balance for topic has error, skipping...",
                   "topic", *t.Name, "err", kerr::ErrorForCode(t.ErrorCode));
      continue;
    }
    // Replaces a count taken from the group's own topics. A topic skipped above for an error keeps
    // its earlier count, or stays absent.
    counts[*t.Name] = static_cast<int32_t>(t.Partitions.size());
  }
  // Published as a new object, so a reader that loaded the earlier record keeps a consistent one.
  // joinAndSync drops it again when this member is not the leader.
  auto ext = std::make_shared<groupExternal>();
  ext->tps.store(std::make_shared<const std::map<std::string, int32_t>>(counts));
  g->external.store(ext);
  co_return counts;
}

Task<vt::core::Result<std::vector<SyncGroupRequestAssignment>>> balanceGroup(
    groupConsumer* g, std::string proto, std::vector<JoinGroupResponseMember> members,
    bool skipBalance) {
  g->cl->logKV(LogLevelInfo, "balancing group as leader");
  vt::core::Result<std::shared_ptr<const GroupBalancer>> b =
      findBalancer(g->cl->cfg.balancers, g->cl->log(), "balance group", proto);
  if (!b.ok()) co_return b.error();
  // Puts the members in a fixed order, so the plan does not depend on how the response listed
  // them.
  std::sort(members.begin(), members.end(), joinMemberLess);
  vt::core::Result<GroupBalancer::MemberBalancerResult> mb = (*b)->MemberBalancer(members);
  if (!mb.ok())
    co_return vt::core::Errorf("unable to create group member balancer: %w", mb.error());
  vt::core::Result<TopicCounts> counts = co_await countsFor(g, mb->topics);
  if (!counts.ok()) co_return counts.error();
  // The counter is a plain function and cannot await a metadata request, so the counts are
  // gathered beforehand. It ignores its argument because they were gathered for the topics of this
  // same balancer.
  TopicCounts known = std::move(*counts);
  GroupTopicCounter counter =
      [known](const std::set<std::string>&) -> vt::core::Result<TopicCounts> { return known; };
  co_return balanceGroupWith(**b, members, skipBalance, g->cl->log(), counter);
}

// What one JoinGroup answer leads to: restart asks for another join, err ends the attempt, and
// otherwise the sync follows. planned tells a leader that computed a plan, even an empty one, from
// a member that computed none.
struct joinResult {
  bool restart = false;
  std::string protocol;
  std::vector<SyncGroupRequestAssignment> plan;
  bool planned = false;
  Error err;
};

Task<joinResult> handleJoinResp(groupConsumer* g, std::shared_ptr<kp::JoinGroupResponse> resp) {
  joinResult out;
  const cfg& c = g->cl->cfg;
  const std::string& group = g->member->group;
  if (resp->ErrorCode == kMemberIDRequired) {
    // The coordinator hands out an id and expects a second join that carries it. The id is stored
    // here because the next round of joinAndSyncLocked reads it from memberGen.
    g->member->memberGen.storeMember(resp->MemberId);
    g->cl->logKV(LogLevelInfo, "join returned MemberIDRequired, rejoining with response's MemberID",
                 "group", group, "member_id", resp->MemberId);
    out.restart = true;
    co_return out;
  }
  if (resp->ErrorCode == kUnknownMemberID) {
    // The coordinator no longer knows the id. Sending it again would get the same answer, so it is
    // cleared and the next join asks as a new member.
    g->member->memberGen.storeMember("");
    g->cl->logKV(LogLevelInfo, "join returned UnknownMemberID, rejoining without a member id",
                 "group", group);
    out.restart = true;
    co_return out;
  }
  if (resp->ErrorCode != 0) {
    out.err = kerr::ErrorForCode(resp->ErrorCode);
    co_return out;
  }
  // The sync request, heartbeats and later joins all read the id and generation from memberGen, so
  // both are stored before anything else uses this answer.
  g->member->memberGen.store(resp->MemberId, resp->GenerationId);
  out.protocol = resp->ProtocolName.value_or("");
  for (const auto& b : c.balancers) {
    if (b->ProtocolName() != out.protocol) continue;
    if (!b->IsCooperative() && g->cooperative.load()) {
      g->cl->logKV(LogLevelWarn,
                   "downgrading from cooperative group to eager group, this is not supported per "
                   "KIP-429!");
    }
    // The mode follows the protocol the group settled on, not the configuration. It decides how
    // assignments are diffed, revoked and claimed, so it has to be set before the session starts.
    g->cooperative.store(b->IsCooperative());
    break;
  }
  const bool leader = resp->Leader == resp->MemberId;
  // A restarted static member gets a new member id, while older responses still name its former id
  // as leader. Those ids start with the instance id and a dash: for instance "a1", leader "a1-x"
  // and member "a1-y" differ, yet both belong to this instance. Versions above 8 can say
  // SkipAssignment instead.
  const bool leaderNoPlan = !leader && resp->GetVersion() <= 8 && c.instanceID &&
                            resp->Leader.rfind(*c.instanceID + "-", 0) == 0;
  const std::string instance = c.instanceID ? *c.instanceID : "<nil>";
  if (leader) {
    g->leader.store(true);
    g->cl->logKV(LogLevelInfo, "joined, balancing group", "group", group, "member_id",
                 resp->MemberId, "instance_id", instance, "generation", resp->GenerationId,
                 "balance_protocol", out.protocol, "leader", true);
    // Balances even when the response says to skip the assignment. That plan is not sent, but
    // joinAndSyncLocked compares it with what the sync returns.
    vt::core::Result<std::vector<SyncGroupRequestAssignment>> plan =
        co_await balanceGroup(g, out.protocol, resp->Members, resp->SkipAssignment);
    if (!plan.ok()) {
      out.err = plan.error();
    } else {
      out.plan = std::move(*plan);
      out.planned = true;
    }
  } else if (leaderNoPlan) {
    g->leader.store(true);
    g->cl->logKV(LogLevelInfo,
                 "joined as leader but unable to balance group due to KIP-345 limitations", "group",
                 group, "member_id", resp->MemberId, "instance_id", instance, "generation",
                 resp->GenerationId, "balance_protocol", out.protocol, "leader", true);
  } else {
    g->cl->logKV(LogLevelInfo, "joined", "group", group, "member_id", resp->MemberId, "instance_id",
                 instance, "generation", resp->GenerationId, "leader", false);
  }
  co_return out;
}

// The leader writes the assignment: a partition it lists twice, or a negative one, is left out,
// so that neither reaches the callbacks, the offset loads (a negative partition is looked up
// again every second and never found) nor the partitions the next join says it owns.
void dropUnusablePartitions(groupConsumer* g, TopicPartitionsMap& assigned) {
  for (auto& [t, ps] : assigned) {
    std::set<int32_t> seen;
    const size_t before = ps.size();
    // insert reports false for a partition already seen, so its first mention stays and the order
    // is kept: [2, -1, 0, 2] becomes [2, 0], with 2 reported as ignored.
    std::erase_if(ps, [&](int32_t p) { return p < 0 || !seen.insert(p).second; });
    if (ps.size() == before) continue;
    g->cl->logKV(LogLevelWarn,
                 "sync assignment repeats partitions or has negative ones, ignoring them", "group",
                 g->member->group, "topic", t, "ignored", static_cast<int64_t>(before - ps.size()));
  }
}

// Turns a sync answer into the current assignment. It is stored only after the balancer was found
// and the bytes parsed, so a failed sync leaves the stored assignment untouched. A rebalance code
// goes back as an error, which the caller turns into another join.
Error handleSyncResp(groupConsumer* g, const std::string& protocol,
                     const kp::SyncGroupResponse& resp) {
  if (resp.ErrorCode != 0) return kerr::ErrorForCode(resp.ErrorCode);
  vt::core::Result<std::shared_ptr<const GroupBalancer>> b =
      findBalancer(g->cl->cfg.balancers, g->cl->log(), "sync assignment", protocol);
  if (!b.ok()) return b.error();
  vt::core::Result<TopicPartitionsMap> assigned = (*b)->ParseSyncAssignment(resp.Assignment.view());
  if (!assigned.ok()) {
    g->cl->logKV(LogLevelError, "sync assignment parse failed", "group", g->member->group, "err",
                 assigned.error());
    return assigned.error();
  }
  dropUnusablePartitions(g, *assigned);
  g->cl->logKV(LogLevelInfo, "synced", "group", g->member->group, "assigned",
               assignedText(*assigned));
  g->storeNowAssigned(std::move(*assigned));
  return Error();
}

// Join and sync run detached under the group's context: leaving (and closing) never waits for
// a coordinator that holds a join back or cannot be reached.
Task<RequestResult> onClient(groupConsumer* g, std::shared_ptr<kp::Request> req) {
  return requestDetached(g->cl, g->member->ctx, std::move(req));
}

Task<Error> joinAndSyncLocked(groupConsumer* g, std::string joinWhy) {
  const cfg& c = g->cl->cfg;
  const std::string& group = g->member->group;
  g->cl->logKV(LogLevelInfo, "joining group", "group", group);
  // Leadership belongs to one generation, so it is given up before joining and set again only by a
  // response that names this member.
  g->leader.store(false);
  // The join now starting makes the leader plan anew, so a change noted earlier needs no rejoin of
  // its own.
  if (std::shared_ptr<groupExternal> ext = g->loadExternal()) ext->rejoin.store(false);
  for (;;) {
    {
      std::lock_guard lock(g->wakeMu);
      // Cleared before the topics are read from using_. A change recorded before this point is
      // part of this join, and one that comes later leaves its reason in place, so the new session
      // ends early and joins again.
      g->rejoinWhy.reset();
    }
    vt::core::Result<std::vector<kp::JoinGroupRequest::JoinGroupRequestProtocol>> protocols =
        joinGroupProtocols(*g);
    if (!protocols.ok()) co_return protocols.error();
    auto join = std::make_shared<kp::JoinGroupRequest>();
    join->GroupId = group;
    join->SessionTimeoutMs = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(c.sessionTimeout).count());
    join->RebalanceTimeoutMs = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(c.rebalanceTimeout).count());
    join->ProtocolType = c.protocol;
    join->MemberId = g->member->memberGen.memberID();
    join->GroupInstanceId = c.instanceID;
    join->Protocols = std::move(*protocols);
    if (!joinWhy.empty()) join->Reason = joinWhy;
    RequestResult jr = co_await onClient(g, join);
    if (jr.err) co_return jr.err;
    std::shared_ptr<kp::JoinGroupResponse> jresp = respAs<kp::JoinGroupResponse>(jr);
    if (!jresp) co_return Error("JoinGroup answered with a response of another kind");
    joinResult joined = co_await handleJoinResp(g, jresp);
    if (joined.restart) continue;
    if (joined.err) {
      g->cl->logKV(LogLevelWarn, "join group failed", "group", group, "err", joined.err);
      co_return joined.err;
    }

    // Id and generation are loaded as one value, so the sync cannot mix two memberships.
    const groupMemberGenT gen = g->member->memberGen.load();
    auto sync = std::make_shared<kp::SyncGroupRequest>();
    sync->GroupId = group;
    sync->GenerationId = gen.generation;
    sync->MemberId = gen.memberID;
    sync->GroupInstanceId = c.instanceID;
    sync->ProtocolType = c.protocol;
    sync->ProtocolName = joined.protocol;
    // A member that did not balance has an empty plan here. When told to skip, the leader
    // withholds its plan because the coordinator keeps the existing one.
    if (!jresp->SkipAssignment) sync->Assignments = joined.plan;
    g->cl->logKV(LogLevelInfo, "syncing", "group", group, "protocol_type", c.protocol, "protocol",
                 joined.protocol);
    RequestResult sr = co_await onClient(g, sync);
    if (sr.err) co_return sr.err;
    std::shared_ptr<kp::SyncGroupResponse> sresp = respAs<kp::SyncGroupResponse>(sr);
    if (!sresp) co_return Error("SyncGroup answered with a response of another kind");
    Error err = handleSyncResp(g, joined.protocol, *sresp);
    // Another rebalance began between join and sync. The join is repeated right here, with commits
    // still blocked and without the error path and backoff of the manage loop.
    if (isRebalance(err)) {
      g->cl->logKV(LogLevelInfo, "sync failed with RebalanceInProgress, rejoining", "group", group);
      continue;
    }
    if (err) {
      g->cl->logKV(LogLevelWarn, "sync group failed", "group", group, "err", err);
      co_return err;
    }
    // The plan computed above shows what the group would get now. If this member's share differs
    // from the one it was handed, the kept plan is out of date. The reason set by rejoin()
    // outlives this function, so the coming heartbeat loop takes it in one of its first rounds.
    if (joined.planned && jresp->SkipAssignment) {
      for (const auto& a : joined.plan) {
        if (a.MemberId != gen.memberID) continue;
        if (a.Assignment.view() != sresp->Assignment.view()) {
          g->rejoin(
              "instance group leader restarted and was reassigned old plan, our topic interests "
              "changed and we must rejoin to force a rebalance");
        }
        break;
      }
    }
    co_return Error();
  }
}

}  // namespace

Task<Error> groupConsumer::joinAndSync(std::string joinWhy) {
  // Leaving ends the wait for a commit to finish, as it ends every other wait of the loop.
  Error locked = co_await member->noCommitDuringJoinAndSync.Lock(member->ctx);
  // The lock was not obtained, so the function returns before the Unlock below.
  if (locked) co_return locked;
  cl->logKV(LogLevelDebug, "blocking commits from join&sync");
  // The many early returns of join and sync sit in a function of their own, so success and failure
  // both come back here and the lock is released in one place.
  Error err = co_await joinAndSyncLocked(this, std::move(joinWhy));
  if (!leader.load()) external.store(nullptr);
  cl->logKV(LogLevelDebug, "unblocking commits from join&sync");
  member->noCommitDuringJoinAndSync.Unlock();
  co_return err;
}

// ---- A session ----

namespace {

// What the new assignment added and took away; an eager member starts from nothing.
std::pair<topicPartitionLists, topicPartitionLists> diffAssigned(groupConsumer& g) {
  topicPartitionLists now = *g.loadNowAssigned();
  // Eager members gave everything up at the end of the last session, so the whole assignment is
  // new and nothing is lost.
  if (!g.cooperative.load()) return {now, {}};
  topicPartitionLists added;
  topicPartitionLists lost;
  // With t[0 1 2] before and t[1 2 3], u[0] now, this loop yields added t[3] and lost t[0], and
  // the loop after it adds u[0]. A topic missing from the new assignment is lost as a whole.
  for (const auto& [t, last] : g.lastAssigned) {
    auto it = now.find(t);
    if (it == now.end()) {
      lost[t] = last;
      continue;
    }
    // The leader writes the assignment, and a few megabytes of it list a million partitions:
    // each side is looked up in a set of the other, not searched.
    const std::unordered_set<int32_t> had(last.begin(), last.end());
    const std::unordered_set<int32_t> has(it->second.begin(), it->second.end());
    for (int32_t p : it->second) {
      if (had.count(p) == 0) added[t].push_back(p);
    }
    for (int32_t p : last) {
      if (has.count(p) == 0) lost[t].push_back(p);
    }
  }
  for (const auto& [t, ps] : now) {
    if (g.lastAssigned.count(t) == 0) added[t] = ps;
  }
  return {added, lost};
}

// Partitions whose load an earlier session cut short are loaded again with the new ones.
topicPartitionLists adjustCooperativeFetchOffsets(groupConsumer& g,
                                                  const topicPartitionLists& added,
                                                  const topicPartitionLists& lost) {
  // Partitions still waiting for their offsets are dropped if they were lost meanwhile, then the
  // new ones join them. Pending t[4 5] with lost t[4] and added t[6] gives t[5 6].
  if (g.fetching) {
    removeFrom(*g.fetching, lost);
  } else {
    g.fetching.emplace();
  }
  for (const auto& [t, ps] : added) {
    std::vector<int32_t>& have = (*g.fetching)[t];
    std::unordered_set<int32_t> had(have.begin(), have.end());
    for (int32_t p : ps) {
      if (had.insert(p).second) have.push_back(p);
    }
  }
  // The indexing above creates an entry even for an empty list. Such entries go, so that the
  // caller's empty check tells truly whether there is something to load.
  std::erase_if(*g.fetching, [](const auto& e) { return e.second.empty(); });
  // Returns a copy. g.fetching itself stays filled until fetchOffsets succeeds, which is how an
  // interrupted load is remembered for the next session.
  return *g.fetching;
}

Task<void> runHeartbeat(groupConsumer* g, std::shared_ptr<groupSession> s,
                        std::shared_ptr<std::pair<std::string, Error>> out, Event done,
                        vt::core::CancelFunc cancelLoad) {
  g->cl->logKV(LogLevelInfo, "beginning heartbeat loop", "group", g->member->group);
  *out = co_await g->heartbeat(s);
  // With the heartbeat loop over, the session is ending. Cancelling lets a load that is still
  // waiting return, so setupAssignedAndHeartbeat is not held up by fetchDone.
  cancelLoad();
  done.Set();
}

Task<void> runFetchOffsets(groupConsumer* g, std::shared_ptr<groupSession> s, Context ctx,
                           topicPartitionLists added, Event done) {
  Error err = co_await g->fetchOffsets(ctx, std::move(added), s);
  {
    std::lock_guard lock(g->wakeMu);
    // The error and the closed flag change under one lock and before the wakeup, so the heartbeat
    // loop sees them together.
    s->fetchErr = err;
    s->fetchClosed = true;
  }
  g->wakeHeartbeat();
  done.Set();
}

}  // namespace

// Runs one session and returns why it ended. The heartbeat loop runs next to the callbacks and the
// offset load, so slow user code does not keep the member from heartbeating. Both the loop and the
// load are awaited before returning, so neither reaches into the next session.
Task<std::pair<std::string, Error>> groupConsumer::setupAssignedAndHeartbeat() {
  auto s = std::make_shared<groupSession>();
  // Taken before lastAssigned is overwritten below, since the diff compares the new assignment
  // with it.
  std::pair<topicPartitionLists, topicPartitionLists> diff = diffAssigned(*this);
  topicPartitionLists added = diff.first;
  topicPartitionLists lost = diff.second;
  lastAssigned = *loadNowAssigned();
  // Until the eager revoke at the end of this session, the member holds what it was given.
  eagerPrevious.clear();
  cl->logKV(LogLevelInfo, "new group session begun", "group", member->group, "added",
            assignedText(added), "lost", assignedText(lost));

  cl->spawn(prerevokeStage(this, s, lost));

  std::pair<Context, vt::core::CancelFunc> loadCtx = vt::core::WithCancel(member->ctx);
  auto hbOut = std::make_shared<std::pair<std::string, Error>>();
  Event hbDone;
  cl->spawn(runHeartbeat(this, s, hbOut, hbDone, loadCtx.second));

  Event fetchDone;
  cl->spawn(assignStage(this, s, added));
  // The assign stage already got its own copy, so the callback names only partitions that are
  // really new, while the load also covers those left over from an interrupted session.
  if (cooperative.load()) added = adjustCooperativeFetchOffsets(*this, added, lost);
  // Offsets are loaded only after the assigned callback has returned, so no partition starts being
  // consumed before the user has heard of it.
  co_await vt::core::WaitEvent(s->assignDone);
  if (!added.empty()) {
    cl->spawn(runFetchOffsets(this, s, loadCtx.first, std::move(added), fetchDone));
  } else {
    {
      std::lock_guard lock(wakeMu);
      // Without partitions no load is spawned, so its end is recorded here. fetchDone must be set
      // as well, because it is awaited below.
      s->fetchClosed = true;
    }
    wakeHeartbeat();
    fetchDone.Set();
  }
  co_await vt::core::WaitEvent(hbDone);
  co_await vt::core::WaitEvent(fetchDone);
  loadCtx.second();
  co_return *hbOut;
}

Task<Error> groupConsumer::fetchOffsets(Context ctx, topicPartitionLists added,
                                        std::shared_ptr<groupSession> s) {
  vt::core::Result<PartitionOffsets> offsets =
      co_await member->loadCommittedOffsets(ctx, std::move(added), tps);
  if (!offsets.ok()) co_return offsets.error();
  co_await c->lockAssign();
  // A revoke that began meanwhile owns the assignment now: what it takes away stays away.
  if (s && s->revoking.load()) {
    c->unlockAssign();
    co_return Error();
  }
  Error err = co_await c->assignPartitions(*offsets, assignHow::assignWithoutInvalidating, tps,
                                           "newly fetched offsets for group " + member->group);
  {
    std::lock_guard lock(member->mu);
    // Seeded before the assignment lock is released, so a revoke cannot slip in between and leave
    // tracked positions for partitions it has already taken away.
    member->seedUncommittedLocked(*offsets);
  }
  c->unlockAssign();
  if (err) co_return err;
  // Reached only when the offsets are assigned. On the error returns above, the list stays for the
  // next attempt.
  fetching.reset();
  co_return Error();
}

Task<Error> groupConsumer::heartbeatNow() {
  cl->logKV(LogLevelDebug, "heartbeating", "group", member->group);
  const groupMemberGenT gen = member->memberGen.load();
  auto req = std::make_shared<kp::HeartbeatRequest>();
  req->GroupId = member->group;
  req->GenerationId = gen.generation;
  req->MemberId = gen.memberID;
  req->GroupInstanceId = cl->cfg.instanceID;
  // Detached: a member that leaves while a heartbeat is on its way stops waiting for it without
  // cutting it, so its commit and LeaveGroup find the coordinator's connection whole.
  RequestResult r = co_await requestDetached(cl, member->ctx, req);
  Error err = r.err;
  if (!err) {
    std::shared_ptr<kp::HeartbeatResponse> resp = respAs<kp::HeartbeatResponse>(r);
    err = resp ? kerr::ErrorForCode(resp->ErrorCode)
               : Error("Heartbeat answered with a response of another kind");
  }
  cl->logKV(LogLevelDebug, "heartbeat complete", "group", member->group, "err", err);
  co_return err;
}

namespace {

Task<void> tickHeartbeats(groupConsumer* g, std::shared_ptr<groupSession> s,
                          std::shared_ptr<vt::xsync::Ticker> ticker, Context ctx) {
  for (;;) {
    // Returns an error once the loop's context is cancelled, which is how heartbeat() stops this
    // task.
    Error err = co_await ticker->Wait(ctx);
    if (err) break;
    {
      std::lock_guard lock(g->wakeMu);
      ++s->ticks;
    }
    g->wakeHeartbeat();
  }
  ticker->Stop();
}

// A cooperative member heartbeats once soon after joining, to learn early of a rebalance that
// its rejoin started.
Task<void> cooperativeCheck(groupConsumer* g, std::shared_ptr<groupSession> s, Context ctx) {
  Error err = co_await vt::core::Sleep(ctx, std::chrono::milliseconds(500), *g->cl->clock);
  if (err) co_return;
  {
    std::lock_guard lock(g->wakeMu);
    // Counts as an ordinary tick, so it goes through the same path and merges with a regular one
    // that is due at the same time.
    ++s->ticks;
  }
  g->wakeHeartbeat();
}

Task<void> waitmetaThen(groupConsumer* g, Event done) {
  // Bounded by the session timeout, because the heartbeat loop does not end after a rebalance
  // until this has finished.
  co_await g->cl->waitmeta(g->member->ctx, g->cl->cfg.sessionTimeout,
                           "waitmeta after heartbeat error");
  done.Set();
}

}  // namespace

// Handles one signal per round until the session ends. After a rebalance it keeps heartbeating
// while the revoke and a metadata refresh run as tasks of their own, and ends when both are done.
// Any other error ends it at once if no revoke has started.
Task<std::pair<std::string, Error>> groupConsumer::heartbeat(std::shared_ptr<groupSession> s) {
  std::pair<Context, vt::core::CancelFunc> loop = vt::core::WithCancel(cl->ctx);
  cl->spawn(tickHeartbeats(this, s, vt::xsync::Ticker::Start(*cl->clock, cl->cfg.heartbeatInterval),
                           loop.first));
  if (cooperative.load()) cl->spawn(cooperativeCheck(this, s, loop.first));

  // A finished context and a closed load stay that way. Each is therefore reported once and then
  // no longer watched; otherwise its branch would be taken in every round and the later ones would
  // starve.
  bool watchCtx = true;
  bool watchFetch = true;
  bool revokeStarted = false;
  bool didRevoke = false;
  bool metaStarted = false;
  bool didMetadone = false;
  Event metadone;
  vt::core::Registration onRevoked;
  vt::core::Registration onMetadone;
  std::string rejoinReason;
  Error lastErr;
  std::pair<std::string, Error> out;
  for (;;) {
    Error err;
    bool got = false;
    bool beat = false;
    bool forced = false;
    std::shared_ptr<std::function<void(Error)>> forcedBeat;
    Event ev;
    {
      std::lock_guard lock(wakeMu);
      if (watchCtx && member->ctx.IsDone()) {
        err = member->ctx.Err();
        watchCtx = false;
        got = true;
      } else if (revokeStarted && !didRevoke && s->revokeDone.IsSet()) {
        didRevoke = true;
        got = true;
      } else if (metaStarted && !didMetadone && metadone.IsSet()) {
        didMetadone = true;
        got = true;
      } else if (watchFetch && s->fetchClosed) {
        err = s->fetchErr;
        watchFetch = false;
        got = true;
      } else if (rejoinWhy) {
        rejoinReason = *rejoinWhy;
        rejoinWhy.reset();
        // A local wish to rejoin is treated as if the coordinator had announced a rebalance, so it
        // revokes and rejoins along the same path.
        err = kerr::RebalanceInProgress();
        forced = true;
        got = true;
      } else if (!heartbeatForceCh.empty()) {
        // Taken one at a time, ahead of ticks. Each caller gets the result of a heartbeat sent
        // after it asked.
        forcedBeat = std::move(heartbeatForceCh.front());
        heartbeatForceCh.pop_front();
        beat = true;
        got = true;
      } else if (s->ticks > 0) {
        s->ticks = 0;
        beat = true;
        got = true;
      } else {
        // Copied under the same lock as the checks above, so a signal arriving from now on fires
        // this very event.
        ev = wake;
      }
    }
    if (!got) {
      // Once the leave has been noted, waiting on the member's finished context would return at
      // once and make the loop spin.
      Context waitCtx = watchCtx ? member->ctx : Context::Background();
      (void)co_await vt::xsync::AwaitEvent(ev, waitCtx);
      continue;
    }
    if (forced) {
      cl->logKV(LogLevelInfo, "forced rejoin quitting heartbeat loop", "why", rejoinReason);
    }
    if (beat) err = co_await heartbeatNow();
    if (forcedBeat) (*forcedBeat)(err);
    // Tested before the error check, because the round that sees the second of the two finish has
    // no error of its own. lastErr is the latest error: a rebalance followed by an unrelated
    // failure reaches the manage loop as that failure, with its backoff.
    if (didMetadone && didRevoke) {
      out = {rejoinReason, lastErr};
      break;
    }
    if (!err) continue;
    if (!lastErr) {
      cl->logKV(LogLevelInfo, "heartbeat errored", "group", member->group, "err", err);
    } else {
      cl->logKV(LogLevelInfo, "heartbeat errored again while waiting for user revoke to finish",
                "group", member->group, "err", err);
    }
    if (!revokeStarted) {
      // The member can no longer count on owning its partitions, so no revoke stage is run. The
      // manage loop clears up instead.
      if (!isRebalance(err)) {
        out = {"", err};
        break;
      }
      revokeStarted = true;
      // Spawned rather than awaited, so a long user callback does not stop the heartbeats that
      // keep the membership alive.
      cl->spawn(revokeStage(this, s));
      onRevoked = s->revokeDone.OnSet([this] { wakeHeartbeat(); });
    }
    if (!metaStarted) {
      metaStarted = true;
      // Refreshes the topics while the revoke runs, so the next join is based on recent metadata.
      cl->spawn(waitmetaThen(this, metadone));
      onMetadone = metadone.OnSet([this] { wakeHeartbeat(); });
    }
    lastErr = err;
  }
  loop.second();
  co_return out;
}

Task<Error> groupConsumer::forceHeartbeat(Context ctx) {
  struct outcome {
    Event done;
    Error err;
  };
  // Shared with the callback, because the loop may answer after this caller has given up and its
  // frame is gone.
  auto out = std::make_shared<outcome>();
  // Held by pointer because std::function objects cannot be compared with each other, while the
  // erase below has to find exactly this request.
  auto give = std::make_shared<std::function<void(Error)>>([out](Error err) {
    out->err = std::move(err);
    out->done.Set();
  });
  {
    std::lock_guard lock(wakeMu);
    heartbeatForceCh.push_back(give);
  }
  wakeHeartbeat();
  Error waited = co_await vt::xsync::AwaitEvent(out->done, ctx);
  if (!waited) co_return out->err;
  // Given up: a request no loop took yet is withdrawn, so that no heartbeat is sent for it.
  std::lock_guard lock(wakeMu);
  // Removes nothing if the loop has already taken the request. That heartbeat still goes out, and
  // its result lands in the shared outcome unread.
  std::erase(heartbeatForceCh, give);
  co_return waited;
}

// ---- Revoking ----

Task<void> groupConsumer::revoke(int8_t stage, std::optional<topicPartitionLists> lost) {
  // Fails only for the sake of leaving, and the revoke goes on regardless. The result merely
  // decides whether unaddRebalance is due at the end.
  Error gateErr = co_await c->gate->waitAndAddRebalance(member->ctx);
  if (!cooperative.load()) {
    // The assignment is invalidated before the callback, so the positions committed there are not
    // overtaken by records from the old assignment.
    co_await c->lockAssign();
    (void)co_await c->assignPartitions({}, assignHow::assignInvalidateAll, nullptr,
                                       "revoking all assignments because we are not cooperative");
    c->unlockAssign();
    std::shared_ptr<const topicPartitionLists> now = loadNowAssigned();
    cl->logKV(LogLevelInfo, "eager consumer revoking prior assigned partitions", "group",
              member->group, "revoking", assignedText(*now));
    // Saved before the current assignment is emptied below. The next join reports it, which lets a
    // balancer give the same partitions back.
    eagerPrevious = *now;
    topicPartitionLists all = *now;
    co_await callRevoked(std::move(all));
    storeNowAssigned({});
    lastAssigned.clear();
    {
      std::lock_guard lock(member->mu);
      // Reset after callRevoked, since the default revoke commits from the tracked positions.
      member->uncommitted.reset();
    }
    if (!gateErr) c->gate->unaddRebalance();
    co_return;
  }

  if (stage == revokeThisSession) {
    topicPartitionLists now = *loadNowAssigned();
    {
      std::lock_guard lock(member->mu);
      for (auto it = now.begin(); it != now.end();) {
        // A cooperative member keeps its partitions across the rebalance, except for topics
        // dropped from using_. Holding a[0], b[1] with only a still wanted, b[1] moves to lost and
        // a[0] stays stored as the current assignment.
        if (using_.count(it->first) != 0) {
          ++it;
          continue;
        }
        if (!lost) lost.emplace();
        std::vector<int32_t>& l = (*lost)[it->first];
        l.insert(l.end(), it->second.begin(), it->second.end());
        // Revoked here, the topic is neither claimed in the next join nor revoked again when the
        // next assignment lacks it.
        lastAssigned.erase(it->first);
        it = now.erase(it);
      }
    }
    storeNowAssigned(std::move(now));
  }
  const bool anyLost = lost && !lost->empty();
  if (anyLost) {
    PartitionOffsets drop;
    for (const auto& tp : *lost) {
      for (int32_t p : tp.second) drop[tp.first][p] = Offset{};
    }
    co_await c->lockAssign();
    (void)co_await c->assignPartitions(std::move(drop), assignHow::assignInvalidateMatching, tps,
                                       "revoking assignments from cooperative consuming");
    c->unlockAssign();
  }
  // At the end of a session the callback runs even with an empty list, which gives it, or the
  // default revoke, a chance to commit before the rejoin. After a new assignment it runs only if
  // something was lost.
  if (anyLost || stage == revokeThisSession) {
    if (anyLost) {
      cl->logKV(LogLevelInfo, "cooperative consumer calling onRevoke", "group", member->group,
                "lost", assignedText(*lost), "stage", static_cast<int>(stage));
    } else {
      cl->logKV(LogLevelInfo,
                "cooperative consumer calling onRevoke at the end of a session even though no "
                "partitions were lost",
                "group", member->group);
    }
    topicPartitionLists revoked;
    if (lost) revoked = *lost;
    co_await callRevoked(std::move(revoked));
  }
  if (anyLost) {
    // Also after the callback, and only for the lost partitions: the others stay assigned and
    // their progress must survive the rebalance.
    std::lock_guard lock(member->mu);
    if (member->uncommitted) {
      for (const auto& tp : *lost) {
        auto it = member->uncommitted->find(tp.first);
        if (it == member->uncommitted->end()) continue;
        for (int32_t p : tp.second) it->second.erase(p);
        if (it->second.empty()) member->uncommitted->erase(it);
      }
      if (member->uncommitted->empty()) member->uncommitted.reset();
    }
  }
  if (anyLost && stage == revokeLastSession) {
    // Another member can be given these partitions only in a further rebalance, now that they are
    // free. At the end of a session no request is needed, because a join follows.
    rejoin("cooperative rejoin after revoking what we lost from a rebalance");
  }
  if (!gateErr) c->gate->unaddRebalance();
}

// ---- Regular-expression news ----

void reNews::add(const std::string& re, const std::string& match) { added[re].push_back(match); }

void reNews::skip(const std::string& topic) { skipped.push_back(topic); }

void reNews::log(const cfg& c) const {
  if (added.empty() && skipped.empty()) return;
  // Levels grow with verbosity, so a logger below info gets nothing, and the sorting and joining
  // below are spared.
  if (!c.logger || c.logger->Level() < LogLevelInfo) return;
  std::string addedText;
  for (const auto& [re, matches] : added) {
    // Sorted as a copy, since the method is const. With matches b and a for the expression "x",
    // the text reads "x[a b]".
    std::vector<std::string> sorted = matches;
    std::sort(sorted.begin(), sorted.end());
    if (!addedText.empty()) addedText += " ";
    addedText += re + "[";
    for (size_t i = 0; i < sorted.size(); ++i) addedText += (i > 0 ? " " : "") + sorted[i];
    addedText += "]";
  }
  std::vector<std::string> skippedSorted = skipped;
  std::sort(skippedSorted.begin(), skippedSorted.end());
  c.logger->Log(
      LogLevelInfo, "consumer regular expressions evaluated on new topics",
      KeyVals{"added", std::move(addedText), "evaluated_and_skipped", std::move(skippedSorted)});
}

bool matchConsumeRegex(const cfg& c, const std::string& topic, reNews& news) {
  if (c.topics) {
    for (const auto& [text, re] : *c.topics) {
      // A partial match is enough, so an unanchored "log" also takes "catalog". The first
      // expression that matches wins and is the one reported. An entry without a compiled
      // expression is passed over.
      if (re && re2::RE2::PartialMatch(topic, *re)) {
        news.add(text, topic);
        return true;
      }
    }
  }
  news.skip(topic);
  return false;
}

// ---- Leaving ----

void groupConsumer::leave(Context ctx) {
  bool wasDead = false;
  bool wasManaging = false;
  {
    std::lock_guard lock(member->mu);
    // Read before dying is set, so only the first call sees false and goes on to send the request.
    // All of it happens under member->mu, which findNewAssignments holds when it decides whether
    // to start the loop.
    wasDead = dying;
    dying = true;
    wasManaging = managing;
    member->cancel();
  }
  cl->spawn(leaveTask(std::move(ctx), wasDead, wasManaging));
}

Task<void> groupConsumer::leaveTask(Context ctx, bool wasDead, bool wasManaging) {
  // The loop's last revoke, with any commit in it, has to finish while the member is still in the
  // group. A repeated call waits here too, then returns without sending anything.
  if (wasManaging) co_await vt::core::WaitEvent(manageDone);
  if (wasDead) co_return;
  // Set up only in the first call, after the loop has ended. It fires on each return below, so a
  // waiter is released even when no request is sent.
  setOnExit closed{left};
  // A static member stays registered on purpose: if the same instance comes back within the
  // session timeout, it can resume without a rebalance.
  if (cl->cfg.instanceID) co_return;
  // Read only after the loop has ended, as a join still in progress could have replaced the id.
  const std::string memberID = member->memberGen.memberID();
  // A member that never joined has no membership to end.
  if (!wasManaging || memberID.empty()) co_return;
  cl->logKV(LogLevelInfo, "leaving group", "group", member->group, "member_id", memberID);
  auto req = std::make_shared<kp::LeaveGroupRequest>();
  req->GroupId = member->group;
  // Older versions of the request carry a single member id and newer ones a list, so both are
  // filled in.
  req->MemberId = memberID;
  kp::LeaveGroupRequest::MemberIdentity m;
  m.MemberId = memberID;
  m.Reason = "client leaving group per normal operation";
  req->Members.push_back(std::move(m));
  RequestResult r = co_await cl->Request(ctx, req);
  if (r.err) {
    // Written before the scope ends and fires left. LeaveGroupContext reads it only after that
    // event.
    leaveErr = r.err;
  } else if (std::shared_ptr<kp::LeaveGroupResponse> resp = respAs<kp::LeaveGroupResponse>(r)) {
    leaveErr = kerr::ErrorForCode(resp->ErrorCode);
  }
}

namespace {

// The group's context ends first, so that a management task waiting behind polled records
// (BlockRebalanceOnPoll) revokes and ends, and closing never waits for a poll's hold.
Task<void> leaveGroup(consumer* c, Context ctx) {
  c->g->leave(ctx);
  // Waits on the client's context, because leave() has just cancelled the member's and a wait on
  // that one would give up at once.
  Error gateErr = co_await c->gate->waitAndAddRebalance(c->client()->ctx);
  if (gateErr) co_return;
  co_await c->lockAssign();
  (void)co_await c->assignPartitions({}, assignHow::assignInvalidateAll, nullptr,
                                     "invalidating all assignments in LeaveGroup");
  c->unlockAssign();
  c->gate->unaddRebalance();
}

}  // namespace

Task<Error> consumer::LeaveGroupContext(std::optional<Context> ctx) {
  // Without a group there is nothing to leave, which counts as success.
  if (!g) co_return Error();
  const bool immediate = !ctx;
  Context leaveCtx;
  if (ctx) {
    leaveCtx = *ctx;
  } else {
    std::pair<Context, vt::core::CancelFunc> done = vt::core::WithCancel(Context::Background());
    done.second();
    leaveCtx = done.first;
  }
  // Without a context the call returns at once, and the LeaveGroup request still goes out, on
  // the client's context (a cancelled one would never send it).
  cl_->spawn(leaveGroup(this, immediate ? cl_->ctx : leaveCtx));
  Error err = co_await vt::xsync::AwaitEvent(g->left, leaveCtx);
  if (!err) co_return g->leaveErr;
  // When no context was given, the wait ended on the context cancelled above, which is no failure.
  // A caller's own context reports why it ended, while the leave carries on in its task.
  co_return immediate ? Error() : err;
}

Task<Error> Client::LeaveGroupContext(std::optional<Context> ctx) {
  return consumer->LeaveGroupContext(std::move(ctx));
}

// Passes the client's own context, so this call waits until the leave has finished or the client
// closes, and drops the result.
Task<void> Client::LeaveGroup() { (void)co_await consumer->LeaveGroupContext(ctx); }

void Client::ForceRebalance() {
  // Only records the reason and wakes the heartbeat loop; the revoke and the new join happen
  // there, after this call has returned.
  if (consumer->g) consumer->g->rejoin("rejoin from ForceRebalance");
}

}  // namespace zolvane::zir
