// Group membership against a scripted loopback coordinator on a stepped clock: the join and
// sync exchange and the answers that restart it, the session's callbacks in order, heartbeats
// on the clock, the errors that end a session, back-off, and leaving.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/offset_commit_request.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "pkg/core/executor.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/group_coordinator_testing.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testutil::run;
using vt::core::Error;
namespace kp = kafkaproto;

using testutil::calls;
using testutil::coordinator;
using testutil::kHeartbeat;
using testutil::kJoin;
using testutil::kLeave;
using testutil::kSync;
using testutil::lists;

class GroupManageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coord_.install(fb_);
    // The member may fetch before start() pauses the topic: such a fetch finds nothing.
    fb_.Handle(1, [](int32_t, const kp::DecodedRequest& d) {
      auto r = std::make_unique<kp::FetchResponse>();
      r->SetVersion(d.request->GetVersion());
      return r;
    });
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
  // The connection each request of key came on, in arrival order.
  std::vector<int> connsOf(int16_t key) {
    std::vector<int> out;
    for (const auto& f : fb_.Frames()) {
      if (f.key == key) out.push_back(f.conn);
    }
    return out;
  }
  vt::core::Event closeInBackground() {
    vt::core::Event closed;
    vt::core::Spawn([](std::shared_ptr<Client> cl, vt::core::Event closed) -> Task<void> {
      co_await cl->Close();
      closed.Set();
    }(cl_, closed));
    return closed;
  }
  // Whether ev is set within 10 s with no step of the clock. When it is not, the clock is
  // stepped until it is, so that a failing test still ends.
  bool setUnstepped(const vt::core::Event& ev) {
    if (ev.WaitBlockingFor(10s)) return true;
    testutil::advanceUntil(clock_, 100ms, [&] { return ev.IsSet(); });
    return false;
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

// A purged topic leaves the member's interests: the member rejoins, and the cooperative end of
// the session revokes the topic although the coordinator still assigns it, once: the rejoin
// neither claims it nor revokes it again.
TEST_F(GroupManageTest, PurgingATopicRevokesItAndRejoinsWithoutIt) {
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  const int joined = coord_.joins();
  std::vector<std::string> purge = {"t"};
  run(cl_->PurgeTopicsFromConsuming(purge));
  ASSERT_TRUE(stepUntilCalls(3));
  std::vector<std::string> seen = calls_.seen();
  seen.resize(3);
  EXPECT_EQ(seen, (std::vector<std::string>{"assigned t[0 1]", "revoked t[0 1]", "assigned"}));
  std::lock_guard lock(coord_.mu);
  ASSERT_GT(static_cast<int>(coord_.joinMetadata.size()), joined);
  auto sub = kp::DecodeSubscription(coord_.joinMetadata.back());
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_TRUE(sub->topics.empty());
  EXPECT_TRUE(sub->owned_partitions.empty());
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

// Leaving without a context returns at once; the member still tells the coordinator it left.
TEST_F(GroupManageTest, LeavingWithoutAContextStillSendsLeaveGroup) {
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  Error err = run(cl_->LeaveGroupContext(std::nullopt));
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lock(coord_.mu);
    return coord_.leaves == 1;
  }));
  EXPECT_EQ(calls_.seen().back(), "revoked t[0 1]");
}

TEST_F(GroupManageTest, ClosingDoesNotWaitForAJoinTheCoordinatorHoldsBack) {
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  // The rejoin is never answered; the rebalance timeout (60 s) would hold a close that waited.
  fb_.ScriptKey(1, kJoin, {testing::Step::Expect(kJoin).Silent()});
  cl_->ForceRebalance();
  ASSERT_TRUE(fb_.WaitForRequest(kJoin, 2, 20s));
  run(cl_->Close());
  std::vector<std::string> seen = calls_.seen();
  ASSERT_FALSE(seen.empty());
  // The end-of-session revoke before the rejoin, then everything on leaving.
  EXPECT_EQ(seen.back(), "revoked t[0 1]");
  std::lock_guard lock(coord_.mu);
  EXPECT_EQ(coord_.leaves, 1);
}

