/*
 * Runs the JoinGroup and SyncGroup polling loops, and the SyncGroup request checks, against a
 * scripted control plane on a fake clock. A test gives the fake client a handler that receives the
 * request and the zero-based number of the call, so it can answer differently on each poll; the
 * client records the requests it saw and the gaps between them. The loop runs through Drive, which
 * is handed the same clock, so waits can be compared to the nanosecond. Afterwards the tests
 * compare the outcome with the recorded requests, the log lines and the poll-iteration metric.
 * Handlers and options must be set on a Fixture before its Join or Sync is called.
 */
#include "pkg/kafka/agent/groups/polling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "pkg/kafka/agent/groups/test_fakes.h"

namespace vt::kafka::agent::groups {
namespace {

namespace kp = ::kafkaproto;
using namespace std::chrono_literals;
using testing::ControlPlaneError;
using testing::Drive;
using ::testing::ElementsAre;
using testing::FakeGroupClient;
using ::testing::HasSubstr;
using testing::JoinCompleted;
using testing::JoinPollAgain;
using testing::Observed;
using testing::StaleTimestamp;
using testing::SyncCompleted;
using testing::SyncPollAgain;

using JoinResult = core::Result<streampb::JoinGroupResponse>;
using SyncResult = core::Result<streampb::SyncGroupResponse>;

// Lists "range" before "roundrobin", and the tests check that the control plane gets them in that
// order. The empty default member ID is that of a client which has not been given one yet, and the
// adoption tests depend on it.
std::shared_ptr<kp::JoinGroupRequest> JoinReq(int16_t version, std::string member = "",
                                              std::optional<std::string> instance = {}) {
  auto r = std::make_shared<kp::JoinGroupRequest>();
  r->SetVersion(version);
  r->GroupId = "g";
  r->SessionTimeoutMs = 10000;
  r->RebalanceTimeoutMs = 30000;
  r->MemberId = std::move(member);
  r->GroupInstanceId = std::move(instance);
  r->ProtocolType = "consumer";
  auto& range = r->Protocols.emplace_back();
  range.Name = "range";
  range.Metadata = kp::Bytes(std::string("meta-r"));
  auto& rr = r->Protocols.emplace_back();
  rr.Name = "roundrobin";
  rr.Metadata = kp::Bytes(std::string("meta-rr"));
  return r;
}

// Passes SyncGroupValidateRequest at version 5 as built, so a test breaks one rule by changing one
// field. The optional texts are filled in at every version, and a test that needs them absent has
// to reset them itself.
std::shared_ptr<kp::SyncGroupRequest> SyncReq(int16_t version) {
  auto r = std::make_shared<kp::SyncGroupRequest>();
  r->SetVersion(version);
  r->GroupId = "g";
  r->GenerationId = 4;
  r->MemberId = "m-1";
  r->GroupInstanceId = "i-1";
  r->ProtocolType = "consumer";
  r->ProtocolName = "range";
  auto& a1 = r->Assignments.emplace_back();
  a1.MemberId = "m-1";
  a1.Assignment = kp::Bytes(std::string("a1"));
  auto& a2 = r->Assignments.emplace_back();
  a2.MemberId = "m-2";
  a2.Assignment = kp::Bytes(std::string("a2"));
  return r;
}

// Holds what one polling run needs. The clock must stay declared before the client, because
// members are initialised in that order and the client is built from the clock. Recorded calls and
// metric values pile up in the object, so table tests build a new one for each row.
struct Fixture {
  core::FakeClock clock;
  std::shared_ptr<FakeGroupClient> client = std::make_shared<FakeGroupClient>(clock);
  Observed obs;
  PollingOptions opts;
  std::string remote = "10.1.2.3:41000";
  std::string vci = "vci_groups";

  // Stores the address of this object's own clock, so a copied Fixture would go on using the clock
  // of the original. Left unset, the option would select the system clock and the loop would no
  // longer follow the time the tests control.
  Fixture() { opts.Clock = &clock; }

  // A max of zero leaves the rebalance timeout uncapped, so tests that don't care about the cap
  // can omit it. Tests whose context has a deadline on the fake clock pass 1 for idle_timers, the
  // others 0. The request is shared with the loop, so a caller that keeps its own pointer sees the
  // member ID change.
  PollOutcome Join(std::shared_ptr<kp::JoinGroupRequest> req, core::Duration max = 0s,
                   core::Context ctx = {}, size_t idle_timers = 0) {
    return Drive(
        JoinGroup(ctx, obs.scope, vci, client, std::move(req), remote, "client-1", max, opts),
        clock, idle_timers);
  }
  PollOutcome Sync(std::shared_ptr<kp::SyncGroupRequest> req, core::Context ctx = {},
                   size_t idle_timers = 0) {
    return Drive(SyncGroup(ctx, obs.scope, client, std::move(req), opts), clock, idle_timers);
  }
  // Holds the recorded values of the metric in this Fixture. JoinGroup and SyncGroup record under
  // the same name, so a test that runs both on one Fixture has to check the first value before it
  // starts the second.
  std::vector<double> PollIterations() const {
    return obs.metrics->Values(std::string(kPollIterationsMetric));
  }
};

// The cast is unchecked: call it after asserting that Response is set, and only on an outcome of
// Join. Keep the outcome alive while the reference is in use.
const kp::JoinGroupResponse& JoinBody(const PollOutcome& o) {
  return static_cast<const kp::JoinGroupResponse&>(*o.Response->Codec());
}
// Same conditions as JoinBody, for an outcome of Sync.
const kp::SyncGroupResponse& SyncBody(const PollOutcome& o) {
  return static_cast<const kp::SyncGroupResponse&>(*o.Response->Codec());
}

// Text for failed assertions. The last branch reads Err without testing it and relies on the rule
// that one of the three fields is set.
std::string Describe(const PollOutcome& o) {
  if (o.Response) return "a response";
  if (o.KafkaErr) return o.KafkaErr->Error();
  return "plain error: " + o.Err.message();
}

// The sleep_duration_nanos of every "polling" line, in order.
std::vector<core::Duration> LoggedSleeps(const Observed& obs) {
  std::vector<core::Duration> out;
  const std::string key = "\"sleep_duration_nanos\":";
  for (const auto& line : obs.logs->Matching("\"msg\":\"polling\"")) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    // std::stoll stops at the first character that is not part of the number, so the rest of the
    // JSON line after the value does no harm.
    out.push_back(core::Duration(std::stoll(line.substr(at + key.size()))));
  }
  return out;
}

// The jitter is 0 to 99 ms on top of the interval: for 500 ms, waits from 500 to 599 ms pass.
// Comparing the remainders below one millisecond rejects a wait such as 512.3 ms, which lies
// inside the bounds. An empty list passes, so this says nothing about how many waits there were.
void ExpectJitteredSleeps(const std::vector<core::Duration>& gaps, core::Duration interval) {
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], interval) << "gap " << i;
    EXPECT_LE(gaps[i], interval + 99ms) << "gap " << i;
    EXPECT_EQ(gaps[i].count() % 1'000'000, interval.count() % 1'000'000)
        << "the jitter is whole milliseconds";
  }
}

