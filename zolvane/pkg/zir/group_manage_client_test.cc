// Group membership against a scripted loopback coordinator on a stepped clock: the join and
// sync exchange and the answers that restart it, the session's callbacks in order, heartbeats
// on the clock, the errors that end a session, back-off, and leaving.

#include <gtest/gtest.h>

#include <mutex>

#include "kafkaproto/consumer_protocol.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/leave_group_request.h"
#include "kafkaproto/generated/leave_group_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_commit_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "kafkaproto/generated/sync_group_request.h"
#include "kafkaproto/generated/sync_group_response.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/scripted_coordinator_testing.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testutil::run;
using vt::core::Error;
namespace kp = kafkaproto;

constexpr int16_t kJoin = 11;
constexpr int16_t kHeartbeat = 12;
constexpr int16_t kLeave = 13;
constexpr int16_t kSync = 14;

using lists = std::map<std::string, std::vector<int32_t>>;

// A one-member coordinator: joins answer with this member as leader (after the scripted codes),
// syncs hand back the leader's plan, or the assignment the test sets, after their scripted codes.
struct coordinator {
  std::mutex mu;
  std::vector<int16_t> joinCodes;  // answered first, one per join
  std::vector<int16_t> syncCodes;
  std::vector<int16_t> heartbeatCodes;  // answered first, one per heartbeat
  std::optional<lists> assign;          // replaces the leader's plan
  std::string protocol = "cooperative-sticky";
  int32_t generation = 0;
  std::vector<std::string> joinMemberIDs;  // the member ID of every join
  std::vector<std::string> joinMetadata;   // every join's metadata for the protocol
  std::vector<int32_t> sessionTimeouts;
  int leaves = 0;
  std::string leftMember;
  int commits = 0;

  void install(FakeBroker& fb) {
    scriptCoordinators(fb, {});
    fb.Handle(kJoin, [this](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::JoinGroupRequest&>(*d.request);
      auto resp = std::make_unique<kp::JoinGroupResponse>();
      std::lock_guard lock(mu);
      joinMemberIDs.push_back(req.MemberId);
      sessionTimeouts.push_back(req.SessionTimeoutMs);
      if (!joinCodes.empty()) {
        resp->ErrorCode = joinCodes.front();
        joinCodes.erase(joinCodes.begin());
        resp->MemberId = "m-1";
        return resp;
      }
      resp->GenerationId = ++generation;
      resp->MemberId = req.MemberId.empty() ? "m-2" : req.MemberId;
      resp->Leader = resp->MemberId;
      resp->ProtocolName = protocol;
      for (const auto& p : req.Protocols) {
        if (p.Name != protocol) continue;
        joinMetadata.emplace_back(p.Metadata.view());
        kp::JoinGroupResponse::JoinGroupResponseMember m;
        m.MemberId = resp->MemberId;
        m.Metadata = std::string(p.Metadata.view());
        resp->Members.push_back(std::move(m));
      }
      return resp;
    });
    fb.Handle(kSync, [this](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::SyncGroupRequest&>(*d.request);
      auto resp = std::make_unique<kp::SyncGroupResponse>();
      std::lock_guard lock(mu);
      if (!syncCodes.empty()) {
        resp->ErrorCode = syncCodes.front();
        syncCodes.erase(syncCodes.begin());
        return resp;
      }
      if (assign) {
        kp::ConsumerAssignment a;
        for (const auto& [t, ps] : *assign) a.assigned.push_back({t, ps});
        resp->Assignment = *kp::EncodeAssignment(a);
        return resp;
      }
      for (const auto& a : req.Assignments) {
        if (a.MemberId == req.MemberId) resp->Assignment = std::string(a.Assignment.view());
      }
      return resp;
    });
    fb.Handle(kHeartbeat, [this](int32_t, const kp::DecodedRequest&) {
      auto resp = std::make_unique<kp::HeartbeatResponse>();
      std::lock_guard lock(mu);
      if (!heartbeatCodes.empty()) {
        resp->ErrorCode = heartbeatCodes.front();
        heartbeatCodes.erase(heartbeatCodes.begin());
      }
      return resp;
    });
    fb.Handle(kLeave, [this](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::LeaveGroupRequest&>(*d.request);
      std::lock_guard lock(mu);
      ++leaves;
      leftMember = req.Members.empty() ? req.MemberId : req.Members.front().MemberId;
      return std::make_unique<kp::LeaveGroupResponse>();
    });
    // Everything starts at offset 5 (the grouped form of the versions the client sends).
    fb.Handle(9, [](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::OffsetFetchRequest&>(*d.request);
      auto resp = std::make_unique<kp::OffsetFetchResponse>();
      for (const auto& rg : req.Groups) {
        kp::OffsetFetchResponse::OffsetFetchResponseGroup g;
        g.GroupId = rg.GroupId;
        for (const auto& t : *rg.Topics) {
          kp::OffsetFetchResponse::OffsetFetchResponseTopics rt;
          rt.Name = t.Name;
          for (int32_t p : t.PartitionIndexes) {
            kp::OffsetFetchResponse::OffsetFetchResponsePartitions rp;
            rp.PartitionIndex = p;
            rp.CommittedOffset = 5;
            rt.Partitions.push_back(rp);
          }
          g.Topics.push_back(rt);
        }
        resp->Groups.push_back(g);
      }
      return resp;
    });
    fb.Handle(8, [this](int32_t, const kp::DecodedRequest& d) {
      auto& req = dynamic_cast<kp::OffsetCommitRequest&>(*d.request);
      auto resp = std::make_unique<kp::OffsetCommitResponse>();
      {
        std::lock_guard lock(mu);
        ++commits;
      }
      for (const auto& t : req.Topics) {
        kp::OffsetCommitResponse::OffsetCommitResponseTopic rt;
        rt.Name = t.Name;
        for (const auto& p : t.Partitions) {
          kp::OffsetCommitResponse::OffsetCommitResponsePartition rp;
          rp.PartitionIndex = p.PartitionIndex;
          rt.Partitions.push_back(rp);
        }
        resp->Topics.push_back(rt);
      }
      return resp;
    });
  }
  int joins() {
    std::lock_guard lock(mu);
    return static_cast<int>(joinMemberIDs.size());
  }
};

