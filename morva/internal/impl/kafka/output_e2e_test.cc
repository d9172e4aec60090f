// The `kafka_zolva` output in `morva run` against the agent with tavix-local: lines from standard
// input are written through the output and read back with kcat, which checks what the records
// carry (keys, headers, partitions) and where each partitioner put them.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/accounts.h"
#include "tests/e2e/harness.h"

namespace morva::impl::kafka {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using vt::e2e::Cluster;
using vt::e2e::HaveCommand;
using vt::e2e::Quoted;
using vt::e2e::Shell;

class KafkaOutputE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed by these tests";
    ASSERT_FALSE(vt::e2e::PeersDir().empty()) << "kafkajs is needed in tests/peers";
    cluster_ = std::make_unique<Cluster>("kafka_zolva_output");
    ASSERT_FALSE(HasFailure());
    StartAgent();
  }

  virtual void StartAgent() { cluster_->StartAgent(0); }

  void CreateTopics(const std::vector<std::string>& names, int partitions) {
    json::array topics;
    for (const std::string& n : names) {
      topics.push_back(json::object{{"topic", n}, {"numPartitions", partitions}});
    }
    json::array ops = {json::object{{"op", "create"}, {"topics", topics}}};
    std::vector<json::object> res =
        vt::e2e::RunKafkajs(*cluster_, "admin.js", {json::serialize(ops)});
    ASSERT_EQ(res.size(), 1u);
    ASSERT_FALSE(res[0].contains("error")) << json::serialize(res[0]);
  }

  // Runs `morva run` on the stream with the lines on standard input until the input ends and
  // everything is acknowledged; the exit status is asserted, the log returned.
  std::string RunStream(const std::string& name, const std::string& stream,
                        const std::string& input) {
    fs::path conf = cluster_->Dir() / (name + ".yaml");
    fs::path in = cluster_->Dir() / (name + ".in");
    std::ofstream(conf) << stream;
    std::ofstream(in) << input;
    int status = -1;
    std::string out = Shell("timeout 120 " + Quoted(MORVA_BINARY) + " run -c " +
                                Quoted(conf.string()) + " < " + Quoted(in.string()) + " 2>&1",
                            &status);
    EXPECT_EQ(status, 0) << out << cluster_->AgentLog();
    return out;
  }

  // The records of the topic, one line each in kcat's format, sorted.
  std::vector<std::string> Read(const std::string& topic, const std::string& format) {
    int status = -1;
    std::string out =
        Shell("timeout 60 kcat " + kcat_args_ + " -C -b " + cluster_->Broker() + " -t " + topic +
                  " -o beginning -e -q -f " + Quoted(format + "\\n") + " 2>&1",
              &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The output block of a stream reading JSON lines {"k","p","v",...} from standard input: the
  // key and partition become metadata, the value the message.
  static std::string Stream(const std::string& output) {
    return "input:\n"
           "  stdin: {}\n"
           "pipeline:\n"
           "  processors:\n"
           "    - mapping: |\n"
           "        meta key = this.k\n"
           "        meta partition = this.p.string()\n"
           "        meta h_colour = this.colour\n"
           "        meta other = \"hidden\"\n"
           "        root = this.v\n"
           "output:\n"
           "  kafka_zolva:\n"
           "    seed_brokers: [ \"" +
           std::string() + "BROKER\" ]\n" + output;
  }

  std::string WithBroker(std::string s) {
    const std::string mark = "BROKER";
    s.replace(s.find(mark), mark.size(), cluster_->Broker());
    return s;
  }

  std::unique_ptr<Cluster> cluster_;
  std::string kcat_args_;  // SASL settings of kcat, when the agent asks for them
};

TEST_F(KafkaOutputE2ETest, KeysFilteredHeadersAndManualPartitions) {
  CreateTopics({"manual"}, 6);
  ASSERT_FALSE(HasFailure());
  std::string input;
  for (int i = 0; i < 12; ++i) {
    input += R"({"k":"key-)" + std::to_string(i) + R"(","p":)" + std::to_string(i % 6) +
             R"(,"colour":"c)" + std::to_string(i) + R"(","v":"value-)" + std::to_string(i) +
             "\"}\n";
  }
  RunStream("manual",
            WithBroker(Stream("    topic: manual\n"
                              "    key: '${! meta(\"key\") }'\n"
                              "    partitioner: manual\n"
                              "    partition: '${! meta(\"partition\") }'\n"
                              "    metadata:\n"
                              "      include_prefixes: [ \"h_\" ]\n")),
            input);
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    want.push_back(std::to_string(i % 6) + " key-" + std::to_string(i) + " h_colour=c" +
                   std::to_string(i) + " value-" + std::to_string(i));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Read("manual", "%p %k %h %s"), want);
}

