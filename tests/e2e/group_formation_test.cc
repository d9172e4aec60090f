// How soon a new group of kafkajs members forms on the agent with the coordinator's default
// initial rebalance delay: two members that start together, and two that start a second apart,
// hold disjoint partitions covering the topic within that delay and one second more of the
// later member's first JoinGroup, run after run. (A member that joins during the delay starts it
// again, as Kafka's coordinator does.)
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;

constexpr int64_t kInitialRebalanceDelayMs = 3000;  // the coordinator's default

TEST(GroupFormationE2ETest, TwoKafkajsMembersHoldTheTopicWithinTheInitialDelayAndASecond) {
  Cluster cluster("formation");
  ASSERT_FALSE(::testing::Test::HasFailure());
  cluster.StartAgent();
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr int kPartitions = 4;
  KafkajsCreateTopics(cluster, {{"form-topic", kPartitions, {}}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (int stagger : {0, 1000}) {
    for (int run = 0; run < 5; ++run) {
      const std::string group = "form-" + std::to_string(stagger) + "-" + std::to_string(run);
      std::vector<json::object> out =
          RunKafkajs(cluster, "form.js",
                     {group, "form-topic", std::to_string(kPartitions), std::to_string(stagger)});
      std::string joins;
      int64_t formed = -1;
      for (const auto& o : out) {
        joins += json::serialize(o) + "\n";
        if (o.at("event").as_string() == "formed") {
          formed = o.at("sinceLastJoin").to_number<int64_t>();
        }
      }
      ASSERT_GE(formed, 0) << joins;
      std::cout << "stagger " << stagger << " ms, run " << run << ": formed " << formed
                << " ms after the later first JoinGroup\n";
      EXPECT_LE(formed, kInitialRebalanceDelayMs + 1000)
          << "stagger " << stagger << " ms, run " << run << ":\n"
          << joins;
    }
  }
}

}  // namespace
}  // namespace vt::e2e
