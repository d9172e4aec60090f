/*
 * Adapts a shared StreamClient to the GroupClient interface, forwarding both group calls and the
 * virtual cluster ID unchanged, results and errors alike.
 */
#include "pkg/kafka/agent/groups/stream_group_client.h"

namespace vt::kafka::agent::groups {

namespace {

class StreamGroupClient final : public GroupClient {
 public:
  explicit StreamGroupClient(std::shared_ptr<streamclient::StreamClient> c) : c_(std::move(c)) {}

  // The request lives in this frame until the stream client's call has completed.
  core::Task<core::Result<streampb::JoinGroupResponse>> JoinGroup(
      core::Context ctx, streampb::JoinGroupRequest req) override {
    // The stream client takes the request by reference, so the call is awaited here rather than
    // returned, which keeps req alive until it ends.
    auto call = c_->JoinGroup(ctx, req);
    co_return co_await std::move(call);
  }
  core::Task<core::Result<streampb::SyncGroupResponse>> SyncGroup(
      core::Context ctx, streampb::SyncGroupRequest req) override {
    auto call = c_->SyncGroup(ctx, req);
    co_return co_await std::move(call);
  }
  ids::VirtualClusterID VirtualClusterID() const override { return c_->VirtualClusterID(); }

 private:
  std::shared_ptr<streamclient::StreamClient> c_;
};

}  // namespace

std::shared_ptr<GroupClient> NewStreamGroupClient(std::shared_ptr<streamclient::StreamClient> c) {
  // Otherwise the wrapper itself would be non-null and its first call would dereference a null
  // client.
  if (!c) return nullptr;
  return std::make_shared<StreamGroupClient>(std::move(c));
}

}  // namespace vt::kafka::agent::groups
