// kafkajs clients against the agent executable, the real tavix-local and a local-file bucket:
// producers in every compression with keys, headers and null values, consumers that read the
// records back byte for byte, two consumers of one group that split the partitions, commit and
// resume after an agent restart, and the admin client's topic operations. The node scripts in
// tests/e2e/kafkajs print one JSON object per line; the checks are made here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;

std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return "<null>";
  if (v->is_string()) return std::string(v->get_string());
  return json::serialize(*v);
}

int64_t Int(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<int64_t>() : INT64_MIN;
}

std::vector<int64_t> Ints(const json::value& v) {
  std::vector<int64_t> out;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) out.push_back(e.to_number<int64_t>());
  }
  return out;
}

// The lines of one kind ("event" or "op" field equal to name).
std::vector<json::object> Lines(const std::vector<json::object>& all, const char* field,
                                const std::string& name) {
  std::vector<json::object> out;
  for (const auto& o : all) {
    if (Str(o, field) == name) out.push_back(o);
  }
  return out;
}

class KafkajsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(PeersDir().empty()) << "kafkajs in tests/peers and node are needed";
    cluster_ = std::make_unique<Cluster>("kafkajs");
    ASSERT_FALSE(HasFailure());
    cluster_->StartAgent();
    ASSERT_FALSE(HasFailure());
  }

  // Runs tests/e2e/kafkajs/<script> against the agent (see RunKafkajs).
  std::vector<json::object> Node(const std::string& script, const std::vector<std::string>& args,
                                 int timeout_s = 90) {
    return RunKafkajs(*cluster_, script, args, timeout_s);
  }

  std::vector<json::object> Admin(const json::array& ops) {
    return Node("admin.js", {json::serialize(ops)});
  }

  // Produces the batches (see produce.js) and returns the "sent" lines.
  std::vector<json::object> Produce(const json::array& batches) {
    fs::path plan = cluster_->Dir() / ("produce-" + std::to_string(++runs_) + ".json");
    json::object o;
    o["batches"] = batches;
    std::ofstream(plan, std::ios::trunc) << json::serialize(o);
    return Lines(Node("produce.js", {plan.string()}), "event", "sent");
  }

  // Creates a topic through the admin client; config holds its topic settings.
  void CreateTopic(const std::string& topic, int partitions, const json::object& config = {}) {
    KafkajsCreateTopics(*cluster_, {{topic, partitions, config}});
  }

  std::unique_ptr<Cluster> cluster_;
  std::atomic<int> runs_{0};
};

struct Record {
  json::value key, value;  // hex text or null
  json::array headers;     // [key, hex value] pairs
  std::string timestamp;
};

Record Rec(json::value key, json::value value, json::array headers, int64_t timestamp) {
  return Record{std::move(key), std::move(value), std::move(headers), std::to_string(timestamp)};
}

