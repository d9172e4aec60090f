/*
 * Runs group requests through a real AgentHandler whose in-agent paths are a GroupPaths over
 * fakes, to show where each request ends up. Env wires it together, Encoded turns a request into
 * wire form, Env::Do drives the handler, and Decode reads the answer back. Which side served a
 * request is judged from what the fakes recorded: groups for polled calls, tavix for forwarded
 * ones, other for the remaining keys. A test must set the groups callback it relies on before
 * calling Do.
 */
#include "pkg/kafka/agent/groups/group_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kafkaproto/generated/messages.h"
#include "pkg/kafka/agent/fake_tavix.h"
#include "pkg/kafka/agent/groups/test_fakes.h"

namespace vt::kafka::agent::groups {
namespace {

namespace kp = ::kafkaproto;
using namespace std::chrono_literals;
using testing::Drive;
using testing::FakeAuthorizer;
using testing::FakeGroupClient;
using testing::JoinCompleted;
using testing::JoinPollAgain;
using testing::Observed;
using testing::SyncCompleted;

protocol::KafkaClientEncodedRequest Encoded(const kp::Request& r) {
  auto owner = std::make_shared<std::string>();
  if (r.IsFlexible()) owner->push_back('\0');  // the header's empty tag section
  // Appends after any tag byte already pushed, so the header's tag section comes before the body.
  EXPECT_FALSE(r.AppendTo(*owner));
  protocol::KafkaClientEncodedRequest e;
  e.Owner = owner;
  e.EncodedRequest = *owner;
  e.Key = r.ApiKey();
  e.Version = r.GetVersion();
  e.CorrelationID = 9;
  e.ClientID = "consumer-1";
  e.Timestamp = core::WallTime(std::chrono::seconds(1'700'000'000));
  e.ConnectionRemoteAddress = "127.0.0.1:5555";
  e.ConnectionLocalAddress = "127.0.0.1:9092";
  return e;
}

// Gives null when the handler failed or produced no response, so callers assert on the pointer
// before reading fields.
template <class Resp>
std::unique_ptr<Resp> Decode(const server::HandlerResult& r, int16_t version) {
  EXPECT_FALSE(r.Err) << r.Err.message();
  if (r.Err || !r.Response) return nullptr;
  auto out = std::make_unique<Resp>();
  // The version must be set before ReadFrom, since the layout of a Kafka message depends on it; it
  // has to equal the version the request was sent with.
  out->SetVersion(version);
  EXPECT_FALSE(out->ReadFrom(r.Response->Bytes()));
  return out;
}

// Records the keys handed on to the agent's other paths.
class OtherPaths final : public InAgentPaths {
 public:
  // Stays -1 until Handle runs, which no API key used in these tests equals, so a test can tell
  // "never called" from a real key.
  std::atomic<int> last_key{-1};
  core::Task<InAgentResult> Handle(core::Context, instrumentation::Scope,
                                   protocol::KafkaClientRequest<kafkaproto::Request> req,
                                   std::optional<server::ProceedFuture>) override {
    last_key = req.Request->ApiKey();
    InAgentResult r;
    r.Error = types::ErrKafkaStorageError.WithSubError("other path");
    co_return r;
  }
};

// One handler with its fakes. The clock is declared first and therefore destroyed last: the group
// client and the polling configuration both refer to it.
struct Env {
  core::FakeClock clock;
  std::shared_ptr<FakeGroupClient> groups = std::make_shared<FakeGroupClient>(clock);
  std::shared_ptr<FakeAuthorizer> authorizer = std::make_shared<FakeAuthorizer>();
  std::shared_ptr<::vt::kafka::agent::testing::FakeTavix> tavix =
      std::make_shared<::vt::kafka::agent::testing::FakeTavix>();
  std::shared_ptr<OtherPaths> other = std::make_shared<OtherPaths>();
  std::shared_ptr<authenticate::AuthState> auth = std::make_shared<authenticate::AuthState>();
  Observed obs;
  std::shared_ptr<AgentHandler> h;

  // With groups_in_backend true the same GroupPaths is still installed; just the handler's
  // configuration differs, so the tests compare routing and not wiring.
  explicit Env(bool groups_in_backend = false) {
    GroupHandlersConfig gcfg;
    gcfg.Polling.Clock = &clock;
    auto handlers = NewGroupHandlers(groups, authorizer, gcfg);
    EXPECT_TRUE(handlers.ok());
    HandlerConfig cfg;
    cfg.AgentID = "agent-1";
    cfg.AvailabilityZoneLoader = [] { return std::string("az1"); };
    cfg.HandleConsumerGroupsInBackend = groups_in_backend;
    AgentHandler::Deps d;
    d.Client = tavix;
    d.Scope = obs.scope;
    d.InAgent = std::make_shared<GroupPaths>(*handlers, other);
    auto made = NewHandler(std::move(d), cfg);
    EXPECT_TRUE(made.ok()) << made.error().message();
    h = *made;
  }
  server::HandlerResult Do(const kp::Request& r) {
    // Drive gets the clock that group polling uses, so time in a poll is the fake clock's and not
    // real time.
    return Drive(h->HandleRequest(core::Context(), obs.scope, Encoded(r), auth, std::nullopt),
                 clock);
  }
};

// The two time-outs differ on purpose in effect: a test can tell from the value which of them
// reached the control plane.
kp::JoinGroupRequest Join(int16_t version) {
  kp::JoinGroupRequest r;
  r.SetVersion(version);
  r.GroupId = "g";
  r.SessionTimeoutMs = 10000;
  r.RebalanceTimeoutMs = 30000;
  r.ProtocolType = "consumer";
  auto& p = r.Protocols.emplace_back();
  p.Name = "range";
  p.Metadata = kp::Bytes(std::string("subscription"));
  return r;
}

TEST(GroupPathsInTheHandler, JoinGroupIsPolledAndAnsweredInTheAgent) {
  Env env;
  env.groups->join = [](const streampb::JoinGroupRequest&,
                        int n) -> core::Result<streampb::JoinGroupResponse> {
    // The first call, n = 0, asks the agent to poll again under an assigned member ID; the second
    // completes the join. The client sends one request and sees one answer, while the control
    // plane sees two calls.
    if (n == 0) return JoinPollAgain("consumer-1-abc", 1);
    auto done = JoinCompleted("consumer-1-abc", 1);
    // The member listed is also the leader, so the answer to the client carries the member list
    // with its metadata.
    auto* m = done.add_members();
    m->set_member_id("consumer-1-abc");
    m->set_metadata("subscription");
    return done;
  };
  server::HandlerResult r = env.Do(Join(7));
  auto resp = Decode<kp::JoinGroupResponse>(r, 7);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ErrorCode, 0);
  EXPECT_EQ(resp->GenerationId, 1);
  EXPECT_EQ(resp->MemberId, "consumer-1-abc");
  EXPECT_EQ(resp->Leader, "consumer-1-abc");
  EXPECT_EQ(resp->ProtocolName, std::optional<std::string>("range"));
  ASSERT_EQ(resp->Members.size(), 1u);
  EXPECT_EQ(resp->Members[0].Metadata.view(), "subscription");
  // JoinGroup is flexible from version 6 on, so version 7 must be flagged as such for its response
  // header.
  EXPECT_EQ(r.Control.IsFlexible, std::optional<bool>(true));
  auto joins = env.groups->Joins();
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].client_id(), "consumer-1");
  EXPECT_EQ(joins[0].client_host(), "127.0.0.1");
  // The ID given in the first answer has to come back in the second call, or the poll would not
  // continue as the same member.
  EXPECT_EQ(joins[1].member_id(), "consumer-1-abc");
  EXPECT_EQ(env.tavix->Calls(), 0);
  // Two polls but one authorization: the check is made once per client request. The principal is
  // the anonymous one because Env's AuthState is left as constructed.
  ASSERT_EQ(env.authorizer->Asked().size(), 1u);
  EXPECT_EQ(env.authorizer->Asked()[0].first.KafkaPrincipal, "User:ANONYMOUS");
}

// Version 0 carries no rebalance time-out on the wire; the session time-out stands in for it, as
// the control plane does when it serves the request itself.
TEST(GroupPathsInTheHandler, JoinGroupVersion0UsesTheSessionTimeoutForTheRebalance) {
  Env env;
  env.groups->join = [](const streampb::JoinGroupRequest&,
                        int) -> core::Result<streampb::JoinGroupResponse> {
    return JoinCompleted("consumer-1-abc", 1);
  };
  kp::JoinGroupRequest v0 = Join(0);
  // 12000 differs from both values set by Join, 10000 and 30000. The 30000 is lost in version 0
  // encoding, so seeing 12000 twice below shows that the session value filled both fields.
  v0.SessionTimeoutMs = 12000;
  auto resp = Decode<kp::JoinGroupResponse>(env.Do(v0), 0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ErrorCode, 0);
  EXPECT_EQ(resp->MemberId, "consumer-1-abc");
  auto joins = env.groups->Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].session_timeout_ms(), 12000);
  EXPECT_EQ(joins[0].rebalance_timeout_ms(), 12000u);
}

