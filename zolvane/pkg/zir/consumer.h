#pragma once

// The consuming half of a client as far as the core needs it: the topic maps of a group or a
// direct consumer, the cursors of partitions and the per-broker fetch sources they belong to,
// the consumer session that cursor moves stop and restart, offset loads, and the error-only
// fetches that metadata load errors inject. Fetching, polling and group membership belong to the
// consumer itself; here a source counts the fetch loops asked of it.

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kafkaproto/message.h"
#include "pkg/core/event.h"
#include "pkg/core/timefmt.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/semaphore.h"
#include "zolvane/pkg/zir/fetch_decode.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/offset_loader.h"
#include "zolvane/pkg/zir/records.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {

class source;

// What a live fetch session's broker is known to track: for each topic and partition the
// (fetch offset, current leader epoch) last sent, the ID under which each topic was first
// sent, and whether one of those IDs is all zero.
struct fetchSessionBook {
  std::map<std::string, std::map<int32_t, std::pair<int64_t, int32_t>>> used;
  std::map<std::string, kafkaproto::Uuid> t2id;
  bool disableIDs = false;
};

// The fetch position of one consuming partition.
struct cursor {
  std::string topic;
  kafkaproto::Uuid topicID{};  // all zero when unknown
  int32_t partition = 0;
  bool keepControl = false;
  int cursorsIdx = -1;  // position in the source's list; -1 while in none
  std::shared_ptr<zir::source> source;
  std::atomic<bool> useState{false};  // may be included in a fetch
  topicPartitionData tpd;
  int64_t offset = -1;
  int32_t lastConsumedEpoch = -1;
  vt::core::WallTime lastConsumedTime{};  // zero until something was consumed
  int64_t hwm = 0;
  std::atomic<int32_t> unknownIDFails{0};  // UNKNOWN_TOPIC_ID answers in a row
  // Written by the fetch loop of the cursor's source: an item at badOffset that cannot be
  // decoded ended badRepeats fetches in a row, and the partition is not fetched again before
  // badRetryAt (the client clock's time since its epoch, in nanoseconds; 0 for no wait).
  std::atomic<int64_t> badOffset{-1};
  std::atomic<int32_t> badRepeats{0};
  std::atomic<int64_t> badRetryAt{0};

  void use() { useState.store(false); }
  // Usable again; wakes its source.
  void allowUsable();
  // Usable again without waking its source (see allowUsableTogether).
  void markUsable() { useState.store(true); }
  // A new position: nothing consumed at it yet, no high watermark known.
  void setOffset(int64_t at, int32_t epoch) {
    offset = at;
    lastConsumedEpoch = epoch;
    lastConsumedTime = {};
    hwm = 0;
  }
};

// A cursor's position as one request took it, with the leader epoch it was sent with.
struct cursorOffsetNext {
  cursorOffset pos;
  std::shared_ptr<zir::cursor> from;
  int32_t currentLeaderEpoch = -1;
};

// A partition whose fetch stopped on an item it cannot decode, at that item's first offset.
struct badItem {
  std::shared_ptr<zir::cursor> from;
  int64_t offset = -1;
  vt::core::Error err;
};

// Marks the cursor in use and takes its position.
cursorOffsetNext useCursor(const std::shared_ptr<cursor>& c);

// Makes every cursor usable first and wakes their sources after, so that a fetch started for
// one of them already names the others.
void allowUsableTogether(const std::vector<std::shared_ptr<cursor>>& cursors);

// Positions by topic and partition.
using usedOffsets = std::map<std::string, std::map<int32_t, cursorOffsetNext>>;

class consumerSession;
class fetchPermit;
class fetchRequest;

// The one fetch a source holds until a poll takes it.
struct bufferedFetch {
  Fetch fetch;
  usedOffsets used;  // the positions of the request that produced fetch, keeping cursors in use
  // The session's permission the fetch was made under, given back when the fetch is taken or
  // dropped; none for a fetch buffered outside a fetch loop.
  std::shared_ptr<consumerSession> session;
  std::shared_ptr<fetchPermit> permit;
};