TEST_F(KafkajsE2ETest, ProducesEveryCompressionAndReadsItBackByteForByte) {
  const std::vector<std::string> codecs = {"none", "gzip", "snappy", "lz4", "zstd"};
  const int kPartitions = 2;
  // The topic's compression.type makes the agent answer fetches in the same codec, so kafkajs
  // also decodes what the agent compressed.
  for (const auto& codec : codecs) {
    CreateTopic("js-" + codec, kPartitions,
                {{"compression.type", codec == "none" ? "uncompressed" : codec}});
    ASSERT_FALSE(HasFailure());
  }

  // Every send is one batch; a partition's batches must get consecutive offsets from 0.
  std::map<std::pair<std::string, int>, std::vector<Record>> want;
  std::map<std::pair<std::string, int>, std::vector<int64_t>> want_bases;
  json::array batches;
  auto send = [&](const std::string& topic, int p, const std::string& codec,
                  const std::vector<Record>& records) {
    json::array messages;
    for (const auto& r : records) {
      messages.push_back(json::object{
          {"key", r.key}, {"value", r.value}, {"headers", r.headers}, {"timestamp", r.timestamp}});
    }
    auto& w = want[{topic, p}];
    want_bases[{topic, p}].push_back(static_cast<int64_t>(w.size()));
    w.insert(w.end(), records.begin(), records.end());
    batches.push_back(json::object{
        {"topic", topic}, {"partition", p}, {"compression", codec}, {"messages", messages}});
  };
  // Binary and compressible values, an empty and a null value, a null key, binary and repeated
  // header keys and explicit timestamps, in two sends per partition.
  int64_t ts = 1700000000000;
  for (const auto& codec : codecs) {
    for (int p = 0; p < kPartitions; ++p) {
      const std::string tag = codec + "-" + std::to_string(p);
      send("js-" + codec, p, codec,
           {Rec(Hex("k1-" + tag), Hex(std::string("\x00\x01\xfe\xff binary", 11)),
                json::array{json::array{"origin", Hex("kafkajs-" + codec)}}, ts++),
            Rec(Hex("k2-" + tag), Hex(std::string(3000, 'z') + tag),
                json::array{json::array{"bin", Hex(std::string("\x00\xff", 2))},
                            json::array{"rep", Hex("one")}, json::array{"rep", Hex("two")}},
                ts++),
            Rec(nullptr, Hex(""), json::array{json::array{"empty", Hex("")}}, ts++)});
      send("js-" + codec, p, codec,
           {Rec(Hex("tombstone-" + tag), nullptr, json::array{}, ts++),
            Rec(Hex("last-" + tag), Hex("last value " + tag), json::array{}, ts++)});
    }
  }
  // Some MiB of incompressible values in one partition, more than one fetch answer holds, on a
  // topic that leaves the fetch codec to the agent's default.
  CreateTopic("js-bulk", 1);
  ASSERT_FALSE(HasFailure());
  uint32_t seed = 12345;
  for (int b = 0; b < 6; ++b) {
    std::vector<Record> records;
    for (int i = 0; i < 250; ++i) {
      std::string value(2500, '\0');
      for (auto& ch : value) {
        seed = seed * 1103515245u + 12345u;
        ch = static_cast<char>(seed >> 24);
      }
      records.push_back(
          Rec(Hex("bulk-" + std::to_string(b * 250 + i)), Hex(value), json::array{}, ts++));
    }
    send("js-bulk", 0, "none", records);
  }

  auto sent = Produce(batches);
  ASSERT_EQ(sent.size(), batches.size());
  std::map<std::pair<std::string, int>, std::vector<int64_t>> bases;
  for (const auto& s : sent) {
    EXPECT_EQ(Int(s, "error"), 0) << json::serialize(s);
    bases[{Str(s, "topic"), static_cast<int>(Int(s, "partition"))}].push_back(Int(s, "base"));
  }
  // Offsets are assigned by the control plane.
  EXPECT_EQ(bases, want_bases);

  size_t total = 0;
  for (const auto& [tp, recs] : want) total += recs.size();
  std::vector<std::string> args = {"js-readback", std::to_string(total)};
  for (const auto& codec : codecs) args.push_back("js-" + codec);
  args.push_back("js-bulk");
  auto consumed = Node("consume.js", args);
  auto records = Lines(consumed, "event", "record");
  EXPECT_EQ(records.size(), total);
  auto decompressed = Lines(consumed, "event", "decompressed");
  ASSERT_EQ(decompressed.size(), 1u);
  for (const char* codec : {"gzip", "snappy", "lz4", "zstd"}) {
    EXPECT_GE(Int(decompressed[0], codec), 1) << codec << ": " << json::serialize(decompressed[0]);
  }
  std::map<std::pair<std::string, int>, std::vector<json::object>> got;
  for (const auto& r : records)
    got[{Str(r, "topic"), static_cast<int>(Int(r, "partition"))}].push_back(r);
  for (const auto& [tp, recs] : want) {
    const auto& g = got[tp];
    ASSERT_EQ(g.size(), recs.size()) << tp.first << "/" << tp.second;
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(tp.first + "/" + std::to_string(tp.second) + " record " + std::to_string(i));
      EXPECT_EQ(Int(g[i], "offset"), static_cast<int64_t>(i));
      EXPECT_EQ(g[i].at("key"), recs[i].key);
      EXPECT_EQ(g[i].at("value"), recs[i].value);
      EXPECT_EQ(g[i].at("headers"), json::value(recs[i].headers));
      EXPECT_EQ(Str(g[i], "timestamp"), recs[i].timestamp);
    }
  }

  // The listed offsets agree: every partition runs from 0 to the count written to it.
  std::map<std::string, json::array> wanted;
  for (const auto& [tp, recs] : want) {
    wanted[tp.first].push_back(
        json::object{{"partition", tp.second}, {"low", 0}, {"high", recs.size()}});
  }
  json::array ops;
  for (const auto& [topic, parts] : wanted) {
    ops.push_back(json::object{{"op", "offsets"}, {"topic", topic}});
  }
  auto offsets = Admin(ops);
  ASSERT_EQ(offsets.size(), wanted.size());
  size_t i = 0;
  for (const auto& [topic, parts] : wanted) {
    EXPECT_EQ(offsets[i++].at("result"), json::value(parts)) << topic;
  }
}

