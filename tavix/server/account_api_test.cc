// The account API behind the real HTTP service, driven by the hosted-account client that the
// playground and demo modes use.

#include "tavix/server/account_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <future>

#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/sasl_authenticate_request.h"
#include "pkg/ids/ids.h"
#include "pkg/pipelines/state.h"
#include "pkg/stream/pb/agentpool_envelope.h"
#include "pkg/stream/pb/envelope.h"
#include "pkg/stream/pb/pipelines_state.h"
#include "pkg/tavix/client/client.h"
#include "pkg/xhttp/client.h"
#include "pkg/xhttp/test_util.h"
#include "tavix/acls/acl_store.h"
#include "tavix/sasl/sasl_service.h"
#include "tavix/server/http_service.h"
#include "tavix/server/test_fixture.h"

namespace tavix::server {
namespace {

namespace core = vt::core;
namespace json = boost::json;
using ::testing::HasSubstr;
using vt::tavix::client::AccountOperation;
using vt::tavix::client::Client;
using vt::tavix::client::HTTPSignupRequest;
using vt::tavix::client::HTTPSignupResponse;

// Runs one client coroutine to its end and hands back its result, so that a test body can check an
// answer before it sends the next request.
template <class T>
T Sync(core::Task<T> task) {
  return vt::xhttp::testing::Await(std::move(task));
}

// Derives each text field from `who`, so the same name gives the same account data: "errors" gives
// the email "errors-email-@example" and the password "errors-password-0123456789". Tests that sign
// up twice need two names, since an email already in use is answered with 409. A test can also
// call this again to get back the password that it signed up with.
HTTPSignupRequest SignupRequest(const std::string& who, bool demo = true) {
  HTTPSignupRequest r;
  r.TenantName = who + "-organization";
  r.PrimaryUserFirstName = who;
  r.PrimaryUserLastName = "Account";
  r.PrimaryUserEmail = who + "-email-@example";
  r.PrimaryUserPassword = who + "-password-0123456789";
  // Decides how long the account lasts: with true it is dropped together with its session, with
  // false it outlives logout and expiry.
  r.IsDemo = demo;
  return r;
}

// A PLAIN SaslAuthenticate step as the agent forwards it.
streampb::SaslAuthRequest PlainStep(const std::string& user, const std::string& password) {
  kafkaproto::SaslAuthenticateRequest r;
  r.SetVersion(1);
  // The PLAIN message is an authorization identity, a NUL, the user name, a NUL and the password;
  // the identity is left empty here. The length argument is needed: std::string("\0") without it
  // stops at the NUL and yields an empty string, which would run the fields together.
  r.AuthBytes = std::string("\0", 1) + user + std::string("\0", 1) + password;
  streampb::SaslAuthRequest req;
  // 36 is Kafka's API key for SaslAuthenticate. The version set on the envelope must equal the one
  // the body was encoded with above, because the encoding depends on it.
  req.set_key(36);
  req.set_version(1);
  req.set_mechanism(streampb::PLAIN);
  std::string body;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE or ASSERT_FALSE around a
  // call that returns one means that the call must succeed.
  EXPECT_FALSE(r.AppendTo(body));
  req.set_encoded_request(body);
  return req;
}

// Puts an AccountAPI and a listening HTTPService on top of the control plane of the base fixture.
// Tests reach the account calls over HTTP through url_, and look at the effects directly through
// cp_ and store_. Time is the fixture's clock_, which moves when a test advances it, so a
// week-long session can lapse at once.
class AccountAPITest : public testing::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the code below would go on and dereference a cp_ that may not be set.
    if (HasFatalFailure()) return;
    api_ = std::make_unique<AccountAPI>(*cp_);
    HTTPOptions o;
    // The service gets a plain pointer and does not own the API, so api_ has to stay alive until
    // http_ is gone; TearDown resets them in that order.
    o.accounts = api_.get();
    http_ = std::make_unique<HTTPService>(*cp_, o);
    // Listen comes before Serve is spawned and before Port() is read, so that url_ names a port
    // that already takes connections when the first test request goes out.
    ASSERT_FALSE(http_->Listen());
    // Serve runs on the shared executor while the test goes on in its own thread. The future is
    // kept so that TearDown can tell when the coroutine has ended.
    done_ = boost::asio::co_spawn(core::Executor::Default().executor(), http_->Serve(),
                                  boost::asio::use_future);
    url_ = "http://127.0.0.1:" + std::to_string(http_->Port());
  }
  void TearDown() override {
    // http_ is null when SetUp gave up early; then there is no server to close and the base class
    // is still torn down.
    if (http_) {
      auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
      EXPECT_FALSE(core::RunSync(http_->Close(p.first)));
      p.second();
      // Serve's coroutine works on http_, so its end is awaited before http_ is destroyed. done_
      // is not valid if Listen failed, as the coroutine was never spawned then, and waiting on
      // such a future is undefined.
      if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    }
    // Teardown runs against the direction of the references: http_ points to api_, and api_ holds
    // a reference to the control plane that the base class looks after.
    http_.reset();
    api_.reset();
    ControlPlaneTest::TearDown();
  }

  // A client signed up as a new account.
  std::pair<std::shared_ptr<Client>, HTTPSignupResponse> SignUp(const std::string& who,
                                                                bool demo = true) {
    auto c = *Client::NewClient(url_);
    auto up = Sync(c->Signup(core::Context(), SignupRequest(who, demo)));
    // ASSERT macros return without a value and cannot be used in a function that returns one. A
    // failed sign-up is therefore recorded here, and an empty response is returned for the test to
    // go on with.
    EXPECT_TRUE(up.ok()) << up.error().message();
    return {c, up.ok() ? *up : HTTPSignupResponse()};
  }

  // Sends an operation with a JSON body that the test builds itself, which allows fields and
  // values that a typed call would not send. A refusal comes back as a failed Result whose message
  // holds "status code: N", and that text is what the tests match on.
  core::Result<json::value> Call(Client& c, AccountOperation op, json::value body) {
    return Sync(c.Call(core::Context(), op, std::move(body)));
  }

  // One raw request: status and body.
  std::pair<int, std::string> Raw(const std::string& method, const std::string& path,
                                  const std::string& body, const std::string& api_key = "",
                                  const std::string& session = "") {
    // Goes round the hosted-account client, so a test can send broken JSON, a wrong method or a
    // key and a session that do not belong together, and can read the status and body of a
    // refusal. An empty key or session sends no such header.
    vt::xhttp::Request r;
    r.method = method;
    r.url = url_ + path;
    r.body = body;
    if (!api_key.empty()) r.header.Set("vellumtide-api-key", api_key);
    if (!session.empty()) r.header.Set("Cookie", "vellumtide-session-token=" + session);
    auto resp = Sync(vt::xhttp::NewDefaultClient()->Do(core::Context(), std::move(r)));
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    // Status 0 stands for a request that got no answer. It is no HTTP status, so a comparison with
    // an expected one fails too.
    return resp.ok() ? std::make_pair(resp->status, resp->body) : std::make_pair(0, std::string());
  }