// Leaving while a heartbeat is on its way stops waiting for it without cutting it: the
// coordinator answers it on its connection, which then carries the LeaveGroup, and closing takes
// no step of the clock. A cut connection fails the LeaveGroup queued behind the heartbeat into a
// retry back-off on that clock, which nothing steps while the client closes.
TEST_F(GroupManageTest, LeavingWhileAHeartbeatIsOnItsWayKeepsItsConnectionForTheLeave) {
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  fb_.ScriptKey(1, kHeartbeat, {testing::Step::Expect(kHeartbeat).HoldUntil("beat")});
  const int beat = static_cast<int>(connsOf(kHeartbeat).size()) + 1;
  ASSERT_TRUE(stepUntil(kHeartbeat, writes_->count(kHeartbeat) + 1));
  ASSERT_TRUE(fb_.WaitForRequest(kHeartbeat, beat, 20s));
  const int conns = fb_.Connections(1);
  const int errored = log_->count("heartbeat errored");
  vt::core::Event closed = closeInBackground();
  // The coordinator answers once the leaving member has given up on the heartbeat.
  ASSERT_TRUE(testutil::eventually([&] { return log_->count("heartbeat errored") > errored; }));
  fb_.Release("beat");
  EXPECT_TRUE(setUnstepped(closed)) << "closing waited on the clock";
  EXPECT_EQ(fb_.Connections(1), conns);
  std::vector<int> leaves = connsOf(kLeave);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0], connsOf(kHeartbeat).at(beat - 1));
  std::lock_guard lock(coord_.mu);
  EXPECT_EQ(coord_.leaves, 1);
}

// A commit that supersedes one on its way tells the older one's caller at once and goes out once
// the older is answered, on the same connection: the coordinator sees both in the order they were
// issued, and no retry back-off on the clock is needed. Cutting the older one would kill the
// connection the newer one is queued on.
TEST_F(GroupManageTest, ANewerCommitEndsTheWaitForAnOlderOneWithoutCuttingIt) {
  constexpr int16_t kCommit = 8;
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  // The session has loaded its committed offsets: answers to commits update them from now on.
  ASSERT_TRUE(testutil::eventually([&] {
    std::optional<EpochOffsets> c = cl_->CommittedOffsets();
    return c && c->count("t") && c->at("t").size() == 2;
  }));
  fb_.ScriptKey(1, kCommit, {testing::Step::Expect(kCommit).HoldUntil("older")});
  struct outcome {
    vt::core::Event done;
    Error err;
  };
  auto recordInto = [](std::shared_ptr<outcome> o) -> CommitCallbackFn {
    return
        [o](Client*, const kp::OffsetCommitRequest*, const kp::OffsetCommitResponse*, Error err) {
          o->err = std::move(err);
          o->done.Set();
        };
  };
  auto older = std::make_shared<outcome>();
  auto newer = std::make_shared<outcome>();
  const int conns = fb_.Connections(1);
  run(cl_->CommitOffsets(Context::Background(), {{"t", {{0, EpochOffset{0, 7}}}}},
                         recordInto(older)));
  ASSERT_TRUE(fb_.WaitForRequest(kCommit, 1, 20s));
  run(cl_->CommitOffsets(Context::Background(), {{"t", {{0, EpochOffset{0, 9}}}}},
                         recordInto(newer)));
  ASSERT_TRUE(older->done.WaitBlockingFor(10s));
  EXPECT_TRUE(vt::core::Is(older->err, vt::core::ErrCanceled())) << older->err.message();
  EXPECT_FALSE(newer->done.IsSet()) << "the newer commit went out before the older was answered";
  fb_.Release("older");
  EXPECT_TRUE(setUnstepped(newer->done)) << "the newer commit waited on the clock";
  EXPECT_FALSE(newer->err) << newer->err.message();
  EXPECT_EQ(fb_.Connections(1), conns);
  std::vector<int64_t> offsets;
  for (const auto& f : fb_.Frames()) {
    if (f.key != kCommit) continue;
    auto d = kp::DecodeRequest(f.frame);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto& req = dynamic_cast<const kp::OffsetCommitRequest&>(*d->request);
    offsets.push_back(req.Topics.at(0).Partitions.at(0).CommittedOffset);
  }
  EXPECT_EQ(offsets, (std::vector<int64_t>{7, 9}));
  std::vector<int> commitConns = connsOf(kCommit);
  ASSERT_EQ(commitConns.size(), 2u);
  EXPECT_EQ(commitConns[0], commitConns[1]);
  std::optional<EpochOffsets> committed = cl_->CommittedOffsets();
  ASSERT_TRUE(committed && committed->count("t") && committed->at("t").count(0));
  EXPECT_EQ(committed->at("t").at(0).Offset, 9);
}

