// The `kafka_zolva` input of the stream processor against the agent: kcat produces, the morva
// test host consumes into its recorder output (a line per message, synced before it is
// acknowledged), and kafkajs reads back what the group committed.

#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;
using Offsets = std::map<int, int64_t>;  // partition -> offset

struct Line {
  int partition = 0;
  int64_t offset = 0;
  std::string rest;  // key, value and header
};

class ZolvaInputE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed";
    ASSERT_FALSE(PeersDir().empty()) << "kafkajs (tests/peers) and node are needed";
    cluster_ = std::make_unique<Cluster>("kafka-zolva-input");
    ASSERT_FALSE(HasFatalFailure());
    cluster_->StartAgent();
    ASSERT_FALSE(HasFatalFailure());
  }

  // Produces one record per line of "key:value", each with the header h=x.
  void Produce(const std::string& topic, const std::string& lines, int partition = -1) {
    static int n = 0;
    fs::path in = cluster_->Dir() / ("produce" + std::to_string(n++) + ".in");
    std::ofstream(in, std::ios::trunc) << lines;
    int st = -1;
    std::string part = partition >= 0 ? " -p " + std::to_string(partition) : "";
    std::string out = Shell("timeout 120 kcat -P -b " + cluster_->Broker() + " -t " + topic + part +
                                " -K: -H h=x -l " + in.string() + " 2>&1",
                            &st);
    ASSERT_EQ(st, 0) << out << cluster_->AgentLog();
  }

  // Starts a test host consuming with the input block's extra fields into file `name`.
  // The pipeline runs `threads` threads with the processors (YAML list items) before the one
  // that writes partition, offset, key, value and header h as the line.
  std::unique_ptr<Child> StartHost(const std::string& name, const std::string& input_fields,
                                   int threads = 1, const std::string& processors = "") {
    fs::path conf = cluster_->Dir() / (name + ".yaml");
    std::ofstream(conf, std::ios::trunc)
        << "http:\n  enabled: false\n"
        << "input:\n  kafka_zolva:\n    seed_brokers: [\"" << cluster_->Broker() << "\"]\n"
        << input_fields << "pipeline:\n  threads: " << threads << "\n  processors:\n"
        << processors
        << "    - mapping: 'root = \"%v %v %v %v %v\".format(metadata(\"kafka_partition\"), "
           "metadata(\"kafka_offset\"), metadata(\"kafka_key\"), content().string(), "
           "metadata(\"h\"))'\n"
        << "output:\n  recorder:\n    path: " << (cluster_->Dir() / (name + ".lines")).string()
        << "\n";
    auto child = std::make_unique<Child>(
        std::vector<std::string>{MORVA_TEST_HOST, "run", "-c", conf.string()},
        std::vector<std::string>{}, cluster_->Dir() / (name + ".log"));
    EXPECT_TRUE(child->Started());
    return child;
  }

  std::vector<Line> Lines(const std::string& name) {
    std::vector<Line> out;
    std::istringstream in(ReadFile(cluster_->Dir() / (name + ".lines")));
    std::string text;
    while (std::getline(in, text)) {
      std::istringstream f(text);
      Line l;
      f >> l.partition >> l.offset;
      std::getline(f, l.rest);
      out.push_back(l);
    }
    return out;
  }

  std::string HostLog(const std::string& name) {
    return ReadFile(cluster_->Dir() / (name + ".log"));
  }

  void CreateTopic(const std::string& topic, int partitions) {
    KafkajsCreateTopics(*cluster_, {{topic, partitions, {}}});
  }

  // The group's committed offset of each partition (-1 for none).
  Offsets Committed(const std::string& group, const std::string& topic) {
    boost::json::array ops;
    ops.push_back(boost::json::object{
        {"op", "fetchOffsets"}, {"groupId", group}, {"topics", boost::json::array{topic}}});
    return PartitionsOf(Admin(ops), "offset");
  }

  // The high watermark of each partition.
  Offsets High(const std::string& topic) {
    boost::json::array ops;
    ops.push_back(boost::json::object{{"op", "offsets"}, {"topic", topic}});
    return PartitionsOf(Admin(ops), "high");
  }

  boost::json::object Admin(const boost::json::array& ops) {
    std::vector<boost::json::object> got =
        RunKafkajs(*cluster_, "admin.js", {boost::json::serialize(ops)});
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    EXPECT_FALSE(got[0].contains("error")) << boost::json::serialize(got[0]);
    return got[0];
  }

  static Offsets PartitionsOf(const boost::json::object& res, const char* field) {
    Offsets out;
    if (!res.contains("result")) return out;
    const boost::json::array& r = res.at("result").as_array();
    const boost::json::array* parts = &r;
    if (!r.empty() && r[0].as_object().contains("partitions")) {
      parts = &r[0].as_object().at("partitions").as_array();
    }
    for (const boost::json::value& p : *parts) {
      const boost::json::object& o = p.as_object();
      out[static_cast<int>(o.at("partition").to_number<int64_t>())] =
          o.at(field).to_number<int64_t>();
    }
    return out;
  }

  std::unique_ptr<Cluster> cluster_;
};

