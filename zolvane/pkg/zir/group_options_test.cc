// What each group option changes, seen from a one-member coordinator on a stepped clock: the
// requests the member sends, when it heartbeats and commits, what the callbacks get, and when a
// rebalance may run. The first row shows the defaults every other row departs from.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "zolvane/pkg/zir/balancer.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/group.h"
#include "zolvane/pkg/zir/group_coordinator_testing.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testutil::run;
using vt::core::Error;
namespace kp = kafkaproto;

constexpr int16_t kFetch = 1;
constexpr int16_t kCommit = 8;
constexpr int16_t kOffsetFetch = 9;
using testutil::kHeartbeat;
using testutil::kJoin;
using testutil::kLeave;
using testutil::kSync;
using times = std::vector<Duration>;

// One member of group "g" consuming topic "t" (two partitions, both committed at 5).
class groupEnv {
 public:
  groupEnv() {
    coord.install(fb);
    // The member may fetch before start() pauses the topic: such a fetch finds nothing.
    fb.Handle(kFetch, [](int32_t, const kp::DecodedRequest& d) {
      auto r = std::make_unique<kp::FetchResponse>();
      r->SetVersion(d.request->GetVersion());
      return r;
    });
    log = std::make_shared<testutil::recordingLogger>();
  }
  ~groupEnv() {
    close();
    EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
  }

