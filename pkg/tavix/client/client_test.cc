/*
 * Drives Client against local servers and checks both the returned values and the requests that
 * arrived. Most tests script an Account, make a blocking call through Sync and then read
 * Account::seen. The retry test steps a fake clock through Drive instead of waiting, and the
 * size-cap test pairs a stub server with an allocation tracker. The last test needs no server and
 * checks the Validate methods of the pipeline requests.
 */
#include "pkg/tavix/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kafkaproto/testing/alloc_tracker.h"
#include "pkg/core/sprintf.h"
#include "pkg/streamclient/testing/fake_control_plane.h"
#include "pkg/tavix/client/pipeline_requests.h"
#include "pkg/xerrors/http_error.h"
#include "pkg/xhttp/test_util.h"

namespace vt::tavix::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = boost::json;

// Blocks until the task is done, so temporaries in the same expression, such as a request passed
// by reference, outlive the call.
template <class T>
T Sync(core::Task<T> task) {
  return xhttp::testing::Await(std::move(task));
}

// A hosted account that records what arrives and answers as told.
struct Account {
  // The paths sit under /tenant, so a client that dropped the path of its base URL would reach
  // none of these handlers.
  Account() {
    for (const char* path : {"/tenant/api/v1/signup", "/tenant/api/v1/list_virtual_clusters",
                             "/tenant/logout", "/tenant/api/v1/logs"}) {
      server.mux().Handle(path, [this](const core::Context&, const xhttp::Request& req) {
        // Passes this as an argument instead of making the lambda a coroutine, because captures
        // live in the lambda object and not in the coroutine frame.
        return Serve(this, req);
      });
    }
    server.Start();
  }
  static core::Task<xhttp::Response> Serve(Account* self, xhttp::Request req) {
    // The lock also covers answer, so scripts run one at a time; nothing is awaited while it is
    // held. The request is recorded before its answer is made, so it is in seen once the client
    // has that answer.
    std::lock_guard lock(self->mu);
    self->seen.push_back(req);
    co_return self->answer(req);
  }
  std::string URL() { return server.URL("/tenant/"); }
  xhttp::testing::TestServer server;
  std::mutex mu;
  std::vector<xhttp::Request> seen;
  // Must be set before the first request, since calling an empty std::function throws.
  std::function<xhttp::Response(const xhttp::Request&)> answer;
};

TEST(TavixClient, ConstructionChecks) {
  EXPECT_EQ(Client::NewClient("127.0.0.1:1").error().message(),
            "scheme must be set, but was not: 127.0.0.1:1");
  // The same bad URL as above, but the empty key is reported because it is checked first.
  EXPECT_EQ(Client::New("127.0.0.1:1", ids::APIKeySecret(), {}, {}).error().message(),
            "api key cannot be empty");
  auto c = Client::New("https://cp.example.com/tenant/", ids::APIKeySecret("aks_x"), {}, {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->SendLogsURL(), "https://cp.example.com/tenant/api/v1/logs");
  EXPECT_EQ((*c)->JoinPath("/api/v1/signup"), (*c)->JoinPath("api/v1/signup"));
}

TEST(TavixClient, SignupSwitchesTheKeysOfLaterCalls) {
  Account acc;
  acc.answer = [](const xhttp::Request& r) {
    if (r.path == "/tenant/api/v1/signup") {
      // The keys id and defaultapikey differ in case from the names Signup looks up, so the test
      // passes only with a case-blind match.
      return xhttp::TextResponse(
          200, R"({"id":"ti_1","defaultapikey":"aks_new","DefaultSessionKey":"sess_1",)"
               R"("DefaultVirtualClusterID":"vci_1"})");
    }
    return xhttp::TextResponse(
        200, R"({"virtual_clusters":[{"id":"vci_1","type":"byoc","bootstrap_url":null}]})");
  };
  auto c = *Client::NewClient(acc.URL());
  auto before = Sync(c->ListVirtualClusters(core::Context()));
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->VirtualClusters.size(), 1u);
  EXPECT_EQ(before->VirtualClusters[0].Type.UIString(), "BYOC (Bring Your Own Cloud)");
  EXPECT_FALSE(before->VirtualClusters[0].BootstrapURL);
  HTTPSignupRequest req;
  req.TenantName = "demo";
  auto up = Sync(c->Signup(core::Context(), req));
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->DefaultAPIKey.StringUnredacted(), "aks_new");
  ASSERT_TRUE(Sync(c->ListVirtualClusters(core::Context())).ok());

  ASSERT_EQ(acc.seen.size(), 3u);
  EXPECT_EQ(acc.seen[0].body, "null");
  // Before the sign-up the key header is present but empty, and there is no cookie at all.
  EXPECT_TRUE(acc.seen[0].header.Has("vellumtide-api-key"));
  EXPECT_EQ(acc.seen[0].header.Get("vellumtide-api-key"), "");
  EXPECT_FALSE(acc.seen[0].header.Has("Cookie"));
  EXPECT_EQ(json::parse(acc.seen[1].body).as_object().at("tenant_name").as_string(), "demo");
  EXPECT_EQ(acc.seen[2].header.Get("vellumtide-api-key"), "aks_new");
  EXPECT_EQ(acc.seen[2].header.Get("Cookie"), "vellumtide-session-token=sess_1");
}

