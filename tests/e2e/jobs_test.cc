// Background jobs end to end: tavix-local plans and hands out jobs, agents with the jobs role run
// them against a local-file bucket, and real kcat and kafkajs clients see the effect: small
// files merged without moving an offset, compacted topics keeping the last value per key,
// retention moving the log start, the dead-file scan deleting only what nothing refers to, and
// consumer-group lag on /metrics. Bad jobs come in verbatim through tavix-local's jobs file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/stream/segmentpath/segmentpath.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a job's effect may take to show; reached only when it never shows.
constexpr milliseconds kJobWait(60000);

// A 64-bit field of a protobuf message printed as JSON: a string, absent when 0.
int64_t Int64Of(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_string()) return std::stoll(std::string(v->as_string()));
  return v->to_number<int64_t>();
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class JobsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers are part of the test: a missing one is a failure, not a skip.
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is not installed (scripts/setup installs it)";
  }

  void StartCluster(std::vector<std::string> tavix_args) {
    tavix_args.insert(tavix_args.begin(), {"--default-partitions", "3"});
    cluster_ = std::make_unique<Cluster>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name(), tavix_args);
    ASSERT_FALSE(HasFailure());
  }
  // Agent 0 with the given roles and extra settings.
  void StartAgent(const std::string& roles, std::vector<std::string> env = {},
                  std::vector<std::string> flags = {}, size_t i = 0) {
    flags.push_back("-roles=" + roles);
    cluster_->StartAgent(i, AgentOptions{std::move(env), std::move(flags)});
    ASSERT_FALSE(HasFailure());
  }

  void Produce(const std::string& topic, const std::string& input,
               const std::string& flags = "-K:") {
    fs::path in = cluster_->Dir() / ("in-" + std::to_string(++runs_));
    std::ofstream(in, std::ios::trunc) << input;
    int st = -1;
    std::string out = Shell("timeout 60 kcat -P -b " + cluster_->Broker() + " -t " + topic + " " +
                                flags + " -l " + in.string() + " 2>&1",
                            &st);
    ASSERT_EQ(st, 0) << topic << ": " << out << cluster_->AgentLog();
  }
  // Every record of the topic, one line each, sorted.
  std::string Consume(const std::string& topic, const std::string& format = "%t %p %o %k %s %h",
                      const std::string& from = "beginning") {
    int st = -1;
    std::string out;
    // Right after an agent restarts, the client can find no broker up for a moment; it gives up
    // at once then, so it is asked again a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      out = Shell("timeout 60 kcat -C -b " + cluster_->Broker() + " -t " + topic + " -o " + from +
                      " -e -q -f '" + format + "\\n' 2>&1",
                  &st);
      if (out.find("All broker connections are down") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(st, 0) << out;
    std::istringstream lines(out);
    std::vector<std::string> sorted;
    for (std::string l; std::getline(lines, l);) sorted.push_back(l);
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const auto& l : sorted) joined += l + "\n";
    return joined;
  }

  // An admin operation that creates a one-partition topic with the given configuration.
  static json::object CreateOp(const std::string& topic,
                               std::vector<std::pair<std::string, std::string>> config) {
    json::array entries;
    for (auto& [name, value] : config)
      entries.push_back(json::object{{"name", name}, {"value", value}});
    return json::object{
        {"op", "create"},
        {"topics", json::array{json::object{
                       {"topic", topic}, {"numPartitions", 1}, {"configEntries", entries}}}}};
  }

  // Runs tests/e2e/kafkajs/admin.js with the operations; its results, one per operation.
  std::vector<json::object> Admin(const json::array& ops) {
    fs::path peers = PeersDir();
    EXPECT_FALSE(peers.empty())
        << "kafkajs is missing from tests/peers (scripts/setup installs it)";
    if (peers.empty()) return {};
    int st = -1;
    std::string out = Shell(
        "cd " + Quoted(cluster_->Dir().string()) + " && BROKER=" + cluster_->Broker() +
            " NODE_PATH=" + Quoted((peers / "node_modules").string()) + " timeout 90 node " +
            Quoted((fs::path(VT_SOURCE_DIR) / "tests/e2e/kafkajs/admin.js").string()) + " " +
            Quoted(json::serialize(ops)) + " 2>" + Quoted((cluster_->Dir() / "admin.err").string()),
        &st);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    std::vector<json::object> results;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      boost::system::error_code ec;
      json::value v = json::parse(l, ec);
      if (!ec && v.is_object()) {
        EXPECT_FALSE(v.get_object().contains("error")) << l;
        results.push_back(v.get_object());
      }
    }
    return results;
  }

  fs::path Bucket() const { return cluster_->Dir() / "bucket"; }
  // Object keys in the bucket, as the agent names them. The agent deletes files while this
  // walks: a file that vanishes under the walk is skipped, and a walk cut short by a directory
  // that vanished is taken again from the top.
  std::set<std::string> Objects() const {
    for (int attempt = 0;; ++attempt) {
      std::set<std::string> out;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(Bucket(), ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string key = it->path().lexically_relative(Bucket()).string();
        if (key.ends_with(".attrs") || key.ends_with(".tmp")) continue;
        out.insert(key);
      }
      if (!ec) return out;
      if (attempt == 100) throw fs::filesystem_error("walking the bucket", Bucket(), ec);
    }
  }
  size_t SegmentFiles() const {
    size_t n = 0;
    for (const auto& k : Objects()) {
      uint64_t id = 0;
      n += !stream::segmentpath::ExtractFileID(k, &id);
    }
    return n;
  }
  std::string Key(uint64_t file_id) const {
    return stream::segmentpath::Path(cluster_->ClusterID(), file_id, "file://" + Bucket().string());
  }

  // The acknowledgements tavix-local logged, as JSON, optionally only those of one job type.
  std::vector<json::object> Acks(const std::string& type = "") const {
    std::vector<json::object> out;
    for (json::object& a : JobAcks(*cluster_)) {
      if (!type.empty() && a.if_contains("job_type") && a.at("job_type").as_string() != type) {
        continue;
      }
      out.push_back(std::move(a));
    }
    return out;
  }
  size_t Count(const std::string& text, const std::string& needle) const {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }
  // The outputs of the compactions tavix-local logged as applied.
  std::vector<json::object> AppliedCompactions() const {
    std::vector<json::object> out;
    const std::string log = cluster_->TavixLog();
    for (const auto& a : Acks("COMPACTION_JOB_TYPE")) {
      const json::value* r = a.if_contains("compaction_result");
      if (!r || a.if_contains("error")) continue;
      const std::string job = std::string(a.at("job_id").as_string());
      if (log.find("compaction output of job " + job + " applied") == std::string::npos) continue;
      out.push_back(r->as_object().at("output").as_object());
    }
    return out;
  }
  // The input file IDs of applied compactions.
  std::vector<uint64_t> AppliedInputs() const {
    std::vector<uint64_t> out;
    for (const auto& output : AppliedCompactions()) {
      for (const auto& in : output.at("input_file_ids").as_array())
        out.push_back(std::stoull(std::string(in.as_string())));
    }
    return out;
  }
  // The file IDs of the outputs of applied compactions.
  std::vector<uint64_t> AppliedOutputs() const {
    std::vector<uint64_t> out;
    for (const auto& output : AppliedCompactions()) {
      if (const json::value* mds = output.if_contains("output_file_metadatas")) {
        for (const auto& md : mds->as_array())
          out.push_back(std::stoull(std::string(md.as_object().at("file_id").as_string())));
      }
    }
    return out;
  }

  // Records with keys, headers and null values spread over many small files of two topics.
  void ProduceManyFiles(int runs) {
    for (int i = 0; i < runs; ++i) {
      const std::string topic = i % 2 == 0 ? "merge-a" : "merge-b";
      std::string in;
      for (int r = 0; r < 3; ++r) {
        in += "key" + std::to_string(i) + "-" + std::to_string(r) + ":value " + std::to_string(i) +
              "/" + std::to_string(r) + "\n";
      }
      Produce(topic, in, "-K: -H run=" + std::to_string(i) + " -H source=e2e");
      if (i % 5 == 0) Produce(topic, "nullvalue" + std::to_string(i) + ":\n", "-K: -Z");
    }
  }

  std::unique_ptr<Cluster> cluster_;
  int runs_ = 0;
};

