// Membership and rebalancing: joins and syncs (polled by the agent, or waited for on a forwarded
// Kafka request), heartbeats, leaving, and the time-out pass.

#include <algorithm>
#include <random>
#include <set>

#include "pkg/core/sprintf.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/groups/group_state.h"

namespace tavix::groups {

using vt::core::Errorf;
using vt::core::Sprintf;
using vt::core::TimePoint;

// Moves a consumer group from empty to joining, on to awaiting sync once CompleteJoin has picked a
// protocol and raised the generation, and to stable when the leader's sync stores the assignments.
// Time-outs take effect through Touch, which requests run on a group before they look up its
// member, so a lapsed session or a finished phase shows at the next request or pass. Forwarded
// Kafka requests are turned into the polls the agent sends, and both kinds end in JoinLocked and
// SyncLocked. The coordinator's methods share groups_ under mu_; the functions named Locked, and
// the free functions that change a Group, expect the caller to hold it.
std::optional<std::set<std::string>> CommonProtocols(const Group& g, const std::string& except) {
  std::optional<std::set<std::string>> common;
  for (const auto& [id, m] : g.members) {
    if (id == except) continue;
    std::set<std::string> mine;
    for (const auto& p : m.protocols) mine.insert(p.first);
    // The first member's set is taken whole and later ones only narrow it. With no member besides
    // the excepted one the result has no value, which means "no restriction"; an empty set would
    // mean "nothing in common".
    if (!common) {
      common = std::move(mine);
    } else {
      std::set<std::string> both;
      std::set_intersection(common->begin(), common->end(), mine.begin(), mine.end(),
                            std::inserter(both, both.begin()));
      common = std::move(both);
    }
  }
  return common;
}

// Opens a join phase and sets its three times. Members must be in the map with their rebalance
// time-outs before the call, since the longest of these bounds the phase; JoinLocked therefore
// fills in the joiner first.
void StartRebalance(Group& g, TimePoint now, std::chrono::milliseconds initial_delay) {
  const bool was_empty = g.state == GroupState::kEmpty;
  g.state = GroupState::kJoining;
  std::chrono::milliseconds longest{0};
  for (auto& [id, m] : g.members) {
    // Every member has to ask again, also the one whose join opened the phase: JoinLocked sets its
    // flag after this call.
    m.joined = false;
    longest = std::max(longest, m.rebalance_timeout);
  }
  g.rebalance_deadline = now + longest;
  // Only a group that was empty waits for more members to turn up. With an initial delay of 3 s
  // and a longest time-out of 60 s it may close after 3 s at the earliest, and later joiners can
  // push that to 60 s at most. A group that had members may close as soon as all have joined.
  g.delay_until = was_empty ? now + std::min(initial_delay, longest) : now;
  g.initial_delay_limit = was_empty ? now + longest : now;
  ++g.version;
}

// Each new member restarts the initial delay, up to the limit set when the phase opened. With a
// delay of 3 s and a limit of 10 s, joins at 2, 4, 6 and 8 s move the end to 5, 7, 9 and then 10
// s. Once the delay has run out it is not opened again.
void ExtendInitialDelay(Group& g, TimePoint now, std::chrono::milliseconds initial_delay) {
  if (g.state != GroupState::kJoining || now >= g.delay_until) return;
  g.delay_until = std::min(now + initial_delay, g.initial_delay_limit);
}

// Drops what belonged to the members but keeps the protocol type and the pending IDs, whose
// holders may still join. The Group object itself stays in groups_ until PassLocked forgets it, so
// pointers to it remain valid after the last member has left.
void BecomeEmpty(Group& g) {
  g.state = GroupState::kEmpty;
  g.members.clear();
  g.leader.clear();
  g.protocol.clear();
  g.last_join = CompletedJoin();
  // The generation moves on even without members, so a request that names the former one no longer
  // matches.
  ++g.generation;
  ++g.version;
}

// Closes the join phase: who has not joined is dropped, the protocol is voted on, and the outcome
// is copied to last_join. That copy lets a slow poller read the result even after the next phase
// has opened.
void CompleteJoin(Group& g) {
  for (auto it = g.members.begin(); it != g.members.end();) {
    it = it->second.joined ? std::next(it) : g.members.erase(it);
  }
  if (g.members.empty()) {
    BecomeEmpty(g);
    return;
  }
  // There is a value here because the group has members. The set is not empty either: JoinLocked
  // admits a member only if it shares a protocol with all the others.
  auto common = CommonProtocols(g, "");
  std::map<std::string, int> votes;
  for (const auto& [id, m] : g.members) {
    for (const auto& p : m.protocols) {
      if (common->count(p.first)) {
        ++votes[p.first];
        // A member has one vote, for the first of its own protocols that all support. If A lists
        // range, roundrobin and both B and C list roundrobin, range, then roundrobin wins by 2 to
        // 1.
        break;
      }
    }
  }
  // The leader stays in office if it rejoined. Otherwise the first member in the map takes over,
  // before the vote is counted, because the leader's list decides ties.
  if (!g.members.count(g.leader)) g.leader = g.members.begin()->first;
  // Ties go to the leader's preference.
  std::string chosen;
  // The comparison is strict, so the earlier entry in the leader's list keeps a tie: with one vote
  // each for range and roundrobin, a leader that lists range first gets range.
  int best = -1;
  for (const auto& p : g.members.at(g.leader).protocols) {
    auto v = votes.find(p.first);
    if (v != votes.end() && v->second > best) {
      best = v->second;
      chosen = p.first;
    }
  }
  g.protocol = chosen;
  ++g.generation;
  g.state = GroupState::kAwaitingSync;
  // The snapshot is built anew under the raised generation; the same number goes into each
  // member's join_generation, and AnswerJoinPoll compares the two to tell who took part.
  g.last_join = CompletedJoin();
  g.last_join.generation = g.generation;
  g.last_join.leader = g.leader;
  g.last_join.protocol = g.protocol;
  for (auto& [id, m] : g.members) {
    m.join_generation = g.generation;
    // Cleared so that the member counts as answered by this phase and not as joined in the next
    // one. The assignment goes too, as it belonged to the previous generation.
    m.joined = false;
    m.assignment.clear();
    const std::string* md = m.MetadataFor(g.protocol);
    g.last_join.members.push_back({id, m.instance_id, md ? *md : std::string()});
  }
  ++g.version;
}

// Takes one member out and lets the rest rebalance. The ID is read again after the erase, so it
// must not be a reference to the key in g.members; callers pass a copy.
void RemoveMember(Group& g, const std::string& id, TimePoint now,
                  std::chrono::milliseconds initial_delay) {
  if (!g.members.erase(id)) return;
  if (g.leader == id) g.leader.clear();
  ++g.version;
  if (g.members.empty()) {
    // A group that is joining already is left as it is: its phase goes on with one member less,
    // and the next Touch sees whether that was the last one missing. Several members leaving
    // together thus open one phase, not one each.
    BecomeEmpty(g);
  } else if (g.state == GroupState::kStable || g.state == GroupState::kAwaitingSync) {
    StartRebalance(g, now, initial_delay);
  }
}

// Applies everything that is due by now: pending IDs lapse, silent members go, and then the join
// phase closes if it can. The order matters, because a dropped member is no longer waited for in
// the same call. It may erase members, so pointers to them must be looked up again afterwards.
void Touch(Group& g, TimePoint now, std::chrono::milliseconds initial_delay) {
  std::erase_if(g.pending_ids, [&](const auto& kv) { return now >= kv.second; });
  // The IDs are copied first because RemoveMember erases from the map walked here. The comparison
  // is strict: with a session of 10000 ms a member silent for exactly that long stays, and one
  // silent for 10001 ms goes.
  std::vector<std::string> expired;
  for (const auto& [id, m] : g.members) {
    if (now - m.last_seen > m.session_timeout) expired.push_back(id);
  }
  for (const auto& id : expired) RemoveMember(g, id, now, initial_delay);
  if (g.state != GroupState::kJoining) return;
  bool all = std::all_of(g.members.begin(), g.members.end(),
                         [](const auto& kv) { return kv.second.joined; });
  // Before the deadline the phase needs both all members and the end of the initial delay. At the
  // deadline it closes regardless, and CompleteJoin drops those who did not come.
  if ((all && now >= g.delay_until) || now >= g.rebalance_deadline) CompleteJoin(g);
}

// Finds a member and checks that its instance ID fits. On refusal *out is null. A null instance_id
// skips the instance check; a pointer to an empty string does not.
Fault FindMember(Group& g, const std::string& member_id, const std::string* instance_id,
                 Member** out) {
  *out = nullptr;
  // Looked at before the member ID, so that a static consumer whose place was taken over under a
  // new ID is told that it is fenced, not that its ID is unknown.
  if (instance_id != nullptr && !instance_id->empty()) {
    for (const auto& [id, m] : g.members) {
      if (m.instance_id == *instance_id && id != member_id) {
        return Refuse(kFencedInstanceId, "the group instance ID belongs to another member");
      }
    }
  }
  auto it = g.members.find(member_id);
  if (it == g.members.end()) return Refuse(kUnknownMemberId, "unknown member ID " + member_id);
  // This also refuses a static member that leaves out its instance ID, and a dynamic member that
  // names one: the two must be equal, empty or not.
  if (instance_id != nullptr && it->second.instance_id != *instance_id) {
    return Refuse(kFencedInstanceId, "the group instance ID belongs to another member");
  }
  *out = &it->second;
  return {};
}

namespace {

// The ID is echoed to every member of the group, whatever version it speaks: the client ID is
// cut so that the whole fits.
constexpr size_t kMemberIDSuffixBytes = 1 + 16 + 8;

std::string MemberIDPrefix(const std::string& client_id) {
  return client_id.empty() ? std::string("member")
                           : client_id.substr(0, kMaxEchoedIdBytes - kMemberIDSuffixBytes);
}

}  // namespace

// The suffix has a fixed length: a dash, 16 hex digits of a random number and 8 of the counter.
// The counter is masked to 32 bits because a larger one would print more digits than
// NewMemberIDBytes reckons with. Client ID "web" gives 3 + 25 = 28 bytes.
std::string NewMemberID(const std::string& client_id, uint64_t counter) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%s-%016x%08x", MemberIDPrefix(client_id), rng(), counter & 0xffffffff);
}

