// The client tool (`vellumtide kcmd`) against a real agent, its output checked against kcat.
#include <absl/strings/escaping.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "pkg/core/test_temp_dir.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;

// The outcome of one run of the tool. A status of -1 means no exit status could be read, which no
// check below accepts, so a killed or unstarted command cannot pass for a failing one that was
// expected.
struct KcmdRun {
  int status = -1;  // exit status
  std::string out;  // standard output and standard error
};

// Runs the tool through a shell and waits for it. The address travels in environment variables, so
// a -bootstrap-port inside `args` can still point a run elsewhere. `args` is pasted in unquoted: a
// caller quotes what the shell would split or expand, as in -records 'a,,b'. The two output
// streams are merged, so this helper cannot tell which one a message came from.
KcmdRun Kcmd(const Cluster& cluster, const std::string& args, const std::string& input = "") {
  const std::string broker = cluster.Broker();
  const std::string port = broker.substr(broker.rfind(':') + 1);
  std::string cmd = "BOOTSTRAP_HOST=127.0.0.1 BOOTSTRAP_PORT=" + port + " timeout 60 " +
                    Quoted(VT_BINARY) + " kcmd " + args + " 2>&1";
  // `input` serves as printf's format string, so a percent sign or a backslash in it would be
  // interpreted rather than sent. The pipe comes first and the tool last, because a shell pipeline
  // reports the status of its last command.
  if (!input.empty()) cmd = "printf " + Quoted(input) + " | " + cmd;
  int st = -1;
  KcmdRun r;
  r.out = Shell(cmd, &st);
  // `st` is a wait status, not an exit code, so it has to be unpacked with the wait macros. An
  // exit code of 124 comes from `timeout` when the 60 seconds run out.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Fetches the cluster's metadata as kcat sees it, as the reference for the tool's output. The
// status check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value; output that is not JSON then makes the parser throw, which also fails the test.
json::object KcatMetadata(const Cluster& cluster) {
  int st = -1;
  std::string out = Shell("timeout 60 kcat -L -J -b " + cluster.Broker(), &st);
  EXPECT_EQ(st, 0) << out;
  return json::parse(out).as_object();
}

// Reads a topic to its end with kcat, one JSON object per record. Blank lines are skipped and any
// other line must parse, so an error text from kcat, merged in by 2>&1, makes the parser throw
// instead of being dropped.
std::vector<json::object> KcatRecords(const Cluster& cluster, const std::string& topic) {
  std::string out =
      Shell("timeout 60 kcat -C -J -e -q -b " + cluster.Broker() + " -t " + topic + " 2>&1");
  std::vector<json::object> recs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) recs.push_back(json::parse(line).as_object());
  }
  // Orders by offset alone, without regard to the partition. That is a full order for a topic with
  // one partition, as the callers' topics have; with more partitions, equal offsets would come out
  // in no fixed order.
  std::sort(recs.begin(), recs.end(), [](const json::object& a, const json::object& b) {
    return a.at("offset").as_int64() < b.at("offset").as_int64();
  });
  return recs;
}

// The admin.js operations' results, one per operation.
std::vector<json::object> KafkajsAdmin(const Cluster& cluster, const json::array& ops) {
  // The whole operation list goes to the script as one JSON argument. The checks after it do not
  // stop the caller, so a caller still has to test for a missing result before indexing.
  std::vector<json::object> res = RunKafkajs(cluster, "admin.js", {json::serialize(ops)});
  EXPECT_EQ(res.size(), ops.size());
  for (const auto& r : res) EXPECT_FALSE(r.contains("error")) << json::serialize(r);
  return res;
}

// "topic/partition" -> committed offset, as kafkajs admin fetchOffsets gives it.
std::map<std::string, int64_t> KafkajsCommitted(const Cluster& cluster, const std::string& group,
                                                const std::string& topic) {
  // One operation is sent, so its answer is element 0. A partition 1 of topic "gt" committed at 3
  // becomes the entry "gt/1" -> 3, the same key form that KcmdCommitted builds from the tool's
  // text, which lets the two maps be compared directly.
  auto res = KafkajsAdmin(cluster, {json::object{{"op", "fetchOffsets"},
                                                 {"groupId", group},
                                                 {"topics", json::array{json::value(topic)}}}});
  std::map<std::string, int64_t> out;
  // A failed call gives an empty map, so the caller's comparison with the expected offsets fails
  // with a readable difference instead of an exception from at().
  if (res.empty() || !res[0].contains("result")) return out;
  for (const auto& t : res[0].at("result").as_array()) {
    for (const auto& p : t.at("partitions").as_array()) {
      out[std::string(t.at("topic").as_string()) + "/" +
          std::to_string(p.at("partition").as_int64())] = p.at("offset").as_int64();
    }
  }
  return out;
}

// The "    topic/partition:offset" lines of fetch-offsets.
std::map<std::string, int64_t> KcmdCommitted(const std::string& out) {
  std::map<std::string, int64_t> got;
  // The heading is 16 characters long: 7 letters, a newline, 7 dashes, a newline. Skipping it
  // starts the scan at the first entry. Without the heading the map stays empty.
  const size_t at = out.find("Offsets\n-------\n");
  if (at == std::string::npos) return got;
  std::istringstream in(out.substr(at + 16));
  // The whole line has to match, so other output is passed over. "    gt/1:3" gives the key "gt/1"
  // and the value 3. Both numbers may be negative, so an odd partition or offset shows up in the
  // map instead of vanishing.
  const std::regex line("    (.+/-?[0-9]+):(-?[0-9]+)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) got[m[1].str()] = std::stoll(m[2].str());
  }
  return got;
}

// name -> value of a topic's configuration, as kafkajs admin describeConfigs gives it.
std::map<std::string, std::string> KafkajsTopicConfigs(const Cluster& cluster,
                                                       const std::string& topic) {
  auto res = KafkajsAdmin(cluster, {json::object{{"op", "topicConfigs"}, {"topic", topic}}});
  std::map<std::string, std::string> out;
  if (res.empty() || !res[0].contains("result")) return out;
  for (const auto& e : res[0].at("result").as_array()) {
    const json::value& v = e.at("value");
    // A value that is not a string, such as null, is recorded as "_". The comparison with
    // KcmdTopicConfigs holds only if the tool prints the same mark for it, so the two must change
    // together.
    out[std::string(e.at("name").as_string())] = v.is_string() ? std::string(v.as_string()) : "_";
  }
  return out;
}