class MergeE2ETest : public JobsE2ETest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MergeE2ETest, SmallFilesMergeWithoutMovingAnOffsetEvenWhenAnAgentDiesMidway) {
  const std::string codec = GetParam();
  StartCluster({"--compaction-interval", "1s", "--compaction-min-files", "4",
                "--compaction-timeout", "3s", "--deadscan-interval", "1h"});
  std::vector<std::string> env;
  // zstd runs with level-0 metadata on, so the outputs are files of version 2.
  if (codec == "zstd")
    env.push_back("VELLUMTIDE_CURRENT_VIRTUAL_CLUSTER_ID=" + cluster_->ClusterID());
  const std::string storage = "-storageCompression=" + codec;
  // Produced through an agent without the jobs role: nothing is compacted meanwhile.
  StartAgent("proxy", env, {storage});
  ProduceManyFiles(40);
  EXPECT_GE(SegmentFiles(), 40u);
  const std::string a = Consume("merge-a"), b = Consume("merge-b");
  EXPECT_EQ(Count(a, "\n") + Count(b, "\n"), 40u * 3 + 8);
  EXPECT_TRUE(Acks().empty());

  // An agent with the jobs role takes the compaction and dies before its merge: every input
  // file is, for now, a pipe that nobody writes, so opening it waits until the agent is killed.
  cluster_->StopAgent(0);
  const std::set<std::string> before_kill = Objects();
  std::vector<fs::path> held;
  for (const auto& k : before_kill) {
    uint64_t id = 0;
    if (stream::segmentpath::ExtractFileID(k, &id)) continue;
    const fs::path p = Bucket() / k;
    fs::rename(p, p.string() + ".held");
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
    held.push_back(p);
  }
  StartAgent("proxy,jobs", env, {storage});
  ASSERT_TRUE(WaitUntil(
      [&] { return cluster_->TavixLog().find("handed out compaction-") != std::string::npos; },
      kJobWait))
      << cluster_->TavixLog();
  cluster_->KillAgent(0);
  EXPECT_TRUE(AppliedOutputs().empty());
  for (const auto& p : held) {
    fs::remove(p);
    fs::rename(p.string() + ".held", p);
  }
  StartAgent("proxy,jobs", env, {storage});
  EXPECT_EQ(Consume("merge-a"), a);
  EXPECT_EQ(Consume("merge-b"), b);