  // Reads the write-ahead log as well as the main file: SQLite keeps recent commits in the log
  // until a checkpoint, so a search of t.db alone could miss a secret that was just written. A
  // file that does not exist adds nothing.
  std::string DatabaseBytes() {
    std::string all;
    for (const char* name : {"t.db", "t.db-wal"}) {
      std::ifstream in(dir_ / name, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // Declared before http_, which points to it; members are destroyed in reverse order, so the
  // service also goes first when TearDown has not reset them.
  std::unique_ptr<AccountAPI> api_;
  std::unique_ptr<HTTPService> http_;
  std::future<core::Error> done_;
  std::string url_;
};

TEST_F(AccountAPITest, SignupCallsAsTheNewAccountAndLogoutEndsTheSession) {
  // Signs up a lasting account: the last step of this test uses the API key after logout, which a
  // temporary account would not survive.
  auto [c, up] = SignUp("playground", false);
  EXPECT_TRUE(up.ID.String().starts_with("ti_"));
  EXPECT_TRUE(up.DefaultAgentPoolID.String().starts_with("api_"));
  EXPECT_FALSE(up.DefaultAgentPoolName.empty());
  EXPECT_TRUE(vt::ids::NewVirtualClusterIDFromUntrusted(up.DefaultVirtualClusterID.String()).ok());
  const std::string agent_key = up.DefaultVirtualClusterAgentKeySecret.StringUnredacted();
  const std::string api_key = up.DefaultAPIKey.StringUnredacted();
  const std::string session = up.DefaultSessionKey.StringUnredacted();
  EXPECT_TRUE(vt::ids::NewAPIKeySecretFromUntrusted(agent_key).ok());
  EXPECT_TRUE(vt::ids::NewAPIKeySecretFromUntrusted(api_key).ok());
  EXPECT_FALSE(session.empty());

  // The agent key is one the agent endpoints accept for the new cluster; the account's API key
  // is not an agent key.
  auto owner = store_->VirtualClusterForKey(agent_key);
  // The lookup answers on two levels: the Result tells whether the query worked, the optional
  // inside whether the key belongs to a cluster. value_or("") turns an unknown key into a plain
  // mismatch with the expected ID.
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->value_or(""), up.DefaultVirtualClusterID.String());
  // Asking for has_value() rather than ok() is the point here: the query succeeds and finds no
  // cluster, since an account's API key is not an agent key.
  EXPECT_FALSE(store_->VirtualClusterForKey(api_key)->has_value());

  // Later calls of the same client are made as the new account.
  auto list = Sync(c->ListVirtualClusters(core::Context()));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->VirtualClusters.size(), 1u);
  const auto& vc = list->VirtualClusters[0];
  EXPECT_EQ(vc.ID, up.DefaultVirtualClusterID);
  EXPECT_EQ(vc.AgentPoolID, up.DefaultAgentPoolID);
  EXPECT_TRUE(vc.Name.String().starts_with("vcn_"));
  EXPECT_TRUE(vc.Type.Validate().ok());
  EXPECT_TRUE(core::ParseRFC3339(vc.CreatedAt).ok()) << vc.CreatedAt;

  // Keys are listed by a hint only.
  auto keys = Call(*c, AccountOperation::kListAPIKeys, nullptr);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  const auto& key_list = keys->as_object().at("api_keys").as_array();
  // The size is asserted first so that the loop below cannot pass by running over an empty list.
  ASSERT_EQ(key_list.size(), 2u);  // the account's API key and the cluster's agent key
  for (const auto& k : key_list) {
    std::string shown(k.as_object().at("key").as_string());
    EXPECT_NE(shown, api_key);
    EXPECT_NE(shown, agent_key);
    EXPECT_TRUE(shown.ends_with("****")) << shown;
    // Both keys are granted the same resource: the account's one cluster.
    EXPECT_EQ(k.as_object().at("access_grants").as_array().at(0).at("resource_id").as_string(),
              up.DefaultVirtualClusterID.String());
  }

  // No secret and no password is stored in the clear.
  const std::string bytes = DatabaseBytes();
  // An empty read would let each search below pass without having looked at anything.
  ASSERT_FALSE(bytes.empty());
  // The password is not part of the sign-up answer, so it is built again from the same name. The
  // other three secrets were handed out in the answer and must not be found in the files in that
  // form.
  for (const std::string& secret :
       {api_key, agent_key, session, SignupRequest("playground", false).PrimaryUserPassword}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos);
  }

  EXPECT_FALSE(Sync(c->Logout(core::Context(), up.DefaultSessionKey)));
  // The client still sends the ended session beside the API key: refused.
  auto after = Sync(c->ListVirtualClusters(core::Context()));
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error().message(), HasSubstr("backend error, status code: 401"));
  // A session can be ended once; the second logout carries a session that no longer exists and is
  // refused like any other call with it.
  core::Error again = Sync(c->Logout(core::Context(), up.DefaultSessionKey));
  EXPECT_THAT(again.message(), HasSubstr("status code: 401"));

  // The API key alone goes on working.
  auto by_key = *Client::New(url_, up.DefaultAPIKey, {}, {});
  // This client is built from the key with no session, so there is no ended cookie beside it to
  // spoil the call.
  EXPECT_TRUE(Sync(by_key->ListVirtualClusters(core::Context())).ok());
}

// A temporary account goes with its session: at logout, or once its session has lapsed.
TEST_F(AccountAPITest, TemporaryAccountsAreDroppedWithTheirSession) {
  auto [c, up] = SignUp("demo-logout");
  const std::string vci = up.DefaultVirtualClusterID.String();
  const std::string agent_key = up.DefaultVirtualClusterAgentKeySecret.StringUnredacted();
  // The stream is made directly in the store, so that the account owns something below its cluster
  // and the test can see whether the drop reaches it.
  ASSERT_TRUE(store_->CreateStream(vci, "orders", 2, {}, 1).ok());
  // Shows that the key worked before the logout; otherwise the same lookup finding nothing
  // afterwards would prove little.
  ASSERT_TRUE(store_->VirtualClusterForKey(agent_key)->has_value());
  EXPECT_FALSE(Sync(c->Logout(core::Context(), up.DefaultSessionKey)));
  EXPECT_FALSE(store_->VirtualClusterForKey(agent_key)->has_value());
  EXPECT_TRUE(store_->VirtualClustersOf(up.ID.String())->empty());
  EXPECT_FALSE(store_->StreamByName(vci, "orders")->has_value());
  // The counterpart of the lasting account, whose key outlives the logout: here the key went with
  // the account, so it is refused even without the ended session beside it.
  auto by_key = *Client::New(url_, up.DefaultAPIKey, {}, {});
  auto refused = Sync(by_key->ListVirtualClusters(core::Context()));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("status code: 401"));

  // Lapsed: dropped by the expiry pass; a lasting account is kept.
  auto [c2, lapsed] = SignUp("demo-lapsed");
  // Signed up at the same clock time as the one above, so both sessions lapse together and the
  // account kind alone decides which of the two is dropped.
  auto [c3, lasting] = SignUp("lasting", false);
  // The agent of the lapsing account calls the stream service with its key until the account
  // goes; from then on the key is refused.
  streampb::Request describe;
  describe.set_request_type(streampb::DESCRIBE_CLUSTER);
  const std::string lapsed_key = lapsed.DefaultVirtualClusterAgentKeySecret.StringUnredacted();
  const std::string stream_path(vt::stream::pb::kStreamServicePath);
  // The 200 matters for what follows: it shows that the service had accepted this key, so the 401
  // after the pass means that the key stops working on a running server too.
  EXPECT_EQ(Raw("POST", stream_path, describe.SerializeAsString(), lapsed_key).first, 200);
  // Advancing by exactly the lifetime, seven days, is enough: a session counts as lapsed from the
  // moment its end is reached.
  clock_.Advance(kSessionLifetime);
  // The pass is called by hand, so the test need not wait for anything to start it.
  EXPECT_FALSE(api_->Expire());
  EXPECT_EQ(Raw("POST", stream_path, describe.SerializeAsString(), lapsed_key).first, 401);
  // The agent pool endpoint has to refuse the key as well. The body can stay empty, because the
  // request is refused for its key.
  EXPECT_EQ(Raw("POST", std::string(vt::stream::pb::kAgentPoolPath), "", lapsed_key).first, 401);
  EXPECT_TRUE(store_->VirtualClustersOf(lapsed.ID.String())->empty());
  EXPECT_FALSE(
      store_->VirtualClusterForKey(lapsed.DefaultVirtualClusterAgentKeySecret.StringUnredacted())
          ->has_value());
  // The lasting account's session has lapsed just the same, yet its cluster stays.
  EXPECT_EQ(store_->VirtualClustersOf(lasting.ID.String())->size(), 1u);
}

