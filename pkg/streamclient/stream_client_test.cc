/*
 * Runs the HTTP stream client against a scripted fake control plane and checks what arrives there
 * and what error or answer the caller gets. A test sets a script, then drives one client task to
 * its end with a step callback that may move time between polls. In the fixture the fake and the
 * client share one stepping clock, so retry waits cost no real time and arrival times show the
 * waits and budgets. Tests that build a client directly run on the system clock or send nothing.
 * An empty step callback suits calls that end without any retry wait.
 */
#include "pkg/streamclient/stream_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "pkg/chaos/chaos.h"
#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/envelope.h"
#include "pkg/stream/pb/stream_error.h"
#include "pkg/streamclient/http_stream_client.h"
#include "pkg/streamclient/testing/fake_control_plane.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::streamclient {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Arrival;
using testing::Drive;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using testing::ProtoAnswer;
using testing::ResponseOf;
using testing::RetryStepper;
using ::testing::StartsWith;
using testing::StatusAnswer;
using testing::SteppingClock;

instrumentation::Scope NoScope() {
  return instrumentation::Scope(logging::Logger(), nullptr, nullptr);
}

const ids::APIKeySecret kKey("aks_secret");
const ids::VirtualClusterID kVCI("vci_0000_1111");

// Member order matters here. The clock is declared first, so it exists before the fake that takes
// it and is destroyed after both the fake and the client, which hold its address. The constructor
// overwrites any clock in the options a test passes, since budgets and arrival times must be read
// from the same clock.
struct Fixture {
  explicit Fixture(StreamClientOptions opts = {}) : cp(clock) {
    opts.Clock = &clock;
    auto c =
        HTTPStreamClient::New(NoScope(), cp.URL(), kKey, kVCI, ids::AgentPoolName("pool-a"), opts);
    // EXPECT rather than ASSERT, because the return statement inside ASSERT is not allowed in a
    // constructor.
    EXPECT_TRUE(c.ok()) << c.error().message();
    client = *c;
  }
  // Waits are told apart from the budgets of the calls (first attempt, later attempts, whole
  // call, and the 20 s and 23 s of forwarded group requests).
  SteppingClock clock{{2500ms, 5s, 15s, 20s, 23s}};
  FakeControlPlane cp;
  std::shared_ptr<HTTPStreamClient> client;
};

// Gives the arrival times as fractional seconds, in the order in which the fake lists them, so
// that tests can compare them with sums of waits and budgets.
std::vector<double> ArrivalSeconds(const FakeControlPlane& cp) {
  std::vector<double> out;
  for (const Arrival& a : cp.Arrivals()) out.push_back(std::chrono::duration<double>(a.at).count());
  return out;
}

// The range is half open: lo passes and hi fails. The index only labels the failure message, since
// these checks run several times per test.
void ExpectWithin(double v, double lo, double hi, int i) {
  EXPECT_GE(v, lo) << "arrival " << i;
  EXPECT_LT(v, hi) << "arrival " << i;
}

TEST(StreamClientRetry, AllStatus500MakesFiveAttemptsWithGrowingWaits) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) { return StatusAnswer(500, "overloaded"); });
  streampb::DescribeStreamRequest req;
  req.set_stream_name("orders");
  RetryStepper step(f.clock, f.cp);
  auto r = Drive(f.client->DescribeStream(core::Context(), req), step);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "DescribeStream: error: backend error, status code: 500, err: overloaded");
  auto at = ArrivalSeconds(f.cp);
  ASSERT_EQ(at.size(), 5u);
  // The lower bounds are running sums of the waits 0.5, 1, 2 and 3 s, so the fifth arrival comes
  // at 6.5 s or later. The upper bounds leave 0.1 s more for each wait passed, which gives 6.9 s
  // after four waits.
  ExpectWithin(at[0], 0, 0.001, 0);
  ExpectWithin(at[1], 0.5, 0.6, 1);
  ExpectWithin(at[2], 1.5, 1.7, 2);
  ExpectWithin(at[3], 3.5, 3.8, 3);
  ExpectWithin(at[4], 6.5, 6.9, 4);
}