// What the partition callbacks saw, in order: "assigned t[0 1]", "revoked t[1]", "lost ...".
class calls {
 public:
  PartitionsFn fn(std::string what) {
    return [this, what](Context, Client*, lists ps) {
      std::string text = what;
      for (const auto& [t, parts] : ps) {
        text += " " + t + "[";
        for (size_t i = 0; i < parts.size(); ++i) {
          text += (i > 0 ? " " : "") + std::to_string(parts[i]);
        }
        text += "]";
      }
      std::lock_guard lock(mu_);
      seen_.push_back(text);
      cv_.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class GroupManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coord_.install(fb_);
    log_ = std::make_shared<testutil::recordingLogger>();
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : log_->lines()) std::fprintf(stderr, "log: %s\n", l.msg.c_str());
    }
    if (cl_) run(cl_->Close());
    EXPECT_TRUE(fb_.Failures().empty()) << fb_.Failures().front();
  }
  std::shared_ptr<Client> start(std::vector<Opt> extra) {
    std::vector<Opt> opts = {SeedBrokers({fb_.Address(1)}),
                             ConsumerGroup("g"),
                             ConsumeTopics({"t"}),
                             WithLogger(log_),
                             WithHooks({writes_}),
                             SessionTimeout(std::chrono::microseconds(1500900)),
                             HeartbeatInterval(1s),
                             OnPartitionsAssigned(calls_.fn("assigned")),
                             OnPartitionsRevoked(calls_.fn("revoked")),
                             OnPartitionsLost(calls_.fn("lost"))};
    for (Opt& o : extra) opts.push_back(std::move(o));
    auto made = newClientWithClock(opts, clock_);
    EXPECT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    // Nothing is fetched: these tests are about membership.
    cl_->PauseFetchTopics({"t"});
    return cl_;
  }
  // Steps the clock until the callbacks were called n times.
  bool stepUntilCalls(size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (calls_.seen().size() >= n) return true;
      clock_.Advance(500ms);
      calls_.waitFor(n, 50ms);
    }
    return calls_.seen().size() >= n;
  }
  // Steps the clock until n writes of key were made.
  bool stepUntil(int16_t key, int n) {
    for (int i = 0; i < 200; ++i) {
      if (writes_->count(key) >= n) return true;
      clock_.Advance(500ms);
      writes_->waitFor(key, n, 50ms);
    }
    return writes_->count(key) >= n;
  }

  FakeBroker fb_{1, {{"t", {1, 1}}}};
  coordinator coord_;
  calls calls_;
  vt::core::FakeClock clock_;
  std::shared_ptr<testutil::writeCounter> writes_ =
      std::make_shared<testutil::writeCounter>(&clock_);
  std::shared_ptr<testutil::recordingLogger> log_;
  std::shared_ptr<Client> cl_;
};

TEST_F(GroupManageTest, RestartingAnswersRejoinAtOnceAndTheLeaderAssignsFromCommits) {
  coord_.joinCodes = {79 /* MEMBER_ID_REQUIRED */, 25 /* UNKNOWN_MEMBER_ID */};
  coord_.syncCodes = {27 /* REBALANCE_IN_PROGRESS */};
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  // No clock step was needed: none of these answers backs off.
  EXPECT_EQ(calls_.seen(), std::vector<std::string>{"assigned t[0 1]"});
  {
    std::lock_guard lock(coord_.mu);
    // The second join carries the ID MEMBER_ID_REQUIRED gave, the third none after
    // UNKNOWN_MEMBER_ID, the fourth rejoins with its new ID after the sync's
    // REBALANCE_IN_PROGRESS.
    EXPECT_EQ(coord_.joinMemberIDs, (std::vector<std::string>{"", "m-1", "", "m-2"}));
    EXPECT_EQ(coord_.sessionTimeouts.front(), 1500);
  }
  ASSERT_TRUE(testutil::eventually([&] {
    std::optional<EpochOffsets> c = cl_->CommittedOffsets();
    return c && c->count("t") && c->at("t").size() == 2;
  }));
  EXPECT_EQ(cl_->CommittedOffsets()->at("t").at(1).Offset, 5);
  EXPECT_EQ(cl_->GroupMetadata(), (std::pair<std::string, int32_t>{"m-2", 2}));
  EXPECT_TRUE(cl_->consumer->g->leader.load());

  // Heartbeats follow the clock.
  ASSERT_TRUE(stepUntil(kHeartbeat, 3));
  run(cl_->Close());
  std::lock_guard lock(coord_.mu);
  EXPECT_EQ(coord_.leaves, 1);
  EXPECT_EQ(coord_.leftMember, "m-2");  // the member ID the last join gave
}

