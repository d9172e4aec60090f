// The `kafka` input and output in `morva run` against the agent with tavix-local. kcat reads
// and writes beside them (same partitions, headers, topic layout); kafkajs admin stores and
// fetches the group offsets and describes the group.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/impl/kafka/rdkafka.h"
#include "tests/e2e/accounts.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/process.h"

namespace morva::impl::kafka {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using vt::e2e::Cluster;
using vt::e2e::HaveCommand;
using vt::e2e::Quoted;
using vt::e2e::Shell;

// Empty lines are dropped, so "a\n\nb\n" gives {a, b} and a trailing newline adds nothing to the
// counts the tests compare. A record printed as an empty line would not be counted either.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string line; std::getline(s, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// A file that does not exist yet reads as no lines rather than as an error, which lets WaitLines
// poll an output before the child process has created it.
std::vector<std::string> FileLines(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return Lines(s.str());
}

// Each test gets its own cluster, started in SetUp. The helpers put configs, inputs and logs in
// the cluster's directory under the name they are given, so names must differ between processes of
// one test whose files are still needed.
class KafkaRdkE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing tool fails the test instead of skipping it. A fatal failure here also keeps the
    // test body from running, so the body never meets a null cluster_.
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed by these tests";
    ASSERT_FALSE(vt::e2e::PeersDir().empty()) << "kafkajs is needed in tests/peers";
    cluster_ = std::make_unique<Cluster>("kafka_rdk");
    ASSERT_FALSE(HasFailure());
    StartAgent();
  }

  // Called from SetUp and not from a constructor, so the call reaches the override of a derived
  // fixture.
  virtual void StartAgent() { cluster_->StartAgent(0); }

  // Runs the operations in one admin.js process, passed as a single JSON argument. Callers here
  // send one operation and expect one object back, with `error` or `result` in it.
  std::vector<json::object> Admin(const json::array& ops) {
    return vt::e2e::RunKafkajs(*cluster_, "admin.js", {json::serialize(ops)}, 90, 0, kafkajsEnv_);
  }

  // A failed ASSERT leaves only this helper, not the test that called it. That is why tests check
  // HasFailure() after creating their topics.
  void CreateTopic(const std::string& name, int partitions) {
    json::array ops = {json::object{
        {"op", "create"},
        {"topics", json::array{json::object{{"topic", name}, {"numPartitions", partitions}}}}}};
    std::vector<json::object> res = Admin(ops);
    ASSERT_EQ(res.size(), 1u);
    ASSERT_FALSE(res[0].contains("error")) << json::serialize(res[0]);
  }

  // kcat's producer: "key:value" lines to a partition (-1: kcat's murmur2 partitioner).
  void Produce(const std::string& topic, int partition, const std::string& lines) {
    fs::path in = cluster_->Dir() / ("produce-" + topic + ".in");
    // The temporary stream is closed at the end of this statement, so the records are on disk
    // before the shell redirects the file into kcat.
    std::ofstream(in) << lines;
    int status = -1;
    std::string args =
        partition >= 0 ? " -p " + std::to_string(partition) : " -X partitioner=murmur2_random";
    // With -K: each line is cut at its colon, so "k:a5" becomes key "k" and value "a5". Feeding
    // the lines through a file keeps them out of the shell's quoting.
    std::string out =
        Shell("timeout 60 kcat " + kcat_args_ + " -P -b " + cluster_->Broker() + " -t " + topic +
                  " -K: " + args + " < " + Quoted(in.string()) + " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;
  }

  // The records of the topic in kcat's format, sorted.
  std::vector<std::string> Read(const std::string& topic, const std::string& format) {
    int status = -1;
    std::string out =
        Shell("timeout 60 kcat " + kcat_args_ + " -C -b " + cluster_->Broker() + " -t " + topic +
                  " -o beginning -e -q -f " + Quoted(format + "\\n") + " 2>&1",
              &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines = Lines(out);
    // Partitions are read in no fixed order, so the lines are sorted as strings. Expected lists
    // must be sorted the same way: "key-10 3" comes before "key-2 1".
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string WithBroker(std::string s) {
    // The search starts from the front after each replacement, so the loop ends only because a
    // broker address does not itself contain "BROKER".
    for (size_t at; (at = s.find("BROKER")) != std::string::npos;) {
      s.replace(at, 6, cluster_->Broker());
    }
    return s;
  }

  // `morva run` over lines on standard input until they are all acknowledged.
  std::string RunToEnd(const std::string& name, const std::string& stream,
                       const std::string& input) {
    fs::path conf = cluster_->Dir() / (name + ".yaml");
    fs::path in = cluster_->Dir() / (name + ".in");
    std::ofstream(conf) << WithBroker(stream);
    std::ofstream(in) << input;
    int status = -1;
    // Standard error is merged into the result, so callers can search the log in it. A stream that
    // never finishes is ended by timeout, whose non-zero status then fails the check below.
    std::string out = Shell("timeout 120 " + Quoted(MORVA_BINARY) + " run -c " +
                                Quoted(conf.string()) + " < " + Quoted(in.string()) + " 2>&1",
                            &status);
    // ASSERT cannot be used in a function that returns a value, so the caller goes on after a
    // failure here.
    EXPECT_EQ(status, 0) << out << cluster_->AgentLog();
    return out;
  }

  // `morva run` of a kafka input writing "partition:offset:value" lines to `out`, until stopped.
  std::unique_ptr<vt::e2e::Child> StartReader(const std::string& name, const std::string& input,
                                              const fs::path& out) {
    fs::path conf = cluster_->Dir() / (name + ".yaml");
    // `input` continues the kafka block, so its fields must be indented by four spaces and end
    // with a newline. The mapping prefixes each value with where it was read: "0:510:late" is the
    // value "late" at offset 510 of partition 0.
    std::ofstream(conf) << WithBroker("input:\n  kafka:\n    addresses: [ BROKER ]\n" + input +
                                      "pipeline:\n  processors:\n    - mapping: |\n"
                                      "        root = \"%v:%v:%s\".format(@kafka_partition, "
                                      "@kafka_offset, content().string())\n"
                                      "output:\n  file:\n    path: " +
                                      Quoted(out.string()) + "\n    codec: lines\n");
    auto child = std::make_unique<vt::e2e::Child>(
        std::vector<std::string>{MORVA_BINARY, "run", "-c", conf.string()},
        std::vector<std::string>{}, cluster_->Dir() / (name + ".log"));
    EXPECT_TRUE(child->Started());
    return child;
  }

  // What the reader of that name logged.
  std::string ReaderLog(const std::string& name) {
    std::ifstream log(cluster_->Dir() / (name + ".log"));
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  // Waits (bounded) until the file holds at least n lines.
  static bool WaitLines(const fs::path& p, size_t n) {
    // This is a lower bound only: 21 lines satisfy a wait for 20. Tests that care about duplicates
    // compare the exact contents after the reader has stopped.
    return vt::e2e::WaitUntil([&] { return FileLines(p).size() >= n; }, std::chrono::seconds(60));
  }

  // Offsets the group committed for the topic, by partition.
  std::map<int64_t, int64_t> Committed(const std::string& group, const std::string& topic) {
    std::map<int64_t, int64_t> out;
    std::vector<json::object> res = Admin(json::array{json::object{
        {"op", "fetchOffsets"}, {"groupId", group}, {"topics", json::array{json::value(topic)}}}});
    EXPECT_EQ(res.size(), 1u);
    // An unusable answer gives an empty map, so the caller's comparison fails instead of the code
    // below indexing a missing result.
    if (res.size() != 1 || !res[0].contains("result")) return out;
    for (const json::value& t : res[0].at("result").as_array()) {
      for (const json::value& p : t.at("partitions").as_array()) {
        // Both conversions throw unless the JSON holds numbers; an offset sent as a string would
        // not be accepted here.
        out[p.at("partition").as_int64()] = p.at("offset").to_number<int64_t>();
      }
    }
    return out;
  }

  std::unique_ptr<Cluster> cluster_;
  // Extra options for kcat in Produce and Read. It stays empty unless a test sets it, as the SASL
  // test does before reading.
  std::string kcat_args_;
  std::vector<std::string> kafkajsEnv_;
};

// Turns each JSON line into a record: {"k":"key-0","colour":"c0","v":"v0"} becomes the value v0
// with metadata key=key-0 and h_colour=c0. `output` holds further fields of the kafka block, so it
// needs the same four-space indentation.
std::string StdinToKafka(const std::string& output) {
  return "input:\n  stdin: {}\n"
         "pipeline:\n  processors:\n    - mapping: |\n"
         "        meta key = this.k\n        meta h_colour = this.colour\n"
         "        root = this.v\n"
         "output:\n  kafka:\n    addresses: [ BROKER ]\n" +
         output;
}

std::string KeyedLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += R"({"k":"key-)" + std::to_string(i) + R"(","colour":"c)" + std::to_string(i) +
           R"(","v":"v)" + std::to_string(i) + "\"}\n";
  }
  return out;
}