// The consumer groups of a temporary account go with it, also those whose members (of an agent
// still running when the session ends) have not left.
TEST_F(AccountAPITest, TemporaryAccountsAreDroppedWithTheirGroups) {
  auto [c, up] = SignUp("demo-groups");
  const std::string vci = up.DefaultVirtualClusterID.String();
  streampb::JoinGroupRequest join;
  join.set_group_id("demo-consumer");
  // This member would time out after 45 seconds, but clock_ is not advanced in this test, so the
  // group's disappearance below can only come from the logout.
  join.set_session_timeout_ms(45000);
  join.set_rebalance_timeout_ms(60000);
  join.set_client_id("vellumtide-demo");
  join.set_protocol_type("consumer");
  auto* p = join.add_protocols();
  p->set_name("range");
  p->set_metadata("meta");
  streampb::JoinGroupResponse joined;
  // The group service is called directly, without HTTP. It reports its outcome in an Error
  // message, where code 0 means success.
  streampb::Error e = cp_->groups()->JoinGroup(vci, join, &joined);
  ASSERT_EQ(e.code(), 0) << e.message();
  streampb::ListGroupsResponse before;
  ASSERT_EQ(cp_->groups()->ListGroups(vci, {}, &before).code(), 0);
  ASSERT_EQ(before.groups_size(), 1);
  ASSERT_EQ(before.groups(0).members_size(), 1);

  EXPECT_FALSE(Sync(c->Logout(core::Context(), up.DefaultSessionKey)));
  EXPECT_TRUE(store_->VirtualClustersOf(up.ID.String())->empty());
  streampb::ListGroupsResponse after;
  // Listing the groups of a cluster that has been dropped is not an error; it gives an empty list.
  ASSERT_EQ(cp_->groups()->ListGroups(vci, {}, &after).code(), 0);
  EXPECT_EQ(after.groups_size(), 0);
}

// The managed pipelines of a temporary account go with it: their state item, which holds their
// passwords, and their SASL users.
TEST_F(AccountAPITest, TemporaryAccountsAreDroppedWithTheirPipelines) {
  auto [c, up] = SignUp("demo-pipelines");
  const std::string vci = up.DefaultVirtualClusterID.String();
  json::object create;
  create["virtual_cluster_id"] = vci;
  create["pipeline_name"] = "orders";
  auto made = Call(*c, AccountOperation::kCreatePipeline, create);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string id(made->as_object().at("pipeline_id").as_string());
  // Reads everything under the pipelines namespace of the cluster rather than one key, so that
  // nothing left behind there goes unseen. One operation is sent, so its items are in results[0].
  auto state_items = [&]() {
    store::KVOp get;
    get.type = store::KVOpType::kGet;
    get.filter_type = store::KVFilterType::kAll;
    auto ans = cp_->store().KVOperations(vci, streampb::PIPELINES_NAMESPACE, std::nullopt, {get});
    EXPECT_TRUE(ans.ok());
    return ans.ok() ? ans->results[0] : std::vector<store::KVItem>();
  };
  auto items = state_items();
  ASSERT_EQ(items.size(), 1u);
  vt::pipelines::State st;
  ASSERT_FALSE(st.Unmarshal(items[0].value));
  ASSERT_TRUE(st.ContainsPipeline(id));
  // The user name and password are copied out of the stored state now, because after the logout
  // there is no state left to read them from.
  const std::string user = st.FindPipeline(id)->credentials_username();
  const std::string secret = st.FindPipeline(id)->credentials_secret();
  // Counts a failed call as "not authenticated" instead of reporting it, since it is also used
  // after the cluster is gone.
  auto plain_ok = [&]() {
    auto ans = cp_->sasl()->Authenticate(vci, PlainStep(user, secret));
    return ans.ok() && ans->auth_success();
  };
  // Without this check a user that never worked would look like one that was removed.
  ASSERT_TRUE(plain_ok());

  EXPECT_FALSE(Sync(c->Logout(core::Context(), up.DefaultSessionKey)));
  EXPECT_TRUE(store_->VirtualClustersOf(up.ID.String())->empty());
  EXPECT_TRUE(state_items().empty());
  EXPECT_FALSE(plain_ok());
}

TEST_F(AccountAPITest, SessionsLapse) {
  auto [c, up] = SignUp("demo");
  ASSERT_TRUE(Sync(c->ListVirtualClusters(core::Context())).ok());
  // The clock stops exactly at the end of the lifetime, and the call that follows is refused
  // before any expiry pass has run. The check on each call is therefore what ends a session;
  // Expire() cleans up afterwards.
  clock_.Advance(kSessionLifetime);
  auto r = Sync(c->ListVirtualClusters(core::Context()));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("status code: 401"));
  EXPECT_FALSE(api_->Expire());
  // Asks the store itself, past the API: once the pass has run, the session leads to no account
  // any more.
  EXPECT_FALSE(store_->TenantForSession(up.DefaultSessionKey.StringUnredacted(), 0)->has_value());
}

TEST_F(AccountAPITest, ClusterCredentialsAuthenticateUntilDeletedOrExpired) {
  auto [c, up] = SignUp("creds");
  const std::string vci = up.DefaultVirtualClusterID.String();
  // Creates one credential in the default agent pool and returns the whole answer. The answer is
  // needed later, because it is where the generated user name and password appear; the list leaves
  // the password out. An `expires` of 0 means no end: "app" still works after the clock has moved
  // and the expiry pass has run.
  auto create = [&](const std::string& name, bool superuser, int64_t expires) {
    json::object b;
    b["credentials_name"] = name;
    b["agent_pool_id"] = up.DefaultAgentPoolID.String();
    b["virtual_cluster_id"] = vci;
    b["is_cluster_superuser"] = superuser;
    b["expires_in_seconds"] = expires;
    auto r = Call(*c, AccountOperation::kCreateClusterCredentials, b);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->as_object() : json::object();
  };
  auto plain_ok = [&](const json::object& cred, const std::string& password) {
    auto ans = cp_->sasl()->Authenticate(
        vci, PlainStep(std::string(cred.at("username").as_string()), password));
    // A wrong password is a normal answer with auth_success false, not a failed call, so the call
    // itself has to succeed in each use here.
    EXPECT_TRUE(ans.ok());
    return ans.ok() && ans->auth_success();
  };
  // Asks the ACL service by user name, as superuser status is kept there and not in the login
  // answer. The type must say SASL for the name to be taken as such a user.
  auto is_superuser = [&](const json::object& cred) {
    streampb::ListClusterSuperusersRequest q;
    q.set_username(std::string(cred.at("username").as_string()));
    q.set_username_type(streampb::SASL);
    return cp_->acl()->ListClusterSuperusers(vci, q)->is_cluster_superuser();
  };

  // The order of creation is used below, where the first listed entry is expected to be "admin"
  // and the second "app".
  json::object admin = create("admin", true, 0);
  json::object app = create("app", false, 0);
  json::object brief = create("brief", false, 60);
  const std::string admin_pw(admin.at("password").as_string());
  const std::string app_pw(app.at("password").as_string());
  EXPECT_NE(admin.at("username"), app.at("username"));
  EXPECT_GE(app_pw.size(), 32u);
  EXPECT_TRUE(plain_ok(admin, admin_pw));
  EXPECT_TRUE(plain_ok(app, app_pw));
  // Both passwords are valid in this cluster, so this shows that a password is tied to its own
  // user.
  EXPECT_FALSE(plain_ok(app, admin_pw));
  EXPECT_TRUE(is_superuser(admin));
  EXPECT_FALSE(is_superuser(app));
  // Searched after logins with this password, so that anything written while authenticating is
  // covered too.
  EXPECT_EQ(DatabaseBytes().find(app_pw), std::string::npos);

  json::object which;
  which["virtual_cluster_id"] = vci;
  auto listed = Call(*c, AccountOperation::kListClusterCredentials, which);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  const auto& creds = listed->as_object().at("credentials").as_array();
  ASSERT_EQ(creds.size(), 3u);
  EXPECT_EQ(creds[0].at("name").as_string(), "admin");
  EXPECT_EQ(creds[0].at("username"), admin.at("username"));
  EXPECT_TRUE(creds[0].at("is_cluster_superuser").as_bool());
  EXPECT_EQ(creds[0].at("agent_pool_name").as_string(), up.DefaultAgentPoolName.String());
  // The name, user and flags can be listed again at any time, but the password is given out once,
  // in the answer to its creation.
  EXPECT_FALSE(creds[1].as_object().contains("password"));

  json::object del = which;
  del["id"] = admin.at("id");
  auto gone = Call(*c, AccountOperation::kDeleteClusterCredentials, del);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_FALSE(plain_ok(admin, admin_pw));
  // Deleting the credential must also take away the superuser right of its user name; otherwise
  // the ACL side would still list a user that no longer exists.
  EXPECT_FALSE(is_superuser(admin));
  // Deletion is not idempotent: the second call finds no such ID and answers 404.
  auto twice = Call(*c, AccountOperation::kDeleteClusterCredentials, del);
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error().message(), HasSubstr("status code: 404"));

  // Credentials with a lifetime stop working once it has passed.
  EXPECT_TRUE(plain_ok(brief, std::string(brief.at("password").as_string())));
  // One second past the 60 that "brief" was given. The account's own session lasts seven days, so
  // the calls below are still accepted.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_FALSE(api_->Expire());
  EXPECT_FALSE(plain_ok(brief, std::string(brief.at("password").as_string())));
  listed = Call(*c, AccountOperation::kListClusterCredentials, which);
  ASSERT_TRUE(listed.ok());
  // Of the three, "admin" was deleted and "brief" expired, which leaves "app".
  ASSERT_EQ(listed->as_object().at("credentials").as_array().size(), 1u);
  EXPECT_EQ(listed->as_object().at("credentials").as_array()[0].at("id"), app.at("id"));
  EXPECT_TRUE(plain_ok(app, app_pw));
}

