#include "tavix/groups/group_coordinator.h"

#include <algorithm>
#include <random>
#include <set>

#include "kafkaproto/consumer_protocol.h"
#include "pkg/core/sprintf.h"
#include "pkg/kafka/utils/node_id.h"

namespace tavix::groups {
namespace {

using vt::core::Errorf;
using vt::core::Sprintf;
using vt::core::TimePoint;
using Code = streampb::Error::Code;

// Kafka error codes answered here.
constexpr int16_t kNone = 0;
constexpr int16_t kUnknownTopicOrPartition = 3;
constexpr int16_t kOffsetMetadataTooLarge = 12;
constexpr int16_t kCoordinatorNotAvailable = 15;
constexpr int16_t kIllegalGeneration = 22;
constexpr int16_t kInconsistentGroupProtocol = 23;
constexpr int16_t kInvalidGroupId = 24;
constexpr int16_t kUnknownMemberId = 25;
constexpr int16_t kInvalidSessionTimeout = 26;
constexpr int16_t kRebalanceInProgress = 27;
constexpr int16_t kTopicAuthorizationFailed = 29;
constexpr int16_t kGroupAuthorizationFailed = 30;
constexpr int16_t kInvalidRequest = 42;
constexpr int16_t kNonEmptyGroup = 68;
constexpr int16_t kGroupIdNotFound = 69;
constexpr int16_t kGroupMaxSizeReached = 81;
constexpr int16_t kFencedInstanceId = 82;
constexpr int16_t kGroupSubscribedToTopic = 86;

// A refusal, in both vocabularies: the Kafka code for forwarded requests and the stream-service
// code (which the agent maps back to the same Kafka code) for the stream calls.
struct Fault {
  int16_t kafka = kNone;
  Code code = streampb::Error::UNKNOWN_ERROR_CODE;
  std::string message;
  explicit operator bool() const { return kafka != kNone; }
};

Fault Refuse(int16_t kafka, std::string message) {
  Fault f;
  f.kafka = kafka;
  f.message = std::move(message);
  switch (kafka) {
    case kUnknownMemberId:
      f.code = streampb::Error::GROUP_MEMBER_UNKOWN_ERROR;
      break;
    case kInconsistentGroupProtocol:
      f.code = streampb::Error::GROUP_INCONSISTENT_PROTOCOLS;
      break;
    case kIllegalGeneration:
      f.code = streampb::Error::GROUP_INVALID_GENERATION;
      break;
    case kInvalidGroupId:
      f.code = streampb::Error::GROUP_INVALID_GROUP_ID;
      break;
    case kRebalanceInProgress:
      f.code = streampb::Error::GROUP_REBALANCE_IN_PROGRESS;
      break;
    case kNonEmptyGroup:
      f.code = streampb::Error::GROUP_NOT_EMPTY;
      break;
    case kInvalidSessionTimeout:
      f.code = streampb::Error::GROUP_INVALID_SESSION_TIMEOUT;
      break;
    case kGroupMaxSizeReached:
      f.code = streampb::Error::GROUP_MAX_SIZE_REACHED;
      break;
    case kFencedInstanceId:
      f.code = streampb::Error::GROUP_FENCED_INSTANCE_ID;
      break;
    case kOffsetMetadataTooLarge:
      f.code = streampb::Error::GROUP_OFFSET_METADATA_TOO_LARGE;
      break;
    case kGroupIdNotFound:
      f.code = streampb::Error::GROUP_ID_NOT_FOUND;
      break;
    case kGroupSubscribedToTopic:
      f.code = streampb::Error::GROUP_SUBSCRIBED_TO_TOPIC;
      break;
    case kInvalidRequest:
      f.code = streampb::Error::INVALID_ARGUMENT_ERROR;
      break;
    default:
      f.code = streampb::Error::INTERNAL_ERROR;
      break;
  }
  return f;
}

streampb::Error ToStream(const Fault& f) {
  streampb::Error e;
  if (!f) return e;
  e.set_code(f.code);
  e.set_message(f.message);
  return e;
}

streampb::Error Internal(const Error& e) {
  streampb::Error out;
  out.set_code(streampb::Error::INTERNAL_ERROR);
  out.set_message(e.message());
  return out;
}

struct Member {
  std::string id;
  std::string instance_id;
  std::string client_id;
  std::string client_host;
  std::chrono::milliseconds session_timeout{0};
  std::chrono::milliseconds rebalance_timeout{0};
  std::vector<std::pair<std::string, std::string>> protocols;  // name, metadata
  std::string assignment;
  TimePoint last_seen;
  bool joined = false;           // has joined the open rebalance
  uint32_t join_generation = 0;  // the generation whose join it completed (0: none yet)

