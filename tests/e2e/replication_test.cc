// Replication end to end: a destination tavix-local mirrors a source cluster (a second agent with
// its own tavix-local), and an agent with the jobs role runs the replication jobs. kafkajs admin
// creates and deletes the source topics; the destination's topics are read with the codec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "tests/e2e/harness.h"
#include "zolvane/testing/mock_cluster.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;
namespace kp = kafkaproto;
using std::chrono::milliseconds;

// An upper limit and not a delay: WaitUntil returns as soon as the condition holds, so a generous
// value costs time only when a test fails.
constexpr milliseconds kWait{60000};

// Topic name -> partition count, as the agent's Metadata lists every topic.
std::map<std::string, size_t> Topics(int port) {
  KafkaConn conn(port);
  kp::MetadataRequest req;
  req.SetVersion(12);
  // A null topic list asks Metadata for every topic; an empty one would ask for none.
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
  // A missing answer, a missing key and a null value all end as an empty string, so a test that
  // expects a real value fails on its comparison.
  if (!resp || resp->Results.empty()) return "";
  for (const auto& c : resp->Results[0].Configs) {
    if (c.Name == key) return c.Value.value_or("");
  }
  return "";
}

// Runs a source cluster for each test and leaves the destination to the test, which can create its
// topics first and choose what is mirrored. StartDestination takes the source's broker address, so
// it works only after SetUp.
class ReplicationE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is not installed (scripts/setup installs it)";
    source_ = std::make_unique<Cluster>("repl_source");
    // A fatal assertion in a called function returns from that function only, so failures have to
    // be looked for after each step before the cluster is used further.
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

  // Members are destroyed in reverse order, so the destination goes first and does not see its
  // source vanish.
  std::unique_ptr<Cluster> source_, dest_;
};

TEST_F(ReplicationE2ETest, MatchingTopicsAreCreatedAndGoneOnesStopBeingMirrored) {
  // Each topic checks one thing: orders-eu is to be picked by the plain pattern orders and to keep
  // its settings, logs by the anchored pattern ^logs$, and logs-old has to be left out by that
  // anchor.
  KafkajsCreateTopics(*source_, {{"orders-eu", 3, json::object{{"cleanup.policy", "compact"}}},
                                 {"logs", 1, {}},
                                 {"logs-old", 1, {}}});
  ASSERT_FALSE(HasFailure());
  StartDestination({"--mirror-topic", "orders", "--mirror-topic", "^logs$"});

  ASSERT_TRUE(WaitUntil(
      [&] {
        auto t = Topics(dest_->KafkaPort());
        return t.count("orders-eu") && t.count("logs");
      },
      kWait))
      << dest_->TavixLog() << dest_->AgentLog();
  auto topics = Topics(dest_->KafkaPort());
  EXPECT_EQ(topics["orders-eu"], 3u);
  EXPECT_EQ(topics["logs"], 1u);
  EXPECT_EQ(topics.count("logs-old"), 0u);
  EXPECT_EQ(TopicConfig(dest_->KafkaPort(), "orders-eu", "cleanup.policy"), "compact");
  EXPECT_EQ(TopicConfig(dest_->KafkaPort(), "logs", "cleanup.policy"), "delete");

  // A mirrored topic takes no ordinary produce.
  int st = -1;
  // Standard error is merged in because the refusal text is looked for there, and with no retries
  // kcat reports it instead of sending the record again.
  std::string produced = Shell("echo k:v | timeout 30 kcat -P -b " + dest_->Broker() +
                                   " -t logs -K: -X message.send.max.retries=0 2>&1",
                               &st);
  EXPECT_NE(produced.find("Invalid request"), std::string::npos) << produced;
  EXPECT_EQ(dest_->AgentLog().find("invalid batch outcome"), std::string::npos)
      << "the refusal is expected, not an invariant violation";

  // The source deletes logs: the delete job reports it gone with its stream ID, and the copy
  // stays readable.
  json::array ops = {json::object{{"op", "delete"}, {"topics", json::array{"logs"}}}};
  auto res = RunKafkajs(*source_, "admin.js", {json::serialize(ops)});
  ASSERT_EQ(res.size(), 1u);
  ASSERT_TRUE(res[0].if_contains("result")) << json::serialize(res[0]);
  ASSERT_TRUE(WaitUntil(
      [&] { return dest_->TavixLog().find("is no longer mirrored") != std::string::npos; }, kWait))
      << dest_->TavixLog();
  const std::string log = dest_->TavixLog();
  // The text stops before the closing bracket, so it matches however many topics the job reported,
  // as long as the first was not found.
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

// A loopback listener that counts the connections it accepts and never answers.
class FakeListener {
 public:
  // sin_port stays 0, so the kernel picks a free port, and getsockname reads back which one it
  // was. The thread starts last, when the descriptor it polls is listening.
  FakeListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The short poll lets the thread look at stop_ about every 50 ms; a blocking accept would
        // keep the destructor's join waiting for a connection that may never come.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        connections_++;
        ::close(c);
      }
    });
  }
  // The thread has to end before the descriptor is closed, or it could poll and accept on a number
  // that is already reused.
  ~FakeListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The acknowledgements tavix-local logged, by job ID.
