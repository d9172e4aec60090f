// Committed offsets: kept in SQLite, written by OffsetCommit and the stream-service calls, read by
// OffsetFetch, deleted by OffsetDelete, with the group's membership checked under the
// coordinator's lock.

#include <map>
#include <set>

#include "kafkaproto/consumer_protocol.h"
#include "pkg/core/sprintf.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/groups/group_state.h"

namespace tavix::groups {

using vt::core::Errorf;
using vt::core::Sprintf;
using vt::core::TimePoint;

// Reads every row of one group into memory. A failed step makes VT_ASSIGN_OR_RETURN leave with the
// error, so a caller sees the full list or none of it, and a group without commits gives an empty
// vector rather than an error.
Result<std::vector<OffsetRow>> LoadOffsets(store::Database& db, const std::string& vci,
                                           const std::string& group) {
  // The order by topic and then partition is part of the contract: OffsetFetch builds its answer
  // for "all topics" by comparing each row with the previous topic, so unsorted rows would split a
  // topic into several entries.
  store::Statement st(db.raw(),
                      "SELECT topic, partition, committed_offset, metadata FROM group_offsets"
                      " WHERE vci = ?1 AND group_id = ?2 ORDER BY topic, partition");
  st.Bind(1, vci).Bind(2, group);
  std::vector<OffsetRow> rows;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return rows;
    OffsetRow r;
    r.topic = st.Text(0);
    r.partition = static_cast<int32_t>(st.Int(1));
    r.offset = st.Int(2);
    r.metadata = st.Text(3);
    rows.push_back(std::move(r));
  }
}

// Inserts or overwrites the row keyed by (vci, group, topic, partition). The last write wins even
// when its offset is lower, so a consumer can rewind: 100 followed by 40 leaves 40. Nothing is
// checked here; membership, partition range and metadata size are the callers' job.
Error PutOffset(store::Database& db, const std::string& vci, const std::string& group,
                const std::string& topic, int32_t partition, int64_t offset,
                const std::string& metadata, int64_t now_nanos) {
  store::Statement st(
      db.raw(),
      "INSERT INTO group_offsets (vci, group_id, topic, partition,"
      " committed_offset, metadata, commit_nanos) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
      " ON CONFLICT (vci, group_id, topic, partition) DO UPDATE SET"
      " committed_offset = excluded.committed_offset, metadata = excluded.metadata,"
      " commit_nanos = excluded.commit_nanos");
  st.Bind(1, vci).Bind(2, group).Bind(3, topic).Bind(4, int64_t{partition}).Bind(5, offset);
  st.Bind(6, metadata).Bind(7, now_nanos);
  return st.Run();
}

// A null `topic` clears the whole group, whatever `partition` says, and is the only form that also
// drops the kept protocol type. That form runs two statements, which take effect together only
// inside a caller's transaction. Deleting rows that do not exist succeeds.
Error DeleteOffsets(store::Database& db, const std::string& vci, const std::string& group,
                    const std::string* topic, std::optional<int32_t> partition) {
  if (topic == nullptr) {
    store::Statement st(db.raw(), "DELETE FROM group_offsets WHERE vci = ?1 AND group_id = ?2");
    st.Bind(1, vci).Bind(2, group);
    if (Error e = st.Run()) return e;
    return ForgetProtocolType(db, vci, group);
  }
  if (!partition) {
    store::Statement st(
        db.raw(), "DELETE FROM group_offsets WHERE vci = ?1 AND group_id = ?2 AND topic = ?3");
    st.Bind(1, vci).Bind(2, group).Bind(3, *topic);
    return st.Run();
  }
  store::Statement st(db.raw(),
                      "DELETE FROM group_offsets WHERE vci = ?1 AND group_id = ?2 AND topic = ?3"
                      " AND partition = ?4");
  st.Bind(1, vci).Bind(2, group).Bind(3, *topic).Bind(4, int64_t{*partition});
  return st.Run();
}