TEST(JoinGroupPolling, SendsTheRequestAsTheControlPlaneExpectsIt) {
  struct Case {
    int16_t version;
    std::optional<std::string> instance;
    bool require_known_member_id;
    bool support_skipping_assignment;
  };
  // The rows sit on both sides of two version limits. A known member ID is required from version
  // 4, but not when the request has a group instance ID, as the "inst-1" rows show. Skipping the
  // assignment is supported from version 9, with or without an instance ID.
  const Case cases[] = {
      {3, std::nullopt, false, false}, {4, std::nullopt, true, false}, {4, "inst-1", false, false},
      {8, std::nullopt, true, false},  {9, std::nullopt, true, true},  {9, "inst-1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.instance.value_or("<none>"));
    Fixture f;
    PollOutcome o = f.Join(JoinReq(c.version, "", c.instance));
    ASSERT_TRUE(o.Response) << Describe(o);
    auto joins = f.client->Joins();
    ASSERT_EQ(joins.size(), 1u);
    const auto& j = joins[0];
    // The first call completes the request, so the fake clock has not moved and its present time
    // is still the stamp that was sent.
    EXPECT_EQ(j.timestamp_nanos(),
              static_cast<uint64_t>(f.clock.WallNow().time_since_epoch().count()));
    EXPECT_EQ(j.group_id(), "g");
    EXPECT_EQ(j.session_timeout_ms(), 10000);
    EXPECT_EQ(j.rebalance_timeout_ms(), 30000u);
    EXPECT_EQ(j.member_id(), "");
    // An absent instance ID goes out as an empty string.
    EXPECT_EQ(j.group_instance_id(), c.instance.value_or(""));
    EXPECT_EQ(j.client_id(), "client-1");
    EXPECT_EQ(j.client_host(), "10.1.2.3");
    ASSERT_EQ(j.protocols_size(), 2);
    EXPECT_EQ(j.protocols(0).name(), "range");
    EXPECT_EQ(j.protocols(0).metadata(), "meta-r");
    EXPECT_EQ(j.protocols(1).name(), "roundrobin");
    EXPECT_EQ(j.protocols(1).metadata(), "meta-rr");
    EXPECT_EQ(j.support_skipping_assignment(), c.support_skipping_assignment);
    EXPECT_EQ(j.require_known_member_id(), c.require_known_member_id);
    // The first call reports no polls so far and generation 0; later calls fill both from the
    // previous answers.
    EXPECT_EQ(j.num_poll_iteration(), 0);
    EXPECT_EQ(j.poll_generation_id(), 0u);
    // Presence is checked apart from the value because the field can be left out altogether for
    // clusters with the older group handling.
    ASSERT_TRUE(j.has_protocol_type());
    EXPECT_EQ(j.protocol_type(), "consumer");
    EXPECT_EQ(o.Response->GetVersion(), c.version);
  }
}

// An address that does not split into host and port does not fail the request; the placeholder
// host is sent instead. The rejected rows are a missing port, an empty address, an IPv6 address
// without brackets, where the port cannot be told from the address, an unclosed bracket and text
// between the bracket and the colon.
TEST(JoinGroupPolling, ClientHostIsTheHostOfTheRemoteAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.1.2.3:41000", "10.1.2.3"},
      {"[::1]:9092", "::1"},
      {"client.example:9092", "client.example"},
      {"10.1.2.3", "UNKNOWN_CLIENT_HOST"},
      {"", "UNKNOWN_CLIENT_HOST"},
      {"fe80::1:9092", "UNKNOWN_CLIENT_HOST"},
      {"[::1:9092", "UNKNOWN_CLIENT_HOST"},
      {"[::1]x:9092", "UNKNOWN_CLIENT_HOST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Fixture f;
    f.remote = c.first;
    ASSERT_TRUE(f.Join(JoinReq(5)).Response);
    EXPECT_EQ(f.client->Joins().at(0).client_host(), c.second);
  }
}

TEST(JoinGroupPolling, CapsTheRebalanceTimeout) {
  struct Case {
    core::Duration max;
    int32_t requested;
    uint32_t sent;
  };
  // The smaller of the two values is sent, so 45 s cuts 300000 to 45000 but leaves 30000 alone,
  // and a maximum of zero or less turns the cap off. In the microsecond row 45000.9 ms becomes
  // 45000. In the last row 5000 hours are 18,000,000,000 ms; cut to 32 bits that would be
  // 820,130,816, which is below the requested 2,147,483,647 and would wrongly cap it.
  const Case cases[] = {
      {45s, 300000, 45000},
      {45s, 30000, 30000},
      {0s, 300000, 300000},
      {-1s, 300000, 300000},
      {std::chrono::microseconds(45'000'900), 300000, 45000},  // truncated to whole ms
      // A maximum beyond 32 bits caps nothing instead of wrapping around to a small value.
      {std::chrono::hours(5000), std::numeric_limits<int32_t>::max(),
       static_cast<uint32_t>(std::numeric_limits<int32_t>::max())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatDuration(c.max) + " " + std::to_string(c.requested));
    Fixture f;
    auto req = JoinReq(5);
    req->RebalanceTimeoutMs = c.requested;
    ASSERT_TRUE(f.Join(req, c.max).Response);
    EXPECT_EQ(f.client->Joins().at(0).rebalance_timeout_ms(), c.sent);
  }
}

TEST(JoinGroupPolling, NegativeRebalanceTimeoutIsInvalidConfig) {
  Fixture f;
  auto req = JoinReq(5);
  // The control plane's field is unsigned, so -5 converted to it would turn into a timeout of more
  // than four billion milliseconds. The value is refused before the first call.
  req->RebalanceTimeoutMs = -5;
  PollOutcome o = f.Join(req, 45s);
  ASSERT_TRUE(o.KafkaErr) << Describe(o);
  EXPECT_EQ(o.KafkaErr->Code(), 40);
  EXPECT_EQ(o.KafkaErr->SubError(), "invalid RebalanceTimeoutMillis < 0: -5");
  EXPECT_TRUE(f.client->Joins().empty());
  // The refused request still records a value of 0, whereas SyncGroup's refusal of a negative
  // generation records nothing.
  EXPECT_THAT(f.PollIterations(), ElementsAre(0));
}

TEST(JoinGroupPolling, PollsUntilCompletedCarryingMemberIDGenerationAndCount) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int n) -> JoinResult {
    // Generations returned by the first three answers; the fourth call completes the request. The
    // change from 3 to 4 comes in the last poll answer, so the final call is the first to carry
    // it.
    const uint32_t gens[] = {3, 3, 4};
    if (n < 3) return JoinPollAgain("A", gens[n]);
    streampb::JoinGroupResponse done = JoinCompleted("A", 4);
    // Set so that the check further down, that the client's answer has SkipAssignment false, has
    // something to catch.
    done.set_skip_assignment(true);
    auto* m1 = done.add_members();
    m1->set_member_id("A");
    m1->set_metadata("md-a");
    auto* m2 = done.add_members();
    m2->set_member_id("B");
    m2->set_group_instance_id("inst-b");
    m2->set_metadata("md-b");
    return done;
  };
  auto req = JoinReq(7);
  PollOutcome o = f.Join(req);
  ASSERT_TRUE(o.Response) << Describe(o);

  auto joins = f.client->Joins();
  ASSERT_EQ(joins.size(), 4u);
  std::vector<std::string> members;
  std::vector<uint64_t> generations;
  std::vector<int32_t> counts;
  std::vector<uint64_t> stamps;
  for (const auto& j : joins) {
    members.push_back(j.member_id());
    generations.push_back(j.poll_generation_id());
    counts.push_back(j.num_poll_iteration());
    stamps.push_back(j.timestamp_nanos());
  }
  // Each request carries what the answer before it returned. Answers with generations 3, 3, 4
  // therefore give requests with 0, 3, 3, 4, and the member ID "A" from the first answer appears
  // from the second request on.
  EXPECT_THAT(members, ElementsAre("", "A", "A", "A"));
  EXPECT_THAT(generations, ElementsAre(0u, 3u, 3u, 4u));
  EXPECT_THAT(counts, ElementsAre(0, 1, 2, 3));
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GT(stamps[i], stamps[i - 1]) << "fresh stamp";

  // Each wait is the interval plus 0 to 99 ms, exactly as the "polling" lines report it.
  auto gaps = f.client->JoinGaps();
  ExpectJitteredSleeps(gaps, 500ms);
  EXPECT_EQ(LoggedSleeps(f.obs), gaps);
  // One line, for the step from 3 to 4. Going from the initial 0 to the first generation received
  // is not reported as a new one.
  EXPECT_EQ(f.obs.logs->Matching("received a new generation during polling").size(), 1u);
  auto polls = f.obs.logs->Matching("\"msg\":\"polling\"");
  ASSERT_EQ(polls.size(), 3u);
  // The logged iteration is the count after adding the current poll, so the third line says 3, the
  // same number the fourth request then sends.
  EXPECT_THAT(polls[2], HasSubstr(R"("poll":{"iteration":3,)"));
  EXPECT_THAT(polls[2], HasSubstr(R"("member_id":"A","group_id":"g","generation_id":4,)"));
  EXPECT_EQ(req->MemberId, "A") << "the adopted member ID is kept in the request";

  const auto& body = JoinBody(o);
  EXPECT_EQ(body.ErrorCode, 0);
  EXPECT_EQ(body.GenerationId, 4);
  EXPECT_EQ(body.Leader, "A");
  EXPECT_EQ(body.MemberId, "A");
  EXPECT_EQ(body.ProtocolName, std::optional<std::string>("range"));
  EXPECT_EQ(body.ProtocolType, std::optional<std::string>("consumer"));
  EXPECT_FALSE(body.SkipAssignment) << "the skip-assignment flag is never passed on";
  ASSERT_EQ(body.Members.size(), 2u);
  EXPECT_EQ(body.Members[0].MemberId, "A");
  // The first member was scripted without an instance ID, and the answer must leave the field
  // absent rather than present and empty.
  EXPECT_FALSE(body.Members[0].GroupInstanceId.has_value());
  EXPECT_EQ(body.Members[0].Metadata.view(), "md-a");
  EXPECT_EQ(body.Members[1].GroupInstanceId, std::optional<std::string>("inst-b"));
  EXPECT_EQ(body.Members[1].Metadata.view(), "md-b");
  // Counts the answers that asked to poll again, not the calls: four calls, three polls.
  EXPECT_THAT(f.PollIterations(), ElementsAre(3));
}