// Holds every thread of the default executor's blocking pool but `left` until it is destroyed.
// The pool has max(4, loop threads) threads, as the default executor is made.
class blockingPoolHold {
 public:
  explicit blockingPoolHold(int left) {
    vt::core::Executor& ex = vt::core::Executor::Default();
    held_ = std::max(4, ex.threads()) - left;
    for (int i = 0; i < held_; ++i) {
      vt::core::asio::post(ex.blocking_pool(), [s = state_] {
        std::unique_lock lock(s->mu);
        ++s->started;
        s->cv.notify_all();
        s->cv.wait(lock, [&] { return s->released; });
      });
    }
  }
  ~blockingPoolHold() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  // Whether every held thread has taken its job.
  bool holding() {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, 10s, [&] { return state_->started == held_; });
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool released = false;
  };
  std::shared_ptr<state> state_ = std::make_shared<state>();
  int held_ = 0;
};

// A revoke callback runs on a blocking-pool thread and may wait there for a synchronous commit
// of its marks, as the streaming input's does. That commit's completion, and that of an
// autocommit on its way which the commit has to wait for, must not need another pool thread:
// with as many revokes at once as the pool has threads (as many group members in one process)
// none would ever run. Here the revoke holds the pool's last free thread.
TEST_F(GroupManageTest, ARevokeCallbackCommittingOnTheLastBlockingThreadIsNotStuck) {
  constexpr int16_t kCommit = 8;
  // The revoke's commit of the marked positions.
  using commitFn = std::function<Error(Client*)>;
  const commitFn marked = [](Client* cl) {
    return blockOn(cl->CommitMarkedOffsets(Context::Background()));
  };
  const commitFn withoutCallback = [](Client* cl) {
    std::optional<EpochOffsets> positions = cl->MarkedOffsets();
    if (!positions) return Error("nothing marked");
    return blockOn(cl->CommitOffsetsSync(Context::Background(), *positions, nullptr));
  };
  struct revokeCase {
    std::string name;
    commitFn commit;
    bool autocommitInFlight;
    std::vector<int64_t> committed;  // the offsets of t[0] the coordinator is sent, in order
  };
  const std::vector<revokeCase> cases = {
      {"marks", marked, false, {9}},
      {"marks behind an autocommit on its way", marked, true, {8, 9}},
      {"a synchronous commit without a callback", withoutCallback, false, {9}}};
  for (const revokeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeBroker fb{1, {{"t", {1, 1}}}};
    coordinator coord;
    coord.protocol = "sticky";
    coord.install(fb);
    fb.Handle(1, [](int32_t, const kp::DecodedRequest& d) {
      auto r = std::make_unique<kp::FetchResponse>();
      r->SetVersion(d.request->GetVersion());
      return r;
    });
    struct revokes {
      std::mutex mu;
      std::vector<Error> errs;
      vt::core::Event entered;
      vt::core::Event left;
    };
    auto rv = std::make_shared<revokes>();
    vt::core::FakeClock clock;
    calls assigned;
    auto made = newClientWithClock(
        {SeedBrokers({fb.Address(1)}), ConsumerGroup("g"), ConsumeTopics({"t"}), WithLogger(log_),
         SessionTimeout(std::chrono::microseconds(1500900)), HeartbeatInterval(1s),
         Balancers({StickyBalancer()}), AutoCommitMarks(), AutoCommitInterval(500ms),
         OnPartitionsAssigned(assigned.fn("assigned")),
         OnPartitionsRevoked([rv, commit = tc.commit](Context, Client* cl, lists) {
           rv->entered.Set();
           Error err = commit(cl);
           {
             std::lock_guard lock(rv->mu);
             rv->errs.push_back(err);
           }
           rv->left.Set();
         })},
        clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Client> cl = *made;
    cl->PauseFetchTopics({"t"});
    struct closeAtEnd {
      std::shared_ptr<Client> cl;
      ~closeAtEnd() { run(cl->Close()); }
    } closing{cl};
    ASSERT_TRUE(assigned.waitFor(1));
    ASSERT_TRUE(testutil::eventually([&] {
      std::optional<EpochOffsets> c = cl->CommittedOffsets();
      return c && c->count("t") && c->at("t").size() == 2;
    }));
    cl->MarkCommitOffsets({{"t", {{0, EpochOffset{0, 8}}}}});
    if (tc.autocommitInFlight) {
      fb.ScriptKey(1, kCommit, {testing::Step::Expect(kCommit).HoldUntil("auto")});
      clock.Advance(500ms);
      ASSERT_TRUE(fb.WaitForRequest(kCommit, 1, 20s));
    }
    cl->MarkCommitOffsets({{"t", {{0, EpochOffset{0, 9}}}}});
    {
      // Released before the client is closed, also when the revoke is stuck.
      blockingPoolHold hold(1);
      ASSERT_TRUE(hold.holding()) << "the blocking pool is smaller than expected";
      cl->ForceRebalance();
      ASSERT_TRUE(rv->entered.WaitBlockingFor(20s));
      fb.Release("auto");
      EXPECT_TRUE(rv->left.WaitBlockingFor(10s))
          << "the revoke's commit waited for a thread of the blocking pool";
    }
    ASSERT_TRUE(rv->left.WaitBlockingFor(20s));
    {
      std::lock_guard lock(rv->mu);
      ASSERT_FALSE(rv->errs.empty());
      EXPECT_FALSE(rv->errs.front()) << rv->errs.front().message();
    }
    std::vector<int64_t> offsets;
    for (const auto& f : fb.Frames()) {
      if (f.key != kCommit) continue;
      auto d = kp::DecodeRequest(f.frame);
      ASSERT_TRUE(d.ok()) << d.error().message();
      for (const auto& t : dynamic_cast<const kp::OffsetCommitRequest&>(*d->request).Topics) {
        for (const auto& p : t.Partitions) {
          if (p.PartitionIndex == 0) offsets.push_back(p.CommittedOffset);
        }
      }
    }
    EXPECT_EQ(offsets, tc.committed);
    EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
  }
}

// A mark that comes after its partition moved to another member (an acknowledgement still on
// its way when the partition was revoked) commits nothing: the coordinator takes a commit of any
// partition from a member of the generation, and the mark would move the new owner's committed
// offset. Marks of what the member still holds are committed as before.
TEST_F(GroupManageTest, MarksOfAPartitionNoLongerAssignedAreNotCommitted) {
  constexpr int16_t kCommit = 8;
  start({AutoCommitMarks()});
  ASSERT_TRUE(calls_.waitFor(1));
  {
    std::lock_guard lock(coord_.mu);
    coord_.assign = lists{{"t", {0}}};
  }
  cl_->ForceRebalance();
  ASSERT_TRUE(calls_.waitFor(4));
  EXPECT_EQ(calls_.seen()[2], "revoked t[1]");
  // The rejoin after the revoke has synced: the member holds t[0] alone.
  ASSERT_TRUE(testutil::eventually([&] { return calls_.seen().size() >= 6; }));
  auto sent = [&] {
    std::map<int32_t, int64_t> out;
    for (const auto& f : fb_.Frames()) {
      if (f.key != kCommit) continue;
      auto d = kp::DecodeRequest(f.frame);
      EXPECT_TRUE(d.ok()) << d.error().message();
      if (!d.ok()) continue;
      for (const auto& t : dynamic_cast<const kp::OffsetCommitRequest&>(*d->request).Topics) {
        for (const auto& p : t.Partitions) out[p.PartitionIndex] = p.CommittedOffset;
      }
    }
    return out;
  };
  // Its last session may still be loading t[0]'s committed offset, which then replaces a mark
  // made before it came (a mark that no record of this session could have made): the marks and
  // the commit are made again until the broker has a commit of t[0]. The commit may also be the
  // autocommit loop's, still on its way when the call finds nothing left to commit.
  std::vector<std::shared_ptr<Record>> late = {testutil::rec("t", 1, 11)};
  ASSERT_TRUE(testutil::eventually([&] {
    cl_->MarkCommitOffsets({{"t", {{0, EpochOffset{0, 8}}, {1, EpochOffset{0, 9}}}}});
    cl_->MarkCommitRecords(late);
    std::optional<EpochOffsets> marked = cl_->MarkedOffsets();
    if (marked.has_value() && marked->count("t") != 0) EXPECT_EQ(marked->at("t").count(1), 0u);
    Error err = run(cl_->CommitMarkedOffsets(Context::Background()));
    EXPECT_FALSE(err) << err.message();
    return sent().count(0) > 0;
  }));
  EXPECT_EQ(sent(), (std::map<int32_t, int64_t>{{0, 8}}));
}

// Repositioning a partition the member consumes: the next fetch asks for the new offset, and
// the position is tracked as committed there, so that a commit does not send the old one.
TEST_F(GroupManageTest, SetOffsetsRepositionsAnAssignedPartition) {
  struct asked {
    std::mutex mu;
    std::vector<int64_t> offsets;  // of t[0], fetch by fetch
    bool has(int64_t o) {
      std::lock_guard lock(mu);
      return std::find(offsets.begin(), offsets.end(), o) != offsets.end();
    }
  };
  auto seen = std::make_shared<asked>();
  fb_.Handle(1, [seen](int32_t, const kp::DecodedRequest& d) {
    const auto& req = dynamic_cast<const kp::FetchRequest&>(*d.request);
    for (const auto& t : req.Topics) {
      for (const auto& p : t.Partitions) {
        if (p.Partition != 0) continue;
        std::lock_guard lock(seen->mu);
        seen->offsets.push_back(p.FetchOffset);
      }
    }
    auto r = std::make_unique<kp::FetchResponse>();
    r->SetVersion(d.request->GetVersion());
    return r;
  });
  start({DisableAutoCommit()});
  ASSERT_TRUE(calls_.waitFor(1));
  cl_->ResumeFetchTopics({"t"});
  // Consumed from the committed offset first.
  ASSERT_TRUE(testutil::advanceUntil(clock_, 100ms, [&] { return seen->has(5); }));

  run(cl_->SetOffsets({{"t", {{0, EpochOffset{-1, 40}}}}}));
  std::optional<EpochOffsets> committed = cl_->CommittedOffsets();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->at("t").at(0), (EpochOffset{-1, 40}));
  EXPECT_TRUE(testutil::advanceUntil(clock_, 100ms, [&] { return seen->has(40); }));
}