Result<std::vector<std::string>> OffsetGroups(store::Database& db, const std::string& vci) {
  store::Statement st(
      db.raw(), "SELECT DISTINCT group_id FROM group_offsets WHERE vci = ?1 ORDER BY group_id");
  st.Bind(1, vci);
  std::vector<std::string> out;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out.push_back(st.Text(0));
  }
}

Result<bool> HasOffsets(store::Database& db, const std::string& vci, const std::string& group) {
  store::Statement st(db.raw(),
                      "SELECT 1 FROM group_offsets WHERE vci = ?1 AND group_id = ?2 LIMIT 1");
  st.Bind(1, vci).Bind(2, group);
  // Whether the step found a row is itself the answer, so the selected value is never read and
  // LIMIT 1 ends the search at the first match.
  return st.Step();
}

// Only rows older than `now_nanos` are raised; newer ones keep their date. With `now_nanos` 500,
// rows dated 300 and 700 end up at 500 and 700, and calling it again with the same time changes
// nothing.
Error KeepOffsetsFrom(store::Database& db, const std::string& vci, const std::string& group,
                      int64_t now_nanos) {
  store::Statement st(db.raw(),
                      "UPDATE group_offsets SET commit_nanos = ?3"
                      " WHERE vci = ?1 AND group_id = ?2 AND commit_nanos < ?3");
  st.Bind(1, vci).Bind(2, group).Bind(3, now_nanos);
  return st.Run();
}

Error KeepProtocolType(store::Database& db, const std::string& vci, const std::string& group,
                       const std::string& protocol_type) {
  store::Statement st(db.raw(),
                      "INSERT INTO group_protocol_types (vci, group_id, protocol_type)"
                      " VALUES (?1, ?2, ?3) ON CONFLICT (vci, group_id) DO UPDATE SET"
                      " protocol_type = excluded.protocol_type");
  st.Bind(1, vci).Bind(2, group).Bind(3, protocol_type);
  return st.Run();
}

Error ForgetProtocolType(store::Database& db, const std::string& vci, const std::string& group) {
  store::Statement st(db.raw(),
                      "DELETE FROM group_protocol_types WHERE vci = ?1 AND group_id = ?2");
  st.Bind(1, vci).Bind(2, group);
  return st.Run();
}

Result<std::map<std::string, std::string>> ProtocolTypes(store::Database& db,
                                                         const std::string& vci) {
  store::Statement st(db.raw(),
                      "SELECT group_id, protocol_type FROM group_protocol_types WHERE vci = ?1");
  st.Bind(1, vci);
  std::map<std::string, std::string> out;
  for (;;) {
    VT_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return out;
    out[st.Text(0)] = st.Text(1);
  }
}

// Decides whether a commit may be written; an empty Fault means yes. OffsetCommit and
// PutGroupsOffsets both call it with `mu_` held and keep the lock until their rows are written, so
// membership cannot change between the verdict and the write.
Fault GroupCoordinator::JudgeCommitLocked(const std::string& vci, const std::string& group_id,
                                          int64_t generation, const std::string& member_id,
                                          const std::optional<std::string>& instance_id) {
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, group_id});
  Group* g = git == groups_.end() ? nullptr : git->second.get();
  // Must run before the members and state are read: it expires sessions and may close a join
  // phase, so without it a commit could be judged against members whose time has already run out.
  if (g) Touch(*g, now, opts_.initial_rebalance_delay);
  const bool has_members = g != nullptr && !g->members.empty();
  // Both conditions are needed. A caller that gives a member ID with a negative generation is
  // judged as a member below, and one that gives a generation without a member ID is too.
  if (generation < 0 && member_id.empty()) {
    // A commit from outside the group (an admin tool) needs a group without members. A group
    // that has neither members nor offsets starts afresh as such a group.
    if (has_members) return Refuse(kUnknownMemberId, "the group has members");
    auto stored = HasOffsets(db_, vci, group_id);
    if (!stored.ok()) return InternalFault(stored.error());
    if (!*stored) {
      if (Error e = ForgetProtocolType(db_, vci, group_id)) return InternalFault(e);
    }
    return {};
  }
  if (!has_members) return Refuse(kUnknownMemberId, "unknown member ID " + member_id);
  Member* found = nullptr;
  // Also fences static members: a request whose instance ID has passed to another member ID is
  // refused here, before its generation is looked at. A null pointer means that only the member ID
  // counts.
  if (Fault f = FindMember(*g, member_id, instance_id ? &*instance_id : nullptr, &found)) return f;
  Member& m = *found;
  // As Kafka's coordinator: a closed join phase waits for its assignment; until then the
  // generation a member last synced keeps committing, also while the next phase is open.
  if (g->state == GroupState::kAwaitingSync) {
    return Refuse(kRebalanceInProgress, "the group is rebalancing");
  }
  // The comparison is made in 64 bits, so -1 matches no generation. Example: at generation 5 a
  // commit with 5 passes, also while the next join phase is open. Once that phase closes, commits
  // get kRebalanceInProgress until the assignment is there, and after that 5 is refused as
  // kIllegalGeneration.
  if (generation != int64_t{g->generation}) {
    return Refuse(kIllegalGeneration,
                  Sprintf("generation %d is not the group's %d", generation, g->generation));
  }
  // An accepted commit counts as a sign of life, like a heartbeat. Every refusal returns earlier,
  // so a refused commit does not prolong the member's session.
  m.last_seen = now;
  return {};
}