TEST_F(KafkaOutputE2ETest, PartitionersSpreadAsTheirNamesSay) {
  CreateTopics({"hash", "hash-kcat", "rr", "least"}, 6);
  ASSERT_FALSE(HasFailure());
  std::string input, kcat_input;
  for (int i = 0; i < 24; ++i) {
    input += R"({"k":"key-)" + std::to_string(i) +
             R"(","p":0,"colour":"x","v":"v"})"
             "\n";
    kcat_input += "key-" + std::to_string(i) + ":v\n";
  }

  // murmur2_hash: every key lands where kcat's murmur2 partitioner puts it.
  RunStream("hash",
            WithBroker(Stream("    topic: hash\n"
                              "    key: '${! meta(\"key\") }'\n")),
            input);
  fs::path kin = cluster_->Dir() / "hash-kcat.in";
  std::ofstream(kin) << kcat_input;
  int status = -1;
  std::string produced = Shell("timeout 60 kcat -P -b " + cluster_->Broker() +
                                   " -t hash-kcat -K: -X partitioner=murmur2_random < " +
                                   Quoted(kin.string()) + " 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << produced;
  EXPECT_EQ(Read("hash", "%k %p"), Read("hash-kcat", "%k %p"));
  std::set<std::string> used;
  for (const std::string& l : Read("hash", "%p")) used.insert(l);
  EXPECT_GT(used.size(), 1u) << "keys spread over partitions";

  // round_robin: records go to the partitions in turn, so 24 records put 4 on each of 6.
  RunStream("rr",
            WithBroker(Stream("    topic: rr\n"
                              "    partitioner: round_robin\n"
                              "    batching: { count: 24, period: 10s }\n")),
            input);
  std::map<std::string, int> perPartition;
  for (const std::string& l : Read("rr", "%p")) ++perPartition[l];
  EXPECT_EQ(perPartition.size(), 6u);
  for (const auto& p : perPartition) EXPECT_EQ(p.second, 4) << "partition " << p.first;

  // least_backup: one batch sticks to one partition.
  RunStream("least",
            WithBroker(Stream("    topic: least\n"
                              "    partitioner: least_backup\n"
                              "    batching: { count: 24, period: 10s }\n")),
            input);
  std::set<std::string> leastUsed;
  for (const std::string& l : Read("least", "%p")) leastUsed.insert(l);
  EXPECT_EQ(Read("least", "%p").size(), 24u);
  EXPECT_EQ(leastUsed.size(), 1u);
}

TEST_F(KafkaOutputE2ETest, TwoInterpolatedTopicsInOneBatch) {
  CreateTopics({"two-a", "two-b"}, 1);
  ASSERT_FALSE(HasFailure());
  std::string input;
  for (int i = 0; i < 6; ++i) {
    input += R"({"k":")" + std::string(i % 2 ? "b" : "a") + R"(","p":0,"colour":"x","v":")" +
             std::to_string(i) + "\"}\n";
  }
  RunStream("two",
            WithBroker(Stream("    topic: 'two-${! meta(\"key\") }'\n"
                              "    batching: { count: 6, period: 10s }\n")),
            input);
  EXPECT_EQ(Read("two-a", "%s"), (std::vector<std::string>{"0", "2", "4"}));
  EXPECT_EQ(Read("two-b", "%s"), (std::vector<std::string>{"1", "3", "5"}));
}

