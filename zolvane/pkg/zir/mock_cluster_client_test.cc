// The client against librdkafka's in-memory cluster of three brokers: discovery, the any-broker
// rotation, version choice, failover, coordinator routing, sharded requests, metadata updates and
// a close that leaves nothing running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <set>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/heartbeat_request.h"
#include "kafkaproto/generated/heartbeat_response.h"
#include "kafkaproto/generated/join_group_request.h"
#include "kafkaproto/generated/join_group_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/broker_cxn.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/topics.h"
#include "zolvane/testing/mock_cluster.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::MockCluster;
using testutil::run;
using testutil::writeCounter;
namespace kp = kafkaproto;

std::unique_ptr<MockCluster> startMock() {
  auto started = MockCluster::Start(3);
  EXPECT_TRUE(started.ok()) << started.error().message();
  return std::move(*started);
}

// The first seed of the cluster only: the rest is discovered.
std::string firstSeed(const MockCluster& mc) {
  std::string all = mc.BootstrapServers();
  return all.substr(0, all.find(','));
}

// The address of broker n (1-based) in the bootstrap list.
std::string brokerAt(const MockCluster& mc, int n) {
  std::string rest = mc.BootstrapServers();
  for (int i = 1; i < n; ++i) rest = rest.substr(rest.find(',') + 1);
  return rest.substr(0, rest.find(','));
}

std::shared_ptr<Client> newClient(std::vector<Opt> opts) {
  auto cl = NewClient(std::move(opts));
  EXPECT_TRUE(cl.ok()) << cl.error().message();
  return cl.ok() ? *cl : nullptr;
}

std::shared_ptr<kp::MetadataRequest> metadataAll() {
  auto req = std::make_shared<kp::MetadataRequest>();
  req->Topics.reset();
  return req;
}

TEST(MockClusterClient, DiscoversRotatesNegotiatesAndClosesClean) {
  auto mc = startMock();
  ASSERT_FALSE(mc->CreateTopic("t", 3, 3));
  auto writes = std::make_shared<writeCounter>();
  auto cl = newClient({SeedBrokers({firstSeed(*mc)}), WithHooks({writes})});
  ASSERT_TRUE(cl);

  RequestResult r = run(cl->Request(Context(), metadataAll()));
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<int32_t> ids;
  for (const auto& b : cl->DiscoveredBrokers()) ids.push_back(b.id());
  EXPECT_THAT(ids, ::testing::ElementsAre(1, 2, 3));

  // Default-routed requests: a permutation of 1..3, then a seed, then another permutation.
  std::vector<int32_t> chosen;
  for (int i = 0; i < 8; ++i) chosen.push_back(cl->anyBroker()->meta.NodeID);
  std::set<int32_t> first(chosen.begin(), chosen.begin() + 3);
  std::set<int32_t> second(chosen.begin() + 4, chosen.begin() + 7);
  EXPECT_EQ(first, (std::set<int32_t>{1, 2, 3}));
  EXPECT_EQ(chosen[3], seedNodeID(0));
  EXPECT_EQ(second, (std::set<int32_t>{1, 2, 3}));

  run(cl->Close());
  EXPECT_EQ(cl->tasks.live(), 0);
  mc.reset();
}