// --- Offsets ---

Result<kafkaproto::OffsetCommitResponse> GroupCoordinator::OffsetCommit(
    const std::string& vci, const acls::Caller& caller,
    const kafkaproto::OffsetCommitRequest& req) {
  kafkaproto::OffsetCommitResponse resp;
  resp.SetVersion(req.GetVersion());
  // The OffsetCommit answer has no error field for the whole request, so a refusal of the group is
  // repeated on each partition, in the order of the request. It fills the shared `resp`, which is
  // still empty at each of the calls because they all return at once.
  auto answer_all = [&](int16_t code) {
    for (const auto& t : req.Topics) {
      kafkaproto::OffsetCommitResponse::OffsetCommitResponseTopic rt;
      rt.Name = t.Name;
      for (const auto& p : t.Partitions) {
        kafkaproto::OffsetCommitResponse::OffsetCommitResponsePartition rp;
        rp.PartitionIndex = p.PartitionIndex;
        rp.ErrorCode = code;
        rt.Partitions.push_back(rp);
      }
      resp.Topics.push_back(std::move(rt));
    }
    return resp;
  };
  if (req.GroupId.empty() || req.GroupId.size() > opts_.max_group_id_bytes) {
    return answer_all(kInvalidGroupId);
  }
  VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                          req.GroupId, acls::Operation::kRead));
  if (!allowed) return answer_all(kGroupAuthorizationFailed);

  // Access checks first, outside the lock: they may call into the rest of the control plane.
  std::map<std::string, int16_t> topic_error;
  // One access check per distinct topic. The map later also takes the result of the existence
  // check, so the write loop needs to look in one place only for a topic's error.
  for (const auto& t : req.Topics) {
    if (topic_error.count(t.Name)) continue;
    VT_ASSIGN_OR_RETURN(bool topic_ok,
                        authorizer_.Authorize(vci, caller, acls::ResourceType::kTopic, t.Name,
                                              acls::Operation::kRead));
    topic_error[t.Name] = topic_ok ? kNone : kTopicAuthorizationFailed;
  }

  // Held to the end of the method, across the judgement, the existence check and the commit of the
  // transaction.
  std::lock_guard lock(mu_);
  if (Fault f = JudgeCommitLocked(vci, req.GroupId, req.GenerationIdOrMemberEpoch, req.MemberId,
                                  req.GroupInstanceId)) {
    // A store failure is no verdict on the commit, so it fails the whole call instead of being
    // reported as a Kafka code on each partition.
    if (f.code == streampb::Error::INTERNAL_ERROR) return Error(f.message);
    return answer_all(f.kafka);
  }
  store::Transaction tx(&db_);
  VT_RETURN_IF_ERROR(tx.begin_error());
  // Whether each topic exists is read inside the write: a topic deleted before it commits has
  // taken its offsets along, and rows written for it now would be picked up by a topic created
  // again under the same name.
  std::map<std::string, std::optional<int32_t>> partitions;
  // Without this hook `partitions` stays empty and the write loop can refuse only negative
  // indexes. With it, a topic that has no partition count is turned into kUnknownTopicOrPartition
  // for all its partitions.
  if (hooks_.partitions) {
    for (auto& [name, error] : topic_error) {
      if (error != kNone) continue;
      VT_ASSIGN_OR_RETURN(partitions[name], hooks_.partitions(db_, vci, name));
      if (!partitions[name]) error = kUnknownTopicOrPartition;
    }
  }
  // Read once, so that all rows of a request carry the same commit time.
  const int64_t now_nanos = clock_.WallNow().time_since_epoch().count();
  for (const auto& t : req.Topics) {
    kafkaproto::OffsetCommitResponse::OffsetCommitResponseTopic rt;
    rt.Name = t.Name;
    for (const auto& p : t.Partitions) {
      kafkaproto::OffsetCommitResponse::OffsetCommitResponsePartition rp;
      rp.PartitionIndex = p.PartitionIndex;
      rp.ErrorCode = topic_error[t.Name];
      const std::string metadata = p.CommittedMetadata.value_or("");
      // Partitions are judged one by one: a refused one keeps its own code while the others are
      // still written. With a partition count of 3, indexes 0 to 2 are accepted and 3 is answered
      // with kUnknownTopicOrPartition. Absent metadata is stored as an empty string.
      if (rp.ErrorCode == kNone) {
        auto n = partitions.find(t.Name);
        if (p.PartitionIndex < 0 ||
            (n != partitions.end() && n->second && p.PartitionIndex >= *n->second)) {
          rp.ErrorCode = kUnknownTopicOrPartition;
        } else if (metadata.size() > opts_.max_offset_metadata_bytes) {
          rp.ErrorCode = kOffsetMetadataTooLarge;
        } else {
          VT_RETURN_IF_ERROR(PutOffset(db_, vci, req.GroupId, t.Name, p.PartitionIndex,
                                       p.CommittedOffset, metadata, now_nanos));
        }
      }
      rt.Partitions.push_back(rp);
    }
    resp.Topics.push_back(std::move(rt));
  }
  // The answer already says which partitions succeeded, so it may go out only after this commit;
  // if the commit fails, the caller gets an error instead of those codes.
  VT_RETURN_IF_ERROR(tx.Commit());
  return resp;
}

