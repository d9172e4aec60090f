// Metadata update passes against scripted answers on a stepped clock: which answers the client
// believes (gaps, order, older epochs, shrinking topics), leader moves that produce responses
// announce, the topics a regular-expression consumer sees come and go, and records that wait for
// a topic.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "kafkaproto/generated/produce_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/metadata.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/scripted_metadata_testing.h"
#include "zolvane/pkg/zir/topics.h"
#include "zolvane/testing/fake_broker.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::FakeBroker;
using testutil::run;
namespace kp = kafkaproto;

class MetadataMergeTest : public ::testing::Test {
 protected:
  void start(std::vector<Opt> extra = {}) {
    std::vector<Opt> opts = {SeedBrokers({fb_.Address(1)})};
    opts.insert(opts.end(), extra.begin(), extra.end());
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = newClientWithClock(opts, clock_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
  }
  void TearDown() override {
    if (cl_) {
      EXPECT_TRUE(testutil::closeStepping(cl_, clock_));
    }
  }
  void produceTo(std::string topic) { cl_->producer->topics.storeTopics({std::move(topic)}); }

  // Asks for a pass and waits for it: the first needs no clock; later ones first sleep 10 ms of
  // the clock, which is stepped until the pass is done.
  void pass() {
    std::pair<int64_t, vt::core::Event> next = cl_->metawait.nextPass();
    cl_->ForceMetadataRefresh();
    if (next.first == 0) {
      ASSERT_TRUE(next.second.WaitBlockingFor(20s));
      return;
    }
    for (int i = 0; i < 20000 && !next.second.WaitBlockingFor(1ms); ++i) clock_.Advance(1ms);
    ASSERT_TRUE(next.second.IsSet());
  }
  // After a pass with inner errors the loop retries by itself 250 ms later: waits until it is
  // waiting (its timer and the reaper's on the clock), steps the clock and waits for the pass.
  void quickRetry() {
    std::pair<int64_t, vt::core::Event> next = cl_->metawait.nextPass();
    ASSERT_TRUE(testutil::eventually([&] { return clock_.PendingTimers() == 2; }));
    clock_.Advance(250ms);
    ASSERT_TRUE(next.second.WaitBlockingFor(20s));
  }

  vt::core::FakeClock clock_;
  FakeBroker fb_{3};
  scriptedMetadata meta_{fb_};
  std::shared_ptr<Client> cl_;
};

// A pass asked for just after another pauses 10 ms of the clock first; closing ends that pause
// without the clock moving.
TEST_F(MetadataMergeTest, ClosingEndsThePauseBeforeAPass) {
  meta_.set({{"t", {{0, 1}}}});
  start();
  produceTo("t");
  pass();
  cl_->ForceMetadataRefresh();
  ASSERT_TRUE(testutil::eventually([&] { return clock_.NextDue() == clock_.Now() + 10ms; }));
  vt::core::Event closed;
  vt::core::Spawn([](std::shared_ptr<Client> cl, vt::core::Event closed) -> Task<void> {
    co_await cl->Close();
    closed.Set();
  }(cl_, closed));
  EXPECT_TRUE(closed.WaitBlockingFor(20s));
}

TEST_F(MetadataMergeTest, AGapInPartitionsIsATopicErrorAndOrderDoesNotMatter) {
  meta_.set({{"gap", {{0, 1}, {2, 2}}}, {"shuffled", {{2, 3}, {0, 1}, {1, 2}}}});
  start();
  produceTo("gap");
  produceTo("shuffled");
  pass();
  PartitionLeaderResult g = cl_->PartitionLeader("gap", 1);
  EXPECT_EQ(g.leader, -1);
  EXPECT_EQ(g.err.message(),
            "kafka did not reply with a comprensive set of partitions for a topic; we expected "
            "partition 1 but saw 2");
  for (int32_t p = 0; p < 3; ++p) {
    PartitionLeaderResult s = cl_->PartitionLeader("shuffled", p);
    EXPECT_FALSE(s.err);
    EXPECT_EQ(s.leader, p + 1);
  }
}

TEST_F(MetadataMergeTest, AnOlderEpochIsBelievedTheSixthTime) {
  meta_.set({{"e", {{0, 1, 5}}}});
  start();
  produceTo("e");
  pass();
  ASSERT_EQ(cl_->PartitionLeader("e", 0).leaderEpoch, 5);
  meta_.set({{"e", {{0, 2, 4}}}});
  pass();  // the first answer with epoch 4
  for (int k = 2; k <= 6; ++k) {
    PartitionLeaderResult before = cl_->PartitionLeader("e", 0);
    EXPECT_EQ(before.leader, 1) << k;
    EXPECT_EQ(before.leaderEpoch, 5) << k;
    quickRetry();
  }
  PartitionLeaderResult after = cl_->PartitionLeader("e", 0);
  EXPECT_EQ(after.leader, 2);
  EXPECT_EQ(after.leaderEpoch, 4);
}

TEST_F(MetadataMergeTest, AShrunkTopicKeepsItsLostPartition) {
  meta_.set({{"s", {{0, 1}, {1, 2}, {2, 3}}}});
  start();
  produceTo("s");
  pass();
  std::shared_ptr<recBuf> lostBuf =
      cl_->producer->topics.load()->at("s")->load()->partitions[2]->records;
  meta_.set({{"s", {{0, 1}, {1, 2}}}});
  pass();
  PartitionLeaderResult lost = cl_->PartitionLeader("s", 2);
  EXPECT_TRUE(vt::core::Is(lost.err, errMissingMetadataPartition()));
  EXPECT_EQ(lost.leader, 3);
  std::shared_ptr<const topicPartitionsData> data = cl_->producer->topics.load()->at("s")->load();
  ASSERT_EQ(data->partitions.size(), 3u);
  EXPECT_EQ(data->partitions[2]->records, lostBuf);
  EXPECT_EQ(data->writablePartitions.size(), 2u);
}

TEST_F(MetadataMergeTest, APartitionErrorKeepsTheOldLeader) {
  meta_.set({{"p", {{0, 2}}}});
  start();
  produceTo("p");
  pass();
  meta_.set({{"p", {{0, 3, 0, 5}}}});  // LEADER_NOT_AVAILABLE
  pass();
  PartitionLeaderResult r = cl_->PartitionLeader("p", 0);
  EXPECT_EQ(r.leader, 2);
  EXPECT_TRUE(vt::core::Is(r.err, kerr::LeaderNotAvailable()));
}

// A produce response naming the new leader moves the partition's buffer at once, and adds the
// named broker without stopping the others.
TEST_F(MetadataMergeTest, LeaderMoveFromAProduceResponse) {
  meta_.set({{"k", {{0, 1, 5}, {1, 1, 5}}}});
  start();
  produceTo("k");
  pass();
  std::shared_ptr<const topicPartitionsData> data = cl_->producer->topics.load()->at("k")->load();
  std::shared_ptr<recBuf> rb = data->partitions[0]->records;
  std::shared_ptr<broker> b1 = Client::findBroker(cl_->brokers, 1);
  std::shared_ptr<broker> b3 = Client::findBroker(cl_->brokers, 3);

  kp::ProduceResponse resp;
  resp.SetVersion(10);
  resp.NodeEndpoints.resize(1);
  resp.NodeEndpoints[0].NodeId = 2;
  resp.NodeEndpoints[0].Host = "127.0.0.1";
  resp.NodeEndpoints[0].Port = fb_.Port(2);
  kp::ProduceResponse::PartitionProduceResponse p;
  p.ErrorCode = 6;
  p.CurrentLeader.LeaderId = 2;
  p.CurrentLeader.LeaderEpoch = 6;

  struct {
    int16_t version;
    int32_t epoch;
    bool want;
  } gates[] = {{9, 6, false}, {10, -1, false}, {10, 6, true}};
  for (const auto& g : gates) {
    kip951move m;
    resp.SetVersion(g.version);
    p.CurrentLeader.LeaderEpoch = g.epoch;
    EXPECT_EQ(m.maybeAddProducePartition(resp, p, rb), g.want) << g.version << " " << g.epoch;
  }
  kip951move move;
  ASSERT_TRUE(move.maybeAddProducePartition(resp, p, rb));
  move.maybeBeginMove(cl_.get());
  ASSERT_TRUE(testutil::eventually([&] { return cl_->PartitionLeader("k", 0).leader == 2; }));
  EXPECT_EQ(cl_->PartitionLeader("k", 0).leaderEpoch, 6);
  EXPECT_EQ(cl_->PartitionLeader("k", 1).leader, 1);
  {
    std::lock_guard lock(rb->mu);
    ASSERT_TRUE(rb->sink);
    EXPECT_EQ(rb->sink->nodeID, 2);
  }
  EXPECT_EQ(cl_->producer->topics.load()->at("k")->load()->partitions[0]->records, rb);
  // The brokers the response did not name keep their records and connections.
  EXPECT_EQ(Client::findBroker(cl_->brokers, 1), b1);
  EXPECT_EQ(Client::findBroker(cl_->brokers, 3), b3);
  EXPECT_FALSE(b1->dead.load());
  EXPECT_FALSE(b3->dead.load());

  // A move to what is known already moves nothing and lets the buffer drain again.
  {
    std::lock_guard lock(rb->mu);
    rb->failing = true;
  }
  kip951move same;
  ASSERT_TRUE(same.maybeAddProducePartition(resp, p, rb));
  same.maybeBeginMove(cl_.get());
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lock(rb->mu);
    return !rb->failing;
  }));
  EXPECT_EQ(cl_->PartitionLeader("k", 0).leader, 2);

  // A buffer of a partition the topic no longer has is skipped, not indexed past the end.
  auto stray = std::make_shared<recBuf>(cl_.get(), "k", 7);
  kip951move beyond;
  ASSERT_TRUE(beyond.maybeAddProducePartition(resp, p, stray));
  beyond.maybeBeginMove(cl_.get());
  // The loop runs the move and then the pass asked for here: that pass ending shows it was run.
  pass();
  EXPECT_EQ(cl_->producer->topics.load()->at("k")->load()->partitions.size(), 2u);
}

