/*
 * Drives both handlers from request to answer against a fake clock, a fake control plane client
 * and a fake authorizer. A test builds a Fixture, scripts the fakes' replies, sends requests made
 * by JoinOf or SyncOf, and then checks the answer and what the fakes recorded. The fakes' records
 * matter as much as the answers, since many rules here concern the order of the checks and which
 * calls must not happen. Where the client's view counts, the test also builds the Kafka response
 * from the returned error.
 */
#include "pkg/kafka/agent/groups/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "pkg/kafka/agent/groups/test_fakes.h"

namespace vt::kafka::agent::groups {
namespace {

namespace kp = ::kafkaproto;
using namespace std::chrono_literals;
using testing::ControlPlaneError;
using testing::Drive;
using testing::FakeAuthorizer;
using testing::FakeGroupClient;
using ::testing::HasSubstr;
using testing::JoinCompleted;
using testing::JoinPollAgain;
using testing::Observed;

using JoinResult = core::Result<streampb::JoinGroupResponse>;

// The caller is a SASL user, and the request names the cluster "vci_request", which differs from
// the stream client's "vci_groups" so that a mix-up would show. The rebalance time-out of 300000
// ms leaves room for a configured maximum to lower it.
protocol::KafkaClientRequest<kp::JoinGroupRequest> JoinOf(std::string group,
                                                          std::string member = "") {
  auto r = std::make_shared<kp::JoinGroupRequest>();
  r->SetVersion(5);
  r->GroupId = std::move(group);
  r->MemberId = std::move(member);
  r->SessionTimeoutMs = 10000;
  r->RebalanceTimeoutMs = 300000;
  r->ProtocolType = "consumer";
  r->Protocols.emplace_back().Name = "range";
  return protocol::NewKafkaClientRequest(r, core::WallTime(std::chrono::seconds(5)), 7, "client-1",
                                         3, "10.9.8.7:5000", "alice", "",
                                         std::optional<std::string>("vci_request"), "User:alice");
}

// The version is a parameter because the protocol name and type are required from version 5 on.
// The caller is known by a client certificate here, in contrast to JoinOf's SASL user.
protocol::KafkaClientRequest<kp::SyncGroupRequest> SyncOf(int16_t version, std::string group,
                                                          std::string member) {
  auto r = std::make_shared<kp::SyncGroupRequest>();
  r->SetVersion(version);
  r->GroupId = std::move(group);
  r->MemberId = std::move(member);
  r->GenerationId = 1;
  r->ProtocolName = "range";
  r->ProtocolType = "consumer";
  return protocol::NewKafkaClientRequest(r, core::WallTime(std::chrono::seconds(5)), 7, "client-1",
                                         3, "10.9.8.7:5000", "", "bob-cert",
                                         std::optional<std::string>(), "User:bob-cert");
}

// The clock must stay the first member: members are initialized in order of declaration, and the
// client is built from it. The handlers keep a pointer to the same clock, so they must not be used
// after the fixture is gone.
struct Fixture {
  core::FakeClock clock;
  std::shared_ptr<FakeGroupClient> client = std::make_shared<FakeGroupClient>(clock);
  std::shared_ptr<FakeAuthorizer> authorizer = std::make_shared<FakeAuthorizer>();
  Observed obs;
  std::shared_ptr<GroupHandlers> handlers;