  void start(std::vector<Opt> extra) {
    std::vector<Opt> opts = {SeedBrokers({fb.Address(1)}), ConsumerGroup("g"), ConsumeTopics({"t"}),
                             WithLogger(log), WithHooks({writes})};
    for (Opt& o : extra) opts.push_back(std::move(o));
    t0 = clock.Now();
    auto made = newClientWithClock(opts, clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl = *made;
    // Nothing is fetched: polling is played by hand (poll).
    cl->PauseFetchTopics({"t"});
  }
  void close() {
    if (cl && !closed) run(cl->Close());
    closed = true;
  }
  // The first session loaded its committed offsets.
  bool joined() {
    return testutil::eventually([&] {
      std::optional<EpochOffsets> c = cl->CommittedOffsets();
      return c && c->count("t") && c->at("t").size() == 2;
    });
  }
  groupConsumer* g() { return cl->consumer->g.get(); }
  // Polling handed out records from to to of partition 0; with next, a later poll followed.
  void poll(int64_t from, int64_t to, bool next) {
    g()->member->updateUncommitted(testutil::polled("t", 0, from, to));
    if (next) g()->member->undirtyUncommitted();
  }
  // Steps the clock by 500 ms until `until`, waiting at each step for the writes due by then.
  void stepTo(Duration until, const std::map<int16_t, times>& due) {
    for (Duration at = 500ms; at <= until; at += 500ms) {
      clock.Advance(500ms);
      for (const auto& [key, ts] : due) {
        const int n = static_cast<int>(
            std::count_if(ts.begin(), ts.end(), [&](Duration d) { return d <= at; }));
        EXPECT_TRUE(writes->waitFor(key, n)) << "key " << key << " at " << at.count();
      }
    }
  }
  // When the writes of key were made, from the client's start.
  times writesAt(int16_t key) {
    times out;
    for (const auto& w : writes->of(key)) out.push_back(w.at - t0);
    return out;
  }
  // The requests of key the coordinator read, once it has read at least n of them.
  template <class R>
  std::vector<std::shared_ptr<R>> sent(int16_t key, int n = 0) {
    if (n > 0) {
      EXPECT_TRUE(fb.WaitForRequest(key, n, 20s)) << "key " << key;
    }
    std::vector<std::shared_ptr<R>> out;
    for (const auto& f : fb.Frames()) {
      if (f.key != key) continue;
      auto d = kp::DecodeRequest(f.frame);
      if (!d.ok()) continue;
      out.emplace_back(dynamic_cast<R*>(d->request.release()));
    }
    return out;
  }
  // The first request of key; an empty one (and a failure) when none came.
  template <class R>
  std::shared_ptr<R> first(int16_t key) {
    std::vector<std::shared_ptr<R>> all = sent<R>(key, 1);
    return all.empty() || !all.front() ? std::make_shared<R>() : all.front();
  }
  std::shared_ptr<kp::JoinGroupRequest> join() { return first<kp::JoinGroupRequest>(kJoin); }
  // The offset committed for partition 0 by each OffsetCommit, in order, once the coordinator
  // read at least n.
  std::vector<int64_t> commitsOfP0(int n = 0) {
    std::vector<int64_t> out;
    for (const auto& req : sent<kp::OffsetCommitRequest>(kCommit, n)) {
      for (const auto& t : req->Topics) {
        for (const auto& p : t.Partitions) {
          if (t.Name == "t" && p.PartitionIndex == 0) out.push_back(p.CommittedOffset);
        }
      }
    }
    return out;
  }

  FakeBroker fb{1, {{"t", {1, 1}}}};
  testutil::coordinator coord;
  testutil::calls calls;
  vt::core::FakeClock clock;
  std::shared_ptr<testutil::writeCounter> writes = std::make_shared<testutil::writeCounter>(&clock);
  std::shared_ptr<testutil::recordingLogger> log;
  std::shared_ptr<Client> cl;
  TimePoint t0;
  bool closed = false;
};

struct optionRow {
  const char* name;
  std::function<std::vector<Opt>(groupEnv&)> opts;
  std::function<void(groupEnv&)> check;  // after the first session loaded its offsets
};

TEST(GroupOptions, EachOptionChangesWhatTheMemberDoes) {
  const optionRow rows[] = {
      {"defaults", [](groupEnv&) { return std::vector<Opt>{}; },
       [](groupEnv& e) {
         auto j = e.join();
         EXPECT_EQ(j->GroupId, "g");
         EXPECT_EQ(j->ProtocolType, "consumer");
         ASSERT_EQ(j->Protocols.size(), 1u);
         EXPECT_EQ(j->Protocols[0].Name, "cooperative-sticky");
         EXPECT_EQ(j->SessionTimeoutMs, 45000);
         EXPECT_EQ(j->RebalanceTimeoutMs, 60000);
         EXPECT_FALSE(j->GroupInstanceId.has_value());
         EXPECT_FALSE(e.first<kp::OffsetFetchRequest>(kOffsetFetch)->RequireStable);
         // Processed records (a later poll came) are committed every 5 s; a cooperative member
         // heartbeats once 500 ms in, then every 3 s.
         e.poll(5, 9, true);
         e.stepTo(5s, {{kHeartbeat, {500ms, 3s}}, {kCommit, {5s}}});
         EXPECT_EQ(e.writesAt(kHeartbeat), (times{500ms, 3s}));
         EXPECT_EQ(e.writesAt(kCommit), (times{5s}));
         EXPECT_EQ(e.commitsOfP0(1), (std::vector<int64_t>{10}));
         // Leaving commits what was processed since and says goodbye.
         e.poll(10, 11, true);
         e.close();
         EXPECT_EQ(e.commitsOfP0(), (std::vector<int64_t>{10, 12}));
         EXPECT_EQ(e.sent<kp::LeaveGroupRequest>(kLeave).size(), 1u);
       }},
      {"ConsumerGroup", [](groupEnv&) { return std::vector<Opt>{ConsumerGroup("orders")}; },
       [](groupEnv& e) {
         EXPECT_EQ(e.join()->GroupId, "orders");
         auto fetch = e.first<kp::OffsetFetchRequest>(kOffsetFetch);
         ASSERT_EQ(fetch->Groups.size(), 1u);
         EXPECT_EQ(fetch->Groups[0].GroupId, "orders");
         EXPECT_EQ(e.first<kp::SyncGroupRequest>(kSync)->GroupId, "orders");
       }},
      {"Balancers",
       [](groupEnv& e) {
         e.coord.protocol = "sticky";
         return std::vector<Opt>{Balancers({StickyBalancer(), CooperativeStickyBalancer()})};
       },
       [](groupEnv& e) {
         auto j = e.join();
         ASSERT_EQ(j->Protocols.size(), 2u);
         EXPECT_EQ(j->Protocols[0].Name, "sticky");
         EXPECT_EQ(j->Protocols[1].Name, "cooperative-sticky");
         // The coordinator chose the eager one: no early cooperative heartbeat.
         EXPECT_FALSE(e.g()->cooperative.load());
         e.stepTo(3s, {{kHeartbeat, {3s}}});
         EXPECT_EQ(e.writesAt(kHeartbeat), (times{3s}));
       }},
      {"GroupProtocol", [](groupEnv&) { return std::vector<Opt>{GroupProtocol("connect")}; },
       [](groupEnv& e) {
         EXPECT_EQ(e.join()->ProtocolType, "connect");
         EXPECT_EQ(e.first<kp::SyncGroupRequest>(kSync)->ProtocolType, "connect");
       }},
      {"InstanceID", [](groupEnv&) { return std::vector<Opt>{InstanceID("i-1")}; },
       [](groupEnv& e) {
         EXPECT_EQ(e.join()->GroupInstanceId, "i-1");
         EXPECT_EQ(e.first<kp::SyncGroupRequest>(kSync)->GroupInstanceId, "i-1");
         e.poll(5, 9, true);
         e.stepTo(5s, {{kHeartbeat, {500ms, 3s}}, {kCommit, {5s}}});
         EXPECT_EQ(e.first<kp::HeartbeatRequest>(kHeartbeat)->GroupInstanceId, "i-1");
         EXPECT_EQ(e.first<kp::OffsetCommitRequest>(kCommit)->GroupInstanceId, "i-1");
         // A static member keeps its membership when it goes.
         e.close();
         EXPECT_TRUE(e.sent<kp::LeaveGroupRequest>(kLeave).empty());
       }},
      {"SessionTimeout", [](groupEnv&) { return std::vector<Opt>{SessionTimeout(7s)}; },
       [](groupEnv& e) { EXPECT_EQ(e.join()->SessionTimeoutMs, 7000); }},
      {"RebalanceTimeout", [](groupEnv&) { return std::vector<Opt>{RebalanceTimeout(9s)}; },
       [](groupEnv& e) { EXPECT_EQ(e.join()->RebalanceTimeoutMs, 9000); }},
      {"HeartbeatInterval", [](groupEnv&) { return std::vector<Opt>{HeartbeatInterval(1s)}; },
       [](groupEnv& e) {
         e.stepTo(3s, {{kHeartbeat, {500ms, 1s, 2s, 3s}}});
         EXPECT_EQ(e.writesAt(kHeartbeat), (times{500ms, 1s, 2s, 3s}));
       }},
      {"RequireStableFetchOffsets",
       [](groupEnv&) { return std::vector<Opt>{RequireStableFetchOffsets()}; },
       [](groupEnv& e) {
         EXPECT_TRUE(e.first<kp::OffsetFetchRequest>(kOffsetFetch)->RequireStable);
       }},
      {"OnPartitionsAssigned",
       [](groupEnv& e) { return std::vector<Opt>{OnPartitionsAssigned(e.calls.fn("assigned"))}; },
       [](groupEnv& e) {
         ASSERT_TRUE(e.calls.waitFor(1));
         EXPECT_EQ(e.calls.seen(), std::vector<std::string>{"assigned t[0 1]"});
       }},
      {"OnPartitionsRevoked",
       [](groupEnv& e) { return std::vector<Opt>{OnPartitionsRevoked(e.calls.fn("revoked"))}; },
       [](groupEnv& e) {
         // The callback replaces the default revoke, which would commit what was processed.
         e.poll(5, 9, true);
         e.close();
         EXPECT_EQ(e.calls.seen(), std::vector<std::string>{"revoked t[0 1]"});
         EXPECT_TRUE(e.commitsOfP0().empty());
       }},
      {"OnPartitionsLost",
       [](groupEnv& e) {
         e.coord.heartbeatCodes = {22};  // ILLEGAL_GENERATION
         return std::vector<Opt>{OnPartitionsLost(e.calls.fn("lost"))};
       },
       [](groupEnv& e) {
         e.stepTo(500ms, {{kHeartbeat, {500ms}}});
         ASSERT_TRUE(e.calls.waitFor(1));
         EXPECT_EQ(e.calls.seen(), std::vector<std::string>{"lost t[0 1]"});
       }},
      {"OnOffsetsFetched",
       [](groupEnv& e) {
         return std::vector<Opt>{
             OnOffsetsFetched([&e](Context, Client*, const kp::OffsetFetchResponse& resp) {
               for (const auto& g : resp.Groups) {
                 for (const auto& t : g.Topics) {
                   for (const auto& p : t.Partitions) {
                     e.calls.fn("fetched")(Context(), nullptr,
                                           {{t.Name, {static_cast<int32_t>(p.CommittedOffset)}}});
                   }
                 }
               }
               return Error();
             })};
       },
       [](groupEnv& e) {
         ASSERT_TRUE(e.calls.waitFor(2));
         EXPECT_EQ(e.calls.seen(), (std::vector<std::string>{"fetched t[5]", "fetched t[5]"}));
       }},
      {"AdjustFetchOffsetsFn",
       [](groupEnv&) {
         return std::vector<Opt>{AdjustFetchOffsetsFn(
             [](Context, PartitionOffsets offsets) -> vt::core::Result<PartitionOffsets> {
               for (auto& [t, ps] : offsets) {
                 for (auto& [p, o] : ps) o = Offset{}.At(42);
               }
               return offsets;
             })};
       },
       [](groupEnv& e) {
         EXPECT_EQ(e.cl->CommittedOffsets()->at("t").at(0).Offset, 42);
         EXPECT_EQ(e.cl->CommittedOffsets()->at("t").at(1).Offset, 42);
       }},
      {"DisableAutoCommit", [](groupEnv&) { return std::vector<Opt>{DisableAutoCommit()}; },
       [](groupEnv& e) {
         EXPECT_EQ(e.log->count("beginning autocommit loop"), 0);
         // Neither a tick nor the revoke on leaving commits.
         e.poll(5, 9, true);
         e.close();
         EXPECT_TRUE(e.commitsOfP0().empty());
       }},
      {"GreedyAutoCommit", [](groupEnv&) { return std::vector<Opt>{GreedyAutoCommit()}; },
       [](groupEnv& e) {
         // Handed out counts as processed: no later poll is needed.
         e.poll(5, 9, false);
         e.stepTo(5s, {{kCommit, {5s}}});
         EXPECT_EQ(e.commitsOfP0(1), (std::vector<int64_t>{10}));
       }},
      {"AutoCommitMarks", [](groupEnv&) { return std::vector<Opt>{AutoCommitMarks()}; },
       [](groupEnv& e) {
         // Processed but unmarked records are not committed; marked ones are.
         e.poll(5, 9, true);
         e.stepTo(5s, {});
         EXPECT_TRUE(testutil::eventually(
             [&] { return e.log->count("skipping autocommit due to no offsets to commit") == 1; }));
         std::vector<std::shared_ptr<Record>> marked = {testutil::rec("t", 0, 7)};
         e.cl->MarkCommitRecords(marked);
         e.clock.Advance(5s);
         ASSERT_TRUE(e.writes->waitFor(kCommit, 1));
         EXPECT_EQ(e.commitsOfP0(1), (std::vector<int64_t>{8}));
       }},
      {"AutoCommitInterval", [](groupEnv&) { return std::vector<Opt>{AutoCommitInterval(2s)}; },
       [](groupEnv& e) {
         e.poll(5, 9, true);
         e.stepTo(2s, {{kCommit, {2s}}});
         EXPECT_EQ(e.writesAt(kCommit), (times{2s}));
       }},
      {"AutoCommitCallback",
       [](groupEnv& e) {
         return std::vector<Opt>{
             AutoCommitCallback([&e](Client*, const kp::OffsetCommitRequest* req,
                                     const kp::OffsetCommitResponse*, Error err) {
               std::vector<int32_t> offsets;
               for (const auto& t : req->Topics) {
                 for (const auto& p : t.Partitions) {
                   offsets.push_back(static_cast<int32_t>(p.CommittedOffset));
                 }
               }
               e.calls.fn(err ? "failed" : "committed")(Context(), nullptr, {{"t", offsets}});
             })};
       },
       [](groupEnv& e) {
         e.poll(5, 9, true);
         e.stepTo(5s, {{kCommit, {5s}}});
         ASSERT_TRUE(e.calls.waitFor(1));
         EXPECT_EQ(e.calls.seen(), std::vector<std::string>{"committed t[10]"});
       }},
      {"BlockRebalanceOnPoll",
       [](groupEnv& e) {
         return std::vector<Opt>{BlockRebalanceOnPoll(),
                                 OnPartitionsRevoked(e.calls.fn("revoked"))};
       },
       [](groupEnv& e) {
         // A poll that returned records holds the rebalance back until AllowRebalance.
         ASSERT_FALSE(run(e.g()->c->gate->waitAndAddPoller(Context::Background())));
         e.cl->ForceRebalance();
         ASSERT_TRUE(testutil::eventually([&] { return e.g()->c->gate->rebalances() == 1; }));
         EXPECT_TRUE(e.calls.seen().empty());
         e.cl->AllowRebalance();
         ASSERT_TRUE(e.calls.waitFor(1));
         EXPECT_EQ(e.calls.seen().front(), "revoked");
       }},
      {"TransactionalID", [](groupEnv&) { return std::vector<Opt>{TransactionalID("tx")}; },
       [](groupEnv& e) {
         // Offsets go with the transaction: no autocommit, and leaving commits nothing.
         EXPECT_EQ(e.log->count("beginning autocommit loop"), 0);
         e.poll(5, 9, true);
         e.close();
         EXPECT_TRUE(e.commitsOfP0().empty());
       }},
  };
  for (const optionRow& row : rows) {
    SCOPED_TRACE(row.name);
    groupEnv e;
    e.start(row.opts(e));
    ASSERT_TRUE(e.joined());
    row.check(e);
    if (::testing::Test::HasFailure()) {
      for (const auto& l : e.log->lines()) std::fprintf(stderr, "log: %s\n", l.msg.c_str());
    }
  }
}

// The offsets callbacks and the revoke callback never overlap, the default revoke's commit
// included.
TEST(GroupOptions, TheDefaultRevokeWaitsForTheOffsetsFetchedCallback) {
  groupEnv e;
  std::promise<void> enteredP;
  std::future<void> entered = enteredP.get_future();
  std::promise<void> releaseP;
  std::shared_future<void> release = releaseP.get_future().share();
  std::atomic<bool> first{true};
  e.start({OnOffsetsFetched([&](Context, Client*, const kp::OffsetFetchResponse&) {
    if (first.exchange(false)) {
      enteredP.set_value();
      release.wait();
    }
    return Error();
  })});
  ASSERT_EQ(entered.wait_for(20s), std::future_status::ready);
  e.cl->ForceRebalance();
  ASSERT_TRUE(
      testutil::eventually([&] { return e.log->count("entering OnPartitionsRevoked") == 1; }));
  const char* committing = "in CommitOffsetsSync";
  EXPECT_FALSE(testutil::eventually([&] { return e.log->count(committing) > 0; }, 300ms));
  releaseP.set_value();
  EXPECT_TRUE(testutil::eventually([&] { return e.log->count(committing) == 1; }));
}

}  // namespace
}  // namespace zolvane::zir
