#pragma once

// The agent's JoinGroup and SyncGroup handlers: READ on the group, request checks, then the
// polling loops. Errors never close the connection; each becomes a Kafka error answer.

#include <memory>
#include <optional>
#include <string>

#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "pkg/acls/authorizer.h"
#include "pkg/acls/model.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/groups/group_client.h"
#include "pkg/kafka/agent/groups/polling.h"
#include "pkg/kafka/protocol/request.h"
#include "pkg/kafka/protocol/response.h"
#include "pkg/kafka/types/kafka_error.h"

namespace vt::kafka::agent::groups {

struct AuthorizeGroupResult {
  bool Allowed = false;
  std::optional<types::KafkaError> KafkaErr;
  // A failed decision: "error authorizing group: %w".
  core::Error Err;
};

// Asks the authorizer about the LITERAL GROUP pattern named after the group.
core::Task<AuthorizeGroupResult> AuthorizeGroup(core::Context ctx, instrumentation::Scope scope,
                                                std::shared_ptr<acls::AclAuthorizer> authorizer,
                                                acls::OperationType op, std::string group_id,
                                                acls::AuthorizableRequestContext rc);

// Exactly one of the two is set.
struct GroupAnswer {
  protocol::ResponsePtr Response;
  std::optional<types::KafkaError> Error;
};

struct GroupHandlersConfig {
  // Zero or negative: the client's rebalance time-out is sent as it is.
  core::Duration MaxConsumerGroupRebalanceTimeout{0};
  PollingOptions Polling;
};

class GroupHandlers {
 public:
  GroupHandlers(std::shared_ptr<GroupClient> client,
                std::shared_ptr<acls::AclAuthorizer> authorizer, GroupHandlersConfig config)
      : client_(std::move(client)),
        authorizer_(std::move(authorizer)),
        config_(std::move(config)) {}

  core::Task<GroupAnswer> HandleJoinGroup(
      core::Context ctx, instrumentation::Scope scope,
      protocol::KafkaClientRequest<kafkaproto::JoinGroupRequest> req);
  core::Task<GroupAnswer> HandleSyncGroup(
      core::Context ctx, instrumentation::Scope scope,
      protocol::KafkaClientRequest<kafkaproto::SyncGroupRequest> req);

  const std::shared_ptr<GroupClient>& Client() const { return client_; }
  const std::shared_ptr<acls::AclAuthorizer>& Authorizer() const { return authorizer_; }
  const GroupHandlersConfig& Config() const { return config_; }

 private:
  std::shared_ptr<GroupClient> client_;
  std::shared_ptr<acls::AclAuthorizer> authorizer_;
  GroupHandlersConfig config_;
};

// Refuses a missing client or authorizer: "group client cannot be empty", "ACL authorizer
// cannot be empty".
core::Result<std::shared_ptr<GroupHandlers>> NewGroupHandlers(
    std::shared_ptr<GroupClient> client, std::shared_ptr<acls::AclAuthorizer> authorizer,
    GroupHandlersConfig config);

// A MEMBER_ID_REQUIRED error must carry the member ID for its answer; one without (metadata
// missing, not a text, or empty) becomes KAFKA_STORAGE_ERROR for that request.
types::KafkaError CheckMemberIDRequired(const types::KafkaError& err);

}  // namespace vt::kafka::agent::groups