std::string KeyedLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "k" + std::to_string(i % 97) + ":v" + std::to_string(i) + "\n";
  return s;
}

// A group member killed while out-of-order acknowledgements are pending: the group's commit
// never passes a record that was not written, the next member starts exactly at the commit,
// every record arrives, and a clean stop commits everything.
TEST_F(ZolvaInputE2ETest, CrashAndResumeCommitsOnlyTheAcknowledgedPrefix) {
  const int kRecords = 10000;
  CreateTopic("orders", 6);
  Produce("orders", KeyedLines(kRecords));
  Offsets high = High("orders");
  ASSERT_EQ(high.size(), 6u);
  int64_t total = 0;
  for (const auto& h : high) total += h.second;
  ASSERT_EQ(total, kRecords);

  const std::string input =
      "    topics: [orders]\n    consumer_group: resume\n    checkpoint_limit: 8\n"
      "    commit_period: 100ms\n    batching:\n      count: 5\n      period: 50ms\n";
  // Eight pipeline threads, of which the one holding the batch with every hundredth record of
  // a partition waits 1.5 s: the batches read after it are written and acknowledged first.
  const std::string slow =
      "    - sleep:\n        duration: '${! if "
      "metadata(\"kafka_offset\").number() % 100 == 0 { \"1500ms\" } else { \"0ms\" } }'\n";
  std::unique_ptr<Child> first = StartHost("first", input, 8, slow);
  // Every commit seen while the first member runs, and the last one after it was killed, covers
  // only records that were written (synced) before: a commit is read before the lines are.
  Offsets committed;
  std::string violation;
  auto check_commits = [&] {
    committed = Committed("resume", "orders");
    std::map<int, std::set<int64_t>> written;
    for (const Line& l : Lines("first")) written[l.partition].insert(l.offset);
    for (const auto& c : committed) {
      for (int64_t o = 0; o < c.second; ++o) {
        if (!written[c.first].count(o) && violation.empty()) {
          violation = "partition " + std::to_string(c.first) + " committed at " +
                      std::to_string(c.second) + " but offset " + std::to_string(o) +
                      " was never written";
        }
      }
    }
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        check_commits();
        return Lines("first").size() >= 4000;
      },
      milliseconds(150000)))
      << HostLog("first");
  ASSERT_TRUE(first->Stop(SIGKILL, milliseconds(10000)));
  check_commits();
  EXPECT_EQ(violation, "");

  std::vector<Line> before = Lines("first");
  ASSERT_LT(before.size(), static_cast<size_t>(kRecords)) << "the kill came too late";
  std::map<int, std::set<int64_t>> written;
  for (const Line& l : before) {
    written[l.partition].insert(l.offset);
    EXPECT_NE(l.rest.find(" x"), std::string::npos) << "header h missing: " << l.rest;
  }
  int64_t committedTotal = 0;
  for (const auto& c : committed) committedTotal += std::max<int64_t>(c.second, 0);
  EXPECT_GT(committedTotal, 0) << HostLog("first");

  std::unique_ptr<Child> second = StartHost("second", input, 8, slow);
  auto all_arrived = [&] {
    std::map<int, std::set<int64_t>> got = written;
    size_t n = 0;
    for (const Line& l : Lines("second")) got[l.partition].insert(l.offset);
    for (const auto& p : got) n += p.second.size();
    return n >= static_cast<size_t>(kRecords);
  };
  ASSERT_TRUE(WaitUntil(all_arrived, milliseconds(180000))) << HostLog("second");

  // The second member starts each partition exactly at the commit and redelivers nothing below.
  std::map<int, int64_t> lowest;  // written out of order, so the least offset
  for (const Line& l : Lines("second")) {
    const int64_t c =
        committed.count(l.partition) ? std::max<int64_t>(committed[l.partition], 0) : 0;
    EXPECT_GE(l.offset, c) << "partition " << l.partition << " redelivered below its commit";
    if (!lowest.count(l.partition) || l.offset < lowest[l.partition]) {
      lowest[l.partition] = l.offset;
    }
  }
  for (const auto& h : high) {
    const int64_t c = committed.count(h.first) ? std::max<int64_t>(committed[h.first], 0) : 0;
    if (c < h.second) {
      EXPECT_EQ(lowest[h.first], c) << "partition " << h.first;
    }
  }

  int status = 0;
  ASSERT_TRUE(second->Stop(SIGTERM, milliseconds(60000), &status)) << HostLog("second");
  EXPECT_EQ(Committed("resume", "orders"), high) << HostLog("second");
}