  // The job comes back once its lease (twice its 3 s time-out) has passed, and finishes.
  ASSERT_TRUE(WaitUntil([&] { return !AppliedOutputs().empty(); }, milliseconds(90000)))
      << cluster_->TavixLog() << cluster_->AgentLog();
  const std::vector<uint64_t> outputs = AppliedOutputs();
  for (uint64_t id : outputs) {
    EXPECT_TRUE(fs::exists(Bucket() / Key(id))) << id;
  }
  EXPECT_NE(cluster_->TavixLog().find("\"level\":1"), std::string::npos);
  EXPECT_EQ(Consume("merge-a"), a);
  EXPECT_EQ(Consume("merge-b"), b);
  // The control plane points at the merged files: with the replaced files gone the records
  // still read the same.
  std::set<std::string> keep;
  for (uint64_t id : outputs) keep.insert(Key(id));
  size_t removed = 0;
  for (const auto& k : before_kill) {
    uint64_t id = 0;
    if (stream::segmentpath::ExtractFileID(k, &id) || keep.count(k)) continue;
    const auto inputs = AppliedInputs();
    if (std::find(inputs.begin(), inputs.end(), id) == inputs.end()) continue;
    fs::remove(Bucket() / k);
    ++removed;
  }
  EXPECT_GE(removed, 4u);
  EXPECT_EQ(Consume("merge-a"), a);
  EXPECT_EQ(Consume("merge-b"), b);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MergeE2ETest, ::testing::Values("lz4", "zstd"));