std::map<std::string, json::object> Acks(const Cluster& c) {
  std::map<std::string, json::object> out;
  for (json::object& a : JobAcks(c)) {
    // std::move is only a cast here, so the key is still read from a before the assignment empties
    // it. Acknowledgements without a job ID are skipped, and of several for one job the last one
    // stays.
    if (a.if_contains("job_id")) out[std::string(a.at("job_id").as_string())] = std::move(a);
  }
  return out;
}

TEST(ReplicationSeamE2ETest, RefusedJobsFailBeforeReachingTheSource) {
  // The source is a listener that counts connections and never answers.
  FakeListener source;
  // In the cluster's folder: written once the cluster runs, kept with it when the test fails.
  const fs::path jobs_file = Cluster::DirFor("repl_seam") / "jobs";
  Cluster c("repl_seam", {"--jobs-file", jobs_file.string(), "--deadscan-interval", "1h",
                          "--metrics-interval", "1h"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  c.StartAgent(0, AgentOptions{{}, {"-roles=proxy,jobs"}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string broker =
      "brokers { host: \"127.0.0.1\" port: " + std::to_string(source.Port()) + " } ";
  auto job = [&](const std::string& id, const std::string& kyrel) {
    return "jobs { job_id: \"" + id + "\" job_type: KYREL_JOB_TYPE job_priority: PRIORITY_MEDIUM " +
           "job_slots: 1 virtual_cluster_id: \"" + c.ClusterID() + "\" kyrel_job { " + kyrel +
           " } }\n";
  };
  struct Case {
    std::string id, job, error;
  };
  // The first field repeats the job_id, as the acknowledgements are looked up by it. Three of the
  // jobs name the listener as broker, so a missing check could show up as a connection; the others
  // have no broker to reach. The offset in huge-offset is 2^63, one more than a signed 64-bit
  // integer holds.
  const std::vector<Case> cases = {
      {"no-partitions",
       job("no-partitions",
           "job_type: FETCH_JOB fetch_job_input { " + broker + "topics { topic: \"t\" } }"),
       "fetch job lists no partition"},
      {"no-brokers", job("no-brokers", "job_type: TOPIC_METADATA_JOB topic_metadata_job_input { }"),
       "could not create client to perform kyrel metadata job"},
      {"kind-7", job("kind-7", "job_type: 7 topic_metadata_job_input { " + broker + "}"),
       "unexpected kyrel job type 7"},
      {"no-input", job("no-input", "job_type: TOPIC_DELETE_JOB"), "topic delete job is unset"},
      {"huge-offset",
       job("huge-offset", "job_type: FETCH_JOB fetch_job_input { " + broker +
                              "topics { topic: \"t\" partitions { partitionId: 0 nextOffset: "
                              "9223372036854775808 } } }"),
       "is out of range"},
  };
  std::string text;
  for (const auto& k : cases) text += k.job;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. Only then does the rename, atomic within one folder, give it the name the cluster was
  // told, so a half-written file is never seen there.
  std::ofstream(jobs_file.string() + ".part") << text;
  fs::rename(jobs_file.string() + ".part", jobs_file);
  // Acks is keyed by job, so a job acknowledged twice is not counted for another that is still
  // open.
  ASSERT_TRUE(WaitUntil([&] { return Acks(c).size() >= cases.size(); }, kWait))
      << c.TavixLog() << c.AgentLog();
  auto acks = Acks(c);
  for (const auto& k : cases) {
    ASSERT_TRUE(acks.count(k.id)) << k.id;
    const json::object& a = acks[k.id];
    ASSERT_TRUE(a.contains("error")) << k.id << ": " << json::serialize(a);
    const std::string msg(a.at("error").at("message").as_string());
    EXPECT_NE(msg.find(k.error), std::string::npos) << k.id << ": " << msg;
  }
  EXPECT_EQ(source.Connections(), 0);
}

// Records with keys, headers, timestamps and every seventh value null, spread over 4 partitions.
std::string ProduceToMock(const std::string& brokers, int from, int n) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "20", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) return err;
  for (int i = from; i < from + n; i++) {
    const std::string key = "k" + std::to_string(i), value = "v" + std::to_string(i);
    rd_kafka_headers_t* h = rd_kafka_headers_new(1);
    rd_kafka_header_add(h, "h", -1, value.data(), value.size());
    const bool null_value = i % 7 == 3;
    // Partition and timestamp follow from i, so the layout is known: in a fresh topic filled from
    // 0, record 9 goes to partition 1 as its third record, offset 2. The key and value strings die
    // at the end of each turn, so the message has to be copied.
    rd_kafka_resp_err_t e = rd_kafka_producev(
        rk, RD_KAFKA_V_TOPIC("mirrored"), RD_KAFKA_V_PARTITION(i % 4),
        RD_KAFKA_V_KEY(key.data(), key.size()),
        RD_KAFKA_V_VALUE(null_value ? nullptr : const_cast<char*>(value.data()),
                         null_value ? 0 : value.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_TIMESTAMP(int64_t{1700000000000} + i),
        RD_KAFKA_V_HEADERS(h), RD_KAFKA_V_END);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The headers pass to librdkafka only when the call succeeds; after a failure they are still
      // owned here.
      rd_kafka_headers_destroy(h);
      rd_kafka_destroy(rk);
      return rd_kafka_err2str(e);
    }
  }
  // rd_kafka_producev only queues a record, and destroying the producer drops what is still
  // queued, so the queue is emptied first, for up to 30 s.
  rd_kafka_resp_err_t e = rd_kafka_flush(rk, 30000);
  rd_kafka_destroy(rk);
  return e == RD_KAFKA_RESP_ERR_NO_ERROR ? "" : rd_kafka_err2str(e);
}

// What kcat reads from the topic, one sorted line per record: partition, offset, key, value,
// headers and timestamp.
std::string KcatLines(const std::string& brokers) {
  // kcat reads the partitions in no fixed order, so the lines are sorted to make two reads
  // comparable. With standard error merged in, an error message also spoils the match instead of
  // passing unseen.
  return Shell("timeout 60 kcat -C -b " + brokers +
               " -t mirrored -e -q -f '%p %o %k %s %h %T\\n' 2>&1 | sort");
}

TEST(ReplicationMockE2ETest, TheMockClustersRecordsArriveAtTheirOffsets) {
  ASSERT_TRUE(HaveCommand("kcat")) << "kcat is not installed (scripts/setup installs it)";
  auto mock = zolvane::testing::MockCluster::Start(3);
  ASSERT_TRUE(mock.ok()) << mock.error().message();
  const std::string source = (*mock)->BootstrapServers();
  // A true result means an error here. The four partitions have to agree with i % 4 in
  // ProduceToMock and with mirrored:4 below.
  ASSERT_FALSE((*mock)->CreateTopic("mirrored", 4, 1));
  ASSERT_EQ(ProduceToMock(source, 0, 200), "");
  const std::string first = KcatLines(source);
  // No key or value holds a line break, so 200 line ends mean 200 records, which makes sure the
  // reference itself is complete before anything is compared with it.
  ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 200) << first;

  Cluster dest("repl_mock", {"--mirror-brokers", source, "--mirror-fixed-topic", "mirrored:4"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  dest.StartAgent(0, AgentOptions{{}, {"-roles=proxy,jobs"}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(WaitUntil([&] { return KcatLines(dest.Broker()) == first; }, milliseconds(120000)))
      << KcatLines(dest.Broker()) << dest.TavixLog() << dest.AgentLog();

  // Later records arrive too.
  ASSERT_EQ(ProduceToMock(source, 200, 100), "");
  const std::string second = KcatLines(source);
  ASSERT_TRUE(WaitUntil([&] { return KcatLines(dest.Broker()) == second; }, milliseconds(120000)))
      << KcatLines(dest.Broker()) << dest.TavixLog();

  // A source with nothing new: fetch jobs succeed empty. Every source broker down: they fail.
  ASSERT_TRUE(WaitUntil(
      [&] { return dest.TavixLog().find("\"fetch_job_output\":{}") != std::string::npos; }, kWait))
      << dest.TavixLog();
  for (int32_t broker = 1; broker <= 3; broker++) ASSERT_FALSE((*mock)->SetBrokerDown(broker));
  ASSERT_TRUE(WaitUntil(
      [&] { return dest.TavixLog().find("no source broker answered") != std::string::npos; },
      kWait))
      << dest.TavixLog();
}

// A fetch job through the jobs file: a partition whose next offset is not the destination's is
// refused and gets nothing, the other one is copied.
TEST(ReplicationMockE2ETest, AFetchJobAtTheWrongOffsetWritesNothingThere) {
  ASSERT_TRUE(HaveCommand("kcat")) << "kcat is not installed (scripts/setup installs it)";
  auto mock = zolvane::testing::MockCluster::Start(1);
  ASSERT_TRUE(mock.ok()) << mock.error().message();
  const std::string source = (*mock)->BootstrapServers();
  ASSERT_FALSE((*mock)->CreateTopic("mirrored", 4, 1));
  // 40 records over 4 partitions put offsets 0 to 9 into each, so offset 3 exists at the source
  // and the refusal must come from the destination's state.
  ASSERT_EQ(ProduceToMock(source, 0, 40), "");
  // In the cluster's folder: written once the cluster runs, kept with it when the test fails.
  const fs::path jobs_file = Cluster::DirFor("repl_fetch_seam") / "jobs";
  Cluster dest("repl_fetch_seam", {"--jobs-file", jobs_file.string(), "--deadscan-interval", "1h",
                                   "--metrics-interval", "1h"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  dest.StartAgent(0, AgentOptions{{}, {"-roles=proxy,jobs"}});
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Nothing mirrors in this cluster, so the test makes the topic itself. It starts out empty with
  // next offset 0 in each partition: the job's offset 3 for partition 0 is therefore wrong and its
  // 0 for partition 1 right.
  KafkajsCreateTopics(dest, {{"mirrored", 4, {}}});
  ASSERT_FALSE(::testing::Test::HasFailure());

  const size_t colon = source.find(':');
  std::ofstream(jobs_file.string() + ".part")
      << "jobs { job_id: \"fetch-seam\" job_type: KYREL_JOB_TYPE job_priority: PRIORITY_MEDIUM "
         "job_slots: 1 timeout_ms: 30000 virtual_cluster_id: \""
      << dest.ClusterID()
      << "\" kyrel_job { job_type: FETCH_JOB fetch_job_input { brokers { host: \""
      << source.substr(0, colon) << "\" port: " << source.substr(colon + 1)
      << " } topics { topic: \"mirrored\" partitions { partitionId: 0 nextOffset: 3 } "
         "partitions { partitionId: 1 nextOffset: 0 } } } } }\n";
  fs::rename(jobs_file.string() + ".part", jobs_file);
  ASSERT_TRUE(WaitUntil([&] { return Acks(dest).count("fetch-seam") > 0; }, kWait))
      << dest.TavixLog() << dest.AgentLog();
  const json::object ack = Acks(dest)["fetch-seam"];
  // One refused partition does not fail the job: the refusal shows in that partition's result.
  ASSERT_FALSE(ack.contains("error")) << json::serialize(ack);
  std::map<int64_t, json::object> parts;
  for (const auto& t : ack.at("kyrel_result").at("fetch_job_output").at("topics").as_array()) {
    for (const auto& p : t.at("partitions").as_array()) {
      const json::object& o = p.as_object();
      // Fields with default values are left out of the JSON, so a partition without an ID is
      // partition 0.
      parts[o.if_contains("partitionId") ? o.at("partitionId").to_number<int64_t>() : 0] = o;
    }
  }
  // Has to hold before parts[0] and parts[1] are used, since operator[] would quietly add an empty
  // entry for a missing partition.
  ASSERT_EQ(parts.size(), 2u) << json::serialize(ack);
  EXPECT_FALSE(parts[0].contains("success")) << json::serialize(parts[0]);  // false is left out
  EXPECT_FALSE(parts[0].contains("partitionOffset")) << json::serialize(parts[0]);
  EXPECT_TRUE(parts[1].at("success").as_bool()) << json::serialize(parts[1]);

  auto lines = [](const std::string& brokers, int partition) {
    return Shell("timeout 60 kcat -C -b " + brokers + " -t mirrored -p " +
                 std::to_string(partition) + " -e -q -f '%o %k %s\\n' 2>&1");
  };
  EXPECT_EQ(lines(dest.Broker(), 0), "");
  // One poll copies what had been fetched by then, from the asked offset on: all of the
  // partition when the producer wrote it as one batch, its first batches when a loaded machine
  // made it send several.
  const std::string copied = lines(dest.Broker(), 1), all = lines(source, 1);
  // An empty copy would pass the prefix check below.
  EXPECT_NE(copied, "");
  EXPECT_EQ(all.substr(0, copied.size()), copied);
  EXPECT_EQ(copied.substr(0, 2), "0 ") << copied;
}

}  // namespace
}  // namespace vt::e2e
