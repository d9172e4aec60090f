/*
 * Pins exact node IDs, because a changed hash would renumber agents, and checks positivity.
 */
#include "pkg/kafka/utils/node_id.h"

#include <gtest/gtest.h>

namespace vt::kafka::utils {
namespace {

TEST(NodeIDTest, Table) {
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("abc").Int32(), 440920331);
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("a").Int32(), 468965076);
  // With no input bytes the start value 2166136261 reads as -2128831035 and is negated.
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("").Int32(), 2128831035);
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("abc").String(), "440920331");
  for (int i = 0; i < 10000; ++i) {
    EXPECT_GT(NewKafkaNodeIDFromAgentID("agent-" + std::to_string(i)).Int32(), 0);
  }
}

}  // namespace
}  // namespace vt::kafka::utils