// Producers racing at a limit of a few records (or bytes) block and are woken as answers give
// room back, without a lock taken for every record answered: no wake-up is lost (every call and
// the flush return), every promise runs once, each producing thread's records keep their order
// within a partition, and the cluster stores each record once (its offsets run from 0 with no
// gap or repeat).
TEST(MockClusterClient, ProducersBlockedAtTheLimitAreAllWokenAndStoredOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  constexpr int kPartitions = 3;
  const std::string value(10, 'v');
  struct {
    const char* name;
    Opt limit;
  } cases[] = {{"records", MaxBufferedRecords(3)}, {"bytes", MaxBufferedBytes(30)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mc = startMock();
    const std::string topic = std::string("lim-") + c.name;
    ASSERT_FALSE(mc->CreateTopic(topic, kPartitions, 3));
    auto cl = newClient({SeedBrokers({firstSeed(*mc)}), c.limit});
    ASSERT_TRUE(cl);
    struct landed {
      int thread = -1;
      int seq = -1;
      int32_t partition = -1;
      int64_t offset = -1;
      Error err;
    };
    std::mutex mu;
    std::vector<landed> got;
    std::vector<int> calls(kThreads * kEach, 0);
    // A lost wake-up fails the calls waiting on it instead of hanging the test.
    auto [ctx, cancel] = vt::core::WithTimeout(Context(), 60s);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = NewRecord(topic, std::to_string(t * kEach + i), value);
          run(cl->Produce(ctx, r, [&, t, i](Record* rec, Error err) {
            std::lock_guard lock(mu);
            calls[t * kEach + i]++;
            got.push_back({t, i, rec->Partition, rec->Offset, std::move(err)});
          }));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    Error flushed = run(cl->Flush(ctx));
    EXPECT_FALSE(flushed) << flushed.message();
    cancel();
    EXPECT_EQ(cl->BufferedProduceRecords(), 0);
    EXPECT_EQ(cl->BufferedProduceBytes(), 0);
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    for (int n : calls) EXPECT_EQ(n, 1);
    std::map<int32_t, std::vector<int64_t>> offsets;
    std::map<std::pair<int, int32_t>, std::pair<int, int64_t>> last;  // (thread, partition)
    for (const landed& l : got) {
      EXPECT_FALSE(l.err) << l.err.message();
      offsets[l.partition].push_back(l.offset);
      auto [it, fresh] = last.try_emplace({l.thread, l.partition}, l.seq, l.offset);
      if (!fresh) {
        EXPECT_LT(it->second.first, l.seq);
        EXPECT_LT(it->second.second, l.offset);
        it->second = {l.seq, l.offset};
      }
    }
    for (auto& [p, offs] : offsets) {
      std::sort(offs.begin(), offs.end());
      for (size_t i = 0; i < offs.size(); ++i) ASSERT_EQ(offs[i], static_cast<int64_t>(i)) << p;
    }
    run(cl->Close());
    mc.reset();
  }
}

// Each version is the lowest of the codec's, the client's and the cluster's highest.
TEST(MockClusterClient, VersionIsTheLowestOfCodecClientAndBroker) {
  auto mc = startMock();
  ASSERT_FALSE(mc->CreateTopic("v", 1, 3));
  ASSERT_FALSE(mc->SetApiVersion(2, 0, 3));  // ListOffsets capped by the cluster
  kversion::Versions client = kversion::Stable();
  client.SetMaxKeyVersion(12, 2);  // Heartbeat capped by the client (the cluster serves 3)
  auto cl = newClient({SeedBrokers({firstSeed(*mc)}), MaxVersions(client)});
  ASSERT_TRUE(cl);

  // Metadata: the cluster's highest, 2, below the codec's and the client's.
  RequestResult meta = run(cl->Request(Context(), metadataAll()));
  ASSERT_FALSE(meta.err) << meta.err.message();
  EXPECT_EQ(meta.resp->GetVersion(), 2);

  auto hb = std::make_shared<kp::HeartbeatRequest>();
  hb->GroupId = "versions";
  hb->MemberId = "nobody";
  RequestResult beat = run(cl->Request(Context(), hb));
  ASSERT_FALSE(beat.err) << beat.err.message();
  EXPECT_EQ(beat.resp->GetVersion(), 2);

  auto lo = std::make_shared<kp::ListOffsetsRequest>();
  kp::ListOffsetsRequest::ListOffsetsTopic t;
  t.Name = "v";
  t.Partitions.resize(1);
  t.Partitions[0].Timestamp = -1;
  lo->Topics.push_back(t);
  RequestResult offsets = run(cl->Request(Context(), lo));
  ASSERT_FALSE(offsets.err) << offsets.err.message();
  EXPECT_EQ(offsets.resp->GetVersion(), 3);

  // ApiVersions itself: the codec's highest the cluster knows.
  auto av = std::make_shared<kp::ApiVersionsRequest>();
  RequestResult versions = run(cl->Request(Context(), av));
  ASSERT_FALSE(versions.err) << versions.err.message();
  auto& resp = dynamic_cast<kp::ApiVersionsResponse&>(*versions.resp);
  int16_t listOffsetsMax = -1;
  for (const auto& k : resp.ApiKeys) {
    if (k.ApiKey == 2) listOffsetsMax = k.MaxVersion;
  }
  EXPECT_EQ(listOffsetsMax, 3);
  run(cl->Close());
}

// A broker taken down is routed around: requests to any broker keep succeeding.
TEST(MockClusterClient, RoutesAroundABrokerThatIsDown) {
  auto mc = startMock();
  auto writes = std::make_shared<writeCounter>();
  std::vector<std::string> all;
  for (int n = 1; n <= 3; ++n) all.push_back(brokerAt(*mc, n));
  auto cl =
      newClient({SeedBrokers(all), WithHooks({writes}),
                 RetryBackoffFn([](int64_t) { return Duration(std::chrono::milliseconds(1)); })});
  ASSERT_TRUE(cl);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);
  ASSERT_FALSE(mc->SetBrokerDown(2));
  for (int i = 0; i < 12; ++i) {
    RequestResult r = run(cl->Request(Context(), std::make_shared<kp::ApiVersionsRequest>()));
    EXPECT_FALSE(r.err) << i << ": " << r.err.message();
  }
  for (const auto& w : writes->of(18)) {
    if (w.node == 2) ADD_FAILURE() << "an ApiVersions request reached the broker that is down";
  }
  run(cl->Close());
}