TEST(JoinGroupPolling, EmptyMemberIDIsAdoptedEvenWhenTheAnswerHasNone) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int n) -> JoinResult {
    // While the held ID is empty, whatever the answer brings is taken over, even another empty
    // one. The "A" in the next answer therefore counts as a first assignment and not as a change,
    // which would end the request.
    if (n == 0) return JoinPollAgain("", 1);
    if (n == 1) return JoinPollAgain("A", 1);
    return JoinCompleted("A", 1);
  };
  ASSERT_TRUE(f.Join(JoinReq(5)).Response);
  auto joins = f.client->Joins();
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[1].member_id(), "");
  EXPECT_EQ(joins[2].member_id(), "A");
}

TEST(JoinGroupPolling, ChangedMemberIDEndsTheRequestAndTheErrorCarriesTheHeldID) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int n) -> JoinResult {
    // The first answer assigns "A" and the second claims "B". Once a non-empty ID is held, a
    // different one ends the request, so there is no third call.
    return JoinPollAgain(n == 0 ? "A" : "B", 1);
  };
  auto req = JoinReq(5);
  PollOutcome o = f.Join(req);
  ASSERT_TRUE(o.KafkaErr) << Describe(o);
  EXPECT_EQ(o.KafkaErr->Code(), 56);
  EXPECT_EQ(o.KafkaErr->SubError(), "internal error while waiting for members to join");
  EXPECT_EQ(f.client->Joins().size(), 2u);
  EXPECT_EQ(f.obs.logs->Matching("[invariant violation] memberID updated while polling").size(),
            1u);
  // Builds the error answer from the request. Since the loop wrote "A" into that request, the
  // client is told "A", not the empty ID it sent nor the rejected "B".
  auto answer = protocol::NewResponseWithError(req, *o.KafkaErr);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(static_cast<const kp::JoinGroupResponse&>(*(*answer)->Codec()).MemberId, "A");
  // The answer with the changed ID is not counted as a poll, so two calls leave the value at 1.
  EXPECT_THAT(f.PollIterations(), ElementsAre(1));
}