TEST_F(AccountAPITest, ConfigurationRoundTripDrivesAclsAndTopicDefaults) {
  auto [c, up] = SignUp("config");
  const std::string vci = up.DefaultVirtualClusterID.String();
  json::object which;
  which["virtual_cluster_id"] = vci;
  auto describe = [&] {
    auto r = Call(*c, AccountOperation::kDescribeVirtualClusterConfiguration, which);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->as_object().at("virtual_cluster_configuration").as_object() : json::object();
  };
  // Sends just the settings in `cfg`. What is left out or null keeps its value, so a caller
  // changes one setting without having to read the others first.
  auto update = [&](json::object cfg) {
    json::object b = which;
    b["virtual_cluster_configuration"] = std::move(cfg);
    return Call(*c, AccountOperation::kUpdateVirtualClusterConfiguration, b);
  };
  json::object before = describe();
  EXPECT_EQ(before.at("are_acls_enabled"), false);
  EXPECT_EQ(before.at("is_auto_create_topic_enabled"), true);
  // to_number accepts each numeric kind that Boost.JSON may have parsed the value into, whereas
  // as_int64 would throw for an unsigned one.
  EXPECT_EQ(before.at("default_num_partitions").to_number<int64_t>(), 1);
  // 604800000 ms is seven days: 7 * 24 * 3600 * 1000.
  EXPECT_EQ(before.at("default_retention_millis").to_number<int64_t>(), 604800000);

  // Only ACLs, the others null as the client sends them: the rest stays.
  json::object acls_on;
  acls_on["are_acls_enabled"] = true;
  acls_on["is_auto_create_topic_enabled"] = nullptr;
  acls_on["default_num_partitions"] = nullptr;
  acls_on["default_retention_millis"] = nullptr;
  ASSERT_TRUE(update(acls_on).ok());
  json::object mid = describe();
  EXPECT_EQ(mid.at("are_acls_enabled"), true);
  EXPECT_EQ(mid.at("is_auto_create_topic_enabled"), true);
  EXPECT_EQ(mid.at("default_num_partitions").to_number<int64_t>(), 1);
  // The agent reads the switch from the cluster description.
  streampb::Response d = cp_->HandleStream(vci, [] {
    streampb::Request r;
    r.set_request_type(streampb::DESCRIBE_CLUSTER);
    r.mutable_describe_cluster();
    return r;
  }());
  const auto& conf = d.describe_cluster().configuration().configuration();
  ASSERT_TRUE(conf.contains(streampb::ClusterConfiguration::ACLS_ENABLED));
  EXPECT_TRUE(conf.at(streampb::ClusterConfiguration::ACLS_ENABLED).bool_value());
  // Another cluster is untouched.
  EXPECT_FALSE(cp_->acl()->Settings(vci_)->acls_enabled);

  // are_acls_enabled is absent here rather than null, and stays true from the first update: both
  // forms leave a setting alone.
  json::object topics;
  topics["is_auto_create_topic_enabled"] = false;
  topics["default_num_partitions"] = 3;
  topics["default_retention_millis"] = 3600000;
  ASSERT_TRUE(update(topics).ok());
  json::object after = describe();
  EXPECT_EQ(after.at("are_acls_enabled"), true);
  EXPECT_EQ(after.at("is_auto_create_topic_enabled"), false);
  EXPECT_EQ(after.at("default_num_partitions").to_number<int64_t>(), 3);
  EXPECT_EQ(after.at("default_retention_millis").to_number<int64_t>(), 3600000);

  // New topics of that cluster get the defaults; the process-wide ones stay for the others.
  streampb::Request create;
  create.set_request_type(streampb::CREATE_STREAM_REQUEST);
  // Nothing but the name is set, so the partition count and the retention have to come from the
  // defaults of the cluster.
  create.mutable_create_stream()->add_streams()->set_stream_name("orders");
  streampb::Response made = cp_->HandleStream(vci, create);
  ASSERT_FALSE(made.has_error()) << made.error().message();
  ASSERT_EQ(made.create_stream().descriptions_size(), 1);
  EXPECT_EQ(made.create_stream().descriptions(0).num_shards(), 3u);
  // The setting is in milliseconds and the stream's retention in nanoseconds, hence the factor of
  // a million: 3600000 ms, one hour, becomes 3,600,000,000,000 ns. The uint64_t operand keeps the
  // product in 64 bits.
  EXPECT_EQ(made.create_stream().descriptions(0).retention_period_nanos(),
            uint64_t{3600000} * 1'000'000);
  auto defaults = cp_->TopicDefaultsOf(vci_);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->partitions, 1u);
  EXPECT_TRUE(defaults->auto_create_topics);

  // One setting with a value that must be refused, either for its range or for its JSON type.
  struct Bad {
    const char* key;
    json::value value;
  };
  // Covers a partition count below and above what is accepted, a negative retention that is not
  // allowed, a string where a bool belongs and a fraction where a whole number belongs. Each is
  // sent alone, so the 400 can only be due to that value.
  for (const Bad& b : {Bad{"default_num_partitions", 0}, Bad{"default_num_partitions", 100001},
                       Bad{"default_retention_millis", -2}, Bad{"are_acls_enabled", "yes"},
                       Bad{"default_num_partitions", 1.5}}) {
    json::object cfg;
    cfg[b.key] = b.value;
    auto r = update(cfg);
    ASSERT_FALSE(r.ok()) << b.key;
    EXPECT_THAT(r.error().message(), HasSubstr("status code: 400")) << b.key;
  }
  // Comparing the whole object shows that no refused update changed any setting on its way to the
  // error.
  EXPECT_EQ(describe(), after);
}