  explicit Fixture(core::Duration max = 0s) {
    GroupHandlersConfig cfg;
    cfg.MaxConsumerGroupRebalanceTimeout = max;
    // Without this the loops would fall back to the system clock, and their waits would no longer
    // follow the clock that Drive is given.
    cfg.Polling.Clock = &clock;
    auto made = NewGroupHandlers(client, authorizer, cfg);
    EXPECT_TRUE(made.ok()) << made.error().message();
    handlers = *made;
  }
  GroupAnswer Join(protocol::KafkaClientRequest<kp::JoinGroupRequest> req) {
    return Drive(handlers->HandleJoinGroup(core::Context(), obs.scope, std::move(req)), clock);
  }
  GroupAnswer Sync(protocol::KafkaClientRequest<kp::SyncGroupRequest> req) {
    return Drive(handlers->HandleSyncGroup(core::Context(), obs.scope, std::move(req)), clock);
  }
};

// Detail for failed assertions, so that an unexpected answer shows its error text.
std::string Describe(const GroupAnswer& a) {
  return a.Response ? "a response" : a.Error ? a.Error->Error() : "nothing";
}

TEST(NewGroupHandlers, RefusesMissingParts) {
  core::FakeClock clock;
  auto client = std::make_shared<FakeGroupClient>(clock);
  auto authorizer = std::make_shared<FakeAuthorizer>();
  // Each call leaves out one part and supplies the other, so the message shows which check
  // refused.
  auto a = NewGroupHandlers(nullptr, authorizer, {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "group client cannot be empty");
  auto b = NewGroupHandlers(client, nullptr, {});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "ACL authorizer cannot be empty");
}

// One join and one sync by different callers show that both handlers ask the same question about
// the group, each with its own caller's identity.
TEST(GroupHandlers, AskForReadOnTheLiteralGroupAsTheCaller) {
  Fixture f;
  ASSERT_TRUE(f.Join(JoinOf("orders-app")).Response);
  ASSERT_TRUE(f.Sync(SyncOf(5, "orders-app", "m-1")).Response);
  auto asked = f.authorizer->Asked();
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& q : asked) {
    EXPECT_EQ(q.second.Operation, acls::OperationType::kRead);
    EXPECT_EQ(q.second.Pattern.ResourceType, acls::ResourceType::kGroup);
    EXPECT_EQ(q.second.Pattern.PatternType, acls::PatternType::kLiteral);
    EXPECT_EQ(q.second.Pattern.Name, "orders-app");
    EXPECT_EQ(q.first.ClientAddress, "10.9.8.7") << "the host without its port";
    // The join request names "vci_request", so this fails if the context is filled from the
    // request.
    EXPECT_EQ(q.first.VirtualClusterID.String(), "vci_groups") << "the stream client's cluster";
  }
  EXPECT_EQ(asked[0].first.SASLCredentialsUsername, "alice");
  EXPECT_EQ(asked[0].first.KafkaPrincipal, "User:alice");
  EXPECT_EQ(asked[1].first.MTLSUsername, "bob-cert");
  EXPECT_EQ(asked[1].first.KafkaPrincipal, "User:bob-cert");
}

TEST(GroupHandlers, AuthorizationOutcomes) {
  // One verdict is given to both handlers, which must answer it alike.
  struct Case {
    std::string name;
    acls::AuthorizeResult verdict;
    int16_t code;  // 0: allowed
    std::string sub;
  };
  // A verdict lists the permission, the Kafka error and the plain error. With neither error a
  // refusal is code 30. A plain error becomes 56 with the prefix added by AuthorizeGroup, and a
  // Kafka error keeps its own code and sub-error.
  const Case cases[] = {
      {"allowed", {true, std::nullopt, core::Error()}, 0, ""},
      {"denied", {false, std::nullopt, core::Error()}, 30, ""},
      {"failed",
       {false, std::nullopt, core::Error("cluster cache: unavailable")},
       56,
       "error authorizing group: cluster cache: unavailable"},
      {"kafka error",
       {false, types::ErrRebalanceInProgress.WithSubError("from the authorizer"), core::Error()},
       27,
       "from the authorizer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.authorizer->verdict = c.verdict;
    GroupAnswer j = f.Join(JoinOf("g"));
    GroupAnswer s = f.Sync(SyncOf(5, "g", "m-1"));
    if (c.code == 0) {
      EXPECT_TRUE(j.Response) << Describe(j);
      EXPECT_TRUE(s.Response) << Describe(s);
      continue;
    }
    for (const GroupAnswer* a : {&j, &s}) {
      ASSERT_TRUE(a->Error) << Describe(*a);
      EXPECT_EQ(a->Error->Code(), c.code);
      EXPECT_EQ(a->Error->SubError(), c.sub);
    }
    // The fixture is new for each case, so these lists hold nothing from an earlier one.
    EXPECT_TRUE(f.client->Joins().empty()) << "a refused request reaches no control plane";
    EXPECT_TRUE(f.client->Syncs().empty());
  }
}

// The two texts differ because the join's check stands in the handler and the sync's in
// SyncGroupValidateRequest. Both requests still reach the authorizer, with an empty pattern name.
TEST(GroupHandlers, EmptyGroupIsCheckedAfterAuthorization) {
  Fixture f;
  GroupAnswer j = f.Join(JoinOf(""));
  ASSERT_TRUE(j.Error) << Describe(j);
  EXPECT_EQ(j.Error->Code(), 24);
  EXPECT_EQ(j.Error->SubError(), "group cannot be empty");
  GroupAnswer s = f.Sync(SyncOf(5, "", "m-1"));
  ASSERT_TRUE(s.Error) << Describe(s);
  EXPECT_EQ(s.Error->Code(), 24);
  EXPECT_EQ(s.Error->SubError(), "group ID cannot be empty");
  auto asked = f.authorizer->Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].second.Pattern.Name, "");
  EXPECT_TRUE(f.client->Joins().empty());
  EXPECT_TRUE(f.client->Syncs().empty());
}

