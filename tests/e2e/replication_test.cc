// Replication end to end: a destination tavix-local mirrors a source cluster (a second agent with
// its own tavix-local), and an agent with the jobs role runs the replication jobs. kafkajs admin
// creates and deletes the source topics; the destination's topics are read with the codec.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;
namespace kp = kafkaproto;
using std::chrono::milliseconds;

bool WaitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(60000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return true;
}

// Topic name -> partition count, as the agent's Metadata lists every topic.
std::map<std::string, size_t> Topics(int port) {
  KafkaConn conn(port);
  kp::MetadataRequest req;
  req.SetVersion(12);
  req.Topics.reset();
  auto resp = conn.TryCall<kp::MetadataResponse>(req);
  std::map<std::string, size_t> out;
  if (!resp) return out;
  for (const auto& t : resp->Topics) {
    if (t.ErrorCode == 0) out[t.Name.value_or("")] = t.Partitions.size();
  }
  return out;
}

std::string TopicConfig(int port, const std::string& topic, const std::string& key) {
  KafkaConn conn(port);
  kp::DescribeConfigsRequest req;
  req.SetVersion(4);
  kp::DescribeConfigsRequest::DescribeConfigsResource r;
  r.ResourceType = 2;
  r.ResourceName = topic;
  r.ConfigurationKeys = std::vector<std::string>{key};
  req.Resources.push_back(r);
  auto resp = conn.Call<kp::DescribeConfigsResponse>(req);
  if (!resp || resp->Results.empty()) return "";
  for (const auto& c : resp->Results[0].Configs) {
    if (c.Name == key) return c.Value.value_or("");
  }
  return "";
}

class ReplicationE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is not installed (scripts/setup installs it)";
    source_ = std::make_unique<Cluster>("repl_source");
    ASSERT_FALSE(HasFailure());
    source_->StartAgent(0);
    ASSERT_FALSE(HasFailure());
  }

  void StartDestination(std::vector<std::string> mirror) {
    std::vector<std::string> args = {"--mirror-brokers", source_->Broker(), "--mirror-interval",
                                     "1s"};
    args.insert(args.end(), mirror.begin(), mirror.end());
    dest_ = std::make_unique<Cluster>("repl_dest", args);
    ASSERT_FALSE(HasFailure());
    dest_->StartAgent(0, AgentOptions{{}, {"-roles=proxy,jobs"}});
    ASSERT_FALSE(HasFailure());
  }

  std::unique_ptr<Cluster> source_, dest_;
};

TEST_F(ReplicationE2ETest, MatchingTopicsAreCreatedAndGoneOnesStopBeingMirrored) {
  KafkajsCreateTopics(*source_, {{"orders-eu", 3, json::object{{"cleanup.policy", "compact"}}},
                                 {"logs", 1, {}},
                                 {"logs-old", 1, {}}});
  ASSERT_FALSE(HasFailure());
  StartDestination({"--mirror-topic", "orders", "--mirror-topic", "^logs$"});

  ASSERT_TRUE(WaitFor([&] {
    auto t = Topics(dest_->KafkaPort());
    return t.count("orders-eu") && t.count("logs");
  })) << dest_->TavixLog()
      << dest_->AgentLog();
  auto topics = Topics(dest_->KafkaPort());
  EXPECT_EQ(topics["orders-eu"], 3u);
  EXPECT_EQ(topics["logs"], 1u);
  EXPECT_EQ(topics.count("logs-old"), 0u);
  EXPECT_EQ(TopicConfig(dest_->KafkaPort(), "orders-eu", "cleanup.policy"), "compact");
  EXPECT_EQ(TopicConfig(dest_->KafkaPort(), "logs", "cleanup.policy"), "delete");

  // A mirrored topic takes no ordinary produce.
  int st = -1;
  std::string produced = Shell("echo k:v | timeout 30 kcat -P -b " + dest_->Broker() +
                                   " -t logs -K: -X message.send.max.retries=0 2>&1",
                               &st);
  EXPECT_NE(produced.find("Invalid request"), std::string::npos) << produced;

  // The source deletes logs: the delete job reports it gone with its stream ID, and the copy
  // stays readable.
  json::array ops = {json::object{{"op", "delete"}, {"topics", json::array{"logs"}}}};
  auto res = RunKafkajs(*source_, "admin.js", {json::serialize(ops)});
  ASSERT_EQ(res.size(), 1u);
  ASSERT_TRUE(res[0].if_contains("result")) << json::serialize(res[0]);
  ASSERT_TRUE(WaitFor([&] {
    return dest_->TavixLog().find("is no longer mirrored") != std::string::npos;
  })) << dest_->TavixLog();
  const std::string log = dest_->TavixLog();
  EXPECT_NE(log.find("\"topic_found\":[false"), std::string::npos) << log;
  EXPECT_TRUE(Topics(dest_->KafkaPort()).count("logs"));
  std::string read = Shell("timeout 30 kcat -C -b " + dest_->Broker() + " -t logs -e -q 2>&1", &st);
  EXPECT_EQ(st, 0) << read;
  // With the mirror stopped, ordinary produces go in again; orders-eu is still a mirror.
  produced =
      Shell("echo k:v | timeout 30 kcat -P -b " + dest_->Broker() + " -t logs -K: 2>&1", &st);
  EXPECT_EQ(st, 0) << produced;
  produced = Shell("echo k:v | timeout 30 kcat -P -b " + dest_->Broker() +
                       " -t orders-eu -K: -X message.send.max.retries=0 2>&1",
                   &st);
  EXPECT_NE(produced.find("Invalid request"), std::string::npos) << produced;
}

}  // namespace
}  // namespace vt::e2e