TEST_F(KafkajsE2ETest, GroupMembersSplitPartitionsCommitAndResumeAfterAgentRestart) {
  const int kPartitions = 4, kPerPartition = 5;
  CreateTopic("js-group", kPartitions);
  ASSERT_FALSE(HasFailure());

  auto lines = Node("group.js", {"split", "js-readers", "js-group", std::to_string(kPartitions),
                                 std::to_string(kPerPartition)});
  // The latest join of each member before the group was described (later ones come from the
  // members leaving one after the other): two non-empty, disjoint shares of every partition.
  std::map<int64_t, json::object> joins;
  for (const auto& l : lines) {
    if (Str(l, "event") == "group") break;
    if (Str(l, "event") == "join") joins[Int(l, "member")] = l;
  }
  ASSERT_EQ(joins.size(), 2u);
  std::map<int64_t, int64_t> owner;  // partition -> member
  std::map<std::string, std::vector<int64_t>> by_member_id;
  for (const auto& [member, j] : joins) {
    auto parts = Ints(j.at("partitions"));
    EXPECT_FALSE(parts.empty()) << json::serialize(j);
    for (int64_t p : parts) EXPECT_TRUE(owner.emplace(p, member).second) << "partition " << p;
    by_member_id[Str(j, "memberId")] = parts;
  }
  EXPECT_EQ(owner.size(), static_cast<size_t>(kPartitions));

  auto sent = Lines(lines, "event", "sent");
  ASSERT_EQ(sent.size(), static_cast<size_t>(kPartitions));
  for (const auto& s : sent) {
    EXPECT_EQ(Int(s, "error"), 0);
    EXPECT_EQ(Int(s, "base"), 0);
  }
  // Every record exactly once, read by the member that owns its partition.
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const auto& r : Lines(lines, "event", "record")) {
    int64_t p = Int(r, "partition"), off = Int(r, "offset");
    EXPECT_TRUE(seen.emplace(p, off).second) << "read twice: " << json::serialize(r);
    EXPECT_EQ(Str(r, "value"), "p" + std::to_string(p) + "-" + std::to_string(off));
    EXPECT_EQ(Int(r, "member"), owner[p]) << json::serialize(r);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPartitions * kPerPartition));

  // The coordinator's view: Stable, two consumer members holding the shares they were given.
  auto group = Lines(lines, "event", "group");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(Str(group[0], "state"), "Stable");
  EXPECT_EQ(Str(group[0], "protocolType"), "consumer");
  const auto& members = group[0].at("members").as_array();
  EXPECT_EQ(members.size(), 2u);
  for (const auto& m : members) {
    const auto& mo = m.as_object();
    auto it = by_member_id.find(Str(mo, "memberId"));
    ASSERT_NE(it, by_member_id.end()) << json::serialize(mo);
    const json::value* share = mo.at("assignment").as_object().if_contains("js-group");
    ASSERT_NE(share, nullptr) << json::serialize(mo);
    auto parts = Ints(*share);
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, it->second);
  }
  auto committed = Lines(lines, "event", "committed");
  ASSERT_EQ(committed.size(), 1u);
  json::array all_at_five;
  for (int p = 0; p < kPartitions; ++p) {
    all_at_five.push_back(json::object{{"partition", p}, {"offset", kPerPartition}});
  }
  EXPECT_EQ(committed[0].at("partitions"), json::value(all_at_five));
  auto groups = Lines(lines, "event", "groups");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_NE(
      json::serialize(groups[0]).find(R"({"groupId":"js-readers","protocolType":"consumer"})"),
      std::string::npos)
      << json::serialize(groups[0]);

  // The agent keeps nothing: after a restart, new records go on from offset 5 and a restarted
  // consumer of the group starts at the committed offsets, not at the beginning.
  int status = cluster_->StopAgent();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  cluster_->StartAgent();
  ASSERT_FALSE(HasFailure());
  const int kMore = 3;
  json::array batches;
  for (int p = 0; p < kPartitions; ++p) {
    json::array messages;
    for (int k = 0; k < kMore; ++k) {
      messages.push_back(json::object{
          {"key", nullptr},
          {"value", Hex("p" + std::to_string(p) + "-" + std::to_string(kPerPartition + k))}});
    }
    batches.push_back(json::object{
        {"topic", "js-group"}, {"partition", p}, {"compression", "none"}, {"messages", messages}});
  }
  for (const auto& s : Produce(batches))
    EXPECT_EQ(Int(s, "base"), kPerPartition) << json::serialize(s);

  lines = Node("group.js", {"resume", "js-readers", "js-group", std::to_string(kPartitions),
                            std::to_string(kPartitions * kMore)});
  auto resumed = Lines(lines, "event", "join");
  ASSERT_FALSE(resumed.empty());
  EXPECT_EQ(Ints(resumed.back().at("partitions")), (std::vector<int64_t>{0, 1, 2, 3}));
  std::map<int64_t, std::vector<int64_t>> offsets;
  for (const auto& r : Lines(lines, "event", "record")) {
    offsets[Int(r, "partition")].push_back(Int(r, "offset"));
    EXPECT_EQ(Str(r, "value"),
              "p" + std::to_string(Int(r, "partition")) + "-" + std::to_string(Int(r, "offset")));
  }
  for (int p = 0; p < kPartitions; ++p) {
    EXPECT_EQ(offsets[p], (std::vector<int64_t>{5, 6, 7})) << "partition " << p;
  }
  committed = Lines(lines, "event", "committed");
  ASSERT_EQ(committed.size(), 1u);
  for (const auto& c : committed[0].at("partitions").as_array()) {
    EXPECT_EQ(Int(c.as_object(), "offset"), kPerPartition + kMore) << json::serialize(c);
  }
}

