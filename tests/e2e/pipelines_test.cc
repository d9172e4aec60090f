// Managed pipelines end to end: a pipeline created through tavix-local's account API with curl
// runs on an agent with the pipelines role, reads and writes Kafka through the agent's own
// listener under its own credentials (kcat checks what it wrote), is rebuilt when a new
// configuration is deployed and stops when it is deleted; one that names a local component is
// refused. And the static pipeline read from a file:// bucket.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "pkg/core/executor.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/pipelines/fetch_state.h"
#include "pkg/streamclient/http_stream_client.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/process.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// Two polls of the runner, plus room for a slow start under the sanitizers.
constexpr milliseconds kTwoPolls{45000};

struct Account {
  std::string api_key, vci, agent_key;
};

class PipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "kcat"}) ASSERT_TRUE(HaveCommand(tool)) << tool;
    cluster_ = std::make_unique<Cluster>("pipelines");
    ASSERT_FALSE(HasFatalFailure());
    url_ = "http://" + cluster_->ControlPlane();
    json::object up = Post("/api/v1/signup",
                           {{"tenant_name", "pipelines"},
                            {"primary_user_first_name", "P"},
                            {"primary_user_last_name", "L"},
                            {"primary_user_email", "p@example.com"},
                            {"primary_user_password", "a-long-password"},
                            {"is_demo", false}},
                           "");
    acct_.api_key = std::string(up.at("DefaultAPIKey").as_string());
    acct_.vci = std::string(up.at("DefaultVirtualClusterID").as_string());
    acct_.agent_key = std::string(up.at("DefaultVirtualClusterAgentKeySecret").as_string());
  }

  // A POST to the account API; the answer must be 200 unless `want_status` says otherwise.
  json::object Post(const std::string& path, json::object body, const std::string& api_key,
                    int want_status = 200) {
    if (!api_key.empty()) body["virtual_cluster_id"] = acct_.vci;
    const fs::path req = cluster_->Dir() / "request.json";
    std::ofstream(req) << json::serialize(body);
    std::string out = Shell(
        "timeout 15 curl -s -w '\\n%{http_code}' -X POST -H "
        "'Content-Type: application/json' -H " +
        Quoted("vellumtide-api-key: " + api_key) + " --data-binary @" + Quoted(req.string()) + " " +
        Quoted(url_ + path));
    const size_t nl = out.rfind('\n');
    const int status = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
    EXPECT_EQ(status, want_status) << path << ": " << out;
    boost::system::error_code ec;
    json::value v = json::parse(out.substr(0, nl), ec);
    if (ec || !v.is_object()) return {};
    return v.as_object();
  }

  void StartAgent(std::vector<std::string> flags = {}) {
    flags.push_back("-enableManagedPipelines");
    cluster_->StartAgent(0, {.env = {"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + acct_.vci,
                                     "VELLUMTIDE_AGENT_KEY=" + acct_.agent_key},
                             .flags = flags});
  }

  // Creates a running pipeline with the configuration; returns its ID and configuration ID.
  std::pair<std::string, std::string> Deploy(const std::string& name, const std::string& yaml) {
    json::object made = Post("/api/v1/create_pipeline", {{"pipeline_name", name}}, acct_.api_key);
    const std::string id(made.at("pipeline_id").as_string());
    json::object cfg = Post("/api/v1/create_pipeline_configuration",
                            {{"pipeline_id", id}, {"configuration_yaml", yaml}}, acct_.api_key);
    Post("/api/v1/change_pipeline_state", {{"pipeline_id", id}, {"desired_state", "running"}},
         acct_.api_key);
    return {id, std::string(cfg.at("configuration_id").as_string())};
  }

  // The pipeline's record in the stored state, as the agents read it.
  pipelinespb::Pipeline Record(const std::string& id) {
    auto vci = ids::NewVirtualClusterIDFromUntrusted(acct_.vci);
    auto key = ids::NewAPIKeySecretFromUntrusted(acct_.agent_key);
    EXPECT_TRUE(vci.ok() && key.ok());
    auto c = streamclient::HTTPStreamClient::New(
        instrumentation::Scope(logging::Logger(), nullptr, nullptr), url_, *key, *vci,
        ids::AgentPoolName(""), {});
    EXPECT_TRUE(c.ok());
    auto p = core::WithTimeout(core::Context(), std::chrono::seconds(20));
    auto got = core::RunSync(pipelines::FetchPipelineState(p.first, **c));
    p.second();
    EXPECT_TRUE(got.ok() && got->found) << (got.ok() ? "no state" : got.error().message());
    if (!got.ok() || !got->found) return {};
    const pipelinespb::Pipeline* rec = got->state.FindPipeline(id);
    EXPECT_NE(rec, nullptr);
    return rec != nullptr ? *rec : pipelinespb::Pipeline();
  }

  std::string Kcat(const pipelinespb::Pipeline& as, const std::string& args) {
    return "timeout 60 kcat -b " + cluster_->Broker() +
           " -X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=PLAIN -X " +
           Quoted("sasl.username=" + as.credentials_username()) + " -X " +
           Quoted("sasl.password=" + as.credentials_secret()) + " " + args;
  }

  // A generate (5 messages) → file pipeline with the block, one file a message in a new folder;
  // returns the folder.
  fs::path DeployFiles(const std::string& name, const std::string& vellumtide,
                       const std::string& mapping) {
    const fs::path dir = cluster_->Dir() / name;
    fs::create_directories(dir);
    Deploy(name,
           "vellumtide:\n  " + vellumtide +
               "\ninput:\n  generate:\n    count: 5\n    interval: \"\"\n    mapping: " + mapping +
               "\noutput:\n  file:\n    codec: all-bytes\n    path: " + dir.string() +
               "/${! uuid_v4() }\n");
    return dir;
  }
  static size_t FilesIn(const fs::path& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
    return n;
  }

  bool AgentLogHas(const std::string& needle, size_t n = 1) {
    return WaitUntil(
        [&] {
          const std::string log = cluster_->AgentLog();
          size_t count = 0;
          for (size_t at = log.find(needle); at != std::string::npos;
               at = log.find(needle, at + 1)) {
            ++count;
          }
          return count >= n;
        },
        kTwoPolls);
  }

  std::unique_ptr<Cluster> cluster_;
  std::string url_;
  Account acct_;
};