// Waits stop growing at 3 s, so the seventh attempt starts at about 12.5 s and an eighth would
// start after 15.5 s. The 15 s budget therefore ends the call before the loading limit of 8 does.
TEST(StreamClientRetry, LoadingClusterRetriesUntilTheBudgetEnds) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) { return StatusAnswer(503, "loading"); });
  streampb::DescribeClusterRequest req;
  RetryStepper step(f.clock, f.cp);
  auto r = Drive(f.client->DescribeCluster(core::Context(), req), step);
  ASSERT_FALSE(r.ok());
  // When the budget ends, the context's error replaces the last attempt's error. A caller that
  // tests for a loading cluster does not recognise this case and has to look for the deadline too.
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded())) << r.error().message();
  EXPECT_FALSE(core::Is(r.error(), xerrors::ErrClusterIsLoading()));
  EXPECT_EQ(r.error().message(), "DescribeCluster: error: context deadline exceeded");
  auto at = ArrivalSeconds(f.cp);
  ASSERT_EQ(at.size(), 7u);
  const double lo[] = {0, 0.5, 1.5, 3.5, 6.5, 9.5, 12.5};
  // The window widens by 0.1 s per arrival: the last one, i = 6, must fall between 12.5 and 13.2
  // s.
  for (size_t i = 0; i < at.size(); ++i) ExpectWithin(at[i], lo[i], lo[i] + 0.1 * (i + 1), i);
}

// Uses 500 for an ordinary failure and 503 for a loading cluster, because the two are counted
// apart: the same option value of 3 gives 3 arrivals for one and 7 for the other. With a limit of
// 1 the first failure is also the last, so 429 gives a single arrival.
TEST(StreamClientRetry, RetryAttemptsOptionSetsTheOrdinaryLimit) {
  struct Case {
    int retry_attempts;
    int status;
    size_t want_attempts;
  };
  // With 3 the ordinary limit is 3; the loading limit stays 8, which the 15 s budget cuts at 7.
  for (Case c : {Case{3, 500, 3}, Case{3, 503, 7}, Case{1, 429, 1}}) {
    StreamClientOptions opts;
    opts.RetryAttempts = c.retry_attempts;
    Fixture f(opts);
    f.cp.SetScript([c](const Arrival&, int) { return StatusAnswer(c.status); });
    RetryStepper step(f.clock, f.cp);
    auto r = Drive(f.client->ListStreams(core::Context(), streampb::ListStreamsRequest()), step);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(f.cp.Count(), static_cast<int>(c.want_attempts)) << "status " << c.status;
  }
}

TEST(StreamClientRetry, HangingAttemptsAreCutAtTheirBudgets) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) { return Answer{200, "", true}; });
  // No answer ever ends these attempts, so the stepper also needs the budgets to step over, in
  // attempt order: 2.5 s for the first and 5 s for each of the next two.
  RetryStepper step(f.clock, f.cp, {2500ms, 5s, 5s});
  auto r = Drive(f.client->GetFiles(core::Context(), streampb::GetFilesRequest()), step);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded())) << r.error().message();
  auto at = ArrivalSeconds(f.cp);
  ASSERT_EQ(at.size(), 3u);
  ExpectWithin(at[1], 3.0, 3.1, 1);  // 2.5 s budget, then 0.5 s wait
  ExpectWithin(at[2], 9.0, 9.2, 2);  // 5 s budget, then 1 s wait; the next wait passes 15 s
}

TEST(StreamClientRetry, ForwardedJoinGroupKeepsItsFirstAttemptForTwentySeconds) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) { return Answer{200, "", true}; });
  streampb::KafkaRequest req;
  // 11 is the JoinGroup key in the Kafka protocol. Nothing else is set in the request, so the key
  // alone must select the longer budgets.
  req.set_key(11);
  int stepped = 0;
  auto step = [&] {
    // Time moves only after the request has arrived; otherwise the budget would shrink before the
    // attempt began. The first step reaches 2.5 s, where an ordinary first attempt would be cut,
    // and the second brings the total to 20 s. The clock then stands still, so the call has to end
    // on its deadline there.
    if (f.cp.Count() == 1 && stepped < 2) f.clock.Advance(stepped++ == 0 ? 2500ms : 17500ms);
  };
  auto r = Drive(f.client->Kafka(core::Context(), req), step);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded()));
  EXPECT_THAT(r.error().message(), StartsWith("Kafka: error: "));
  EXPECT_EQ(f.cp.Count(), 1) << "the first attempt of a JoinGroup was cut before 20 s";
}

