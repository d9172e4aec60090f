// An eager sticky group on librdkafka's mock cluster shared by zolvane members and a kafkajs
// member with the "sticky" assigner of tests/e2e/kafkajs, which leads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/shared_group.h"
#include "zolvane/testing/mock_cluster.h"

namespace zolvane::testing {
namespace {

namespace e2e = vt::e2e;

class GroupEagerPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mc = MockCluster::Start(3);
    ASSERT_TRUE(mc.ok()) << mc.error().message();
    mc_ = std::move(*mc);
    dir_ = e2e::fs::temp_directory_path() /
           ("zolvane_eager_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    e2e::fs::remove_all(dir_);
    e2e::fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) e2e::fs::remove_all(dir_);
  }
  // The first broker's address: kafkajs and zolvane find the others from its metadata.
  std::string broker() const {
    std::string all = mc_->BootstrapServers();
    return all.substr(0, all.find(','));
  }
  std::unique_ptr<MockCluster> mc_;
  e2e::fs::path dir_;
};

// The mock answers no DescribeGroups, so the plan is what the members hold: each partition
// with exactly one of them, and the newest plan of the leader. The mock also refuses a follower's
// SyncGroup that reaches it after the leader's (INVALID_REQUEST), so the kafkajs leader holds its
// plan back half a second for the zolvane followers to sync first. A zolvane leader sends its
// plan within a millisecond of the join, before any kafkajs follower syncs, whose consumer then
// stops for good: the group with a zolvane leader and a kafkajs follower is tested on the agent.
TEST_F(GroupEagerPeersTest, ZolvaneFollowsAKafkajsLeaderInAnEagerStickyGroup) {
  ASSERT_FALSE(mc_->CreateTopic("eager-js", 12, 1));
  e2e::SharedEagerStickyGroup(broker(), dir_, nullptr, "eager-js", 12, true, 500);
}

}  // namespace
}  // namespace zolvane::testing