// murmur2 puts every key where kcat's murmur2 partitioner puts it; FNV-1a where the signed
// modulo of its hash says.
TEST_F(KafkaRdkE2ETest, PartitionersPlaceKeysLikeTheirPeers) {
  // A key's partition depends on the partition count as well as its hash, so the two murmur2
  // topics must have equally many for their placements to be comparable.
  CreateTopic("m2", 6);
  CreateTopic("m2-kcat", 6);
  CreateTopic("fnv", 6);
  ASSERT_FALSE(HasFailure());
  RunToEnd("m2",
           StdinToKafka("    topic: m2\n    key: '${! @key }'\n    partitioner: murmur2_hash\n"),
           KeyedLines(40));
  std::string kcatLines;
  for (int i = 0; i < 40; ++i) kcatLines += "key-" + std::to_string(i) + ":v\n";
  Produce("m2-kcat", -1, kcatLines);
  std::vector<std::string> ours = Read("m2", "%k %p");
  // Without this count, two empty reads would pass the comparison below.
  EXPECT_EQ(ours.size(), 40u);
  EXPECT_EQ(ours, Read("m2-kcat", "%k %p"));

  // The partitioner joins the topic settings instead of replacing them (librdkafka warns then).
  std::string log =
      RunToEnd("fnv", StdinToKafka("    topic: fnv\n    key: '${! @key }'\n"), KeyedLines(40));
  EXPECT_EQ(log.find("CONFWARN"), std::string::npos) << log;
  std::vector<std::string> want;
  std::set<int32_t> used;
  for (int i = 0; i < 40; ++i) {
    const std::string k = "key-" + std::to_string(i);
    // Here the expected placement comes from the project's own function, whereas the murmur2 half
    // is checked against another client.
    used.insert(rdk::Fnv1aPartition(k, 6));
    want.push_back(k + " " + std::to_string(rdk::Fnv1aPartition(k, 6)));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Read("fnv", "%k %p"), want);
  // Guards against a check that proves nothing because all keys fell into one partition.
  EXPECT_GT(used.size(), 1u);
}