// An answer of another type parses well but belongs to a different request. It is reported as an
// invariant violation that names both types, and the count of 1 shows that it is not retried.
TEST(StreamClientRetry, MismatchedAnswerTypeFailsAtOnceAsInvariantViolation) {
  Fixture f;
  f.cp.SetScript(
      [](const Arrival&, int) { return ProtoAnswer(ResponseOf(streampb::DESCRIBE_CLUSTER)); });
  RetryStepper step(f.clock, f.cp);
  auto r =
      Drive(f.client->DescribeStream(core::Context(), streampb::DescribeStreamRequest()), step);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(xerrors::IsInvariantViolation(r.error()));
  EXPECT_THAT(
      r.error().message(),
      HasSubstr("sent requestType: DESCRIBE_STREAM_REQUEST, but received: DESCRIBE_CLUSTER"));
  EXPECT_EQ(f.cp.Count(), 1);
}

// The failure travels inside an answer of the right type, not as an HTTP status. It ends the call
// after one attempt, even for a rebalance in progress, which leaves any retry to the caller.
TEST(StreamClientRetry, BackendErrorsAreFinalAndCarryTheRecord) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) {
    streampb::Response resp = ResponseOf(streampb::JOIN_GROUP);
    resp.mutable_error()->set_code(streampb::Error::GROUP_REBALANCE_IN_PROGRESS);
    resp.mutable_error()->set_message("rebalancing");
    return ProtoAnswer(resp);
  });
  RetryStepper step(f.clock, f.cp);
  auto r = Drive(f.client->JoinGroup(core::Context(), streampb::JoinGroupRequest()), step);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "JoinGroup: error: error from backend: rebalancing, err: rebalancing");
  // The record stays attached to the returned error beneath the prefix and the text, so callers
  // can branch on its code instead of matching the message.
  const streampb::Error* rec = stream::pb::FindStreamError(r.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code(), streampb::Error::GROUP_REBALANCE_IN_PROGRESS);
  EXPECT_EQ(f.cp.Count(), 1);
}

TEST(StreamClientBreaker, OpenBreakerRefusesOnlyItsOwnCategory) {
  Fixture f;
  // The fake parses the envelope to fail only DescribeStream. Other stream requests get an answer
  // of their own type, so a later failure must come from the breaker.
  f.cp.SetScript([](const Arrival& a, int) {
    streampb::Request req;
    req.ParseFromString(a.body);
    if (req.request_type() == streampb::DESCRIBE_STREAM_REQUEST) return StatusAnswer(400, "bad");
    return ProtoAnswer(ResponseOf(req.request_type()));
  });
  // The step does nothing, so the clock stands still for all the calls here. That works because
  // none of them has to wait for a retry.
  auto run = [&](auto task) { return Drive(std::move(task), [] {}); };
  // 400 is final: one attempt per call; 100 failures open the metadata breaker.
  for (int i = 0; i < 100; ++i) {
    auto r = run(f.client->DescribeStream(core::Context(), streampb::DescribeStreamRequest()));
    ASSERT_FALSE(r.ok());
  }
  int before = f.cp.Count();
  // ListStreams has not failed before. It is refused because it shares the metadata category, and
  // so the breaker, with DescribeStream. The refusal quotes a sample of the errors that opened the
  // breaker.
  auto refused = run(f.client->ListStreams(core::Context(), streampb::ListStreamsRequest()));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              StartsWith("ListStreams: error: circuitbreaker is open. sample error: "));
  EXPECT_EQ(f.cp.Count(), before) << "a refused call reached the control plane";
  // A fetch request and an agent-pool request still get through, which shows that the failures
  // were not counted for the client as a whole.
  auto other = run(f.client->GetRecordsBatch(core::Context(), streampb::GetRecordsBatchRequest()));
  EXPECT_TRUE(other.ok()) << other.error().message();
  auto agent = run(f.client->PollJobs(core::Context(), agentpoolpb::PollJobsRequest()));
  EXPECT_TRUE(agent.ok()) << agent.error().message();
}

