#include "tavix/server/account_drop.h"

#include "pkg/pipelines/state.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/acls/acl_store.h"
#include "tavix/sasl/sasl_service.h"
#include "tavix/server/pipelines_api.h"

namespace tavix::server {
namespace {

Error GroupsFailed(const std::string& vci, const streampb::Error& e) {
  if (e.code() == 0 && e.message().empty()) return {};
  return Error("deleting the consumer groups of virtual cluster " + vci + ": " + e.message());
}

// The members still in a group (of an agent that has not left yet) go first: a group with
// members cannot be deleted, and the account's groups go with it.
Error DropGroups(groups::GroupCoordinator& gc, const std::string& vci) {
  streampb::ListGroupsRequest list;
  streampb::ListGroupsResponse groups;
  if (Error e = GroupsFailed(vci, gc.ListGroups(vci, list, &groups))) return e;
  streampb::DeleteGroupsRequest del;
  for (const auto& g : groups.groups()) {
    del.add_group_names(g.group());
    if (g.members_size() == 0) continue;
    streampb::LeaveGroupRequest leave;
    leave.set_group_id(g.group());
    for (const auto& m : g.members()) {
      auto* l = leave.add_members();
      l->set_member_id(m.member_id());
      l->set_group_instance_id(m.group_instance_id());
    }
    streampb::LeaveGroupResponse left;
    if (Error e = GroupsFailed(vci, gc.LeaveGroup(vci, leave, &left))) return e;
  }
  if (del.group_names_size() == 0) return {};
  streampb::DeleteGroupsResponse answer;
  return GroupsFailed(vci, gc.DeleteGroups(vci, del, &answer));
}

// The managed pipelines' SASL users go first, then the state item that names them (and holds
// their passwords), so that a drop that fails half way still finds the users when tried again.
Error DropPipelines(ControlPlane& cp, const std::string& vci) {
  store::Store& st = cp.store();
  auto stored = ReadPipelinesState(st, vci);
  if (!stored.ok()) return stored.error();
  if (stored->bytes && cp.sasl() != nullptr) {
    vt::pipelines::State state;
    // A state that does not decode names no user that could be removed; it goes all the same.
    if (!state.Unmarshal(*stored->bytes)) {
      for (const auto& p : state.Pipelines()) {
        if (Error e = cp.sasl()->DeleteUser(vci, p.credentials_username())) return e;
      }
    }
  }
  store::KVOp del;
  del.type = store::KVOpType::kDelete;
  del.filter_type = store::KVFilterType::kAll;
  auto gone = st.KVOperations(vci, streampb::PIPELINES_NAMESPACE, std::nullopt, {del});
  return gone.ok() ? Error() : gone.error();
}

}  // namespace

Error DropAccount(ControlPlane& cp, const std::string& tenant) {
  store::Store& st = cp.store();
  auto clusters = st.VirtualClustersOf(tenant);
  if (!clusters.ok()) return clusters.error();
  for (const auto& vc : *clusters) {
    auto streams = st.ListStreams(vc.id);
    if (!streams.ok()) return streams.error();
    for (const auto& s : *streams) {
      if (s.deleted) continue;
      Error e = st.DeleteStream(vc.id, s.stream_id);
      if (e && !vt::core::Is(e, vt::core::Kind::kNotFound)) return e;
    }
    if (cp.groups() != nullptr) {
      if (Error e = DropGroups(*cp.groups(), vc.id)) return e;
    }
    if (Error e = DropPipelines(cp, vc.id)) return e;
    auto creds = st.ClusterCredentialsOf(vc.id, 0);
    if (!creds.ok()) return creds.error();
    for (const auto& c : *creds) {
      if (cp.sasl() != nullptr) {
        if (Error e = cp.sasl()->DeleteUser(c.virtual_cluster_id, c.username)) return e;
      }
      if (cp.acl() != nullptr) {
        if (Error e = cp.acl()->RemoveSuperuser(c.virtual_cluster_id, c.username, streampb::SASL)) {
          return e;
        }
      }
    }
  }
  if (Error e = st.DeleteTenant(tenant)) return e;
  cp.AgentKeysRevoked();
  return {};
}

Error DropAbandonedDemoAccounts(ControlPlane& cp, int64_t now_nanos, int* dropped) {
  auto tenants = cp.store().AbandonedDemoTenants(now_nanos);
  if (!tenants.ok()) return tenants.error();
  Error first;
  int n = 0;
  for (const auto& t : *tenants) {
    if (Error e = DropAccount(cp, t)) {
      if (!first) first = e;
    } else {
      ++n;
    }
  }
  if (dropped != nullptr) *dropped = n;
  return first;
}

}  // namespace tavix::server