TEST_F(AccountAPITest, AnotherAccountsClusterIsNotFound) {
  auto [a, up_a] = SignUp("alpha");
  auto [b, up_b] = SignUp("beta");
  // Two clusters that are not alpha's: one of another account and the fixture's own. Both are
  // answered with 404 rather than 403, so the answer does not tell the caller that the cluster
  // exists.
  for (const std::string& foreign : {up_b.DefaultVirtualClusterID.String(), vci_}) {
    json::object which;
    which["virtual_cluster_id"] = foreign;
    for (AccountOperation op :
         {AccountOperation::kDescribeVirtualClusterConfiguration,
          AccountOperation::kListClusterCredentials, AccountOperation::kDescribeCluster}) {
      auto r = Call(*a, op, which);
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr("status code: 404"));
    }
    json::object cred = which;
    cred["credentials_name"] = "intruder";
    auto r = Call(*a, AccountOperation::kCreateClusterCredentials, cred);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("status code: 404"));
    json::object cfg = which;
    cfg["virtual_cluster_configuration"] = json::object{{"are_acls_enabled", true}};
    EXPECT_FALSE(Call(*a, AccountOperation::kUpdateVirtualClusterConfiguration, cfg).ok());
    // Looks at the setting itself and not just at the answer, which would also catch an update
    // that is written first and refused afterwards.
    EXPECT_FALSE(cp_->acl()->Settings(foreign)->acls_enabled);
  }
  // Each account sees its own cluster only, found by ID or by name.
  auto list = Sync(b->ListVirtualClusters(core::Context()));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->VirtualClusters.size(), 1u);
  EXPECT_EQ(list->VirtualClusters[0].ID, up_b.DefaultVirtualClusterID);
  // An empty ID makes the call fall back to the name, which is given without its "vcn_" prefix.
  json::object by_name;
  by_name["virtual_cluster_id"] = "";
  by_name["virtual_cluster_name_no_prefix"] = list->VirtualClusters[0].Name.StringNoPrefix();
  auto found = Call(*b, AccountOperation::kDescribeCluster, by_name);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->at("virtual_cluster").at("id").as_string(),
            up_b.DefaultVirtualClusterID.String());
  // A session of one account with the API key of another is refused.
  const std::string path = "/api/v1/list_virtual_clusters";
  // The matching pair goes first and gets 200, so path, body and key are known to be good and the
  // 401 below is down to the foreign session alone.
  EXPECT_EQ(Raw("POST", path, "null", up_b.DefaultAPIKey.StringUnredacted(),
                up_b.DefaultSessionKey.StringUnredacted())
                .first,
            200);
  EXPECT_EQ(Raw("POST", path, "null", up_b.DefaultAPIKey.StringUnredacted(),
                up_a.DefaultSessionKey.StringUnredacted())
                .first,
            401);
}

TEST_F(AccountAPITest, BadRequestsGetClearErrors) {
  auto [c, up] = SignUp("errors");
  const std::string key = up.DefaultAPIKey.StringUnredacted();
  // Builds a sign-up body that is valid but for one replaced field, so each case fails for that
  // field and nothing else. It uses the name "second", whose email does not clash with the account
  // signed up above. The JSON is put together by hand because HTTPSignupRequest could not hold a
  // null email or a string for is_demo.
  auto signup_body = [](const char* field, json::value v) {
    HTTPSignupRequest r = SignupRequest("second");
    json::object o;
    o["tenant_name"] = r.TenantName;
    o["primary_user_first_name"] = r.PrimaryUserFirstName;
    o["primary_user_last_name"] = r.PrimaryUserLastName;
    o["primary_user_email"] = r.PrimaryUserEmail;
    o["primary_user_password"] = r.PrimaryUserPassword;
    o["is_demo"] = true;
    if (field != nullptr) o[field] = std::move(v);
    return json::serialize(o);
  };
  // `key` goes out as the API key header, and an empty one sends no header at all. `code` is the
  // machine-readable name of the failure, checked beside the status because several cases share a
  // status.
  struct Case {
    std::string name, method, path, body, key;
    int status;
    std::string code;
  };
  // Some rows differ in small ways. "ERRORS-email-@example" matches the existing account's email
  // except for its case and is still taken, so emails are compared without regard to case. The
  // agent key is a real key of the same account, but not one for account calls. The cases with no
  // cluster carry a valid key, so they get past the 401 and reach the check of the body.
  const std::vector<Case> cases = {
      {"not JSON", "POST", "/api/v1/signup", "{tenant", "", 400, "invalid_json"},
      {"empty body", "POST", "/api/v1/signup", "", "", 400, "invalid_json"},
      {"array body", "POST", "/api/v1/signup", "[1]", "", 400, "invalid_request"},
      {"empty tenant", "POST", "/api/v1/signup", signup_body("tenant_name", ""), "", 400,
       "empty_tenant_name"},
      {"empty email", "POST", "/api/v1/signup", signup_body("primary_user_email", nullptr), "", 400,
       "empty_email"},
      {"empty password", "POST", "/api/v1/signup", signup_body("primary_user_password", ""), "",
       400, "empty_password"},
      {"short password", "POST", "/api/v1/signup", signup_body("primary_user_password", "abc"), "",
       400, "weak_password"},
      {"typed field", "POST", "/api/v1/signup", signup_body("is_demo", "yes"), "", 400,
       "invalid_request"},
      {"email taken", "POST", "/api/v1/signup",
       signup_body("primary_user_email", "ERRORS-email-@example"), "", 409, "email_taken"},
      {"no credentials", "POST", "/api/v1/list_virtual_clusters", "null", "", 401, "unauthorized"},
      {"unknown key", "POST", "/api/v1/list_virtual_clusters", "null", "vtk_0000", 401,
       "unauthorized"},
      {"agent key", "POST", "/api/v1/list_virtual_clusters", "null",
       up.DefaultVirtualClusterAgentKeySecret.StringUnredacted(), 401, "unauthorized"},
      {"bad JSON as account", "POST", "/api/v1/list_virtual_cluster_credentials", "{\"virt", key,
       400, "invalid_json"},
      {"no cluster", "POST", "/api/v1/list_virtual_cluster_credentials", "{}", key, 400,
       "empty_virtual_cluster_id"},
      {"wrong method", "GET", "/api/v1/list_virtual_clusters", "", key, 405, "method_not_allowed"},
      {"pipelines name a cluster", "POST", "/api/v1/create_pipeline", "{}", key, 400,
       "empty_virtual_cluster_id"},
      {"more clusters", "POST", "/api/v1/create_virtual_cluster", "{}", key, 501, "not_supported"},
      {"pipelines need an account", "POST", "/api/v1/list_pipelines", "{}", "", 401,
       "unauthorized"},
  };
  for (const Case& k : cases) {
    auto [status, body] = Raw(k.method, k.path, k.body, k.key);
    EXPECT_EQ(status, k.status) << k.name << ": " << body;
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    // A failure has to be JSON as well, whatever went wrong, so a body that does not parse stops
    // the test before its fields are read.
    ASSERT_FALSE(ec) << k.name << ": " << body;
    EXPECT_EQ(v.at("code").as_string(), k.code) << k.name;
    EXPECT_FALSE(v.at("message").as_string().empty()) << k.name;
  }
  // Compares the answer as exact text, so the order of the fields and the wording of the message
  // are fixed as well.
  EXPECT_EQ(Raw("POST", "/api/v1/create_virtual_cluster", "{}", key).second,
            R"({"code":"not_supported","message":"not supported by tavix-local"})");
}