// Folds start requests for one background loop: at most one loop runs, and a request made while
// it runs makes it pass once more.
class workLoop {
 public:
  // True when the caller must start the loop.
  bool maybeBegin();
  // After a pass: whether the loop goes on. It goes on when asked again during the pass, or when
  // the pass did work (again); otherwise it ends.
  bool maybeFinish(bool again);
  // The loop ends whatever was asked.
  void hardFinish();
  bool running() const;

 private:
  enum state { stateUnstarted, stateWorking, stateContinueWorking };
  mutable std::mutex mu_;
  state state_ = stateUnstarted;
};

// The consumer's per-broker fetch source.
class source : public std::enable_shared_from_this<source> {
 public:
  source(Client* cl, int32_t nodeID);
  ~source();
  Client* const cl;
  const int32_t nodeID;
  // The broker's incremental fetch session: epoch 0 asks for a new one, -1 means none.
  struct fetchSession {
    int32_t id = 0;  // 0: no fetch session
    int32_t epoch = 0;
    bool killed = false;
    std::shared_ptr<fetchSessionBook> book = std::make_shared<fetchSessionBook>();

    // After an answer naming session id: the epoch to send next, starting again at 1 for a new
    // ID and wrapping from the largest int32 to 1. Nothing once killed.
    void bumpEpoch(int32_t newID);
    // The next request is a full one asking for a new session; the ID stays. Nothing once
    // killed.
    void reset();
    // Sessions are never used again: every request is full, with epoch -1; the ID stays.
    void kill();
  };
  fetchSession session;

  void addCursor(const std::shared_ptr<cursor>& c);
  void removeCursor(const std::shared_ptr<cursor>& c);
  // Starts the fetch loop unless one runs; cheap, never blocks.
  void maybeConsume();
  // Failed fetches in a row; owned by the running fetch loop.
  int consecutiveFailures() const { return consecutiveFailures_.load(); }
  // Ends an open fetch session when the client closes: kills it and sends the broker a fetch
  // without partitions under its ID at epoch -1, waiting for the answer or ctx.
  Task<void> killSessionOnClose(Context ctx);
  std::vector<std::shared_ptr<cursor>> cursorsSnapshot();
  int64_t consumes() const { return consumeRequests_.load(); }

  // Holds f, fetched with the positions used, until a poll takes it, and tells the consumer.
  // The positions' cursors stay in use until then. A source holds one fetch at a time.
  void bufferFetch(Fetch f, usedOffsets used, std::shared_ptr<consumerSession> session = nullptr,
                   std::shared_ptr<fetchPermit> permit = nullptr);
  bool hasBuffered();
  // Takes the whole buffered fetch, leaving out paused topics and partitions (their positions
  // stay, so they are fetched again after resuming) and advancing every other position.
  Fetch takeBuffered(const pausedTopics* paused);
  struct takenN {
    Fetch fetch;
    int64_t taken = 0;
    bool drained = false;  // nothing is left buffered
  };
  // Takes at most n records in the buffered fetch's order; a partly taken partition keeps its
  // cursor in use, positioned after the last record returned.
  takenN takeNBuffered(const pausedTopics* paused, int64_t n);
  // Drops the buffered fetch unconsumed; its cursors fetch again from where they were.
  void discardBuffered();

 private:
  Fetch takeBufferedFn(bool polled, const std::function<void(usedOffsets&)>& fn);
  std::mutex bufferedMu_;
  std::unique_ptr<bufferedFetch> buffered_;
  std::mutex cursorsMu_;
  std::vector<std::shared_ptr<cursor>> cursors_;
  size_t cursorsStart_ = 0;
  std::atomic<int64_t> consumeRequests_{0};