TEST(GroupPathsInTheHandler, SyncGroupIsAnsweredInTheAgent) {
  Env env;
  kp::SyncGroupRequest s;
  // Version 5 is the first whose request and response carry the protocol type, which is checked
  // below.
  s.SetVersion(5);
  s.GroupId = "g";
  s.GenerationId = 1;
  s.MemberId = "m-1";
  s.ProtocolType = "consumer";
  s.ProtocolName = "range";
  env.groups->sync = [](const streampb::SyncGroupRequest&,
                        int) -> core::Result<streampb::SyncGroupResponse> {
    return SyncCompleted("partitions-of-m-1");
  };
  auto resp = Decode<kp::SyncGroupResponse>(env.Do(s), 5);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ErrorCode, 0);
  EXPECT_EQ(resp->Assignment.view(), "partitions-of-m-1");
  EXPECT_EQ(resp->ProtocolType, std::optional<std::string>("consumer"));
  EXPECT_EQ(env.groups->Syncs().size(), 1u);
}

TEST(GroupPathsInTheHandler, RefusalsAreErrorAnswersOnAnOpenConnection) {
  Env env;
  // A denial without an error of its own, as opposed to an authorizer that failed.
  env.authorizer->verdict = {false, std::nullopt, core::Error()};
  auto resp = Decode<kp::JoinGroupResponse>(env.Do(Join(5)), 5);
  ASSERT_TRUE(resp);
  // Kafka's code 30 is GROUP_AUTHORIZATION_FAILED. Decode has already required r.Err to be empty,
  // so the refusal travels as an ordinary response, with generation -1 for no generation.
  EXPECT_EQ(resp->ErrorCode, 30);
  EXPECT_EQ(resp->GenerationId, -1);
  // The refusal comes before any join call reaches the control plane.
  EXPECT_TRUE(env.groups->Joins().empty());
}