// The six pipeline calls edit the state item the agents read; a pipeline's credentials
// authenticate from its creation until its deletion.
TEST_F(AccountAPITest, PipelinesLiveInTheStateItemWithTheirCredentials) {
  auto [c, up] = SignUp("pipelines");
  const std::string vci = up.DefaultVirtualClusterID.String();
  // `b` is taken by value, so adding the cluster ID leaves the caller's object as it was, and
  // bodies such as `which` can be used for several calls.
  auto call = [&](AccountOperation op, json::object b) {
    b["virtual_cluster_id"] = vci;
    return Call(*c, op, b);
  };
  // Reads the state item straight from the store, under the key the agents use. When there is no
  // item yet, a default State with no pipelines is returned, so callers can ask it questions
  // without checking first.
  auto stored = [&]() {
    store::KVOp get;
    get.type = store::KVOpType::kGet;
    get.filter_type = store::KVFilterType::kByKey;
    get.filter = std::string(vt::stream::pb::kPipelinesStateKey);
    auto ans = cp_->store().KVOperations(vci, streampb::PIPELINES_NAMESPACE, std::nullopt, {get});
    EXPECT_TRUE(ans.ok());
    vt::pipelines::State st;
    if (ans.ok() && !ans->results[0].empty()) {
      EXPECT_FALSE(st.Unmarshal(ans->results[0][0].value));
    }
    return st;
  };

  json::object create;
  create["pipeline_name"] = "orders";
  create["pipeline_type"] = "morva";
  auto made = call(AccountOperation::kCreatePipeline, create);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const json::object& m = made->as_object();
  EXPECT_EQ(m.at("pipeline_name"), "orders");
  // A new pipeline does not run by itself: it starts paused and with no deployed configuration,
  // and becomes "running" through the state change further down.
  EXPECT_EQ(m.at("pipeline_state"), "paused");
  EXPECT_EQ(m.at("pipeline_type"), "morva");
  EXPECT_EQ(m.at("pipeline_deployed_configuration_id"), "");
  const std::string id(m.at("pipeline_id").as_string());
  vt::pipelines::State st = stored();
  ASSERT_TRUE(st.ContainsPipeline(id));
  const std::string user = st.FindPipeline(id)->credentials_username();
  const std::string secret = st.FindPipeline(id)->credentials_secret();
  auto plain_ok = [&](const std::string& password) {
    auto ans = cp_->sasl()->Authenticate(vci, PlainStep(user, password));
    return ans.ok() && ans->auth_success();
  };
  // The pipeline is still paused at this point, so its credentials do not depend on it running.
  EXPECT_TRUE(plain_ok(secret));
  EXPECT_FALSE(plain_ok("pcp_wrong"));

  // `want` is looked for in the client's error message, which holds the status, the code and the
  // text of the answer; each row can pick whichever of them tells its refusal best.
  struct Refusal {
    AccountOperation op;
    json::object body;
    std::string want;
  };
  // The bodies leave out the cluster ID, which call() adds. The empty body of the last row
  // therefore gets past the cluster check and fails for its missing pipeline ID.
  const Refusal refusals[] = {
      {AccountOperation::kCreatePipeline,
       {{"pipeline_name", "orders"}},
       "pipeline with name: orders already exists"},
      {AccountOperation::kCreatePipeline, {{"pipeline_name", "a=b"}}, "cannot contain"},
      {AccountOperation::kCreatePipeline,
       {{"pipeline_name", "x"}, {"pipeline_type", "other"}},
       "invalid_pipeline_type"},
      {AccountOperation::kCreatePipelineConfiguration,
       {{"pipeline_id", id}},
       "empty_configuration_yaml"},
      {AccountOperation::kCreatePipelineConfiguration,
       {{"pipeline_id", "nope"}, {"configuration_yaml", "input: {}"}},
       "status code: 404"},
      {AccountOperation::kChangePipelineState,
       {{"pipeline_id", id}, {"desired_state", "RUN"}},
       "unknown desired state: RUN"},
      {AccountOperation::kChangePipelineState,
       {{"pipeline_id", id}, {"deployed_configuration_id", "c"}},
       "can't deploy unknown configuration ID: c"},
      {AccountOperation::kDescribePipeline, {}, "empty_pipeline_id"},
  };
  for (const Refusal& r : refusals) {
    auto got = call(r.op, r.body);
    ASSERT_FALSE(got.ok()) << json::serialize(r.body);
    EXPECT_THAT(got.error().message(), HasSubstr(r.want));
  }

  json::object add;
  add["pipeline_id"] = id;
  // A small but complete configuration with an input and an output. api_ was made without a
  // linter, so this test does not cover how configurations are checked.
  add["configuration_yaml"] = "input:\n  generate:\n    mapping: root = 1\noutput:\n  drop: {}\n";
  auto cfg = call(AccountOperation::kCreatePipelineConfiguration, add);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  json::object run;
  run["pipeline_id"] = id;
  // The request names no configuration, and yet the description below shows the one just added as
  // deployed.
  run["desired_state"] = "running";
  ASSERT_TRUE(call(AccountOperation::kChangePipelineState, run).ok());
  json::object which;
  which["pipeline_id"] = id;
  auto desc = call(AccountOperation::kDescribePipeline, which);
  ASSERT_TRUE(desc.ok()) << desc.error().message();
  const json::object& ov = desc->as_object().at("pipeline_overview").as_object();
  EXPECT_EQ(ov.at("state"), "running");
  EXPECT_EQ(ov.at("deployed_configuration_id"), cfg->as_object().at("configuration_id"));
  const auto& configs = desc->as_object().at("pipeline_configurations").as_array();
  ASSERT_EQ(configs.size(), 1u);
  // Versions count from 1, and the configuration refused earlier for its missing YAML has used up
  // none.
  EXPECT_EQ(configs[0].at("version"), 1);
  auto listed = call(AccountOperation::kListPipelines, {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->as_object().at("pipelines").as_array().size(), 1u);
  // Taken just before the deletion, to show below that removing a pipeline raises the state's
  // version too, as a reader that compares versions needs.
  const uint64_t before = stored().Version();
  EXPECT_EQ(stored().FindPipeline(id)->desired_state(), vt::pipelines::Pipeline::RUNNING);

  ASSERT_TRUE(call(AccountOperation::kDeletePipeline, which).ok());
  EXPECT_FALSE(stored().ContainsPipeline(id));
  EXPECT_GT(stored().Version(), before);
  // The secret was accepted earlier in this test, so this refusal comes from the deletion.
  EXPECT_FALSE(plain_ok(secret));
  auto again = call(AccountOperation::kDeletePipeline, which);
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("status code: 404"));
}

// Sends `head` on a new connection and then, while the server keeps the connection open, one
// more byte of the body between waits when `trickle`; true once the server has closed it.
bool ServerCutsOff(uint16_t port, const std::string& head, bool trickle) {
  // A plain socket is used because an HTTP client would send the whole body; here the request has
  // to stay unfinished.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failure to connect returns false, so that it fails the test instead of passing for a server
  // that cut the connection.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  bool closed = false;
  // The count only bounds the wait on a server that never cuts the connection off.
  for (int i = 0; i < 600 && !closed; ++i) {
    // Each round waits up to 50 ms for something to read, so the 600 rounds last about 30 seconds
    // at most.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[512];
      // recv gives 0 for an orderly close and -1 for a reset, and both count as closed. A positive
      // result is part of an answer the server may send first; it is thrown away and the loop goes
      // on until the close itself.
      closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
    } else if (trickle) {
      ::send(fd, "x", 1, MSG_NOSIGNAL);
    }
  }
  ::close(fd);
  return closed;
}