TEST_F(JobsE2ETest, CompactedTopicsKeepTheLastValuePerKeyAtTheirOffsets) {
  // Seven produce files make one standard job; its compacted-lane output one compacted job.
  StartCluster({"--compaction-interval", "1s", "--compaction-min-files", "7",
                "--compacted-compaction-min-files", "1", "--compaction-max-level", "2",
                "--deadscan-interval", "1h"});
  StartAgent("proxy");
  json::array create;
  for (const char* t : {"keyed", "opens"}) {
    create.push_back(CreateOp(t, {{"cleanup.policy", "compact"}, {"delete.retention.ms", "500"}}));
  }
  ASSERT_EQ(Admin(create).size(), 2u);
  for (const char* rec : {"A:1", "B:2", "A:3", "C:4"}) Produce("keyed", std::string(rec) + "\n");
  Produce("keyed", "B:\n", "-K: -Z");  // a tombstone for B
  Produce("opens", "X:1\n");
  Produce("opens", "X:\n", "-K: -Z");
  EXPECT_EQ(Consume("keyed", "%o %k %S"), "0 A 1\n1 B 1\n2 A 1\n3 C 1\n4 B -1\n");
  // Past the tombstones' retention, compaction starts.
  std::this_thread::sleep_for(milliseconds(1000));
  cluster_->StopAgent(0);
  StartAgent("proxy,jobs");
  // The second A and C stay at their offsets; B's tombstone is gone. A tombstone that opens an
  // output page is kept.
  ASSERT_TRUE(WaitUntil([&] { return Consume("keyed", "%o %k %s") == "2 A 3\n3 C 4\n"; }, kJobWait))
      << Consume("keyed", "%o %k %s") << cluster_->TavixLog();
  EXPECT_EQ(Consume("opens", "%o %k %S"), "1 X -1\n");
  // The standard job's compacted-lane file, then the compacted job's.
  EXPECT_EQ(AppliedOutputs().size(), 2u);
  // A consumer whose position is the offset of B's tombstone, the partition's last, now a hole
  // of the compacted page, is taken past it to the end instead of answered nothing there for
  // good (kcat then never reached the end and waited out its time).
  EXPECT_EQ(Consume("keyed", "%o %k %s", "4"), "");
  // kafkajs goes on after the last record of an answer, so it asks for that hole itself; with a
  // partition byte limit below the compacted page, its answer there is all that moves it on to
  // the record produced after the compaction.
  Produce("keyed", "D:5\n");
  auto lines = RunKafkajs(*cluster_, "read_committed.js",
                          {"past-holes", "keyed", "1", "3", "20", "uncommitted"}, 60);
  std::vector<std::string> got;
  for (const auto& l : lines) {
    if (l.at("event").as_string() == "record") got.emplace_back(l.at("offset").as_string());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2", "3", "5"}));
}

TEST_F(JobsE2ETest, RetentionMovesTheLogStartPastExpiredBatches) {
  StartCluster({"--retention-interval", "500ms", "--compaction-min-files", "1000",
                "--deadscan-interval", "1h"});
  StartAgent("proxy,jobs");
  ASSERT_EQ(Admin(json::array{CreateOp("short", {{"retention.ms", "8000"}})}).size(), 1u);
  Produce("short", "a:1\n");
  Produce("short", "b:2\n");
  std::this_thread::sleep_for(milliseconds(8500));
  Produce("short", "c:3\n");  // kept for 8 s from now
  ASSERT_TRUE(WaitUntil([&] { return Consume("short", "%o %k %s") == "2 c 3\n"; }, kJobWait))
      << Consume("short", "%o %k %s");
  auto offsets = Admin(json::array{json::object{{"op", "offsets"}, {"topic", "short"}}});
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].at("result").as_array()[0].as_object().at("low").to_number<int64_t>(), 2);
}