TEST(GroupHandlers, TextThatIsNotUTF8IsRefusedBeforeAnyCall) {
  // The bytes FF and FE occur in no valid UTF-8 sequence.
  const std::string bad = "g\xff\xfe";
  struct Case {
    std::string name;
    std::function<GroupAnswer(Fixture&)> run;
    int16_t code;
    std::string sub;
  };
  std::vector<Case> cases = {
      {"join group ID", [&](Fixture& f) { return f.Join(JoinOf(bad)); }, 24,
       "group ID is not valid UTF-8"},
      {"join client ID",
       [&](Fixture& f) {
         // The group ID is valid here, so the refusal can come from the client ID alone.
         auto r = JoinOf("g");
         r.ClientID = "rdkafka\xc0\x80";  // an overlong NUL
         return f.Join(std::move(r));
       },
       42, "client ID is not valid UTF-8"},
      {"sync group ID", [&](Fixture& f) { return f.Sync(SyncOf(5, bad, "m-1")); }, 24,
       "group ID is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    GroupAnswer a = c.run(f);
    ASSERT_TRUE(a.Error) << Describe(a);
    EXPECT_EQ(a.Error->Code(), c.code);
    EXPECT_EQ(a.Error->SubError(), c.sub);
    // The text check comes before authorization, so even the authorizer must not have been asked.
    EXPECT_TRUE(f.authorizer->Asked().empty());
    EXPECT_TRUE(f.client->Joins().empty());
    EXPECT_TRUE(f.client->Syncs().empty());
  }
}

TEST(GroupHandlers, SyncGroupValidationRunsBeforeTheControlPlane) {
  Fixture f;
  // The member ID is tested ahead of the protocol fields and regardless of version.
  GroupAnswer missing_member = f.Sync(SyncOf(5, "g", ""));
  ASSERT_TRUE(missing_member.Error);
  EXPECT_EQ(missing_member.Error->Code(), 79);
  auto v5 = SyncOf(5, "g", "m-1");
  // An empty name is refused like an absent one from version 5 on.
  v5.Request->ProtocolName = "";
  GroupAnswer bad_v5 = f.Sync(v5);
  ASSERT_TRUE(bad_v5.Error);
  EXPECT_EQ(bad_v5.Error->Code(), 42);
  EXPECT_TRUE(f.client->Syncs().empty());
  auto v4 = SyncOf(4, "g", "m-1");
  // Version 4 lies below that limit, so even an absent name passes and the loop sends it as empty
  // text.
  v4.Request->ProtocolName.reset();
  EXPECT_TRUE(f.Sync(v4).Response);
}

// These errors match none of the loops' own rules and have no Kafka mapping. They leave the loop
// as plain errors, which the handler turns into code 56 with the message unchanged as sub-error.
TEST(GroupHandlers, PlainFailuresBecomeStorageErrors) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int) -> JoinResult {
    return core::Error("JoinGroup: error: dial tcp: connection refused");
  };
  f.client->sync = [](const streampb::SyncGroupRequest&,
                      int) -> core::Result<streampb::SyncGroupResponse> {
    return core::Error("SyncGroup: error: dial tcp: connection refused");
  };
  GroupAnswer j = f.Join(JoinOf("g"));
  ASSERT_TRUE(j.Error) << Describe(j);
  EXPECT_EQ(j.Error->Code(), 56);
  EXPECT_EQ(j.Error->SubError(), "JoinGroup: error: dial tcp: connection refused");
  GroupAnswer s = f.Sync(SyncOf(5, "g", "m-1"));
  ASSERT_TRUE(s.Error) << Describe(s);
  EXPECT_EQ(s.Error->SubError(), "SyncGroup: error: dial tcp: connection refused");
}

