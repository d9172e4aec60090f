/*
 * Takes a JoinGroup or SyncGroup request through text checks, authorization, request checks and a
 * polling loop against the control plane. The first stage that refuses settles the answer, so
 * later stages are not reached. Each stage has its own result type, and small converters turn
 * these into one GroupAnswer. JoinGroup also runs under a tracing span, ended on both of its
 * return paths, and passes its error through a last check on the member ID.
 */
#include "pkg/kafka/agent/groups/handlers.h"

#include <any>

#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/logging/logger.h"

namespace vt::kafka::agent::groups {

namespace {

constexpr int16_t kMemberIdRequiredCode = 79;
constexpr std::string_view kMissingMemberID =
    "member ID not specified with MEMBER_ID_REQUIRED error";

acls::AuthorizableRequestContext RequestContext(const std::string& sasl_user,
                                                const std::string& mtls_user,
                                                const std::string& principal,
                                                const std::string& remote_address,
                                                const ids::VirtualClusterID& vci) {
  acls::AuthorizableRequestContext rc;
  rc.SASLCredentialsUsername = sasl_user;
  rc.MTLSUsername = mtls_user;
  rc.KafkaPrincipal = principal;
  rc.ClientAddress = acls::ClientHostOf(remote_address);
  rc.VirtualClusterID = vci;
  return rc;
}

// The three outcomes of the group check, as the handlers answer them; nullopt when allowed.
std::optional<types::KafkaError> AuthorizationError(const AuthorizeGroupResult& r) {
  // The order matters: Allowed is false by default, so testing it first would answer a failed
  // decision as a plain denial.
  if (r.Err) return types::ErrKafkaStorageError.WithSubError(r.Err.message());
  if (r.KafkaErr) return *r.KafkaErr;
  if (!r.Allowed) return types::ErrGroupAuthorizationFailed;
  return std::nullopt;
}

GroupAnswer Refuse(types::KafkaError err) {
  GroupAnswer a;
  a.Error = std::move(err);
  return a;
}

// A loop's outcome as the handler answers it.
GroupAnswer Answer(PollOutcome o) {
  GroupAnswer a;
  if (o.Response) {
    a.Response = std::move(o.Response);
  } else if (o.KafkaErr) {
    // The last branch reads Err untested. It relies on the loops, which replace an outcome with
    // nothing set by a time-out before returning.
    a.Error = std::move(o.KafkaErr);
  } else {
    a.Error = types::ErrKafkaStorageError.WithSubError(o.Err.message());
  }
  return a;
}

}  // namespace

types::KafkaError CheckMemberIDRequired(const types::KafkaError& err) {
  if (err.Code() != kMemberIdRequiredCode) return err;
  const auto& md = err.Metadata();
  // The pointer form of any_cast gives null for another type instead of throwing, so an integer as
  // metadata ends up like no metadata.
  const std::string* id = md ? std::any_cast<std::string>(md.get()) : nullptr;
  if (id != nullptr && !id->empty()) return err;
  std::string detail(kMissingMemberID);
  // The original detail is kept: a sub-error "odd" yields "member ID not specified with
  // MEMBER_ID_REQUIRED error: odd".
  if (!err.SubError().empty()) detail += ": " + err.SubError();
  return types::ErrKafkaStorageError.WithSubError(detail);
}

// The group and client IDs travel to the control plane as text, which must be valid UTF-8;
// requests with other bytes are refused before any call, the authorization's included.
std::optional<types::KafkaError> InvalidText(const std::string& group_id,
                                             const std::string* client_id) {
  if (!core::IsValidUTF8(group_id)) {
    return types::ErrInvalidGroupId.WithSubError("group ID is not valid UTF-8");
  }
  // Null skips this check; HandleSyncGroup passes it because its loop sends no client ID.
  if (client_id != nullptr && !core::IsValidUTF8(*client_id)) {
    return types::ErrInvalidRequest.WithSubError("client ID is not valid UTF-8");
  }
  return std::nullopt;
}

// Parameters are taken by value so that the coroutine's frame owns them while it is suspended. The
// result carries a plain error, a Kafka error or a verdict, tested in that order.
core::Task<AuthorizeGroupResult> AuthorizeGroup(core::Context ctx, instrumentation::Scope scope,
                                                std::shared_ptr<acls::AclAuthorizer> authorizer,
                                                acls::OperationType op, std::string group_id,
                                                acls::AuthorizableRequestContext rc) {
  acls::Operation question;
  question.Pattern.ResourceType = acls::ResourceType::kGroup;
  question.Pattern.Name = std::move(group_id);
  question.Pattern.PatternType = acls::PatternType::kLiteral;
  question.Operation = op;
  auto decide = authorizer->Authorize(ctx, scope, std::move(rc), std::move(question));
  acls::AuthorizeResult r = co_await std::move(decide);
  AuthorizeGroupResult out;
  if (r.err) {
    out.Err = core::Errorf("error authorizing group: %w", r.err);
  } else if (r.kafka_error) {
    out.KafkaErr = r.kafka_error;
  } else {
    out.Allowed = r.authorized;
  }
  co_return out;
}

core::Result<std::shared_ptr<GroupHandlers>> NewGroupHandlers(
    std::shared_ptr<GroupClient> client, std::shared_ptr<acls::AclAuthorizer> authorizer,
    GroupHandlersConfig config) {
  // The handlers dereference both pointers without a test, so null has to be refused here.
  if (!client) return core::Error("group client cannot be empty");
  if (!authorizer) return core::Error("ACL authorizer cannot be empty");
  return std::make_shared<GroupHandlers>(std::move(client), std::move(authorizer),
                                         std::move(config));
}

core::Task<GroupAnswer> GroupHandlers::HandleJoinGroup(
    core::Context ctx, instrumentation::Scope scope,
    protocol::KafkaClientRequest<kafkaproto::JoinGroupRequest> req) {
  auto started = instrumentation::Tracer()->Start(ctx, "kafka_handle_joingroup");
  core::Context span_ctx = started.first;
  instrumentation::trace::SpanPtr span = started.second;