TEST(GroupPolling, RecommendedIntervalBelowTheMinimumEndsTheRequest) {
  struct Case {
    uint64_t interval_nanos;
    bool accepted;
    std::string logged;
  };
  // The limit is inclusive: 500,000,000 ns is accepted and one nanosecond less is refused. The
  // value 2^63 read as a signed 64-bit number is the lowest negative one, so the row matches the
  // text just up to the minus sign.
  const Case cases[] = {
      {499'999'999, false, "polling interval is < 500ms: 499.999999ms"},
      {0, false, "polling interval is < 500ms: 0s"},
      // Above the signed range the interval reads as negative.
      {uint64_t{1} << 63, false, "polling interval is < 500ms: -"},
      {500'000'000, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval_nanos));
    {
      Fixture f;
      const uint64_t interval = c.interval_nanos;
      f.client->join = [interval](const streampb::JoinGroupRequest&, int n) -> JoinResult {
        if (n == 0) return JoinPollAgain("A", 1, interval);
        return JoinCompleted("A", 1);
      };
      PollOutcome o = f.Join(JoinReq(5));
      if (c.accepted) {
        ASSERT_TRUE(o.Response) << Describe(o);
        ExpectJitteredSleeps(f.client->JoinGaps(), 500ms);
      } else {
        ASSERT_TRUE(o.KafkaErr) << Describe(o);
        EXPECT_EQ(o.KafkaErr->Code(), 56);
        // The client gets the bare code; the reason is written to the log and checked there.
        EXPECT_EQ(o.KafkaErr->SubError(), "");
        EXPECT_EQ(f.client->Joins().size(), 1u);
        auto lines = f.obs.logs->Matching("\"msg\":\"error polling\"");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], HasSubstr("[invariant violation] " + c.logged));
        // Here the answer counts as a poll although its interval is refused, unlike an answer with
        // a changed member ID.
        EXPECT_THAT(f.PollIterations(), ElementsAre(1));
      }
    }
    {
      Fixture f;
      const uint64_t interval = c.interval_nanos;
      f.client->sync = [interval](const streampb::SyncGroupRequest&, int n) -> SyncResult {
        if (n == 0) return SyncPollAgain(interval);
        return SyncCompleted("a");
      };
      PollOutcome o = f.Sync(SyncReq(5));
      if (c.accepted) {
        ASSERT_TRUE(o.Response) << Describe(o);
        ExpectJitteredSleeps(f.client->SyncGaps(), 500ms);
      } else {
        ASSERT_TRUE(o.KafkaErr) << Describe(o);
        EXPECT_EQ(o.KafkaErr->Code(), 42) << "SyncGroup answers INVALID_REQUEST";
        EXPECT_EQ(o.KafkaErr->SubError(), "");
        EXPECT_EQ(f.obs.logs->Matching("\"msg\":\"error polling\"").size(), 1u);
      }
    }
  }
}

// An interval at the top of the range waits until the request's context ends; the jitter added
// to it must not wrap the wait around to nothing and let the loop call again at once.
TEST(GroupPolling, LongestRecommendedIntervalWaitsUntilTheContextEnds) {
  // About 292 years in nanoseconds, the largest signed 64-bit value, so adding even one
  // millisecond of jitter would overflow it.
  const uint64_t longest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  {
    Fixture f;
    f.client->join = [longest](const streampb::JoinGroupRequest&, int n) -> JoinResult {
      // The handler would complete the request on the fourth call. A wait that wrapped around
      // would therefore show up as extra calls and a response instead of a timeout.
      if (n < 3) return JoinPollAgain("A", 1, longest);
      return JoinCompleted("A", 1);
    };
    auto deadline = core::WithTimeout(core::Context(), 2s, f.clock);
    PollOutcome o = f.Join(JoinReq(5), 0s, deadline.first, 1);
    // Called after the outcome is in, so that the deadline, not this cancellation, is what ended
    // the wait. The elapsed time of "2s" in the error depends on that order.
    deadline.second();
    ASSERT_TRUE(o.KafkaErr) << Describe(o);
    EXPECT_EQ(o.KafkaErr->Code(), 7);
    EXPECT_EQ(o.KafkaErr->SubError(), "2s");
    EXPECT_EQ(f.client->Joins().size(), 1u);
  }
  {
    Fixture f;
    f.client->sync = [longest](const streampb::SyncGroupRequest&, int n) -> SyncResult {
      if (n < 3) return SyncPollAgain(longest);
      return SyncCompleted("a");
    };
    auto deadline = core::WithTimeout(core::Context(), 2s, f.clock);
    PollOutcome o = f.Sync(SyncReq(5), deadline.first, 1);
    deadline.second();
    ASSERT_TRUE(o.KafkaErr) << Describe(o);
    EXPECT_EQ(o.KafkaErr->Code(), 7);
    EXPECT_EQ(o.KafkaErr->SubError(), "2s");
    EXPECT_EQ(f.client->Syncs().size(), 1u);
  }
}

