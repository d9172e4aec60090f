// SASL and ACLs through the real agent: an account signed up with tavix-local's JSON API hands
// out SASL credentials and switches ACLs on; a superuser creates topics and ACLs with kafkajs;
// kcat and kafkajs then authenticate with PLAIN and SCRAM-SHA-512, and the agent enforces the
// ACLs on fetch, produce and offset commit, failing only the partitions a user may not touch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "kafkaproto/generated/sasl_authenticate_response.h"
#include "kafkaproto/generated/sasl_handshake_request.h"
#include "kafkaproto/generated/sasl_handshake_response.h"
#include "pkg/tavix/client/client.h"
#include "pkg/xhttp/test_util.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {
namespace {

namespace json = boost::json;
using tavix::client::AccountOperation;
using tavix::client::Client;
using ::testing::HasSubstr;

constexpr int16_t kTopicAuthorizationFailed = 29;

template <class T>
T Sync(core::Task<T> task) {
  return xhttp::testing::Await(std::move(task));
}

// SASL PLAIN on the connection: the handshake and one authenticate step; the error code of the
// step, or -1 when an answer is missing (a refused client may be disconnected instead).
int16_t AuthenticatePlain(KafkaConn& c, const std::string& user, const std::string& password) {
  const std::chrono::milliseconds wait(30000);
  kafkaproto::SaslHandshakeRequest hs;
  hs.SetVersion(1);
  hs.Mechanism = "PLAIN";
  auto hs_resp = c.TryCall<kafkaproto::SaslHandshakeResponse>(hs, wait);
  if (!hs_resp) return -1;
  if (hs_resp->ErrorCode != 0) return hs_resp->ErrorCode;
  kafkaproto::SaslAuthenticateRequest auth;
  auth.SetVersion(1);
  auth.AuthBytes = std::string(1, '\0') + user + std::string(1, '\0') + password;
  auto auth_resp = c.TryCall<kafkaproto::SaslAuthenticateResponse>(auth, wait);
  if (!auth_resp) return -1;
  return auth_resp->ErrorCode;
}

// kcat's output without its "% …" status lines.
std::string WithoutStatus(const std::string& out) {
  std::string kept, line;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    at = nl == std::string::npos ? out.size() : nl + 1;
    if (!line.starts_with("% ")) kept += line;
  }
  return kept;
}

struct User {
  std::string username, password;
};

class SecurityE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveCommand("kcat")) << "kcat is needed by these tests";
    ASSERT_FALSE(PeersDir().empty()) << "kafkajs is needed in tests/peers";
    cluster_ = std::make_unique<Cluster>("security");
    ASSERT_FALSE(HasFailure());

    // A temporary account as the playground makes one, and everything the Kafka clients need
    // from its JSON API: two SASL users and the ACL switch.
    account_ = *Client::NewClient("http://" + cluster_->ControlPlane());
    tavix::client::HTTPSignupRequest req;
    req.TenantName = "security-organization";
    req.PrimaryUserFirstName = "security";
    req.PrimaryUserLastName = "Account";
    req.PrimaryUserEmail = "security-email-@e2e";
    req.PrimaryUserPassword = "security-password-e2e-0001";
    req.IsDemo = true;
    auto up = Sync(account_->Signup(core::Context(), req));
    ASSERT_TRUE(up.ok()) << up.error().message() << cluster_->TavixLog();
    vci_ = up->DefaultVirtualClusterID.String();
    agent_key_ = up->DefaultVirtualClusterAgentKeySecret.StringUnredacted();
    admin_ = CreateUser("admin", true);
    user_ = CreateUser("app", false);
    ASSERT_FALSE(HasFailure());
    json::object cfg;
    cfg["virtual_cluster_id"] = vci_;
    cfg["virtual_cluster_configuration"] = json::object{{"are_acls_enabled", true},
                                                        {"is_auto_create_topic_enabled", nullptr},
                                                        {"default_num_partitions", nullptr},
                                                        {"default_retention_millis", nullptr}};
    auto set = Sync(
        account_->Call(core::Context(), AccountOperation::kUpdateVirtualClusterConfiguration, cfg));
    ASSERT_TRUE(set.ok()) << set.error().message();

    AgentOptions opts;
    opts.flags = {"-defaultVirtualClusterID=" + vci_, "-agentKey=" + agent_key_,
                  "-requireSASLAuthentication=true", "-kafkaMetadataRefreshInterval=1s",
                  // kafkajs reads no LZ4.
                  "-kafkaFetchCompression=gzip"};
    cluster_->StartAgent(0, opts);
  }

  User CreateUser(const std::string& name, bool superuser) {
    json::object b;
    b["credentials_name"] = name;
    b["agent_pool_id"] = nullptr;
    b["virtual_cluster_id"] = vci_;
    b["is_cluster_superuser"] = superuser;
    b["expires_in_seconds"] = 0;
    auto r = Sync(account_->Call(core::Context(), AccountOperation::kCreateClusterCredentials, b));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return {};
    return {std::string(r->at("username").as_string()), std::string(r->at("password").as_string())};
  }

  std::string Kcat(const std::string& mechanism, const User& u, const std::string& args,
                   int* status) {
    return Shell("timeout 60 kcat -b " + cluster_->Broker() +
                     " -X security.protocol=SASL_PLAINTEXT -X sasl.mechanisms=" + mechanism +
                     " -X sasl.username=" + u.username + " -X sasl.password=" + u.password + " " +
                     args + " 2>&1",
                 status);
  }

  // Runs a script of tests/e2e/security with kafkajs and returns its JSON line.
  json::object Node(const std::string& script, const std::string& mode,
                    const std::vector<std::string>& env) {
    std::string cmd = "cd " + cluster_->Dir().string() +
                      " && env NODE_PATH=" + (PeersDir() / "node_modules").string() +
                      " BROKER=" + cluster_->Broker();
    for (const auto& e : env) cmd += " " + e;
    cmd += " timeout 120 node " +
           (fs::path(VT_SOURCE_DIR) / "tests/e2e/security" / script).string() + " " + mode +
           " 2>&1";
    int status = -1;
    std::string out = Shell(cmd, &status);
    // The script's answer is its last line.
    std::string last = Trimmed(out);
    if (size_t nl = last.rfind('\n'); nl != std::string::npos) last = last.substr(nl + 1);
    boost::system::error_code ec;
    json::value v = json::parse(last, ec);
    EXPECT_EQ(status, 0) << script << " " << mode << ": " << out << cluster_->AgentLog();
    EXPECT_FALSE(ec) << out;
    return !ec && v.is_object() ? v.as_object() : json::object();
  }

  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<Client> account_;
  std::string vci_, agent_key_;
  User admin_, user_;
};

