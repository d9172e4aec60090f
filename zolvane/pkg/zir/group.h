#pragma once

// The group member's own record: its identity (member ID and generation), the positions it
// tracks per assigned partition (what polling handed out, what counts as done, what the
// coordinator accepted) and the commits built from them. One OffsetCommit per group is in flight
// at a time: a new commit cancels the one in flight (whose caller hears of it at once) and waits
// for its request to end, so the coordinator sees commits, and answers are applied, in the
// order they were issued. No commit runs while a join and sync holds
// noCommitDuringJoinAndSync; a synchronous commit excludes every other manual commit; autocommit
// stands aside while a manual commit is in flight.
//
// Lock order: noCommitDuringJoinAndSync (shared) before syncCommitMu before mu; the consumer's
// mutex before mu.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/xsync/rwmutex.h"
#include "pkg/xsync/semaphore.h"
#include "pkg/xsync/ticker.h"
#include "zolvane/pkg/zir/config.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/records.h"

namespace kafkaproto {
class OffsetCommitRequest;
class OffsetCommitResponse;
}  // namespace kafkaproto

namespace zolvane::zir {
class topicsPartitions;
}

namespace zolvane::zir {

// A request of the group issued on the client's context in a task of its own, so that whoever
// waits for it can stop waiting (the member leaving, a newer commit, a caller's deadline)
// without cutting it. A request cut after it was written kills its connection, and whatever is
// queued behind it on that connection (the leaving member's commit and LeaveGroup among them)
// fails and waits out a retry back-off. A request given up on goes on until it is answered or
// the client closes; its answer is dropped.
struct detachedRequest {
  static std::shared_ptr<detachedRequest> issue(Client* cl,
                                                std::shared_ptr<kafkaproto::Request> req);
  // The answer; waitCtx's error when it ends first (ErrClientClosed once the client has closed).
  Task<RequestResult> wait(Context waitCtx) const;

  Client* cl = nullptr;
  RequestResult result;  // once ended is set
  vt::core::Event ended;
};

// Issues req detached and waits for it until waitCtx ends.
Task<RequestResult> requestDetached(Client* cl, Context waitCtx,
                                    std::shared_ptr<kafkaproto::Request> req);

// The three positions of one tracked partition.
struct uncommit {
  EpochOffset dirty;      // after the last record polling handed out
  EpochOffset head;       // what autocommit and marked commits commit
  EpochOffset committed;  // what the coordinator last accepted, or what was loaded or set
};
using uncommittedMap = std::map<std::string, std::map<int32_t, uncommit>>;

// A member ID with the generation it was given in; replaced as a whole, so a reader never sees
// the ID of one join with the generation of another.
struct groupMemberGenT {
  std::string memberID;
  int32_t generation = -1;
};
class groupMemberGen {
 public:
  groupMemberGenT load() const;
  std::string memberID() const { return load().memberID; }
  int32_t generation() const { return load().generation; }
  void store(std::string memberID, int32_t generation);
  // Keeps the stored generation (-1 when none).
  void storeMember(std::string memberID);

 private:
  std::atomic<std::shared_ptr<const groupMemberGenT>> v_;
};

// How polled positions become committable.
enum class autocommitMode { dflt, greedy, disabled, marks };

// Where a commit's completion callback runs. A user's runs on the blocking pool: user code never
// runs on executor threads. The client's own (they record an outcome, log it, release a lock and
// set an event) run on the thread that completed the commit: whoever waits for them may hold a
// blocking-pool thread itself (a revoke callback committing synchronously), and with every pool
// thread so held a callback queued there would never run.
enum class callbackOn { blockingPool, completingThread };

class groupMember : public std::enable_shared_from_this<groupMember> {
 public:
  // ctx is the group's context, a child of the client's; cancel ends it.
  groupMember(Client* cl, Context ctx, vt::core::CancelFunc cancel);

  Client* const cl;
  const std::string group;
  const autocommitMode mode;
  const Context ctx;
  const vt::core::CancelFunc cancel;
  // The configured commit callback, or defaultCommitCallback; and where it runs.
  CommitCallbackFn commitCallback;
  callbackOn commitCallbackOn = callbackOn::completingThread;

  groupMemberGen memberGen;
  vt::xsync::RWMutex syncCommitMu;
  vt::xsync::RWMutex noCommitDuringJoinAndSync;