Result<kafkaproto::OffsetFetchResponse> GroupCoordinator::OffsetFetch(
    const std::string& vci, const acls::Caller& caller, const kafkaproto::OffsetFetchRequest& req) {
  // All versions share the `fetch` lambda, which answers in the per-group types of version 8 and
  // later; older versions have their own types and are converted at the end. Membership plays no
  // part in reading, so the group in memory is not consulted.
  kafkaproto::OffsetFetchResponse resp;
  resp.SetVersion(req.GetVersion());
  using Part = kafkaproto::OffsetFetchResponse::OffsetFetchResponsePartitions;
  struct Wanted {
    std::string name;
    std::vector<int32_t> partitions;
  };
  // One group's answer as (group error, topics with partitions).
  auto fetch =
      [&](const std::string& group, const std::optional<std::vector<Wanted>>& topics,
          int16_t* group_error) -> Result<std::vector<std::pair<std::string, std::vector<Part>>>> {
    // There are three outcomes: an Error when the store or the authorizer fails, an empty list
    // with `group_error` set when the group may not be described, or the topics. Absent `topics`
    // asks for everything stored, while a present but empty list asks for nothing.
    std::vector<std::pair<std::string, std::vector<Part>>> out;
    *group_error = kNone;
    VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                            group, acls::Operation::kDescribe));
    if (!allowed) {
      *group_error = kGroupAuthorizationFailed;
      return out;
    }
    std::vector<OffsetRow> rows;
    {
      // The lock covers only the copying of the rows. The topic checks that follow may call into
      // other parts of the control plane and run without it.
      std::lock_guard lock(mu_);
      VT_ASSIGN_OR_RETURN(rows, LoadOffsets(db_, vci, group));
    }
    std::map<std::string, bool> topic_ok;
    // Remembers each verdict for the length of one `fetch`, as the rows of a topic with many
    // partitions would otherwise each cost an access check.
    auto may_describe = [&](const std::string& t) -> Result<bool> {
      auto it = topic_ok.find(t);
      if (it != topic_ok.end()) return it->second;
      VT_ASSIGN_OR_RETURN(bool ok, authorizer_.Authorize(vci, caller, acls::ResourceType::kTopic, t,
                                                         acls::Operation::kDescribe));
      topic_ok[t] = ok;
      return ok;
    };
    if (!topics) {
      for (const auto& r : rows) {
        VT_ASSIGN_OR_RETURN(bool ok, may_describe(r.topic));
        // When everything was asked for, topics the caller may not describe are left out without a
        // word, so their names are not disclosed. Topics the caller named itself are answered with
        // kTopicAuthorizationFailed further down.
        if (!ok) continue;
        if (out.empty() || out.back().first != r.topic)
          out.emplace_back(r.topic, std::vector<Part>{});
        Part p;
        p.PartitionIndex = r.partition;
        p.CommittedOffset = r.offset;
        p.Metadata = r.metadata;
        out.back().second.push_back(p);
      }
      return out;
    }
    // A topic or partition named more than once is answered once: a repeated name costs the
    // caller four bytes and the answer the partition's metadata.
    std::map<std::pair<std::string, int32_t>, const OffsetRow*> stored;
    // The map points into `rows`, which must not change from here on.
    for (const auto& r : rows) stored[{r.topic, r.partition}] = &r;
    std::map<std::string, size_t> topic_at;  // where in `out` a topic's answer is
    std::set<std::pair<std::string, int32_t>> answered;
    for (const auto& w : *topics) {
      VT_ASSIGN_OR_RETURN(bool ok, may_describe(w.name));
      // An index is kept rather than a pointer because `out` may move its elements as it grows.
      // For topics a, b, a the indexes are 0, 1 and again 0: the third name adds no entry, and its
      // new partitions join the first one's.
      auto [at, first] = topic_at.emplace(w.name, out.size());
      if (first) out.emplace_back(w.name, std::vector<Part>{});
      std::vector<Part>& parts = out[at->second].second;
      for (int32_t idx : w.partitions) {
        if (!answered.insert({w.name, idx}).second) continue;
        Part p;
        p.PartitionIndex = idx;
        // Offset -1 without an error code is the answer for a partition that has no committed
        // offset; it stays unless a stored row is found.
        p.CommittedOffset = -1;
        p.Metadata = "";
        if (!ok) {
          p.ErrorCode = kTopicAuthorizationFailed;
        } else if (auto r = stored.find({w.name, idx}); r != stored.end()) {
          p.CommittedOffset = r->second->offset;
          p.Metadata = r->second->metadata;
        }
        parts.push_back(p);
      }
    }
    return out;
  };

  // From version 8 a request can name several groups, and each carries its own error, so a group
  // the caller may not describe does not spoil the answers of the others.
  if (req.GetVersion() >= 8) {
    std::set<std::string> answered;  // a group named again is answered once
    for (const auto& grp : req.Groups) {
      if (!answered.insert(grp.GroupId).second) continue;
      std::optional<std::vector<Wanted>> topics;
      if (grp.Topics.has_value()) {
        topics.emplace();
        for (const auto& t : *grp.Topics) topics->push_back({t.Name, t.PartitionIndexes});
      }
      int16_t err = kNone;
      VT_ASSIGN_OR_RETURN(auto answer, fetch(grp.GroupId, topics, &err));
      kafkaproto::OffsetFetchResponse::OffsetFetchResponseGroup rg;
      rg.GroupId = grp.GroupId;
      rg.ErrorCode = err;
      for (auto& [name, parts] : answer) {
        kafkaproto::OffsetFetchResponse::OffsetFetchResponseTopics rt;
        rt.Name = name;
        rt.Partitions = std::move(parts);
        rg.Topics.push_back(std::move(rt));
      }
      resp.Groups.push_back(std::move(rg));
    }
    return resp;
  }
  std::optional<std::vector<Wanted>> topics;
  if (req.Topics.has_value()) {
    topics.emplace();
    for (const auto& t : *req.Topics) topics->push_back({t.Name, t.PartitionIndexes});
  }
  int16_t err = kNone;
  VT_ASSIGN_OR_RETURN(auto answer, fetch(req.GroupId, topics, &err));
  resp.ErrorCode = err;
  // From version 2 the top-level code set above is enough, and the empty `answer` yields no
  // topics. Below that the partitions must carry the code, which works only if the request named
  // topics.
  if (err != kNone && req.GetVersion() < 2 && topics) {
    // Versions without a top-level error report it on every partition.
    for (const auto& w : *topics) {
      kafkaproto::OffsetFetchResponse::OffsetFetchResponseTopic rt;
      rt.Name = w.name;
      for (int32_t idx : w.partitions) {
        kafkaproto::OffsetFetchResponse::OffsetFetchResponsePartition p;
        p.PartitionIndex = idx;
        p.CommittedOffset = -1;
        p.Metadata = "";
        p.ErrorCode = err;
        rt.Partitions.push_back(p);
      }
      resp.Topics.push_back(std::move(rt));
    }
    return resp;
  }
  for (auto& [name, parts] : answer) {
    kafkaproto::OffsetFetchResponse::OffsetFetchResponseTopic rt;
    rt.Name = name;
    for (const auto& p : parts) {
      kafkaproto::OffsetFetchResponse::OffsetFetchResponsePartition q;
      q.PartitionIndex = p.PartitionIndex;
      q.CommittedOffset = p.CommittedOffset;
      q.Metadata = p.Metadata;
      q.ErrorCode = p.ErrorCode;
      rt.Partitions.push_back(q);
    }
    resp.Topics.push_back(std::move(rt));
  }
  return resp;
}