// The "    name=value" lines of describe-topic-configs.
std::map<std::string, std::string> KcmdTopicConfigs(const std::string& out) {
  std::map<std::string, std::string> got;
  const size_t at = out.find("Topics\n-------\n");
  if (at == std::string::npos) return got;
  // The heading may stay in the scanned text: it has no indent of four spaces, and neither has the
  // "Name=made" line below it, so the pattern passes over both.
  std::istringstream in(out.substr(at));
  // The name ends at the first equals sign, so a value may contain more of them or be empty. "
  // cleanup.policy=compact" gives "cleanup.policy" -> "compact".
  const std::regex line("    ([^=]+)=(.*)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) got[m[1].str()] = m[2].str();
  }
  return got;
}

// The topic ID the agent's Metadata answer gives, Base64 as the tool prints it.
std::string MetadataTopicID(const Cluster& cluster, const std::string& topic) {
  KafkaConn conn(cluster.KafkaPort());
  kafkaproto::MetadataRequest req;
  // Metadata answers carry topic IDs from version 10 on, so an older request version would leave
  // nothing to compare.
  req.SetVersion(12);
  kafkaproto::MetadataRequest::MetadataRequestTopic t;
  t.Name = topic;
  req.Topics = std::vector<kafkaproto::MetadataRequest::MetadataRequestTopic>{t};
  auto resp = conn.Call<kafkaproto::MetadataResponse>(req);
  if (!resp || resp->Topics.size() != 1) return "";
  const auto& id = resp->Topics[0].TopicId;
  // A Kafka topic ID is 16 bytes. Base64 turns those into 22 characters and two padding signs,
  // which is the shape the create-topic check's pattern asks for.
  return absl::Base64Escape(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
}

// Runs most sub-commands against one agent and compares them with what kcat and kafkajs report.
// The steps build on each other: topics made or filled early ("made", "recs", "lines") are read
// further down. "never-made" stands for a missing topic throughout, so no step may produce to it,
// since producing creates a topic.
TEST(KcmdE2ETest, TopicsBrokersAndRecordsAgreeWithKcat) {
  ASSERT_TRUE(HaveCommand("kcat")) << "kcat is missing: scripts/setup installs it";
  Cluster cluster("kcmd");
  cluster.StartAgent(0);
  // A fatal assertion inside a helper returns from that helper alone. This check ends the test as
  // well, so the commands below do not run against an agent that failed to start.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  KcmdRun created = Kcmd(cluster,
                         "create-topic -topic made -partition-count 3 "
                         "-topic-cleanup-policy compact");
  ASSERT_EQ(created.status, 0) << created.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.out, m,
                                std::regex("created topic \"made\" successfully, topic ID: "
                                           "([A-Za-z0-9+/]{22}==)\n")))
      << created.out;
  // The pattern above proves the form of the printed ID; this compares its value with the one the
  // agent gives over the protocol, without going through the tool.
  EXPECT_EQ(m[1].str(), MetadataTopicID(cluster, "made"));

  KcmdRun again = Kcmd(cluster, "create-topic -topic made");
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find("failed to create topic, err: "), std::string::npos) << again.out;

  // Records are separated by two commas, so 'a,,b,,,,c' splits into a, b, an empty value and c.
  // The four commas in a row are two separators with nothing between them, which is why offset 2
  // holds an empty string.
  KcmdRun produced = Kcmd(cluster, "produce -topic recs -records 'a,,b,,,,c'");
  ASSERT_EQ(produced.status, 0) << produced.out;
  EXPECT_NE(produced.out.find("result: partition:0 offset:0 value:\"a\" \n"
                              "result: partition:0 offset:1 value:\"b\" \n"
                              "result: partition:0 offset:2 value:\"\" \n"
                              "result: partition:0 offset:3 value:\"c\" \n"),
            std::string::npos)
      << produced.out;
  std::vector<json::object> recs = KcatRecords(cluster, "recs");
  ASSERT_EQ(recs.size(), 4u);
  const char* values[] = {"a", "b", "", "c"};
  for (size_t i = 0; i < recs.size(); ++i) {
    // The arguments give no key, yet each record is expected under the key "hello": the command
    // supplies it.
    EXPECT_EQ(recs[i].at("key"), "hello") << i;
    EXPECT_EQ(recs[i].at("payload"), values[i]) << i;
  }

  // The console producer stops at the first empty line; a too long line ends it with an error.
  KcmdRun console = Kcmd(cluster, "console-producer -topic lines", "one\ntwo\r\n\nthree\n");
  // Two records are expected from this input. "two" arrives without its carriage return, and
  // "three" is not sent because the empty line before it ends the input. The command still counts
  // as successful.
  ASSERT_EQ(console.status, 0) << console.out;
  EXPECT_NE(console.out.find("Every line you type will be produced as a record to topic: lines"),
            std::string::npos);
  std::vector<json::object> lines = KcatRecords(cluster, "lines");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("payload"), "one");
  EXPECT_EQ(lines[1].at("payload"), "two");
  KcmdRun too_long = Kcmd(cluster, "console-producer -topic lines", std::string(70000, 'x') + "\n");
  EXPECT_EQ(too_long.status, 1);
  EXPECT_NE(too_long.out.find("scanner error: "), std::string::npos);

  // Brokers and topics equal kcat's view.
  json::object md = KcatMetadata(cluster);
  KcmdRun brokers = Kcmd(cluster, "broker-metadata");
  ASSERT_EQ(brokers.status, 0) << brokers.out;
  EXPECT_NE(brokers.out.find("Broker Details\n---------------\n"), std::string::npos);
  for (const auto& b : md.at("brokers").as_array()) {
    std::string want = "  " + std::string(b.at("name").as_string()) +
                       " (NodeID: " + std::to_string(b.at("id").as_int64()) + ") [";
    EXPECT_NE(brokers.out.find(want), std::string::npos) << want << "\n" << brokers.out;
  }
  KcmdRun topics = Kcmd(cluster, "list-topics");
  ASSERT_EQ(topics.status, 0) << topics.out;
  std::vector<std::string> want_lines;
  for (const auto& t : md.at("topics").as_array()) {
    want_lines.push_back("  " + std::string(t.at("topic").as_string()) + ": " +
                         std::to_string(t.at("partitions").as_array().size()) + " partition(s)\n");
  }
  // The tool's topic lines are expected in name order, as one unbroken block under the heading.
  // Whole lines are sorted here, which gives the order by name as long as no topic's name is the
  // beginning of another's.
  std::sort(want_lines.begin(), want_lines.end());
  std::string want = "Topic Details\n---------------\n";
  for (const auto& l : want_lines) want += l;
  EXPECT_NE(topics.out.find(want), std::string::npos) << want << "\n" << topics.out;
  // Looks at kcat's side, not the tool's: it makes sure the expected text really holds the topic
  // created above, so the comparison before it was not between two empty lists.
  EXPECT_NE(want.find("  made: 3 partition(s)\n"), std::string::npos) << want;

  // Configurations, API versions and groups.
  KcmdRun configs = Kcmd(cluster, "describe-topic-configs -topic made");
  ASSERT_EQ(configs.status, 0) << configs.out;
  EXPECT_NE(configs.out.find("Topics\n-------\nName=made\n"), std::string::npos) << configs.out;
  EXPECT_NE(configs.out.find("    cleanup.policy=compact\n"), std::string::npos) << configs.out;
  std::map<std::string, std::string> js_configs = KafkajsTopicConfigs(cluster, "made");
  // Checked before the whole maps are compared, because both parsers return an empty map on
  // failure and two empty maps would be equal.
  EXPECT_EQ(js_configs["cleanup.policy"], "compact");
  EXPECT_EQ(KcmdTopicConfigs(configs.out), js_configs) << configs.out;
  KcmdRun no_configs = Kcmd(cluster, "describe-topic-configs -topic never-made");
  EXPECT_EQ(no_configs.status, 1) << no_configs.out;
  EXPECT_NE(no_configs.out.find("error describing topic configs: "), std::string::npos);

  // Brokers have no configurations of their own here: describing lists none, and altering one
  // is refused per resource, which the command reports as its failure.
  KcmdRun broker_configs = Kcmd(cluster, "describe-broker-configs");
  EXPECT_EQ(broker_configs.status, 0) << broker_configs.out;
  // The `$` ties the heading to the end of the output: a configuration line printed after it would
  // break the match.
  EXPECT_TRUE(std::regex_search(broker_configs.out, std::regex("\nBrokers\n-------\n$")))
      << broker_configs.out;
  KcmdRun broker_alter =
      Kcmd(cluster, "alter-broker-config -config-name log.retention.ms -config-value 1");
  EXPECT_EQ(broker_alter.status, 1) << broker_alter.out;
  EXPECT_NE(broker_alter.out.find("failed to alter broker configuration: "), std::string::npos)
      << broker_alter.out;
  // The failure must not come together with a success message, so the absence of that text is
  // checked too.
  EXPECT_EQ(broker_alter.out.find("successfully set broker config"), std::string::npos)
      << broker_alter.out;

  KcmdRun versions = Kcmd(cluster, "api-versions");
  ASSERT_EQ(versions.status, 0) << versions.out;
  for (const auto& b : md.at("brokers").as_array()) {
    std::string want = "    Broker: " + std::to_string(b.at("id").as_int64()) + "\n";
    EXPECT_NE(versions.out.find(want), std::string::npos) << versions.out;
  }
  // Each API is printed as a name and its lowest and highest version. Metadata has to start at 0,
  // while for Produce the lowest version is left open.
  EXPECT_TRUE(std::regex_search(versions.out, std::regex("\n        Metadata \\[0:[0-9]+\\]\n")))
      << versions.out;
  EXPECT_TRUE(
      std::regex_search(versions.out, std::regex("\n        Produce \\[[0-9]+:[0-9]+\\]\n")))
      << versions.out;

  KcmdRun dirs = Kcmd(cluster, "describe-log-dirs");
  EXPECT_EQ(dirs.status, 0) << dirs.out;
  EXPECT_NE(dirs.out.find("DescribeAllLogDirs\n-------\n"), std::string::npos) << dirs.out;
  for (const auto& b : md.at("brokers").as_array()) {
    std::string want = "  broker:" + std::to_string(b.at("id").as_int64()) + "\n";
    EXPECT_NE(dirs.out.find(want), std::string::npos) << dirs.out;
  }

  KcmdRun groups = Kcmd(cluster, "list-groups");
  EXPECT_EQ(groups.status, 0) << groups.out;
  EXPECT_NE(groups.out.find("Groups\n-------\n"), std::string::npos) << groups.out;
  // Describing a group nobody has used is not an error: it is reported in the state Dead and the
  // command ends with 0.
  KcmdRun described = Kcmd(cluster, "describe-groups -group nobody");
  EXPECT_EQ(described.status, 0) << described.out;
  EXPECT_NE(described.out.find("Groups\n-------\n    nobody::Dead\n"), std::string::npos)
      << described.out;

  // Offsets: committed ones read back, rejected ones fail; listed ones equal kcat's.
  KcmdRun committed = Kcmd(cluster, "commit-offsets -group g1 -topic recs -offset 3");
  EXPECT_EQ(committed.status, 0) << committed.out;
  KcmdRun fetched = Kcmd(cluster, "fetch-offsets -group g1");
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  EXPECT_NE(fetched.out.find("Offsets\n-------\n    recs/0:3\n"), std::string::npos) << fetched.out;
  KcmdRun rejected =
      Kcmd(cluster, "commit-offsets -group g1 -topic never-made -partition 4 -offset 1");
  EXPECT_EQ(rejected.status, 1) << rejected.out;
  EXPECT_NE(rejected.out.find("error commiting partition: 4 for topic: never-made, err: "),
            std::string::npos)
      << rejected.out;
  // In Kafka's ListOffsets, -1 asks for the end of the partition and -2 for its start, while a
  // value from 0 up is a time in milliseconds. Time 1 lies before any record written here, so it
  // leads to the first one. The expected number is read from kcat's answer, not written down.
  for (const std::string ts : {"-1", "-2", "1"}) {
    KcmdRun listed = Kcmd(cluster, "list-offsets -topic recs -timestamp " + ts);
    EXPECT_EQ(listed.status, 0) << listed.out;
    std::string kcat = Shell("timeout 60 kcat -Q -b " + cluster.Broker() + " -t recs:0:" + ts);
    std::smatch km;
    ASSERT_TRUE(std::regex_search(kcat, km, std::regex("recs \\[0\\] offset (-?[0-9]+)"))) << kcat;
    EXPECT_NE(listed.out.find("Offsets\n-------\n partition:0 offset:" + km[1].str() + "\n"),
              std::string::npos)
        << ts << ": " << listed.out << kcat;
  }
  // Without -timestamp: the end of each partition, 0 for an empty one.
  ASSERT_EQ(Kcmd(cluster, "create-topic -topic empty -partition-count 2").status, 0);
  KcmdRun latest = Kcmd(cluster, "list-offsets -topic recs");
  EXPECT_NE(latest.out.find("Offsets\n-------\n partition:0 offset:4\n"), std::string::npos)
      << latest.out;
  KcmdRun empty = Kcmd(cluster, "list-offsets -topic empty");
  EXPECT_EQ(empty.status, 0) << empty.out;
  EXPECT_NE(empty.out.find(" partition:0 offset:0\n"), std::string::npos) << empty.out;
  EXPECT_NE(empty.out.find(" partition:1 offset:0\n"), std::string::npos) << empty.out;
  KcmdRun list_missing = Kcmd(cluster, "list-offsets -topic never-made -timestamp -1");
  EXPECT_EQ(list_missing.status, 1) << list_missing.out;
  EXPECT_NE(list_missing.out.find("error listing offsets after milli: "), std::string::npos)
      << list_missing.out;
  // A time the broker refuses fails its partition: the line carries the error, not an offset.
  KcmdRun list_refused = Kcmd(cluster, "list-offsets -topic recs -timestamp -7");
  EXPECT_EQ(list_refused.status, 1) << list_refused.out;
  // The error line must be the last thing printed. The check after it looks for "offset:"
  // anywhere, so a number printed beside the error would also fail.
  EXPECT_TRUE(std::regex_search(
      list_refused.out,
      std::regex("Offsets\n-------\n partition:0 error:INVALID_REQUEST: [^\n]+\n$")))
      << list_refused.out;
  EXPECT_EQ(list_refused.out.find("offset:"), std::string::npos) << list_refused.out;

  // Altered configurations show when described; an unknown name fails with the resource.
  KcmdRun altered =
      Kcmd(cluster, "alter-topic-config -topic made -config-name retention.ms -config-value 1234");
  EXPECT_EQ(altered.status, 0) << altered.out;
  EXPECT_NE(altered.out.find("successfully set topic(made) config retention.ms=1234\n"),
            std::string::npos);
  // Both views are fetched again, since the maps from before the change are stale. Comparing the
  // full maps, and not just retention.ms, also shows that the tool and kafkajs agree on the
  // settings that were not touched.
  configs = Kcmd(cluster, "describe-topic-configs -topic made");
  EXPECT_NE(configs.out.find("    retention.ms=1234\n"), std::string::npos) << configs.out;
  js_configs = KafkajsTopicConfigs(cluster, "made");
  EXPECT_EQ(js_configs["retention.ms"], "1234");
  EXPECT_EQ(KcmdTopicConfigs(configs.out), js_configs) << configs.out;
  KcmdRun unknown_config =
      Kcmd(cluster, "alter-topic-config -topic made -config-name bogus.name -config-value 1");
  EXPECT_EQ(unknown_config.status, 1) << unknown_config.out;
  EXPECT_NE(unknown_config.out.find("failed to alter topic configuration: resource:made, error:"),
            std::string::npos)
      << unknown_config.out;

  KcmdRun diagnosed = Kcmd(cluster, "diagnose-connection");
  EXPECT_EQ(diagnosed.status, 0) << diagnosed.out;
  // The loose stretches around the mark leave room for colour codes. The four spaces directly
  // before ACCESSIBLE matter: a word such as INACCESSIBLE would not match.
  EXPECT_TRUE(std::regex_search(
      diagnosed.out, std::regex("Broker Details\n---------------\n  [^\n]+ \\(NodeID: -?[0-9]+\\) "
                                "\\[[^\n]*\\]\n[^\n]*    ACCESSIBLE ✅[^\n]*\n")))
      << diagnosed.out;
  EXPECT_TRUE(std::regex_search(diagnosed.out,
                                std::regex("\nGroupCoordinator: [^\n]+ \\(NodeID: -?[0-9]+\\)\n"
                                           "[^\n]*    ACCESSIBLE ✅")))
      << diagnosed.out;

  // Deleting reads the per-topic result: a missing topic fails.
  KcmdRun deleted = Kcmd(cluster, "delete-topic -topic lines");
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_NE(deleted.out.find("deleted topic lines successfully\n"), std::string::npos);
  KcmdRun missing = Kcmd(cluster, "delete-topic -topic never-made");
  EXPECT_EQ(missing.status, 1) << missing.out;
  EXPECT_NE(missing.out.find("failed to delete topic, err: "), std::string::npos);
}