// A leader's assignment that lists a partition twice and a negative one: the member takes each
// partition it can consume once, in the callback, the committed offsets it asks for and the
// partitions it tracks. A negative partition would otherwise be looked up on the seed broker
// every second for the whole session.
TEST_F(GroupManageTest, RepeatedAndNegativePartitionsOfTheSyncAreLeftOut) {
  constexpr int16_t kOffsetFetch = 9;
  coord_.assign = lists{{"t", {1, 1, -1}}};
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  EXPECT_EQ(calls_.seen().front(), "assigned t[1]");
  ASSERT_TRUE(testutil::eventually([&] {
    std::optional<EpochOffsets> c = cl_->CommittedOffsets();
    return c && c->count("t") && !c->at("t").empty();
  }));
  std::optional<EpochOffsets> committed = cl_->CommittedOffsets();
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->at("t").size(), 1u);
  EXPECT_EQ(committed->at("t").count(1), 1u);
  std::vector<int32_t> asked;
  for (const auto& f : fb_.Frames()) {
    if (f.key != kOffsetFetch) continue;
    auto d = kp::DecodeRequest(f.frame);
    ASSERT_TRUE(d.ok()) << d.error().message();
    for (const auto& g : dynamic_cast<const kp::OffsetFetchRequest&>(*d->request).Groups) {
      for (const auto& t : *g.Topics) {
        asked.insert(asked.end(), t.PartitionIndexes.begin(), t.PartitionIndexes.end());
      }
    }
  }
  EXPECT_EQ(asked, std::vector<int32_t>{1});
}