// Lets JoinLocked weigh a new ID against the byte limit before one is made. It must stay in step
// with the format in NewMemberID.
size_t NewMemberIDBytes(const std::string& client_id) {
  return MemberIDPrefix(client_id).size() + kMemberIDSuffixBytes;
}

// Runs the pass for each known cluster with nobody to report to. Clusters are gathered from memory
// and from the stored offsets, since one whose groups have all been forgotten may still have
// offsets that outlive the retention.
void GroupCoordinator::ExpireAll() {
  std::lock_guard lock(mu_);
  std::set<std::string> clusters;
  for (const auto& [key, g] : groups_) clusters.insert(key.first);
  store::Statement st(db_.raw(), "SELECT DISTINCT vci FROM group_offsets");
  for (;;) {
    auto row = st.Step();
    if (!row.ok() || !*row) break;
    clusters.insert(st.Text(0));
  }
  // The result is dropped on purpose of the loop: an error in one cluster does not keep the others
  // from their pass.
  for (const auto& vci : clusters) (void)PassLocked(vci, nullptr);
}

streampb::Error GroupCoordinator::TimeoutGroupHeartbeats(
    const std::string& vci, const streampb::TimeoutGroupHeartbeatsRequest& req,
    streampb::TimeoutGroupHeartbeatsResponse* resp) {
  std::lock_guard lock(mu_);
  // The pass is always run in full and fills a response of its own; the request's flags choose
  // only what is copied out. On an error the caller's response stays untouched.
  streampb::TimeoutGroupHeartbeatsResponse full;
  // An Error that still has UNKNOWN_ERROR_CODE is what PassLocked returns when nothing went wrong.
  if (streampb::Error e = PassLocked(vci, &full); e.code() != streampb::Error::UNKNOWN_ERROR_CODE) {
    return e;
  }
  resp->Clear();
  if (req.include_group_transitions()) {
    *resp->mutable_transition_to_rebalance() = full.transition_to_rebalance();
    *resp->mutable_transition_to_sync() = full.transition_to_sync();
    *resp->mutable_transition_to_stable() = full.transition_to_stable();
    *resp->mutable_transition_to_empty() = full.transition_to_empty();
  }
  if (req.include_group_summaries()) *resp->mutable_groups() = full.groups();
  if (req.include_deletions()) {
    *resp->mutable_deleted_groups() = full.deleted_groups();
    *resp->mutable_deleted_offsets() = full.deleted_offsets();
  }
  return {};
}