// The request asks for 300000 ms and the maximum is 45 s, so the smaller value, 45000, must reach
// the control plane.
TEST(GroupHandlers, JoinGroupUsesTheConfiguredMaximumRebalanceTimeout) {
  Fixture f(45s);
  ASSERT_TRUE(f.Join(JoinOf("g")).Response);
  EXPECT_EQ(f.client->Joins().at(0).rebalance_timeout_ms(), 45000u);
}

// The first reply assigns a member ID and asks to poll again; the second fails. The client must
// still learn the ID, or it could not use it when it tries again.
TEST(GroupHandlers, ErrorAnswerAfterPollingCarriesTheAdoptedMemberID) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int n) -> JoinResult {
    if (n == 0) return JoinPollAgain("m-assigned", 2);
    return ControlPlaneError(streampb::Error::GROUP_REBALANCE_TIMEOUT, "rebalance timed out");
  };
  auto req = JoinOf("g");
  // Passing a copy still shares the underlying request object, which is how the ID adopted by the
  // loop becomes visible in req below.
  GroupAnswer a = f.Join(req);
  ASSERT_TRUE(a.Error) << Describe(a);
  EXPECT_EQ(a.Error->Code(), 7);
  auto answer = protocol::NewResponseWithError(req.Request, *a.Error);
  ASSERT_TRUE(answer.ok());
  const auto& body = static_cast<const kp::JoinGroupResponse&>(*(*answer)->Codec());
  EXPECT_EQ(body.ErrorCode, 7);
  EXPECT_EQ(body.MemberId, "m-assigned");
}

TEST(GroupHandlers, JoinGroupRunsUnderASpanEndedWithItsError) {
  namespace trace = instrumentation::trace;
  // The provider is global to the process, so it affects whatever starts a span until it is
  // replaced.
  trace::SetTracerProvider(
      std::make_shared<trace::RecordingTracerProvider>(trace::RecordingTracerConfig()));
  // A destructor does the reset because a failing ASSERT returns from the test early, and later
  // tests would otherwise keep recording.
  struct Restore {
    ~Restore() { trace::SetTracerProvider(trace::NoopTracerProvider()); }
  } restore;
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int n) -> JoinResult {
    if (n == 0) return JoinCompleted("m-1", 1);
    return ControlPlaneError(streampb::Error::GROUP_REBALANCE_IN_PROGRESS, "rebalancing");
  };
  ASSERT_TRUE(f.Join(JoinOf("g")).Response);
  GroupAnswer failed = f.Join(JoinOf("g"));
  ASSERT_TRUE(failed.Error);
  ASSERT_TRUE(f.Sync(SyncOf(5, "g", "m-1")).Response);

  // The fake client notes the span it sees at each call, so the list holds two joins followed by
  // one sync.
  auto spans = f.client->Spans();
  ASSERT_EQ(spans.size(), 3u);
  ASSERT_NE(spans[0], spans[1]) << "one span per request";
  for (int i = 0; i < 2; ++i) {
    auto recorded = std::dynamic_pointer_cast<trace::RecordedSpan>(spans[i]);
    ASSERT_TRUE(recorded);
    trace::SpanData d = recorded->Data();
    EXPECT_EQ(d.name, "kafka_handle_joingroup");
    EXPECT_TRUE(d.ended);
    // The first join succeeded, so its span is ended with an empty error and its status stays
    // unset.
    if (i == 0) {
      EXPECT_EQ(d.status, trace::StatusCode::kUnset);
      EXPECT_TRUE(d.errors.empty());
    } else {
      EXPECT_EQ(d.status, trace::StatusCode::kError);
      EXPECT_EQ(d.status_description, failed.Error->Error());
    }
  }
  EXPECT_EQ(spans[2], nullptr) << "SyncGroup opens no span";
}