// The command names `kcmd -h` lists under "Available sub-commands:".
std::vector<std::string> ListedCommands() {
  std::string help = Shell("timeout 60 " + Quoted(VT_BINARY) + " kcmd -h 2>&1");
  std::vector<std::string> names;
  const size_t at = help.find("Available sub-commands:\n");
  if (at == std::string::npos) return names;
  std::istringstream in(help.substr(at));
  std::string line;
  // The scanned text starts at the heading itself, so that line is read and dropped first. The
  // loop then takes lines while they are indented by four spaces; the first other line, blank or
  // not, ends the list.
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind("    ", 0) == 0) names.push_back(line.substr(4));
  return names;
}

// A socket that accepts connections (the kernel's backlog does) and never answers.
class SilentPort {
 public:
  // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname then
  // tells which. Nothing here accepts, so connections stay in the queue and the backlog of 64
  // limits how many the test can make. A failure cannot be asserted in a constructor, so it leaves
  // port() at 0 for the test to check.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() {
    // The descriptor is -1 when socket() itself failed. When a later step failed it is open
    // although the port is 0, and it still has to be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every command the help lists ends: with good input it succeeds; with a topic that does not
// exist, against a closed port and against a port that accepts and never answers it fails
// within its -timeout, with status 1 and a message naming the cause on standard error.
TEST(KcmdE2ETest, EveryCommandEndsAndNamesWhyItFailed) {
  Cluster cluster("kcmd-ends");
  cluster.StartAgent(0);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // What the rows below rely on: "tbl" needs a partition 1 because one row commits an offset
  // there, it needs records for fetch to print, and the commit makes the group "tg" known before
  // it is described.
  ASSERT_EQ(Kcmd(cluster, "create-topic -topic tbl -partition-count 2").status, 0);
  ASSERT_EQ(Kcmd(cluster, "produce -topic tbl -records 'a,,b'").status, 0);
  ASSERT_EQ(Kcmd(cluster, "commit-offsets -group tg -topic tbl -offset 1").status, 0);

  const std::string unknown = "nowhere-topic";
  const std::string does_not_exist = "(does not exist|UNKNOWN_TOPIC_OR_PARTITION)";
  // What to run for one sub-command. Rows that give three values leave `asked` empty. `why` is not
  // read by the code; it tells a reader why a case is absent.
  struct Row {
    std::string good;     // arguments that succeed; empty: see `why`
    std::string missing;  // the same with a topic that does not exist; empty: takes no topic
    std::string why;      // why a case is left out
    std::string asked;    // the arguments for the ports' cases when neither of the above is set
  };
  // Keyed by command name so that the help's list can be checked against it: a new sub-command
  // needs a row here or the test fails. The map's order plays no part in the runs, which follow
  // the help. create-topic has to come before delete-topic there, because the second removes the
  // "made-here" that the first makes.
  const std::map<std::string, Row> rows = {
      {"api-versions", {"api-versions", "", ""}},
      {"broker-metadata", {"broker-metadata", "", ""}},
      {"list-topics", {"list-topics", "", ""}},
      {"create-topic", {"create-topic -topic made-here", "", "a new name is the good case"}},
      {"delete-topic", {"delete-topic -topic made-here", "delete-topic -topic " + unknown, ""}},
      {"describe-broker-configs", {"describe-broker-configs", "", ""}},
      {"describe-topic-configs",
       {"describe-topic-configs -topic tbl", "describe-topic-configs -topic " + unknown, ""}},
      {"alter-broker-config",
       {"", "", "brokers have no settings of their own: every alteration is refused",
        "alter-broker-config -config-name log.retention.ms -config-value 1"}},
      {"alter-topic-config",
       {"alter-topic-config -topic tbl -config-name retention.ms -config-value 5000",
        "alter-topic-config -topic " + unknown + " -config-name retention.ms -config-value 5", ""}},
      {"list-groups", {"list-groups", "", ""}},
      {"describe-groups", {"describe-groups -group tg", "", ""}},
      {"fetch-offsets", {"fetch-offsets -group tg", "", ""}},
      {"commit-offsets",
       {"commit-offsets -group tg -topic tbl -partition 1 -offset 1",
        "commit-offsets -group tg -topic " + unknown + " -offset 1", ""}},
      {"list-offsets", {"list-offsets -topic tbl", "list-offsets -topic " + unknown, ""}},
      {"describe-log-dirs", {"describe-log-dirs", "", ""}},
      {"produce", {"produce -topic tbl -records c", "", "an unknown topic is created"}},
      {"console-producer",
       {"console-producer -topic tbl", "", "an unknown topic is created; reads standard input"}},
      {"fetch", {"fetch -topic tbl -partition 0", "fetch -topic " + unknown, ""}},
      {"console-consumer",
       {"", "console-consumer -topic " + unknown,
        "runs until a signal (FetchAndConsoleConsumerReadRecords)"}},
      {"diagnose-connection", {"diagnose-connection", "", ""}},
      {"delete-all-topics-unsafe",
       {"", "", "waits 30 s before deleting (DeleteAllTopicsInterruptedDeletesNothing)"}},
      {"update", {"", "", "never connects (UpdateNeitherConnectsNorStartsAProgram)"}},
  };
  const std::vector<std::string> listed = ListedCommands();
  ASSERT_FALSE(listed.empty());
  for (const auto& name : listed) EXPECT_EQ(rows.count(name), 1u) << name << " has no row";

  const int closed = FreeLoopbackPort();
  ASSERT_GT(closed, 0);
  SilentPort silent;
  ASSERT_GT(silent.port(), 0);
  // Far below the 60 seconds of Kcmd's own wrapper, so a command that honours its limit ends by
  // itself and the two kinds of ending can be told apart by status.
  const std::string limit = " -timeout 3s";
  // `cause` is a regular expression searched for anywhere in the merged output, so literal dots in
  // an address have to be escaped by the caller.
  auto ended_failing = [&](const KcmdRun& r, const std::string& cause) {
    EXPECT_EQ(r.status, 1) << r.out;  // 124 would be the wrapper's kill: it did not end
    EXPECT_TRUE(std::regex_search(r.out, std::regex(cause))) << cause << "\n" << r.out;
  };
  for (const auto& name : listed) {
    SCOPED_TRACE(name);
    auto it = rows.find(name);
    // A command without a row was already reported above; going on lets the remaining ones still
    // be tested.
    if (it == rows.end()) continue;
    const Row& row = it->second;
    if (!row.good.empty()) {
      // console-producer reads until an empty line, so it gets one record and then the blank line
      // that ends it.
      KcmdRun good = Kcmd(cluster, row.good + limit, name == "console-producer" ? "line\n\n" : "");
      EXPECT_EQ(good.status, 0) << good.out;
    }
    if (!row.missing.empty()) ended_failing(Kcmd(cluster, row.missing + limit), does_not_exist);
    // This command makes no connection, so the two port cases below could not fail in the way they
    // check for.
    if (name == "update") continue;
    // The command's arguments, good or not, at a port nobody listens on and at one that never
    // answers.
    const std::string args = !row.good.empty()      ? row.good
                             : !row.missing.empty() ? row.missing
                             : !row.asked.empty()   ? row.asked
                                                    : name;
    const std::string input = name == "console-producer" ? "line\n\n" : "";
    // The flag wins over the BOOTSTRAP_PORT that Kcmd sets, as the expected address shows. The
    // address and the refusal must stand on the same line.
    ended_failing(Kcmd(cluster, args + limit + " -bootstrap-port " + std::to_string(closed), input),
                  "127\\.0\\.0\\.1:" + std::to_string(closed) + "[^\n]*[Rr]efused");
    ended_failing(
        Kcmd(cluster, args + limit + " -bootstrap-port " + std::to_string(silent.port()), input),
        "no answer from 127\\.0\\.0\\.1:" + std::to_string(silent.port()) + " within 3s");
  }

  // From the end, fetch returns what arrived by its deadline: nothing here, and that is no error.
  KcmdRun at_end = Kcmd(cluster, "fetch -topic tbl -offset -1 -timeout 2s");
  EXPECT_EQ(at_end.status, 0) << at_end.out;
  EXPECT_NE(at_end.out.find("consuming topic:\"tbl\" partition:0 offset:-1\n"), std::string::npos)
      << at_end.out;
  EXPECT_NE(at_end.out.find("no record from offset -1 within 2s (-timeout)"), std::string::npos)
      << at_end.out;
  EXPECT_EQ(at_end.out.find("result:"), std::string::npos) << at_end.out;

  // Failures go to standard error, without colour codes when it is not a terminal.
  int st = -1;
  // Built by hand because Kcmd merges the two streams, and these checks are about which one a
  // message goes to.
  const std::string cmd = "BOOTSTRAP_HOST=127.0.0.1 timeout 60 " + Quoted(VT_BINARY) +
                          " kcmd list-topics -bootstrap-port " + std::to_string(closed);
  const std::string out = Shell(cmd + " 2>/dev/null", &st);
  EXPECT_EQ(out.find("failed to list topic"), std::string::npos) << out;
  // The order of the redirections matters: standard error is first sent to where standard output
  // goes, then standard output is thrown away. The other way round both would be lost.
  const std::string err = Shell(cmd + " 2>&1 >/dev/null", &st);
  // Searching backwards from position 0 can only match at the very start, so this asserts that the
  // message is the first thing on standard error.
  EXPECT_EQ(err.rfind("failed to list topic, err: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

// fetch prints one poll from an exact (or clamped) offset; console-consumer prints only what is
// written after it started and ends with status 0 on SIGINT.
// `fetch` prints one poll: a partition holding more than one fetch takes (1 MiB a partition)
// is printed from its start, in order, but not whole.
TEST(KcmdE2ETest, FetchPrintsOnePollOnly) {
  ASSERT_TRUE(HaveCommand("kcat")) << "kcat is missing: scripts/setup installs it";
  Cluster cluster("kcmd-one-poll");
  cluster.StartAgent(0);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // At 1000 bytes a value this makes 4,000,000 bytes, nearly four times the 1 MiB that one fetch
  // takes from a partition. Fewer or smaller records could fit into one poll and defeat the last
  // check.
  constexpr int kRecords = 4000;
  const fs::path lines = cluster.Dir() / "big.txt";
  {
    // The stream lives in its own block so that it is flushed and closed before kcat reads the
    // file. Each line becomes one record.
    std::ofstream f(lines);
    for (int i = 0; i < kRecords; ++i)
      f << std::string(1000, static_cast<char>('a' + i % 26)) << "\n";
  }
  int st = -1;
  const std::string produced = Shell(
      "timeout 60 kcat -P -b " + cluster.Broker() + " -t big -p 0 -l " + lines.string() + " 2>&1",
      &st);
  ASSERT_EQ(st, 0) << produced;
  const std::string counted =
      Shell("timeout 60 kcat -C -b " + cluster.Broker() + " -t big -p 0 -e -q -f '%o\n' | wc -l");
  // Proves that all records are in the partition, so a short fetch below can only come from the
  // limit of one poll.
  ASSERT_EQ(std::stoi(counted), kRecords);

  KcmdRun fetched = Kcmd(cluster, "fetch -topic big -partition 0 -offset 0");
  ASSERT_EQ(fetched.status, 0) << fetched.out.substr(0, 2000);
  // Stops at "key:", so the long values stay out of the match. The pattern is a named object
  // because the iterator keeps a pointer to it while it runs.
  const std::regex result("result: partition:0 offset:([0-9]+) key:");
  int64_t next = 0;
  for (auto it = std::sregex_iterator(fetched.out.begin(), fetched.out.end(), result);
       it != std::sregex_iterator(); ++it) {
    // The offsets must run 0, 1, 2 and so on without a gap, which covers both the starting point
    // and the order.
    ASSERT_EQ(std::stoll((*it)[1].str()), next);
    ++next;
  }
  // With no result line at all the loop would pass without checking anything; this rules that out.
  EXPECT_GT(next, 0);
  EXPECT_LT(next, kRecords) << "one poll printed the whole partition";
}

TEST(KcmdE2ETest, FetchAndConsoleConsumerReadRecords) {
  ASSERT_TRUE(HaveCommand("kcat")) << "kcat is missing: scripts/setup installs it";
  Cluster cluster("kcmd-consume");
  cluster.StartAgent(0);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(Kcmd(cluster, "produce -topic recs -records 'a,,b,,,,c'").status, 0);

  struct Case {
    std::string offset;
    std::string from;  // the first value printed
  } cases[] = {{"-5", "a"}, {"-2", "a"}, {"0", "a"}, {"2", "\"\""}, {"3", "c"}};
  // The records are a, b, an empty value and c at offsets 0 to 3. Offsets -5 and -2 both have to
  // start at the first one, while 2 and 3 start exactly there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    KcmdRun fetched = Kcmd(cluster, "fetch -topic recs -partition 0 -offset " + c.offset);
    ASSERT_EQ(fetched.status, 0) << fetched.out;
    // The heading repeats the offset as it was given, so for -5 it says -5 and not the position
    // reading really began at.
    EXPECT_NE(fetched.out.find("consuming topic:\"recs\" partition:0 offset:" + c.offset + "\n"),
              std::string::npos)
        << fetched.out;
    std::smatch m;
    // A search returns the leftmost match, so this is the first record printed, which is the one
    // that shows where reading began.
    ASSERT_TRUE(std::regex_search(
        fetched.out, m,
        std::regex("result: partition:0 offset:([0-9]+) key:\"hello\" value:(\"[^\"]*\")\n")))
        << fetched.out;
    // The tool prints values in quotes. A plain expected value gets them added here, while the one
    // for the empty record is already written as the two quotes.
    EXPECT_EQ(m[2].str(), c.from == "\"\"" ? c.from : "\"" + c.from + "\"") << fetched.out;
  }
  KcmdRun all = Kcmd(cluster, "fetch -topic recs -partition 0 -offset 0");
  EXPECT_NE(all.out.find("result: partition:0 offset:0 key:\"hello\" value:\"a\"\n"),
            std::string::npos)
      << all.out;

  // The console consumer starts at the end: "old" is never printed.
  const std::string broker = cluster.Broker();
  const std::string port = broker.substr(broker.rfind(':') + 1);
  // Writes one record before the consumer starts. It also creates the topic, so there is something
  // to consume from.
  Shell("echo old | timeout 30 kcat -P -b " + broker + " -t live 2>&1");
  const fs::path out = cluster.Dir() / "console-consumer.out";
  // Started directly, without the shell and `timeout` that Kcmd puts around the tool, so that the
  // signal sent further down goes to the tool itself.
  Child consumer({VT_BINARY, "kcmd", "console-consumer", "-topic", "live", "-bootstrap-host",
                  "127.0.0.1", "-bootstrap-port", port},
                 {}, out);
  ASSERT_TRUE(consumer.Started());
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(out).find("will be printed below") != std::string::npos; },
                std::chrono::milliseconds(30000)))
      << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("BOOTSTRAP_HOST=127.0.0.1 BOOTSTRAP_PORT=" + port +
                               " vellumtide kcmd console-producer -topic live"),
            std::string::npos)
      << ReadFile(out);
  // The consumer's start position is taken once it has loaded its offsets: keep writing until
  // one record shows, then check that the first written never does.
  int sent = 0;
  bool seen = false;
  // A record written before the start position is taken is skipped: if that happens between new0
  // and new1, new1 is the first to show. Each round writes one record and waits up to a second,
  // and 60 rounds bound the loop.
  for (int i = 0; i < 60 && !seen; ++i) {
    Shell("echo new" + std::to_string(sent++) + " | timeout 30 kcat -P -b " + broker +
          " -t live 2>&1");
    seen = WaitUntil([&] { return ReadFile(out).find("[live::0] new") != std::string::npos; },
                     std::chrono::milliseconds(1000));
  }
  ASSERT_TRUE(seen) << ReadFile(out);
  int status = -1;
  ASSERT_TRUE(consumer.Stop(SIGINT, std::chrono::milliseconds(30000), &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(out);
  // Checked after the consumer has ended, when its output can no longer grow.
  EXPECT_EQ(ReadFile(out).find("[live::0] old"), std::string::npos) << ReadFile(out);
}

// A kafkajs consumer group as the tool sees it: listed and described Stable while its member
// heartbeats, with the committed offsets kafkajs fetches; an offset the tool commits once the
// member has left is the one kafkajs then reads.
TEST(KcmdE2ETest, GroupsAndOffsetsAgreeWithKafkajs) {
  const fs::path peers = PeersDir();
  ASSERT_FALSE(peers.empty()) << "kafkajs or node is missing (tests/peers)";
  Cluster cluster("kcmd-groups");
  cluster.StartAgent(0);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(Kcmd(cluster, "create-topic -topic gt -partition-count 2").status, 0);

  const fs::path out = cluster.Dir() / "kcmd_group.out";
  // The path comes from shell output that ends in a newline, so it is trimmed before it is used as
  // a program name.
  Child member({Trimmed(Shell("command -v node")),
                (fs::path(VT_SOURCE_DIR) / "tests/e2e/kafkajs/kcmd_group.js").string(), "kgrp",
                "gt", "2", "3"},
               {"BROKER=" + cluster.Broker(), "NODE_PATH=" + (peers / "node_modules").string()},
               out);
  ASSERT_TRUE(member.Started());
  // From this event on, the checks expect a settled group that owns both partitions and has
  // committed offset 3 on each. Asking sooner could catch the group while it is still forming.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(out).find("{\"event\":\"ready\"}") != std::string::npos; },
                std::chrono::milliseconds(120000)))
      << ReadFile(out);

  KcmdRun listed = Kcmd(cluster, "list-groups");
  EXPECT_EQ(listed.status, 0) << listed.out;
  // Other groups may be listed before this one, which the repeated part allows for. In the
  // describe check below, the group has to follow the heading directly.
  EXPECT_TRUE(std::regex_search(listed.out, std::regex("\nGroups\n-------\n(    [^\n]+\n)*"
                                                       "    kgrp::Stable\n")))
      << listed.out;
  // The one member holds both partitions.
  KcmdRun described = Kcmd(cluster, "describe-groups -group kgrp");
  EXPECT_EQ(described.status, 0) << described.out;
  EXPECT_TRUE(
      std::regex_search(described.out, std::regex("\nGroups\n-------\n    kgrp::Stable\n"
                                                  "        member:\\S+ client-id:\\S+ host:\\S+ "
                                                  "gt:\\[0 1\\]\n")))
      << described.out;

  KcmdRun fetched = Kcmd(cluster, "fetch-offsets -group kgrp");
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  // Both readers are held against the same fixed offsets, so they cannot pass by agreeing on a
  // wrong or empty answer.
  const std::map<std::string, int64_t> want = {{"gt/0", 3}, {"gt/1", 3}};
  EXPECT_EQ(KafkajsCommitted(cluster, "kgrp", "gt"), want);
  EXPECT_EQ(KcmdCommitted(fetched.out), want) << fetched.out;

  int status = -1;
  // The member has to be gone before the commit below: while a Kafka group has live members, a
  // commit from outside it is refused. Exit status 0 and the "left" event show that it ended in an
  // orderly way rather than being killed.
  ASSERT_TRUE(member.Stop(SIGTERM, std::chrono::milliseconds(60000), &status)) << ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("{\"event\":\"left\"}"), std::string::npos) << ReadFile(out);

  // Moves partition 1 back from 3 to 1, so a commit may lower an offset. Partition 0 must keep its
  // 3.
  KcmdRun committed = Kcmd(cluster, "commit-offsets -group kgrp -topic gt -partition 1 -offset 1");
  EXPECT_EQ(committed.status, 0) << committed.out;
  const std::map<std::string, int64_t> moved = {{"gt/0", 3}, {"gt/1", 1}};
  EXPECT_EQ(KafkajsCommitted(cluster, "kgrp", "gt"), moved);
  EXPECT_EQ(KcmdCommitted(Kcmd(cluster, "fetch-offsets -group kgrp").out), moved);
  // A group without members that still holds offsets is Empty, unlike the unknown group in the
  // first test, which is Dead.
  KcmdRun empty = Kcmd(cluster, "describe-groups -group kgrp");
  EXPECT_NE(empty.out.find("\nGroups\n-------\n    kgrp::Empty\n"), std::string::npos) << empty.out;
}