// Applies time-outs to the cluster's groups, forgets the empty ones, and deletes offsets past the
// retention, in that order. With a null out it does the same work and only leaves out the report.
streampb::Error GroupCoordinator::PassLocked(const std::string& vci,
                                             streampb::TimeoutGroupHeartbeatsResponse* out) {
  const TimePoint now = clock_.Now();
  for (auto& [key, gp] : groups_) {
    if (key.first != vci) continue;
    Group& g = *gp;
    const GroupState before = g.state;
    // Gathered ahead of Touch, which erases the very members to be named. The summary is therefore
    // mixed: state, member count and time-outs are from before, version and generation from after.
    std::vector<std::string> expiring;
    std::chrono::milliseconds earliest{0}, min_session{0};
    bool first = true;
    for (const auto& [id, m] : g.members) {
      if (now - m.last_seen > m.session_timeout) expiring.push_back(id);
      // What is left of the session, negative once it has run out. A member last seen 8 s ago with
      // a 10 s session has 2000 ms left; after 12 s it is at -2000, which the summary reports as
      // 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m.last_seen +
                                                                        m.session_timeout - now);
      if (first || left < earliest) earliest = left;
      if (first || m.session_timeout < min_session) min_session = m.session_timeout;
      first = false;
    }
    const size_t members_before = g.members.size();
    const uint32_t generation_before = g.generation;
    Touch(g, now, opts_.initial_rebalance_delay);
    if (out == nullptr) continue;
    if (g.state != before || g.generation != generation_before) {
      switch (g.state) {
        case GroupState::kJoining:
          out->add_transition_to_rebalance(g.id);
          break;
        case GroupState::kAwaitingSync:
          out->add_transition_to_sync(g.id);
          break;
        case GroupState::kStable:
          out->add_transition_to_stable(g.id);
          break;
        case GroupState::kEmpty:
          if (before != GroupState::kEmpty) out->add_transition_to_empty(g.id);
          break;
      }
    }
    auto* sum = out->add_groups();
    sum->set_group_id(g.id);
    sum->set_state(static_cast<int32_t>(before));
    sum->set_num_members(static_cast<int64_t>(members_before));
    sum->set_earliest_timeout_ms(std::max<int64_t>(earliest.count(), 0));
    sum->set_group_version(g.version);
    for (const auto& id : expiring) sum->add_timed_out_members(id);
    sum->set_generation_id(g.generation);
    sum->set_min_session_timeout_ms(static_cast<uint64_t>(min_session.count()));
    if (g.state == GroupState::kJoining) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(g.rebalance_deadline - now);
      sum->set_rebalance_timeout_ms(static_cast<uint64_t>(std::max<int64_t>(left.count(), 0)));
    }
  }

  // An empty group keeps nothing that its offsets do not: it is forgotten in memory, and its
  // offsets are kept for the retention from now on.
  const int64_t wall_now = clock_.WallNow().time_since_epoch().count();
  // The map is ordered by cluster and then by group, so the groups of one cluster lie together and
  // the walk ends at the first key of another.
  for (auto it = groups_.lower_bound({vci, ""}); it != groups_.end() && it->first.first == vci;) {
    const Group& g = *it->second;
    if (!g.members.empty() || !g.pending_ids.empty()) {
      ++it;
      continue;
    }
    // The store is written before the group is erased: if that fails, the group is still in memory
    // and a later pass tries again. The reference g ends with the erase below.
    if (Error e = KeepOffsetsFrom(db_, vci, g.id, wall_now)) return Internal(e);
    it = groups_.erase(it);
  }

  // Groups that have stayed without members for longer than the retention go, offsets and all.
  // Members are kept in memory only: after a start, the members of groups that were live rejoin
  // within a session time-out, and until then no group is known to be empty.
  if (now - opened_ < opts_.max_session_timeout) return {};
  const int64_t horizon =
      wall_now -
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.offset_retention).count();
  std::vector<std::string> expired;
  {
    // The newest commit decides for the whole group. With a retention of 7 days, a group whose
    // partitions were committed 9 and 2 days ago keeps both offsets. The IDs are collected and the
    // statement closed before any rows are deleted.
    store::Statement st(db_.raw(),
                        "SELECT group_id FROM group_offsets WHERE vci = ?1 GROUP BY group_id"
                        " HAVING MAX(commit_nanos) < ?2");
    st.Bind(1, vci).Bind(2, horizon);
    for (;;) {
      auto row = st.Step();
      if (!row.ok()) return Internal(row.error());
      if (!*row) break;
      expired.push_back(st.Text(0));
    }
  }
  for (const auto& id : expired) {
    auto git = groups_.find({vci, id});
    // A live consumer may go without a commit for longer than the retention. Its offsets stay as
    // long as the group has a member or a pending ID.
    if (git != groups_.end() &&
        (!git->second->members.empty() || !git->second->pending_ids.empty())) {
      continue;
    }
    if (out != nullptr) {
      // The rows are read before they are deleted because the report names each topic and
      // partition.
      auto rows = LoadOffsets(db_, vci, id);
      if (!rows.ok()) return Internal(rows.error());
      for (const auto& r : *rows) {
        auto* d = out->add_deleted_offsets();
        d->set_group_id(id);
        d->set_stream_name(r.topic);
        d->set_shard_id(static_cast<uint32_t>(r.partition));
      }
      out->add_deleted_groups(id);
    }
    if (Error e = DeleteOffsets(db_, vci, id)) return Internal(e);
    if (git != groups_.end()) groups_.erase(git);
  }
  return {};
}

// --- Join and sync, polled by the agent ---

streampb::Error GroupCoordinator::JoinGroup(const std::string& vci,
                                            const streampb::JoinGroupRequest& req,
                                            streampb::JoinGroupResponse* resp) {
  // The lock spans the time-outs, the checks and the change, so two members that join at once are
  // handled one after the other.
  std::lock_guard lock(mu_);
  return ToStream(JoinLocked(vci, req, resp));
}

// Asks on behalf of a waiting member whether its join has an answer yet. It adds no member and
// opens no join by itself; resp is written only when the result is true.
bool GroupCoordinator::JoinReady(const std::string& vci, const std::string& group_id,
                                 const std::string& member_id, streampb::JoinGroupResponse* resp) {
  std::lock_guard lock(mu_);
  auto git = groups_.find({vci, group_id});
  if (git == groups_.end()) return false;
  Group& g = *git->second;
  const TimePoint now = clock_.Now();
  Touch(g, now, opts_.initial_rebalance_delay);
  auto mit = g.members.find(member_id);
  if (mit == g.members.end()) return false;
  // The wait itself counts as a sign of life. It is noted after Touch, so a member whose session
  // had already run out is gone and not revived.
  mit->second.last_seen = now;
  streampb::JoinGroupResponse ans;
  AnswerJoinPoll(g, member_id, now, &ans);
  // Until then the partly filled answer is thrown away and the caller goes on waiting.
  if (ans.poll_state().state() != streampb::PollState::COMPLETED) return false;
  *resp = std::move(ans);
  return true;
}