  std::mutex mu;  // guards what follows
  std::optional<uncommittedMap> uncommitted;
  vt::core::CancelFunc commitCancel;
  std::optional<vt::core::Event> commitDone;
  bool blockAuto = false;

  // ---- Tracked positions (group_offsets.cc) ----

  // Records what polling handed out; called under the consumer's mutex with the fetches taken
  // from the sources.
  void updateUncommitted(const Fetches& fetches);
  // The previous poll counts as processed: in the default mode every head moves to dirty.
  void undirtyUncommitted();
  // Applies a commit answer; sorts the topics and partitions of both in place.
  void updateCommitted(kafkaproto::OffsetCommitRequest& req,
                       kafkaproto::OffsetCommitResponse& resp);
  // head false: every committed position; head and dirty: polled positions not yet committed;
  // head alone: head positions not yet committed. Absent when nothing is taken. Under mu.
  std::optional<EpochOffsets> getUncommittedLocked(bool head, bool dirty);
  std::optional<EpochOffsets> getUncommitted(bool dirty);
  // Sets every position of the given partitions of topics in the group's set; returns the
  // partitions that moved, to be reassigned, or absent.
  std::optional<PartitionOffsets> getSetAssigns(const EpochOffsets& setOffsets,
                                                const std::set<std::string>& groupTopics);
  // Raises head to each position it is below (marks mode), for the partitions the member tracks
  // or holds; before it has joined, for any.
  void markOffsets(const EpochOffsets& positions);

  // ---- Committed offsets (group_fetch_offsets.cc) ----

  // Where the added partitions start: what the group committed (an OffsetFetch through the
  // coordinator; UNSTABLE_OFFSET_COMMIT is asked again every second while ctx lasts), the reset
  // offset where nothing is committed, leaving out topics outside tps, after the offsets-fetched
  // and offsets-adjusting callbacks. Any other error, and a callback's, is returned as it is.
  Task<vt::core::Result<PartitionOffsets>> loadCommittedOffsets(
      Context ctx, std::map<std::string, std::vector<int32_t>> added,
      std::shared_ptr<topicsPartitions> tps);
  // Sets all three positions of every partition given an exact offset; under mu. Start, end,
  // committed and timestamp positions seed nothing, so they cannot hold back marked commits.
  void seedUncommittedLocked(const PartitionOffsets& offsets);
  // Serialises the offsets callbacks with the revoke callback (the default revoke included);
  // awaited, so that no pool thread waits for it.
  vt::xsync::LocalSemaphore onFetchedMu{1};

  // ---- Commits (group_commit.cc) ----

  // Issues one commit; the caller holds mu. Returns at once; onDone runs later in a task.
  void commit(Context ctx, EpochOffsets positions, CommitCallbackFn onDone,
              callbackOn where = callbackOn::blockingPool);
  // Commits and returns after onDone has run.
  Task<void> commitOffsetsSync(Context ctx, EpochOffsets positions, CommitCallbackFn onDone,
                               callbackOn where = callbackOn::blockingPool);
  // Issues an asynchronous manual commit; returns once it is issued or refused.
  Task<void> commitOffsetsAsync(Context ctx, EpochOffsets positions, CommitCallbackFn onDone,
                                callbackOn where = callbackOn::blockingPool);
  // Takes noCommitDuringJoinAndSync shared, giving up when ctx ends.
  Task<vt::core::Error> waitJoinSyncMu(Context ctx);
  // The autocommit task: commits the head positions at every tick until the group's context
  // ends, then stops the ticker. Started once, by the group's management task.
  Task<void> loopCommit(std::shared_ptr<vt::xsync::Ticker> ticker);
  // Starts loopCommit on the client when autocommit is on and its interval is above zero.
  void startAutocommit();
  void defaultCommitCallback(Client* cl, const kafkaproto::OffsetCommitRequest* req,
                             const kafkaproto::OffsetCommitResponse* resp, vt::core::Error err);
  // The revoke callback used when none is configured: a synchronous commit of the head
  // positions on the client's context, unless autocommit is disabled.
  Task<void> defaultRevoke();

 private:
  Task<void> runCommit(std::shared_ptr<kafkaproto::OffsetCommitRequest> req, Context commitCtx,
                       vt::core::CancelFunc commitCancel, vt::core::Event done,
                       std::optional<vt::core::Event> priorDone, vt::core::CancelFunc priorCancel,
                       EpochOffsets positions, CommitCallbackFn onDone, callbackOn where);
};

}  // namespace zolvane::zir