  // The fetch loop (source.cc).
  Task<void> loopFetch();
  // One fetch under the granted permit; whether a response arrived.
  Task<bool> fetch(std::shared_ptr<consumerSession> s, std::shared_ptr<fetchPermit> permit);
  // The request of the usable cursors; *wakeAt becomes the earliest end of the back-off of a
  // cursor left out for a bad item (unchanged when none was).
  std::shared_ptr<fetchRequest> createReq(std::optional<vt::core::TimePoint>* wakeAt = nullptr);
  // Backs off the partitions of the response that stopped on items they cannot decode.
  void backOffBadItems(const std::vector<badItem>& bad, const usedOffsets& used);
  // Wakes the fetch loop at `at` unless an earlier wake is set.
  void wakeFetchAt(std::shared_ptr<consumerSession> s, vt::core::TimePoint at);
  Task<void> wakeLater(std::shared_ptr<source> self, Context ctx, vt::core::TimePoint due,
                       int64_t at);
  std::atomic<int64_t> wakeAt_{0};  // the pending wake, as badRetryAt; 0 for none
  // Released while nothing is buffered; under bufferedMu_.
  vt::core::Event releasedSem();
  workLoop fetchState_;
  std::atomic<int> consecutiveFailures_{0};
  vt::core::Event sem_;  // under bufferedMu_
};

// A partition a broker named a preferred read replica for: the cursor moves to that replica's
// source, from the position it had.
struct cursorOffsetPreferred {
  cursorOffsetNext cursorOffset;
  int32_t preferredReplica = -1;
  void move() const;
};
using cursorPreferreds = std::vector<cursorOffsetPreferred>;
// "a{0=>2, 1=>3}, b{4=>1}": topics by name, entries by partition and replica.
std::string String(const cursorPreferreds& moves);

class consumer;

// A fetch permission a source asked its session for. The session grants it in request order
// while fewer than its limit of granted fetches are outstanding; the holder gives it back when the
// granted fetch is over (its buffered data taken or dropped, or nothing buffered).
class fetchPermit {
 public:
  // Fires once the permission is granted.
  vt::core::Event granted;
  bool isGranted() const { return grantedState_.load(); }

 private:
  friend class consumerSession;
  std::atomic<bool> grantedState_{false};
  bool finished_ = false;  // under the session's fetchMu_
};

// One period of fetching: every fetch loop and offset load of the period runs under its context,
// counts itself in as a worker, and ends when the context is cancelled. The consumer replaces the
// session whenever an assignment change takes something away or repositions it.
class consumerSession {
 public:
  // An inactive session: nothing is consumed while it is current (see noConsumerSession).
  consumerSession() = default;
  consumerSession(consumer* c, Context parent, std::shared_ptr<topicsPartitions> tps,
                  int64_t allowedFetches);
  ~consumerSession();
  consumerSession(const consumerSession&) = delete;
  consumerSession& operator=(const consumerSession&) = delete;

  consumer* const c = nullptr;
  Context ctx;  // cancelled when the session stops
  vt::core::CancelFunc cancel;
  const std::shared_ptr<topicsPartitions> tps;
  const int64_t allowedFetches = 0;  // 0: unbounded

  // The shared inactive session.
  static const std::shared_ptr<consumerSession>& none();
  bool isNone() const { return c == nullptr; }

  // Count a task working in the session in and out; nothing for the inactive session.
  void incWorker();
  void decWorker();
  int64_t workers() const;
  // Waits until no task works in the session.
  Task<void> waitNoWorkers();

  // Asks for a fetch permission; the caller awaits `granted` (or its context) and then either
  // finishes the permission when the fetch is over or withdraws it when it gave up waiting.
  std::shared_ptr<fetchPermit> desireFetch();
  // The granted fetch is over, or (not yet granted) the request is withdrawn. Idempotent.
  void finishFetch(const std::shared_ptr<fetchPermit>& p);
  int64_t activeFetches() const;
  // Permissions asked for and not yet granted.
  int64_t waitingFetches() const;

  // Wakes offset loads that wait for a metadata update.
  void doOnMetadataUpdate();

