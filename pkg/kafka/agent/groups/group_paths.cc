/*
 * Routes decoded requests by API key: JoinGroup and SyncGroup go to the group handlers, the rest
 * to next_. A group request is first retyped by As, because the handlers take the concrete request
 * type, and the handler's answer is then repacked by ToResult into the form the in-agent paths
 * share.
 */
#include "pkg/kafka/agent/groups/group_paths.h"

#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/sync_group_request.h"

namespace vt::kafka::agent::groups {

namespace {

// The same request typed as T; null when the decoded request is of another type.
template <class T>
std::optional<protocol::KafkaClientRequest<T>> As(
    const protocol::KafkaClientRequest<kafkaproto::Request>& req) {
  // Shares ownership with req instead of copying the message. The fields below are copied one by
  // one, so a field added to KafkaClientRequest must be added here too, or group handlers see its
  // default.
  auto typed = std::dynamic_pointer_cast<T>(req.Request);
  if (!typed) return std::nullopt;
  protocol::KafkaClientRequest<T> out;
  out.Request = std::move(typed);
  out.Timestamp = req.Timestamp;
  out.CorrelationID = req.CorrelationID;
  out.ClientID = req.ClientID;
  out.Sequence = req.Sequence;
  out.ClientFeatures = req.ClientFeatures;
  out.ConnectionRemoteAddress = req.ConnectionRemoteAddress;
  out.SASLCredentialsUsername = req.SASLCredentialsUsername;
  out.MTLSUsername = req.MTLSUsername;
  out.AclPrincipal = req.AclPrincipal;
  out.VirtualClusterID = req.VirtualClusterID;
  return out;
}

InAgentResult ToResult(GroupAnswer a) {
  InAgentResult r;
  r.Response = std::move(a.Response);
  r.Error = std::move(a.Error);
  return r;
}

InAgentResult Mismatch() {
  InAgentResult r;
  r.Error = types::ErrInvalidRequest.WithSubError("decoded request does not match its API key");
  return r;
}

}  // namespace

core::Task<InAgentResult> GroupPaths::Handle(core::Context ctx, instrumentation::Scope scope,
                                             protocol::KafkaClientRequest<kafkaproto::Request> req,
                                             std::optional<server::ProceedFuture> proceed) {
  // A null request gets -1, which matches neither group key and so falls through to next_.
  const int16_t key = req.Request ? req.Request->ApiKey() : -1;
  if (key == kafkaproto::JoinGroupRequest::kKey) {
    auto typed = As<kafkaproto::JoinGroupRequest>(req);
    // Reached when ApiKey() reports JoinGroup but the object is of another class; the client then
    // gets an invalid-request error instead of a null dereference.
    if (!typed) co_return Mismatch();
    auto join = groups_->HandleJoinGroup(ctx, scope, std::move(*typed));
    GroupAnswer a = co_await std::move(join);
    co_return ToResult(std::move(a));
  }
  if (key == kafkaproto::SyncGroupRequest::kKey) {
    auto typed = As<kafkaproto::SyncGroupRequest>(req);
    if (!typed) co_return Mismatch();
    auto sync = groups_->HandleSyncGroup(ctx, scope, std::move(*typed));
    GroupAnswer a = co_await std::move(sync);
    co_return ToResult(std::move(a));
  }
  auto other = next_->Handle(ctx, scope, std::move(req), std::move(proceed));
  co_return co_await std::move(other);
}

}  // namespace vt::kafka::agent::groups
