#pragma once

// The in-agent paths with JoinGroup and SyncGroup served here and every other key handed to the
// paths the agent was built with.

#include <memory>
#include <optional>

#include "pkg/kafka/agent/groups/handlers.h"
#include "pkg/kafka/agent/handler.h"

namespace vt::kafka::agent::groups {

class GroupPaths final : public InAgentPaths {
 public:
  // `next` serves every other key; KAFKA_STORAGE_ERROR answers when it is null.
  GroupPaths(std::shared_ptr<GroupHandlers> groups, std::shared_ptr<InAgentPaths> next)
      : groups_(std::move(groups)), next_(next ? std::move(next) : NewUnavailableInAgentPaths()) {}

  core::Task<InAgentResult> Handle(core::Context ctx, instrumentation::Scope scope,
                                   protocol::KafkaClientRequest<kafkaproto::Request> req,
                                   std::optional<server::ProceedFuture> proceed) override;

 private:
  std::shared_ptr<GroupHandlers> groups_;
  std::shared_ptr<InAgentPaths> next_;
};

}  // namespace vt::kafka::agent::groups