TEST_F(JobsE2ETest, TheDeadFileScanDeletesOnlyReplacedAndExpiredFiles) {
  StartCluster({"--compaction-interval", "1s", "--compaction-min-files", "4",
                "--retention-interval", "500ms", "--deadscan-interval", "1s", "--deadscan-min-age",
                "1h", "--dead-file-grace", "1s"});
  StartAgent("proxy,jobs");
  ASSERT_EQ(Admin(json::array{CreateOp("expiring", {{"retention.ms", "1000"}})}).size(), 1u);
  Produce("expiring", "old:1\n");
  std::set<std::string> expiring = Objects();
  for (int i = 0; i < 4; ++i) Produce("merged", "k" + std::to_string(i) + ":v\n");
  const std::string merged = Consume("merged");
  ASSERT_TRUE(WaitUntil([&] { return !AppliedOutputs().empty(); }, kJobWait))
      << cluster_->TavixLog();
  ASSERT_TRUE(WaitUntil([&] { return Consume("expiring", "%k %s").empty(); }, kJobWait));
  const std::set<std::string> before_kept = Objects();
  Produce("kept", "k:1\n");  // a file that stays referenced
  std::string kept;
  for (const auto& k : Objects()) {
    if (!before_kept.count(k)) kept = k;
  }
  // Scans come every second; while every file is young they delete nothing.
  ASSERT_TRUE(WaitUntil([&] { return !Acks("DEADSCANNER_JOB_TYPE").empty(); }, kJobWait));
  for (const auto& s : Acks("DEADSCANNER_JOB_TYPE")) {
    EXPECT_EQ(Int64Of(s.at("deadscanner_result").as_object(), "deleted_count"), 0);
  }
  const size_t scans_before = Acks("DEADSCANNER_JOB_TYPE").size();

  // Everything is made old but one replaced file; a stray key and a segment-named file of an ID
  // the cluster never had join them.
  std::vector<uint64_t> replaced = AppliedInputs();
  ASSERT_GE(replaced.size(), 4u);
  std::string young;
  for (uint64_t id : replaced) {
    if (!expiring.count(Key(id))) young = Key(id);
  }
  const std::string prefix = "vellumtide/" + cluster_->ClusterID() + "/";
  std::ofstream(Bucket() / (prefix + "stray.txt")) << "not a segment file";
  // Objects of the bucket access check are never touched.
  fs::create_directories(Bucket() / (prefix + "permissions"));
  std::ofstream(Bucket() / (prefix + "permissions/permissions_file_e2e")) << "access check";
  const std::string never = Key(987654321);
  fs::create_directories((Bucket() / never).parent_path());
  std::ofstream(Bucket() / never) << "never allocated";
  const std::set<std::string> all = Objects();
  ASSERT_EQ(Shell("find " + Bucket().string() + " -type f ! -path '*" + young +
                  "*' -exec touch -d '-3 hours' {} +"),
            "");

  // Dead: the files compaction replaced and the file of the expired record, but the young one.
  std::set<std::string> want;
  for (uint64_t id : replaced) want.insert(Key(id));
  for (const auto& k : expiring) want.insert(k);
  want.erase(young);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& k : want) {
          if (Objects().count(k)) return false;
        }
        return true;
      },
      kJobWait))
      << cluster_->TavixLog() << cluster_->AgentLog();
  // A scan that began after the deletions: the one that deleted may still be acknowledging them
  // when the files are gone, so the counts have settled only after the second ack from here.
  const size_t scans_deleting = Acks("DEADSCANNER_JOB_TYPE").size();
  ASSERT_TRUE(WaitUntil([&] { return Acks("DEADSCANNER_JOB_TYPE").size() > scans_deleting + 1; },
                        kJobWait));
  const std::set<std::string> left = Objects();
  std::set<std::string> deleted;
  for (const auto& k : all) {
    if (!left.count(k)) deleted.insert(k);
  }
  // A file deleted beyond `want` is told apart by what compaction wrote: every compaction's
  // acknowledgement, applied or not.
  std::string compactions;
  for (const auto& a : Acks("COMPACTION_JOB_TYPE")) compactions += json::serialize(a) + "\n";
  EXPECT_EQ(deleted, want) << "young " << young << ", kept " << kept << "\n" << compactions;
  EXPECT_TRUE(left.count(young));
  EXPECT_TRUE(left.count(prefix + "stray.txt"));
  EXPECT_TRUE(left.count(never));
  EXPECT_TRUE(left.count(prefix + "permissions/permissions_file_e2e"));
  EXPECT_TRUE(left.count(kept)) << kept;
  for (uint64_t id : AppliedOutputs()) EXPECT_TRUE(left.count(Key(id))) << id;
  // The scans' own counts: every delete counted once, no failure, the stray key invalid.
  int64_t deleted_count = 0, errors = 0;
  auto scans = Acks("DEADSCANNER_JOB_TYPE");
  for (size_t i = scans_before; i < scans.size(); ++i) {
    const auto& r = scans[i].at("deadscanner_result").as_object();
    deleted_count += Int64Of(r, "deleted_count");
    errors += Int64Of(r, "error_count");
  }
  EXPECT_EQ(deleted_count, static_cast<int64_t>(want.size()));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(Int64Of(scans.back().at("deadscanner_result").as_object(), "invalid_count"), 1);
  EXPECT_EQ(Int64Of(scans.back().at("deadscanner_result").as_object(), "deleted_count"), 0);
  EXPECT_EQ(Consume("merged"), merged);
  EXPECT_EQ(Consume("kept", "%k %s"), "k 1\n");
}