// A second member joining the group: the first one commits its acknowledged offsets when its
// partitions are revoked, long before its commit period.
TEST_F(ZolvaInputE2ETest, ASecondMemberMakesTheFirstCommitOnRevoke) {
  CreateTopic("revoke", 6);
  Produce("revoke", KeyedLines(600));
  Offsets high = High("revoke");
  const std::string input = "    topics: [revoke]\n    consumer_group: rg\n    commit_period: 1h\n";
  std::unique_ptr<Child> a = StartHost("a", input);
  ASSERT_TRUE(WaitUntil([&] { return Lines("a").size() >= 600; }, milliseconds(120000)))
      << HostLog("a");
  for (const auto& c : Committed("rg", "revoke")) EXPECT_EQ(c.second, -1) << c.first;

  std::unique_ptr<Child> b = StartHost("b", input);
  auto revoked_commit = [&] {
    for (const auto& c : Committed("rg", "revoke")) {
      if (c.second == high[c.first]) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(revoked_commit, milliseconds(120000))) << HostLog("a") << HostLog("b");
  for (const auto& c : Committed("rg", "revoke")) {
    EXPECT_TRUE(c.second == -1 || c.second == high[c.first]) << c.first << " " << c.second;
  }
}

// A member whose stream has stopped reading (its only pipeline thread sleeps) has a hand-off
// waiting when a second member joins: the revoke still goes through at once, so the second
// member gets its partitions and reads them well before the group's 60 s rebalance time-out
// would have removed the first member.
TEST_F(ZolvaInputE2ETest, AStalledHandOffDoesNotHoldUpARevoke) {
  CreateTopic("stall", 6);
  Produce("stall", KeyedLines(600));
  const std::string input = "    topics: [stall]\n    consumer_group: sg\n";
  // At debug, the client's own info lines are written; "synced" says the member has its
  // partitions, whose records it then fetches and hands on at once.
  std::unique_ptr<Child> a = StartHost("stalled", input + "logger:\n  level: debug\n", 1,
                                       "    - sleep:\n        duration: 1h\n");
  ASSERT_TRUE(WaitUntil([&] { return HostLog("stalled").find("synced") != std::string::npos; },
                        milliseconds(60000)))
      << HostLog("stalled");
  std::unique_ptr<Child> b = StartHost("joiner", input);
  ASSERT_TRUE(WaitUntil([&] { return !Lines("joiner").empty(); }, milliseconds(40000)))
      << HostLog("stalled") << HostLog("joiner");
}

// Without a group, `direct:0-2:5` reads partitions 0 to 2 from offset 5 on, and headers, keys
// and values come through.
TEST_F(ZolvaInputE2ETest, DirectPartitionsStartAtTheGivenOffset) {
  CreateTopic("direct", 4);
  for (int p = 0; p < 4; ++p) {
    std::string lines;
    for (int i = 0; i < 10; ++i)
      lines += "k:p" + std::to_string(p) + "-" + std::to_string(i) + "\n";
    Produce("direct", lines, p);
  }
  std::unique_ptr<Child> host = StartHost("direct", "    topics: [\"direct:0-2:5\"]\n");
  ASSERT_TRUE(WaitUntil([&] { return Lines("direct").size() >= 15; }, milliseconds(120000)))
      << HostLog("direct");
  std::set<std::pair<int, int64_t>> got;
  for (const Line& l : Lines("direct")) {
    got.insert({l.partition, l.offset});
    EXPECT_EQ(l.rest, " k p" + std::to_string(l.partition) + "-" + std::to_string(l.offset) + " x");
  }
  std::set<std::pair<int, int64_t>> want;
  for (int p = 0; p < 3; ++p) {
    for (int64_t o = 5; o < 10; ++o) want.insert({p, o});
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vt::e2e