// Metadata and static headers travel as record headers, except below protocol 0.11; a topic
// that creation is asked for is made with the partitions given.
TEST_F(KafkaRdkE2ETest, HeadersAndTopicCreation) {
  CreateTopic("hdr", 1);
  CreateTopic("old", 1);
  ASSERT_FALSE(HasFailure());
  RunToEnd("hdr",
           StdinToKafka("    topic: hdr\n    static_headers: { origin: e2e }\n"
                        "    metadata:\n      exclude_prefixes: [ key ]\n"),
           KeyedLines(1));
  std::vector<std::string> got = Read("hdr", "%s %h");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("h_colour=c0"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("origin=e2e"), std::string::npos) << got[0];
  // `key` is metadata like h_colour and would travel as a header too, but exclude_prefixes holds
  // it back.
  EXPECT_EQ(got[0].find("key="), std::string::npos) << got[0];

  RunToEnd("old",
           StdinToKafka("    topic: old\n    target_version: 0.10.2.0\n"
                        "    static_headers: { origin: e2e }\n"),
           KeyedLines(1));
  got = Read("old", "%s|%h|");
  ASSERT_EQ(got.size(), 1u);
  // The value is v0, which has no equals sign, so one anywhere in the line can only come from a
  // header.
  EXPECT_EQ(got[0].find('='), std::string::npos) << "no headers below 0.11: " << got[0];

  // This topic is deliberately not made with CreateTopic; the output has to do it before its
  // records can be stored.
  RunToEnd("made",
           StdinToKafka("    topic: made\n"
                        "    custom_topic_creation: { enabled: true, partitions: 3 }\n"),
           KeyedLines(3));
  int status = -1;
  std::string meta =
      Shell("timeout 60 kcat -L -b " + cluster_->Broker() + " -t made 2>&1", &status);
  ASSERT_EQ(status, 0) << meta;
  EXPECT_NE(meta.find("with 3 partitions"), std::string::npos) << meta;
  EXPECT_EQ(Read("made", "%s").size(), 3u);
}