Result<kafkaproto::OffsetDeleteResponse> GroupCoordinator::OffsetDelete(
    const std::string& vci, const acls::Caller& caller,
    const kafkaproto::OffsetDeleteRequest& req) {
  kafkaproto::OffsetDeleteResponse resp;
  resp.SetVersion(req.GetVersion());
  VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                          req.GroupId, acls::Operation::kDelete));
  if (!allowed) {
    resp.ErrorCode = kGroupAuthorizationFailed;
    return resp;
  }
  // As in OffsetCommit, topics are checked once each and before the lock is taken. Here the group
  // needs the delete right, but each topic only the read right.
  std::map<std::string, bool> topic_ok;
  for (const auto& t : req.Topics) {
    if (topic_ok.count(t.Name)) continue;
    VT_ASSIGN_OR_RETURN(topic_ok[t.Name],
                        authorizer_.Authorize(vci, caller, acls::ResourceType::kTopic, t.Name,
                                              acls::Operation::kRead));
  }
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, req.GroupId});
  Group* g = git == groups_.end() ? nullptr : git->second.get();
  if (g) Touch(*g, now, opts_.initial_rebalance_delay);
  const bool live = g != nullptr && !g->members.empty();
  VT_ASSIGN_OR_RETURN(bool stored, HasOffsets(db_, vci, req.GroupId));
  // Looked at after Touch, so expired members do not keep a group alive. A group is unknown only
  // if it has neither members nor offsets; an empty group with stored offsets goes on to the
  // deletion.
  if (!live && !stored) {
    resp.ErrorCode = kGroupIdNotFound;
    return resp;
  }
  // Topics that the members of a live consumer group subscribe to keep their offsets.
  std::set<std::string> subscribed;
  if (live && g->protocol_type == "consumer") {
    for (const auto& [id, m] : g->members) {
      // Only the metadata for the group's chosen protocol is read. A member without it, or whose
      // metadata does not decode, adds no topics to the set.
      const std::string* md = m.MetadataFor(g->protocol);
      if (md == nullptr) continue;
      auto sub = kafkaproto::DecodeSubscription(*md);
      if (!sub.ok()) continue;
      subscribed.insert(sub->topics.begin(), sub->topics.end());
    }
  }
  store::Transaction tx(&db_);
  VT_RETURN_IF_ERROR(tx.begin_error());
  for (const auto& t : req.Topics) {
    kafkaproto::OffsetDeleteResponse::OffsetDeleteResponseTopic rt;
    rt.Name = t.Name;
    for (const auto& p : t.Partitions) {
      kafkaproto::OffsetDeleteResponse::OffsetDeleteResponsePartition rp;
      rp.PartitionIndex = p.PartitionIndex;
      if (!topic_ok[t.Name]) {
        rp.ErrorCode = kTopicAuthorizationFailed;
      } else if (live && (g->protocol_type != "consumer" || subscribed.count(t.Name))) {
        rp.ErrorCode = kGroupSubscribedToTopic;
      } else {
        VT_RETURN_IF_ERROR(DeleteOffsets(db_, vci, req.GroupId, &t.Name, p.PartitionIndex));
      }
      rt.Partitions.push_back(rp);
    }
    resp.Topics.push_back(std::move(rt));
  }
  VT_RETURN_IF_ERROR(tx.Commit());
  return resp;
}