// A request whose body stops arriving, or arrives too slowly to end in time, does not hold its
// connection: the whole request must arrive within the read time-out.
TEST_F(AccountAPITest, SlowRequestsAreCutOff) {
  HTTPOptions o;
  o.accounts = api_.get();
  // Longer than the 50 ms between trickled bytes. A limit on the gap between bytes would never
  // strike in the trickled case; a limit on the whole request does after about four of them.
  o.read_timeout = std::chrono::milliseconds(200);
  HTTPService slow(*cp_, o);
  ASSERT_FALSE(slow.Listen());
  auto served = boost::asio::co_spawn(core::Executor::Default().executor(), slow.Serve(),
                                      boost::asio::use_future);
  struct Case {
    const char* name;
    std::string path;
    bool trickle;
  };
  // The first case sends nothing after its head, the second goes on with a byte per round. At that
  // pace the promised 100000 bytes would take well over an hour, so neither request can end by
  // itself.
  for (const Case& c : {Case{"stalled agent call", "/api/v1/agent/stream", false},
                        Case{"trickled account call", "/api/v1/signup", true}}) {
    // Promises 100000 bytes and delivers three of them. The key is a valid one, so a refusal of
    // the key cannot be what closes the connection.
    const std::string head = "POST " + c.path +
                             " HTTP/1.1\r\nHost: tavix\r\nvellumtide-api-key: " + key_ +
                             "\r\nContent-Length: 100000\r\n\r\n{\"a";
    EXPECT_TRUE(ServerCutsOff(slow.Port(), head, c.trickle)) << c.name;
  }
  // The service is a local object, so it is closed and its Serve coroutine awaited before the end
  // of the scope destroys it.
  auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(core::RunSync(slow.Close(p.first)));
  p.second();
  served.wait_for(std::chrono::seconds(10));
}

// Sends `request` on a new connection and never reads its answer, sending one byte more between
// waits instead; true once the server has given the connection up (the unread bytes make its
// close a reset).
bool ServerDropsANonReader(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // A small receive buffer fills up quickly, and then the server's writes stall. It is set before
  // connect, because the window that TCP offers is negotiated while the connection is set up.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  bool dropped = false;
  // The count only bounds the wait on a server that never gives the connection up.
  for (int i = 0; i < 600 && !dropped; ++i) {
    // No events are asked for: POLLERR and POLLHUP are reported anyway, while asking for POLLIN
    // would make poll return at once for the answer that lies there unread, and the loop would
    // race through its rounds.
    pollfd p{fd, 0, 0};
    // The drop shows up in one of two ways: poll reports the reset, or the next send fails on the
    // dead connection. MSG_NOSIGNAL makes that send return an error; without it SIGPIPE would end
    // the test process.
    dropped = (::poll(&p, 1, 50) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) ||
              ::send(fd, "x", 1, MSG_NOSIGNAL) < 0;
  }
  ::close(fd);
  return dropped;
}

// A caller that stops taking its answer does not hold the connection and the answer for good.
TEST_F(AccountAPITest, AnswersThatAreNotTakenAreCutOff) {
  HTTPOptions o;
  // The test relies on this limit for the sending of an answer as well; no other option is
  // changed.
  o.read_timeout = std::chrono::milliseconds(200);
  HTTPService slow(*cp_, o);
  ASSERT_FALSE(slow.Listen());
  auto served = boost::asio::co_spawn(core::Executor::Default().executor(), slow.Serve(),
                                      boost::asio::use_future);
  // An answer far larger than what the sockets buffer.
  store::KVOp put;
  put.type = store::KVOpType::kPut;
  // 24 << 20 is 25,165,824 bytes, or 24 MiB. The value is put into the store directly, so that
  // only the answer is large and the request stays small.
  put.items.push_back(store::KVItem{"big", std::string(size_t{24} << 20, 'v')});
  ASSERT_TRUE(store_->KVOperations(vci_, streampb::PIPELINES_NAMESPACE, std::nullopt, {put}).ok());
  streampb::Request req;
  req.set_request_type(streampb::KV_OPERATIONS_REQUEST);
  req.mutable_kv_operations()->set_namespace_(streampb::PIPELINES_NAMESPACE);
  auto* get = req.mutable_kv_operations()->add_operations();
  get->set_operation_type(streampb::KV_OPERATION_GET);
  get->mutable_get()->mutable_filter()->set_filter_type(streampb::KVFilter::FILTER_BY_KEY);
  get->mutable_get()->mutable_filter()->set_filter("big");
  const std::string body = req.SerializeAsString();
  // The request is complete, body included, so what gets cut off here is the answer and not a
  // request still on its way. The body is binary and may hold NULs, which is why its length comes
  // from size().
  const std::string request = "POST " + std::string(vt::stream::pb::kStreamServicePath) +
                              " HTTP/1.1\r\nHost: tavix\r\nvellumtide-api-key: " + key_ +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  EXPECT_TRUE(ServerDropsANonReader(slow.Port(), request));
  auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(core::RunSync(slow.Close(p.first)));
  p.second();
  served.wait_for(std::chrono::seconds(10));
}

// ListOffsets by time may read record times from the buckets, a wait on the network: those reads
// run on the network pool, never on the pool of CPU and database work, whether the agent
// forwards the request alone or, as it does by default, batched with others of its key.
TEST_F(AccountAPITest, ListOffsetsReadsBucketsOnTheNetworkPool) {
  // Gets one entry per call of the hook below, made on a thread of the server. The test clears it
  // before a request and reads it once that request is answered, so the two sides do not use it at
  // the same time.
  std::vector<bool> on_network;
  Options opts;
  // Stands in for reading a batch's record times from a bucket, and notes whether the thread it
  // was called on belongs to the network pool.
  opts.batch_times = [&](const std::string&,
                         const store::BatchPlace&) -> core::Result<std::vector<RecordTime>> {
    on_network.push_back(
        core::Executor::Default().network_pool().get_executor().running_in_this_thread());
    // One record time, to go with the batch's count of 1.
    return std::vector<RecordTime>{{0, 5}};
  };
  // A second control plane over the same store, needed because the hook is passed in at
  // construction and the fixture's own was made without it.
  ControlPlane timed(*store_, clock_, opts);
  HTTPService http(timed, HTTPOptions{});
  ASSERT_FALSE(http.Listen());
  auto served = boost::asio::co_spawn(core::Executor::Default().executor(), http.Serve(),
                                      boost::asio::use_future);
  // A topic with one committed batch, and a ListOffsets request by time for it; the batch's
  // record times are read once, so each case has a topic of its own.
  uint64_t file_id = 0;
  auto topic_asked = [&](const std::string& topic) {
    const uint32_t sid = CreateStream(topic, 1);
    store::CommitFile f;
    // Each committed file gets its own ID, 1 for the first topic and 2 for the second.
    f.file_id = ++file_id;
    f.timestamp_nanos = 1;
    // The location need not exist, since the hook answers in place of a read.
    f.bucket_url = "file:///nowhere";
    f.batches.push_back(store::CommitBatch{});
    f.batches[0].stream_id = sid;
    f.batches[0].count = 1;
    EXPECT_TRUE(store_->PutFileBatch(vci_, {f}).ok());
    kafkaproto::ListOffsetsRequest lo;
    lo.SetVersion(1);
    kafkaproto::ListOffsetsRequest::ListOffsetsTopic t;
    t.Name = topic;
    kafkaproto::ListOffsetsRequest::ListOffsetsPartition part;
    // Asks for a real point in time. The special values of Kafka's protocol, -1 for the latest
    // offset and -2 for the earliest, would not need record times, and the hook might then not be
    // called.
    part.Timestamp = 0;
    t.Partitions.push_back(part);
    lo.Topics.push_back(t);
    streampb::KafkaRequest kr;
    kr.set_key(kafkaproto::ListOffsetsRequest::kKey);
    // Must match the version the body is encoded with, as the receiver decodes the bytes by it.
    kr.set_version(1);
    EXPECT_FALSE(lo.AppendTo(*kr.mutable_encoded_request()));
    return kr;
  };
  streampb::Request single;
  single.set_request_type(streampb::KAFKA_REQUEST);
  *single.mutable_kafka() = topic_asked("single");
  streampb::Request batched;
  batched.set_request_type(streampb::KAFKA_BATCH_REQUEST);
  *batched.mutable_kafka_batch()->add_kafkarequests() = topic_asked("batched");

  for (const auto& [name, env] : {std::pair{"single", &single}, std::pair{"batched", &batched}}) {
    // Drops the entries of the case before, which could otherwise satisfy the check that the hook
    // was called.
    on_network.clear();
    vt::xhttp::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(http.Port()) + "/api/v1/agent/stream";
    r.header.Set("vellumtide-api-key", key_);
    r.body = env->SerializeAsString();
    auto resp = Sync(vt::xhttp::NewDefaultClient()->Do(core::Context(), std::move(r)));
    ASSERT_TRUE(resp.ok()) << name << ": " << resp.error().message();
    ASSERT_EQ(resp->status, 200) << name << ": " << resp->body;
    streampb::Response answer;
    ASSERT_TRUE(answer.ParseFromString(resp->body)) << name;
    // Status 200 only says that the envelope was answered; a failure of the request itself is
    // carried inside it.
    ASSERT_FALSE(answer.has_error()) << name << ": " << answer.error().message();
    // Needed before the count below, which would also be 0 for an empty list if the hook had never
    // run.
    ASSERT_FALSE(on_network.empty()) << name;
    EXPECT_EQ(std::count(on_network.begin(), on_network.end(), false), 0) << name;
  }
  auto p = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(core::RunSync(http.Close(p.first)));
  p.second();
  served.wait_for(std::chrono::seconds(10));
}