// The client tool authenticates with PLAIN and SCRAM from its flags or SASL_USERNAME and
// SASL_PASSWORD; a wrong password fails, and no output shows the password.
TEST_F(SecurityE2ETest, ClientToolAuthenticates) {
  const std::string broker = cluster_->Broker();
  const std::string port = broker.substr(broker.rfind(':') + 1);
  auto kcmd = [&](const std::string& env, const std::string& args, int* status) {
    return Shell(env + " BOOTSTRAP_HOST=127.0.0.1 BOOTSTRAP_PORT=" + port + " timeout 60 " +
                     Quoted(VT_BINARY) + " kcmd broker-metadata " + args + " 2>&1",
                 status);
  };
  struct Case {
    std::string env, args;
    bool ok;
  } cases[] = {
      {"", "-username=" + user_.username + " -password=" + Quoted(user_.password), true},
      {"", "-scram -username=" + user_.username + " -password=" + Quoted(user_.password), true},
      {"SASL_USERNAME=" + user_.username + " SASL_PASSWORD=" + Quoted(user_.password), "", true},
      {"SASL_USERNAME=" + user_.username + " SASL_PASSWORD=" + Quoted(user_.password), "-scram",
       true},
      {"SASL_USERNAME=" + user_.username + " SASL_PASSWORD=" + Quoted(user_.password + "x"), "",
       false},
      {"SASL_USERNAME=" + user_.username + " SASL_PASSWORD=" + Quoted(user_.password + "x"),
       "-scram", false},
  };
  for (const auto& c : cases) {
    int st = -1;
    std::string out = kcmd(c.env, c.args, &st);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), c.ok ? 0 : 1) << c.args << ": " << out;
    EXPECT_THAT(out, HasSubstr("using credentials with username: " + user_.username + "\n"));
    if (c.ok) EXPECT_THAT(out, HasSubstr("Broker Details\n---------------\n  ")) << out;
    if (!c.ok) EXPECT_THAT(out, HasSubstr("failed to fetch broker metadata: ")) << out;
    EXPECT_EQ(out.find(user_.password), std::string::npos) << out;
  }
  // Producing authenticates its own connections too.
  for (const std::string mech : {"", "-scram "}) {
    int st = -1;
    std::string out = Shell(
        "BOOTSTRAP_HOST=127.0.0.1 BOOTSTRAP_PORT=" + port + " timeout 60 " + Quoted(VT_BINARY) +
            " kcmd produce -topic sasl-produced -records a,b " + mech +
            "-username=" + admin_.username + " -password=" + Quoted(admin_.password) + " 2>&1",
        &st);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), 0) << mech << out << cluster_->AgentLog();
    EXPECT_EQ(out.find(admin_.password), std::string::npos) << out;
  }
  // With ACLs on, describing the brokers' configurations needs the cluster's DescribeConfigs:
  // the user without it gets a per-resource refusal, which the command reports as its failure.
  struct ConfigCase {
    const User* user;
    int status;
    std::string want;
  } config_cases[] = {
      {&admin_, 0, "\nBrokers\n-------\n$"},
      {&user_, 1,
       "error describing broker configs: CLUSTER_AUTHORIZATION_FAILED: [^\n]*"
       "Cluster authorization failed\\.[^\n]*\n"},
  };
  for (const auto& c : config_cases) {
    int st = -1;
    std::string out = Shell("BOOTSTRAP_HOST=127.0.0.1 BOOTSTRAP_PORT=" + port +
                                " SASL_USERNAME=" + c.user->username +
                                " SASL_PASSWORD=" + Quoted(c.user->password) + " timeout 60 " +
                                Quoted(VT_BINARY) + " kcmd describe-broker-configs 2>&1",
                            &st);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), c.status) << c.user->username << ": " << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(c.want))) << c.user->username << ": " << out;
  }
}