// Explicit partitions start at what kafkajs stored for the group (0 included), the offsets of
// what was delivered are committed when the stream stops, and a second run goes on from there:
// nothing is lost and nothing delivered is read again.
TEST_F(KafkaRdkE2ETest, ExplicitPartitionsResumeWhereTheGroupStopped) {
  CreateTopic("ex", 2);
  ASSERT_FALSE(HasFailure());
  std::string p0, p1;
  // The topic is new, so record aN of partition 0 lies at offset N, and likewise bN in partition
  // 1. The expected lines below rely on this.
  for (int i = 0; i < 510; ++i) p0 += "k:a" + std::to_string(i) + "\n";
  for (int i = 0; i < 10; ++i) p1 += "k:b" + std::to_string(i) + "\n";
  Produce("ex", 0, p0);
  Produce("ex", 1, p1);
  // Offset 0 for partition 1 tells a stored zero apart from nothing stored. With start_from_oldest
  // false, an input that ignored it would start at the end and never deliver b0 to b9.
  std::vector<json::object> set = Admin(json::array{
      json::object{{"op", "setOffsets"},
                   {"groupId", "gx"},
                   {"topic", "ex"},
                   {"partitions", json::array{json::object{{"partition", 0}, {"offset", "500"}},
                                              json::object{{"partition", 1}, {"offset", "0"}}}}}});
  ASSERT_EQ(set.size(), 1u);
  ASSERT_FALSE(set[0].contains("error")) << json::serialize(set[0]);

  const std::string input =
      "    topics: [ 'ex:0-1' ]\n    consumer_group: gx\n    start_from_oldest: false\n"
      "    commit_period: 100ms\n";
  fs::path first = cluster_->Dir() / "first.out";
  std::unique_ptr<vt::e2e::Child> reader = StartReader("first", input, first);
  // Twenty is the ten records from 500 to 509 in partition 0 plus the ten of partition 1.
  ASSERT_TRUE(WaitLines(first, 20)) << FileLines(first).size();
  ASSERT_TRUE(reader->Stop(SIGTERM, std::chrono::seconds(30)));
  std::vector<std::string> lines = FileLines(first);
  std::set<std::string> want;
  for (int i = 500; i < 510; ++i) want.insert("0:" + std::to_string(i) + ":a" + std::to_string(i));
  for (int i = 0; i < 10; ++i) want.insert("1:" + std::to_string(i) + ":b" + std::to_string(i));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), want);
  // The set above hides repeats; this count together with it shows that each record came exactly
  // once.
  EXPECT_EQ(lines.size(), 20u);
  // A committed offset names the next record to read, so the last delivered offsets 509 and 9 are
  // stored as 510 and 10.
  EXPECT_EQ(Committed("gx", "ex"), (std::map<int64_t, int64_t>{{0, 510}, {1, 10}}));

  Produce("ex", 0, "k:late\n");
  fs::path second = cluster_->Dir() / "second.out";
  // The first reader was stopped above, so the two never run side by side on the same partitions
  // and group.
  reader = StartReader("second", input, second);
  ASSERT_TRUE(WaitLines(second, 1));
  ASSERT_TRUE(reader->Stop(SIGTERM, std::chrono::seconds(30)));
  // Partition 1 got nothing new, so one line is the whole output. Any other line would be a record
  // read again.
  EXPECT_EQ(FileLines(second), (std::vector<std::string>{"0:510:late"}));
  EXPECT_EQ(Committed("gx", "ex"), (std::map<int64_t, int64_t>{{0, 511}, {1, 10}}));
}

