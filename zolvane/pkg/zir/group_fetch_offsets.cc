// Loading where a group member starts: the offsets the group committed for newly assigned
// partitions (OffsetFetch through the coordinator), handed to the user's callbacks, and the
// tracked positions they seed.

#include <algorithm>
#include <unordered_set>

#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/group.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {

namespace kp = kafkaproto;
using vt::core::Error;

namespace {

constexpr int16_t kUnstableOffsetCommit = 88;
constexpr int16_t kOffsetForLeaderEpoch = 23;

std::shared_ptr<kp::OffsetFetchRequest> offsetFetchFor(
    const std::string& group, bool requireStable,
    const std::map<std::string, std::vector<int32_t>>& added) {
  auto req = std::make_shared<kp::OffsetFetchRequest>();
  req->GroupId = group;
  req->RequireStable = requireStable;
  req->Topics.emplace();
  for (const auto& t : added) {
    kp::OffsetFetchRequest::OffsetFetchRequestTopic rt;
    rt.Name = t.first;
    rt.PartitionIndexes = t.second;
    req->Topics->push_back(std::move(rt));
  }
  return req;
}

}  // namespace

Task<vt::core::Result<PartitionOffsets>> groupMember::loadCommittedOffsets(
    Context loadCtx, std::map<std::string, std::vector<int32_t>> added,
    std::shared_ptr<topicsPartitions> tps) {
  auto self = shared_from_this();
  std::shared_ptr<kp::OffsetFetchResponse> resp;
  PartitionOffsets offsets;
  // What was asked, for looking up each partition of the answer: a sync answer may list a
  // million partitions.
  std::map<std::string, std::unordered_set<int32_t>> askedSets;
  for (const auto& asked : added) {
    askedSets[asked.first].insert(asked.second.begin(), asked.second.end());
  }
  for (bool again = true; again;) {
    again = false;
    std::shared_ptr<kp::OffsetFetchRequest> req =
        offsetFetchFor(group, cl->cfg.requireStable, added);
    // Detached: a session that ends (or a member that leaves) meanwhile stops waiting without
    // cutting the request and, with it, the coordinator's connection.
    RequestResult r = co_await requestDetached(cl, loadCtx, req);
    if (loadCtx.IsDone()) {
      cl->logKV(LogLevelInfo, "fetch offsets failed due to context cancelation", "group", group);
      co_return loadCtx.Err();
    }
    resp = std::dynamic_pointer_cast<kp::OffsetFetchResponse>(r.resp);
    if (!r.err && !resp) r.err = Error("OffsetFetch answered with a response of another kind");
    // A group-level code is the routing's to retry; one that is still there is final.
    if (!r.err && resp->ErrorCode != 0) r.err = kerr::ErrorForCode(resp->ErrorCode);
    if (r.err) {
      cl->logKV(LogLevelError, "fetch offsets failed with non-retryable error", "group", group,
                "err", r.err);
      co_return r.err;
    }
    const bool epochs = resp->GetVersion() >= 5 && cl->supportsKeyVersion(kOffsetForLeaderEpoch, 2);
    offsets.clear();
    for (const auto& t : resp->Topics) {
      auto asked = askedSets.find(t.Name);
      if (asked == askedSets.end()) continue;
      std::map<int32_t, Offset>& topic = offsets[t.Name];
      for (const auto& p : t.Partitions) {
        // Only what this member was assigned is positioned: another member may own the rest.
        if (asked->second.count(p.PartitionIndex) == 0) continue;
        if (p.ErrorCode == kUnstableOffsetCommit) {
          cl->logKV(LogLevelInfo,
                    "fetch offsets failed with UnstableOffsetCommit, waiting 1s and retrying",
                    "group", group, "topic", t.Name, "partition", p.PartitionIndex);
          Error slept = co_await vt::core::Sleep(loadCtx, std::chrono::seconds(1), *cl->clock);
          if (slept) {
            Error unstable = kerr::ErrorForCode(p.ErrorCode);
            cl->logKV(LogLevelError, "fetch offsets failed", "group", group, "topic", t.Name,
                      "partition", p.PartitionIndex, "err", unstable);
            co_return unstable;
          }
          again = true;
          break;
        }
        if (p.ErrorCode != 0) {
          Error err = kerr::ErrorForCode(p.ErrorCode);
          cl->logKV(LogLevelError, "fetch offsets failed", "group", group, "topic", t.Name,
                    "partition", p.PartitionIndex, "err", err);
          co_return err;
        }
        Offset o = NewOffset();
        o.at = p.CommittedOffset;
        if (epochs) o.epoch = p.CommittedLeaderEpoch;
        if (p.CommittedOffset == -1) o = cl->cfg.resetOffset;
        topic[p.PartitionIndex] = o;
      }
      if (again) break;
    }
    if (again) continue;
    // A partition the answer leaves out would stay assigned yet never be consumed.
    for (const auto& asked : added) {
      const std::string& t = asked.first;
      auto topic = offsets.find(t);
      for (int32_t p : asked.second) {
        if (topic != offsets.end() && topic->second.count(p) != 0) continue;
        Error missing = vt::core::Errorf("OffsetFetch answer lacks partition %d of topic %s", p, t);
        cl->logKV(LogLevelError, "fetch offsets failed", "group", group, "topic", t, "partition", p,
                  "err", missing);
        co_return missing;
      }
    }
  }

  std::shared_ptr<const topicsPartitionsData> known = tps->load();
  for (auto it = offsets.begin(); it != offsets.end();) {
    if (known->count(it->first) != 0) {
      ++it;
      continue;
    }
    cl->logKV(LogLevelWarn,
              "member was assigned topic that we did not ask for in ConsumeTopics! skipping "
              "assigning this topic!",
              "group", group, "topic", it->first);
    it = offsets.erase(it);
  }

  // The user's callbacks run off the executor, serialised with the revoke callback.
  if (cl->cfg.onFetched) {
    Client* c = cl;
    auto call = [c, loadCtx, resp] { return c->cfg.onFetched(loadCtx, c, *resp); };
    (void)co_await onFetchedMu.Acquire(Context::Background(), 1);
    Error err = co_await vt::core::RunBlocking(std::move(call));
    onFetchedMu.Release(1);
    if (err) co_return err;
  }
  if (cl->cfg.adjustOffsetsBeforeAssign) {
    Client* c = cl;
    auto call = [c, loadCtx, offsets] {
      return c->cfg.adjustOffsetsBeforeAssign(loadCtx, offsets);
    };
    (void)co_await onFetchedMu.Acquire(Context::Background(), 1);
    vt::core::Result<PartitionOffsets> adjusted = co_await vt::core::RunBlocking(std::move(call));
    onFetchedMu.Release(1);
    if (!adjusted.ok()) co_return adjusted.error();
    offsets = std::move(*adjusted);
  }
  co_return offsets;
}

void groupMember::seedUncommittedLocked(const PartitionOffsets& offsets) {
  if (!uncommitted) uncommitted.emplace();
  for (const auto& t : offsets) {
    for (const auto& p : t.second) {
      const Offset& o = p.second;
      // Start, end and committed positions are negative; a timestamp is no offset at all.
      if (o.at < 0 || o.afterMilli) continue;
      const EpochOffset eo{o.epoch, o.at};
      (*uncommitted)[t.first][p.first] = uncommit{eo, eo, eo};
    }
  }
}

}  // namespace zolvane::zir