// The leader writes the assignment, which may list far more partitions than the topic has (a
// sync answer of a few megabytes lists about a million): every one is taken in, its offset asked
// for, marks are checked against what is held, and the next session's diff against the last
// names only what moved.
TEST_F(GroupManageTest, ALargeSyncAssignmentIsTakenInWhole) {
  constexpr int32_t n = 1 << 12;
  std::vector<int32_t> all(n);
  for (int32_t p = 0; p < n; ++p) all[p] = p;
  coord_.assign = lists{{"t", all}};
  // The partitions past the topic's two are looked for on the seed broker, which knows them not.
  fb_.Handle(2, [](int32_t, const kp::DecodedRequest& d) {
    const auto& req = dynamic_cast<const kp::ListOffsetsRequest&>(*d.request);
    auto resp = std::make_unique<kp::ListOffsetsResponse>();
    for (const auto& t : req.Topics) {
      kp::ListOffsetsResponse::ListOffsetsTopicResponse& rt = resp->Topics.emplace_back();
      rt.Name = t.Name;
      for (const auto& p : t.Partitions) {
        kp::ListOffsetsResponse::ListOffsetsPartitionResponse& rp = rt.Partitions.emplace_back();
        rp.PartitionIndex = p.PartitionIndex;
        rp.ErrorCode = 3;  // UNKNOWN_TOPIC_OR_PARTITION
      }
    }
    return resp;
  });
  start({AutoCommitMarks()});
  ASSERT_TRUE(calls_.waitFor(1, 120s));
  ASSERT_TRUE(testutil::eventually(
      [&] {
        std::optional<EpochOffsets> c = cl_->CommittedOffsets();
        return c && c->count("t") && c->at("t").size() == static_cast<size_t>(n);
      },
      120s));

  // Marks of partitions the member does not hold are left out; one it holds is kept.
  EpochOffsets marks;
  marks["t"][0] = EpochOffset{0, 8};
  for (int32_t p = n; p < 2 * n; ++p) marks["t"][p] = EpochOffset{0, 9};
  cl_->MarkCommitOffsets(marks);
  std::optional<EpochOffsets> marked = cl_->MarkedOffsets();
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->at("t"), (std::map<int32_t, EpochOffset>{{0, EpochOffset{0, 8}}}));

  // The next assignment moves t[0] away and adds t[n].
  std::vector<int32_t> next(all.begin() + 1, all.end());
  next.push_back(n);
  {
    std::lock_guard lock(coord_.mu);
    coord_.assign = lists{{"t", next}};
  }
  cl_->ForceRebalance();
  ASSERT_TRUE(calls_.waitFor(4, 120s));
  std::vector<std::string> seen = calls_.seen();
  EXPECT_EQ(seen[2], "revoked t[0]");
  EXPECT_EQ(seen[3], "assigned t[" + std::to_string(n) + "]");
}