// Serves the first join and each later poll alike. The request is checked on its own first, then
// against the cluster's limits, then against the group; only after that is the member entered, a
// rebalance opened if needed, and the answer read from the group's state.
Fault GroupCoordinator::JoinLocked(const std::string& vci, const streampb::JoinGroupRequest& req,
                                   streampb::JoinGroupResponse* resp) {
  if (req.group_id().empty() || req.group_id().size() > opts_.max_group_id_bytes) {
    return Refuse(kInvalidGroupId, "invalid group ID");
  }
  if (req.group_instance_id().size() > kMaxEchoedIdBytes) {
    return Refuse(kInvalidRequest,
                  Sprintf("a group instance ID of %d bytes exceeds the limit of %d",
                          req.group_instance_id().size(), kMaxEchoedIdBytes));
  }
  const std::chrono::milliseconds session(req.session_timeout_ms());
  if (session < opts_.min_session_timeout || session > opts_.max_session_timeout) {
    return Refuse(kInvalidSessionTimeout,
                  Sprintf("session timeout %d ms lies outside %d..%d ms", req.session_timeout_ms(),
                          opts_.min_session_timeout.count(), opts_.max_session_timeout.count()));
  }
  if (req.protocols().empty()) {
    return Refuse(kInconsistentGroupProtocol, "protocols cannot be empty");
  }
  if (req.has_protocol_type() && req.protocol_type().empty()) {
    return Refuse(kInconsistentGroupProtocol, "protocol type cannot be empty");
  }
  // Names count as well as metadata, since both are kept for the member.
  size_t metadata_bytes = 0;
  for (const auto& p : req.protocols()) {
    if (p.name().empty()) {
      return Refuse(kInconsistentGroupProtocol, "protocol names cannot be empty");
    }
    metadata_bytes += p.name().size() + p.metadata().size();
  }
  if (metadata_bytes > opts_.max_member_metadata_bytes) {
    Fault f = Refuse(kGroupMaxSizeReached,
                     Sprintf("member metadata of %d bytes exceeds the limit of %d bytes",
                             metadata_bytes, opts_.max_member_metadata_bytes));
    // A Fault carries a Kafka code and a stream code. Only the latter is replaced, so a forwarded
    // Kafka request still answers kGroupMaxSizeReached.
    f.code = streampb::Error::GROUPS_MAX_BYTES_REACHED;
    return f;
  }

  // What the member will hold; a member that comes without an ID is given one.
  const size_t joining_bytes =
      metadata_bytes + req.group_instance_id().size() + req.client_id().size() +
      req.client_host().size() +
      (req.member_id().empty() ? NewMemberIDBytes(req.client_id()) : req.member_id().size());
  if (Fault f = CheckClusterCapsLocked(vci, req.group_id(), joining_bytes)) return f;
  const TimePoint now = clock_.Now();
  // The lookup creates the slot, so it has to follow the check of the limits, which counts the
  // groups in memory. If the join is refused further down, the new group is left without members
  // and the next pass forgets it.
  auto& slot = groups_[{vci, req.group_id()}];
  if (!slot) {
    slot = std::make_unique<Group>();
    slot->id = req.group_id();
  }
  Group& g = *slot;
  Touch(g, now, opts_.initial_rebalance_delay);

  // A request without a protocol type is taken to mean the group's own. An empty group is bound to
  // no type, so the next member may bring another.
  const std::string protocol_type = req.has_protocol_type() ? req.protocol_type() : g.protocol_type;
  if (!g.members.empty() && !protocol_type.empty() && protocol_type != g.protocol_type) {
    return Refuse(
        kInconsistentGroupProtocol,
        Sprintf("protocol type %q does not match the group's %q", protocol_type, g.protocol_type));
  }

  // A member must share a protocol with every other member (`self` is its own place).
  auto unsupported = [&](const std::string& self) -> Fault {
    // No value means that there is nobody to agree with, and any protocol will do. If the others
    // have only range in common, a member offering sticky and range is let in and one offering
    // just sticky is refused.
    auto common = CommonProtocols(g, self);
    if (!common) return {};
    bool shared = std::any_of(req.protocols().begin(), req.protocols().end(),
                              [&](const auto& p) { return common->count(p.name()) > 0; });
    if (shared) return {};
    return Refuse(kInconsistentGroupProtocol,
                  "none of the member's protocols is supported by the group");
  };

  std::string member_id = req.member_id();
  // A static member replaced after its join phase closed and before the leader's assignment is
  // in: the leader assigns under the old ID, so the group rebalances to let it learn the new one.
  bool replaced_awaiting_sync = false;
  if (member_id.empty() && !req.group_instance_id().empty()) {
    // A static member that comes back without its ID takes over its old place.
    for (const auto& [id, m] : g.members) {
      if (m.instance_id == req.group_instance_id()) {
        member_id = id;
        break;
      }
    }
    if (!member_id.empty()) {
      // A join that is refused leaves the place, and the consumer holding it, as they were.
      if (Fault f = unsupported(member_id)) return f;
      // The ID is the map's key, so the member is copied, erased and entered again under a new
      // one. Its generation, protocols and assignment come along, which is what lets a restarted
      // member of a stable group go on without a rebalance.
      Member old = g.members.at(member_id);
      g.members.erase(member_id);
      // The new ID shuts out the previous holder: its next request names the old ID with the same
      // instance ID, and FindMember answers that it is fenced.
      old.id = NewMemberID(req.client_id(), ++next_member_);
      if (g.leader == member_id) g.leader = old.id;
      if (g.last_join.leader == member_id) g.last_join.leader = old.id;
      // The snapshot has to follow the change, or the leader would still be given the old ID when
      // it reads the outcome of the phase.
      for (auto& e : g.last_join.members) {
        if (e.id == member_id) e.id = old.id;
      }
      member_id = old.id;
      g.members.emplace(member_id, std::move(old));
      replaced_awaiting_sync = g.state == GroupState::kAwaitingSync;
    }
  }
  // Only the first request of a join can open a rebalance for a member of the current generation;
  // the later polls just collect the outcome.
  const bool fresh = req.num_poll_iteration() == 0;
  Member* m = nullptr;
  bool id_first = false;  // a new member that learns its ID before it joins
  if (member_id.empty()) {
    // Pending IDs take up room as well, since each may turn into a member. A member that returns
    // with its pending ID has been counted already and is not checked again.
    if (g.members.size() + g.pending_ids.size() >= opts_.max_group_size) {
      return Refuse(kGroupMaxSizeReached, Sprintf("the group has reached its maximum of %d members",
                                                  opts_.max_group_size));
    }
    member_id = NewMemberID(req.client_id(), ++next_member_);
    id_first = req.require_known_member_id() && req.group_instance_id().empty();
  } else if (!req.group_instance_id().empty() || !g.pending_ids.count(member_id)) {
    // A pending ID was given to a dynamic member; a static member never holds one.
    const std::string& instance_id = req.group_instance_id();
    // With a pending ID this lookup is skipped and m stays null, which marks the member as new
    // below. Any other ID must belong to a present member.
    if (Fault f = FindMember(g, member_id, &instance_id, &m)) return f;
  }
  // A member still polling for a join phase that closed with it learns that phase's outcome, also
  // when the leader has synced since and opened the next phase: Kafka would have answered it the
  // moment the phase closed. Its poll then counts as no join of the open phase.
  if (m != nullptr && !fresh && m->join_generation > req.poll_generation_id() &&
      m->join_generation == g.last_join.generation) {
    // Say the member was told generation 4 while it waited and the phase closed as 5: 5 is above
    // 4, so it gets the outcome of 5 even if another phase is open by now. The return comes before
    // its fields are rewritten and before it could be marked as joined.
    m->last_seen = now;
    AnswerJoinPoll(g, member_id, now, resp);
    return {};
  }
  if (Fault f = unsupported(member_id)) return f;
  if (id_first) {
    // The member joins with this ID next time. Until then it is no member, so a client that
    // drops this answer and asks again leaves nothing behind that a rebalance would wait for.
    // The refusal's message is the ID, as the agent passes it on.
    g.pending_ids[member_id] = now + session;
    return Refuse(kMemberIdRequired, member_id);
  }
  const bool is_new = m == nullptr;
  if (is_new) {
    // The ID moves from pending to member, so that it is counted once.
    g.pending_ids.erase(member_id);
    m = &g.members[member_id];
    m->id = member_id;
    ++g.version;
  }
  // The first member of an empty group settles the protocol type, and the check above holds later
  // joiners to it. It is also written to the database, as the group in memory is forgotten once it
  // is empty.
  if (g.members.size() == 1 && (is_new || g.protocol_type != protocol_type)) {
    g.protocol_type = protocol_type;
    if (Error e = KeepProtocolType(db_, vci, g.id, protocol_type)) return InternalFault(e);
  }
  m->instance_id = req.group_instance_id();
  m->client_id = req.client_id();
  m->client_host = req.client_host();
  m->session_timeout = session;
  m->rebalance_timeout = std::chrono::milliseconds(
      req.rebalance_timeout_ms() > 0 ? int64_t{req.rebalance_timeout_ms()} : session.count());
  std::vector<std::pair<std::string, std::string>> protocols;
  for (const auto& p : req.protocols()) protocols.emplace_back(p.name(), p.metadata());
  // Compared before the new list replaces the old one. Order and metadata count too: the same
  // protocols in another order are a change, since the order is the member's vote.
  const bool same_protocols = protocols == m->protocols;
  m->protocols = std::move(protocols);
  m->last_seen = now;

  const bool completed_before =
      m->join_generation == g.generation &&
      (g.state == GroupState::kAwaitingSync || g.state == GroupState::kStable);
  // A repeated join of a member of the current generation (a client retrying after a lost
  // answer) gets that generation again instead of a new rebalance, unless its protocols changed
  // or, once stable, it is the leader (a leader's join asks for a new assignment).
  const bool repeat = completed_before && same_protocols && !replaced_awaiting_sync &&
                      (g.state == GroupState::kAwaitingSync || member_id != g.leader);
  // In stable generation 7, a follower that sends the same join again is answered with 7 and
  // nobody is disturbed; the same from the leader, or from a follower with other metadata, opens a
  // new phase. So does a new member. If a phase is open already, nothing is restarted.
  if (g.state != GroupState::kJoining &&
      (replaced_awaiting_sync || (!(completed_before && !fresh) && !repeat))) {
    StartRebalance(g, now, opts_.initial_rebalance_delay);
  } else if (is_new) {
    ExtendInitialDelay(g, now, opts_.initial_rebalance_delay);
  }
  // Has to follow StartRebalance, which clears the flag for all members.
  if (g.state == GroupState::kJoining) m->joined = true;
  // Run a second time because this join may be the last one missing: the phase then closes here
  // and the answer below already holds its outcome. The pointer m must not be used from here on,
  // as members may have been erased.
  Touch(g, now, opts_.initial_rebalance_delay);

  if (!g.members.count(member_id)) {
    return Refuse(kUnknownMemberId, "the member left the group during its join");
  }
  AnswerJoinPoll(g, member_id, now, resp);
  return {};
}

