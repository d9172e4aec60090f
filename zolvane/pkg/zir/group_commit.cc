// Commits of a group member: the one internal commit every route ends in, the synchronous and
// asynchronous manual commits, autocommit, marks, and the defaults for the commit and revoke
// callbacks.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/ticker.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/group.h"

namespace zolvane::zir {

namespace kp = kafkaproto;
using vt::core::Error;
using vt::core::Event;
using vt::core::Sprintf;

namespace {

// "topic[partition{epoch offset}, ...], ..." in name and partition order.
std::string positionsText(const EpochOffsets& positions) {
  // Topics are separated by testing whether out is still empty, partitions by the first flag,
  // which starts afresh for each topic. Topic t with partition 0 at epoch 3, offset 12 and
  // partition 1 at epoch 3, offset 7 gives "t[0{e3 12}, 1{e3 7}]".
  std::string out;
  for (const auto& t : positions) {
    if (!out.empty()) out += ", ";
    out += t.first + "[";
    bool first = true;
    for (const auto& p : t.second) {
      if (!first) out += ", ";
      first = false;
      out += Sprintf("%d{e%d %d}", p.first, p.second.Epoch, p.second.Offset);
    }
    out += "]";
  }
  return out;
}

// Where a manual commit's callback runs: the no-op that stands in for a missing one is the
// client's own.
callbackOn whereFor(const CommitCallbackFn& fn) {
  // Has to see the function as the caller passed it: after orNoop it is never empty and would
  // always be sent to the pool.
  return fn ? callbackOn::blockingPool : callbackOn::completingThread;
}

CommitCallbackFn orNoop(CommitCallbackFn fn) {
  if (fn) return fn;
  return [](Client*, const kp::OffsetCommitRequest*, const kp::OffsetCommitResponse*, Error) {};
}

// Calls a completion callback with the empty request and response of a commit that sent nothing.
void callEmpty(const CommitCallbackFn& fn, Client* cl, const Error& err) {
  // Both objects live on this stack frame, so the callback may not keep the pointers after it
  // returns. The call is made directly, with no check that fn is set.
  kp::OffsetCommitRequest req;
  kp::OffsetCommitResponse resp;
  fn(cl, &req, &resp, err);
}

// Runs a completion callback where it belongs (see callbackOn).
Task<void> runCallback(CommitCallbackFn fn, callbackOn where, Client* cl,
                       std::shared_ptr<kp::OffsetCommitRequest> req,
                       std::shared_ptr<kp::OffsetCommitResponse> resp, Error err) {
  if (where == callbackOn::completingThread) {
    // On a later turn: an empty commit's callback is started under mu, which the client's own
    // callbacks take.
    co_await vt::core::asio::post(co_await vt::core::asio::this_coro::executor,
                                  vt::core::asio::use_awaitable);
    // The coroutine's shared pointers keep the request and response alive during the call. The
    // response pointer is null when the request failed.
    fn(cl, req.get(), resp.get(), std::move(err));
    co_return;
  }
  // Captures copies of the shared pointers, so both objects last as long as the call on the other
  // thread does.
  auto call = [fn, cl, req, resp, err] { fn(cl, req.get(), resp.get(), err); };
  co_await vt::core::RunBlocking(std::move(call));
}

// The order of the tests settles conflicting options: disabling or a transaction ID beats
// everything, and greedy beats marks. With both greedy and marks set the mode is greedy.
autocommitMode modeOf(const cfg& c) {
  if (c.autocommitDisable || c.txnID) return autocommitMode::disabled;
  if (c.autocommitGreedy) return autocommitMode::greedy;
  if (c.autocommitMarks) return autocommitMode::marks;
  return autocommitMode::dflt;
}

}  // namespace

groupMember::groupMember(Client* cl, Context ctx, vt::core::CancelFunc cancel)
    : cl(cl),
      group(cl->cfg.group),
      mode(modeOf(cl->cfg)),
      ctx(std::move(ctx)),
      cancel(std::move(cancel)) {
  if (cl->cfg.setCommitCallback && cl->cfg.commitCallback) {
    commitCallback = cl->cfg.commitCallback;
    commitCallbackOn = callbackOn::blockingPool;
  } else {
    // Captures the bare this pointer: shared_from_this cannot be used in a constructor, and an
    // owning pointer stored in the member itself would keep it alive forever. The commit routes
    // hold the member alive around the call instead.
    commitCallback = [this](Client* c, const kp::OffsetCommitRequest* req,
                            const kp::OffsetCommitResponse* resp,
                            Error err) { defaultCommitCallback(c, req, resp, std::move(err)); };
  }
}

// Call with mu held, since it reads and replaces commitCancel and commitDone. It returns before
// anything is sent; the outcome arrives only through onDone.
void groupMember::commit(Context commitParent, EpochOffsets positions, CommitCallbackFn onDone,
                         callbackOn where) {
  // Drops topics without partitions, so a map holding just an empty topic counts as empty below.
  // The iterator that erase returns keeps the walk valid after a removal.
  for (auto it = positions.begin(); it != positions.end();) {
    it = it->second.empty() ? positions.erase(it) : std::next(it);
  }
  // The callback must run even though nothing is sent, because the callers' wrappers release their
  // locks in it. The previous commit is neither canceled nor replaced as the latest one.
  if (positions.empty()) {
    cl->spawn(runCallback(onDone, where, cl, std::make_shared<kp::OffsetCommitRequest>(),
                          std::make_shared<kp::OffsetCommitResponse>(), Error()));
    return;
  }
  // Saves the predecessor's cancel function and end event before they are overwritten. Commits
  // form a chain this way: with A, B and C issued in turn, C waits for B and B for A.
  vt::core::CancelFunc priorCancel = commitCancel;
  std::optional<Event> priorDone = commitDone;
  std::pair<Context, vt::core::CancelFunc> commitCtx = vt::core::WithCancel(commitParent);
  commitCancel = commitCtx.second;
  Event done;
  commitDone = done;

  auto req = std::make_shared<kp::OffsetCommitRequest>();
  // One load gives a generation and member ID that belong together. They are taken when the commit
  // is issued, so a commit that then waits for its predecessor still carries the generation it was
  // issued in.
  const groupMemberGenT gen = memberGen.load();
  req->GroupId = group;
  req->GenerationIdOrMemberEpoch = gen.generation;
  req->MemberId = gen.memberID;
  req->GroupInstanceId = cl->cfg.instanceID;
  // In the Kafka protocol -1 leaves the retention time to the broker's own setting.
  req->RetentionTimeMs = -1;
  // Ending the caller's context ends commitCtx with it: it is derived from that context.
  cl->spawn(runCommit(req, commitCtx.first, commitCtx.second, done, priorDone, priorCancel,
                      std::move(positions), std::move(onDone), where));
}

// Ends the predecessor, sends the request, records the answer, runs the callback and sets done, in
// that order. The next commit waits for done without a time limit, so every way out of this
// function has to reach done.Set().
Task<void> groupMember::runCommit(std::shared_ptr<kp::OffsetCommitRequest> req, Context commitCtx,
                                  vt::core::CancelFunc commitCancelFn, Event done,
                                  std::optional<Event> priorDone, vt::core::CancelFunc priorCancel,
                                  EpochOffsets positions, CommitCallbackFn onDone,
                                  callbackOn where) {
  // Commits are issued under mu, which the answer's handling takes again: the work begins on a
  // later turn, so that a spawn running it inline cannot meet the caller's lock.
  co_await vt::core::asio::post(co_await vt::core::asio::this_coro::executor,
                                vt::core::asio::use_awaitable);
  auto self = shared_from_this();
  // Empty for the member's first commit. A predecessor that has already ended needs no cancel and
  // no wait.
  if (priorDone && !priorDone->IsSet()) {
    cl->logKV(LogLevelDebug, "canceling prior commit to issue another", "group", group);
    if (priorCancel) priorCancel();
    // Takes no context, so a caller who gives up cannot break the order of commits. A context that
    // ended meanwhile takes effect at the wait for the answer below. The predecessor's callback
    // has returned by the time this wait ends.
    co_await vt::core::WaitEvent(*priorDone);
  }
  cl->logKV(LogLevelDebug, "issuing commit", "group", group, "uncommitted",
            positionsText(positions));
  for (const auto& t : positions) {
    kp::OffsetCommitRequest::OffsetCommitRequestTopic rt;
    rt.Name = t.first;
    for (const auto& p : t.second) {
      kp::OffsetCommitRequest::OffsetCommitRequestPartition rp;
      rp.PartitionIndex = p.first;
      rp.CommittedOffset = p.second.Offset;
      rp.CommitTimestamp = -1;
      rp.CommittedLeaderEpoch = p.second.Epoch;
      // The stored metadata names the member that made the commit.
      rp.CommittedMetadata = req->MemberId;
      rt.Partitions.push_back(std::move(rp));
    }
    req->Topics.push_back(std::move(rt));
  }
  // The request is detached from commitCtx: a cancel ends the wait on the next line, not the
  // request itself.
  std::shared_ptr<detachedRequest> sent = detachedRequest::issue(cl, req);
  RequestResult r = co_await sent->wait(commitCtx);
  auto resp = std::dynamic_pointer_cast<kp::OffsetCommitResponse>(r.resp);
  // The cast gives null for a missing response or one of another type. Making that an error lets
  // the success branch dereference resp without a check.
  if (!r.err && !resp) r.err = Error("OffsetCommit answered with a response of another kind");
  if (r.err) {
    // A failed commit hands its callback a null response, unlike an empty commit, which hands over
    // an empty one. Callbacks have to look at the error or the pointer first.
    std::shared_ptr<kp::OffsetCommitResponse> none;
    co_await runCallback(onDone, where, cl, req, none, r.err);
  } else {
    // Comes before the callback, so a callback that asks for the committed offsets already finds
    // this commit in them.
    updateCommitted(*req, *resp);
    co_await runCallback(onDone, where, cl, req, resp, Error());
  }
  commitCancelFn();
  // A commit given up on is still on its way to the coordinator: the next one goes out after it
  // has ended, so that it cannot land after a newer one.
  co_await vt::core::WaitEvent(sent->ended);
  done.Set();
}

// Without an error the caller owns a shared hold on noCommitDuringJoinAndSync and must release it
// exactly once, which the commit wrappers do when the answer arrives. With an error there is
// nothing to release.
Task<Error> groupMember::waitJoinSyncMu(Context waitCtx) {
  // The context is not looked at on this path, so a free lock is taken even if waitCtx has already
  // ended.
  if (noCommitDuringJoinAndSync.TryRLock()) {
    cl->logKV(LogLevelDebug, "grabbed join/sync mu on first try", "group", group);
    co_return Error();
  }
  // A shared hold given up when the context ends is never taken, so nobody needs to release it.
  Error err = co_await noCommitDuringJoinAndSync.RLock(waitCtx);
  if (err) {
    cl->logKV(LogLevelDebug, "not grabbing mu because context canceled", "group", group);
    co_return err;
  }
  cl->logKV(LogLevelDebug, "grabbed join/sync mu after waiting", "group", group);
  co_return Error();
}

// Turns the callback-driven commit into one that can be awaited. It takes the shared join/sync
// hold, then syncCommitMu exclusively, then mu just long enough to issue, and returns once the
// callback has run.
Task<void> groupMember::commitOffsetsSync(Context commitCtx, EpochOffsets positions,
                                          CommitCallbackFn onDone, callbackOn where) {
  auto self = shared_from_this();
  onDone = orNoop(std::move(onDone));
  cl->logKV(LogLevelDebug, "in CommitOffsetsSync", "group", group, "with",
            positionsText(positions));
  Event done;
  Error err = co_await waitJoinSyncMu(commitCtx);
  if (err) {
    callEmpty(onDone, cl, err);
    // Nothing was issued, so the event is set here to let the common wait at the end pass.
    done.Set();
  } else {
    // The join/sync hold is already taken at this point, and a wait cut short by the caller's
    // context would have to give it back. The exclusive hold keeps other manual commits, which
    // take this lock too, from canceling this one.
    co_await syncCommitMu.Lock(Context::Background());
    CommitCallbackFn wrapper = [self, onDone, done](Client* c, const kp::OffsetCommitRequest* req,
                                                    const kp::OffsetCommitResponse* resp, Error e) {
      // Released ahead of the user's callback, so a rebalance need not wait for however long that
      // callback takes.
      self->noCommitDuringJoinAndSync.RUnlock();
      struct after {
        groupMember* g;
        Event done;
        // A destructor does the release, so it happens after onDone even if that throws. It locks
        // mu, which is why the wrapper must never be run by a thread that already holds mu.
        ~after() {
          g->syncCommitMu.Unlock();
          done.Set();
          std::lock_guard lock(g->mu);
          g->blockAuto = false;
        }
      } a{self.get(), done};
      onDone(c, req, resp, std::move(e));
    };
    {
      // Setting blockAuto and issuing under one hold of mu shuts out the autocommit loop, which
      // tests the flag under mu. An autocommit issued later would cancel this commit as its
      // predecessor.
      std::lock_guard lock(mu);
      blockAuto = true;
      commit(commitCtx, std::move(positions), std::move(wrapper), where);
    }
  }
  co_await vt::core::WaitEvent(done);
  cl->logKV(LogLevelDebug, "left CommitOffsetsSync", "group", group);
}

// Returns as soon as the commit is issued; both shared holds stay taken until the callback.
// Several of these may overlap, each canceling the one before it, while a synchronous commit waits
// for all of them to finish. onDone must not be empty.
Task<void> groupMember::commitOffsetsAsync(Context commitCtx, EpochOffsets positions,
                                           CommitCallbackFn onDone, callbackOn where) {
  auto self = shared_from_this();
  Error err = co_await waitJoinSyncMu(commitCtx);
  if (err) {
    callEmpty(onDone, cl, err);
    co_return;
  }
  co_await syncCommitMu.RLock(Context::Background());
  CommitCallbackFn wrapper = [self, onDone](Client* c, const kp::OffsetCommitRequest* req,
                                            const kp::OffsetCommitResponse* resp, Error e) {
    // The holds were taken in the coroutine and are given back here, possibly on another thread,
    // so both locks must allow release by a thread other than the one that took them.
    self->noCommitDuringJoinAndSync.RUnlock();
    struct after {
      groupMember* g;
      ~after() {
        g->syncCommitMu.RUnlock();
        std::lock_guard lock(g->mu);
        g->blockAuto = false;
      }
    } a{self.get()};
    onDone(c, req, resp, std::move(e));
  };
  // Nothing is awaited after this point, so mu is not held across a suspension.
  std::lock_guard lock(mu);
  blockAuto = true;
  commit(commitCtx, std::move(positions), std::move(wrapper), where);
}

// Runs until the member's context ends, which either wait reports as an error. A tick during a
// join or sync waits for that phase to finish before it commits.
Task<void> groupMember::loopCommit(std::shared_ptr<vt::xsync::Ticker> ticker) {
  auto self = shared_from_this();
  for (;;) {
    Error ticked = co_await ticker->Wait(ctx);
    if (ticked) break;
    Error held = co_await noCommitDuringJoinAndSync.RLock(ctx);
    if (held) break;
    // Scoped to the loop body, so mu is free again before the next wait for a tick.
    std::lock_guard lock(mu);
    if (blockAuto) {
      // Every path that issues no commit has to return the join/sync hold itself, as no callback
      // will do it. A hold left behind would block the next rebalance.
      noCommitDuringJoinAndSync.RUnlock();
      continue;
    }
    std::optional<EpochOffsets> positions = getUncommittedLocked(true, false);
    if (!positions) {
      cl->logKV(LogLevelDebug, "skipping autocommit due to no offsets to commit", "group", group);
      noCommitDuringJoinAndSync.RUnlock();
      continue;
    }
    cl->logKV(LogLevelDebug, "autocommitting", "group", group);
    // Leaves syncCommitMu and blockAuto alone, since the loop takes neither. The join/sync hold
    // lasts until the answer, so a rebalance waits for an autocommit under way.
    CommitCallbackFn wrapper = [self](Client* c, const kp::OffsetCommitRequest* req,
                                      const kp::OffsetCommitResponse* resp, Error e) {
      self->noCommitDuringJoinAndSync.RUnlock();
      self->commitCallback(c, req, resp, std::move(e));
    };
    commit(ctx, std::move(*positions), std::move(wrapper), commitCallbackOn);
  }
  ticker->Stop();
}

void groupMember::startAutocommit() {
  // An interval of zero or less means no loop at all; manual commits still work.
  if (mode == autocommitMode::disabled || cl->cfg.autocommitInterval <= Duration(0)) return;
  cl->logKV(LogLevelInfo, "beginning autocommit loop", "group", group);
  // Armed here, so the first tick is one interval from now however late the task starts.
  cl->spawn(loopCommit(vt::xsync::Ticker::Start(*cl->clock, cl->cfg.autocommitInterval)));
}

void groupMember::defaultCommitCallback(Client*, const kp::OffsetCommitRequest*,
                                        const kp::OffsetCommitResponse* resp, Error err) {
  if (err) {
    // Canceling is part of normal running, since each new commit cancels an unfinished
    // predecessor, so it is logged at debug level only.
    if (vt::core::Is(err, vt::core::ErrCanceled())) {
      cl->logKV(LogLevelDebug, "default commit canceled", "group", group);
    } else {
      cl->logKV(LogLevelError, "default commit failed", "group", group, "err", err);
    }
    return;
  }
  if (!resp) return;
  for (const auto& t : resp->Topics) {
    for (const auto& p : t.Partitions) {
      // Kafka reports errors per partition, so an answered request can still have failed in part.
      // Code 0 means no error.
      if (p.ErrorCode == 0) continue;
      cl->logKV(LogLevelError, "in default commit: unable to commit offsets for topic partition",
                "group", group, "topic", t.Name, "partition", p.PartitionIndex, "error",
                kerr::ErrorForCode(p.ErrorCode));
    }
  }
}

Task<void> groupMember::defaultRevoke() {
  if (mode == autocommitMode::disabled) co_return;
  std::optional<EpochOffsets> positions = getUncommitted(false);
  // With nothing uncommitted an empty map still goes through the synchronous route: it waits there
  // for manual commits in flight, and commitCallback is called with an empty request.
  EpochOffsets commitNow;
  if (positions) commitNow = std::move(*positions);
  // Bound to the client's context rather than the member's, so the end of the member's context
  // does not cut this commit short.
  co_await commitOffsetsSync(cl->ctx, std::move(commitNow), commitCallback, commitCallbackOn);
}

// ---- Client ----

namespace {

// The error a synchronous commit reports: the request's, else the first partition's.
struct firstCommitError {
  // Shared with the function that fn returns, so the result can be read after that function has
  // been moved away. It starts without an error, which stands for success.
  std::shared_ptr<Error> kept = std::make_shared<Error>();
  CommitCallbackFn fn() const {
    std::shared_ptr<Error> k = kept;
    return [k](Client*, const kp::OffsetCommitRequest*, const kp::OffsetCommitResponse* resp,
               Error err) {
      if (err) {
        *k = std::move(err);
        return;
      }
      if (!resp) return;
      for (const auto& t : resp->Topics) {
        for (const auto& p : t.Partitions) {
          // Partition codes 0, 25, 27 keep the error for 25 and stop there.
          if (p.ErrorCode != 0) {
            *k = kerr::ErrorForCode(p.ErrorCode);
            return;
          }
        }
      }
    };
  }
};

}  // namespace

groupMember* Client::groupMemberOrNull() const {
  // Gives a pointer without ownership; the member's coroutines take their own shared reference
  // when they start.
  return consumer && consumer->g ? consumer->g->member.get() : nullptr;
}

// A null result means onDone has already been called, so the caller must not call it again. The
// group is checked first: outside a group even empty positions report errNotGroup.
groupMember* Client::manualCommitTarget(const EpochOffsets& positions,
                                        const CommitCallbackFn& onDone) {
  groupMember* g = groupMemberOrNull();
  if (!g) {
    callEmpty(onDone, this, errNotGroup());
    return nullptr;
  }
  if (positions.empty()) {
    callEmpty(onDone, this, Error());
    return nullptr;
  }
  return g;
}

Task<void> Client::CommitOffsets(Context ctx, EpochOffsets positions, CommitCallbackFn onDone) {
  // Read before orNoop replaces an empty function.
  const callbackOn where = whereFor(onDone);
  onDone = orNoop(std::move(onDone));
  logKV(LogLevelDebug, "in CommitOffsets", "with", positionsText(positions));
  if (groupMember* g = manualCommitTarget(positions, onDone)) {
    co_await g->commitOffsetsAsync(ctx, std::move(positions), std::move(onDone), where);
  }
  logKV(LogLevelDebug, "left CommitOffsets");
}

Task<void> Client::CommitOffsetsSync(Context ctx, EpochOffsets positions, CommitCallbackFn onDone) {
  const callbackOn where = whereFor(onDone);
  onDone = orNoop(std::move(onDone));
  if (groupMember* g = manualCommitTarget(positions, onDone)) {
    co_await g->commitOffsetsSync(ctx, std::move(positions), std::move(onDone), where);
  }
}

// Gives the callback's outcome as a return value. The callback only stores an error, so it runs on
// the completing thread without a trip to the pool.
Task<Error> Client::commitOffsets(Context ctx, EpochOffsets positions) {
  firstCommitError keep;
  CommitCallbackFn onDone = keep.fn();
  if (groupMember* g = manualCommitTarget(positions, onDone)) {
    co_await g->commitOffsetsSync(ctx, std::move(positions), std::move(onDone),
                                  callbackOn::completingThread);
  }
  // By now the callback has run, either inside manualCommitTarget or before commitOffsetsSync
  // returned.
  co_return *keep.kept;
}

Task<Error> Client::CommitRecords(Context ctx, std::vector<std::shared_ptr<Record>> records) {
  if (!groupMemberOrNull()) co_return errNotGroup();
  if (records.empty()) co_return Error();
  EpochOffsets positions;
  for (const std::shared_ptr<Record>& r : records) {
    std::map<int32_t, EpochOffset>& topic = positions[r->Topic];
    auto it = topic.find(r->Partition);
    // A committed offset names the next record to read, so a record at offset 9 commits 10.
    const EpochOffset after{r->LeaderEpoch, r->Offset + 1};
    if (it == topic.end()) {
      topic.emplace(r->Partition, after);
    } else if (r->LeaderEpoch > it->second.Epoch ||
               (r->LeaderEpoch == it->second.Epoch && r->Offset >= it->second.Offset)) {
      // A newer epoch wins even at a lower offset: after {4, 21}, a record of epoch 5 at offset 15
      // stores {5, 16}. Within one epoch the furthest record wins, whatever the order of the
      // input.
      it->second = after;
    }
  }
  co_return co_await commitOffsets(ctx, std::move(positions));
}

Task<Error> Client::CommitUncommittedOffsets(Context ctx) {
  groupMember* g = groupMemberOrNull();
  if (!g) co_return errNotGroup();
  std::optional<EpochOffsets> positions = g->getUncommitted(true);
  if (!positions) co_return Error();
  co_return co_await commitOffsets(ctx, std::move(*positions));
}

Task<Error> Client::CommitMarkedOffsets(Context ctx) {
  groupMember* g = groupMemberOrNull();
  // Outside a group, or in another mode, this succeeds without sending anything, whereas
  // CommitUncommittedOffsets reports errNotGroup.
  if (!g || g->mode != autocommitMode::marks) co_return Error();
  std::optional<EpochOffsets> positions = g->getUncommitted(false);
  if (!positions) co_return Error();
  co_return co_await commitOffsets(ctx, std::move(*positions));
}

void Client::MarkCommitRecords(std::vector<std::shared_ptr<Record>>& records) {
  groupMember* g = groupMemberOrNull();
  if (!g || g->mode != autocommitMode::marks) return;
  // Reorders the caller's own vector. The sort is not stable and ignores offsets, so records of
  // one partition may change their relative order.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a->Topic != b->Topic ? a->Topic < b->Topic : a->Partition < b->Partition;
  });
  // Raising is taking the greatest candidate, so one pass per partition is the same as many.
  EpochOffsets highest;
  for (const std::shared_ptr<Record>& r : records) {
    const EpochOffset candidate{r->LeaderEpoch, r->Offset + 1};
    auto& slot = highest[r->Topic];
    auto it = slot.find(r->Partition);
    if (it == slot.end()) {
      slot.emplace(r->Partition, candidate);
    } else if (it->second.Less(candidate)) {
      it->second = candidate;
    }
  }
  g->markOffsets(highest);
}

void Client::MarkCommitOffsets(const EpochOffsets& positions) {
  if (groupMember* g = groupMemberOrNull()) g->markOffsets(positions);
}

std::optional<EpochOffsets> Client::UncommittedOffsets() {
  groupMember* g = groupMemberOrNull();
  if (!g) return std::nullopt;
  return g->getUncommitted(true);
}

std::optional<EpochOffsets> Client::MarkedOffsets() {
  groupMember* g = groupMemberOrNull();
  if (!g || g->mode != autocommitMode::marks) return std::nullopt;
  return g->getUncommitted(false);
}

std::optional<EpochOffsets> Client::CommittedOffsets() {
  groupMember* g = groupMemberOrNull();
  if (!g) return std::nullopt;
  // getUncommittedLocked expects mu to be held. The result is built before the lock is released.
  std::lock_guard lock(g->mu);
  return g->getUncommittedLocked(false, false);
}

std::pair<std::string, int32_t> Client::GroupMetadata() const {
  groupMember* g = groupMemberOrNull();
  // An empty ID with generation -1 is the answer outside a group.
  if (!g) return {"", -1};
  groupMemberGenT gen = g->memberGen.load();
  return {gen.memberID, gen.generation};
}

}  // namespace zolvane::zir
