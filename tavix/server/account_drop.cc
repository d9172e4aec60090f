#include "tavix/server/account_drop.h"

#include "pkg/stream/pb/stream.pb.h"
#include "tavix/acls/acl_store.h"
#include "tavix/sasl/sasl_service.h"

namespace tavix::server {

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
      streampb::ListGroupsRequest list;
      streampb::ListGroupsResponse groups;
      cp.groups()->ListGroups(vc.id, list, &groups);
      streampb::DeleteGroupsRequest del;
      for (const auto& g : groups.groups()) del.add_group_names(g.group());
      if (del.group_names_size() > 0) {
        streampb::DeleteGroupsResponse answer;
        cp.groups()->DeleteGroups(vc.id, del, &answer);
      }
    }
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