// The usual interval, stretched (to less than twice it) so that the poll lands when the initial
// delay ends: a member that joined before the last one then learns the closed phase with the
// others instead of one interval later. Agents refuse intervals below the usual one.
std::chrono::nanoseconds GroupCoordinator::JoinPollInterval(const Group& g, TimePoint now) const {
  const std::chrono::nanoseconds usual = opts_.poll_interval;
  const std::chrono::nanoseconds until = g.delay_until - now;
  // With a usual interval of 1 s: 1.4 s to go gives 1.401 s, while 2.5 s to go gives 1 s, and the
  // poll after that is stretched. The extra millisecond puts the poll past the end of the delay,
  // when Touch can close the phase.
  if (g.state == GroupState::kJoining && until >= usual && until < 2 * usual) {
    return until + std::chrono::milliseconds(1);
  }
  return usual;
}

// Only reads the group, so Touch must have run before it. The member has to be present, since it
// is looked up with at().
void GroupCoordinator::AnswerJoinPoll(const Group& g, const std::string& member_id, TimePoint now,
                                      streampb::JoinGroupResponse* resp) const {
  resp->Clear();
  resp->set_member_id(member_id);
  resp->set_state(static_cast<int32_t>(g.state));
  resp->set_group_version(g.version);
  resp->set_group_rebalance_timeout_ms(static_cast<uint64_t>(
      (g.rebalance_deadline - now).count() > 0
          ? std::chrono::duration_cast<std::chrono::milliseconds>(g.rebalance_deadline - now)
                .count()
          : 0));
  const Member& me = g.members.at(member_id);
  // The member's phase has closed when it joined the latest closed phase and no later phase
  // has let it join again (the open phase only asks members that were answered already).
  const bool done =
      me.join_generation != 0 && me.join_generation == g.last_join.generation && !me.joined;
  // The generation given here is that of the last closed phase. The member sends it back as
  // poll_generation_id, and JoinLocked tells by it whether a phase has closed in the meantime.
  if (!done) {
    resp->set_generation_id(g.generation);
    resp->set_leader(g.leader);
    resp->set_protocol(g.protocol);
    resp->mutable_poll_state()->set_state(streampb::PollState::POLL_AGAIN);
    resp->mutable_poll_state()->set_recommended_polling_interval_nanos(
        static_cast<uint64_t>(JoinPollInterval(g, now).count()));
    for (const auto& [id, other] : g.members) {
      if (!other.joined) resp->add_pending(id);
    }
    return;
  }
  // Answered from the snapshot and not from the group, whose leader may have left since the phase
  // closed.
  const CompletedJoin& j = g.last_join;
  resp->mutable_poll_state()->set_state(streampb::PollState::COMPLETED);
  resp->set_generation_id(j.generation);
  resp->set_leader(j.leader);
  resp->set_protocol(j.protocol);
  // Only the leader works out the assignment, so only it is sent the members and their metadata;
  // the others get an empty list.
  if (member_id == j.leader) {
    for (const auto& e : j.members) {
      auto* out = resp->add_members();
      out->set_member_id(e.id);
      out->set_group_instance_id(e.instance_id);
      out->set_metadata(e.metadata);
    }
  }
}

// Adds up the cluster's members and pending IDs anew on each call. There is no running total that
// a change of membership would have to keep in step.
size_t GroupCoordinator::HeldBytesLocked(const std::string& vci) const {
  size_t bytes = 0;
  for (auto it = groups_.lower_bound({vci, ""}); it != groups_.end() && it->first.first == vci;
       ++it) {
    for (const auto& [id, m] : it->second->members) bytes += m.HeldBytes();
    for (const auto& [id, until] : it->second->pending_ids) bytes += id.size();
  }
  return bytes;
}

// Shared by joins and by the leader's sync, which are held to the same limit on bytes.
Fault GroupCoordinator::TooManyBytes(size_t held, size_t adding) const {
  Fault f = Refuse(kGroupMaxSizeReached,
                   Sprintf("the cluster's consumer groups hold %d bytes for their members; "
                           "%d more would pass the limit of %d bytes",
                           held, adding, opts_.max_cluster_member_metadata_bytes));
  f.code = streampb::Error::GROUPS_MAX_BYTES_REACHED;
  return f;
}

// Checks a join against the cluster's limits without changing anything. It runs before Touch, so
// members whose sessions have run out still count until a request or a pass removes them.
Fault GroupCoordinator::CheckClusterCapsLocked(const std::string& vci, const std::string& group_id,
                                               size_t joining_bytes) {
  size_t groups = 0;
  bool exists = false;
  for (auto it = groups_.lower_bound({vci, ""}); it != groups_.end() && it->first.first == vci;
       ++it) {
    ++groups;
    exists = exists || it->first.second == group_id;
  }
  // Only a group not yet in memory can be one too many: at a limit of 100 with 100 groups, members
  // may go on joining those, and a join to another group is refused.
  if (!exists && groups >= opts_.max_groups_per_cluster) {
    Fault f = Refuse(kGroupMaxSizeReached,
                     Sprintf("the cluster has reached its maximum of %d consumer groups",
                             opts_.max_groups_per_cluster));
    f.code = streampb::Error::LIMIT_EXCEEDED_ERROR;
    return f;
  }
  // A rejoining member's own bytes are counted in `held` already; counting them twice errs on
  // the safe side only near the cap.
  const size_t held = HeldBytesLocked(vci);
  if (held + joining_bytes > opts_.max_cluster_member_metadata_bytes) {
    return TooManyBytes(held, joining_bytes);
  }
  return {};
}