TEST(StreamClientExchange, HeadersURLsAndClientID) {
  FakeControlPlane cp(core::SystemClock());
  StreamClientOptions opts;
  opts.ClientRole = "byoc";
  auto made = HTTPStreamClient::New(NoScope(), cp.URL() + "/", kKey, kVCI,
                                    ids::AgentPoolName("pool-a"), opts);
  ASSERT_TRUE(made.ok());
  auto c = *made;
  // One fake serves all three endpoints, so the path decides which message type the answer must
  // have. The base URL ends in a slash, and these exact comparisons match only if the client does
  // not double it.
  cp.SetScript([](const Arrival& a, int) {
    if (a.path == "/api/v1/agent/stream") {
      streampb::Request req;
      req.ParseFromString(a.body);
      return ProtoAnswer(ResponseOf(req.request_type()));
    }
    if (a.path == "/api/v1/agent/agentpool") {
      agentpoolpb::AgentResponse resp;
      resp.mutable_heartbeat();
      return ProtoAnswer(resp);
    }
    return ProtoAnswer(agentpoolpb::SendLogsResponse());
  });
  auto kafka_ctx = core::WithValue(core::Context(), ClientIDContextKey, std::string("rdkafka-1"));
  streampb::NewFileRequest nf;
  ASSERT_TRUE(Drive(c->NewFile(kafka_ctx, nf), [] {}).ok());
  ASSERT_TRUE(Drive(c->NewFile(core::Context(), nf), [] {}).ok());
  ASSERT_TRUE(
      Drive(c->Heartbeat(core::Context(), servicediscoverypb::HeartbeatRequest()), [] {}).ok());
  ASSERT_TRUE(Drive(c->SendLogs(core::Context(), agentpoolpb::SendLogsRequest()), [] {}).ok());

  // The calls were driven one after another, so the arrivals stand in call order: NewFile with a
  // client ID, NewFile without one, Heartbeat, then SendLogs.
  auto got = cp.Arrivals();
  ASSERT_EQ(got.size(), 4u);
  streampb::Request first, second;
  ASSERT_TRUE(first.ParseFromString(got[0].body));
  ASSERT_TRUE(second.ParseFromString(got[1].body));
  EXPECT_EQ(first.request_type(), streampb::NEW_FILE_REQUEST);
  EXPECT_TRUE(first.has_new_file());
  EXPECT_EQ(first.client_id(), "rdkafka-1");
  EXPECT_EQ(second.client_id(), "");
  for (const Arrival& a : got) {
    EXPECT_EQ(a.header.Get("vellumtide-api-key"), "aks_secret");
    EXPECT_EQ(a.header.Get("vellumtide-virtual-cluster-id"), "vci_0000_1111");
    EXPECT_EQ(a.header.Get("vellumtide-agent-pool-name"), "pool-a");
    EXPECT_EQ(a.header.Get("vellumtide-client-role"), "byoc");
    // The header tells the server how long the attempt may still take. Real time passes between
    // the start of the budget and the sending, so the test accepts a range above 0 and up to 2500
    // instead of one value.
    int64_t ms = std::stoll(a.header.Get("vellumtide-timeout-ms"));
    EXPECT_GT(ms, 0);
    EXPECT_LE(ms, 2500) << "the first attempt's budget is 2.5 s";
  }
  EXPECT_EQ(got[2].path, "/api/v1/agent/agentpool");
  agentpoolpb::AgentRequest hb;
  ASSERT_TRUE(hb.ParseFromString(got[2].body));
  EXPECT_EQ(hb.request_type(), agentpoolpb::HEARTBEAT_REQUEST);
  EXPECT_TRUE(hb.has_heartbeat());
  EXPECT_EQ(got[3].path, "/api/v1/agent/agentpool/logs");
  EXPECT_EQ(got[3].header.Get("Accept-Encoding"), "identity");
}

// Compares the whole body byte by byte, which pins the field numbers of the envelope and of the
// request within it. Renumbering a field would fail here even if client and fake were built from
// the same changed schema.
TEST(StreamClientExchange, AgentPoolCallsAreEnveloped) {
  FakeControlPlane cp(core::SystemClock());
  auto made = HTTPStreamClient::New(NoScope(), cp.URL(), kKey, kVCI, ids::AgentPoolName(""), {});
  ASSERT_TRUE(made.ok());
  cp.SetScript([](const Arrival&, int) {
    agentpoolpb::AgentResponse resp;
    resp.mutable_init();
    return ProtoAnswer(resp);
  });
  // With tag and length bytes, the cluster ID takes 7 bytes and the key 3. The envelope therefore
  // states an inner length of 10 (0x0a), and with its own 4 bytes the body is 14 long.
  agentpoolpb::InitRequest init;
  init.set_default_virtual_cluster_id("vci_1");
  init.set_api_key("k");
  ASSERT_TRUE(Drive((*made)->Init(core::Context(), init), [] {}).ok());
  auto got = cp.Arrivals();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/v1/agent/agentpool");
  // request_type 5 (INIT_REQUEST), the request in field 6.
  EXPECT_EQ(got[0].body, std::string("\x08\x05\x32\x0a\x12\x05vci_1\x1a\x01k", 14));
}