  GroupAnswer answer;
  if (auto invalid = InvalidText(req.Request->GroupId, &req.ClientID)) {
    answer = Refuse(*invalid);
    // This return bypasses the common ending below, so it has to end the span itself.
    instrumentation::EndSpan(span, answer.Error->AsError());
    co_return answer;
  }
  auto rc = RequestContext(req.SASLCredentialsUsername, req.MTLSUsername, req.AclPrincipal,
                           req.ConnectionRemoteAddress, client_->VirtualClusterID());
  auto check = AuthorizeGroup(span_ctx, scope, authorizer_, acls::OperationType::kRead,
                              req.Request->GroupId, std::move(rc));
  AuthorizeGroupResult auth = co_await std::move(check);
  if (auto refused = AuthorizationError(auth)) {
    answer = Refuse(*refused);
  } else if (req.Request->GroupId.empty()) {
    answer = Refuse(types::ErrInvalidGroupId.WithSubError("group cannot be empty"));
  } else {
    // The loop shares the request object and may write an assigned member ID into it, which an
    // error answer built from the same request then carries.
    auto loop = JoinGroup(span_ctx, scope, req.VirtualClusterID.value_or(""), client_, req.Request,
                          req.ConnectionRemoteAddress, req.ClientID,
                          config_.MaxConsumerGroupRebalanceTimeout, config_.Polling);
    PollOutcome polled = co_await std::move(loop);
    answer = Answer(std::move(polled));
  }
  if (answer.Error) {
    types::KafkaError checked = CheckMemberIDRequired(*answer.Error);
    // A changed code means the error was replaced (79 became the storage error's 56). Logging
    // comes before the assignment below because it reports the original error.
    if (checked.Code() != answer.Error->Code()) {
      scope.Logger().Error(span_ctx, std::string(kMissingMemberID),
                           logging::Error(answer.Error->AsError()), "group_id",
                           req.Request->GroupId);
    }
    answer.Error = checked;
  }
  instrumentation::EndSpan(span, answer.Error ? answer.Error->AsError() : core::Error());
  co_return answer;
}

// Opens no span and leaves a MEMBER_ID_REQUIRED error as it stands, unlike HandleJoinGroup.
core::Task<GroupAnswer> GroupHandlers::HandleSyncGroup(
    core::Context ctx, instrumentation::Scope scope,
    protocol::KafkaClientRequest<kafkaproto::SyncGroupRequest> req) {
  if (auto invalid = InvalidText(req.Request->GroupId, nullptr)) co_return Refuse(*invalid);
  auto rc = RequestContext(req.SASLCredentialsUsername, req.MTLSUsername, req.AclPrincipal,
                           req.ConnectionRemoteAddress, client_->VirtualClusterID());
  auto check = AuthorizeGroup(ctx, scope, authorizer_, acls::OperationType::kRead,
                              req.Request->GroupId, std::move(rc));
  AuthorizeGroupResult auth = co_await std::move(check);
  if (auto refused = AuthorizationError(auth)) co_return Refuse(*refused);
  // Runs after authorization and before the loop, so a malformed request costs an authorization
  // but no control plane call.
  if (auto invalid = SyncGroupValidateRequest(*req.Request)) co_return Refuse(*invalid);
  auto loop = SyncGroup(ctx, scope, client_, req.Request, config_.Polling);
  PollOutcome polled = co_await std::move(loop);
  co_return Answer(std::move(polled));
}

}  // namespace vt::kafka::agent::groups