// After close nothing of the client runs, and no timer of its clock is left.
TEST(MockClusterClient, CloseLeavesNoTaskOrTimer) {
  auto mc = startMock();
  ASSERT_FALSE(mc->CreateTopic("c", 2, 3));
  vt::core::FakeClock clock;
  auto made = newClientWithClock({SeedBrokers({firstSeed(*mc)})}, clock);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Client> cl = *made;
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);
  auto lo = std::make_shared<kp::ListOffsetsRequest>();
  kp::ListOffsetsRequest::ListOffsetsTopic t;
  t.Name = "c";
  t.Partitions.resize(2);
  t.Partitions[1].PartitionIndex = 1;
  lo->Topics.push_back(t);
  ASSERT_FALSE(run(cl->Request(Context(), lo)).err);
  EXPECT_GT(clock.PendingTimers(), 0u);  // the metadata ticker and the reaper at least
  run(cl->Close());
  EXPECT_EQ(cl->tasks.live(), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// NOT_COORDINATOR on JoinGroup drops the cached coordinator: the retry asks FindCoordinator again.
TEST(MockClusterClient, NotCoordinatorReloadsTheCoordinator) {
  auto mc = startMock();
  auto writes = std::make_shared<writeCounter>();
  auto cl =
      newClient({SeedBrokers({firstSeed(*mc)}), WithHooks({writes}),
                 RetryBackoffFn([](int64_t) { return Duration(std::chrono::milliseconds(1)); })});
  ASSERT_TRUE(cl);
  // The cluster answers an error with the error code and nothing after it; the client still reads
  // the stale coordinator from it.
  mc->PushRequestErrors(11, {16});
  auto join = std::make_shared<kp::JoinGroupRequest>();
  join->GroupId = "g1";
  join->SessionTimeoutMs = 30000;
  join->RebalanceTimeoutMs = 1000;
  join->ProtocolType = "consumer";
  join->Protocols.resize(1);
  join->Protocols[0].Name = "range";
  RequestResult r = run(cl->Request(Context(), join));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(writes->count(10), 2);  // FindCoordinator, dropped, asked again
  EXPECT_EQ(writes->count(11), 2);
  EXPECT_NE(dynamic_cast<kp::JoinGroupResponse&>(*r.resp).ErrorCode, 16);
  run(cl->Close());
}

// Concurrent callers for one group share one FindCoordinator.
TEST(MockClusterClient, ConcurrentCallersShareOneCoordinatorLookup) {
  auto mc = startMock();
  ASSERT_FALSE(mc->CreateTopic("of", 1, 3));
  auto writes = std::make_shared<writeCounter>();
  auto cl = newClient({SeedBrokers({firstSeed(*mc)}), WithHooks({writes})});
  ASSERT_TRUE(cl);
  ASSERT_FALSE(run(cl->Request(Context(), metadataAll())).err);
  auto fetch = [&] {
    auto req = std::make_shared<kp::OffsetFetchRequest>();
    req->GroupId = "shared";
    req->Topics->resize(1);
    (*req->Topics)[0].Name = "of";
    (*req->Topics)[0].PartitionIndexes = {0};
    return run(cl->Request(Context(), req));
  };
  // Both from threads of their own, so both look the coordinator up at the same time; the
  // cluster holds the FindCoordinator answer long enough for the second to find the first's.
  ASSERT_FALSE(mc->SetBrokerRTT(1, 200));
  ASSERT_FALSE(mc->SetBrokerRTT(2, 200));
  ASSERT_FALSE(mc->SetBrokerRTT(3, 200));
  auto a = std::async(std::launch::async, fetch);
  auto b = std::async(std::launch::async, fetch);
  RequestResult ra = a.get();
  RequestResult rb = b.get();
  EXPECT_FALSE(ra.err) << ra.err.message();
  EXPECT_FALSE(rb.err) << rb.err.message();
  EXPECT_EQ(writes->count(10), 1);
  EXPECT_EQ(writes->count(9), 2);
  run(cl->Close());
}

// A FindCoordinator for two keys is pinned at version 4 or more; on a cluster whose highest is
// 3 it is split at once into single-key requests. The clock never moves, so a back-off would
// never end: the answer arriving shows there was none.
TEST(MockClusterClient, BatchedFindCoordinatorIsSplitAtOnceForAnOldBroker) {
  auto mc = startMock();
  ASSERT_FALSE(mc->SetApiVersion(10, 0, 3));
  vt::core::FakeClock clock;
  auto writes = std::make_shared<writeCounter>(&clock);
  auto made = newClientWithClock({SeedBrokers({firstSeed(*mc)}), WithHooks({writes})}, clock);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<Client> cl = *made;
  auto req = std::make_shared<kp::FindCoordinatorRequest>();
  req->CoordinatorKeys = {"a", "b"};
  RequestResult r = run(cl->Request(Context(), req));
  ASSERT_FALSE(r.err) << r.err.message();
  auto& resp = dynamic_cast<kp::FindCoordinatorResponse&>(*r.resp);
  std::set<std::string> keys;
  for (const auto& c : resp.Coordinators) {
    keys.insert(c.Key);
    EXPECT_EQ(c.ErrorCode, 0);
    EXPECT_GE(c.NodeId, 1);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(writes->count(10), 2);
  EXPECT_EQ(resp.GetVersion(), 3);
  run(cl->Close());
}

// OffsetFetch for three groups comes back as one response holding the three.
TEST(MockClusterClient, OffsetFetchForThreeGroupsMerges) {
  auto mc = startMock();
  ASSERT_FALSE(mc->CreateTopic("of", 1, 3));
  auto cl = newClient({SeedBrokers({firstSeed(*mc)})});
  ASSERT_TRUE(cl);
  auto req = std::make_shared<kp::OffsetFetchRequest>();
  for (const char* g : {"ga", "gb", "gc"}) {
    kp::OffsetFetchRequest::OffsetFetchRequestGroup group;
    group.GroupId = g;
    group.Topics.emplace();
    group.Topics->resize(1);
    (*group.Topics)[0].Name = "of";
    (*group.Topics)[0].PartitionIndexes = {0};
    req->Groups.push_back(group);
  }
  RequestResult r = run(cl->Request(Context(), req));
  ASSERT_FALSE(r.err) << r.err.message();
  auto& resp = dynamic_cast<kp::OffsetFetchResponse&>(*r.resp);
  std::set<std::string> groups;
  for (const auto& g : resp.Groups) {
    groups.insert(g.GroupId);
    EXPECT_EQ(g.ErrorCode, 0) << g.GroupId;
  }
  EXPECT_EQ(groups, (std::set<std::string>{"ga", "gb", "gc"}));
  run(cl->Close());
}

// ListOffsets over partitions led by 1, 1, 2, 2, 3 and nobody: three pieces and one failed shard.
TEST(MockClusterClient, ListOffsetsSplitsByLeaderAndFailsTheLeaderless) {
  auto mc = startMock();
  // The cluster's ListOffsets answers from version 4 on carry 4 bytes per partition beyond what
  // the protocol defines; version 3 is read as it should be.
  ASSERT_FALSE(mc->SetApiVersion(2, 0, 3));
  ASSERT_FALSE(mc->CreateTopic("lo", 6, 3));
  const int32_t leaders[] = {1, 1, 2, 2, 3, -1};
  for (int32_t p = 0; p < 6; ++p) ASSERT_FALSE(mc->SetPartitionLeader("lo", p, leaders[p]));
  auto cl = newClient({SeedBrokers({firstSeed(*mc)})});
  ASSERT_TRUE(cl);
  auto req = std::make_shared<kp::ListOffsetsRequest>();
  req->ReplicaId = -1;
  req->IsolationLevel = 1;
  kp::ListOffsetsRequest::ListOffsetsTopic t;
  t.Name = "lo";
  for (int32_t p = 0; p < 6; ++p) {
    kp::ListOffsetsRequest::ListOffsetsPartition part;
    part.PartitionIndex = p;
    part.Timestamp = -1;
    t.Partitions.push_back(part);
  }
  req->Topics.push_back(t);

  std::vector<ResponseShard> shards = run(cl->RequestSharded(Context(), req));
  ASSERT_EQ(shards.size(), 4u);
  EXPECT_EQ(shards[0].Meta.NodeID, -1);
  EXPECT_TRUE(vt::core::Is(shards[0].Err, kerr::LeaderNotAvailable()));
  std::map<int32_t, std::vector<int32_t>> byNode;
  for (const ResponseShard& s : shards) {
    auto& sent = dynamic_cast<kp::ListOffsetsRequest&>(*s.Req);
    EXPECT_EQ(sent.ReplicaId, -1);
    EXPECT_EQ(sent.IsolationLevel, 1);
    for (const auto& topic : sent.Topics) {
      for (const auto& p : topic.Partitions) byNode[s.Meta.NodeID].push_back(p.PartitionIndex);
    }
    if (s.Meta.NodeID >= 1) {
      EXPECT_FALSE(s.Err) << s.Err.message();
    }
  }
  EXPECT_EQ(byNode[-1], (std::vector<int32_t>{5}));
  EXPECT_EQ(byNode[1], (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(byNode[2], (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(byNode[3], (std::vector<int32_t>{4}));

  RequestResult merged = run(cl->Request(Context(), req));
  EXPECT_TRUE(vt::core::Is(merged.err, kerr::LeaderNotAvailable()));
  ASSERT_TRUE(merged.resp);
  auto& resp = dynamic_cast<kp::ListOffsetsResponse&>(*merged.resp);
  ASSERT_EQ(resp.Topics.size(), 1u);
  std::set<int32_t> answered;
  for (const auto& p : resp.Topics[0].Partitions) answered.insert(p.PartitionIndex);
  EXPECT_EQ(answered, (std::set<int32_t>{0, 1, 2, 3, 4}));
  run(cl->Close());
}

// The metadata loop on a stepped clock, with a topic the producer holds.
class MetadataLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mc_ = startMock();
    ASSERT_FALSE(mc_->CreateTopic("m", 2, 3));
    writes_ = std::make_shared<writeCounter>(&clock_);
  }
  void TearDown() override {
    if (cl_) run(cl_->Close());
  }
  void start(std::vector<Opt> extra = {}) {
    std::vector<Opt> opts = {SeedBrokers({firstSeed(*mc_)}), WithHooks({writes_})};
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto made = newClientWithClock(opts, clock_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    cl_->producer->topics.storeTopics({"m"});
  }
  // Runs one pass: asks for it with trigger and waits until the loop reports it done. A pass
  // after an earlier one first sleeps 10 ms of the clock: then the clock is stepped, 1 ms at a
  // time, until the pass is done.
  void pass(const std::function<void()>& trigger, bool afterAnother = true) {
    std::pair<int64_t, vt::core::Event> before = cl_->metawait.nextPass();
    trigger();
    if (!afterAnother) {
      ASSERT_TRUE(before.second.WaitBlockingFor(std::chrono::seconds(20)));
      return;
    }
    for (int i = 0; i < 20000 && !before.second.WaitBlockingFor(std::chrono::milliseconds(1));
         ++i) {
      clock_.Advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(before.second.IsSet());
  }
  int32_t leader(int32_t p) { return cl_->PartitionLeader("m", p).leader; }

  vt::core::FakeClock clock_;
  std::unique_ptr<MockCluster> mc_;
  std::shared_ptr<writeCounter> writes_;
  std::shared_ptr<Client> cl_;
};

TEST_F(MetadataLoopTest, LeaderMoveAppliesAfterTheRefreshPass) {
  start();
  pass([&] { cl_->ForceMetadataRefresh(); }, false);
  int32_t before = leader(0);
  ASSERT_GE(before, 1);
  std::shared_ptr<recBuf> rb =
      cl_->producer->topics.load()->at("m")->load()->partitions[0]->records;
  ASSERT_TRUE(rb);
  int32_t moved = before == 3 ? 1 : before + 1;
  ASSERT_FALSE(mc_->SetPartitionLeader("m", 0, moved));
  EXPECT_EQ(leader(0), before);  // nothing is known of the move until a pass
  pass([&] { cl_->ForceMetadataRefresh(); });
  EXPECT_EQ(leader(0), moved);
  // The partition's buffer moved with it, to the new leader's sink.
  std::shared_ptr<topicPartition> now =
      cl_->producer->topics.load()->at("m")->load()->partitions[0];
  EXPECT_EQ(now->records, rb);
  std::lock_guard lock(rb->mu);
  ASSERT_TRUE(rb->sink);
  EXPECT_EQ(rb->sink->nodeID, moved);
  EXPECT_EQ(rb->tpd.leader, moved);
}

TEST_F(MetadataLoopTest, ABurstOfTriggersMakesOnePass) {
  start();
  pass([&] { cl_->ForceMetadataRefresh(); }, false);
  const int metadataBefore = writes_->count(3);
  const int64_t passesBefore = cl_->metawait.nextPass().first;
  pass([&] {
    for (int i = 0; i < 10; ++i) {
      cl_->triggerUpdateMetadata(true, "burst");
      cl_->triggerUpdateMetadataNow("burst now");
    }
  });
  EXPECT_EQ(writes_->count(3), metadataBefore + 1);
  // The next pass is one asked for afterwards, not a leftover of the burst.
  pass([&] { cl_->triggerUpdateMetadataNow("after"); });
  EXPECT_EQ(cl_->metawait.nextPass().first, passesBefore + 2);
  EXPECT_EQ(writes_->count(3), metadataBefore + 2);
}

// An immediate trigger whose passes keep inner errors: 8 passes min(250 ms, min age) apart, then
// one normal follow-up once the minimum age has passed.
TEST_F(MetadataLoopTest, ImmediateTriggerWithInnerErrorsRetriesEightTimes) {
  start();
  mc_->SetTopicError("m", 5);  // LEADER_NOT_AVAILABLE on the whole topic
  pass([&] { cl_->ForceMetadataRefresh(); }, false);
  // While the loop waits between passes, the clock holds its timer and the reaper's, nothing
  // else: step the clock only then, so the wait is measured from where the loop armed it.
  auto loopWaiting = [&] {
    return testutil::eventually([&] { return clock_.PendingTimers() == 2; }, 10s);
  };
  for (int i = 1; i < 8; ++i) {
    std::pair<int64_t, vt::core::Event> next = cl_->metawait.nextPass();
    ASSERT_TRUE(loopWaiting()) << i;
    clock_.Advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(next.second.WaitBlockingFor(std::chrono::seconds(20))) << i;
  }
  // The eighth pass asked for a normal one, which waits out the minimum age (5 s).
  std::pair<int64_t, vt::core::Event> ninth = cl_->metawait.nextPass();
  ASSERT_TRUE(loopWaiting());
  clock_.Advance(std::chrono::milliseconds(5000));
  ASSERT_TRUE(ninth.second.WaitBlockingFor(std::chrono::seconds(20)));
  std::vector<writeCounter::write> w = writes_->of(3);
  ASSERT_EQ(w.size(), 9u);
  for (size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(w[i].at - w[i - 1].at).count(),
              250)
        << i;
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(w[8].at - w[7].at).count(), 5000);
  EXPECT_TRUE(vt::core::Is(cl_->PartitionLeader("m", 0).err, kerr::LeaderNotAvailable()));
}

}  // namespace
}  // namespace zolvane::zir