// Two streams of one group split a 4-partition topic; when one stops, the other takes its
// partitions over and goes on from the committed offsets.
TEST_F(KafkaRdkE2ETest, GroupMembersSplitAndTakeOver) {
  CreateTopic("gs", 4);
  ASSERT_FALSE(HasFailure());
  const std::string input =
      "    topics: [ gs ]\n    consumer_group: gsg\n    commit_period: 100ms\n";
  // Separate files show which member delivered a record, which the checks on each one's share
  // need.
  fs::path outA = cluster_->Dir() / "a.out", outB = cluster_->Dir() / "b.out";
  std::unique_ptr<vt::e2e::Child> a = StartReader("a", input, outA);
  std::unique_ptr<vt::e2e::Child> b = StartReader("b", input, outB);
  // A failed request gives an empty object, which `split` rejects for lack of a state, so the
  // polling goes on instead of ending the test.
  auto describe = [this] {
    std::vector<json::object> res =
        Admin(json::array{json::object{{"op", "describeGroup"}, {"groupId", "gsg"}}});
    return res.size() == 1 && res[0].contains("result") ? res[0].at("result").as_object()
                                                        : json::object();
  };
  // Each member holds two of the four partitions once the group is stable.
  auto split = [](const json::object& g, size_t members) {
    if (!g.contains("state") || g.at("state").as_string() != "Stable") return false;
    const json::array& ms = g.at("members").as_array();
    if (ms.size() != members) return false;
    for (const json::value& m : ms) {
      const json::object& as = m.at("assignment").as_object();
      // The share is 4 / members: two partitions each for two members, all four for one. A member
      // without partitions of the topic counts as not yet settled.
      if (!as.contains("gs") || as.at("gs").as_array().size() != 4 / members) return false;
    }
    return true;
  };
  // Declared outside the wait so that a timeout can print the last group state seen.
  json::object g;
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        g = describe();
        return split(g, 2);
      },
      std::chrono::seconds(90)))
      << json::serialize(g);
  std::string records;
  for (int i = 0; i < 40; ++i) records += "k" + std::to_string(i) + ":r" + std::to_string(i) + "\n";
  // Produced only once both members hold partitions; otherwise one of them could read everything
  // and the share checks below would fail. The different keys spread the records over the
  // partitions.
  Produce("gs", -1, records);
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return FileLines(outA).size() + FileLines(outB).size() >= 40; },
                         std::chrono::seconds(60)));
  EXPECT_GT(FileLines(outA).size(), 0u);
  EXPECT_GT(FileLines(outB).size(), 0u);

  ASSERT_TRUE(b->Stop(SIGTERM, std::chrono::seconds(30)));
  // Waits until the remaining member holds all four partitions, so that the next records are
  // produced after the takeover and can reach only that member.
  ASSERT_TRUE(vt::e2e::WaitUntil(
      [&] {
        g = describe();
        return split(g, 1);
      },
      std::chrono::seconds(90)))
      << json::serialize(g);
  std::string more;
  for (int i = 40; i < 80; ++i) more += "k" + std::to_string(i) + ":r" + std::to_string(i) + "\n";
  Produce("gs", -1, more);
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return FileLines(outA).size() + FileLines(outB).size() >= 80; },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(a->Stop(SIGTERM, std::chrono::seconds(30)));
  // A multiset keeps repeats, so a record delivered twice around the takeover makes the comparison
  // fail just as a lost one does. The text after the last colon is the value: "2:5:r17" gives r17.
  std::multiset<std::string> values;
  for (const fs::path& p : {outA, outB}) {
    for (const std::string& l : FileLines(p)) values.insert(l.substr(l.rfind(':') + 1));
  }
  std::multiset<std::string> want;
  for (int i = 0; i < 80; ++i) want.insert("r" + std::to_string(i));
  EXPECT_EQ(values, want) << "every record once";
}