streampb::Error GroupCoordinator::SyncGroup(const std::string& vci,
                                            const streampb::SyncGroupRequest& req,
                                            streampb::SyncGroupResponse* resp) {
  std::lock_guard lock(mu_);
  return ToStream(SyncLocked(vci, req, resp));
}

// Checks the request, stores the assignments if it comes from the leader at the right moment, and
// answers with the member's own share or asks it to poll again.
Fault GroupCoordinator::SyncLocked(const std::string& vci, const streampb::SyncGroupRequest& req,
                                   streampb::SyncGroupResponse* resp) {
  // Sizes are checked before the group is touched, whoever sent the request, so an assignment that
  // is too large changes nothing.
  for (const auto& a : req.assignments()) {
    if (a.assignment().size() > opts_.max_assignment_bytes) {
      Fault f = Refuse(kGroupMaxSizeReached,
                       Sprintf("an assignment of %d bytes exceeds the limit of %d bytes",
                               a.assignment().size(), opts_.max_assignment_bytes));
      f.code = streampb::Error::GROUPS_MAX_BYTES_REACHED;
      return f;
    }
  }
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, req.group_id()});
  if (git == groups_.end()) return Refuse(kUnknownMemberId, "unknown group");
  Group& g = *git->second;
  Touch(g, now, opts_.initial_rebalance_delay);
  Member* found = nullptr;
  const std::string& instance_id = req.instance_id();
  if (Fault f = FindMember(g, req.member_id(), &instance_id, &found)) return f;
  Member& m = *found;
  // Touch may just have closed a phase or emptied the group and so raised the generation; a member
  // that names the former one has to join again.
  if (req.generation_id() != g.generation) {
    return Refuse(kIllegalGeneration, Sprintf("generation %d is not the group's %d",
                                              req.generation_id(), g.generation));
  }
  // Names left empty are not compared, as a forwarded Kafka request may come without them.
  if ((!req.protocol_type().empty() && req.protocol_type() != g.protocol_type) ||
      (!req.protocol_name().empty() && req.protocol_name() != g.protocol)) {
    return Refuse(kInconsistentGroupProtocol, "protocol does not match the group's");
  }
  m.last_seen = now;
  // A member that learned its generation late, after the leader had stored the assignment and a
  // new join phase had opened, still gets its share of that generation: Kafka would have
  // answered its waiting SyncGroup when the leader's arrived. It rejoins when its heartbeat says
  // so.
  const bool late_but_stored = g.state == GroupState::kJoining &&
                               g.synced_generation == g.generation &&
                               m.join_generation == g.generation;
  // Opening a phase does not raise the generation. If the leader synced generation 5 and a new
  // member then opened a phase, a follower still syncing 5 gets its share; if the leader had not
  // synced 5 yet, the follower is told to rejoin.
  if (g.state == GroupState::kJoining && !late_but_stored) {
    return Refuse(kRebalanceInProgress, "the group is rebalancing");
  }
  // The first sync of the leader settles the generation. If it repeats the request once the group
  // is stable, it gets its stored share back and the assignments sent along are ignored.
  if (g.state == GroupState::kAwaitingSync && req.member_id() == g.leader) {
    // The assignments replace those the members hold (cleared when the join phase closed).
    size_t stored = 0, adding = 0;
    for (const auto& [id, other] : g.members) stored += other.assignment.size();
    for (const auto& a : req.assignments()) {
      // Shares for IDs that are not in the group are neither counted nor stored.
      if (g.members.count(a.member_id())) adding += a.assignment().size();
    }
    const size_t held = HeldBytesLocked(vci) - stored;
    // A refusal leaves the group awaiting sync with nothing stored, so the leader can send a
    // smaller assignment for the same generation.
    if (held + adding > opts_.max_cluster_member_metadata_bytes) {
      return TooManyBytes(held, adding);
    }
    // A member that the leader left out ends up with an empty assignment. If an ID is listed
    // twice, the later entry wins.
    for (auto& [id, other] : g.members) other.assignment.clear();
    for (const auto& a : req.assignments()) {
      auto target = g.members.find(a.member_id());
      if (target != g.members.end()) target->second.assignment = a.assignment();
    }
    g.state = GroupState::kStable;
    // Remembered beyond the stable state: once a new phase opens, this is what shows that the
    // shares of the closed generation are still there to be handed out.
    g.synced_generation = g.generation;
    ++g.version;
  }
  resp->Clear();
  resp->set_leader(g.leader);
  resp->set_state(static_cast<int32_t>(g.state));
  resp->set_group_version(g.version);
  if (g.state == GroupState::kStable || late_but_stored) {
    resp->mutable_poll_state()->set_state(streampb::PollState::COMPLETED);
    resp->set_protocol_name(g.protocol);
    resp->set_assignment(m.assignment);
  } else {
    resp->mutable_poll_state()->set_state(streampb::PollState::POLL_AGAIN);
    resp->mutable_poll_state()->set_recommended_polling_interval_nanos(
        static_cast<uint64_t>(std::chrono::nanoseconds(opts_.poll_interval).count()));
  }
  return {};
}

// --- Join and sync forwarded as Kafka requests ---

namespace {

// The caller's wait, or a single poll that answers at once.
GroupWait& PollOf(GroupWait* wait, GroupWait& single) {
  // Without a wait there will be no second round, so the single poll is also the last and the
  // caller is never asked to come back. The caller owns `single`, which must outlive the returned
  // reference.
  single.last = true;
  GroupWait& w = wait ? *wait : single;
  // A value left from the round before would tell the caller to retry although this round has
  // answered.
  w.retry_after.reset();
  return w;
}

}  // namespace

