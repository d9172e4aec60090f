// The group admin APIs: listing, describing and deleting groups, and finding their coordinator.

#include <algorithm>
#include <set>

#include "pkg/core/sprintf.h"
#include "pkg/kafka/utils/node_id.h"
#include "tavix/groups/group_coordinator.h"
#include "tavix/groups/group_state.h"

namespace tavix::groups {

using vt::core::Errorf;
using vt::core::Sprintf;
using vt::core::TimePoint;

namespace {

// Splits at the last colon, so "[::1]:9092" sets *host to "::1" and returns "9092". Text without a
// colon returns "" and leaves *host as it was, which FindCoordinator takes as having no address.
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

// --- Listing, describing, deleting ---

Result<kafkaproto::ListGroupsResponse> GroupCoordinator::ListGroups(
    const std::string& vci, const acls::Caller& caller, const kafkaproto::ListGroupsRequest& req) {
  kafkaproto::ListGroupsResponse resp;
  resp.SetVersion(req.GetVersion());
  std::vector<kafkaproto::ListGroupsResponse::ListedGroup> all;
  {
    // The lock covers both the scan of groups_ and the store reads, since db_ may be used only
    // under mu_ and a group must not be deleted between the two steps. It is released before the
    // authorizer is asked below.
    std::lock_guard lock(mu_);
    const TimePoint now = clock_.Now();
    std::set<std::string> seen;
    for (auto& [key, g] : groups_) {
      if (key.first != vci) continue;
      // Touching first judges overdue sessions and join phases, so the state copied below holds as
      // of now and not as of the group's last request.
      Touch(*g, now, opts_.initial_rebalance_delay);
      kafkaproto::ListGroupsResponse::ListedGroup l;
      l.GroupId = g->id;
      l.ProtocolType = g->protocol_type;
      l.GroupState = GroupStateName(g->state);
      seen.insert(g->id);
      all.push_back(std::move(l));
    }
    VT_ASSIGN_OR_RETURN(auto stored, OffsetGroups(db_, vci));
    VT_ASSIGN_OR_RETURN(auto types, ProtocolTypes(db_, vci));
    // Offsets outlive membership, so a group may exist only in the store, for instance after a
    // restart. It is then listed as Empty, with its protocol type if one was recorded; `seen`
    // keeps a group that is also in memory from appearing twice.
    for (const auto& id : stored) {
      if (seen.count(id)) continue;
      kafkaproto::ListGroupsResponse::ListedGroup l;
      l.GroupId = id;
      if (auto t = types.find(id); t != types.end()) l.ProtocolType = t->second;
      l.GroupState = GroupStateName(GroupState::kEmpty);
      all.push_back(std::move(l));
    }
  }
  // In-memory groups come in map order with the stored ones appended after them, so a sort is
  // needed to give one order by ID.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.GroupId < b.GroupId; });
  for (auto& l : all) {
    // An empty filter keeps every state. Otherwise the exact name must match, so "Empty" selects
    // empty groups and "empty" selects none. Filtering first also spares an authorizer call for
    // each group dropped here.
    if (!req.StatesFilter.empty() && std::find(req.StatesFilter.begin(), req.StatesFilter.end(),
                                               l.GroupState) == req.StatesFilter.end()) {
      continue;
    }
    // A group that the caller may not describe is left out without an error, while a decision that
    // could not be taken fails the whole listing.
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
  // A group named more than once is answered once: each answer can carry every member's
  // metadata and assignment.
  std::set<std::string> answered;
  for (const auto& id : req.Groups) {
    if (!answered.insert(id).second) continue;
    kafkaproto::DescribeGroupsResponse::DescribedGroup d;
    d.GroupId = id;
    VT_ASSIGN_OR_RETURN(bool ok, authorizer_.Authorize(vci, caller, acls::ResourceType::kGroup, id,
                                                       acls::Operation::kDescribe));
    if (!ok) {
      d.ErrorCode = kGroupAuthorizationFailed;
      resp.Groups.push_back(std::move(d));
      continue;
    }
    // Taken anew for each group and only after its authorization, so the authorizer never runs
    // under this lock. An answer that names several groups is therefore not one snapshot of them
    // all.
    std::lock_guard lock(mu_);
    auto git = groups_.find({vci, id});
    if (git == groups_.end()) {
      VT_ASSIGN_OR_RETURN(bool stored, HasOffsets(db_, vci, id));
      // An unknown group gets no error code: the state tells the client. With stored offsets it is
      // "Empty"; without them the nullopt turns into "Dead".
      d.GroupState = GroupStateName(stored ? std::optional(GroupState::kEmpty) : std::nullopt);
      if (stored) {
        VT_ASSIGN_OR_RETURN(auto types, ProtocolTypes(db_, vci));
        if (auto t = types.find(id); t != types.end()) d.ProtocolType = t->second;
      }
      resp.Groups.push_back(std::move(d));
      continue;
    }
    Group& g = *git->second;
    Touch(g, clock_.Now(), opts_.initial_rebalance_delay);
    d.GroupState = GroupStateName(g.state);
    d.ProtocolType = g.protocol_type;
    // The protocol, and below it each member's metadata and assignment, are reported only for a
    // stable group. During a rebalance the members are still listed, but without them.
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
    // Judging time-outs first lets a group whose members have all expired be deleted instead of
    // refused. Touch gets the group and not the map, so `git` stays valid afterwards.
    if (git != groups_.end()) Touch(*git->second, clock_.Now(), opts_.initial_rebalance_delay);
    VT_ASSIGN_OR_RETURN(bool stored, HasOffsets(db_, vci, id));
    // Members block the deletion whether or not offsets exist. A group counts as found when it is
    // in memory or has offsets, so kGroupIdNotFound needs both to be missing.
    if (git != groups_.end() && !git->second->members.empty()) {
      r.ErrorCode = kNonEmptyGroup;
    } else if (git == groups_.end() && !stored) {
      r.ErrorCode = kGroupIdNotFound;
    } else {
      // The store goes first: if it fails, the group stays in memory unchanged. Erasing only the
      // memory side would let the group show up again as Empty from its offsets.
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
  // Stays -1 when the request names no agent; `self` is then unset too, and group lookups end in
  // kCoordinatorNotAvailable.
  int32_t node_id = -1;
  if (!forwarded.agent().id().empty()) {
    node_id = vt::kafka::utils::NewKafkaNodeIDFromAgentID(forwarded.agent().id()).Int32();
    if (hooks_.broker) self = hooks_.broker(vci, node_id);
    // Without an address from the hook, the one the client connected to is used, since the client
    // has already reached the agent there. Both a host and a port are required.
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
  // Judges one key for both answer layouts below. The key type is checked before the authorizer is
  // asked, and a refusal takes precedence over a missing address. kNone is returned only when
  // `self` holds a value; the code below relies on that when it dereferences `self`.
  auto one = [&](const std::string& key) -> Result<One> {
    One o;
    if (req.KeyType == 1) {
      // An error clients take as final: a retriable one keeps a transactional producer
      // asking until its own time-out ends.
      o.code = kTransactionalIdAuthorizationFailed;
      o.message = std::string(kNoTransactions);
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
  // Versions below 4 carry a single key and answer in the top-level fields; later ones carry a
  // list and get one Coordinator per key.
  if (req.GetVersion() < 4) {
    VT_ASSIGN_OR_RETURN(One o, one(req.Key));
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
    // A refused key puts its error in its own entry and the other keys are still answered; only a
    // failed authorizer decision ends the whole request.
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
  // Drops whatever the caller's message held, as the groups below are appended to it.
  resp->Clear();
  std::set<std::string> seen;
  for (auto& [key, g] : groups_) {
    if (key.first != vci) continue;
    Touch(*g, now, opts_.initial_rebalance_delay);
    auto* out = resp->add_groups();
    out->set_group(g->id);
    out->set_protocol_type(g->protocol_type);
    out->set_group_state(GroupStateName(g->state));
    // Unlike the Kafka DescribeGroups, this form reports protocol, metadata and assignments in
    // every state, so during a rebalance they may not belong to a finished generation.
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
  auto types = ProtocolTypes(db_, vci);
  if (!types.ok()) return Internal(types.error());
  // Groups known only by their offsets have no members, protocol or generation to report, so those
  // fields keep their defaults.
  for (const auto& id : *stored) {
    if (seen.count(id)) continue;
    auto* out = resp->add_groups();
    out->set_group(id);
    if (auto t = types->find(id); t != types->end()) out->set_protocol_type(t->second);
    out->set_group_state(GroupStateName(GroupState::kEmpty));
  }
  return {};
}

streampb::Error GroupCoordinator::DeleteGroups(const std::string& vci,
                                               const streampb::DeleteGroupsRequest& req,
                                               streampb::DeleteGroupsResponse*) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_.Now();
  // A first pass over all names deletes nothing, so one group with members refuses the whole
  // request: for "a" and "b" with only "b" occupied, "a" is kept too. The lock is held across both
  // passes, so nobody can join in between.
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
    // A store failure ends the request here, with the names before this one already erased from
    // memory. A name that is not in memory is no error, unlike in the Kafka form: erasing an
    // absent key does nothing.
    if (Error e = DeleteOffsets(db_, vci, id)) return Internal(e);
    groups_.erase({vci, id});
  }
  return {};
}

}  // namespace tavix::groups