  // Offset loads of the session (used by offset loading).
  std::mutex listOrEpochMu;
  listOrEpochLoads listOrEpochLoadsWaiting;  // waiting, for example for metadata
  // Set while a load waits for a metadata update: one pending wake-up absorbs the next.
  std::shared_ptr<vt::xsync::Channel<char>> listOrEpochMetaCh;
  listOrEpochLoads listOrEpochLoadsLoading;  // in flight

 private:
  mutable std::mutex workersMu_;
  int64_t workers_ = 0;
  vt::core::Event workersZero_;  // replaced by a fresh one whenever the count leaves 0

  mutable std::mutex fetchMu_;
  std::deque<std::shared_ptr<fetchPermit>> wantFetch_;
  int64_t activeFetches_ = 0;
};

// Partition counts of topics that other members of the group consume.
struct groupExternal {
  std::atomic<std::shared_ptr<const std::map<std::string, int32_t>>> tps;
  std::atomic<bool> rejoin{false};
  void fn(const std::function<void(const std::map<std::string, int32_t>&)>& f);
  void updateLatest(const std::map<std::string, std::shared_ptr<metadataTopic>>& latest);
};

class groupMember;  // group.h
class consumer;
struct groupSession;  // group_manage.cc

using topicPartitionLists = std::map<std::string, std::vector<int32_t>>;

// The group side of the consumer: it joins and syncs, runs one session after another (assigning
// what the sync gave, heartbeating, revoking at the end), and leaves. The management task starts
// once the group first has topics to consume and runs until the group's context ends.
//
// Lock order: the consumer's assignment lock before member->mu before wakeMu.
class groupConsumer {
 public:
  groupConsumer(consumer* c, Client* cl);

  consumer* const c;
  Client* const cl;
  std::shared_ptr<topicsPartitions> tps = std::make_shared<topicsPartitions>();
  // The member's identity, tracked positions and commits; its mu also guards using_, managing
  // and dying.
  std::shared_ptr<groupMember> member;
  std::atomic<std::shared_ptr<groupExternal>> external;
  std::shared_ptr<groupExternal> loadExternal() { return external.load(); }

  std::atomic<bool> cooperative{false};
  std::atomic<bool> leader{false};
  std::map<std::string, bool> reSeen;     // under the consumer's assignment lock
  std::map<std::string, int32_t> using_;  // under member->mu
  bool managing = false;                  // under member->mu
  bool dying = false;                     // under member->mu
  vt::core::Event manageDone;
  vt::core::Event left;
  vt::core::Error leaveErr;  // readable once left is set

  // The assignment of the previous session; touched by the management task and its stages.
  topicPartitionLists lastAssigned;
  // An eager member gives everything back at the end of a session, so lastAssigned is empty when
  // it joins again: this keeps what it gave back, which its join metadata reports to a sticky
  // leader as the partitions it held. Empty from the start of a session until its eager revoke;
  // touched like lastAssigned.
  topicPartitionLists eagerPrevious;
  // Cooperative: partitions whose committed offsets are still to be loaded.
  std::optional<topicPartitionLists> fetching;
  // The assignment of the last sync, in the order it was stored (the order the callbacks and the
  // next join see); and the same partitions sorted, for lookups.
  std::shared_ptr<const topicPartitionLists> loadNowAssigned() const {
    std::shared_ptr<const nowAssignedT> n = nowAssigned_.load();
    return std::shared_ptr<const topicPartitionLists>(n, &n->lists);
  }
  std::shared_ptr<const topicPartitionLists> loadNowAssignedSorted() const {
    std::shared_ptr<const nowAssignedT> n = nowAssigned_.load();
    return std::shared_ptr<const topicPartitionLists>(n, &n->sorted);
  }
  void storeNowAssigned(topicPartitionLists m) {
    auto n = std::make_shared<nowAssignedT>();
    n->sorted = m;
    for (auto& [t, ps] : n->sorted) std::sort(ps.begin(), ps.end());
    n->lists = std::move(m);
    nowAssigned_.store(std::move(n));
  }