streampb::Error GroupCoordinator::GetGroupsOffsets(const std::string& vci,
                                                   const streampb::GetGroupsOffsetsRequest& req,
                                                   streampb::GetGroupsOffsetsResponse* resp) {
  std::lock_guard lock(mu_);
  auto rows = LoadOffsets(db_, vci, req.group_name());
  if (!rows.ok()) return Internal(rows.error());
  resp->Clear();
  auto git = groups_.find({vci, req.group_name()});
  if (git != groups_.end()) {
    // Brings the group up to date first, so that a join phase whose time has passed is not
    // reported as still running. A group that is not in memory leaves the flag at its default,
    // false.
    Touch(*git->second, clock_.Now(), opts_.initial_rebalance_delay);
    resp->set_rebalance_in_progress(git->second->state == GroupState::kJoining ||
                                    git->second->state == GroupState::kAwaitingSync);
  }
  std::map<std::string, uint64_t> dict;
  // Appends one entry to five parallel lists, which must stay equally long because a reader
  // matches them by position. Stream names are sent once and then referred to by number: rows for
  // orders, orders, billing give the dictionary [orders, billing] and the references 0, 0, 1. A
  // null `row` is marked in the empty list and filled with -1.
  auto add = [&](const std::string& stream, uint32_t shard, const OffsetRow* row) {
    auto [it, inserted] = dict.emplace(stream, dict.size());
    if (inserted) resp->add_stream_names_dictionary(stream);
    resp->add_stream_names(it->second);
    resp->add_shard_ids(shard);
    resp->add_empty_offsets(row == nullptr);
    resp->add_offsets_v2(row ? row->offset : -1);
    resp->add_metadatas(row ? row->metadata : "");
  };
  if (req.streams_filter().empty()) {
    for (const auto& r : *rows) add(r.topic, static_cast<uint32_t>(r.partition), &r);
    return {};
  }
  for (const auto& f : req.streams_filter()) {
    // A filter without shards returns only what is stored for the stream, possibly nothing. A
    // filter that names shards gets an entry for each of them, marked empty where no offset is
    // stored.
    if (f.shard_ids().empty()) {
      for (const auto& r : *rows) {
        if (r.topic == f.stream_name()) add(r.topic, static_cast<uint32_t>(r.partition), &r);
      }
      continue;
    }
    for (uint32_t shard : f.shard_ids()) {
      const OffsetRow* found = nullptr;
      for (const auto& r : *rows) {
        if (r.topic == f.stream_name() && static_cast<uint32_t>(r.partition) == shard) found = &r;
      }
      add(f.stream_name(), shard, found);
    }
  }
  return {};
}