TEST_F(SecurityE2ETest, SaslAuthenticatesAndAclsLimitEachPartition) {
  // Both mechanisms authenticate the credentials handed out by the JSON API; a wrong password
  // and a client without SASL are refused.
  for (const std::string mech : {"PLAIN", "SCRAM-SHA-512"}) {
    int st = -1;
    std::string meta = Kcat(mech, user_, "-L -m 15", &st);
    EXPECT_EQ(st, 0) << mech << ": " << meta << cluster_->AgentLog();
    EXPECT_THAT(meta, HasSubstr("broker")) << mech;
    User wrong{user_.username, user_.password + "x"};
    std::string refused = Kcat(mech, wrong, "-L -m 3", &st);
    EXPECT_NE(st, 0) << mech << ": " << refused;
    EXPECT_THAT(refused, HasSubstr("Authentication failed")) << mech;
  }
  // A client without SASL learns nothing: the metadata it gets names no broker and only the
  // agent's signal that authentication is needed.
  std::string unauthenticated = Shell("timeout 30 kcat -b " + cluster_->Broker() + " -L -m 3 2>&1");
  EXPECT_THAT(unauthenticated, HasSubstr("0 brokers"));
  EXPECT_THAT(unauthenticated, HasSubstr("SASL Authentication failed"));
  EXPECT_THAT(unauthenticated, ::testing::Not(HasSubstr("allowed-topic")));

  json::object setup = Node("admin.js", "setup",
                            {"ADMIN_USER=" + admin_.username, "ADMIN_PASSWORD=" + admin_.password,
                             "USER_NAME=" + user_.username});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(setup["acls"], 5);

  // One Fetch naming both topics: the readable one answers its records, the other one alone
  // fails with TOPIC_AUTHORIZATION_FAILED.
  {
    KafkaConn conn(cluster_->KafkaPort());
    ASSERT_EQ(AuthenticatePlain(conn, user_.username, user_.password), 0);
    kafkaproto::FetchRequest fetch;
    fetch.SetVersion(11);
    fetch.MaxWaitMs = 2000;
    fetch.MinBytes = 1;
    for (const char* topic : {"allowed-topic", "denied-topic"}) {
      kafkaproto::FetchRequest::FetchTopic t;
      t.Topic = topic;
      kafkaproto::FetchRequest::FetchPartition p;
      p.Partition = 0;
      p.FetchOffset = 0;
      p.PartitionMaxBytes = 1 << 20;
      t.Partitions.push_back(p);
      fetch.Topics.push_back(t);
    }
    auto resp = conn.Call<kafkaproto::FetchResponse>(fetch, std::chrono::milliseconds(30000));
    ASSERT_NE(resp, nullptr) << cluster_->AgentLog();
    const auto& fr = *resp;
    EXPECT_EQ(fr.ErrorCode, 0);
    std::map<std::string, const kafkaproto::FetchResponse::PartitionData*> by_topic;
    for (const auto& t : fr.Responses) {
      ASSERT_EQ(t.Partitions.size(), 1u) << t.Topic;
      by_topic[t.Topic] = &t.Partitions[0];
    }
    ASSERT_EQ(by_topic.size(), 2u);
    EXPECT_EQ(by_topic["allowed-topic"]->ErrorCode, 0);
    EXPECT_EQ(by_topic["allowed-topic"]->HighWatermark, 2);
    ASSERT_TRUE(by_topic["allowed-topic"]->Records.has_value());
    EXPECT_FALSE(by_topic["allowed-topic"]->Records->view().empty());
    EXPECT_EQ(by_topic["denied-topic"]->ErrorCode, kTopicAuthorizationFailed);
    EXPECT_TRUE(!by_topic["denied-topic"]->Records.has_value() ||
                by_topic["denied-topic"]->Records->view().empty());
  }

  // Metadata names only the topics a client may describe: the user sees its two, not the one
  // without an ACL for it; the superuser sees all three.
  {
    int status = -1;
    std::string listed = Kcat("SCRAM-SHA-512", user_, "-L -m 15", &status);
    EXPECT_EQ(status, 0) << listed;
    EXPECT_THAT(listed, HasSubstr("allowed-topic"));
    EXPECT_THAT(listed, HasSubstr("denied-topic"));
    EXPECT_THAT(listed, ::testing::Not(HasSubstr("unlisted-topic")));
    std::string all_topics = Kcat("SCRAM-SHA-512", admin_, "-L -m 15", &status);
    EXPECT_EQ(status, 0) << all_topics;
    EXPECT_THAT(all_topics, HasSubstr("unlisted-topic"));
  }

  // kcat sees the same: the readable topic's records, the other refused.
  int st = -1;
  std::string allowed =
      Kcat("SCRAM-SHA-512", user_, "-C -t allowed-topic -o beginning -e -f '%s\\n'", &st);
  EXPECT_EQ(st, 0) << allowed;
  EXPECT_EQ(WithoutStatus(allowed), "a1\na2\n");
  std::string denied =
      Kcat("SCRAM-SHA-512", user_, "-C -t denied-topic -o beginning -e -f '%s\\n'", &st);
  EXPECT_NE(st, 0) << denied;
  EXPECT_THAT(denied, HasSubstr("Topic authorization failed"));
  EXPECT_THAT(denied, ::testing::Not(HasSubstr("d1")));

  // kafkajs as the user: a produce request to both topics fails for the one it may not write
  // while its record for the other is stored (the consumer reads it back, once); an offset commit
  // naming both topics fails for the one it may not read and commits the other.
  json::object user =
      Node("user.js", "",
           {"MECHANISM=plain", "USER_NAME=" + user_.username, "USER_PASSWORD=" + user_.password});
  EXPECT_EQ(user["produce"], "TOPIC_AUTHORIZATION_FAILED");
  EXPECT_EQ(user["consumed"], (json::array{"a1", "a2", "a3"}));
  EXPECT_EQ(user["commit"], "TOPIC_AUTHORIZATION_FAILED");
  EXPECT_EQ(user["deleteTopics"], "TOPIC_AUTHORIZATION_FAILED");
  json::object offsets =
      Node("admin.js", "offsets",
           {"ADMIN_USER=" + admin_.username, "ADMIN_PASSWORD=" + admin_.password});
  EXPECT_EQ(offsets["allowed-topic"], (json::array{"3"}));
  EXPECT_EQ(offsets["denied-topic"], (json::array{"-1"}));

  // The superuser reads everything; the refused record never reached the denied topic, which
  // the user could not delete either.
  std::string all =
      Kcat("SCRAM-SHA-512", admin_, "-C -t denied-topic -o beginning -e -f '%s\\n'", &st);
  EXPECT_EQ(st, 0) << all;
  EXPECT_EQ(WithoutStatus(all), "d1\n");

  // Deleted credentials stop authenticating new connections.
  json::object list_req;
  list_req["virtual_cluster_id"] = vci_;
  auto listed =
      Sync(account_->Call(core::Context(), AccountOperation::kListClusterCredentials, list_req));
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::string id;
  for (const auto& c : listed->at("credentials").as_array()) {
    if (c.at("username").as_string() == user_.username) id = c.at("id").as_string();
  }
  ASSERT_FALSE(id.empty());
  json::object del = list_req;
  del["id"] = id;
  ASSERT_TRUE(
      Sync(account_->Call(core::Context(), AccountOperation::kDeleteClusterCredentials, del)).ok());
  KafkaConn after(cluster_->KafkaPort());
  EXPECT_NE(AuthenticatePlain(after, user_.username, user_.password), 0);
}

}  // namespace
}  // namespace vt::e2e