// A MEMBER_ID_REQUIRED answer must hand the client the member ID to rejoin with; without one it
// is answered as a storage error for that request alone.
TEST(GroupHandlers, MemberIDRequiredWithoutAMemberIDIsAnErrorForThatRequest) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    int16_t code;
    std::string sub;
    std::string member;  // of the Kafka answer
  };
  // The first two cases get the error from the control plane and the last two from the authorizer,
  // since the check covers both sources. An error that already has a usable ID passes unchanged;
  // the others become 56, with any sub-error appended.
  const Case cases[] = {
      {"assigned ID",
       [](Fixture& f) {
         f.client->join = [](const streampb::JoinGroupRequest&, int) -> JoinResult {
           return ControlPlaneError(streampb::Error::GROUP_MEMBER_ID_REQUIRED, "m-42");
         };
       },
       79, "m-42", "m-42"},
      {"empty ID from the control plane",
       [](Fixture& f) {
         f.client->join = [](const streampb::JoinGroupRequest&, int) -> JoinResult {
           return ControlPlaneError(streampb::Error::GROUP_MEMBER_ID_REQUIRED, "");
         };
       },
       56, "member ID not specified with MEMBER_ID_REQUIRED error", "old-member"},
      {"no metadata",
       [](Fixture& f) {
         f.authorizer->verdict = {false, types::ErrMemberIdRequired.WithSubError("odd"),
                                  core::Error()};
       },
       56, "member ID not specified with MEMBER_ID_REQUIRED error: odd", "old-member"},
      {"metadata of another type",
       [](Fixture& f) {
         // The metadata is an integer, which must be treated as missing and not cause a bad cast.
         f.authorizer->verdict = {false, types::ErrMemberIdRequired.WithMetadata(42),
                                  core::Error()};
       },
       56, "member ID not specified with MEMBER_ID_REQUIRED error", "old-member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    // The request brings its own ID, so the answer shows where its member ID came from: "m-42"
    // from the error's metadata, "old-member" from the request.
    auto req = JoinOf("g", "old-member");
    GroupAnswer a = f.Join(req);
    ASSERT_TRUE(a.Error) << Describe(a);
    EXPECT_EQ(a.Error->Code(), c.code);
    EXPECT_EQ(a.Error->SubError(), c.sub);
    auto answer = protocol::NewResponseWithError(req.Request, *a.Error);
    ASSERT_TRUE(answer.ok());
    const auto& body = static_cast<const kp::JoinGroupResponse&>(*(*answer)->Codec());
    EXPECT_EQ(body.ErrorCode, c.code);
    EXPECT_EQ(body.MemberId, c.member);
    // Each replaced error is logged once, as an ordinary error and not as an invariant violation.
    if (c.code != 79) {
      EXPECT_EQ(f.obs.logs->Matching("member ID not specified with MEMBER_ID_REQUIRED").size(), 1u);
      EXPECT_TRUE(f.obs.logs->Matching("[invariant violation]").empty());
    }
  }
}

}  // namespace
}  // namespace vt::kafka::agent::groups