// Both texts are malformed UTF-8: the byte 0xff occurs in no valid text, and 0xc3 opens a two-byte
// character that is cut off. The check covers the envelope and the messages nested in it, and it
// fails as an invalid argument before anything is sent.
TEST(StreamClientExchange, TextThatIsNotUTF8IsRefusedWithoutACall) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) { return ProtoAnswer(streampb::Response()); });
  // The client ID goes into the envelope, a group ID into the request inside it.
  auto bad_client = core::WithValue(core::Context(), ClientIDContextKey, std::string("c\xff"));
  auto k = Drive(f.client->Kafka(bad_client, streampb::KafkaRequest()), [] {});
  ASSERT_FALSE(k.ok());
  EXPECT_THAT(k.error().message(), StartsWith("Kafka: error: request not sent: proto: field "));
  EXPECT_TRUE(core::Is(k.error(), core::Kind::kInvalidArgument));
  streampb::JoinGroupRequest join;
  join.set_group_id("group-\xc3");
  auto j = Drive(f.client->JoinGroup(core::Context(), join), [] {});
  ASSERT_FALSE(j.ok());
  EXPECT_THAT(j.error().message(), HasSubstr("group_id contains invalid UTF-8"));
  EXPECT_EQ(f.cp.Count(), 0);
}

// The prefix does not always follow the method name: DiscoverBatch reports "Discover", SendLogs
// reports "Heartbeat" and SaslAuth reports "Kafka". Anything that matches on error text depends on
// these exact strings.
TEST(StreamClientExchange, ErrorPrefixesOfNeighbouringOperations) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) { return StatusAnswer(404, "nope"); });
  auto d = Drive(
      f.client->DiscoverBatch(core::Context(), servicediscoverypb::DiscoverBatchRequest()), [] {});
  EXPECT_EQ(d.error().message(), "Discover: error: backend error, status code: 404, err: nope");
  auto l = Drive(f.client->SendLogs(core::Context(), agentpoolpb::SendLogsRequest()), [] {});
  EXPECT_EQ(l.error().message(), "Heartbeat: error: backend error, status code: 404, err: nope");
  auto s = Drive(f.client->SaslAuth(core::Context(), streampb::SaslAuthRequest()), [] {});
  EXPECT_THAT(s.error().message(), StartsWith("Kafka: error: "));
  // The custom time-out call accepts a message of any type but can send only those it knows. This
  // one is refused by its type name before any exchange, so the count below stays at 3 for four
  // calls.
  streampb::NewFileRequest not_an_envelope;
  auto u = Drive(f.client->RetryProtoOverHTTPCustomTimeouts(core::Context(), &not_an_envelope, 15s,
                                                            5s, 2500ms),
                 [] {});
  EXPECT_THAT(u.error().message(), StartsWith("unhandled request type: streampb.NewFileRequest"));
  EXPECT_EQ(f.cp.Count(), 3);
}

// A delayed fault point stands for a slow control plane: the caller's context ends the wait, as it
// ends a slow answer, instead of the call outliving its caller by the whole drawn delay.
TEST(StreamClientExchange, DelayedFaultPointEndsWithTheCallersContext) {
  // Fault injection is switched on through global functions, so the destructor switches it off
  // again even when an ASSERT leaves the test early. The object is declared before the fixture and
  // therefore outlives the client that runs under the scenario.
  struct ChaosOn {
    ChaosOn() {
      auto s = std::make_shared<chaos::Scenario>();
      s->Faults[std::string(chaos::FaultStreamClient)] = chaos::Fault{0, std::chrono::hours(1)};
      s->Rng.emplace(1);
      chaos::SetEnabledForTest(true);
      chaos::ActivateScenario(s);
    }
    ~ChaosOn() {
      chaos::DeactivateScenario();
      chaos::SetEnabledForTest(false);
    }
  } chaos_on;
  Fixture f;
  f.cp.SetScript([](const Arrival&, int) {
    return ProtoAnswer(ResponseOf(streampb::DESCRIBE_STREAM_REQUEST));
  });
  auto caller = core::WithCancel(core::Context());
  auto started = std::chrono::steady_clock::now();
  bool cancelled = false;
  // Cancels once, after 50 ms of real time, to give the call time to reach the injected delay. The
  // fixture's clock is never moved, so no budget can end the call first and the error has to be
  // the cancellation.
  auto step = [&] {
    if (!cancelled && std::chrono::steady_clock::now() - started > 50ms) {
      caller.second();
      cancelled = true;
    }
  };
  auto r = Drive(f.client->DescribeStream(caller.first, streampb::DescribeStreamRequest()), step);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled())) << r.error().message();
}

