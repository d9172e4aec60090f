#pragma once

// The agent's caches of ACL trees (one per principal) and of superuser answers (one per user
// name), loaded from the control plane and refreshed in the background. Both are bounded by
// entry count: their keys come from outside (principals, certificate names), so a client that
// invents names must not grow the agent's memory without limit.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/acls/acl_tree.h"
#include "pkg/acls/model.h"
#include "pkg/cache/loading_cache.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::acls {

using AclTreePtr = std::shared_ptr<const AclTree>;

struct AclPrincipalKey {
  std::string Principal;
  ids::RSMID RsmID;
  ids::VirtualClusterID VirtuaclClusterID;

  bool operator==(const AclPrincipalKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const AclPrincipalKey& k) {
    return H::combine(std::move(h), k.Principal, k.RsmID, k.VirtuaclClusterID);
  }
  friend std::ostream& operator<<(std::ostream& os, const AclPrincipalKey& k) {
    return os << "{Principal:" << k.Principal << " RsmID:" << k.RsmID
              << " VirtuaclClusterID:" << k.VirtuaclClusterID << "}";
  }
};

struct AclSuperuserKey {
  std::string Username;
  bool UsernameIsMTLS = false;
  ids::TenantID TenantID;
  ids::VirtualClusterID VirtualClusterID;

  bool operator==(const AclSuperuserKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const AclSuperuserKey& k) {
    return H::combine(std::move(h), k.Username, k.UsernameIsMTLS, k.TenantID, k.VirtualClusterID);
  }
  friend std::ostream& operator<<(std::ostream& os, const AclSuperuserKey& k) {
    return os << "{Username:" << k.Username << " UsernameIsMTLS:" << k.UsernameIsMTLS
              << " TenantID:" << k.TenantID << " VirtualClusterID:" << k.VirtualClusterID << "}";
  }
};

using AclLookupKey = cache::Key<AclPrincipalKey, instrumentation::RequestAttributes>;

// The control-plane calls behind both caches (the agent's stream client).
class AclsControlPlane {
 public:
  virtual ~AclsControlPlane() = default;
  virtual core::Task<core::Result<streampb::ListACLsResponse>> ListACLs(
      core::Context ctx, const streampb::ListACLsRequest& req) = 0;
  virtual core::Task<core::Result<streampb::ListClusterSuperusersResponse>> ListClusterSuperusers(
      core::Context ctx, const streampb::ListClusterSuperusersRequest& req) = 0;
};

// Adapts any client with the stream client's ListACLs and ListClusterSuperusers operations.
template <class Client>
class StreamClientAclsControlPlane final : public AclsControlPlane {
 public:
  explicit StreamClientAclsControlPlane(std::shared_ptr<Client> client)
      : client_(std::move(client)) {}
  core::Task<core::Result<streampb::ListACLsResponse>> ListACLs(
      core::Context ctx, const streampb::ListACLsRequest& req) override {
    co_return co_await client_->ListACLs(ctx, req);
  }
  core::Task<core::Result<streampb::ListClusterSuperusersResponse>> ListClusterSuperusers(
      core::Context ctx, const streampb::ListClusterSuperusersRequest& req) override {
    co_return co_await client_->ListClusterSuperusers(ctx, req);
  }

 private:
  std::shared_ptr<Client> client_;
};

class AclDBRead {
 public:
  virtual ~AclDBRead() = default;
  virtual core::Task<core::Result<std::vector<AclBinding>>> ListAcls(core::Context ctx,
                                                                     ids::RSMID rsm,
                                                                     ids::VirtualClusterID vci,
                                                                     std::string principal) = 0;
};

struct SuperuserAnswer {
  bool is_superuser = false;
  bool exists = false;
};

class SuperuserReadStore {
 public:
  virtual ~SuperuserReadStore() = default;
  virtual core::Task<core::Result<SuperuserAnswer>> IsClusterSuperuser(core::Context ctx,
                                                                       ids::TenantID tenant,
                                                                       ids::VirtualClusterID vci,
                                                                       std::string username,
                                                                       bool is_mtls) = 0;
};

// Both sources over the control plane.
class ACLsCacheDataFetcher final : public AclDBRead, public SuperuserReadStore {
 public:
  explicit ACLsCacheDataFetcher(std::shared_ptr<AclsControlPlane> stream)
      : Stream(std::move(stream)) {}

  // Sends the principal alone: the stream client already belongs to the virtual cluster.
  core::Task<core::Result<std::vector<AclBinding>>> ListAcls(core::Context ctx, ids::RSMID rsm,
                                                             ids::VirtualClusterID vci,
                                                             std::string principal) override;
  core::Task<core::Result<SuperuserAnswer>> IsClusterSuperuser(core::Context ctx,
                                                               ids::TenantID tenant,
                                                               ids::VirtualClusterID vci,
                                                               std::string username,
                                                               bool is_mtls) override;

  std::shared_ptr<AclsControlPlane> Stream;
};

// The authorizer's view of the ACL cache.
class AclBTreeCache {
 public:
  virtual ~AclBTreeCache() = default;
  virtual core::Task<core::Result<cache::Entry<AclTreePtr>>> Get(core::Context ctx,
                                                                 AclLookupKey key) = 0;
};

class SuperusersCache {
 public:
  // The entry and whether the control plane knew the user, or an error.
  using Lookup = std::tuple<cache::Entry<bool>, bool, core::Error>;
  virtual ~SuperusersCache() = default;
  virtual core::Task<Lookup> Get(core::Context ctx, AclSuperuserKey key) = 0;
};

// Entry bounds of the two caches (least recently used entries go first).
inline constexpr int64_t kDefaultMaxAclCacheEntries = 50000;
inline constexpr int64_t kDefaultMaxSuperusersCacheEntries = 50000;
// The budget of one load, independent of the caller's.
inline constexpr core::Duration kAclLoadTimeout = std::chrono::seconds(30);

struct AclCacheSettings {
  int64_t max_entries = 0;  // 0 or less: the default bound
  core::Clock* clock = nullptr;
  core::Executor* executor = nullptr;
};

// The options' name becomes "acls" / "superusers". Invalid options stop the process.
std::shared_ptr<AclBTreeCache> NewAclCache(const instrumentation::Scope& scope,
                                           std::shared_ptr<AclDBRead> source,
                                           cache::LoadingCacheOptions options,
                                           AclCacheSettings settings = {});
std::shared_ptr<SuperusersCache> NewSuperusersCache(const instrumentation::Scope& scope,
                                                    std::shared_ptr<SuperuserReadStore> source,
                                                    cache::LoadingCacheOptions options,
                                                    AclCacheSettings settings = {});

}  // namespace vt::acls