TEST(TavixClient, JSONFailuresAreWrappedAndNotRetried) {
  Account acc;
  acc.answer = [](const xhttp::Request&) { return xhttp::TextResponse(401, "denied"); };
  auto c = *Client::NewClient(acc.URL());
  auto r = Sync(c->ListVirtualClusters(core::Context()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error listing virtual clusters: backend error, status code: 401, err: denied");
  EXPECT_EQ(acc.seen.size(), 1u);
  acc.answer = [](const xhttp::Request&) { return xhttp::TextResponse(200, ""); };
  auto empty = Sync(c->ListVirtualClusters(core::Context()));
  // Only the start is compared, because the rest is the JSON parser's own text.
  EXPECT_THAT(empty.error().message(),
              StartsWith("error listing virtual clusters: error JSON unmarshaling response: "));
}

// JSON answers, error answers and log acknowledgements above the cap fail with ErrBodyTooLarge
// at once, without a second attempt, and the client holds no more than the cap of them.
TEST(TavixClient, AnswersAboveTheCapFail) {
  using Stub = xhttp::testing::OversizedAnswerServer;
  struct Case {
    const char* name;
    int status;
    Stub::Body body;
    bool send_logs;
  };
  // The rows pair two ways of exceeding the cap, an announced length and chunks without end, with
  // the JSON path and the retrying protobuf path. The 401 row goes through BackendError, which
  // must keep body_error in the chain for core::Is to find it.
  const Case cases[] = {
      {"JSON answer announcing 32 TiB", 200, Stub::Body::kAnnounced, false},
      {"JSON answer without end", 200, Stub::Body::kEndlessChunks, false},
      {"JSON error answer without end", 401, Stub::Body::kEndlessChunks, false},
      {"log acknowledgement without end", 200, Stub::Body::kEndlessChunks, true},
      {"log acknowledgement announcing 32 TiB", 200, Stub::Body::kAnnounced, true},
  };
  const int64_t cap = xhttp::kDefaultMaxResponseBytes;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // 1 << 45 is 32 times 2^40 bytes, the 32 TiB named in the cases.
    Stub stub(tc.status, tc.body, uint64_t{1} << 45);
    auto c = *Client::New(stub.URL("/tenant/"), ids::APIKeySecret("aks_agent"), {}, {});
    core::Error err;
    {
      // Armed after the stub and the client exist, so that their set-up is not measured.
      kafkaproto::testing::Armed armed;
      if (tc.send_logs) {
        err = Sync(c->SendLogs(core::Context(), rsmpb::SendLogsRequest())).error();
      } else {
        err = Sync(c->ListVirtualClusters(core::Context())).error();
      }
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(err, xhttp::ErrBodyTooLarge())) << err.message();
    EXPECT_THAT(err.message(), HasSubstr(core::Sprintf("answer larger than %d bytes", cap)));
    // The extra byte leaves room to tell an answer that just fills the cap from one that exceeds
    // it.
    EXPECT_LE(kafkaproto::testing::LargestAllocation(), static_cast<size_t>(cap) + 1);
    // Holds for SendLogs too: if an oversized answer counted as retryable, the policy would ask
    // again.
    EXPECT_EQ(stub.Requests(), 1);
  }
}

TEST(TavixClient, LogoutSendsTheSessionCookieOnly) {
  Account acc;
  acc.answer = [](const xhttp::Request&) { return xhttp::TextResponse(200, ""); };
  auto c = *Client::NewClient(acc.URL());
  EXPECT_FALSE(Sync(c->Logout(core::Context(), ids::SessionKeySecret("sess_9"))));
  ASSERT_EQ(acc.seen.size(), 1u);
  EXPECT_EQ(acc.seen[0].method, "GET");
  // This client never signed up, so the cookie can only come from the argument.
  EXPECT_EQ(acc.seen[0].header.Get("Cookie"), "vellumtide-session-token=sess_9");
  EXPECT_FALSE(acc.seen[0].header.Has("vellumtide-api-key"));
}

TEST(TavixClient, SendLogsRetriesLikeTheStreamClient) {
  // The listed durations are time budgets, which the clock keeps out of Waits(); what remains are
  // the waits between attempts. The client holds only the clock's address, so the clock is
  // declared first and outlives it.
  streamclient::testing::SteppingClock clock({2500ms, 5s, 15s});
  Account acc;
  acc.answer = [](const xhttp::Request&) { return xhttp::TextResponse(500, "down"); };
  auto c = *Client::New(acc.URL(), ids::APIKeySecret("aks_agent"), {},
                        ids::VirtualClusterID("vci_1"), clock);
  size_t seen_waits = 0;
  auto step = [&] {
    auto w = clock.Waits();
    // Moves time by one wait per step, and only after that wait's timer is armed, so each retry
    // falls due without real waiting.
    if (w.size() > seen_waits) clock.Advance(w[seen_waits++]);
  };
  auto r =
      streamclient::testing::Drive(c->SendLogs(core::Context(), rsmpb::SendLogsRequest()), step);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Heartbeat: error: backend error, status code: 500, err: down");
  // Five attempts, hence four waits between them, before the policy gives up.
  ASSERT_EQ(acc.seen.size(), 5u);
  EXPECT_EQ(acc.seen[0].header.Get("vellumtide-api-key"), "aks_agent");
  EXPECT_EQ(acc.seen[0].header.Get("vellumtide-virtual-cluster-id"), "vci_1");
  EXPECT_EQ(acc.seen[0].header.Get("Content-Type"), "application/protobuf");
}

TEST(TavixClient, EmptyAnswersAcceptAnyJSONButNotAnEmptyBody) {
  Account acc;
  acc.server.mux().Handle("/tenant/api/v1/delete_pipeline",
                          [&acc](const core::Context&, const xhttp::Request& req) {
                            return Account::Serve(&acc, req);
                          });
  std::string body = "null";
  // Captures body by reference, so assigning body below changes the next answer.
  acc.answer = [&body](const xhttp::Request&) { return xhttp::TextResponse(200, body); };
  auto c = *Client::NewClient(acc.URL());
  json::object req;
  req["virtual_cluster_id"] = "vci_1";
  req["pipeline_id"] = "p1";
  EXPECT_TRUE(Sync(c->Call(core::Context(), AccountOperation::kDeletePipeline, req)).ok());
  body = "";
  auto bad = Sync(c->Call(core::Context(), AccountOperation::kDeletePipeline, req));
  EXPECT_THAT(bad.error().message(),
              StartsWith("error deleting pipeline state: error JSON unmarshaling response: "));
  EXPECT_EQ(acc.seen.back().path, "/tenant/api/v1/delete_pipeline");
}

TEST(PipelineRequests, ValidationOrderAndCodes) {
  const std::string vci = "vci_2b5f4a5e_8a4e_4c43_9b6c_0b3f2f3c8a11";
  // Gives the code of an HTTPError, or the message marked plain: for other errors, so one string
  // comparison also shows which kind came back.
  auto code = [](const core::Error& e) -> std::string {
    const auto* h = core::As<xerrors::HTTPError>(e);
    return h ? h->VellumtideErrorCode() : "plain:" + e.message();
  };
  EXPECT_EQ(code(HTTPCreatePipelineRequest{"", "n", "morva"}.Validate()),
            "empty_virtual_cluster_id");
  EXPECT_EQ(code(HTTPCreatePipelineRequest{"abc", "n", "morva"}.Validate()),
            "invalid_virtual_cluster_id");
  EXPECT_FALSE(static_cast<bool>(HTTPCreatePipelineRequest{vci, "n", "morva"}.Validate()))
      << "the type is case-blind";
  EXPECT_FALSE(static_cast<bool>(HTTPCreatePipelineRequest{vci, "n", ""}.Validate()));
  // Name and type are both bad here and the name is reported, so it is checked first; the next
  // case has a good name and gets as far as the type.
  EXPECT_EQ(code(HTTPCreatePipelineRequest{vci, "", "bogus"}.Validate()), "empty_pipeline_name");
  EXPECT_EQ(code(HTTPCreatePipelineRequest{vci, "n", "bogus"}.Validate()), "invalid_pipeline_type");
  // The pipeline ID is empty as well, yet the missing YAML is what gets reported.
  EXPECT_EQ(code(HTTPCreatePipelineConfigurationRequest{vci, "", ""}.Validate()),
            "empty_configuration_yaml");
  EXPECT_EQ(code(HTTPChangePipelineStateRequest{vci, "", std::string("stopped"), {}}.Validate()),
            "plain:unknown desired state: stopped");
  EXPECT_FALSE(static_cast<bool>(
      HTTPChangePipelineStateRequest{vci, "", std::string("paused"), {}}.Validate()));
  // Describing needs a pipeline ID, while the delete request below accepts an empty one.
  EXPECT_EQ(code(HTTPDescribePipelineRequest{vci, ""}.Validate()), "empty_pipeline_id");
  EXPECT_FALSE(static_cast<bool>(HTTPDeletePipelineRequest{vci, ""}.Validate()));
  EXPECT_FALSE(static_cast<bool>(HTTPListPipelinesRequest{vci}.Validate()));
}

}  // namespace
}  // namespace vt::tavix::client