// The lag gauge of group g on partition 0 of topic "lag" in an exposition, or the exposition.
std::string Metrics(const Cluster& c) {
  return Shell("timeout 10 curl -sS http://127.0.0.1:" + std::to_string(c.HttpPort()) + "/metrics");
}

TEST_F(JobsE2ETest, ConsumerGroupLagReachesMetrics) {
  ASSERT_TRUE(HaveCommand("curl")) << "curl is not installed (scripts/setup installs it)";
  StartCluster({"--metrics-interval", "500ms", "--metrics-timeout", "5s", "--compaction-min-files",
                "1000", "--deadscan-interval", "1h"});
  StartAgent("proxy,jobs");
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "k" + std::to_string(i) + ":v\n";
  Produce("lag", ten, "-K: -p 0");
  ASSERT_EQ(
      Admin(json::array{json::object{
                {"op", "setOffsets"},
                {"groupId", "g"},
                {"topic", "lag"},
                {"partitions", json::array{json::object{{"partition", 0}, {"offset", "4"}}}}}})
          .size(),
      1u);
  const std::string series =
      "vellumtide_consumer_group_lag{consumer_group=\"g\",partition=\"0\","
      "topic=\"lag\",virtual_cluster_id=\"" +
      cluster_->ClusterID() + "\"} 6";
  ASSERT_TRUE(
      WaitUntil([&] { return Metrics(*cluster_).find(series) != std::string::npos; }, kJobWait))
      << Metrics(*cluster_);

  // Without the partition label.
  cluster_->StopAgent(0);
  StartAgent("proxy,jobs", {}, {"-disableConsumerGroupsMetricsTags=partition"});
  const std::string no_partition =
      "vellumtide_consumer_group_lag{consumer_group=\"g\",topic=\"lag\","
      "virtual_cluster_id=\"" +
      cluster_->ClusterID() + "\"}";
  ASSERT_TRUE(WaitUntil([&] { return Metrics(*cluster_).find(no_partition) != std::string::npos; },
                        kJobWait))
      << Metrics(*cluster_);

  // Without consumer-group gauges: the topics' and the cluster's remain.
  cluster_->StopAgent(0);
  StartAgent("proxy,jobs", {}, {"-disableConsumerGroupMetrics"});
  ASSERT_TRUE(WaitUntil(
      [&] { return Metrics(*cluster_).find("vellumtide_topics_count{") != std::string::npos; },
      kJobWait))
      << Metrics(*cluster_);
  const std::string m = Metrics(*cluster_);
  EXPECT_NE(m.find("vellumtide_max_offset{partition=\"0\",topic=\"lag\""), std::string::npos) << m;
  EXPECT_NE(m.find("vellumtide_partitions_count{"), std::string::npos);
  EXPECT_EQ(m.find("vellumtide_consumer_group_"), std::string::npos) << m;
}

