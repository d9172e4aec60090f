// What a running agent shows of its settings: the metrics of the produce and fetch paths on its
// HTTP port (per topic when asked for), and log lines that carry the machine's addresses and
// never the same key twice.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json/basic_parser_impl.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

// Finds keys repeated within one JSON object, at any depth.
class DuplicateKeys {
 public:
  // The parser requires these four limits of its handler; the largest size_t means that no length
  // is refused.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // One entry for each repetition, so a key written three times in an object is listed twice.
  std::vector<std::string> repeated;

  // Returning true tells the parser to go on; these handlers never stop it themselves, so an error
  // can only come from the JSON text.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    // Each object gets its own set, so a key may recur at another depth: {"a":{"a":1}} repeats
    // nothing, while {"a":1,"a":2} repeats "a".
    keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    // Back to the enclosing object's keys, which still count for whatever follows the nested
    // object.
    keys_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may hand a key over in pieces, for example around an escape, so the pieces are
    // gathered until on_key brings the last one.
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    // insert() reports false in `second` when the set already holds the key, which is what marks a
    // repetition.
    if (!keys_.back().insert(part_).second) repeated.push_back(part_);
    // Without this the next key would be appended to this one and no repetition would be found.
    part_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
    return true;
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // A stack with the innermost open object at the back. on_key relies on it being non-empty, which
  // holds because keys occur only inside objects.
  std::vector<std::set<std::string>> keys_;
  std::string part_;
};

// The keys written twice in one JSON line, or why the line is not JSON.
std::vector<std::string> RepeatedKeys(const std::string& line) {
  boost::json::basic_parser<DuplicateKeys> p(boost::json::parse_options{});
  boost::system::error_code ec;
  // The false says that no more input follows, so a line cut off in the middle of an object is an
  // error and not a parse left waiting.
  p.write_some(false, line.data(), line.size(), ec);
  // The reason is returned as if it were a repeated key, so a caller that expects an empty list
  // fails on broken JSON too and prints why.
  if (ec) return {"<not JSON: " + ec.message() + ">"};
  return p.handler().repeated;
}

// Keeps the lines that begin with an opening brace, in log order; other output in the log is
// passed over and not reported as bad JSON.
std::vector<std::string> JSONLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '{') out.push_back(line);
  }
  return out;
}

// Whether a line of the exposition starts with `series` and holds `label`.
bool AnyLine(const std::string& metrics, std::string_view series, std::string_view label) {
  // Both conditions must hold on the same line. A `series` ending in "{" matches that exact metric
  // name with labels, while one without it also matches longer names that begin the same way.
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series) && line.find(label) != std::string::npos) return true;
  }
  return false;
}

// Creates the cluster but starts no agent, because each test chooses the agent's environment and
// flags itself.
class AgentSettingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed";
    ASSERT_TRUE(HaveCommand("curl")) << "curl is needed";
    cluster_ = std::make_unique<Cluster>("agent-settings");
    // Catches failures the constructor recorded without throwing; a fatal failure here keeps the
    // test body from running.
    ASSERT_FALSE(HasFailure());
  }
  std::string Metrics() {
    // The proxy exception keeps a proxy set in the environment from taking the loopback request,
    // and the timeout bounds a hanging agent.
    return Shell("timeout 10 curl -s --noproxy '*' http://127.0.0.1:" +
                 std::to_string(cluster_->HttpPort()) + "/metrics");
  }
  // Writes three records and reads them back, so that both the produce and the fetch metrics have
  // something to count. kcat splits "a:1" at the colon into key and value, and the consumer prints
  // them as "a=1", which shows that the key travelled separately.
  void ProduceAndConsume(const std::string& topic) {
    fs::path in = cluster_->Dir() / (topic + ".in");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // kcat opens it.
    std::ofstream(in, std::ios::trunc) << "a:1\nb:2\nc:3\n";
    int st = -1;
    std::string out = Shell("timeout 60 kcat -P -b " + cluster_->Broker() + " -t " + topic +
                                " -K: -l " + in.string() + " 2>&1",
                            &st);
    ASSERT_EQ(st, 0) << out << cluster_->AgentLog();
    std::string got = Shell("timeout 60 kcat -C -q -b " + cluster_->Broker() + " -t " + topic +
                            " -o beginning -e -f '%k=%s\\n' 2>/dev/null");
    ASSERT_EQ(got, "a=1\nb=2\nc=3\n") << cluster_->AgentLog();
  }

  std::unique_ptr<Cluster> cluster_;
};