TEST(GroupPolling, StaleTimestampWaitsThenCallsAgainWithoutCountingAPoll) {
  struct Case {
    std::optional<core::Duration> staleness;
    core::Duration wait;
    bool invariant;
  };
  // Staleness of 20 ms plus 5 ms gives 25 ms, which is raised to the minimum of 100 ms; 300 ms
  // gives 305 ms. Without a staleness the wait is 500 ms and the unexpected metadata is logged.
  const Case cases[] = {
      {20ms, 100ms, false},
      {300ms, 305ms, false},
      {std::nullopt, 500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatDuration(c.wait));
    const core::Error stale = StaleTimestamp(c.staleness);
    {
      Fixture f;
      f.client->join = [stale](const streampb::JoinGroupRequest&, int n) -> JoinResult {
        if (n == 0) return stale;
        return JoinCompleted("A", 1);
      };
      ASSERT_TRUE(f.Join(JoinReq(5)).Response);
      auto joins = f.client->Joins();
      ASSERT_EQ(joins.size(), 2u);
      EXPECT_EQ(joins[1].num_poll_iteration(), 0);
      // The stamps differ by exactly the wait: the new one is taken after the wait has ended, and
      // no jitter is added here.
      EXPECT_EQ(joins[1].timestamp_nanos() - joins[0].timestamp_nanos(),
                static_cast<uint64_t>(c.wait.count()));
      EXPECT_THAT(f.client->JoinGaps(), ElementsAre(c.wait));
      EXPECT_EQ(f.obs.logs->Matching("stale timestamp error has unexpected metadata").size(),
                c.invariant ? 1u : 0u);
      EXPECT_THAT(f.PollIterations(), ElementsAre(0));
    }
    {
      Fixture f;
      f.client->sync = [stale](const streampb::SyncGroupRequest&, int n) -> SyncResult {
        if (n == 0) return stale;
        return SyncCompleted("a");
      };
      ASSERT_TRUE(f.Sync(SyncReq(5)).Response);
      auto syncs = f.client->Syncs();
      ASSERT_EQ(syncs.size(), 2u);
      EXPECT_EQ(syncs[1].num_poll_iteration(), 0);
      EXPECT_THAT(f.client->SyncGaps(), ElementsAre(c.wait));
    }
  }
}

TEST(GroupPolling, StaleTimestampFromAPlainControlPlaneErrorWaitsTheDefault) {
  Fixture f;
  // Has the code and name of a stale time stamp but no staleness to read. The error must still be
  // recognised as stale and retried, with the default wait.
  auto plain = std::make_shared<xerrors::PlainStreamError>(36, "STALE_TIMESTAMP", "stale");
  const core::Error stale =
      core::Error::WithPayload("stale", std::make_shared<xerrors::VyreError>(std::move(plain)));
  f.client->join = [stale](const streampb::JoinGroupRequest&, int n) -> JoinResult {
    if (n == 0) return stale;
    return JoinCompleted("A", 1);
  };
  ASSERT_TRUE(f.Join(JoinReq(5)).Response);
  EXPECT_THAT(f.client->JoinGaps(), ElementsAre(500ms));
  EXPECT_EQ(f.obs.logs->Matching("unexpected metadata: <nil>, sleeping default 500ms").size(), 1u);
}

TEST(GroupPolling, ContextEndingDuringTheStaleWaitTimesOut) {
  Fixture f;
  f.client->sync = [](const streampb::SyncGroupRequest&, int) -> SyncResult {
    // Each call fails this way, so the request can end just through its context. The wait would be
    // 305 ms and the deadline falls at 50 ms, in the middle of it; the error then gives the 50 ms
    // that really passed.
    return StaleTimestamp(300ms);
  };
  auto deadline = core::WithTimeout(core::Context(), 50ms, f.clock);
  PollOutcome o = f.Sync(SyncReq(5), deadline.first, 1);
  deadline.second();
  ASSERT_TRUE(o.KafkaErr) << Describe(o);
  EXPECT_EQ(o.KafkaErr->Code(), 7);
  EXPECT_EQ(o.KafkaErr->SubError(), "50ms");
}

TEST(GroupPolling, CanceledCallsAreRetriedByJoinGroupButEndSyncGroup) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int n) -> JoinResult {
    // These errors wrap the sentinel with %w while the request's own context is still alive. What
    // was cancelled is the single call, so JoinGroup carries on.
    if (n == 0) return core::Errorf("JoinGroup: error: %w", core::ErrDeadlineExceeded());
    if (n == 1) return core::Errorf("JoinGroup: error: %w", core::ErrCanceled());
    if (n == 2) return core::Errorf("JoinGroup: error: %w", core::ErrDeadlineExceeded());
    return JoinCompleted("A", 1);
  };
  ASSERT_TRUE(f.Join(JoinReq(5)).Response);
  auto joins = f.client->Joins();
  ASSERT_EQ(joins.size(), 4u);
  std::vector<int32_t> counts;
  for (const auto& j : joins) counts.push_back(j.num_poll_iteration());
  // Unlike a stale time stamp, a cancelled call counts as a poll. Its wait is the fixed 500 ms
  // without jitter, as the gaps show.
  EXPECT_THAT(counts, ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(f.client->JoinGaps(), ElementsAre(500ms, 500ms, 500ms));
  EXPECT_THAT(f.PollIterations(), ElementsAre(3));

  Fixture s;
  s.client->sync = [](const streampb::SyncGroupRequest&, int) -> SyncResult {
    return core::Errorf("SyncGroup: error: %w", core::ErrDeadlineExceeded());
  };
  PollOutcome o = s.Sync(SyncReq(5));
  ASSERT_TRUE(o.KafkaErr) << Describe(o);
  EXPECT_EQ(o.KafkaErr->Code(), 7);
  // The text names the group and member. When the request's context ends, the same code carries
  // the elapsed time instead, which tells the two cases apart.
  EXPECT_EQ(o.KafkaErr->SubError(), "group_id:g member_id:m-1");
  EXPECT_EQ(s.client->Syncs().size(), 1u);
  EXPECT_THAT(s.PollIterations(), ElementsAre(0));
}