TEST_F(JobsE2ETest, BadJobsAreAcknowledgedWithAnErrorAndTouchNothing) {
  // In the cluster's folder: written once the cluster runs, kept with it when the test fails.
  const fs::path jobs_file =
      Cluster::DirFor(::testing::UnitTest::GetInstance()->current_test_info()->name()) / "jobs";
  StartCluster({"--jobs-file", jobs_file.string(), "--compaction-min-files", "1000",
                "--deadscan-interval", "1h", "--metrics-interval", "1h"});
  StartAgent("proxy,jobs");
  Produce("seam", "a:1\n");
  Produce("seam", "b:2\n");
  const std::string before = Consume("seam");
  const std::set<std::string> objects = Objects();
  const std::string vci = cluster_->ClusterID();
  const std::string bucket = "file://" + Bucket().string();
  // A compaction job over the two files, which each case breaks in one bound.
  std::vector<uint64_t> ids;
  for (const auto& k : objects) {
    uint64_t id = 0;
    if (!stream::segmentpath::ExtractFileID(k, &id)) ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 2u);
  auto compaction = [&](const std::string& name, const std::string& edits,
                        const std::string& files_text, const std::string& job_vci) {
    std::string files = files_text;
    if (files.empty()) {
      for (size_t i = 0; i < ids.size(); ++i) {
        files += "files { file_id: " + std::to_string(ids[i]) +
                 " bucket_id: 1 file_index_min: " + std::to_string(i + 1) +
                 " file_index_max: " + std::to_string(i + 1) +
                 " stream_ids: 1 shard_ids: 0 offsets: " + std::to_string(i) +
                 " counts: 1 uncompressed_size_hints: 10 } ";
      }
    }
    return "jobs { job_id: \"" + name + "\" job_type: COMPACTION_JOB_TYPE job_priority: " +
           "PRIORITY_MEDIUM job_slots: 1 timeout_ms: 10000 virtual_cluster_id: \"" + job_vci +
           "\" compaction_job { " + files + "buckets { bucket_id: 1 bucket_url: \"" + bucket +
           "\" } output_lane_mapping_type: LANE_MAPPING_TYPE_NONE " + edits + " } }\n";
  };
  std::string many;
  for (int i = 0; i <= 65536; ++i) {
    many += "files { file_id: " + std::to_string(ids[0]) +
            " bucket_id: 1 file_index_min: " + std::to_string(i) +
            " file_index_max: " + std::to_string(i) + " } ";
  }
  auto scan = [&](const std::string& name, const std::string& edits) {
    return "jobs { job_id: \"" + name + "\" job_type: DEADSCANNER_JOB_TYPE job_priority: " +
           "PRIORITY_LOW job_slots: 1 timeout_ms: 10000 virtual_cluster_id: \"" + vci +
           "\" deadscanner_job { " + "bucket_prefix: \"vellumtide/" + vci + "/\" " + edits +
           " } }\n";
  };
  struct Case {
    std::string name, job, error;
  } cases[] = {
      {"lane-types",
       compaction("lane-types",
                  "output_lanes: 0 output_lanes: 1 output_lane_types: LANE_TYPE_STANDARD", "", vci),
       "output_lane_types has 1 entries for 2 output lanes"},
      {"no-lanes", compaction("no-lanes", "", "", vci), "lane mapping NONE with no output lane"},
      {"short-arrays",
       compaction("short-arrays", "output_lanes: 0",
                  "files { file_id: " + std::to_string(ids[0]) +
                      " bucket_id: 1 stream_ids: 1 stream_ids: 1 shard_ids: 0 offsets: 0 counts: 1 "
                      "uncompressed_size_hints: 1 } ",
                  vci),
       "shard_ids has 1 entries for 2 batches"},
      {"too-many", compaction("too-many", "output_lanes: 0", many, vci),
       "above the limit of 65536"},
      {"foreign-bucket",
       "jobs { job_id: \"foreign-bucket\" job_type: COMPACTION_JOB_TYPE job_priority: "
       "PRIORITY_MEDIUM job_slots: 1 timeout_ms: 10000 virtual_cluster_id: \"" +
           vci + "\" compaction_job { files { file_id: " + std::to_string(ids[0]) +
           " bucket_id: 7 } buckets { bucket_id: 7 bucket_url: \"file:///tmp\" } output_lanes: 0 "
           "output_lane_mapping_type: LANE_MAPPING_TYPE_NONE } }\n",
       "not one of the agent's buckets"},
      {"bad-vci", compaction("bad-vci", "output_lanes: 0", "", "vci_not_a_uuid"),
       "received job with illegal virtual cluster ID"},
      // Refused before it takes any memory; the agent keeps serving.
      {"over-budget",
       compaction("over-budget",
                  "output_lanes: 0 compaction_type: COMPACTION_TYPE_COMPACTED "
                  "max_compaction_buffer_size: 2147483647",
                  "", vci),
       "more than the compaction memory budget of 1073741824 bytes"},
      {"concurrency", scan("concurrency", "concurrency: -1"), "invalid concurrency"},
      {"rate", scan("rate", "ratelimit_rate: -2"), "invalid ratelimit_rate"},
      {"burst", scan("burst", "ratelimit_burst: -3"), "invalid ratelimit_burst"},
      {"age", scan("age", "minimum_age_sec: -60"), "invalid minimum_age_sec"},
  };
  std::string text;
  for (const auto& c : cases) text += c.job;
  std::ofstream(jobs_file.string() + ".part") << text;
  fs::rename(jobs_file.string() + ".part", jobs_file);
  // Every job answered: a count of answers could be reached while a large job (too-many) is still
  // being read, if another job were answered twice.
  auto answered = [&] {
    std::set<std::string> names;
    for (const auto& a : Acks()) names.insert(std::string(a.at("job_id").as_string()));
    for (const auto& c : cases) {
      if (names.count(c.name) == 0) return false;
    }
    return true;
  };
  // The 65,537-file job is read and refused on a loaded machine too: a wider limit.
  ASSERT_TRUE(WaitUntil(answered, 2 * kJobWait)) << cluster_->TavixLog() << cluster_->AgentLog();
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& a : Acks()) {
      if (a.at("job_id").as_string() != c.name) continue;
      found = true;
      ASSERT_TRUE(a.contains("error")) << c.name;
      const std::string msg(a.at("error").at("message").as_string());
      EXPECT_NE(msg.find(c.error), std::string::npos) << c.name << ": " << msg;
    }
    EXPECT_TRUE(found) << c.name;
  }
  EXPECT_EQ(Objects(), objects);  // nothing uploaded, nothing deleted
  EXPECT_EQ(Consume("seam"), before);
  // The same agent still takes records.
  Produce("seam", "c:3\n");
  EXPECT_EQ(Count(Consume("seam"), "\n"), Count(before, "\n") + 1);
}

}  // namespace
}  // namespace vt::e2e