// A regular-expression consumer: every topic is asked about; a topic gone from one answer is a
// reason to look again, and purged once it has been missing longer than the configured time.
TEST_F(MetadataMergeTest, RegexConsumerPurgesTopicsMissingLongEnough) {
  meta_.set({{"a", {{0, 1}}}, {"b", {{0, 2}}}});
  start({ConsumeRegex(), ConsumeTopics({".*"}), ConsiderMissingTopicDeletedAfter(15s)});
  pass();
  std::shared_ptr<topicsPartitions> side = cl_->consumer->sideTopics();
  ASSERT_TRUE(side);
  EXPECT_EQ(side->load()->size(), 2u);
  std::shared_ptr<source> s2;
  {
    std::lock_guard lock(cl_->sinksAndSourcesMu);
    s2 = cl_->sinksAndSources.at(2).source;
  }
  EXPECT_EQ(s2->cursorsSnapshot().size(), 1u);

  meta_.set({{"a", {{0, 1}}}});
  clock_.Advance(10s);
  pass();
  EXPECT_EQ(side->load()->count("b"), 1u);  // seen 10 s ago: kept
  clock_.Advance(6s);
  pass();
  ASSERT_TRUE(testutil::eventually([&] { return side->load()->count("b") == 0; }));
  EXPECT_EQ(side->load()->count("a"), 1u);
  // The purge leaves the topic set first and takes the cursors out of their sources after.
  EXPECT_TRUE(testutil::eventually([&] { return s2->cursorsSnapshot().empty(); }));
}