streampb::Error GroupCoordinator::PutGroupsOffsets(const std::string& vci,
                                                   const streampb::PutGroupsOffsetsRequest& req,
                                                   streampb::PutGroupsOffsetsResponse*) {
  if (req.group_name().empty() || req.group_name().size() > opts_.max_group_id_bytes) {
    return ToStream(Refuse(kInvalidGroupId, "invalid group ID"));
  }
  std::lock_guard lock(mu_);
  // An empty instance ID names none (the field has no presence).
  std::optional<std::string> instance;
  if (!req.instance_id().empty()) instance = req.instance_id();
  if (Fault f = JudgeCommitLocked(vci, req.group_name(), req.generation_id(), req.member_id(),
                                  instance)) {
    return ToStream(f);
  }
  // Runs over the whole request before the transaction begins: unlike OffsetCommit, this call has
  // one error for everything, so a single oversized metadata refuses all its offsets and nothing
  // is written.
  for (const auto& s : req.streams()) {
    for (const auto& sh : s.shards()) {
      if (sh.metadata().size() > opts_.max_offset_metadata_bytes) {
        return ToStream(Refuse(kOffsetMetadataTooLarge, "offset metadata is too large"));
      }
    }
  }
  store::Transaction tx(&db_);
  if (tx.begin_error()) return Internal(tx.begin_error());
  const int64_t now_nanos = clock_.WallNow().time_since_epoch().count();
  for (const auto& s : req.streams()) {
    for (const auto& sh : s.shards()) {
      if (Error e = PutOffset(db_, vci, req.group_name(), s.stream_name(),
                              static_cast<int32_t>(sh.shard_id()), sh.offset_v2(), sh.metadata(),
                              now_nanos)) {
        return Internal(e);
      }
    }
  }
  if (Error e = tx.Commit()) return Internal(e);
  return {};
}