  const std::string* MetadataFor(const std::string& protocol) const {
    for (const auto& p : protocols) {
      if (p.first == protocol) return &p.second;
    }
    return nullptr;
  }
};


}  // namespace

struct GroupCoordinator::Group {
  std::string id;
  GroupState state = GroupState::kEmpty;
  uint32_t generation = 0;
  std::string protocol_type;
  std::string protocol;
  std::string leader;
  std::map<std::string, Member> members;
  int64_t version = 0;
  TimePoint rebalance_deadline;
  TimePoint delay_until;
};

namespace {

using Group = GroupCoordinator::Group;

// The protocols that every member other than `except` supports.
std::optional<std::set<std::string>> CommonProtocols(const Group& g, const std::string& except) {
  std::optional<std::set<std::string>> common;
  for (const auto& [id, m] : g.members) {
    if (id == except) continue;
    std::set<std::string> mine;
    for (const auto& p : m.protocols) mine.insert(p.first);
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

void StartRebalance(Group& g, TimePoint now, std::chrono::milliseconds initial_delay) {
  const bool was_empty = g.state == GroupState::kEmpty;
  g.state = GroupState::kJoining;
  std::chrono::milliseconds longest{0};
  for (auto& [id, m] : g.members) {
    m.joined = false;
    longest = std::max(longest, m.rebalance_timeout);
  }
  g.rebalance_deadline = now + longest;
  g.delay_until = was_empty ? now + std::min(initial_delay, longest) : now;
  ++g.version;
}

void BecomeEmpty(Group& g) {
  g.state = GroupState::kEmpty;
  g.members.clear();
  g.leader.clear();
  g.protocol.clear();
  ++g.generation;
  ++g.version;
}

// Closes the join phase: members that have not joined leave, the generation moves on and the
// protocol that most members prefer among those all support is chosen.
void CompleteJoin(Group& g) {
  for (auto it = g.members.begin(); it != g.members.end();) {
    it = it->second.joined ? std::next(it) : g.members.erase(it);
  }
  if (g.members.empty()) {
    BecomeEmpty(g);
    return;
  }
  auto common = CommonProtocols(g, "");
  std::map<std::string, int> votes;
  for (const auto& [id, m] : g.members) {
    for (const auto& p : m.protocols) {
      if (common->count(p.first)) {
        ++votes[p.first];
        break;
      }
    }
  }
  if (!g.members.count(g.leader)) g.leader = g.members.begin()->first;
  // Ties go to the leader's preference.
  std::string chosen;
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
  for (auto& [id, m] : g.members) {
    m.join_generation = g.generation;
    m.joined = false;
    m.assignment.clear();
  }
  ++g.version;
}

void RemoveMember(Group& g, const std::string& id, TimePoint now,
                  std::chrono::milliseconds initial_delay) {
  if (!g.members.erase(id)) return;
  if (g.leader == id) g.leader.clear();
  ++g.version;
  if (g.members.empty()) {
    BecomeEmpty(g);
  } else if (g.state == GroupState::kStable || g.state == GroupState::kAwaitingSync) {
    StartRebalance(g, now, initial_delay);
  }
}

// Applies what time has decided: expired sessions and a join phase that may close.
void Touch(Group& g, TimePoint now, std::chrono::milliseconds initial_delay) {
  std::vector<std::string> expired;
  for (const auto& [id, m] : g.members) {
    if (now - m.last_seen > m.session_timeout) expired.push_back(id);
  }
  for (const auto& id : expired) RemoveMember(g, id, now, initial_delay);
  if (g.state != GroupState::kJoining) return;
  bool all = std::all_of(g.members.begin(), g.members.end(),
                         [](const auto& kv) { return kv.second.joined; });
  if ((all && now >= g.delay_until) || now >= g.rebalance_deadline) CompleteJoin(g);
}

std::string HostPort(const std::string& address, std::string* host) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  *host = address.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return address.substr(colon + 1);
}

}  // namespace

std::string GroupStateName(std::optional<GroupState> s) {
  if (!s) return "Dead";
  switch (*s) {
    case GroupState::kStable:
      return "Stable";
    case GroupState::kJoining:
      return "PreparingRebalance";
    case GroupState::kAwaitingSync:
      return "CompletingRebalance";
    case GroupState::kEmpty:
      return "Empty";
  }
  return "Dead";
}

GroupCoordinator::GroupCoordinator(store::Database& db, vt::core::Clock& clock,
                                   acls::Authorizer& authorizer, Options opts, Hooks hooks)
    : db_(db), clock_(clock), authorizer_(authorizer), opts_(opts), hooks_(std::move(hooks)) {
  // Agents end a join or sync whose recommended interval is below half a second.
  opts_.poll_interval = std::max(opts_.poll_interval, std::chrono::milliseconds(500));
}

GroupCoordinator::~GroupCoordinator() = default;

Result<std::unique_ptr<GroupCoordinator>> GroupCoordinator::Open(store::Database& db,
                                                                 vt::core::Clock& clock,
                                                                 acls::Authorizer& authorizer,
                                                                 Options opts, Hooks hooks) {
  if (Error e = db.Exec("CREATE TABLE IF NOT EXISTS group_offsets ("
                        " vci TEXT NOT NULL, group_id TEXT NOT NULL, topic TEXT NOT NULL,"
                        " partition INTEGER NOT NULL, committed_offset INTEGER NOT NULL,"
                        " metadata TEXT NOT NULL, commit_nanos INTEGER NOT NULL,"
                        " PRIMARY KEY (vci, group_id, topic, partition))")) {
    return Errorf("creating the group offsets table: %w", e);
  }
  return std::unique_ptr<GroupCoordinator>(
      new GroupCoordinator(db, clock, authorizer, opts, std::move(hooks)));
}

namespace {

struct OffsetRow {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = -1;
  std::string metadata;
};

Result<std::vector<OffsetRow>> LoadOffsets(store::Database& db, const std::string& vci,
                                           const std::string& group) {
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

// Deletes a group's offsets: all, one topic's, or one partition's.
Error DeleteOffsets(store::Database& db, const std::string& vci, const std::string& group,
                    const std::string* topic = nullptr, std::optional<int32_t> partition = {}) {
  if (topic == nullptr) {
    store::Statement st(db.raw(), "DELETE FROM group_offsets WHERE vci = ?1 AND group_id = ?2");
    st.Bind(1, vci).Bind(2, group);
    return st.Run();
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
  return st.Step();
}

std::string NewMemberID(const std::string& client_id, uint64_t counter) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%s-%016x%08x", client_id.empty() ? std::string("member") : client_id, rng(),
                 counter & 0xffffffff);
}

}  // namespace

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
  for (const auto& vci : clusters) (void)PassLocked(vci, nullptr);
}

streampb::Error GroupCoordinator::TimeoutGroupHeartbeats(
    const std::string& vci, const streampb::TimeoutGroupHeartbeatsRequest& req,
    streampb::TimeoutGroupHeartbeatsResponse* resp) {
  std::lock_guard lock(mu_);
  streampb::TimeoutGroupHeartbeatsResponse full;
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

streampb::Error GroupCoordinator::PassLocked(const std::string& vci,
                                             streampb::TimeoutGroupHeartbeatsResponse* out) {
  const TimePoint now = clock_.Now();
  for (auto& [key, gp] : groups_) {
    if (key.first != vci) continue;
    Group& g = *gp;
    const GroupState before = g.state;
    std::vector<std::string> expiring;
    std::chrono::milliseconds earliest{0}, min_session{0};
    bool first = true;
    for (const auto& [id, m] : g.members) {
      if (now - m.last_seen > m.session_timeout) expiring.push_back(id);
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

  // An empty group keeps nothing that its offsets do not: it is forgotten in memory.
  for (auto it = groups_.lower_bound({vci, ""}); it != groups_.end() && it->first.first == vci;) {
    it = it->second->members.empty() ? groups_.erase(it) : std::next(it);
  }

  // Groups without members whose newest commit is past the retention go, offsets and all.
  const int64_t horizon =
      clock_.WallNow().time_since_epoch().count() -
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.offset_retention).count();
  std::vector<std::string> expired;
  {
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
    if (git != groups_.end() && !git->second->members.empty()) continue;
    if (out != nullptr) {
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
  if (req.group_id().empty() || req.group_id().size() > opts_.max_group_id_bytes) {
    return ToStream(Refuse(kInvalidGroupId, "invalid group ID"));
  }
  const std::chrono::milliseconds session(req.session_timeout_ms());
  if (session < opts_.min_session_timeout || session > opts_.max_session_timeout) {
    return ToStream(
        Refuse(kInvalidSessionTimeout,
               Sprintf("session timeout %d ms lies outside %d..%d ms", req.session_timeout_ms(),
                       opts_.min_session_timeout.count(), opts_.max_session_timeout.count())));
  }
  if (req.protocols().empty()) {
    return ToStream(Refuse(kInconsistentGroupProtocol, "protocols cannot be empty"));
  }
  if (req.has_protocol_type() && req.protocol_type().empty()) {
    return ToStream(Refuse(kInconsistentGroupProtocol, "protocol type cannot be empty"));
  }
  size_t metadata_bytes = 0;
  for (const auto& p : req.protocols()) {
    if (p.name().empty()) {
      return ToStream(Refuse(kInconsistentGroupProtocol, "protocol names cannot be empty"));
    }
    metadata_bytes += p.name().size() + p.metadata().size();
  }
  if (metadata_bytes > opts_.max_member_metadata_bytes) {
    Fault f = Refuse(kGroupMaxSizeReached,
                     Sprintf("member metadata of %d bytes exceeds the limit of %d bytes",
                             metadata_bytes, opts_.max_member_metadata_bytes));
    f.code = streampb::Error::GROUPS_MAX_BYTES_REACHED;
    return ToStream(f);
  }

  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  auto& slot = groups_[{vci, req.group_id()}];
  if (!slot) {
    slot = std::make_unique<Group>();
    slot->id = req.group_id();
  }
  Group& g = *slot;
  Touch(g, now, opts_.initial_rebalance_delay);

  const std::string protocol_type = req.has_protocol_type() ? req.protocol_type() : g.protocol_type;
  if (!g.members.empty() && !protocol_type.empty() && protocol_type != g.protocol_type) {
    return ToStream(Refuse(
        kInconsistentGroupProtocol,
        Sprintf("protocol type %q does not match the group's %q", protocol_type, g.protocol_type)));
  }

  std::string member_id = req.member_id();
  if (member_id.empty() && !req.group_instance_id().empty()) {
    // A static member that comes back without its ID takes over its old place.
    for (const auto& [id, m] : g.members) {
      if (m.instance_id == req.group_instance_id()) {
        member_id = id;
        break;
      }
    }
    if (!member_id.empty()) {
      Member old = g.members.at(member_id);
      g.members.erase(member_id);
      old.id = NewMemberID(req.client_id(), ++next_member_);
      if (g.leader == member_id) g.leader = old.id;
      member_id = old.id;
      g.members.emplace(member_id, std::move(old));
    }
  }
  const bool fresh = req.num_poll_iteration() == 0;
  Member* m = nullptr;
  if (member_id.empty()) {
    if (g.members.size() >= opts_.max_group_size) {
      return ToStream(
          Refuse(kGroupMaxSizeReached,
                 Sprintf("the group has reached its maximum of %d members", opts_.max_group_size)));
    }
    member_id = NewMemberID(req.client_id(), ++next_member_);
  } else {
    auto it = g.members.find(member_id);
    if (it == g.members.end()) {
      return ToStream(Refuse(kUnknownMemberId, "unknown member ID " + member_id));
    }
    if (it->second.instance_id != req.group_instance_id()) {
      return ToStream(Refuse(kFencedInstanceId, "the group instance ID belongs to another member"));
    }
    m = &it->second;
  }
  if (auto common = CommonProtocols(g, member_id)) {
    bool shared = std::any_of(req.protocols().begin(), req.protocols().end(),
                              [&](const auto& p) { return common->count(p.name()) > 0; });
    if (!shared) {
      return ToStream(Refuse(kInconsistentGroupProtocol,
                             "none of the member's protocols is supported by the group"));
    }
  }
  if (m == nullptr) {
    m = &g.members[member_id];
    m->id = member_id;
    ++g.version;
  }
  if (g.members.size() == 1) g.protocol_type = protocol_type;
  m->instance_id = req.group_instance_id();
  m->client_id = req.client_id();
  m->client_host = req.client_host();
  m->session_timeout = session;
  m->rebalance_timeout = std::chrono::milliseconds(
      req.rebalance_timeout_ms() > 0 ? int64_t{req.rebalance_timeout_ms()} : session.count());
  std::vector<std::pair<std::string, std::string>> protocols;
  for (const auto& p : req.protocols()) protocols.emplace_back(p.name(), p.metadata());
  const bool same_protocols = protocols == m->protocols;
  m->protocols = std::move(protocols);
  m->last_seen = now;

  const bool completed_before =
      m->join_generation == g.generation &&
      (g.state == GroupState::kAwaitingSync || g.state == GroupState::kStable);
  // A repeated join of a member of the current generation (a client retrying after a lost
  // answer) gets that generation again instead of a new rebalance, unless its protocols changed
  // or, once stable, it is the leader (a leader's join asks for a new assignment).
  const bool repeat = completed_before && same_protocols &&
                      (g.state == GroupState::kAwaitingSync || member_id != g.leader);
  if (g.state != GroupState::kJoining && !(completed_before && !fresh) && !repeat) {
    StartRebalance(g, now, opts_.initial_rebalance_delay);
  }
  if (g.state == GroupState::kJoining) m->joined = true;
  Touch(g, now, opts_.initial_rebalance_delay);

  resp->Clear();
  auto it = g.members.find(member_id);
  if (it == g.members.end()) {
    return ToStream(Refuse(kUnknownMemberId, "the member left the group during its join"));
  }
  const Member& me = it->second;
  resp->set_member_id(member_id);
  resp->set_generation_id(g.generation);
  resp->set_leader(g.leader);
  resp->set_protocol(g.protocol);
  resp->set_state(static_cast<int32_t>(g.state));
  resp->set_group_version(g.version);
  resp->set_group_rebalance_timeout_ms(static_cast<uint64_t>(
      (g.rebalance_deadline - now).count() > 0
          ? std::chrono::duration_cast<std::chrono::milliseconds>(g.rebalance_deadline - now)
                .count()
          : 0));
  const bool done = me.join_generation == g.generation &&
                    (g.state == GroupState::kAwaitingSync || g.state == GroupState::kStable);
  if (done) {
    resp->mutable_poll_state()->set_state(streampb::PollState::COMPLETED);
    if (member_id == g.leader) {
      for (const auto& [id, other] : g.members) {
        auto* e = resp->add_members();
        e->set_member_id(id);
        e->set_group_instance_id(other.instance_id);
        if (const std::string* md = other.MetadataFor(g.protocol)) e->set_metadata(*md);
      }
    }
  } else {
    resp->mutable_poll_state()->set_state(streampb::PollState::POLL_AGAIN);
    resp->mutable_poll_state()->set_recommended_polling_interval_nanos(
        static_cast<uint64_t>(std::chrono::nanoseconds(opts_.poll_interval).count()));
    for (const auto& [id, other] : g.members) {
      if (!other.joined) resp->add_pending(id);
    }
  }
  return {};
}

streampb::Error GroupCoordinator::SyncGroup(const std::string& vci,
                                            const streampb::SyncGroupRequest& req,
                                            streampb::SyncGroupResponse* resp) {
  for (const auto& a : req.assignments()) {
    if (a.assignment().size() > opts_.max_assignment_bytes) {
      Fault f = Refuse(kGroupMaxSizeReached,
                       Sprintf("an assignment of %d bytes exceeds the limit of %d bytes",
                               a.assignment().size(), opts_.max_assignment_bytes));
      f.code = streampb::Error::GROUPS_MAX_BYTES_REACHED;
      return ToStream(f);
    }
  }
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, req.group_id()});
  if (git == groups_.end()) return ToStream(Refuse(kUnknownMemberId, "unknown group"));
  Group& g = *git->second;
  Touch(g, now, opts_.initial_rebalance_delay);
  auto mit = g.members.find(req.member_id());
  if (mit == g.members.end()) {
    return ToStream(Refuse(kUnknownMemberId, "unknown member ID " + req.member_id()));
  }
  Member& m = mit->second;
  if (m.instance_id != req.instance_id()) {
    return ToStream(Refuse(kFencedInstanceId, "the group instance ID belongs to another member"));
  }
  if (req.generation_id() != g.generation) {
    return ToStream(Refuse(kIllegalGeneration, Sprintf("generation %d is not the group's %d",
                                                       req.generation_id(), g.generation)));
  }
  if ((!req.protocol_type().empty() && req.protocol_type() != g.protocol_type) ||
      (!req.protocol_name().empty() && req.protocol_name() != g.protocol)) {
    return ToStream(Refuse(kInconsistentGroupProtocol, "protocol does not match the group's"));
  }
  m.last_seen = now;
  if (g.state == GroupState::kJoining) {
    return ToStream(Refuse(kRebalanceInProgress, "the group is rebalancing"));
  }
  if (g.state == GroupState::kAwaitingSync && req.member_id() == g.leader) {
    for (auto& [id, other] : g.members) other.assignment.clear();
    for (const auto& a : req.assignments()) {
      auto target = g.members.find(a.member_id());
      if (target != g.members.end()) target->second.assignment = a.assignment();
    }
    g.state = GroupState::kStable;
    ++g.version;
  }
  resp->Clear();
  resp->set_leader(g.leader);
  resp->set_state(static_cast<int32_t>(g.state));
  resp->set_group_version(g.version);
  if (g.state == GroupState::kStable) {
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

// --- Heartbeats and leaving ---

namespace {

struct HeartbeatAnswer {
  Fault fault;
  int32_t state = 0;
  int64_t version = 0;
};

}  // namespace

namespace {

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
  auto mit = g.members.find(member_id);
  if (mit == g.members.end()) {
    a.fault = Refuse(kUnknownMemberId, "unknown member ID " + member_id);
    return a;
  }
  if (mit->second.instance_id != instance_id) {
    a.fault = Refuse(kFencedInstanceId, "the group instance ID belongs to another member");
    return a;
  }
  if (generation != g.generation) {
    a.fault = Refuse(kIllegalGeneration,
                     Sprintf("generation %d is not the group's %d", generation, g.generation));
    return a;
  }
  mit->second.last_seen = now;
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
  resp.ErrorCode = a.fault.kafka;
  return resp;
}

namespace {

// One member leaving; the member is named by its ID or, for a static member, its instance ID.
Fault LeaveLocked(Group* g, const std::string& member_id, const std::string& instance_id,
                  TimePoint now, std::chrono::milliseconds delay) {
  if (g == nullptr) return Refuse(kUnknownMemberId, "unknown group");
  std::string id = member_id;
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
  Group* g = git == groups_.end() ? nullptr : git->second.get();
  if (g) Touch(*g, now, opts_.initial_rebalance_delay);
  for (const auto& m : req.members()) {
    Fault f =
        LeaveLocked(g, m.member_id(), m.group_instance_id(), now, opts_.initial_rebalance_delay);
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
  if (req.GetVersion() < 3) {
    resp.ErrorCode = LeaveLocked(g, req.MemberId, "", now, opts_.initial_rebalance_delay).kafka;
    return resp;
  }
  if (g == nullptr) {
    resp.ErrorCode = kUnknownMemberId;
    return resp;
  }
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

// --- Offsets ---

Result<kafkaproto::OffsetCommitResponse> GroupCoordinator::OffsetCommit(
    const std::string& vci, const acls::Caller& caller,
    const kafkaproto::OffsetCommitRequest& req) {
  kafkaproto::OffsetCommitResponse resp;
  resp.SetVersion(req.GetVersion());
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
  if (req.GroupId.empty()) return answer_all(kInvalidGroupId);
  VT_ASSIGN_OR_RETURN(bool allowed, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                          req.GroupId, acls::Operation::kRead));
  if (!allowed) return answer_all(kGroupAuthorizationFailed);

  // Topic checks first, outside the lock: they may call into the rest of the control plane.
  std::map<std::string, int16_t> topic_error;
  std::map<std::string, std::optional<int32_t>> partitions;
  for (const auto& t : req.Topics) {
    if (topic_error.count(t.Name)) continue;
    VT_ASSIGN_OR_RETURN(bool topic_ok,
                        authorizer_.Authorize(vci, caller, acls::ResourceType::kTopic, t.Name,
                                              acls::Operation::kRead));
    topic_error[t.Name] = topic_ok ? kNone : kTopicAuthorizationFailed;
    if (topic_ok && hooks_.partitions) {
      VT_ASSIGN_OR_RETURN(partitions[t.Name], hooks_.partitions(vci, t.Name));
      if (!partitions[t.Name]) topic_error[t.Name] = kUnknownTopicOrPartition;
    }
  }

  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, req.GroupId});
  Group* g = git == groups_.end() ? nullptr : git->second.get();
  if (g) Touch(*g, now, opts_.initial_rebalance_delay);
  const bool has_members = g != nullptr && !g->members.empty();
  if (req.GenerationIdOrMemberEpoch < 0 && req.MemberId.empty()) {
    // A commit from outside the group (an admin tool) needs a group without members.
    if (has_members) return answer_all(kUnknownMemberId);
  } else {
    if (!has_members || !g->members.count(req.MemberId)) return answer_all(kUnknownMemberId);
    Member& m = g->members.at(req.MemberId);
    if (req.GroupInstanceId.has_value() && m.instance_id != *req.GroupInstanceId) {
      return answer_all(kFencedInstanceId);
    }
    if (static_cast<int64_t>(req.GenerationIdOrMemberEpoch) != int64_t{g->generation}) {
      return answer_all(kIllegalGeneration);
    }
    if (g->state == GroupState::kAwaitingSync) return answer_all(kRebalanceInProgress);
    m.last_seen = now;
  }
  store::Transaction tx(&db_);
  VT_RETURN_IF_ERROR(tx.begin_error());
  const int64_t now_nanos = clock_.WallNow().time_since_epoch().count();
  for (const auto& t : req.Topics) {
    kafkaproto::OffsetCommitResponse::OffsetCommitResponseTopic rt;
    rt.Name = t.Name;
    for (const auto& p : t.Partitions) {
      kafkaproto::OffsetCommitResponse::OffsetCommitResponsePartition rp;
      rp.PartitionIndex = p.PartitionIndex;
      rp.ErrorCode = topic_error[t.Name];
      const std::string metadata = p.CommittedMetadata.value_or("");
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
  VT_RETURN_IF_ERROR(tx.Commit());
  return resp;
}

Result<kafkaproto::OffsetFetchResponse> GroupCoordinator::OffsetFetch(
    const std::string& vci, const acls::Caller& caller, const kafkaproto::OffsetFetchRequest& req) {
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
      std::lock_guard lock(mu_);
      VT_ASSIGN_OR_RETURN(rows, LoadOffsets(db_, vci, group));
    }
    std::map<std::string, bool> topic_ok;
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
    for (const auto& w : *topics) {
      VT_ASSIGN_OR_RETURN(bool ok, may_describe(w.name));
      std::vector<Part> parts;
      for (int32_t idx : w.partitions) {
        Part p;
        p.PartitionIndex = idx;
        p.CommittedOffset = -1;
        p.Metadata = "";
        if (!ok) {
          p.ErrorCode = kTopicAuthorizationFailed;
        } else {
          for (const auto& r : rows) {
            if (r.topic == w.name && r.partition == idx) {
              p.CommittedOffset = r.offset;
              p.Metadata = r.metadata;
            }
          }
        }
        parts.push_back(p);
      }
      out.emplace_back(w.name, std::move(parts));
    }
    return out;
  };

  if (req.GetVersion() >= 8) {
    for (const auto& grp : req.Groups) {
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
  if (!live && !stored) {
    resp.ErrorCode = kGroupIdNotFound;
    return resp;
  }
  // Topics that the members of a live consumer group subscribe to keep their offsets.
  std::set<std::string> subscribed;
  if (live && g->protocol_type == "consumer") {
    for (const auto& [id, m] : g->members) {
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

// --- Listing, describing, deleting ---

Result<kafkaproto::ListGroupsResponse> GroupCoordinator::ListGroups(
    const std::string& vci, const acls::Caller& caller, const kafkaproto::ListGroupsRequest& req) {
  kafkaproto::ListGroupsResponse resp;
  resp.SetVersion(req.GetVersion());
  std::vector<kafkaproto::ListGroupsResponse::ListedGroup> all;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = clock_.Now();
    std::set<std::string> seen;
    for (auto& [key, g] : groups_) {
      if (key.first != vci) continue;
      Touch(*g, now, opts_.initial_rebalance_delay);
      kafkaproto::ListGroupsResponse::ListedGroup l;
      l.GroupId = g->id;
      l.ProtocolType = g->protocol_type;
      l.GroupState = GroupStateName(g->state);
      seen.insert(g->id);
      all.push_back(std::move(l));
    }
    VT_ASSIGN_OR_RETURN(auto stored, OffsetGroups(db_, vci));
    for (const auto& id : stored) {
      if (seen.count(id)) continue;
      kafkaproto::ListGroupsResponse::ListedGroup l;
      l.GroupId = id;
      l.GroupState = GroupStateName(GroupState::kEmpty);
      all.push_back(std::move(l));
    }
  }
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.GroupId < b.GroupId; });
  for (auto& l : all) {
    if (!req.StatesFilter.empty() && std::find(req.StatesFilter.begin(), req.StatesFilter.end(),
                                               l.GroupState) == req.StatesFilter.end()) {
      continue;
    }
    VT_ASSIGN_OR_RETURN(bool ok, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                       l.GroupId, acls::Operation::kDescribe));
    if (ok) resp.Groups.push_back(std::move(l));
  }
  return resp;
}

Result<kafkaproto::DescribeGroupsResponse> GroupCoordinator::DescribeGroups(
    const std::string& vci, const acls::Caller& caller,
    const kafkaproto::DescribeGroupsRequest& req) {
  kafkaproto::DescribeGroupsResponse resp;
  resp.SetVersion(req.GetVersion());
  for (const auto& id : req.Groups) {
    kafkaproto::DescribeGroupsResponse::DescribedGroup d;
    d.GroupId = id;
    VT_ASSIGN_OR_RETURN(bool ok, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup, id,
                                                       acls::Operation::kDescribe));
    if (!ok) {
      d.ErrorCode = kGroupAuthorizationFailed;
      resp.Groups.push_back(std::move(d));
      continue;
    }
    std::lock_guard lock(mu_);
    auto git = groups_.find({vci, id});
    if (git == groups_.end()) {
      VT_ASSIGN_OR_RETURN(bool stored, HasOffsets(db_, vci, id));
      d.GroupState = GroupStateName(stored ? std::optional(GroupState::kEmpty) : std::nullopt);
      resp.Groups.push_back(std::move(d));
      continue;
    }
    Group& g = *git->second;
    Touch(g, clock_.Now(), opts_.initial_rebalance_delay);
    d.GroupState = GroupStateName(g.state);
    d.ProtocolType = g.protocol_type;
    d.ProtocolData = g.state == GroupState::kStable ? g.protocol : "";
    for (const auto& [mid, m] : g.members) {
      kafkaproto::DescribeGroupsResponse::DescribedGroupMember dm;
      dm.MemberId = mid;
      if (!m.instance_id.empty()) dm.GroupInstanceId = m.instance_id;
      dm.ClientId = m.client_id;
      dm.ClientHost = m.client_host;
      if (g.state == GroupState::kStable) {
        if (const std::string* md = m.MetadataFor(g.protocol)) dm.MemberMetadata = *md;
        dm.MemberAssignment = m.assignment;
      }
      d.Members.push_back(std::move(dm));
    }
    resp.Groups.push_back(std::move(d));
  }
  return resp;
}

Result<kafkaproto::DeleteGroupsResponse> GroupCoordinator::DeleteGroups(
    const std::string& vci, const acls::Caller& caller,
    const kafkaproto::DeleteGroupsRequest& req) {
  kafkaproto::DeleteGroupsResponse resp;
  resp.SetVersion(req.GetVersion());
  for (const auto& id : req.GroupsNames) {
    kafkaproto::DeleteGroupsResponse::DeletableGroupResult r;
    r.GroupId = id;
    VT_ASSIGN_OR_RETURN(bool ok, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup, id,
                                                       acls::Operation::kDelete));
    if (!ok) {
      r.ErrorCode = kGroupAuthorizationFailed;
      resp.Results.push_back(std::move(r));
      continue;
    }
    std::lock_guard lock(mu_);
    auto git = groups_.find({vci, id});
    if (git != groups_.end()) Touch(*git->second, clock_.Now(), opts_.initial_rebalance_delay);
    VT_ASSIGN_OR_RETURN(bool stored, HasOffsets(db_, vci, id));
    if (git != groups_.end() && !git->second->members.empty()) {
      r.ErrorCode = kNonEmptyGroup;
    } else if (git == groups_.end() && !stored) {
      r.ErrorCode = kGroupIdNotFound;
    } else {
      VT_RETURN_IF_ERROR(DeleteOffsets(db_, vci, id));
      if (git != groups_.end()) groups_.erase(git);
    }
    resp.Results.push_back(std::move(r));
  }
  return resp;
}

Result<kafkaproto::FindCoordinatorResponse> GroupCoordinator::FindCoordinator(
    const std::string& vci, const acls::Caller& caller, const streampb::KafkaRequest& forwarded,
    const kafkaproto::FindCoordinatorRequest& req) {
  kafkaproto::FindCoordinatorResponse resp;
  resp.SetVersion(req.GetVersion());
  // The forwarding agent coordinates: any agent serves any group, since the state is here.
  std::optional<Endpoint> self;
  int32_t node_id = -1;
  if (!forwarded.agent().id().empty()) {
    node_id = vt::kafka::utils::NewKafkaNodeIDFromAgentID(forwarded.agent().id()).Int32();
    if (hooks_.broker) self = hooks_.broker(vci, node_id);
    if (!self) {
      Endpoint e;
      std::string port = HostPort(forwarded.connection_local_address(), &e.host);
      if (!port.empty() && !e.host.empty()) {
        e.port = std::atoi(port.c_str());
        self = e;
      }
    }
  }
  struct One {
    int16_t code = kNone;
    std::string message;
  };
  auto one = [&](const std::string& key) -> Result<One> {
    One o;
    if (req.KeyType == 1) {
      o.code = kCoordinatorNotAvailable;
      o.message = "transactions are not coordinated here";
    } else if (req.KeyType != 0) {
      o.code = kInvalidRequest;
      o.message = Sprintf("unknown coordinator key type %d", req.KeyType);
    } else {
      VT_ASSIGN_OR_RETURN(bool ok, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup,
                                                         key, acls::Operation::kDescribe));
      if (!ok) {
        o.code = kGroupAuthorizationFailed;
        o.message = "Group authorization failed.";
      } else if (!self) {
        o.code = kCoordinatorNotAvailable;
        o.message = "the forwarding agent's address is unknown";
      }
    }
    return o;
  };
  if (req.GetVersion() < 4) {
    VT_ASSIGN_OR_RETURN(One o, one(req.Key_));
    resp.ErrorCode = o.code;
    if (o.code != kNone) {
      resp.ErrorMessage = o.message;
      resp.NodeId = -1;
      resp.Port = -1;
    } else {
      resp.ErrorMessage = std::nullopt;
      resp.NodeId = node_id;
      resp.Host = self->host;
      resp.Port = self->port;
    }
    return resp;
  }
  for (const auto& key : req.CoordinatorKeys) {
    VT_ASSIGN_OR_RETURN(One o, one(key));
    kafkaproto::FindCoordinatorResponse::Coordinator c;
    c.Key = key;
    c.ErrorCode = o.code;
    if (o.code != kNone) {
      c.ErrorMessage = o.message;
      c.NodeId = -1;
      c.Port = -1;
    } else {
      c.ErrorMessage = std::nullopt;
      c.NodeId = node_id;
      c.Host = self->host;
      c.Port = self->port;
    }
    resp.Coordinators.push_back(std::move(c));
  }
  return resp;
}

// --- The stream-service forms of listing, deleting and offsets ---

streampb::Error GroupCoordinator::ListGroups(const std::string& vci,
                                             const streampb::ListGroupsRequest&,
                                             streampb::ListGroupsResponse* resp) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  resp->Clear();
  std::set<std::string> seen;
  for (auto& [key, g] : groups_) {
    if (key.first != vci) continue;
    Touch(*g, now, opts_.initial_rebalance_delay);
    auto* out = resp->add_groups();
    out->set_group(g->id);
    out->set_protocol_type(g->protocol_type);
    out->set_group_state(GroupStateName(g->state));
    out->set_protocol(g->protocol);
    out->set_generation_id(g->generation);
    for (const auto& [mid, m] : g->members) {
      auto* om = out->add_members();
      om->set_member_id(mid);
      om->set_group_instance_id(m.instance_id);
      om->set_client_id(m.client_id);
      om->set_client_host(m.client_host);
      if (const std::string* md = m.MetadataFor(g->protocol)) om->set_member_metadata(*md);
      om->set_member_assignment(m.assignment);
    }
    seen.insert(g->id);
  }
  auto stored = OffsetGroups(db_, vci);
  if (!stored.ok()) return Internal(stored.error());
  for (const auto& id : *stored) {
    if (seen.count(id)) continue;
    auto* out = resp->add_groups();
    out->set_group(id);
    out->set_group_state(GroupStateName(GroupState::kEmpty));
  }
  return {};
}

streampb::Error GroupCoordinator::DeleteGroups(const std::string& vci,
                                               const streampb::DeleteGroupsRequest& req,
                                               streampb::DeleteGroupsResponse*) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  for (const auto& id : req.group_names()) {
    auto git = groups_.find({vci, id});
    if (git != groups_.end()) {
      Touch(*git->second, now, opts_.initial_rebalance_delay);
      if (!git->second->members.empty()) {
        return ToStream(Refuse(kNonEmptyGroup, "group " + id + " still has members"));
      }
    }
  }
  for (const auto& id : req.group_names()) {
    if (Error e = DeleteOffsets(db_, vci, id)) return Internal(e);
    groups_.erase({vci, id});
  }
  return {};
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
    Touch(*git->second, clock_.Now(), opts_.initial_rebalance_delay);
    resp->set_rebalance_in_progress(git->second->state == GroupState::kJoining ||
                                    git->second->state == GroupState::kAwaitingSync);
  }
  std::map<std::string, uint64_t> dict;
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
  if (req.group_name().empty()) return ToStream(Refuse(kInvalidGroupId, "invalid group ID"));
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  auto git = groups_.find({vci, req.group_name()});
  Group* g = git == groups_.end() ? nullptr : git->second.get();
  if (g) Touch(*g, now, opts_.initial_rebalance_delay);
  const bool has_members = g != nullptr && !g->members.empty();
  if (req.generation_id() < 0 && req.member_id().empty()) {
    if (has_members) return ToStream(Refuse(kUnknownMemberId, "the group has members"));
  } else {
    if (!has_members || !g->members.count(req.member_id())) {
      return ToStream(Refuse(kUnknownMemberId, "unknown member ID " + req.member_id()));
    }
    if (req.generation_id() != int64_t{g->generation}) {
      return ToStream(Refuse(kIllegalGeneration, "stale generation"));
    }
    if (g->state == GroupState::kAwaitingSync) {
      return ToStream(Refuse(kRebalanceInProgress, "the group is rebalancing"));
    }
    g->members.at(req.member_id()).last_seen = now;
  }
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
  for (const auto& r : req.requests()) {
    streampb::PutGroupsOffsetsResponse ignored;
    streampb::Error e = PutGroupsOffsets(vci, r, &ignored);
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