// Partitions by the record's own choice and notes, on every call, what look() says.
class lookingPartitioner final : public Partitioner {
 public:
  struct seen {
    std::mutex mu;
    std::function<bool()> look;
    std::vector<bool> results;
  };
  explicit lookingPartitioner(std::shared_ptr<seen> s) : s_(std::move(s)) {}
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view) const override {
    return std::make_shared<topic>(s_);
  }

 private:
  struct topic final : TopicPartitioner {
    explicit topic(std::shared_ptr<seen> s) : s(std::move(s)) {}
    int Partition(const Record& r, int) override {
      std::lock_guard lock(s->mu);
      s->results.push_back(s->look());
      return r.Partition;
    }
    bool RequiresConsistency(const Record&) override { return false; }
    std::shared_ptr<seen> s;
  };
  std::shared_ptr<seen> s_;
};

// Records produced to a topic before it exists wait: an unknown-topic answer is only offered to
// their waiting side; the answer with partitions buffers them in arrival order, before a
// producer looking at the topic can find its partitions (a record produced then would go ahead
// of the waiting ones).
TEST_F(MetadataMergeTest, RecordsWaitingForATopicAreServedWhenItAppears) {
  meta_.set({{"later", {}, 3}});
  auto seen = std::make_shared<lookingPartitioner::seen>();
  start({RecordPartitioner(std::make_shared<lookingPartitioner>(seen))});
  seen->look = [cl = cl_.get()] {
    return !cl->producer->topics.load()->at("later")->load()->partitions.empty();
  };
  produceTo("later");
  auto waiting = std::make_shared<unknownTopicProduces>();
  std::vector<std::shared_ptr<promisedRec>> recs;
  for (int i = 0; i < 3; ++i) {
    auto pr = std::make_shared<promisedRec>();
    pr->Record = std::make_shared<Record>();
    pr->Record->Topic = "later";
    pr->Record->Value = std::to_string(i);
    recs.push_back(pr);
    waiting->buffered.push_back(pr);
  }
  {
    std::lock_guard lock(cl_->producer->unknownTopicsMu);
    cl_->producer->unknownTopics["later"] = waiting;
  }
  pass();
  std::optional<Error> offered = waiting->wait->TryReceive();
  ASSERT_TRUE(offered.has_value());
  EXPECT_TRUE(vt::core::Is(*offered, kerr::UnknownTopicOrPartition()));
  EXPECT_FALSE(waiting->wait->Closed());

  meta_.set({{"later", {{0, 2}}}});
  pass();
  EXPECT_TRUE(waiting->wait->Closed());
  std::shared_ptr<recBuf> rb =
      cl_->producer->topics.load()->at("later")->load()->partitions[0]->records;
  {
    std::lock_guard lock(rb->mu);
    EXPECT_EQ(std::vector<std::shared_ptr<promisedRec>>(rb->batches.begin(), rb->batches.end()),
              recs);
  }
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->results, std::vector<bool>(3, false))
      << "a producer found the partitions while the waiting records were being buffered";
}