// Groups as kafkajs users run them: members that start together or a second apart share the
// first generation (the control plane waits its initial rebalance delay for them) and all hold
// partitions within 10 s of the last one's start, in every run. Records come only then; while
// they are read one member leaves cleanly and another joins. Every record arrives; a record is
// read twice only when the member that read it first had not committed past it; the committed
// offsets add up to the records produced; and the group, once empty, is still listed as a
// consumer group.
TEST_F(KafkajsE2ETest, GroupsSplitWithinSecondsAndLoseNothingWhenMembersComeAndGo) {
  const int kPartitions = 4, kRecords = 4000;
  struct Run {
    int members;
    int gap_ms;
  };
  const std::vector<Run> runs = {{2, 0}, {2, 1000}, {2, 1000}, {3, 0}, {3, 1000}};
  auto topic_of = [](size_t n) { return "js-churn-" + std::to_string(n); };
  for (size_t n = 0; n < runs.size(); ++n) CreateTopic(topic_of(n), kPartitions);
  ASSERT_FALSE(HasFailure());
  // The runs go side by side, each with its own group and topic.
  std::vector<std::vector<json::object>> outputs(runs.size());
  std::vector<std::thread> threads;
  for (size_t n = 0; n < runs.size(); ++n) {
    threads.emplace_back([&, n] {
      outputs[n] = Node("rebalance.js",
                        {"js-churners-" + topic_of(n), topic_of(n), std::to_string(kPartitions),
                         std::to_string(runs[n].members), std::to_string(kRecords),
                         std::to_string(runs[n].gap_ms)},
                        150);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(HasFailure());
  for (size_t n = 0; n < runs.size(); ++n) {
    const Run& run = runs[n];
    const std::string group = "js-churners-" + topic_of(n);
    const auto& lines = outputs[n];
    SCOPED_TRACE(std::to_string(run.members) + " members " + std::to_string(run.gap_ms) +
                 " ms apart, run " + std::to_string(n));

    // Until the split, one join per member: one generation, no partition taken back.
    std::map<int64_t, std::vector<int64_t>> first_joins;
    bool split_seen = false;
    for (const auto& l : lines) {
      if (Str(l, "event") == "split") {
        split_seen = true;
        EXPECT_LE(Int(l, "ms"), 10000) << json::serialize(l);
        break;
      }
      if (Str(l, "event") != "join") continue;
      EXPECT_TRUE(first_joins.emplace(Int(l, "member"), Ints(l.at("partitions"))).second)
          << "a second join before the split: " << json::serialize(l);
    }
    ASSERT_TRUE(split_seen);
    EXPECT_EQ(first_joins.size(), static_cast<size_t>(run.members));
    std::set<int64_t> owned;
    for (const auto& [member, parts] : first_joins) {
      EXPECT_FALSE(parts.empty()) << "member " << member;
      for (int64_t p : parts) EXPECT_TRUE(owned.insert(p).second) << "partition " << p;
    }
    EXPECT_EQ(owned.size(), static_cast<size_t>(kPartitions));
    auto churn = Lines(lines, "event", "churn");
    ASSERT_EQ(churn.size(), 1u);

    // The highest offset each member committed per partition.
    std::map<std::pair<int64_t, int64_t>, int64_t> committed_by;  // (member, partition)
    for (const auto& c : Lines(lines, "event", "commit")) {
      auto& at = committed_by[{Int(c, "member"), Int(c, "partition")}];
      at = std::max(at, Int(c, "offset"));
    }
    std::map<std::pair<int64_t, int64_t>, int64_t> first_reader;  // (partition, offset) -> member
    size_t twice = 0;
    for (const auto& r : Lines(lines, "event", "record")) {
      const int64_t p = Int(r, "partition"), off = Int(r, "offset"), member = Int(r, "member");
      auto [it, fresh] = first_reader.emplace(std::make_pair(p, off), member);
      if (fresh) {
        // Records go one in kPartitions to each partition, in order.
        EXPECT_EQ(Str(r, "value"), "r" + std::to_string(off * kPartitions + p));
        continue;
      }
      ++twice;
      auto c = committed_by.find({it->second, p});
      const int64_t committed = c == committed_by.end() ? 0 : c->second;
      EXPECT_LE(committed, off) << "partition " << p << " offset " << off << " read again after "
                                << "member " << it->second << " committed up to " << committed;
    }
    EXPECT_EQ(first_reader.size(), static_cast<size_t>(kRecords));
    std::cout << "run " << n << ": split after " << Int(Lines(lines, "event", "split")[0], "ms")
              << " ms, new shares " << Int(churn[0], "ms") << " ms after the churn, " << twice
              << " records read twice\n";

    auto committed = Lines(lines, "event", "committed");
    ASSERT_EQ(committed.size(), 1u);
    int64_t sum = 0;
    for (const auto& c : committed[0].at("partitions").as_array()) {
      EXPECT_EQ(Int(c.as_object(), "offset"), kRecords / kPartitions) << json::serialize(c);
      sum += Int(c.as_object(), "offset");
    }
    EXPECT_EQ(sum, kRecords);
    auto groups = Lines(lines, "event", "groups");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_NE(json::serialize(groups[0]).find(R"({"groupId":")" + group +
                                              R"(","protocolType":"consumer"})"),
              std::string::npos)
        << json::serialize(groups[0]);
  }
}

// A topic deleted and created again starts clean: a group that had committed offsets on it reads
// the new topic from offset 0, not from where it left the old one.
TEST_F(KafkajsE2ETest, AGroupReadsATopicCreatedAgainFromItsStart) {
  auto produce = [&](const std::string& prefix, int n) {
    json::array messages;
    for (int k = 0; k < n; ++k) {
      messages.push_back(
          json::object{{"key", nullptr}, {"value", Hex(prefix + std::to_string(k))}});
    }
    return Produce(json::array{json::object{
        {"topic", "t"}, {"partition", 0}, {"compression", "none"}, {"messages", messages}}});
  };
  CreateTopic("t", 1);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(produce("old-", 3).size(), 1u);
  auto first = Node("group.js", {"resume", "g-again", "t", "1", "3"});
  auto committed = Lines(first, "event", "committed");
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(Int(committed[0].at("partitions").as_array().at(0).as_object(), "offset"), 3);

  auto deleted = Admin(json::array{json::object{{"op", "delete"}, {"topics", json::array{"t"}}}});
  ASSERT_EQ(deleted.size(), 1u);
  ASSERT_EQ(Str(deleted[0], "result"), "true") << json::serialize(deleted[0]);
  CreateTopic("t", 1);
  ASSERT_FALSE(HasFailure());
  auto sent = produce("new-", 5);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Int(sent[0], "base"), 0);

  auto again = Node("group.js", {"resume", "g-again", "t", "1", "5"}, 60);
  std::vector<std::pair<int64_t, std::string>> read;
  for (const auto& r : Lines(again, "event", "record"))
    read.emplace_back(Int(r, "offset"), Str(r, "value"));
  std::vector<std::pair<int64_t, std::string>> want;
  for (int k = 0; k < 5; ++k) want.emplace_back(k, "new-" + std::to_string(k));
  EXPECT_EQ(read, want);
}