// A forwarded JoinGroup that waits for its group is answered once its budget is spent, also
// when a wait between polls ends past the deadline (a late wake-up): it does not go on polling.
TEST_F(AccountAPITest, AJoinWaitingPastItsDeadlineIsAnswered) {
  // Encodes a JoinGroup as an agent forwards it. An empty `member` asks for a new member, so both
  // calls below join as different members of the one group "waiters".
  auto forward = [&](const std::string& member) {
    kafkaproto::JoinGroupRequest j;
    // With version 3 a first join without a member ID is taken in directly; from version 4 on,
    // Kafka's protocol first answers it with MEMBER_ID_REQUIRED, and B would not get as far as
    // waiting.
    j.SetVersion(3);
    j.GroupId = "waiters";
    j.SessionTimeoutMs = 10000;
    // Both group time-outs, 10 and 20 seconds, are longer than the 3 seconds B's call is given.
    // After the first jump of 5 seconds the call's deadline has passed but neither of these has,
    // so the group itself has no reason yet to end the wait.
    j.RebalanceTimeoutMs = 20000;
    j.MemberId = member;
    j.ProtocolType = "consumer";
    kafkaproto::JoinGroupRequest::JoinGroupRequestProtocol p;
    p.Name = "range";
    p.Metadata = "m";
    j.Protocols.push_back(p);
    streampb::Request req;
    req.set_request_type(streampb::KAFKA_REQUEST);
    auto* kr = req.mutable_kafka();
    kr->set_key(kafkaproto::JoinGroupRequest::kKey);
    kr->set_version(3);
    EXPECT_FALSE(j.AppendTo(*kr->mutable_encoded_request()));
    return req;
  };
  // A is the group's only member; B's join then waits for A to join again.
  streampb::Response a = cp_->HandleStream(vci_, forward(""));
  ASSERT_FALSE(a.has_error()) << a.error().message();
  kafkaproto::JoinGroupResponse joined;
  // Set before reading, since the layout of the bytes depends on the version.
  joined.SetVersion(3);
  ASSERT_FALSE(joined.ReadFrom(a.kafka().encoded_response()));
  ASSERT_EQ(joined.ErrorCode, 0);
  // waits() below takes any pending timer for B's wait between polls, which holds only if there is
  // none before B starts.
  ASSERT_EQ(clock_.PendingTimers(), 0u);

  // The request blocks until it is answered, and it is answered only after the clock has moved, so
  // it needs a thread of its own while this one drives the clock.
  auto b = std::async(std::launch::async, [&] {
    vt::xhttp::Request r;
    r.method = "POST";
    r.url = url_ + std::string(vt::stream::pb::kStreamServicePath);
    r.header.Set("vellumtide-api-key", key_);
    // The call's budget, counted on the fixture's clock.
    r.header.Set("vellumtide-timeout-ms", "3000");
    r.body = forward("").SerializeAsString();
    // A limit in real time, unlike the budget above. The future of std::async waits for its thread
    // when destroyed, so a join that is never answered would otherwise hang the test instead of
    // failing it.
    auto limited = core::WithTimeout(core::Context::Background(), std::chrono::seconds(30));
    auto resp = Sync(vt::xhttp::NewDefaultClient()->Do(limited.first, std::move(r)));
    limited.second();
    return resp;
  });
  auto waits = [&] { return clock_.PendingTimers() > 0; };
  auto answered = [&] {
    // Also serves as the pause of both loops: each check waits up to 10 ms, so 3000 rounds last
    // about 30 seconds rather than spinning through at once.
    return b.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  };
  // The count only bounds the wait on a server that never does either.
  for (int i = 0; i < 3000 && !waits() && !answered(); ++i) {
  }
  ASSERT_TRUE(waits()) << "B's join did not wait between polls";
  // The wait between polls ends well past the call's deadline. A task woken inside the jump may
  // still see the time of its timer and poll once more, so the clock is then driven on, half a
  // second whenever something waits on it; a join that polls on past its deadline is never
  // answered, however far the clock goes. The count only bounds the wait on a server that
  // neither waits nor answers.
  clock_.Advance(std::chrono::seconds(5));
  // Adds up how far the clock has been moved after the first jump; at half a second a step, the
  // limit of 20 seconds is reached after 40 steps.
  core::Duration driven{0};
  for (int i = 0; i < 3000 && !answered() && driven < std::chrono::seconds(20); ++i) {
    // With no timer pending, the server is either working on the answer or about to wait again.
    // Moving the clock then would use up the 20 seconds without waking anything.
    if (!waits()) continue;
    clock_.Advance(std::chrono::milliseconds(500));
    driven += std::chrono::milliseconds(500);
  }
  ASSERT_TRUE(answered()) << "the join polls on past its deadline";
  auto resp = b.get();
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // Running out of budget is no HTTP failure: the answer still comes with 200 and an envelope.
  ASSERT_EQ(resp->status, 200) << resp->body;
  streampb::Response env;
  ASSERT_TRUE(env.ParseFromString(resp->body));
  EXPECT_EQ(env.request_type(), streampb::KAFKA_REQUEST);
  // Either form will do, an error in the envelope or an encoded Kafka response, because the test
  // is about the join being answered at all.
  EXPECT_TRUE(env.has_error() || env.has_kafka());
}

TEST(CookieValue, FindsTheNamedCookie) {
  EXPECT_EQ(CookieValue({"a=1; vellumtide-session-token=s1; b=2"}, kSessionCookie), "s1");
  // Covers two things at once: the cookie may be in a later header value than the first, and
  // quotes around its value are taken off.
  EXPECT_EQ(CookieValue({"a=1", "vellumtide-session-token=\"s2\""}, kSessionCookie), "s2");
  // The name has to match as a whole; a cookie whose name merely ends in it is a different cookie.
  EXPECT_EQ(CookieValue({"xvellumtide-session-token=s3"}, kSessionCookie), "");
  EXPECT_EQ(CookieValue({}, kSessionCookie), "");
}

}  // namespace
}  // namespace tavix::server