TEST_F(GroupManageTest, AForcedHeartbeatGoesOutAtOnceAndItsOutcomeEndsTheSessionLikeATick) {
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  // No clock step: the 500 ms cooperative check has not fired yet.
  Error err = run(cl_->consumer->g->forceHeartbeat(Context::Background()));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(writes_->count(kHeartbeat), 1);
  {
    std::lock_guard lock(coord_.mu);
    coord_.heartbeatCodes = {22};  // ILLEGAL_GENERATION
  }
  err = run(cl_->consumer->g->forceHeartbeat(Context::Background()));
  EXPECT_TRUE(vt::core::Is(err, kerr::IllegalGeneration())) << err.message();
  ASSERT_TRUE(calls_.waitFor(2));
  EXPECT_EQ(calls_.seen()[1], "lost t[0 1]");

  // Backing off on the unstepped clock, no session heartbeats: the request waits for one, and
  // giving up withdraws it.
  std::pair<Context, vt::core::CancelFunc> shortly = vt::core::WithTimeout(Context(), 100ms);
  err = run(cl_->consumer->g->forceHeartbeat(shortly.first));
  EXPECT_TRUE(err) << "a forced heartbeat without a session returned no error";
  {
    std::lock_guard lock(cl_->consumer->g->wakeMu);
    EXPECT_TRUE(cl_->consumer->g->heartbeatForceCh.empty());
  }
  EXPECT_EQ(writes_->count(kHeartbeat), 2);
}

