// @platformatic/kafka against the agent executable, the real tavix-local and a local-file
// bucket. This client skips tagged fields strictly, so it reads every partition only when the
// agent's Fetch answers leave CurrentLeader at its default.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;

TEST(PlatformaticE2ETest, AGroupConsumerReadsEveryRecordOfEveryPartition) {
  ASSERT_FALSE(PeersDir().empty()) << "@platformatic/kafka in tests/peers and node are needed";
  Cluster cluster("platformatic");
  ASSERT_FALSE(::testing::Test::HasFailure());
  cluster.StartAgent();
  ASSERT_FALSE(::testing::Test::HasFailure());

  const int kRecords = 1000;
  std::vector<json::object> out =
      RunKafkajs(cluster, "../platformatic/group.js", {"pk-topic", "3", std::to_string(kRecords)});
  ASSERT_EQ(out.size(), 1u);
  const json::object& got = out[0];
  EXPECT_EQ(got.at("read").to_number<int64_t>(), kRecords) << json::serialize(got);
  const json::object& parts = got.at("partitions").as_object();
  EXPECT_EQ(parts.size(), 3u) << json::serialize(got);  // keyed records land on all three
  int64_t sum = 0;
  for (const auto& p : parts) sum += p.value().to_number<int64_t>();
  EXPECT_EQ(sum, kRecords);
  EXPECT_EQ(got.at("twice").to_number<int64_t>(), 0) << json::serialize(got);
  EXPECT_TRUE(got.at("wrong").as_array().empty()) << json::serialize(got);
}

}  // namespace
}  // namespace vt::e2e
