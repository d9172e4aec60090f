// The agent executable against the real tavix-local and a local-file bucket: real kcat
// producers write records with keys, headers and null values in every compression, real kcat
// consumers read them back byte for byte with the offsets the control plane assigned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed by these tests";
    cluster_ = std::make_unique<Cluster>("agent");
    ASSERT_FALSE(HasFailure());
  }
  void StartAgent() { cluster_->StartAgent(); }
  std::string Broker() const { return cluster_->Broker(); }

  std::unique_ptr<Cluster> cluster_;
};

TEST_F(AgentE2ETest, KcatProducesAndConsumesRecordsThroughTheBucket) {
  StartAgent();
  EXPECT_NE(cluster_->AgentLog().find("successfully reached the agent http server"),
            std::string::npos);

  // Once the agent's heartbeats reach the control plane, metadata answers name the broker by
  // the host and Kafka port it advertises (before that, by the connection's own address).
  const std::string advertised = "at localhost:" + std::to_string(cluster_->KafkaPort());
  std::string meta;
  for (int i = 0; i < 40 && meta.find(advertised) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(milliseconds(250));
    meta = Shell("timeout 30 kcat -L -b " + Broker() + " 2>&1");
  }
  EXPECT_NE(meta.find(advertised), std::string::npos) << meta;

  // Every record-batch compression of the Kafka protocol, keys, headers and a null value.
  struct Case {
    std::string topic, codec, header;
    std::vector<std::pair<std::string, std::string>> records;
  };
  std::vector<Case> cases = {
      {"e2e-none", "none", "origin=kcat-none", {{"k1", "plain"}, {"k2", "text"}}},
      {"e2e-gzip",
       "gzip",
       "origin=kcat-gzip",
       {{"k1", "first value"}, {"k2", "second"}, {"k3", "3"}}},
      {"e2e-snappy", "snappy", "origin=kcat-snappy", {{"s", std::string(300, 's')}}},
      {"e2e-lz4", "lz4", "origin=kcat-lz4", {{"l1", "lz"}, {"l2", std::string(200, '4')}}},
      {"e2e-zstd", "zstd", "origin=kcat-zstd", {{"a", "alpha"}, {"b", "beta beta beta"}}},
  };
  auto produce = [&](const std::string& topic, const std::string& flags, const std::string& input) {
    fs::path in = cluster_->Dir() / (topic + ".in");
    std::ofstream(in, std::ios::trunc) << input;
    int st = -1;
    std::string out = Shell("timeout 60 kcat -P -b " + Broker() + " -t " + topic + " -K: " + flags +
                                " -l " + in.string() + " 2>&1",
                            &st);
    EXPECT_EQ(st, 0) << topic << ": " << out << cluster_->AgentLog();
  };
  for (const auto& c : cases) {
    std::string input;
    for (const auto& [k, v] : c.records) input += k + ":" + v + "\n";
    produce(c.topic, "-H " + c.header + " -z " + c.codec, input);
    produce(c.topic, "-Z", "nullkey:\n");  // -Z sends the empty value as null
  }
  for (const auto& c : cases) {
    std::string want;
    for (size_t i = 0; i < c.records.size(); ++i) {
      want += c.records[i].first + "|" + c.records[i].second + "|" +
              std::to_string(c.records[i].second.size()) + "|" + c.header + "|" +
              std::to_string(i) + "\n";
    }
    want += "nullkey|NULL|-1||" + std::to_string(c.records.size()) + "\n";
    std::string got = Shell("timeout 60 kcat -C -q -Z -b " + Broker() + " -t " + c.topic +
                            " -o beginning -e -f '%k|%s|%S|%h|%o\\n' 2>/dev/null");
    EXPECT_EQ(got, want) << c.topic << "\n" << cluster_->AgentLog();
  }

  // The records lie in segment files under the cluster's prefix.
  int segments = 0;
  fs::path prefix = cluster_->Dir() / "bucket" / "vellumtide" / cluster_->ClusterID();
  if (fs::exists(prefix)) {
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
      if (e.is_regular_file() && e.path().extension() != ".attrs" &&
          e.path().string().find("permissions") == std::string::npos) {
        ++segments;
      }
    }
  }
  EXPECT_GE(segments, 1);

  // A clean shutdown ends the process with status 0 after the short graceful period.
  int status = cluster_->StopAgent();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AgentE2ETest, KcatBalancedConsumerJoinsCommitsAndResumes) {
  StartAgent();
  auto produce = [&](const std::string& lines) {
    fs::path in = cluster_->Dir() / "group.in";
    std::ofstream(in, std::ios::trunc) << lines;
    int st = -1;
    std::string out = Shell(
        "timeout 60 kcat -P -b " + Broker() + " -t e2e-group -l " + in.string() + " 2>&1", &st);
    EXPECT_EQ(st, 0) << out << cluster_->AgentLog();
  };
  // A balanced consumer: JoinGroup and SyncGroup are served by polling the control plane, and
  // offsets are committed there; a second run of the same group resumes after them.
  auto consume = [&] {
    return Shell("timeout 60 kcat -q -b " + Broker() +
                 " -G e2e-readers -X auto.offset.reset=earliest e2e-group -e -f '%o:%s\n' "
                 "2>/dev/null");
  };
  produce("a\nb\nc\n");
  EXPECT_EQ(consume(), "0:a\n1:b\n2:c\n") << cluster_->AgentLog();
  produce("d\ne\n");
  EXPECT_EQ(consume(), "3:d\n4:e\n") << cluster_->AgentLog();
}

}  // namespace
}  // namespace vt::e2e
