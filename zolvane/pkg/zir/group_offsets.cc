// Tracked positions of a group member: polled, processed (head) and committed, per partition.

#include <algorithm>

#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/group.h"

namespace zolvane::zir {

namespace kp = kafkaproto;
using vt::core::Sprintf;

namespace {

// A partition first seen by a poll or a mark: nothing is known to be committed, so any
// position, also one whose leader epoch is -1, is above what it holds.
constexpr EpochOffset kNothing{-1, -1};
// Starting point for a partition with no entry yet. updateUncommitted reads its head and committed
// as the prior values, and markOffsets inserts it and then raises head.
uncommit fresh() { return uncommit{kNothing, kNothing, kNothing}; }

// Cuts a trailing ", ".
void trimComma(std::string& s) {
  // Only an exact ", " ending is cut, so a topic without listed partitions keeps its "t[" and
  // closes as "t[]".
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.resize(s.size() - 2);
}

}  // namespace

// Copies one immutable snapshot, so the member ID and the generation in the result come from the
// same store. Before the first store the pointer is null and a default value is returned.
groupMemberGenT groupMemberGen::load() const {
  std::shared_ptr<const groupMemberGenT> v = v_.load();
  return v ? *v : groupMemberGenT{};
}

// Publishes a new object instead of editing the current one, so a reader still copying the old
// snapshot is undisturbed.
void groupMemberGen::store(std::string memberID, int32_t generation) {
  v_.store(
      std::make_shared<const groupMemberGenT>(groupMemberGenT{std::move(memberID), generation}));
}

void groupMemberGen::storeMember(std::string memberID) {
  // Only the member's own tasks store, one at a time, so load-then-store loses nothing.
  store(std::move(memberID), generation());
}

// Records how far a poll has read. Dirty moves to the end of the batch in every mode, while head
// moves with it only in the disabled and greedy modes. Otherwise head waits for
// undirtyUncommitted, markOffsets or a commit that passes it.
void groupMember::updateUncommitted(const Fetches& fetches) {
  const bool setHead = mode == autocommitMode::disabled || mode == autocommitMode::greedy;
  const bool debug = cl->logs(LogLevelDebug);
  std::string text;
  std::lock_guard lock(mu);
  for (const Fetch& f : fetches) {
    for (const FetchTopic& t : f.Topics) {
      if (debug) text += Sprintf("%s[", t.Topic);
      for (const FetchPartition& p : t.Partitions) {
        // An empty batch has no last record to take a position from, so the tracked position stays
        // as it was and no entry is created.
        if (p.Records.empty()) continue;
        const Record& last = *p.Records.back();
        if (!uncommitted) uncommitted.emplace();
        std::map<int32_t, uncommit>& topic = (*uncommitted)[t.Topic];
        auto it = topic.find(p.Partition);
        // A copy, not a reference: the entry is overwritten just below, and the debug text still
        // needs the old offsets.
        const uncommit prior = it == topic.end() ? fresh() : it->second;
        // A position is the next offset to read, not the last one read: records 5 to 9 give 10.
        const EpochOffset set{last.LeaderEpoch, last.Offset + 1};
        topic[p.Partition] = uncommit{set, setHead ? set : prior.head, prior.committed};
        if (!debug) continue;
        if (setHead) {
          text += Sprintf("%d{%d=>%d r%d}, ", p.Partition, prior.head.Offset, set.Offset,
                          p.Records.size());
        } else {
          text += Sprintf("%d{%d=>%d=>%d r%d}, ", p.Partition, prior.head.Offset,
                          prior.dirty.Offset, set.Offset, p.Records.size());
        }
      }
      if (debug) {
        trimComma(text);
        text += "], ";
      }
    }
  }
  if (debug) {
    trimComma(text);
    cl->logKV(LogLevelDebug, "updated uncommitted", "group", group, "to", text);
  }
}

// Treats what was polled so far as processed by raising head to dirty. It has to run before the
// next poll is recorded: with head 5 and dirty 10, head becomes 10, and a following poll up to 20
// moves only dirty. Run after that poll, it would make records committable that were just handed
// out.
void groupMember::undirtyUncommitted() {
  if (mode != autocommitMode::dflt) return;
  std::lock_guard lock(mu);
  if (!uncommitted) return;
  for (auto& [t, ps] : *uncommitted) {
    for (auto& [p, u] : ps) {
      if (u.head != u.dirty) u.head = u.dirty;
    }
  }
}

// Applies a commit response to the tracked positions, pairing request and response entries by
// index after sorting both. The sorting is done in place, so the caller's req and resp come back
// reordered.
void groupMember::updateCommitted(kp::OffsetCommitRequest& req, kp::OffsetCommitResponse& resp) {
  std::lock_guard lock(mu);
  // A response to a commit from another generation is dropped, since the positions tracked now may
  // belong to a different assignment.
  if (req.GenerationIdOrMemberEpoch != memberGen.generation()) return;
  if (!uncommitted) {
    cl->logKV(LogLevelWarn,
              "received an OffsetCommitResponse after our group session has ended, unable to "
              "handle this (were we kicked from the group?)");
    return;
  }
  // The loop below indexes both lists with one counter, so unequal lengths must stop here.
  if (req.Topics.size() != resp.Topics.size()) {
    cl->logKV(LogLevelError,
              Sprintf("broker replied to our OffsetCommitRequest incorrectly! Num topics in "
                      "request: %d, in reply: %d, we cannot handle this!",
                      req.Topics.size(), resp.Topics.size()),
              "group", group);
    return;
  }
  auto byName = [](const auto& a, const auto& b) { return a.Name < b.Name; };
  auto byPartition = [](const auto& a, const auto& b) {
    return a.PartitionIndex < b.PartitionIndex;
  };
  std::sort(req.Topics.begin(), req.Topics.end(), byName);
  std::sort(resp.Topics.begin(), resp.Topics.end(), byName);

  const bool debug = cl->logs(LogLevelDebug);
  std::string text;
  for (size_t i = 0; i < resp.Topics.size(); ++i) {
    auto& reqTopic = req.Topics[i];
    auto& respTopic = resp.Topics[i];
    auto tracked = uncommitted->find(respTopic.Name);
    // A mismatch skips this topic only; the remaining topics are still applied.
    if (tracked == uncommitted->end() || reqTopic.Name != respTopic.Name ||
        reqTopic.Partitions.size() != respTopic.Partitions.size()) {
      cl->logKV(LogLevelError,
                Sprintf("broker replied to our OffsetCommitRequest incorrectly! Topic at request "
                        "index %d: %s, reply at index: %s; num partitions on request topic: %d, "
                        "in reply: %d, we cannot handle this!",
                        i, reqTopic.Name, respTopic.Name, reqTopic.Partitions.size(),
                        respTopic.Partitions.size()),
                "group", group);
      continue;
    }
    std::sort(reqTopic.Partitions.begin(), reqTopic.Partitions.end(), byPartition);
    std::sort(respTopic.Partitions.begin(), respTopic.Partitions.end(), byPartition);
    if (debug) text += Sprintf("%s[", respTopic.Name);
    for (size_t j = 0; j < respTopic.Partitions.size(); ++j) {
      const auto& reqPart = reqTopic.Partitions[j];
      const auto& respPart = respTopic.Partitions[j];
      // Uses find rather than operator[], so a response never adds a partition that is not
      // tracked.
      auto entry = tracked->second.find(respPart.PartitionIndex);
      if (entry == tracked->second.end()) continue;
      if (reqPart.PartitionIndex != respPart.PartitionIndex) {
        cl->logKV(LogLevelError,
                  Sprintf("broker replied to our OffsetCommitRequest incorrectly! Topic %s "
                          "partition %d != resp partition %d",
                          reqTopic.Name, reqPart.PartitionIndex, respPart.PartitionIndex),
                  "group", group);
        continue;
      }
      uncommit& u = entry->second;
      // Committed stays unchanged on an error, so a head that differs from it is still reported by
      // getUncommitted and can be committed again.
      if (respPart.ErrorCode != 0) {
        cl->logKV(LogLevelWarn, "unable to commit offset for topic partition", "group", group,
                  "topic", reqTopic.Name, "partition", reqPart.PartitionIndex, "commit_from",
                  u.committed.Offset, "commit_to", reqPart.CommittedOffset, "commit_epoch",
                  reqPart.CommittedLeaderEpoch, "error_code", respPart.ErrorCode);
        continue;
      }
      const int64_t before = u.committed.Offset;
      // The position comes from the request, because the response carries only an error code per
      // partition.
      u.committed = EpochOffset{reqPart.CommittedLeaderEpoch, reqPart.CommittedOffset};
      // Head never stays behind a successful commit. Within one epoch, head 10 and a commit of 15
      // give head 15, or getUncommitted would offer 10 and rewind the group. With head 20 it
      // stays, and 15 to 20 remains uncommitted.
      if (u.head.Less(u.committed)) u.head = u.committed;
      if (debug)
        text += Sprintf("%d{%d=>%d}, ", reqPart.PartitionIndex, before, u.committed.Offset);
    }
    if (debug) {
      trimComma(text);
      text += "], ";
    }
  }
  if (debug) {
    trimComma(text);
    cl->logKV(LogLevelDebug, "updated committed", "group", group, "to", text);
  }
}

// The caller must hold mu. With head false, dirty is ignored and the committed position of every
// tracked partition is returned, including those still at -1.
std::optional<EpochOffsets> groupMember::getUncommittedLocked(bool head, bool dirty) {
  if (!uncommitted) return std::nullopt;
  EpochOffsets out;
  for (const auto& [t, ps] : *uncommitted) {
    for (const auto& [p, u] : ps) {
      if (!head) {
        out[t][p] = u.committed;
        continue;
      }
      const EpochOffset& take = dirty ? u.dirty : u.head;
      // Tests for difference, not for being ahead, so a position that moved backwards is reported
      // too.
      if (take != u.committed) out[t][p] = take;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<EpochOffsets> groupMember::getUncommitted(bool dirty) {
  std::lock_guard lock(mu);
  return getUncommittedLocked(true, dirty);
}

// Forces positions to the given values and returns only the partitions whose reading position
// changes, or nullopt when there are none. Topics outside groupTopics are ignored.
std::optional<PartitionOffsets> groupMember::getSetAssigns(
    const EpochOffsets& setOffsets, const std::set<std::string>& groupTopics) {
  std::lock_guard lock(mu);
  if (!uncommitted) uncommitted.emplace();
  PartitionOffsets out;
  for (const auto& [t, ps] : setOffsets) {
    if (groupTopics.count(t) == 0) continue;
    std::map<int32_t, uncommit>& topic = (*uncommitted)[t];
    for (const auto& [p, eo] : ps) {
      auto it = topic.find(p);
      // Compared with dirty, because that is how far polling has got. With dirty 10 and head 5,
      // setting 10 updates the entry but returns nothing, while setting 7 returns the partition.
      const bool moved = it == topic.end() || it->second.dirty != eo;
      // All three become equal, so getUncommitted has nothing to report for this partition until a
      // later poll or mark moves it.
      topic[p] = uncommit{eo, eo, eo};
      if (!moved) continue;
      Offset o;
      o.at = eo.Offset;
      o.epoch = eo.Epoch;
      out[t][p] = o;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Raises head to the marked positions; dirty and committed are left alone. Does nothing outside
// marks mode.
void groupMember::markOffsets(const EpochOffsets& positions) {
  if (mode != autocommitMode::marks) return;
  // Once the member has joined, a partition it neither tracks nor holds was revoked or lost: a
  // mark of it (an acknowledgement that came late) would commit over its new owner, since the
  // coordinator takes a commit of any partition from a member of the generation.
  const bool joined = memberGen.generation() >= 0;
  // Sorted: the leader writes the assignment, and it may list a million partitions.
  std::shared_ptr<const topicPartitionLists> held = cl->consumer->g->loadNowAssignedSorted();
  std::lock_guard lock(mu);
  for (const auto& [t, ps] : positions) {
    const std::map<int32_t, uncommit>* tracked = nullptr;
    if (uncommitted) {
      auto it = uncommitted->find(t);
      if (it != uncommitted->end()) tracked = &it->second;
    }
    auto heldTopic = held->find(t);
    auto holds = [&](int32_t p) {
      // A tracked partition is accepted without consulting the assignment; the binary search
      // serves partitions that have no entry yet.
      if (tracked && tracked->count(p) != 0) return true;
      return heldTopic != held->end() &&
             std::binary_search(heldTopic->second.begin(), heldTopic->second.end(), p);
    };
    for (const auto& [p, eo] : ps) {
      if (joined && !holds(p)) continue;
      // Created only once a mark is accepted, so a call whose marks are all refused leaves
      // uncommitted unset.
      if (!uncommitted) uncommitted.emplace();
      auto it = (*uncommitted)[t].try_emplace(p, fresh()).first;
      // Marks only move forward, so they may arrive out of order: 12 followed by 9 in the same
      // epoch keeps 12.
      if (it->second.head.Less(eo)) it->second.head = eo;
    }
  }
}

}  // namespace zolvane::zir
