#pragma once

// Kafka ACL decisions over the cached ACL trees, superuser answers and the cluster's
// ACLS_ENABLED and ALLOW_EVERYONE_IF_NO_ACL_FOUND settings. A deny beats an allow; superusers
// and managed-pipeline credentials pass without ACLs.

#include <memory>
#include <optional>

#include "pkg/acls/caches.h"
#include "pkg/acls/model.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::acls {

// The cluster descriptions of the agent (a loading cache over DescribeCluster).
class ClusterCache {
 public:
  virtual ~ClusterCache() = default;
  virtual core::Task<core::Result<std::shared_ptr<const streampb::DescribeClusterResponse>>> Get(
      core::Context ctx, ids::RSMID rsm, ids::VirtualClusterID vci,
      instrumentation::RequestAttributes attrs) = 0;
};

// One of four outcomes: allowed; denied by the ACLs; denied with a Kafka error to answer with;
// or a failed decision (err set), which the caller must not treat as a denial or a grant.
struct AuthorizeResult {
  bool authorized = false;
  std::optional<kafka::types::KafkaError> kafka_error;
  core::Error err;
};

// The user-name prefix of managed-pipeline credentials.
inline constexpr std::string_view kPipelineUsernamePrefix = "pcun_";

class AclAuthorizer {
 public:
  virtual ~AclAuthorizer() = default;
  // ACLS_ENABLED of the context's cluster; false when the description lacks it.
  virtual core::Task<core::Result<bool>> AreACLsEnabled(core::Context ctx,
                                                        AuthorizableRequestContext rc) = 0;
  // May the client perform the operation on that resource. Decisions log on `scope`.
  virtual core::Task<AuthorizeResult> Authorize(core::Context ctx, instrumentation::Scope scope,
                                                AuthorizableRequestContext rc, Operation op) = 0;
  // May the client perform the operation on at least one resource of the type.
  virtual core::Task<AuthorizeResult> AuthorizeByResourceType(core::Context ctx,
                                                              instrumentation::Scope scope,
                                                              AuthorizableRequestContext rc,
                                                              OperationType op,
                                                              ResourceType resource_type) = 0;
};

std::shared_ptr<AclAuthorizer> NewAclAuthorizerInMemory(
    const instrumentation::Scope& scope, std::shared_ptr<AclBTreeCache> cache,
    std::shared_ptr<ClusterCache> cluster, std::shared_ptr<SuperusersCache> superusers);

}  // namespace vt::acls