// Partitioning a counted record: the configured partitioner chooses among the writable
// partitions, or all of them for records that need a consistent choice; choices out of range
// and topics without usable partitions fail the record through its promise.
TEST_F(MetadataMergeTest, ThePartitionerRoutesRecordsToPartitionBuffers) {
  const Error noError;
  struct result {
    std::vector<int> counts;  // buffered per partition afterwards
    std::string err;          // of the last record, when it failed
  };
  struct {
    const char* name;
    std::shared_ptr<const Partitioner> partitioner;
    std::vector<std::optional<std::string>> keys;  // one record each
    std::vector<int32_t> chosen;                   // each record's Partition field
    std::vector<int16_t> errs;                     // of partitions 0 to 2 in metadata
    result want;
  } cases[] = {
      {"manual",
       ManualPartitioner(),
       {std::nullopt, std::nullopt},
       {2, 0},
       {0, 0, 0},
       {{1, 0, 1}, ""}},
      {"manual out of range",
       ManualPartitioner(),
       {std::nullopt},
       {5},
       {0, 0, 0},
       {{0, 0, 0}, "invalid record partitioning choice of 5 from 3 available"}},
      {"round robin",
       RoundRobinPartitioner(),
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {0, 0, 0, 0},
       {0, 0, 0},
       {{2, 1, 1}, ""}},
      // Only partition 2 is writable (the others answer LEADER_NOT_AVAILABLE): unkeyed records
      // stick there, keyed ones go by hash over all three ("21" hashes to 0 of 3).
      {"keyed over all partitions",
       UniformBytesPartitioner(65536, true, true, KafkaHasher(murmur2)),
       {std::nullopt, std::string("21"), std::nullopt},
       {0, 0, 0},
       {5, 5, 0},
       {{1, 0, 2}, ""}},
      {"no usable partitions",
       StickyKeyPartitioner(KafkaHasher(murmur2)),
       {std::nullopt},
       {0},
       {5, 5, 5},
       {{0, 0, 0}, "unable to partition record due to no usable partitions"}},
  };
  ASSERT_EQ(KafkaHasher(murmur2)("21", 3), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meta_.set({{"p", {{0, 1, 0, c.errs[0]}, {1, 2, 0, c.errs[1]}, {2, 3, 0, c.errs[2]}}}});
    start({RecordPartitioner(c.partitioner)});
    produceTo("p");
    pass();
    std::shared_ptr<topicPartitions> parts = cl_->producer->topics.load()->at("p");
    std::shared_ptr<const topicPartitionsData> data = parts->load();
    ASSERT_EQ(data->partitions.size(), 3u);
    std::mutex mu;
    std::string lastErr;
    int done = 0;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      auto pr = std::make_shared<promisedRec>();
      pr->Record = std::make_shared<Record>();
      pr->Record->Topic = "p";
      pr->Record->Key = c.keys[i];
      pr->Record->Partition = c.chosen[i];
      pr->promise = [&](Record*, Error err) {
        std::lock_guard lock(mu);
        lastErr = err ? err.message() : "";
        ++done;
      };
      cl_->doPartitionRecord(*parts, *data, pr);
    }
    std::vector<int> counts;
    for (const auto& p : data->partitions) {
      counts.push_back(static_cast<int>(p->records->bufferedRecs.load()));
    }
    EXPECT_EQ(counts, c.want.counts);
    if (!c.want.err.empty()) {
      ASSERT_TRUE(testutil::eventually([&] {
        std::lock_guard lock(mu);
        return done == 1;
      }));
      std::lock_guard lock(mu);
      EXPECT_EQ(lastErr, c.want.err);
    }
    run(cl_->Close());
    cl_.reset();
  }
}

// Two passes that move no consuming partition never stop the consumer session; one that moves a
// consumed partition stops it once and restarts it.
TEST_F(MetadataMergeTest, TheConsumerSessionStopsOnlyForACursorMove) {
  meta_.set({{"c", {{0, 1, 1}, {1, 2, 1}}}});
  start({ConsumeTopics({"c"})});
  pass();
  pass();
  EXPECT_EQ(cl_->consumer->sessionStops(), 0);
  meta_.set({{"c", {{0, 3, 2}, {1, 3, 2}}}});
  pass();
  EXPECT_EQ(cl_->consumer->sessionStops(), 1);
  EXPECT_TRUE(cl_->consumer->currentSession());
  EXPECT_EQ(cl_->PartitionLeader("c", 1).leader, 3);
}

}  // namespace
}  // namespace zolvane::zir