TEST_F(AgentSettingsE2ETest, PerTopicMetricsAndSoundLogLines) {
  // The overridden address is a fixed value, so the log check below can look for it literally on
  // any machine.
  cluster_->StartAgent(0, {.env = {"VELLUMTIDE_PRIVATE_IP_OVERRIDE=10.9.8.7"},
                           .flags = {"-kafkaHighCardinalityMetrics"}});
  ASSERT_FALSE(HasFatalFailure());
  ProduceAndConsume("settings-topic");

  // Both paths report to the agent's metrics endpoint; produce bytes are counted per topic.
  std::string metrics = Metrics();
  EXPECT_NE(metrics.find("vellumtide_agent_kafka_fetch_request_latency"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("vellumtide_agent_kafka_produce_uncompressed_bytes_counter{"),
            std::string::npos)
      << metrics;
  EXPECT_TRUE(AnyLine(metrics, "vellumtide_agent_kafka_produce_uncompressed_bytes_counter{",
                      "topic=\"settings-topic\""))
      << metrics;
  // So are the bytes fetched: the consume above read them.
  EXPECT_TRUE(AnyLine(metrics, "vellumtide_agent_kafka_fetch_uncompressed_bytes",
                      "topic=\"settings-topic\""))
      << metrics;
  // With the flag set, the topic label takes the place of the client library label that the other
  // test expects. The name has no "{" so that longer names are covered too.
  EXPECT_FALSE(
      AnyLine(metrics, "vellumtide_agent_kafka_fetch_uncompressed_bytes", "client_library="))
      << metrics;

  // Stopping first means the log read below also holds the shutdown lines, and the wait status
  // shows that the agent exited by itself with 0 and was not killed by a signal.
  int status = cluster_->StopAgent();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines = JSONLines(cluster_->AgentLog());
  // Guards the loop below, which would pass without checking anything if the log held no JSON
  // lines.
  ASSERT_GT(lines.size(), 10u) << cluster_->AgentLog();
  bool listener_line = false;
  for (const std::string& line : lines) {
    EXPECT_TRUE(RepeatedKeys(line).empty())
        << "repeated " << ::testing::PrintToString(RepeatedKeys(line)) << " in " << line;
    EXPECT_NE(line.find("\"private_ips\":[\"10.9.8.7\"]"), std::string::npos) << line;
    // Remembered across the loop, since only one of the lines has to carry this message.
    if (line.find("starting kafka server on") != std::string::npos) listener_line = true;
  }
  EXPECT_TRUE(listener_line) << cluster_->AgentLog();
}

// The counterpart of the test above, with default flags: the same traffic must leave the topic out
// of the produce and fetch series.
TEST_F(AgentSettingsE2ETest, WithoutTheFlagProduceAndFetchBytesAreCountedPerRequest) {
  cluster_->StartAgent(0);
  ASSERT_FALSE(HasFatalFailure());
  ProduceAndConsume("plain-topic");
  std::string metrics = Metrics();
  EXPECT_NE(metrics.find("vellumtide_agent_kafka_produce_uncompressed_bytes_counter"),
            std::string::npos)
      << metrics;
  // The jobs role's metrics job labels its gauges by topic; the produce path must not.
  EXPECT_FALSE(AnyLine(metrics, "vellumtide_agent_kafka_produce", "topic=\"plain-topic\""))
      << metrics;
  // Fetch bytes are counted per request, by client library.
  EXPECT_TRUE(AnyLine(metrics, "vellumtide_agent_kafka_fetch_uncompressed_bytes_counter{",
                      "client_library=\"other\""))
      << metrics;
  // The short prefix takes in every metric whose name begins with it, latency as well as bytes.
  EXPECT_FALSE(AnyLine(metrics, "vellumtide_agent_kafka_fetch", "topic=\"plain-topic\""))
      << metrics;
}

}  // namespace
}  // namespace vt::e2e