  // Queues a rejoin reason without waiting; a reason already queued wins.
  void rejoin(std::string why);
  // Starts the management task unless it runs or the group is being left; under member->mu.
  void startManagingLocked();
  // After a metadata update, under the consumer's assignment lock: raises using_ and starts
  // managing, or asks for a rejoin, when topics or partitions were added.
  void findNewAssignments();
  // After a purge, under the consumer's assignment lock: the topics leave using_ and reSeen, and
  // the member rejoins without them.
  void forgetTopics(const std::vector<std::string>& names);
  // Starts leaving: the group's context ends, the management task revokes and ends, and a
  // member without an instance ID sends LeaveGroup; left is set afterwards.
  void leave(Context ctx);
  // The three partition callbacks as the group calls them: on the blocking pool, with a copy of
  // the partitions; the revoke default commits synchronously unless autocommit is disabled.
  Task<void> callAssigned(topicPartitionLists ps);
  Task<void> callRevoked(topicPartitionLists ps);
  Task<void> callLost(topicPartitionLists ps);
  // Pokes the running heartbeat loop (wakeMu).
  void wakeHeartbeat();

  // The management loop and its steps (group_manage.cc).
  Task<void> manage();
  Task<vt::core::Error> joinAndSync(std::string joinWhy);
  Task<std::pair<std::string, vt::core::Error>> setupAssignedAndHeartbeat();
  Task<std::pair<std::string, vt::core::Error>> heartbeat(std::shared_ptr<groupSession> s);
  Task<void> revoke(int8_t stage, std::optional<topicPartitionLists> lost);
  // Loads the committed offsets of added and assigns them, unless s began revoking meanwhile.
  Task<vt::core::Error> fetchOffsets(Context ctx, topicPartitionLists added,
                                     std::shared_ptr<groupSession> s);
  Task<vt::core::Error> heartbeatNow();
  Task<void> leaveTask(Context ctx, bool wasDead, bool wasManaging);

  // Has the running heartbeat loop heartbeat at once and returns that heartbeat's error. Asked
  // while no session heartbeats, it waits for the next session's loop, or until ctx ends.
  Task<vt::core::Error> forceHeartbeat(Context ctx);

  std::mutex wakeMu;
  std::optional<std::string> rejoinWhy;  // under wakeMu
  vt::core::Event wake;                  // under wakeMu; replaced when fired
  // Each taken by the heartbeat loop, which heartbeats and hands it the outcome; under wakeMu.
  std::deque<std::shared_ptr<std::function<void(vt::core::Error)>>> heartbeatForceCh;
  // Group offsets were added to the current transaction; read and cleared when it ends.
  std::atomic<bool> offsetsAddedToTxn{false};

 private:
  struct nowAssignedT {
    topicPartitionLists lists;
    topicPartitionLists sorted;
  };
  std::atomic<std::shared_ptr<const nowAssignedT>> nowAssigned_{
      std::make_shared<const nowAssignedT>()};
};

// What one look at new topics found with the consumer's regular expressions: the topics each
// expression matched first, and the topics none matched. Logged once, at the end of the look.
struct reNews {
  std::map<std::string, std::vector<std::string>> added;
  std::vector<std::string> skipped;
  void add(const std::string& re, const std::string& match);
  void skip(const std::string& topic);
  // Nothing when nothing was evaluated.
  void log(const cfg& c) const;
};
// Whether one of the configured expressions matches topic; the outcome is recorded in news.
bool matchConsumeRegex(const cfg& c, const std::string& topic, reNews& news);

// Topic to partition numbers.
using mtmps = std::map<std::string, std::set<int32_t>>;

// Consuming without a group: whole topics (or topics matching expressions) from the reset
// offset, and explicit partitions from explicit offsets. Changed only under the consumer lock.
class directConsumer {
 public:
  explicit directConsumer(const cfg& c);
  std::shared_ptr<topicsPartitions> tps = std::make_shared<topicsPartitions>();
  mtmps using_;                        // partitions already assigned
  mtmps m;                             // wanted explicitly; an empty set wants every partition
  PartitionOffsets ps;                 // explicit start offsets
  std::map<std::string, bool> reSeen;  // with expressions: whether a topic's name matched