std::vector<json::object> Lines(const std::string& out) {
  std::vector<json::object> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // kcat's own notes ("% Reached end of topic …") come on the same stream.
    if (line.empty() || line[0] == '%') continue;
    boost::system::error_code ec;
    json::value j = json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
    if (!ec && j.is_object()) v.push_back(j.as_object());
  }
  return v;
}

TEST_F(PipelinesTest, KafkaPipelineRunsAsItsOwnIdentity) {
  StartAgent();
  ASSERT_FALSE(HasFatalFailure());
  // The topics first, while anyone may create them; then ACLs on, so that the pipeline must
  // authenticate.
  KafkajsCreateTopics(*cluster_, {{"in", 1, {}}, {"out", 1, {}}, {"out2", 1, {}}});
  ASSERT_FALSE(HasFatalFailure());
  Post("/api/v1/update_virtual_cluster_configuration",
       {{"virtual_cluster_configuration", {{"are_acls_enabled", true}}}}, acct_.api_key);
  const std::string yaml =
      "input:\n  kafka_zolva_vellumtide:\n    topics: [in]\n    start_from_oldest: true\n"
      "pipeline:\n  processors:\n    - vellumtide_kafka_mutation: {}\n"
      "output:\n  kafka_zolva_vellumtide:\n    topic: out\n";
  auto [id, cfg_id] = Deploy("orders", yaml);
  const pipelinespb::Pipeline rec = Record(id);
  ASSERT_EQ(rec.credentials_username().rfind("pcun_", 0), 0u);

  constexpr int kRecords = 5;
  const fs::path input = cluster_->Dir() / "records.txt";
  {
    std::ofstream f(input);
    for (int i = 0; i < kRecords; ++i) f << "k" << i << ":v" << i << "\n";
  }
  int status = -1;
  std::string produced =
      Shell(Kcat(rec, "-P -t in -K: -l " + Quoted(input.string())) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << produced;

  std::string out =
      Shell(Kcat(rec, "-C -t out -o beginning -c " + std::to_string(kRecords)) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out << "\n" << cluster_->AgentLog();
  std::vector<json::object> got = Lines(out);
  ASSERT_EQ(got.size(), size_t(kRecords)) << out;
  std::set<std::string> values;
  for (const json::object& o : got) {
    EXPECT_EQ(o.size(), 6u) << json::serialize(o);
    EXPECT_EQ(o.at("kafka_topic"), "in");
    EXPECT_EQ(std::string(o.at("kafka_key").as_string()).substr(0, 1), "k");
    values.insert(std::string(o.at("kafka_value").as_string()));
  }
  EXPECT_EQ(values.size(), size_t(kRecords));
  EXPECT_TRUE(values.count("v0"));

  // A new configuration, deployed: the instance is rebuilt with it.
  json::object next =
      Post("/api/v1/create_pipeline_configuration",
           {{"pipeline_id", id},
            {"configuration_yaml",
             "input:\n  kafka_zolva_vellumtide:\n    topics: [in]\n    start_from_oldest: true\n"
             "    consumer_group: second\noutput:\n  kafka_zolva_vellumtide:\n    topic: out2\n"}},
           acct_.api_key);
  Post("/api/v1/change_pipeline_state",
       {{"pipeline_id", id}, {"deployed_configuration_id", next.at("configuration_id")}},
       acct_.api_key);
  out =
      Shell(Kcat(rec, "-C -t out2 -o beginning -c " + std::to_string(kRecords)) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out << "\n" << cluster_->AgentLog();
  EXPECT_EQ(out.find("kafka_topic"), std::string::npos) << "the old configuration ran";

  // Deleted: its instances stop and its credentials no longer authenticate.
  Post("/api/v1/delete_pipeline", {{"pipeline_id", id}}, acct_.api_key);
  EXPECT_TRUE(AgentLogHas("stopping all existing pipelines", 2)) << cluster_->AgentLog();
  std::string refused = Shell(Kcat(rec, "-L -m 10") + " 2>&1", &status);
  EXPECT_NE(status, 0) << refused;

  // The configuration is never logged, nor the pipeline's password.
  EXPECT_EQ(cluster_->AgentLog().find(rec.credentials_secret()), std::string::npos);
  EXPECT_EQ(cluster_->TavixLog().find(rec.credentials_secret()), std::string::npos);
}

TEST_F(PipelinesTest, LocalComponentsAreRefusedWithoutTheFlag) {
  StartAgent();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path target = cluster_->Dir() / "never";
  auto [id, cfg_id] = Deploy("files",
                             "input:\n  generate:\n    count: 1\n    mapping: root = 1\n"
                             "output:\n  file:\n    path: " +
                                 target.string() + "\n");
  ASSERT_TRUE(AgentLogHas("managed pipelines cannot use the file component"))
      << cluster_->AgentLog();
  const std::string log = cluster_->AgentLog();
  const size_t at = log.find("managed pipelines cannot use the file component");
  const size_t line_start = log.rfind('\n', at);
  const std::string line = log.substr(line_start + 1, log.find('\n', at) - line_start - 1);
  EXPECT_NE(line.find(cfg_id), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(target));
}

// With the flag, a generate → file pipeline with an agent target of 3 leaves 5 files per
// instance; ${HOME} is empty in it.
TEST_F(PipelinesTest, InstancesPerAgentWithTheFlag) {
  StartAgent({"-managedPipelinesAllowLocalComponents"});
  ASSERT_FALSE(HasFatalFailure());
  const fs::path dir =
      DeployFiles("gen", "agent_concurrency_target: 3", "'root = \"home=${HOME}\"'");
  auto count = [&] { return FilesIn(dir); };
  ASSERT_TRUE(WaitUntil([&] { return count() >= 15; }, kTwoPolls)) << count() << "\n"
                                                                   << cluster_->AgentLog();
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "home=") << e.path();
  }
  EXPECT_EQ(count(), 15u);
}

// A cluster target of 3 over two pipeline agents runs 2 instances on each (rounded up).
TEST_F(PipelinesTest, ClusterTargetIsDividedAmongTheAgents) {
  for (size_t i = 0; i < 2; ++i) {
    cluster_->StartAgent(
        i, {.env = {"VELLUMTIDE_DEFAULT_VIRTUAL_CLUSTER_ID=" + acct_.vci,
                    "VELLUMTIDE_AGENT_KEY=" + acct_.agent_key},
            .flags = {"-enableManagedPipelines", "-managedPipelinesAllowLocalComponents"}});
    ASSERT_FALSE(HasFatalFailure());
  }
  // Both agents heartbeat with the role before there is anything to run.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return cluster_->AgentLog(0).find("performed initial heartbeat") != std::string::npos &&
               cluster_->AgentLog(1).find("performed initial heartbeat") != std::string::npos;
      },
      kTwoPolls));
  const fs::path dir = DeployFiles("spread", "cluster_concurrency_target: 3", "root = 1");
  auto count = [&] { return FilesIn(dir); };
  ASSERT_TRUE(WaitUntil([&] { return count() >= 20; }, kTwoPolls)) << count();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(cluster_->AgentLog(i).find("loaded intial Morva pipeline state"), std::string::npos);
  }
  EXPECT_EQ(count(), 20u);
}