TEST(StreamClientOperations, KVOperationsAnswerMustMatchTheRequest) {
  Fixture f;
  streampb::KVOperationsRequest req;
  for (auto t :
       {streampb::KV_OPERATION_GET, streampb::KV_OPERATION_GET, streampb::KV_OPERATION_PUT}) {
    req.add_operations()->set_operation_type(t);
  }
  struct Case {
    std::vector<streampb::KVOperationType> answer;
    std::string want;
  };
  // The cases cover a short answer, a swapped type and a match. In the second the count is right,
  // but position 1 holds a PUT where the request has a GET, so the comparison must go by position
  // and not just by totals.
  std::vector<Case> cases;
  cases.push_back({{streampb::KV_OPERATION_GET, streampb::KV_OPERATION_GET},
                   "expected 3 operations in response from control plane, but received 2"});
  cases.push_back(
      {{streampb::KV_OPERATION_GET, streampb::KV_OPERATION_PUT, streampb::KV_OPERATION_PUT},
       "expected operation type to be KV_OPERATION_GET, but was: KV_OPERATION_PUT"});
  cases.push_back(
      {{streampb::KV_OPERATION_GET, streampb::KV_OPERATION_GET, streampb::KV_OPERATION_PUT}, ""});
  for (const Case& c : cases) {
    f.cp.SetScript([c](const Arrival&, int) {
      streampb::Response resp = ResponseOf(streampb::KV_OPERATIONS_REQUEST);
      for (auto t : c.answer) resp.mutable_kv_operations()->add_operations()->set_operation_type(t);
      return ProtoAnswer(resp);
    });
    auto r = Drive(f.client->KVOperations(core::Context(), req), [] {});
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(xerrors::IsInvariantViolation(r.error()));
    // The whole message is compared: unlike other failures, this one carries no operation prefix
    // in front of the invariant text.
    EXPECT_EQ(r.error().message(), "[invariant violation] " + c.want);
  }
}