// diagnose-connection with two attempts: a closed bootstrap port fails after both attempts; an
// agent that advertises a port nobody listens on passes the bootstrap step and fails its probe
// with the long message, before any coordinator lookup.
TEST(KcmdE2ETest, DiagnoseConnectionNamesTheStepThatFailed) {
  Cluster cluster("kcmd-diagnose");
  const int dead = FreeLoopbackPort();
  ASSERT_GT(dead, 0);
  AgentOptions opts;
  // Changes what the agent advertises, not where it listens. Kcmd still reaches it through the
  // real port, and the broker address in its Metadata answer leads to `dead`.
  opts.env = {"VELLUMTIDE_DISCOVERY_KAFKA_PORT_OVERRIDE=" + std::to_string(dead)};
  cluster.StartAgent(0, opts);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const int closed = FreeLoopbackPort();
  ASSERT_GT(closed, 0);

  KcmdRun at_closed = Kcmd(cluster,
                           "diagnose-connection -diagnose-retry-attempts 2 "
                           "-bootstrap-port " +
                               std::to_string(closed));
  EXPECT_EQ(at_closed.status, 1) << at_closed.out;
  // The optional group admits the red colour code, and [\s\S]+ is used because a dot does not
  // match a newline and the error text may span lines.
  EXPECT_TRUE(std::regex_search(
      at_closed.out,
      std::regex("\nAttempting to fetch Metadata from bootstrap broker, attempt number: 1\n"
                 "(\x1b\\[31m)?failed to fetch broker metadata: [\\s\\S]+ after 2 attempts, this "
                 "usually means "
                 "that the provided bootstrap host: 127\\.0\\.0\\.1:" +
                 std::to_string(closed) + " is inaccessible on the current network")))
      << at_closed.out;
  // The "Attempting" line belongs to a retry: of two attempts just one is announced, with the
  // number 1, and the advertised case below, whose first attempt succeeds, prints none.
  EXPECT_EQ(at_closed.out.find("attempt number: 2"), std::string::npos) << at_closed.out;
  EXPECT_EQ(at_closed.out.find("Broker Details"), std::string::npos) << at_closed.out;

  const std::string port = std::to_string(cluster.KafkaPort());
  KcmdRun advertised = Kcmd(cluster, "diagnose-connection -diagnose-retry-attempts 2");
  EXPECT_EQ(advertised.status, 1) << advertised.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      advertised.out, m,
      std::regex("\nBroker Details\n---------------\n  ([^\n:]+):" + std::to_string(dead) +
                 " \\(NodeID: -?[0-9]+\\) \\[[^\n]*\\]\n")))
      << advertised.out;
  const std::string host = m[1].str();
  EXPECT_TRUE(std::regex_search(
      advertised.out,
      std::regex("failed to communicate with Agent returned as part of Kafka Metadata response, "
                 "err: [\\s\\S]+, this usually means that the provided bootstrap host: "
                 "127\\.0\\.0\\.1:" +
                 port +
                 " is accessible on the current network, but the URL that the Agent is "
                 "advertising as its broker host/ip: " +
                 std::regex_replace(host, std::regex("[.]"), "\\.") + ":" + std::to_string(dead) +
                 " is not accessible on this network\\. If this is occurring during local "
                 "development whilst running the Agent in a docker container, consider adding "
                 "the following flag to the docker run command: --env "
                 "\"VELLUMTIDE_PRIVATE_IP_OVERRIDE=127\\.0\\.0\\.1\" which will force the Agent "
                 "to advertise its hostname/IP address as localhost for development purposes\\.")))
      << advertised.out;
  EXPECT_EQ(advertised.out.find("Attempting to fetch"), std::string::npos) << advertised.out;
  // The search has no leading spaces, so any verdict containing this word would fail it: the probe
  // must end in the long message instead.
  EXPECT_EQ(advertised.out.find("ACCESSIBLE"), std::string::npos) << advertised.out;
  EXPECT_EQ(advertised.out.find("GroupCoordinator"), std::string::npos) << advertised.out;
}