TEST(GroupPathsInTheHandler, GroupsHandledInTheControlPlaneAreForwarded) {
  Env env(true);
  server::HandlerResult r = env.Do(Join(5));
  EXPECT_FALSE(r.Err) << r.Err.message();
  auto sent = env.tavix->Requests();
  ASSERT_EQ(sent.size(), 1u);
  // 11 is the API key of JoinGroup.
  EXPECT_EQ(sent[0].key(), 11);
  EXPECT_TRUE(env.groups->Joins().empty());
  // On this route the agent does not consult its authorizer, since the request never enters the
  // group handlers.
  EXPECT_TRUE(env.authorizer->Asked().empty());
}

TEST(GroupPathsInTheHandler, OtherInAgentKeysGoToTheAgentsOtherPaths) {
  Env env;
  kp::FetchRequest fetch;
  fetch.SetVersion(11);
  server::HandlerResult r = env.Do(fetch);
  // OtherPaths answers with a storage error, yet r.Err stays empty: the handler turns a path's
  // error into a response for the client.
  EXPECT_FALSE(r.Err) << r.Err.message();
  // 1 is the API key of Fetch, showing that GroupPaths passed the request to next_.
  EXPECT_EQ(env.other->last_key.load(), 1);
  EXPECT_TRUE(env.groups->Joins().empty());
}

}  // namespace
}  // namespace vt::kafka::agent::groups