TEST_F(GroupManageTest, EnteringLinesSayWhenTheClientContextHasEnded) {
  start({});
  ASSERT_TRUE(calls_.waitFor(1));
  run(cl_->Close());
  run(cl_->consumer->g->callRevoked({{"t", {0}}}));
  std::vector<testutil::recordingLogger::line> entering;
  for (const auto& l : log_->lines()) {
    if (l.msg.rfind("entering ", 0) == 0) entering.push_back(l);
  }
  // Assigned while running, revoked on leaving, revoked again after closing.
  ASSERT_EQ(entering.size(), 3u);
  EXPECT_EQ(entering[0].msg, "entering OnPartitionsAssigned");
  EXPECT_EQ(entering[0].kv.size(), 2u);
  EXPECT_EQ(entering[1].kv.size(), 2u);
  ASSERT_EQ(entering[2].kv.size(), 4u);
  EXPECT_EQ(std::any_cast<std::string>(entering[2].kv[1]), "t[0]");
  EXPECT_STREQ(std::any_cast<const char*>(entering[2].kv[2]), "context_expired");
  EXPECT_TRUE(std::any_cast<bool>(entering[2].kv[3]));
  cl_.reset();
}

TEST_F(GroupManageTest, RegexNewsIsLoggedOnceForTheTopicsFirstSeen) {
  fb_.SetTopics({{"t", {1, 1}}, {"u", {1}}});
  start({ConsumeRegex()});
  ASSERT_TRUE(calls_.waitFor(1));
  EXPECT_EQ(calls_.seen().front(), "assigned t[0 1]");
  const char* news = "consumer regular expressions evaluated on new topics";
  ASSERT_EQ(log_->count(news), 1);
  for (const auto& l : log_->lines()) {
    if (l.msg != news) continue;
    ASSERT_EQ(l.kv.size(), 4u);
    EXPECT_STREQ(std::any_cast<const char*>(l.kv[0]), "added");
    EXPECT_EQ(std::any_cast<std::string>(l.kv[1]), "t[t]");
    EXPECT_STREQ(std::any_cast<const char*>(l.kv[2]), "evaluated_and_skipped");
    EXPECT_EQ(std::any_cast<std::vector<std::string>>(l.kv[3]), std::vector<std::string>{"u"});
  }
}

}  // namespace
}  // namespace zolvane::zir