TEST(GroupPolling, CancellationIsToldByIdentityInJoinGroupAndByTextInSyncGroup) {
  // Contains the usual words but does not wrap core::ErrCanceled(). JoinGroup looks for the
  // wrapped error and returns this as a plain failure, while SyncGroup finds the words and answers
  // a timeout. Changing the wording of such messages therefore affects SyncGroup.
  const core::Error text_only("upstream said: context canceled");
  Fixture f;
  f.client->join = [text_only](const streampb::JoinGroupRequest&, int) -> JoinResult {
    return text_only;
  };
  PollOutcome j = f.Join(JoinReq(5));
  EXPECT_EQ(j.Err.message(), "upstream said: context canceled") << Describe(j);
  EXPECT_EQ(f.client->Joins().size(), 1u);

  Fixture s;
  s.client->sync = [text_only](const streampb::SyncGroupRequest&, int) -> SyncResult {
    return text_only;
  };
  PollOutcome o = s.Sync(SyncReq(5));
  ASSERT_TRUE(o.KafkaErr) << Describe(o);
  EXPECT_EQ(o.KafkaErr->Code(), 7);
}

TEST(GroupPolling, FailedCallsMapToKafkaErrors) {
  struct Case {
    std::string name;
    core::Error failure;
    int16_t join_code;  // -1: a plain error
    std::string join_sub;
    int16_t sync_code;
  };
  // The first row is a bare error that JoinGroup recognises by its text and SyncGroup passes on as
  // a plain failure. The rows built with ControlPlaneError map by kind, to the same code in both
  // loops, and JoinGroup keeps their message as the sub-error. The transport row shows an
  // unrecognised failure coming back unchanged.
  const Case cases[] = {
      {"empty protocols", core::Error("JoinGroup: error: protocols cannot be empty"), 23,
       "JoinGroup: error: protocols cannot be empty", -1},
      {"rebalance", ControlPlaneError(streampb::Error::GROUP_REBALANCE_IN_PROGRESS, "rebalancing"),
       27, "rebalancing", 27},
      {"generation", ControlPlaneError(streampb::Error::GROUP_INVALID_GENERATION, "old"), 22, "old",
       22},
      {"unknown member", ControlPlaneError(streampb::Error::GROUP_MEMBER_UNKOWN_ERROR, "who"), 25,
       "who", 25},
      {"fenced static member", ControlPlaneError(streampb::Error::GROUP_FENCED_INSTANCE_ID, "old"),
       82, "old", 82},
      {"unauthorized", ControlPlaneError(streampb::Error::UNAUTHORIZED_ERROR, "nope"), 56, "nope",
       56},
      {"transport", core::Error("dial tcp: connection refused"), -1, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Error failure = c.failure;
    Fixture f;
    f.client->join = [failure](const streampb::JoinGroupRequest&, int) -> JoinResult {
      return failure;
    };
    PollOutcome j = f.Join(JoinReq(5));
    if (c.join_code < 0) {
      EXPECT_FALSE(j.KafkaErr) << Describe(j);
      EXPECT_EQ(j.Err.message(), c.failure.message());
    } else {
      ASSERT_TRUE(j.KafkaErr) << Describe(j);
      EXPECT_EQ(j.KafkaErr->Code(), c.join_code);
      EXPECT_EQ(j.KafkaErr->SubError(), c.join_sub);
    }
    // None of these failures is retried, so there is one call and no poll.
    EXPECT_EQ(f.client->Joins().size(), 1u);
    EXPECT_THAT(f.PollIterations(), ElementsAre(0));

    Fixture s;
    s.client->sync = [failure](const streampb::SyncGroupRequest&, int) -> SyncResult {
      return failure;
    };
    PollOutcome o = s.Sync(SyncReq(5));
    if (c.sync_code < 0) {
      EXPECT_FALSE(o.KafkaErr) << Describe(o);
      EXPECT_EQ(o.Err.message(), c.failure.message());
    } else {
      ASSERT_TRUE(o.KafkaErr) << Describe(o);
      EXPECT_EQ(o.KafkaErr->Code(), c.sync_code);
    }
  }
}

TEST(JoinGroupPolling, RequiredMemberIDCarriesTheAssignedID) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int) -> JoinResult {
    // The message of this error is the assigned member ID itself, not a description.
    return ControlPlaneError(streampb::Error::GROUP_MEMBER_ID_REQUIRED, "m-77");
  };
  PollOutcome o = f.Join(JoinReq(5));
  ASSERT_TRUE(o.KafkaErr) << Describe(o);
  EXPECT_EQ(o.KafkaErr->Code(), 79);
  ASSERT_TRUE(o.KafkaErr->Metadata());
  // The cast throws unless the metadata holds exactly a std::string, so storing a character
  // pointer or a string view there would break it.
  EXPECT_EQ(std::any_cast<std::string>(*o.KafkaErr->Metadata()), "m-77");
}