// update refuses before doing anything: traced, it opens no connection and starts no program.
// (The leak checker cannot run under a tracer and would end the process with its own status.)
TEST(KcmdE2ETest, UpdateNeitherConnectsNorStartsAProgram) {
  ASSERT_TRUE(HaveCommand("strace")) << "strace is missing: scripts/setup installs it";
  const vt::core::testing::TempDir dir("kcmd_update");
  const fs::path trace = dir / "trace";
  int st = -1;
  // The odd expansion appends to options that are already set: "a=1" becomes "a=1:detect_leaks=0",
  // and with none set just "detect_leaks=0" remains. `timeout` stands outside strace, so its own
  // start is not traced. With -f child processes are followed too, and -o keeps the trace apart
  // from the tool's output.
  std::string out = Shell(
      "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 timeout 60 "
      "strace -f -e trace=connect,execve -o " +
          Quoted(trace.string()) + " " + Quoted(VT_BINARY) + " kcmd update 2>&1",
      &st);
  ASSERT_TRUE(WIFEXITED(st)) << st << out;
  EXPECT_EQ(WEXITSTATUS(st), 1) << out;
  EXPECT_NE(out.find("update failed: "), std::string::npos) << out;
  EXPECT_EQ(out.find("running update"), std::string::npos) << out;
  const std::string traced = ReadFile(trace);
  // An empty trace would let the loop below pass without looking at anything.
  ASSERT_FALSE(traced.empty());
  std::istringstream in(traced);
  int execs = 0;
  for (std::string line; std::getline(in, line);) {
    // Only the tool's own start: no other program, no socket, and no child that ended.
    if (line.find("execve(") != std::string::npos) {
      // strace starts the tool with an execve of its own, so exactly one is expected and it must
      // name the tool.
      ++execs;
      EXPECT_NE(line.find(VT_BINARY), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("connect("), std::string::npos) << line;
    EXPECT_EQ(line.find("SIGCHLD"), std::string::npos) << line;
  }
  EXPECT_EQ(execs, 1) << traced;
}

// A SIGINT during delete-all-topics-unsafe's wait ends it with status 1 and every topic kept.
TEST(KcmdE2ETest, DeleteAllTopicsInterruptedDeletesNothing) {
  ASSERT_TRUE(HaveCommand("kcat")) << "kcat is missing: scripts/setup installs it";
  Cluster cluster("kcmd-delete-all");
  cluster.StartAgent(0);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(Kcmd(cluster, "create-topic -topic keep1").status, 0);
  ASSERT_EQ(Kcmd(cluster, "create-topic -topic keep2 -partition-count 2").status, 0);

  const std::string port = std::to_string(cluster.KafkaPort());
  const fs::path out = cluster.Dir() / "delete-all.out";
  Child tool({VT_BINARY, "kcmd", "delete-all-topics-unsafe", "-bootstrap-host", "127.0.0.1",
              "-bootstrap-port", port},
             {}, out);
  ASSERT_TRUE(tool.Started());
  // The signal must arrive during the wait, so the test holds until the tool says that the wait
  // has begun.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(out).find(
                   "All listed topics will be deleted, waiting 30 seconds before "
                   "continuing...") != std::string::npos;
      },
      std::chrono::milliseconds(30000)))
      << ReadFile(out);
  int status = -1;
  // The limit of 20 seconds is shorter than the tool's 30-second wait, so a tool that sat out its
  // wait before ending would fail here.
  ASSERT_TRUE(tool.Stop(SIGINT, std::chrono::milliseconds(20000), &status)) << ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ReadFile(out);
  const std::string printed = ReadFile(out);
  // keep1 was created without a partition count and is expected with one partition. The listing
  // has to be printed even though nothing is deleted.
  EXPECT_NE(printed.find("  keep1: 1 partition(s)\n  keep2: 2 partition(s)\n"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("failed to delete topics, err: "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("All topics deleted"), std::string::npos) << printed;

  // Asks the agent anew after the tool has ended, so the proof that both topics survived does not
  // rest on what the tool printed.
  json::object md = KcatMetadata(cluster);
  std::set<std::string> names;
  for (const auto& t : md.at("topics").as_array())
    names.insert(std::string(t.at("topic").as_string()));
  EXPECT_EQ(names.count("keep1"), 1u) << json::serialize(md);
  EXPECT_EQ(names.count("keep2"), 1u) << json::serialize(md);
}

}  // namespace
}  // namespace vt::e2e