// The static pipeline: one configuration read from the bucket, run as it is (its environment
// variables included) until the agent stops.
TEST(StaticPipelineTest, RunsTheBucketsConfiguration) {
  Cluster cluster("static_pipeline");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const fs::path out = cluster.Dir() / "static_out.jsonl";
  const fs::path cfg = cluster.Dir() / "static.yaml";
  std::ofstream(cfg) << "input:\n  generate:\n    count: 4\n    interval: \"\"\n"
                        "    mapping: 'root = \"${HOME}\"'\npipeline:\n  processors:\n"
                        "    - vellumtide_kafka_mutation: {}\noutput:\n  file:\n    codec: lines\n"
                        "    path: "
                     << out.string() << "\n";
  cluster.StartAgent(0, {.env = {}, .flags = {"-morvaConfigPath=" + cfg.string()}});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::ifstream in(out);
        std::string all((std::istreambuf_iterator<char>(in)), {});
        return std::count(all.begin(), all.end(), '\n') >= 4;
      },
      milliseconds(30000)))
      << cluster.AgentLog();
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<json::object> got = Lines(all);
  ASSERT_EQ(got.size(), 4u);
  for (const json::object& o : got) {
    EXPECT_EQ(o.size(), 6u);
    EXPECT_EQ(std::string(o.at("kafka_value").as_string()), std::string(std::getenv("HOME")));
  }
  EXPECT_EQ(cluster.StopAgent(0), 0);
  EXPECT_NE(cluster.AgentLog().find("morva pipeline shutdown"), std::string::npos)
      << cluster.AgentLog();
}

}  // namespace
}  // namespace vt::e2e
