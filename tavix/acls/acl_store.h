#pragma once

// The ACL bindings, cluster superusers and ACL settings of each virtual cluster, kept in SQLite,
// and the authorizer that applies them with Kafka's meaning to forwarded requests: a deny beats
// an allow, DESCRIBE and DESCRIBE_CONFIGS are implied by stronger operations, patterns are
// literal (with the wildcard name "*") or prefixed, "User:*" is every user and "*" every host.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kafkaproto/generated/create_acls_request.h"
#include "kafkaproto/generated/create_acls_response.h"
#include "kafkaproto/generated/delete_acls_request.h"
#include "kafkaproto/generated/delete_acls_response.h"
#include "kafkaproto/generated/describe_acls_request.h"
#include "kafkaproto/generated/describe_acls_response.h"
#include "pkg/stream/pb/stream.pb.h"
#include "tavix/acls/authorizer.h"
#include "tavix/store/sqlite.h"

namespace tavix::acls {

using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

struct AclBinding {
  ResourceType resource_type = ResourceType::kUnknown;
  std::string resource_name;
  PatternType pattern_type = PatternType::kLiteral;
  std::string principal;
  std::string host;
  Operation operation = Operation::kUnknown;
  PermissionType permission = PermissionType::kUnknown;
  bool operator==(const AclBinding&) const = default;
};

struct AclSettings {
  bool acls_enabled = false;
  bool allow_everyone_if_no_acl_found = false;
};

// The reason a binding cannot be stored, or none.
std::optional<std::string> ValidateBinding(const AclBinding& b);

class AclStore final : public Authorizer {
 public:
  // Creates its tables in `db` when missing; `db` is used only under this object's lock.
  static Result<std::unique_ptr<AclStore>> Open(store::Database& db);

  Result<AclSettings> Settings(const std::string& vci);
  Error SetSettings(const std::string& vci, const AclSettings& s);
  // Adds the ACL settings to a cluster description (DESCRIBE_CLUSTER).
  Error DescribeClusterSettings(const std::string& vci, streampb::ClusterConfiguration* cfg);

  Error AddSuperuser(const std::string& vci, const std::string& user,
                     streampb::ListClusterSuperusersUsernameTypes type);
  Error RemoveSuperuser(const std::string& vci, const std::string& user,
                        streampb::ListClusterSuperusersUsernameTypes type);

  // Creates a binding (stored once however often it is added).
  Error Add(const std::string& vci, const AclBinding& b);

  // LIST_ACLS and LIST_CLUSTER_SUPERUSERS.
  Result<streampb::ListACLsResponse> ListACLs(const std::string& vci,
                                              const streampb::ListACLsRequest& req);
  Result<streampb::ListClusterSuperusersResponse> ListClusterSuperusers(
      const std::string& vci, const streampb::ListClusterSuperusersRequest& req);

  // Forwarded Kafka ACL requests; the caller needs ALTER (create, delete) or DESCRIBE (describe)
  // on the cluster.
  Result<kafkaproto::CreateAclsResponse> CreateAcls(const std::string& vci, const Caller& caller,
                                                    const kafkaproto::CreateAclsRequest& req);
  Result<kafkaproto::DescribeAclsResponse> DescribeAcls(const std::string& vci,
                                                        const Caller& caller,
                                                        const kafkaproto::DescribeAclsRequest& req);
  Result<kafkaproto::DeleteAclsResponse> DeleteAcls(const std::string& vci, const Caller& caller,
                                                    const kafkaproto::DeleteAclsRequest& req);

  Result<bool> Authorize(const std::string& vci, const Caller& caller, ResourceType type,
                         const std::string& name, Operation op) override;

 private:
  explicit AclStore(store::Database& db) : db_(db) {}
  Result<std::vector<AclBinding>> AllLocked(const std::string& vci);
  Result<AclSettings> SettingsLocked(const std::string& vci);
  Result<bool> IsSuperuserLocked(const std::string& vci, const std::string& user, int type);

  std::mutex mu_;
  store::Database& db_;
};

}  // namespace tavix::acls