  // The wanted partitions not yet assigned, which become assigned; nothing when none is new.
  std::optional<PartitionOffsets> findNewAssignments();

 private:
  bool wantsWhole(const std::string& topic, reNews& news);
  const cfg& cfg_;
};

// Keeps group rebalances away from records the caller polled but has not yet processed. A poll
// that returns records holds the gate until allowRebalance; a rebalance waits for every hold to
// be given back, and polls starting meanwhile wait behind it. Disabled, every call does nothing.
// Waits end early with the context's error (the client's, so that closing never hangs).
class rebalanceGate {
 public:
  explicit rebalanceGate(bool enabled) : enabled_(enabled) {}
  // Waits while a rebalance waits or runs, then adds one poll's hold.
  Task<vt::core::Error> waitAndAddPoller(Context ctx);
  void unaddPoller();
  // Gives back every poll's hold at once.
  void allowRebalance();
  // Adds one rebalance at once, so that new polls wait, then waits until no poll holds the
  // gate. When ctx ends first the rebalance is taken back and ctx's error returned.
  Task<vt::core::Error> waitAndAddRebalance(Context ctx);
  void unaddRebalance();
  uint32_t polls() const;
  uint32_t rebalances() const;

 private:
  // Under mu_: the event every current waiter waits on, replaced by a fresh one; setting it
  // after releasing mu_ wakes them.
  vt::core::Event nextLocked();
  const bool enabled_;
  mutable std::mutex mu_;
  uint64_t state_ = 0;  // low half: polls holding the gate; high half: rebalances
  vt::core::Event changed_;
};

// An error-only fetch queued for the next poll.
struct fakeFetch {
  std::string topic;
  int32_t partition = -1;
  vt::core::Error err;
  std::string why;
};

// How an assignment change treats what is assigned already.
enum class assignHow : int8_t {
  assignWithoutInvalidating = 0,
  assignInvalidateAll = 1,
  assignInvalidateMatching = 2,
  assignPurgeMatching = 3,
  assignSetMatching = 4,
};
// The mode's text for logs; empty for an unknown value.
std::string_view String(assignHow how);
// "orders[0{-2 e-1 ce0} 1{15 e-1 ce0}], audit[3{-1 e-1 ce0}]"
std::string fmtAssignment(const PartitionOffsets& assignments);

// Cursors positioned by an assignment or a completed offset load and not taken away since.
using usedCursors = std::set<std::shared_ptr<cursor>>;

class consumer {
 public:
  void init(Client* cl);
  Client* client() const { return cl_; }

  std::atomic<bool> kill{false};
  std::unique_ptr<groupConsumer> g;
  std::unique_ptr<directConsumer> d;
  std::mutex mu;
  // Cursors positioned by an assignment or an offset load and not taken away since; under mu.
  usedCursors usingCursors;

  Task<void> purgeTopics(std::vector<std::string> names);
  // Without a group, no error at once.
  Task<vt::core::Error> LeaveGroupContext(std::optional<Context> ctx);
  // Releases every poll's hold on the rebalance gate.
  void allowRebalance() { gate->allowRebalance(); }
  std::unique_ptr<rebalanceGate> gate = std::make_unique<rebalanceGate>(false);
  // The one operation that changes what is consumed. The caller holds the assignment lock
  // (lockAssign); without it the call is an invariant violation and returns its error.
  Task<vt::core::Error> assignPartitions(PartitionOffsets assignments, assignHow how,
                                         std::shared_ptr<topicsPartitions> tps, std::string why);
  // Serialises assignment changes; held across their waits (for the workers of a stopped
  // session). Never taken while mu is held.
  Task<void> lockAssign() { co_await assignLock_.Acquire(Context::Background(), 1); }
  void unlockAssign() { assignLock_.Release(1); }
  // Takes the assignment lock and drops every assignment.
  Task<void> assignInvalidateAll(std::string why);
  // Called after every successful metadata update; never blocks.
  void doOnMetadataUpdate();
  // Completed runs of the metadata step (tests).
  int64_t metadataRuns() const { return metadataRuns_.load(); }
  void addFakeReadyForDraining(const std::string& topic, int32_t partition, vt::core::Error err,
                               const std::string& why);