// A topic the agent does not have is created on first write, and that first creation is logged.
TEST_F(KafkaOutputE2ETest, MissingTopicIsCreatedAndTheCreationLogged) {
  std::string log = RunStream("fresh", WithBroker(Stream("    topic: fresh\n")),
                              R"({"k":"a","p":0,"colour":"x","v":"made"})"
                              "\n");
  EXPECT_EQ(Read("fresh", "%s"), (std::vector<std::string>{"made"}));
  EXPECT_NE(log.find("Topic fresh did not exist and was created by the brokers"), std::string::npos)
      << log;
}

// The lint rules of `partition` and `partitioner`, through `morva lint`.
TEST(KafkaOutputLint, PartitionGoesWithTheManualPartitioner) {
  struct Case {
    const char* fields;
    const char* want;  // empty: the configuration passes
  };
  const Case cases[] = {
      {"partitioner: manual\n",
       "a partition must be specified when the partitioner is set to manual"},
      {"partitioner: manual\n    partition: ''\n",
       "a partition must be specified when the partitioner is set to manual"},
      {"partition: '3'\n",
       "a partition cannot be specified unless the partitioner is set to manual"},
      {"partitioner: round_robin\n    partition: '3'\n",
       "a partition cannot be specified unless the partitioner is set to manual"},
      {"partitioner: manual\n    partition: '${! meta(\"p\") }'\n", ""},
      {"partitioner: least_backup\n    partition: ''\n", ""},
  };
  const vt::core::testing::TempDir dir("kafka_output_lint");
  for (const Case& c : cases) {
    fs::path conf = dir / "stream.yaml";
    std::ofstream(conf) << "input:\n  stdin: {}\noutput:\n  kafka_zolva:\n"
                           "    seed_brokers: [ localhost:9092 ]\n    topic: t\n    "
                        << c.fields;
    int status = -1;
    std::string out = Shell(
        "timeout 60 " + Quoted(MORVA_BINARY) + " lint " + Quoted(conf.string()) + " 2>&1", &status);
    if (*c.want == 0) {
      EXPECT_EQ(status, 0) << c.fields << out;
    } else {
      EXPECT_NE(status, 0) << c.fields;
      EXPECT_NE(out.find(c.want), std::string::npos) << c.fields << out;
    }
  }
}

// An agent that requires SASL: an account signed up with tavix-local's JSON API hands out the
// credentials, which the output and kcat then log in with.
class KafkaOutputSASLE2ETest : public KafkaOutputE2ETest {
 protected:
  void StartAgent() override {
    const vt::e2e::SaslUser user = vt::e2e::StartSaslAgent(*cluster_, "sasl-output");
    user_ = user.username;
    password_ = user.password;
  }

  std::string user_, password_;
};

// PLAIN and SCRAM-SHA-512, the two mechanisms the agent offers: without a login the agent answers
// nothing, so the stream would not end and kcat would find no record.
TEST_F(KafkaOutputSASLE2ETest, PlainAndScramSha512LogIn) {
  ASSERT_FALSE(HasFailure());
  for (const std::string mech : {"PLAIN", "SCRAM-SHA-512"}) {
    SCOPED_TRACE(mech);
    const std::string topic = mech == "PLAIN" ? "sasl-plain" : "sasl-scram";
    RunStream(topic,
              WithBroker(Stream("    topic: " + topic + "\n" +
                                "    sasl:\n"
                                "      - mechanism: " +
                                mech + "\n" + "        username: " + Quoted(user_) + "\n" +
                                "        password: " + Quoted(password_) + "\n")),
              R"({"k":"a","p":0,"colour":"x","v":"logged in"})"
              "\n");
    kcat_args_ = "-X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=" + mech +
                 " -X sasl.username=" + Quoted(user_) + " -X sasl.password=" + Quoted(password_);
    EXPECT_EQ(Read(topic, "%s"), (std::vector<std::string>{"logged in"}));
  }
}

}  // namespace
}  // namespace morva::impl::kafka