TEST(GroupPolling, ContextEndTimesOutWithTheElapsedTime) {
  // Ended before the first call: no call at all.
  {
    Fixture f;
    auto canceled = core::WithCancel(core::Context());
    // Cancels before the loop starts. The context is checked ahead of the first call, so nothing
    // is sent and the elapsed time is 0s.
    canceled.second();
    PollOutcome j = f.Join(JoinReq(5), 0s, canceled.first);
    ASSERT_TRUE(j.KafkaErr) << Describe(j);
    EXPECT_EQ(j.KafkaErr->Code(), 7);
    EXPECT_EQ(j.KafkaErr->SubError(), "0s");
    EXPECT_TRUE(f.client->Joins().empty());
    // Checked before Sync runs, because that would add its own value to the same metric.
    EXPECT_THAT(f.PollIterations(), ElementsAre(0));
    PollOutcome s = f.Sync(SyncReq(5), canceled.first);
    ASSERT_TRUE(s.KafkaErr) << Describe(s);
    EXPECT_EQ(s.KafkaErr->SubError(), "0s");
    EXPECT_TRUE(f.client->Syncs().empty());
  }
  // Ended while waiting out a recommended interval.
  {
    Fixture f;
    f.client->join = [](const streampb::JoinGroupRequest&, int) -> JoinResult {
      return JoinPollAgain("A", 1);
    };
    auto deadline = core::WithTimeout(core::Context(), 2s, f.clock);
    PollOutcome j = f.Join(JoinReq(5), 0s, deadline.first, 1);
    deadline.second();
    ASSERT_TRUE(j.KafkaErr) << Describe(j);
    EXPECT_EQ(j.KafkaErr->Code(), 7);
    EXPECT_EQ(j.KafkaErr->SubError(), "2s");
    const size_t calls = f.client->Joins().size();
    // The jitter makes the exact number vary. With waits of 500 to 599 ms the fourth call comes
    // after 1797 ms at the latest, inside the 2 s, and shorter waits may leave room for another.
    EXPECT_GE(calls, 4u);
    EXPECT_THAT(f.PollIterations(), ElementsAre(static_cast<double>(calls)));
  }
  {
    Fixture f;
    f.client->sync = [](const streampb::SyncGroupRequest&, int) -> SyncResult {
      return SyncPollAgain(600'000'000);
    };
    auto deadline = core::WithTimeout(core::Context(), 1500ms, f.clock);
    PollOutcome s = f.Sync(SyncReq(5), deadline.first, 1);
    deadline.second();
    ASSERT_TRUE(s.KafkaErr) << Describe(s);
    EXPECT_EQ(s.KafkaErr->Code(), 7);
    EXPECT_EQ(s.KafkaErr->SubError(), "1.5s");
    // This number is exact despite the jitter. With waits of 600 to 699 ms the third call comes
    // between 1200 and 1398 ms, and a fourth could not come before 1800 ms, past the 1.5 s
    // deadline.
    EXPECT_EQ(f.client->Syncs().size(), 3u);
    EXPECT_THAT(f.PollIterations(), ElementsAre(3));
  }
}

TEST(JoinGroupPolling, OldConsumerGroupClustersLeaveOutTheProtocolTypeOnACoin) {
  for (const bool old : {true, false}) {
    SCOPED_TRACE(old ? "old handling" : "current handling");
    Fixture f;
    f.vci = old ? "vci_old" : "vci_new";
    f.opts.OldConsumerGroupVCI = [](std::string_view id) { return id == "vci_old"; };
    // Shared through a pointer so that copies of the callback, made when the options are passed by
    // value, advance one counter that the test can read afterwards.
    auto flips = std::make_shared<std::atomic<int>>(0);
    // Replaces the random coin with a fixed alternation that starts with false: draws 0, 2 and 4
    // leave the type out, draws 1 and 3 send it.
    f.opts.SendProtocolType = [flips] { return flips->fetch_add(1) % 2 == 1; };
    f.client->join = [](const streampb::JoinGroupRequest&, int n) -> JoinResult {
      if (n < 4) return JoinPollAgain("A", 1);
      return JoinCompleted("A", 1);
    };
    PollOutcome o = f.Join(JoinReq(5));
    ASSERT_TRUE(o.Response) << Describe(o);
    std::vector<bool> sent;
    for (const auto& j : f.client->Joins()) sent.push_back(j.has_protocol_type());
    if (old) {
      EXPECT_THAT(sent, ElementsAre(false, true, false, true, false));
      EXPECT_EQ(flips->load(), 5) << "one draw per call";
    } else {
      EXPECT_THAT(sent, ElementsAre(true, true, true, true, true));
      // For other clusters the coin is not even drawn.
      EXPECT_EQ(flips->load(), 0);
    }
    // With the old handling the completing call left the type out, yet the client's answer still
    // has it.
    EXPECT_EQ(JoinBody(o).ProtocolType, std::optional<std::string>("consumer"));
  }
}

TEST(GroupPolling, AnswerWithoutPollStateEndsTheRequest) {
  Fixture f;
  f.client->join = [](const streampb::JoinGroupRequest&, int) -> JoinResult {
    // A default answer neither completes the request nor asks for another poll. The loop ends with
    // an error instead of calling again without an interval.
    return streampb::JoinGroupResponse();
  };
  PollOutcome j = f.Join(JoinReq(5));
  ASSERT_TRUE(j.KafkaErr) << Describe(j);
  EXPECT_EQ(j.KafkaErr->Code(), 56);
  EXPECT_EQ(j.KafkaErr->SubError(), "control plane answer carries no poll state");

  f.client->sync = [](const streampb::SyncGroupRequest&, int) -> SyncResult {
    return streampb::SyncGroupResponse();
  };
  PollOutcome s = f.Sync(SyncReq(5));
  ASSERT_TRUE(s.KafkaErr) << Describe(s);
  EXPECT_EQ(s.KafkaErr->Code(), 56);
}

