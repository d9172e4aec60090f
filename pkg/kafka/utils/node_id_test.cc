#include "pkg/kafka/utils/node_id.h"

#include <gtest/gtest.h>

namespace vt::kafka::utils {
namespace {

TEST(NodeIDTest, Table) {
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("abc").Int32(), 440920331);
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("a").Int32(), 468965076);
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("").Int32(), 2128831035);
  EXPECT_EQ(NewKafkaNodeIDFromAgentID("abc").String(), "440920331");
  for (int i = 0; i < 10000; ++i) {
    EXPECT_GT(NewKafkaNodeIDFromAgentID("agent-" + std::to_string(i)).Int32(), 0);
  }
}

TEST(NodeIDTest, CRCCoversBytesAfterTheField) {
  std::string batch(80, '\0');
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<char>(i * 7);
  uint32_t base = ComputeCRC(batch);
  std::string head = batch;
  head[3] ^= 1;
  head[16] ^= 1;
  EXPECT_EQ(ComputeCRC(head), base);
  std::string body = batch;
  body[21] ^= 1;
  EXPECT_NE(ComputeCRC(body), base);
  EXPECT_EQ(ComputeCRC(std::string(21, 'x')), 0u);
}

}  // namespace
}  // namespace vt::kafka::utils