// Runs one round of a join. While the phase is open and time is left, retry_after is set and the
// caller comes back with the same request and the same wait; the wait carries the member ID, the
// generation and the count of polls between rounds.
Result<kafkaproto::JoinGroupResponse> GroupCoordinator::JoinGroup(
    const std::string& vci, const acls::Caller& caller, const streampb::KafkaRequest& forwarded,
    const kafkaproto::JoinGroupRequest& req, GroupWait* wait) {
  GroupWait single;
  GroupWait& w = PollOf(wait, single);
  kafkaproto::JoinGroupResponse resp;
  resp.SetVersion(req.GetVersion());
  resp.MemberId = req.MemberId;
  VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                          req.GroupId, acls::Operation::kRead));
  if (!allowed) {
    resp.ErrorCode = kGroupAuthorizationFailed;
    return resp;
  }
  if (req.SessionTimeoutMs < 0) {
    resp.ErrorCode = kInvalidSessionTimeout;
    return resp;
  }
  // The poll as the agent would send it.
  streampb::JoinGroupRequest poll;
  poll.set_group_id(req.GroupId);
  poll.set_session_timeout_ms(req.SessionTimeoutMs);
  // Version 0 has no rebalance time-out; the session time-out stands in.
  poll.set_rebalance_timeout_ms(static_cast<uint32_t>(std::max(req.RebalanceTimeoutMs, 0)));
  // The client's request stays the same in each round, with an empty ID for a new member. The ID
  // given in the first round is put in its place; otherwise each round would enter another member.
  poll.set_member_id(req.MemberId.empty() ? w.member_id : req.MemberId);
  poll.set_group_instance_id(req.GroupInstanceId.value_or(""));
  // From version 4 a new dynamic member is first given its ID, as the agent asks for it.
  poll.set_require_known_member_id(req.GetVersion() >= 4 && !req.GroupInstanceId.has_value());
  for (const auto& p : req.Protocols) {
    auto* out = poll.add_protocols();
    out->set_name(p.Name);
    out->set_metadata(std::string(p.Metadata.view()));
  }
  poll.set_client_id(forwarded.client_id());
  poll.set_client_host(caller.host.empty() ? "UNKNOWN_CLIENT_HOST" : caller.host);
  // Zero in the first round marks a fresh join; from the second on, the poll only collects the
  // outcome.
  poll.set_num_poll_iteration(w.polls);
  poll.set_poll_generation_id(w.generation);
  poll.set_protocol_type(req.ProtocolType);

  std::lock_guard lock(mu_);
  streampb::JoinGroupResponse ans;
  if (Fault f = JoinLocked(vci, poll, &ans)) {
    resp.ErrorCode = f.kafka;
    // For this refusal the message is the new ID itself, which the client needs for its next join.
    // Other errors return the ID that the client sent.
    if (f.kafka == kMemberIdRequired) resp.MemberId = f.message;
    return resp;
  }
  resp.MemberId = ans.member_id();
  if (ans.poll_state().state() == streampb::PollState::POLL_AGAIN) {
    w.member_id = ans.member_id();
    w.generation = ans.generation_id();
    ++w.polls;
    if (!w.last) {
      // Rounded up, so that the next poll does not come early: 1400.3 ms becomes 1401, whereas
      // 1400 could fall just before the phase can close.
      w.retry_after = std::chrono::ceil<std::chrono::milliseconds>(
          std::chrono::nanoseconds(ans.poll_state().recommended_polling_interval_nanos()));
      return resp;
    }
    // Out of time: a new member learns its ID and joins again with it; any other is told to
    // rejoin. A member the client cannot name again (no ID before version 4) is let go.
    if (req.MemberId.empty() && req.GetVersion() >= 4) {
      resp.ErrorCode = kMemberIdRequired;
    } else {
      if (req.MemberId.empty()) {
        auto git = groups_.find({vci, req.GroupId});
        if (git != groups_.end()) {
          // The client never learned this ID and cannot use it again. Left in place, the member
          // would get a share of the next assignment that nobody consumes until its session ran
          // out.
          RemoveMember(*git->second, ans.member_id(), clock_.Now(), opts_.initial_rebalance_delay);
        }
        resp.MemberId.clear();
      }
      resp.ErrorCode = kRebalanceInProgress;
    }
    return resp;
  }
  resp.GenerationId = static_cast<int32_t>(ans.generation_id());
  resp.ProtocolType = req.ProtocolType;
  resp.ProtocolName = ans.protocol();
  resp.Leader = ans.leader();
  for (const auto& m : ans.members()) {
    kafkaproto::JoinGroupResponse::JoinGroupResponseMember out;
    out.MemberId = m.member_id();
    if (!m.group_instance_id().empty()) out.GroupInstanceId = m.group_instance_id();
    out.Metadata = m.metadata();
    resp.Members.push_back(std::move(out));
  }
  return resp;
}

// Runs one round of a sync, in the same way as the join above. Nothing but the poll count has to
// be carried over, since the request already names the member and its generation.
Result<kafkaproto::SyncGroupResponse> GroupCoordinator::SyncGroup(
    const std::string& vci, const acls::Caller& caller, const kafkaproto::SyncGroupRequest& req,
    GroupWait* wait) {
  GroupWait single;
  GroupWait& w = PollOf(wait, single);
  kafkaproto::SyncGroupResponse resp;
  resp.SetVersion(req.GetVersion());
  VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                          req.GroupId, acls::Operation::kRead));
  if (!allowed) {
    resp.ErrorCode = kGroupAuthorizationFailed;
    return resp;
  }
  // The poll's generation is unsigned: -1 would turn into 4294967295, so negative values are
  // refused before the conversion.
  if (req.GenerationId < 0) {
    resp.ErrorCode = kIllegalGeneration;
    return resp;
  }
  streampb::SyncGroupRequest poll;
  poll.set_group_id(req.GroupId);
  poll.set_generation_id(static_cast<uint32_t>(req.GenerationId));
  poll.set_member_id(req.MemberId);
  poll.set_protocol_name(req.ProtocolName.value_or(""));
  for (const auto& a : req.Assignments) {
    auto* out = poll.add_assignments();
    out->set_member_id(a.MemberId);
    out->set_assignment(std::string(a.Assignment.view()));
  }
  poll.set_instance_id(req.GroupInstanceId.value_or(""));
  poll.set_num_poll_iteration(w.polls);
  poll.set_protocol_type(req.ProtocolType.value_or(""));

  std::lock_guard lock(mu_);
  streampb::SyncGroupResponse ans;
  if (Fault f = SyncLocked(vci, poll, &ans)) {
    resp.ErrorCode = f.kafka;
    return resp;
  }
  if (ans.poll_state().state() == streampb::PollState::POLL_AGAIN) {
    ++w.polls;
    if (!w.last) {
      w.retry_after = opts_.poll_interval;
    } else {
      // The leader's assignment did not come in time, and the client is sent back to join again.
      resp.ErrorCode = kRebalanceInProgress;
    }
    return resp;
  }
  resp.ProtocolType = req.ProtocolType;
  resp.ProtocolName = ans.protocol_name();
  resp.Assignment = ans.assignment();
  return resp;
}

// --- Heartbeats and leaving ---

namespace {

// During a rebalance the fault is set together with state and version, which the batch call passes
// on. With any other fault the two stay zero.
struct HeartbeatAnswer {
  Fault fault;
  int32_t state = 0;
  int64_t version = 0;
};

}  // namespace