TEST(SyncGroupPolling, SendsTheRequestAndFillsTheAnswer) {
  Fixture f;
  f.client->sync = [](const streampb::SyncGroupRequest&, int n) -> SyncResult {
    if (n < 2) return SyncPollAgain();
    streampb::SyncGroupResponse done = SyncCompleted("assigned");
    // Differs from the "range" in the request, so the check on the body proves that the protocol
    // name is taken from the control plane.
    done.set_protocol_name("roundrobin");
    return done;
  };
  // Read before the call, because the waits between polls move the clock on.
  const auto started = static_cast<uint64_t>(f.clock.WallNow().time_since_epoch().count());
  PollOutcome o = f.Sync(SyncReq(5));
  ASSERT_TRUE(o.Response) << Describe(o);
  auto syncs = f.client->Syncs();
  ASSERT_EQ(syncs.size(), 3u);
  const auto& s = syncs[0];
  EXPECT_EQ(s.timestamp_nanos(), started);
  // The third stamp lies exactly both waits after the start, so each call is stamped anew when it
  // is sent.
  EXPECT_EQ(syncs[2].timestamp_nanos() - started,
            static_cast<uint64_t>((f.client->SyncGaps()[0] + f.client->SyncGaps()[1]).count()));
  EXPECT_EQ(s.group_id(), "g");
  EXPECT_EQ(s.generation_id(), 4u);
  EXPECT_EQ(s.member_id(), "m-1");
  EXPECT_EQ(s.instance_id(), "i-1");
  EXPECT_EQ(s.protocol_name(), "range");
  EXPECT_EQ(s.protocol_type(), "consumer");
  ASSERT_EQ(s.assignments_size(), 2);
  EXPECT_EQ(s.assignments(0).member_id(), "m-1");
  EXPECT_EQ(s.assignments(0).assignment(), "a1");
  EXPECT_EQ(s.assignments(1).member_id(), "m-2");
  EXPECT_EQ(s.assignments(1).assignment(), "a2");
  std::vector<int32_t> counts;
  for (const auto& c : syncs) counts.push_back(c.num_poll_iteration());
  EXPECT_THAT(counts, ElementsAre(0, 1, 2));
  auto gaps = f.client->SyncGaps();
  ExpectJitteredSleeps(gaps, 500ms);
  EXPECT_EQ(LoggedSleeps(f.obs), gaps);
  EXPECT_THAT(f.obs.logs->Matching("\"msg\":\"polling\"").at(0),
              HasSubstr(R"("member_id":"m-1","group_id":"g","instance_id":"i-1",)"));
  EXPECT_THAT(f.PollIterations(), ElementsAre(2));

  const auto& body = SyncBody(o);
  EXPECT_EQ(body.ErrorCode, 0);
  EXPECT_EQ(body.ProtocolName, std::optional<std::string>("roundrobin"));
  EXPECT_EQ(body.ProtocolType, std::optional<std::string>("consumer"));
  EXPECT_EQ(body.Assignment.view(), "assigned");
  EXPECT_EQ(o.Response->GetVersion(), 5);
}

TEST(SyncGroupPolling, AbsentTextsAreSentEmptyAndTheAnswerKeepsTheTypeAbsent) {
  Fixture f;
  // Version 3 lies below version 5, where the protocol name and type become mandatory, so leaving
  // them out is valid.
  auto req = SyncReq(3);
  req->GroupInstanceId.reset();
  req->ProtocolName.reset();
  req->ProtocolType.reset();
  PollOutcome o = f.Sync(req);
  ASSERT_TRUE(o.Response) << Describe(o);
  const streampb::SyncGroupRequest s = f.client->Syncs().at(0);
  EXPECT_EQ(s.instance_id(), "");
  EXPECT_EQ(s.protocol_name(), "");
  EXPECT_EQ(s.protocol_type(), "");
  // The control plane was sent an empty string, but the answer follows the request, where the type
  // was absent. Filling it from the text sent would make it present and empty.
  EXPECT_FALSE(SyncBody(o).ProtocolType.has_value());
}

TEST(SyncGroupPolling, NegativeGenerationIsRefusedWithoutACallOrMetric) {
  Fixture f;
  auto req = SyncReq(5);
  // The control plane's generation is unsigned, so a converted -1 would arrive as a huge number.
  // The check comes before the call and before anything is recorded in the metric.
  req->GenerationId = -1;
  PollOutcome o = f.Sync(req);
  ASSERT_TRUE(o.KafkaErr) << Describe(o);
  EXPECT_EQ(o.KafkaErr->Code(), 22);
  EXPECT_EQ(o.KafkaErr->SubError(), "invalid generationID < 0: -1");
  EXPECT_TRUE(f.client->Syncs().empty());
  EXPECT_TRUE(f.PollIterations().empty());
}

TEST(SyncGroupValidateRequest, FirstBrokenRuleWins) {
  struct Case {
    std::string name;
    int16_t version;
    std::function<void(kp::SyncGroupRequest&)> change;
    int16_t code;  // 0: valid
    std::string sub;
  };
  // Rows that break two rules fix the order of the checks. An empty group and member report the
  // group, an empty member and protocol name report the member, and an absent name and type report
  // the name. The version 4 row lacks both protocol texts and is valid. Absent and empty names
  // give the same error.
  const Case cases[] = {
      {"valid v5", 5, [](kp::SyncGroupRequest&) {}, 0, ""},
      {"v4 without protocol name", 4,
       [](kp::SyncGroupRequest& r) {
         r.ProtocolName.reset();
         r.ProtocolType.reset();
       },
       0, ""},
      {"empty group", 5,
       [](kp::SyncGroupRequest& r) {
         r.GroupId.clear();
         r.MemberId.clear();
       },
       24, "group ID cannot be empty"},
      {"empty member before protocol checks", 5,
       [](kp::SyncGroupRequest& r) {
         r.MemberId.clear();
         r.ProtocolName = "";
       },
       79, "member ID cannot be empty"},
      {"v5 empty protocol name", 5, [](kp::SyncGroupRequest& r) { r.ProtocolName = ""; }, 42,
       "protocol name cannot be empty"},
      {"v5 absent protocol name", 5,
       [](kp::SyncGroupRequest& r) {
         r.ProtocolName.reset();
         r.ProtocolType.reset();
       },
       42, "protocol name cannot be empty"},
      {"v5 absent protocol type", 5, [](kp::SyncGroupRequest& r) { r.ProtocolType.reset(); }, 42,
       "protocol type cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = SyncReq(c.version);
    c.change(*req);
    auto err = SyncGroupValidateRequest(*req);
    if (c.code == 0) {
      // Reading err in the message is fine although it is empty on success: GoogleTest evaluates
      // the streamed text just when the expectation fails, and then err holds a value.
      EXPECT_FALSE(err) << err->Error();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Code(), c.code);
      EXPECT_EQ(err->SubError(), c.sub);
    }
  }
}

}  // namespace
}  // namespace vt::kafka::agent::groups