TEST(StreamClientOperations, AnswerWithoutItsFieldGivesAnEmptyMessage) {
  Fixture f;
  // The answer has the right type but no ACL field set, so the caller gets success with an empty
  // message and cannot tell it from an empty list.
  f.cp.SetScript([](const Arrival&, int) { return ProtoAnswer(ResponseOf(streampb::LIST_ACLS)); });
  auto r = Drive(f.client->ListACLs(core::Context(), streampb::ListACLsRequest()), [] {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ByteSizeLong(), 0u);
}

// The method exists only to complete the interface. It returns an ordinary error to the caller
// instead of ending the process, and it sends nothing.
TEST(StreamClientOperations, PutGroupsOffsetsBatchFailsWithoutStopping) {
  Fixture f;
  auto r = Drive(
      f.client->PutGroupsOffsetsBatch(core::Context(), streampb::PutGroupsOffsetsBatchRequest()),
      [] {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "PutGroupsOffsetsBatch: error: not implemented");
  EXPECT_EQ(f.cp.Count(), 0);
}

TEST(StreamClientOperations, FileIDAllocatorQueuesOneHundredIDsPerLoad) {
  Fixture f;
  f.cp.SetScript([](const Arrival& a, int) {
    streampb::Request req;
    req.ParseFromString(a.body);
    streampb::Response resp = ResponseOf(streampb::NEW_FILE_REQUEST);
    // The block starts at 5000 only if the request asks for exactly 100 IDs. Any other count
    // yields 1, which the ID checks below would catch.
    resp.mutable_new_file()->set_min(req.new_file().count() == 100 ? 5000 : 1);
    return ProtoAnswer(resp);
  });
  auto shutdown = core::WithCancel(core::Context());
  auto other = core::WithCancel(core::Context());
  auto q = f.client->FileIDAllocator(shutdown.first);
  // The second context is not used: the queue keeps the shutdown context of the first call, and
  // both calls return the same object.
  EXPECT_EQ(f.client->FileIDAllocator(other.first), q);
  // The first load waits one drawn delay, at most 1 s.
  auto end = std::chrono::steady_clock::now() + 10s;
  bool stepped = false;
  while (q->Len() < 100 && std::chrono::steady_clock::now() < end) {
    // One step over the first drawn delay; the load's own budgets must not move.
    if (!stepped && f.clock.fake().PendingTimers() > 0) {
      f.clock.Advance(1s);
      stepped = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(q->Len(), 100u);
  // The answer carries only the first ID; the queue derives the other 99 by counting up, and hands
  // them out in order from 5000 to 5099.
  for (uint64_t want = 5000; want < 5100; ++want) {
    auto id = Drive(q->Get(core::Context()), [] {});
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, want);
  }
  shutdown.second();
  other.second();
  // The fill loop reads the fixture's clock until it has ended.
  auto end2 = std::chrono::steady_clock::now() + 10s;
  // Two references remain in the end: q here and the one the client keeps. A third belongs to the
  // running fill loop, so a count above 2 means that the loop may still touch the clock that the
  // fixture is about to destroy.
  while (q.use_count() > 2 && std::chrono::steady_clock::now() < end2) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(q.use_count(), 2);
}

// A block of IDs that would run past the largest ID wraps to IDs other files hold (their objects
// would be overwritten): such an answer is refused like one without IDs, and the next load's
// block is queued.
TEST(StreamClientOperations, FileIDAllocatorRefusesABlockThatWraps) {
  Fixture f;
  f.cp.SetScript([](const Arrival&, int n) {
    streampb::Response resp = ResponseOf(streampb::NEW_FILE_REQUEST);
    // Starting at the maximum minus 50, only 51 IDs fit. The other 49 of a block of 100 would wrap
    // to 0 through 48. Later loads start at 7000, so any ID from the refused block would show up
    // below.
    resp.mutable_new_file()->set_min(n == 0 ? std::numeric_limits<uint64_t>::max() - 50 : 7000);
    return ProtoAnswer(resp);
  });
  auto shutdown = core::WithCancel(core::Context());
  auto q = f.client->FileIDAllocator(shutdown.first);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (q->Len() < 100 && std::chrono::steady_clock::now() < end) {
    // Steps over each pending delay, not just the first as in the test above, because the good
    // block comes only with a later load.
    if (f.clock.fake().PendingTimers() > 0) f.clock.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(q->Len(), 100u);
  EXPECT_GE(f.cp.Count(), 2);
  for (uint64_t want = 7000; want < 7100; ++want) {
    auto id = Drive(q->Get(core::Context()), [] {});
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, want);
  }
  shutdown.second();
  auto end2 = std::chrono::steady_clock::now() + 10s;
  while (q.use_count() > 2 && std::chrono::steady_clock::now() < end2) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(StreamClientConstruction, ArgumentChecks) {
  // Building a client checks its arguments but contacts nobody, so no server has to listen at this
  // address.
  const std::string url = "http://127.0.0.1:1";
  auto s1 = NewHTTPStreamClient(NoScope(), url, ids::APIKeySecret(), kVCI, {});
  EXPECT_EQ(s1.error().message(), "apiKey cannot be empty");
  auto s2 = NewHTTPStreamClient(NoScope(), url, kKey, ids::VirtualClusterID(), {});
  EXPECT_EQ(s2.error().message(), "virtual cluster ID cannot be empty");
  auto s3 = NewHTTPStreamClient(NoScope(), "127.0.0.1:1", kKey, kVCI, {});
  EXPECT_EQ(s3.error().message(),
            "error creating client: scheme must be set, but was not: 127.0.0.1:1");
  // The two constructors word an empty key differently: this one adds the "error creating client"
  // prefix and writes "api key", while the stream client writes "apiKey" without a prefix.
  auto a1 = NewHTTPAgentsPoolClient(NoScope(), url, ids::APIKeySecret(), {}, kVCI, {});
  EXPECT_EQ(a1.error().message(), "error creating client: api key cannot be empty");
  auto a2 = NewHTTPAgentsPoolClient(NoScope(), url, kKey, {}, ids::VirtualClusterID(), {});
  EXPECT_EQ(a2.error().message(), "virtual cluster ID cannot be empty");
  auto bad = NewHTTPStreamClient(NoScope(), "ftp://host", kKey, kVCI, {});
  EXPECT_THAT(
      bad.error().message(),
      StartsWith("error creating client: error parsing HTTP Stream URL: ftp://host, err: "));
  auto ok = NewHTTPStreamClient(NoScope(), url, kKey, kVCI, {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->VirtualClusterID(), kVCI);
}

// The underscore is part of the prefix that is tested: "staging_" alone counts, while "staging"
// does not.
TEST(StreamClientConstruction, CompressionRules) {
  EXPECT_TRUE(internal::ShouldCompressForEnvironment("staging_us-east-1"));
  EXPECT_TRUE(internal::ShouldCompressForEnvironment("staging_"));
  EXPECT_FALSE(internal::ShouldCompressForEnvironment("staging"));
  EXPECT_FALSE(internal::ShouldCompressForEnvironment("production"));
  EXPECT_FALSE(internal::ShouldCompressForEnvironment(""));
}

// The environment's name decides, when the client is built, whether its exchanges with the
// control plane are gzip-compressed both ways.
TEST(StreamClientConstruction, StagingEnvironmentCompressesTheExchange) {
  struct Case {
    const char* environment;
    bool compressed;
  };
  for (Case c : {Case{"staging_eu-west-1", true}, Case{"production", false}}) {
    SCOPED_TRACE(c.environment);
    setenv("ENVIRONMENT", c.environment, 1);
    FakeControlPlane cp(core::SystemClock());
    cp.SetScript(
        [](const Arrival&, int) { return ProtoAnswer(ResponseOf(streampb::NEW_FILE_REQUEST)); });
    auto made = HTTPStreamClient::New(NoScope(), cp.URL(), kKey, kVCI, {}, {});
    // Cleared before the first ASSERT, which could otherwise leave the variable set for later
    // tests. The request below still follows the old value, because the choice was made while the
    // client was built.
    unsetenv("ENVIRONMENT");
    ASSERT_TRUE(made.ok()) << made.error().message();
    streampb::NewFileRequest nf;
    nf.set_count(100);
    auto r = Drive((*made)->NewFile(core::Context(), nf), [] {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto got = cp.Arrivals();
    ASSERT_EQ(got.size(), 1u);
    // A gzip stream starts with the bytes 1f 8b. Looking at the body as well as the headers
    // catches a client that announces compression without applying it.
    const bool gzip_body = got[0].body.size() >= 2 && got[0].body.substr(0, 2) == "\x1f\x8b";
    EXPECT_EQ(gzip_body, c.compressed);
    EXPECT_EQ(got[0].header.Get("Content-Encoding") == "gzip", c.compressed);
    EXPECT_EQ(got[0].header.Get("Accept-Encoding") == "gzip", c.compressed);
  }
}

// The base path stays in front of both service paths, and its trailing slash is not doubled.
TEST(StreamClientConstruction, BaseURLPathIsKept) {
  auto c = HTTPStreamClient::New(NoScope(), "https://cp.example.com/tenant/", kKey, kVCI, {}, {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->StreamURL(), "https://cp.example.com/tenant/api/v1/agent/stream");
  EXPECT_EQ((*c)->AgentURL(), "https://cp.example.com/tenant/api/v1/agent/agentpool");
}

TEST(MultiClusterStreamClient, BuildsOncePerClusterAndRetriesAFailedBuild) {
  int calls = 0;
  auto holder = NewMultiClusterStreamClient(
      [&calls](const ids::VirtualClusterID& id) -> core::Result<std::shared_ptr<StreamClient>> {
        // Only the first build fails. Three lookups must then cost two builds: the failure is not
        // kept, so the second lookup builds again, and the third returns the client stored by the
        // second.
        if (++calls == 1) return core::Error("down");
        return NewHTTPStreamClient(NoScope(), "http://127.0.0.1:1", kKey, id, {});
      });
  auto first = holder->StreamClient(kVCI);
  EXPECT_EQ(first.error().message(), "error constructing stream client: down");
  auto second = holder->StreamClient(kVCI);
  ASSERT_TRUE(second.ok());
  auto third = holder->StreamClient(kVCI);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*second, *third);
  EXPECT_EQ(calls, 2);
}

// The category decides which breaker a request shares, so moving a type changes which failures can
// block it. The counts add up to 56 types; adding or moving one means updating them here.
TEST(StreamRequestCategories, CountsPerCategory) {
  std::map<streampb::RequestCategory, int> counts;
  for (const auto& info : stream::pb::RequestTypes()) counts[info.category]++;
  EXPECT_EQ(counts[streampb::CATEGORY_PRODUCE], 4);
  EXPECT_EQ(counts[streampb::CATEGORY_FETCH], 6);
  EXPECT_EQ(counts[streampb::CATEGORY_METADATA], 18);
  EXPECT_EQ(counts[streampb::CATEGORY_KAFKA_CONSUMER_GROUPS], 12);
  EXPECT_EQ(counts[streampb::CATEGORY_KAFKA_OTHERS], 4);
  EXPECT_EQ(counts[streampb::CATEGORY_OTHERS], 11);
  EXPECT_EQ(counts[streampb::CATEGORY_UNKNOWN], 1);
  EXPECT_EQ(stream::pb::BreakerName(streampb::CATEGORY_PRODUCE), "stream_client_category_produce");
}

}  // namespace
}  // namespace vt::streamclient
