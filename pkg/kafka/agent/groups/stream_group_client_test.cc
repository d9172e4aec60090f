/*
 * Checks that the wrapper hands join and sync requests to the stream client and brings back its
 * answers, success and error alike. The fake stream client routes its macro-generated operations
 * through Reply, whose overloads pick out the two group calls, record their requests and build the
 * answers from request fields. An expected answer therefore proves that the request itself got
 * through.
 */
#include "pkg/kafka/agent/groups/stream_group_client.h"

#include <gtest/gtest.h>

namespace vt::kafka::agent::groups {
namespace {

// A stream client that answers the two group calls and refuses every other operation.
class FakeStreamClient final : public streamclient::StreamClient {
 public:
  std::vector<streampb::JoinGroupRequest> joins;
  std::vector<streampb::SyncGroupRequest> syncs;

// The second argument to Reply is a null pointer used only for its type: overload resolution picks
// a Reply by request and response type, and nothing dereferences it.
#define VT_FAKE_STREAM_OP(op, type, field, Req, Resp, prefix)                 \
  streamclient::CallResult<Resp> op(core::Context, const Req& req) override { \
    co_return Reply(req, static_cast<Resp*>(nullptr));                        \
  }
  VT_STREAM_CLIENT_OPERATIONS(VT_FAKE_STREAM_OP)
#undef VT_FAKE_STREAM_OP

  streamclient::CallResult<streampb::KafkaResponse> Kafka(core::Context,
                                                          const streampb::KafkaRequest&) override {
    co_return core::Error("not faked");
  }
  streamclient::CallResult<streampb::KVOperationsResponse> KVOperations(
      core::Context, const streampb::KVOperationsRequest&) override {
    co_return core::Error("not faked");
  }
  streamclient::CallResult<streampb::PutGroupsOffsetsBatchResponse> PutGroupsOffsetsBatch(
      core::Context, const streampb::PutGroupsOffsetsBatchRequest&) override {
    co_return core::Error("not faked");
  }
  streamclient::CallResult<streampb::Response> RouteStream(core::Context,
                                                           const streampb::Request&) override {
    co_return core::Error("not faked");
  }
  std::shared_ptr<streamclient::FileIDQueue> FileIDAllocator(core::Context) override {
    return nullptr;
  }
  ids::VirtualClusterID VirtualClusterID() const override {
    return ids::VirtualClusterID("vci_stream");
  }

 private:
  // Catches the operations that have no overload of their own. For the join and sync types the
  // non-template overloads below match equally well and so are preferred.
  template <class Req, class Resp>
  core::Result<Resp> Reply(const Req&, Resp*) {
    return core::Error("not faked");
  }
  core::Result<streampb::JoinGroupResponse> Reply(const streampb::JoinGroupRequest& req,
                                                  streampb::JoinGroupResponse*) {
    joins.push_back(req);
    streampb::JoinGroupResponse r;
    // The suffix shows that the answer was built here from the forwarded request: m-1 comes back
    // as m-1-seen.
    r.set_member_id(req.member_id() + "-seen");
    return r;
  }
  core::Result<streampb::SyncGroupResponse> Reply(const streampb::SyncGroupRequest& req,
                                                  streampb::SyncGroupResponse*) {
    syncs.push_back(req);
    // Failing after the request is recorded lets the test check both that it arrived and that the
    // error text came back unaltered.
    return core::Error("sync refused for " + req.group_id());
  }
};

TEST(StreamGroupClient, PassesTheGroupCallsToTheStreamClient) {
  EXPECT_EQ(NewStreamGroupClient(nullptr), nullptr);
  // Kept as the concrete type so that joins and syncs can be read after calls made through the
  // interface.
  auto stream = std::make_shared<FakeStreamClient>();
  std::shared_ptr<GroupClient> c = NewStreamGroupClient(stream);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->VirtualClusterID().String(), "vci_stream");

  streampb::JoinGroupRequest join;
  join.set_member_id("m-1");
  auto joined = core::RunSync(c->JoinGroup(core::Context(), join));
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(joined->member_id(), "m-1-seen");
  ASSERT_EQ(stream->joins.size(), 1u);
  EXPECT_EQ(stream->joins[0].member_id(), "m-1");

  streampb::SyncGroupRequest sync;
  sync.set_group_id("g");
  auto synced = core::RunSync(c->SyncGroup(core::Context(), sync));
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().message(), "sync refused for g");
  EXPECT_EQ(stream->syncs.size(), 1u);
}

}  // namespace
}  // namespace vt::kafka::agent::groups