// With -kafkaHandleConsumerGroupsInBackend the agent forwards JoinGroup and SyncGroup, and the
// control plane serves them: two members split the partitions and read every record once.
TEST_F(KafkajsE2ETest, GroupsHandedToTheControlPlaneSplitPartitions) {
  int status = cluster_->StopAgent();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  AgentOptions opts;
  opts.flags = {"-kafkaHandleConsumerGroupsInBackend=true"};
  cluster_->StartAgent(0, opts);
  ASSERT_FALSE(HasFailure());
  const int kPartitions = 4, kPerPartition = 3;
  CreateTopic("js-backend", kPartitions);
  ASSERT_FALSE(HasFailure());
  auto lines = Node("group.js", {"split", "js-backend-readers", "js-backend",
                                 std::to_string(kPartitions), std::to_string(kPerPartition)});
  std::map<int64_t, json::object> joins;
  for (const auto& l : lines) {
    if (Str(l, "event") == "group") break;
    if (Str(l, "event") == "join") joins[Int(l, "member")] = l;
  }
  ASSERT_EQ(joins.size(), 2u);
  std::set<int64_t> owned;
  for (const auto& [member, j] : joins) {
    auto parts = Ints(j.at("partitions"));
    EXPECT_FALSE(parts.empty()) << json::serialize(j);
    for (int64_t p : parts) EXPECT_TRUE(owned.insert(p).second) << "partition " << p;
  }
  EXPECT_EQ(owned.size(), static_cast<size_t>(kPartitions));
  std::set<std::pair<int64_t, int64_t>> seen;
  for (const auto& r : Lines(lines, "event", "record")) {
    const int64_t p = Int(r, "partition"), off = Int(r, "offset");
    EXPECT_TRUE(seen.emplace(p, off).second) << json::serialize(r);
    EXPECT_EQ(Str(r, "value"), "p" + std::to_string(p) + "-" + std::to_string(off));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPartitions * kPerPartition));
  auto group = Lines(lines, "event", "group");
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(Str(group[0], "state"), "Stable");
  // Each record's commit reached the control plane.
  auto committed = Lines(lines, "event", "committed");
  ASSERT_EQ(committed.size(), 1u);
  json::array all_read;
  for (int p = 0; p < kPartitions; ++p) {
    all_read.push_back(json::object{{"partition", p}, {"offset", kPerPartition}});
  }
  EXPECT_EQ(committed[0].at("partitions"), json::value(all_read));
}