namespace {

// Checks one heartbeat and renews the session; mu_ must be held for the map passed in. Touch runs
// first, so a heartbeat that comes after the session has run out finds the member gone and does
// not save it.
HeartbeatAnswer HeartbeatLocked(
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Group>>& groups,
    const std::string& vci, const std::string& group_id, const std::string& member_id,
    const std::string& instance_id, int64_t generation, TimePoint now,
    std::chrono::milliseconds delay) {
  HeartbeatAnswer a;
  auto git = groups.find({vci, group_id});
  if (git == groups.end()) {
    a.fault = Refuse(kUnknownMemberId, "unknown group");
    return a;
  }
  Group& g = *git->second;
  Touch(g, now, delay);
  Member* m = nullptr;
  if (Fault f = FindMember(g, member_id, &instance_id, &m)) {
    a.fault = std::move(f);
    return a;
  }
  if (generation != g.generation) {
    a.fault = Refuse(kIllegalGeneration,
                     Sprintf("generation %d is not the group's %d", generation, g.generation));
    return a;
  }
  // Renewed during a rebalance too, so a member that finishes its work before rejoining does not
  // lose its session. A heartbeat with a wrong generation was turned away above and renews
  // nothing.
  m->last_seen = now;
  a.state = static_cast<int32_t>(g.state);
  a.version = g.version;
  if (g.state == GroupState::kJoining) {
    a.fault = Refuse(kRebalanceInProgress, "the group is rebalancing");
  }
  return a;
}

}  // namespace

streampb::Error GroupCoordinator::HeartbeatGroup(const std::string& vci,
                                                 const streampb::HeartbeatGroupRequest& req,
                                                 streampb::HeartbeatGroupResponse* resp) {
  std::lock_guard lock(mu_);
  HeartbeatAnswer a =
      HeartbeatLocked(groups_, vci, req.group_id(), req.member_id(), req.instance_id(),
                      req.generation_id(), clock_.Now(), opts_.initial_rebalance_delay);
  // Here a rebalance is reported as an error, unlike in the batch call below.
  if (a.fault) return ToStream(a.fault);
  resp->set_state(a.state);
  resp->set_group_version(a.version);
  return {};
}

streampb::Error GroupCoordinator::HeartbeatGroupBatch(const std::string& vci,
                                                      const streampb::HeartbeatBatchRequest& req,
                                                      streampb::HeartbeatBatchResponse* resp) {
  std::lock_guard lock(mu_);
  resp->Clear();
  // Each request adds one entry to errs, success and responses, also when it fails, so the same
  // index in all three belongs to the same request. A failed heartbeat does not stop the rest, and
  // the call itself returns no error.
  for (const auto& r : req.requests()) {
    HeartbeatAnswer a =
        HeartbeatLocked(groups_, vci, r.group_id(), r.member_id(), r.instance_id(),
                        r.generation_id(), clock_.Now(), opts_.initial_rebalance_delay);
    // A heartbeat during a rebalance is accepted; its state tells the member to rejoin.
    const bool ok = !a.fault || a.fault.kafka == kRebalanceInProgress;
    *resp->add_errs() = ok ? streampb::Error() : ToStream(a.fault);
    resp->add_success(ok);
    auto* out = resp->add_responses();
    if (ok) {
      out->set_state(a.state);
      out->set_group_version(a.version);
    }
  }
  return {};
}

Result<kafkaproto::HeartbeatResponse> GroupCoordinator::Heartbeat(
    const std::string& vci, const acls::Caller& caller, const kafkaproto::HeartbeatRequest& req) {
  kafkaproto::HeartbeatResponse resp;
  resp.SetVersion(req.GetVersion());
  VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                          req.GroupId, acls::Operation::kRead));
  if (!allowed) {
    resp.ErrorCode = kGroupAuthorizationFailed;
    return resp;
  }
  std::lock_guard lock(mu_);
  HeartbeatAnswer a =
      HeartbeatLocked(groups_, vci, req.GroupId, req.MemberId, req.GroupInstanceId.value_or(""),
                      req.GenerationId, clock_.Now(), opts_.initial_rebalance_delay);
  // A rebalance reaches the client as kRebalanceInProgress, although its session has been renewed.
  resp.ErrorCode = a.fault.kafka;
  return resp;
}

namespace {

// One member leaving; the member is named by its ID or, for a static member, its instance ID.
Fault LeaveLocked(Group* g, const std::string& member_id, const std::string& instance_id,
                  TimePoint now, std::chrono::milliseconds delay) {
  if (g == nullptr) return Refuse(kUnknownMemberId, "unknown group");
  std::string id = member_id;
  // An instance ID alone is enough to find the member. If a member ID comes with it, the two must
  // name the same member, so a replaced consumer cannot remove its successor.
  if (!instance_id.empty()) {
    std::string by_instance;
    for (const auto& [mid, m] : g->members) {
      if (m.instance_id == instance_id) by_instance = mid;
    }
    if (by_instance.empty()) return Refuse(kUnknownMemberId, "unknown group instance ID");
    if (!id.empty() && id != by_instance) {
      return Refuse(kFencedInstanceId, "the group instance ID belongs to another member");
    }
    id = by_instance;
  }
  if (!g->members.count(id)) return Refuse(kUnknownMemberId, "unknown member ID " + id);
  // The member goes at once, without waiting for its session to end, and the others rebalance if
  // the group was stable or awaiting sync.
  RemoveMember(*g, id, now, delay);
  return {};
}

}  // namespace

streampb::Error GroupCoordinator::LeaveGroup(const std::string& vci,
                                             const streampb::LeaveGroupRequest& req,
                                             streampb::LeaveGroupResponse* resp) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, req.group_id()});
  // The pointer holds for the whole call: losing its last member empties the group but does not
  // take it out of groups_.
  Group* g = git == groups_.end() ? nullptr : git->second.get();
  if (g) Touch(*g, now, opts_.initial_rebalance_delay);
  for (const auto& m : req.members()) {
    Fault f =
        LeaveLocked(g, m.member_id(), m.group_instance_id(), now, opts_.initial_rebalance_delay);
    // The first refusal ends the call; members handled before it have left already.
    if (f) return ToStream(f);
  }
  resp->set_group_version(g ? g->version : 0);
  return {};
}

Result<kafkaproto::LeaveGroupResponse> GroupCoordinator::LeaveGroup(
    const std::string& vci, const acls::Caller& caller, const kafkaproto::LeaveGroupRequest& req) {
  kafkaproto::LeaveGroupResponse resp;
  resp.SetVersion(req.GetVersion());
  VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                          req.GroupId, acls::Operation::kRead));
  if (!allowed) {
    resp.ErrorCode = kGroupAuthorizationFailed;
    return resp;
  }
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, req.GroupId});
  Group* g = git == groups_.end() ? nullptr : git->second.get();
  if (g) Touch(*g, now, opts_.initial_rebalance_delay);
  // Before version 3 the request names a single member at its top level and the result is the
  // answer's own error code. Later versions list several members.
  if (req.GetVersion() < 3) {
    resp.ErrorCode = LeaveLocked(g, req.MemberId, "", now, opts_.initial_rebalance_delay).kafka;
    return resp;
  }
  if (g == nullptr) {
    resp.ErrorCode = kUnknownMemberId;
    return resp;
  }
  // Each member gets a result of its own, and one that is unknown or fenced does not keep the
  // others from leaving.
  for (const auto& m : req.Members) {
    kafkaproto::LeaveGroupResponse::MemberResponse r;
    r.MemberId = m.MemberId;
    r.GroupInstanceId = m.GroupInstanceId;
    r.ErrorCode = LeaveLocked(g, m.MemberId, m.GroupInstanceId.value_or(""), now,
                              opts_.initial_rebalance_delay)
                      .kafka;
    resp.Members.push_back(std::move(r));
  }
  return resp;
}

}  // namespace tavix::groups