streampb::Error GroupCoordinator::PutGroupsOffsetsBatch(
    const std::string& vci, const streampb::PutGroupsOffsetsBatchRequest& req,
    streampb::PutGroupsOffsetsBatchResponse* resp) {
  resp->Clear();
  // Takes no lock here because PutGroupsOffsets takes it for each request. Each request is also
  // its own transaction, so one that fails neither stops nor undoes the others.
  for (const auto& r : req.requests()) {
    streampb::PutGroupsOffsetsResponse ignored;
    streampb::Error e = PutGroupsOffsets(vci, r, &ignored);
    // UNKNOWN_ERROR_CODE is the default code and stands for "no error". It has to be read before
    // `e` is moved into the list below. Both lists get one entry per request, so position i
    // answers request i.
    resp->add_success(e.code() == streampb::Error::UNKNOWN_ERROR_CODE);
    *resp->add_errs() = std::move(e);
  }
  return {};
}

streampb::Error GroupCoordinator::DeleteGroupsOffsets(
    const std::string& vci, const streampb::DeleteGroupsOffsetsRequest& req,
    streampb::DeleteGroupsOffsetsResponse*) {
  std::lock_guard lock(mu_);
  store::Transaction tx(&db_);
  if (tx.begin_error()) return Internal(tx.begin_error());
  for (const auto& s : req.streams()) {
    // No shards means all of the stream's offsets. The topic pointer is never null here, so the
    // form of DeleteOffsets that clears the whole group is not reached, and a request without
    // streams deletes nothing.
    if (s.shard_ids().empty()) {
      if (Error e = DeleteOffsets(db_, vci, req.group_name(), &s.stream_name())) return Internal(e);
      continue;
    }
    for (uint32_t shard : s.shard_ids()) {
      if (Error e = DeleteOffsets(db_, vci, req.group_name(), &s.stream_name(),
                                  static_cast<int32_t>(shard))) {
        return Internal(e);
      }
    }
  }
  if (Error e = tx.Commit()) return Internal(e);
  return {};
}

}  // namespace tavix::groups