TEST_F(KafkajsE2ETest, AdminCreatesListsAndDeletesTopics) {
  auto topic = [](const std::string& name, int partitions) {
    return json::object{{"topic", name}, {"numPartitions", partitions}};
  };
  auto results = [](const std::vector<json::object>& res) {
    std::vector<std::string> out;
    for (const auto& r : res) {
      out.push_back(r.if_contains("result") ? json::serialize(r.at("result")) : json::serialize(r));
    }
    return out;
  };
  auto res = results(Admin(json::array{
      json::object{{"op", "create"}, {"topics", json::array{topic("js-a", 3), topic("js-b", 1)}}},
      json::object{{"op", "create"}, {"topics", json::array{topic("js-a", 3)}}},
      json::object{{"op", "list"}},
      json::object{{"op", "metadata"}, {"topics", json::array{"js-a", "js-b"}}},
  }));
  EXPECT_EQ(res, (std::vector<std::string>{
                     "true",
                     "false",  // already there
                     R"(["js-a","js-b"])",
                     R"([{"topic":"js-a","partitions":[0,1,2]},{"topic":"js-b","partitions":[0]}])",
                 }));

  json::array messages = {json::object{{"key", nullptr}, {"value", Hex("gone")}},
                          json::object{{"key", nullptr}, {"value", Hex("soon")}}};
  auto sent = Produce(json::array{json::object{
      {"topic", "js-a"}, {"partition", 1}, {"compression", "none"}, {"messages", messages}}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Int(sent[0], "error"), 0);

  // Deleting a topic drops its records: the name created again starts empty, with its new
  // partition count.
  res = results(Admin(json::array{
      json::object{{"op", "offsets"}, {"topic", "js-a"}},
      json::object{{"op", "delete"}, {"topics", json::array{"js-a"}}},
      json::object{{"op", "list"}},
      json::object{{"op", "create"}, {"topics", json::array{topic("js-a", 2)}}},
      json::object{{"op", "metadata"}, {"topics", json::array{"js-a"}}},
      json::object{{"op", "offsets"}, {"topic", "js-a"}},
  }));
  EXPECT_EQ(res, (std::vector<std::string>{
                     R"([{"partition":0,"low":0,"high":0},{"partition":1,"low":0,"high":2},)"
                     R"({"partition":2,"low":0,"high":0}])",
                     "true",
                     R"(["js-b"])",
                     "true",
                     R"([{"topic":"js-a","partitions":[0,1]}])",
                     R"([{"partition":0,"low":0,"high":0},{"partition":1,"low":0,"high":0}])",
                 }));

  // The agent writes to and reads from the new topic, not the one it knew under that name.
  messages = {json::object{{"key", nullptr}, {"value", Hex("fresh")}}};
  sent = Produce(json::array{json::object{
      {"topic", "js-a"}, {"partition", 1}, {"compression", "none"}, {"messages", messages}}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Int(sent[0], "error"), 0);
  EXPECT_EQ(Int(sent[0], "base"), 0);
  auto records = Lines(Node("consume.js", {"js-a-readers", "1", "js-a"}), "event", "record");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Int(records[0], "partition"), 1);
  EXPECT_EQ(Int(records[0], "offset"), 0);
  EXPECT_EQ(Str(records[0], "value"), std::string(Hex("fresh")));
}

}  // namespace
}  // namespace vt::e2e