  // Sessions. stopSession takes the session-change lock and keeps it until the startNewSession
  // that must follow; guardSessionChange takes it until unguardSessionChange.
  struct stoppedSession {
    listOrEpochLoads loads;  // the stopped session's pending loads
    std::shared_ptr<topicsPartitions> tps;
  };
  Task<stoppedSession> stopSession();
  // The new session has one worker counted in, which the caller gives back.
  std::shared_ptr<consumerSession> startNewSession(std::shared_ptr<topicsPartitions> tps);
  Task<std::shared_ptr<consumerSession>> guardSessionChange(std::shared_ptr<topicsPartitions> tps);
  void unguardSessionChange(const std::shared_ptr<consumerSession>& s);
  // The inactive session when tps is none or holds no topics.
  std::shared_ptr<consumerSession> newConsumerSession(std::shared_ptr<topicsPartitions> tps);

  // Called by a source right after it buffered a fetch.
  void addSourceReadyForDraining(std::shared_ptr<source> s);
  // Hands out what the ready sources buffered, in the order they became ready, at most
  // maxRecords records when positive, then every waiting error fetch regardless of the limit.
  Task<Fetches> drain(int64_t maxRecords);
  // Drains; with a context and nothing to hand out, waits for a ready source or error fetch,
  // the context (its error fetch) or the client's closing (the client-closed error fetch).
  // Without a context it never waits.
  Task<Fetches> pollRecords(std::optional<Context> ctx, int maxPollRecords);
  // Records buffered by sources and not yet polled or dropped, and their key, value and header
  // bytes.
  std::atomic<int64_t> bufferedRecords{0};
  std::atomic<int64_t> bufferedBytes{0};
  int64_t sessionStops() const { return sessionStops_.load(); }
  // Never null: the inactive session when nothing is consumed.
  std::shared_ptr<consumerSession> currentSession() const;
  // The side's topic map, or null when the client does not consume.
  std::shared_ptr<topicsPartitions> sideTopics() const;

  // The paused set: read with one atomic load, never changed once published.
  std::shared_ptr<const pausedTopics> loadPaused() const { return paused_.load(); }
  // A private copy of the paused set.
  pausedTopics clonePaused() const { return clone(*loadPaused()); }
  // Copies the paused set, changes the copy and publishes it, serialised with other changes;
  // returns what was published.
  std::shared_ptr<const pausedTopics> changePaused(const std::function<void(pausedTopics&)>& fn);

 private:
  std::mutex pausedMu_;  // serialises changes of paused_; never held with mu
  std::atomic<std::shared_ptr<const pausedTopics>> paused_{std::make_shared<const pausedTopics>()};
  Client* cl_ = nullptr;
  vt::xsync::LocalSemaphore sessionChange_{1};
  std::atomic<std::shared_ptr<consumerSession>> session_;
  std::atomic<int64_t> sessionStops_{0};
  // Wakes waiting polls; under sourcesReadyMu_, set after releasing it.
  vt::core::Event nextReadyLocked();
  std::mutex sourcesReadyMu_;  // guards the ready sources, the error fetches and readyChanged_
  std::deque<std::shared_ptr<source>> sourcesReady_;
  std::vector<fakeFetch> fakes_;
  vt::core::Event readyChanged_;
  Task<void> runMetadataUpdates();
  vt::xsync::LocalSemaphore assignLock_{1};
  workLoop outstandingMetadataUpdates_;
  std::atomic<int64_t> metadataRuns_{0};
};

}  // namespace zolvane::zir