TEST_F(GroupManageTest, AFailingHeartbeatLosesEverythingReportsAtPollAndRejoinsAfterBackOff) {
  start({RetryBackoffFn([](int64_t) { return Duration(5s); })});
  ASSERT_TRUE(calls_.waitFor(1));
  {
    std::lock_guard lock(coord_.mu);
    coord_.heartbeatCodes = {22};  // ILLEGAL_GENERATION
  }
  const int joined = coord_.joins();
  ASSERT_TRUE(stepUntil(kHeartbeat, 1));
  ASSERT_TRUE(calls_.waitFor(2));
  EXPECT_EQ(calls_.seen()[1], "lost t[0 1]");

  Fetches got = run(cl_->PollRecords(Context::Background(), 0));
  ASSERT_FALSE(got.empty());
  Error err = got.front().Topics.front().Partitions.front().Err;
  EXPECT_EQ(err.message().rfind("unable to join group session: ", 0), 0u) << err.message();
  EXPECT_TRUE(vt::core::As<ErrGroupSession>(err) != nullptr);

  // The rejoin waits for the back-off on the clock.
  const TimePoint lostAt = clock_.Now();
  ASSERT_TRUE(stepUntilCalls(3));
  EXPECT_EQ(calls_.seen()[2], "assigned t[0 1]");
  EXPECT_EQ(coord_.joins(), joined + 1);
  EXPECT_GE(clock_.Now() - lostAt, Duration(5s) - Duration(1s));
}

TEST_F(GroupManageTest, EagerMembersRevokeEverythingBeforeTheNextAssignment) {
  coord_.protocol = "sticky";
  start({Balancers({StickyBalancer()})});
  ASSERT_TRUE(calls_.waitFor(1));
  {
    std::lock_guard lock(coord_.mu);
    coord_.heartbeatCodes = {27};  // REBALANCE_IN_PROGRESS
    coord_.assign = lists{{"t", {1}}};
  }
  ASSERT_TRUE(stepUntilCalls(3));
  EXPECT_EQ(calls_.seen(),
            (std::vector<std::string>{"assigned t[0 1]", "revoked t[0 1]", "assigned t[1]"}));
  // Having given everything back, the member still tells a sticky leader what it held, and in
  // which generation; it owns nothing.
  std::lock_guard lock(coord_.mu);
  ASSERT_EQ(coord_.joinMetadata.size(), 2u);
  auto sub = kp::DecodeSubscription(coord_.joinMetadata[1]);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_TRUE(sub->owned_partitions.empty());
  EXPECT_EQ(sub->generation, 1);
  auto ud = kp::DecodeStickyUserData(sub->user_data.value_or(""));
  ASSERT_TRUE(ud.ok()) << ud.error().message();
  EXPECT_EQ(ud->previous, (std::vector<kp::TopicPartitions>{{"t", {0, 1}}}));
  EXPECT_EQ(ud->generation, 1);
}

TEST_F(GroupManageTest, CooperativeMembersRevokeOnlyWhatMovedThenRejoin) {
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  {
    std::lock_guard lock(coord_.mu);
    coord_.assign = lists{{"t", {0}}};
  }
  const int joined = coord_.joins();
  cl_->ForceRebalance();
  // t[1] moved away: it is revoked before the assigned callback (which gains nothing), and the
  // member rejoins after giving it up.
  // The end of the first session revokes nothing but still tells the callback.
  ASSERT_TRUE(calls_.waitFor(4));
  std::vector<std::string> seen = calls_.seen();
  seen.resize(4);  // the rejoin's own session follows
  EXPECT_EQ(seen,
            (std::vector<std::string>{"assigned t[0 1]", "revoked", "revoked t[1]", "assigned"}));
  ASSERT_TRUE(testutil::eventually([&] { return coord_.joins() >= joined + 2; }));
}

TEST_F(GroupManageTest, AStaticMemberLeavesWithoutALeaveGroupRequest) {
  start({InstanceID("i-1")});
  ASSERT_TRUE(calls_.waitFor(1));
  Error err = run(cl_->LeaveGroupContext(Context::Background()));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(calls_.seen().back(), "revoked t[0 1]");
  std::lock_guard lock(coord_.mu);
  EXPECT_EQ(coord_.leaves, 0);
}

}  // namespace
}  // namespace zolvane::zir