// An agent that requires SASL: the output and the input log in with PLAIN and SCRAM-SHA-512,
// and kcat reads what the output wrote with the same credentials.
class KafkaRdkSASLE2ETest : public KafkaRdkE2ETest {
 protected:
  // Replaces the plain start and keeps the credentials, which the test then hands to the streams
  // and to kcat alike.
  void StartAgent() override {
    const vt::e2e::SaslUser user = vt::e2e::StartSaslAgent(*cluster_, "sasl-rdk");
    user_ = user.username;
    password_ = user.password;
  }

  std::string user_, password_;
};

TEST_F(KafkaRdkSASLE2ETest, PlainAndScramSha512LogIn) {
  // SetUp stops the body from running only after a fatal failure; this also catches the non-fatal
  // ones.
  ASSERT_FALSE(HasFailure());
  for (const std::string mech : {"PLAIN", "SCRAM-SHA-512"}) {
    SCOPED_TRACE(mech);
    // Each mechanism writes to a topic of its own, so both rounds find their two records at
    // offsets 0 and 1.
    const std::string topic = mech == "PLAIN" ? "sasl-plain" : "sasl-scram";
    // Quoted is used here for YAML values and below for shell arguments, so its result has to be
    // valid in both.
    const std::string sasl = "    sasl:\n      mechanism: " + mech +
                             "\n      user: " + Quoted(user_) +
                             "\n      password: " + Quoted(password_) + "\n";
    RunToEnd(topic, StdinToKafka("    topic: " + topic + "\n" + sasl), KeyedLines(2));
    // Must be set before Read, and anew for each mechanism, since kcat logs in with whatever it
    // holds.
    kcat_args_ = "-X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=" + mech +
                 " -X sasl.username=" + Quoted(user_) + " -X sasl.password=" + Quoted(password_);
    EXPECT_EQ(Read(topic, "%s"), (std::vector<std::string>{"v0", "v1"}));
    fs::path out = cluster_->Dir() / (topic + ".out");
    // The records were written before this reader starts, and its config names neither a group nor
    // a starting point. The wait below therefore also depends on the input beginning at the oldest
    // record by default.
    std::unique_ptr<vt::e2e::Child> reader =
        StartReader(topic + "-in", "    topics: [ '" + topic + ":0' ]\n" + sasl, out);
    ASSERT_TRUE(WaitLines(out, 2)) << ReaderLog(topic + "-in");
    ASSERT_TRUE(reader->Stop(SIGTERM, std::chrono::seconds(30)));
    // Both records, at offsets 0 and 1; the two writes may have been stored in either order.
    std::vector<std::string> offsets, values;
    for (const std::string& line : FileLines(out)) {
      // Cuts at the last colon: "0:1:v0" gives the position "0:1" and the value "v0". The two
      // lists are then sorted apart, so which value got which offset is not checked.
      const size_t cut = line.rfind(':');
      offsets.push_back(line.substr(0, cut));
      values.push_back(line.substr(cut + 1));
    }
    std::sort(offsets.begin(), offsets.end());
    std::sort(values.begin(), values.end());
    EXPECT_EQ(offsets, (std::vector<std::string>{"0:0", "0:1"}));
    EXPECT_EQ(values, (std::vector<std::string>{"v0", "v1"}));
    // The password is scrubbed from what the stream logged.
    EXPECT_EQ(ReaderLog(topic + "-in").find(password_), std::string::npos);
  }
}

}  // namespace
}  // namespace morva::impl::kafka
