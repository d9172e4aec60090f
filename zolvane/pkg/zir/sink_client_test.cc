// The sink against scripted brokers on a stepped clock: how many produce requests it keeps in
// flight, the order their answers are handled in, and leader moves named by produce answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "kafkaproto/generated/add_partitions_to_txn_request.h"
#include "kafkaproto/generated/add_partitions_to_txn_response.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/end_txn_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/generated/registry.h"
#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/kversion/kversion.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/partitioner.h"
#include "zolvane/pkg/zir/producer.h"
#include "zolvane/pkg/zir/scripted_metadata_testing.h"
#include "zolvane/pkg/zir/scripted_produce_testing.h"

namespace zolvane::zir {
namespace {

using namespace std::chrono_literals;
using testing::Step;
using testutil::eventually;
using vt::core::Error;

// What a record's promise saw.
struct seen {
  std::mutex mu;
  std::vector<int64_t> offsets;  // in promise order
  std::vector<Error> errs;
  size_t size() {
    std::lock_guard lock(mu);
    return offsets.size();
  }
};

// A four-byte field at offset at of the single batch of a recorded produce frame; a negative
// value when the frame holds no such batch.
int32_t batchField(const FakeBroker::Recorded& f, size_t at) {
  auto d = kp::DecodeRequest(f.frame);
  if (!d.ok()) return -100;
  auto& req = dynamic_cast<kp::ProduceRequest&>(*d->request);
  if (req.TopicData.empty() || req.TopicData[0].PartitionData.empty()) return -101;
  const auto& recs = req.TopicData[0].PartitionData[0].Records;
  if (!recs || recs->size() < at + 4) return -102;
  const auto* b = reinterpret_cast<const uint8_t*>(recs->view().data()) + at;
  return static_cast<int32_t>(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 |
                              b[3]);
}
int32_t baseSequence(const FakeBroker::Recorded& f) { return batchField(f, 53); }
int32_t recordCount(const FakeBroker::Recorded& f) { return batchField(f, 57); }

class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_.Handle(22, [](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
      auto r = std::make_unique<kp::InitProducerIdResponse>();
      r->ProducerId = 7;
      r->ProducerEpoch = 0;
      return r;
    });
    fb_.Handle(0, [this](int32_t, const kp::DecodedRequest& d) { return produceOK(d, next_); });
  }
  // A client producing by hand to topic "t", partition 0 led by node 2.
  void start(std::vector<Opt> extra = {}, std::vector<scriptedPartition> parts = {{0, 2}}) {
    meta_.set({{"t", parts}});
    std::vector<Opt> opts = {SeedBrokers({fb_.Address(1)}), RecordPartitioner(ManualPartitioner()),
                             WithLogger(logger_)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = newClientWithClock(opts, clock_);
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    cl_->producer->topics.storeTopics({"t"});
    clock_.Advance(6s);
    std::pair<int64_t, vt::core::Event> pass = cl_->metawait.nextPass();
    cl_->ForceMetadataRefresh();
    ASSERT_TRUE(pass.second.WaitBlockingFor(20s));
  }
  void TearDown() override {
    if (cl_) {
      ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    }
  }
  // With the default padding two records never share a batch of 512 bytes.
  void produce(const std::string& value, int32_t partition = 0, size_t pad = 300) {
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Partition = partition;
    r->Value = value + std::string(pad, '.');
    std::shared_ptr<seen> s = seen_;
    cl_->TryProduce(Context(), r, [s](Record* rec, Error err) {
      std::lock_guard lock(s->mu);
      s->offsets.push_back(rec->Offset);
      s->errs.push_back(std::move(err));
    });
  }
  // FindCoordinator names node 1 for every key.
  void coordinatorOnNode1() { fb_.Handle(10, coordinatorOn(fb_, 1)); }
  std::shared_ptr<recBuf> buffer() {
    return cl_->producer->topics.load()->at("t")->load()->partitions.at(0)->records;
  }
  std::shared_ptr<sink> sinkOf() {
    std::shared_ptr<recBuf> rb = buffer();
    std::lock_guard lock(rb->mu);
    return rb->sink;
  }
  std::vector<FakeBroker::Recorded> produceFrames() {
    std::vector<FakeBroker::Recorded> out;
    for (auto& f : fb_.Frames()) {
      if (f.key == 0) out.push_back(std::move(f));
    }
    return out;
  }

  vt::core::FakeClock clock_;
  FakeBroker fb_{3};
  scriptedMetadata meta_{fb_};
  std::atomic<int64_t> next_{100};
  std::shared_ptr<seen> seen_ = std::make_shared<seen>();
  std::shared_ptr<testutil::recordingLogger> logger_ =
      std::make_shared<testutil::recordingLogger>();
  std::shared_ptr<Client> cl_;
};

// The in-flight limit before and after the first answer: raised to 4 only for idempotent
// requests at produce version 4 or later; without idempotency the configured limit holds.
TEST_F(SinkTest, TheInflightLimitIsSetByTheFirstAnswer) {
  kversion::Versions v3 = kversion::Stable();
  v3.SetMaxKeyVersion(0, 3);
  struct tc {
    const char* name;
    std::vector<Opt> opts;
    int64_t before;
    int64_t after;
  };
  std::vector<tc> cases = {
      {"idempotent", {}, 1, 4},
      {"idempotent at produce v3", {MaxVersions(v3)}, 1, 1},
      {"not idempotent", {DisableIdempotentWrite(), MaxProduceRequestsInflightPerBroker(3)}, 3, 3},
  };
  for (tc& c : cases) {
    SCOPED_TRACE(c.name);
    fb_.ScriptKey(2, 0, {Step::Expect(0).Default().HoldUntil(std::string("first ") + c.name)});
    start(c.opts);
    produce("a");
    ASSERT_TRUE(eventually([&] { return cl_->producer->topics.load()->count("t") && sinkOf(); }));
    std::shared_ptr<sink> s = sinkOf();
    ASSERT_TRUE(eventually([&] { return s->inflightSem.GetCount() == 1; }));
    EXPECT_EQ(s->inflightSem.GetLimit(), c.before);
    EXPECT_EQ(s->produceVersion.load(), -1);
    fb_.Release(std::string("first ") + c.name);
    ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
    EXPECT_EQ(s->inflightSem.GetLimit(), c.after);
    EXPECT_GE(s->produceVersion.load(), 3);
    ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    cl_.reset();
    seen_ = std::make_shared<seen>();
  }
}

// Records buffered behind an unanswered batch are cut as they came: each batch takes records
// while they fit in 1024 bytes, and the sequences follow the batches.
TEST_F(SinkTest, RecordsBufferedBehindABatchAreCutInOrderUpToTheLimit) {
  std::vector<Step> steps;
  steps.push_back(Step::Expect(0).Default().HoldUntil("first"));
  for (int i = 0; i < 4; ++i) steps.push_back(Step::Expect(0).Default());
  fb_.ScriptKey(2, 0, std::move(steps));
  start({ProducerBatchMaxBytes(1024)});
  produce("a", 0, 0);
  ASSERT_TRUE(fb_.WaitForRequest(0, 1, 10s));
  // With 20 to 50 bytes of framing a record and 65 a batch: 450+400 | 200 x4 | 600+100+100 | 100.
  for (size_t pad : {450, 400, 200, 200, 200, 200, 600, 100, 100, 100}) produce("", 0, pad);
  fb_.Release("first");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 11; }));
  std::vector<int32_t> counts;
  std::vector<int32_t> seqs;
  for (const FakeBroker::Recorded& f : produceFrames()) {
    counts.push_back(recordCount(f));
    seqs.push_back(baseSequence(f));
  }
  EXPECT_THAT(counts, ::testing::ElementsAre(1, 2, 4, 3, 1));
  EXPECT_THAT(seqs, ::testing::ElementsAre(0, 1, 3, 7, 10));
  std::lock_guard lock(seen_->mu);
  for (const Error& err : seen_->errs) EXPECT_FALSE(err) << err.message();
}

// One request until the first answer; then four at once, each with the next batch of the same
// partition, in sequence order; the answers finish the records in order.
TEST_F(SinkTest, FourIdempotentRequestsFollowTheFirstAnswer) {
  std::vector<Step> steps;
  steps.push_back(Step::Expect(0).Default().HoldUntil("first"));
  for (int i = 0; i < 6; ++i) steps.push_back(Step::Expect(0).Default().HoldUntil("rest"));
  fb_.ScriptKey(2, 0, std::move(steps));
  start({ProducerBatchMaxBytes(512)});
  produce("a");
  ASSERT_TRUE(fb_.WaitForRequest(0, 1, 10s));
  std::shared_ptr<sink> s = sinkOf();
  EXPECT_EQ(s->inflightSem.GetCount(), 1);
  for (const char* v : {"b", "c", "d", "e", "f", "g"}) produce(v);
  std::shared_ptr<recBuf> rb = buffer();
  {
    // Nothing behind the first batch is cut while it is unanswered.
    std::lock_guard lock(rb->mu);
    EXPECT_EQ(rb->drainIdx, 1u);
    EXPECT_EQ(rb->batches.size(), 7u);
  }
  EXPECT_EQ(s->inflightSem.GetLimit(), 1);

  fb_.Release("first");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
  // Four requests are handed to the broker while it holds the first of them.
  // A request holds its permit a moment before the buffer counts it as drained and in flight.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rb->mu);
    return s->inflightSem.GetCount() == 4 && rb->inflight == 4;
  }));
  {
    std::lock_guard lock(rb->mu);
    EXPECT_EQ(rb->drainIdx, 4u);
    EXPECT_EQ(rb->inflight, 4);
    EXPECT_EQ(rb->batches.size(), 6u);
  }
  EXPECT_EQ(seen_->size(), 1u);

  fb_.Release("rest");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 7; }));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_EQ(seen_->offsets, (std::vector<int64_t>{100, 101, 102, 103, 104, 105, 106}));
    for (const Error& e : seen_->errs) EXPECT_FALSE(e) << e.message();
  }
  std::vector<FakeBroker::Recorded> frames = produceFrames();
  ASSERT_EQ(frames.size(), 7u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(baseSequence(frames[i]), i) << i;
}

// Two batches in flight and a retriable error on the first: the second's answer is ignored
// (its batch is no longer first) and both go again, in order, with their sequences.
TEST_F(SinkTest, ARetriedBatchTakesTheLaterInflightOnesWithIt) {
  std::atomic<int> produces{0};
  fb_.Handle(0, [&](int32_t, const kp::DecodedRequest& d) -> std::unique_ptr<kp::Response> {
    std::unique_ptr<kp::Response> r = produceOK(d, next_);
    // The second and third requests: the first answered NOT_ENOUGH_REPLICAS, the other OK.
    if (produces.fetch_add(1) == 1) {
      dynamic_cast<kp::ProduceResponse&>(*r).Responses[0].PartitionResponses[0].ErrorCode = 19;
    }
    return r;
  });
  std::vector<Step> steps;
  steps.push_back(Step::Expect(0).Default());
  steps.push_back(Step::Expect(0).Default().HoldUntil("two"));
  fb_.ScriptKey(2, 0, std::move(steps));
  start({ProducerBatchMaxBytes(512)});
  produce("a");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
  produce("b");
  produce("c");
  std::shared_ptr<sink> s = sinkOf();
  ASSERT_TRUE(eventually([&] { return s->inflightSem.GetCount() == 2; }));
  fb_.Release("two");
  // The retry waits out the sink's back-off on the client clock.
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(100ms);
    return seen_->size() == 3;
  }));
  std::lock_guard lock(seen_->mu);
  for (const Error& e : seen_->errs) EXPECT_FALSE(e) << e.message();
  std::vector<int32_t> seqs;
  for (const auto& f : produceFrames()) seqs.push_back(baseSequence(f));
  EXPECT_EQ(seqs, (std::vector<int32_t>{0, 1, 2, 1, 2}));
  // Offsets come from the answers to the resent batches.
  EXPECT_LT(seen_->offsets[0], seen_->offsets[1]);
  EXPECT_LT(seen_->offsets[1], seen_->offsets[2]);
}

// NOT_LEADER_FOR_PARTITION naming the new leader moves the partition at produce version 10
// without asking for metadata; at version 9 the answer cannot name it and metadata is forced.
TEST_F(SinkTest, NotLeaderAnswersMoveThePartitionOrForceMetadata) {
  for (int16_t version : {10, 9}) {
    SCOPED_TRACE(version);
    kversion::Versions vs = kversion::Stable();
    vs.SetMaxKeyVersion(0, version);
    const std::string name = "moved " + std::to_string(version);
    fb_.ScriptKey(2, 0,
                  {Step::Expect(0, version, version)
                       .Answer([this](const kp::DecodedRequest& d) {
                         std::unique_ptr<kp::Response> r = produceOK(d, next_);
                         auto& pr = dynamic_cast<kp::ProduceResponse&>(*r);
                         auto& p = pr.Responses[0].PartitionResponses[0];
                         p.ErrorCode = 6;
                         if (d.header.header.api_version < 10) return r;
                         p.CurrentLeader.LeaderId = 3;
                         p.CurrentLeader.LeaderEpoch = 1;
                         kp::ProduceResponse::NodeEndpoint n;
                         n.NodeId = 3;
                         n.Host = "127.0.0.1";
                         n.Port = fb_.Port(3);
                         pr.NodeEndpoints.push_back(n);
                         return r;
                       })
                       .HoldUntil(name)});
    const int k = static_cast<int>(produceFrames().size()) + 1;
    start({MaxVersions(vs)});
    produce("a");
    ASSERT_TRUE(fb_.WaitForRequest(0, k, 10s));
    // The cluster's metadata now agrees, so either path ends at node 3.
    meta_.set({{"t", {{0, 3, 1}}}});
    auto metadataRequests = [&] {
      int n = 0;
      for (const auto& f : fb_.Frames()) n += f.key == 3;
      return n;
    };
    const int before = metadataRequests();
    fb_.Release(name);
    ASSERT_TRUE(eventually([&] {
      if (version == 9) clock_.Advance(100ms);
      return seen_->size() == 1;
    }));
    {
      std::lock_guard lock(seen_->mu);
      EXPECT_FALSE(seen_->errs[0]) << seen_->errs[0].message();
    }
    std::vector<FakeBroker::Recorded> frames = produceFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().node, 3);
    if (version == 10) {
      EXPECT_EQ(metadataRequests(), before);
    } else {
      EXPECT_GT(metadataRequests(), before);
    }
    ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    cl_.reset();
    seen_ = std::make_shared<seen>();
    meta_.set({{"t", {{0, 2}}}});
  }
}

// The partitions of a produce or AddPartitionsToTxn frame, in request order.
std::vector<int32_t> partitionsOf(const FakeBroker::Recorded& f) {
  std::vector<int32_t> out;
  auto d = kp::DecodeRequest(f.frame);
  if (!d.ok()) return {-1};
  if (auto* p = dynamic_cast<kp::ProduceRequest*>(d->request.get())) {
    for (const auto& t : p->TopicData) {
      for (const auto& pd : t.PartitionData) out.push_back(pd.Index);
    }
  } else if (auto* a = dynamic_cast<kp::AddPartitionsToTxnRequest*>(d->request.get())) {
    for (const auto& t : a->V3AndBelowTopics) {
      for (int32_t i : t.Partitions) out.push_back(i);
    }
    for (const auto& tx : a->Transactions) {
      for (const auto& t : tx.Topics) {
        for (int32_t i : t.Partitions) out.push_back(i);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A transactional client adds each partition to the transaction before the first produce
// request carrying it; a partition the coordinator answers UNKNOWN_TOPIC_OR_PARTITION leaves the
// request, stays buffered and is added again before it is sent.
TEST_F(SinkTest, PartitionsJoinTheTransactionBeforeTheirFirstRecords) {
  coordinatorOnNode1();
  std::atomic<int> adds{0};
  fb_.Handle(24, [&](int32_t, const kp::DecodedRequest& d) {
    const bool first = adds.fetch_add(1) == 0;
    return addPartitionsAnswer(d,
                               [first](int32_t p) -> int16_t { return first && p == 1 ? 3 : 0; });
  });
  start({TransactionalID("tx"), ManualFlushing()}, {{0, 2}, {1, 2}});
  ASSERT_FALSE(testutil::run(cl_->BeginTransaction()));
  produce("a", 0);
  produce("b", 1);
  vt::core::Spawn([](std::shared_ptr<Client> cl) -> Task<void> {
    Context never;
    Error flushed = co_await cl->Flush(never);
    (void)flushed;
  }(cl_));
  ASSERT_TRUE(eventually([&] {
    clock_.Advance(100ms);
    return seen_->size() == 2;
  }));
  {
    std::lock_guard lock(seen_->mu);
    for (const Error& e : seen_->errs) EXPECT_FALSE(e) << e.message();
  }
  std::vector<std::pair<int16_t, std::vector<int32_t>>> order;
  for (const auto& f : fb_.Frames()) {
    if (f.key == 0 || f.key == 24) order.emplace_back(f.key, partitionsOf(f));
  }
  using step = std::pair<int16_t, std::vector<int32_t>>;
  EXPECT_EQ(order, (std::vector<step>{{24, {0, 1}}, {0, {0}}, {24, {1}}, {0, {1}}}));
}

// EndTxn answered CONCURRENT_TRANSACTIONS for 1.5 s of the client's clock: it is sent again
// every 20 ms during the first second of tries, every 200 ms after that, never before its
// back-off has passed.
TEST_F(SinkTest, ConcurrentTransactionsBackOff20msThen200ms) {
  coordinatorOnNode1();
  fb_.Handle(24, [](int32_t, const kp::DecodedRequest& d) {
    return addPartitionsAnswer(d, [](int32_t) -> int16_t { return 0; });
  });
  std::mutex mu;
  std::vector<vt::core::TimePoint> arrivals;
  fb_.Handle(26, [&](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::EndTxnResponse>();
    std::lock_guard lock(mu);
    arrivals.push_back(clock_.Now());
    if (arrivals.back() - arrivals.front() < 1500ms) r->ErrorCode = 51;
    return r;
  });
  start({TransactionalID("tx")});
  ASSERT_FALSE(testutil::run(cl_->BeginTransaction()));
  produce("a");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));

  vt::core::Event ended;
  auto result = std::make_shared<Error>();
  vt::core::Spawn([](std::shared_ptr<Client> cl, vt::core::Event done,
                     std::shared_ptr<Error> out) -> Task<void> {
    *out = co_await cl->EndTransaction(Context(), true);
    done.Set();
  }(cl_, ended, result));

  // Each retry logs its back-off before waiting it out: the clock moves by exactly that much.
  const std::string retried = "EndTxn failed with CONCURRENT_TRANSACTIONS";
  std::vector<Duration> backoffs;
  for (size_t k = 1; !ended.IsSet(); ++k) {
    ASSERT_TRUE(fb_.WaitForRequest(26, static_cast<int>(k), 10s)) << k;
    ASSERT_TRUE(eventually([&] {
      if (ended.IsSet()) return true;
      int n = 0;
      for (const auto& l : logger_->lines()) n += l.msg.rfind(retried, 0) == 0;
      return n >= static_cast<int>(k);
    }));
    if (ended.IsSet()) break;
    Duration wait{};
    for (const auto& l : logger_->lines()) {
      if (l.msg.rfind(retried, 0) != 0) continue;
      for (size_t i = 0; i + 1 < l.kv.size(); i += 2) {
        if (std::any_cast<const char*>(&l.kv[i]) == nullptr) continue;
        if (std::string(std::any_cast<const char*>(l.kv[i])) == "backoff") {
          wait = std::any_cast<Duration>(l.kv[i + 1]);
        }
      }
    }
    backoffs.push_back(wait);
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(arrivals.size(), k) << "sent before its back-off";
    }
    // The line is logged just before the back-off's timer is armed.
    ASSERT_TRUE(eventually([&] { return clock_.NextDue() == clock_.Now() + wait; })) << k;
    clock_.Advance(wait);
  }
  ASSERT_TRUE(ended.WaitBlockingFor(10s));
  EXPECT_FALSE(*result) << result->message();

  std::lock_guard lock(mu);
  ASSERT_EQ(backoffs.size() + 1, arrivals.size());
  int early = 0;
  for (size_t k = 0; k < backoffs.size(); ++k) {
    const Duration since = arrivals[k] - arrivals[0];
    EXPECT_EQ(backoffs[k], since > 1s ? Duration(200ms) : Duration(20ms)) << k;
    EXPECT_EQ(arrivals[k + 1] - arrivals[k], backoffs[k]) << k;
    early += since <= 1s;
  }
  EXPECT_EQ(early, 51);  // tries at 0, 20, ..., 1000 ms
  EXPECT_GE(arrivals.back() - arrivals.front(), 1500ms);
}

// A broker that takes produce versions 0 to 2 gets message sets: magic 0 for versions 0 and 1,
// magic 1 with timestamps for version 2, compressed in a wrapper (stamped with the first
// record's time) when asked and smaller; each record's offset follows from the answer. Headers
// have no place in a message: such records fail.
TEST_F(SinkTest, OldProduceVersionsWriteMessageSets) {
  struct tc {
    int16_t version;
    bool gzip;
    // The broker's own limit, without InitProducerID, instead of the client's: the producer
    // goes on without an ID and learns the version before writing the first records.
    bool oldBroker = false;
    // Values too short to gain from compression: the messages go plain.
    bool tiny = false;
  };
  // The old broker's answer stays installed: it comes last.
  for (tc c : {tc{0, false}, tc{1, true}, tc{2, false}, tc{2, true}, tc{2, true, false, true},
               tc{1, false, true}}) {
    SCOPED_TRACE(std::to_string(c.version) + (c.gzip ? " gzip" : "") +
                 (c.oldBroker ? " old broker" : "") + (c.tiny ? " tiny" : ""));
    const std::string v0 = c.tiny ? "v0" : "v0" + std::string(300, 'a');
    const std::string v1 = c.tiny ? "v1" : "v1" + std::string(300, 'b');
    const bool wrapped = c.gzip && !c.tiny;
    kversion::Versions vs = kversion::Stable();
    vs.SetMaxKeyVersion(0, c.version);
    std::vector<Opt> opts = {MaxVersions(vs), DisableIdempotentWrite()};
    if (c.oldBroker) {
      opts.clear();
      const int16_t max = c.version;
      fb_.Handle(18, [max](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
        auto resp = std::make_unique<kp::ApiVersionsResponse>();
        for (int16_t key : kp::RequestKeys()) {
          if (key == 22) continue;  // no producer IDs yet
          std::unique_ptr<kp::Request> req = kp::NewRequest(key);
          kp::ApiVersionsResponse::ApiVersion v;
          v.ApiKey = key;
          v.MinVersion = req->MinVersion();
          v.MaxVersion = key == 0 ? max : req->MaxVersion();
          resp->ApiKeys.push_back(v);
        }
        return resp;
      });
    }
    opts.push_back(ProducerBatchCompression({c.gzip ? GzipCompression() : NoCompression()}));
    const size_t before = produceFrames().size();
    start(opts);
    auto r0 = std::make_shared<Record>();
    r0->Topic = "t";
    r0->Partition = 0;
    r0->Key = "k0";
    r0->Value = v0;
    r0->Timestamp = vt::core::WallTime(std::chrono::milliseconds(1'700'000'000'123));
    auto r1 = std::make_shared<Record>();
    r1->Topic = "t";
    r1->Partition = 0;
    r1->Value = v1;  // no key
    r1->Timestamp = vt::core::WallTime(std::chrono::milliseconds(1'700'000'000'456));
    ProduceResults res = testutil::run(cl_->ProduceSync(Context(), {r0, r1}));
    ASSERT_EQ(res.size(), 2u);
    ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();
    EXPECT_EQ(res[1].Record->Offset, res[0].Record->Offset + 1);
    // Messages of magic 0 carry no timestamp: the records say so.
    for (const ProduceResult& pr : res) {
      EXPECT_EQ(static_cast<int>(pr.Record->Attrs.TimestampType()), c.version < 2 ? -1 : 0);
    }

    // The two records may go in one request or two; every frame holds message sets.
    std::vector<FakeBroker::Recorded> frames = produceFrames();
    ASSERT_GT(frames.size(), before);
    kp::RecordStorage storage;
    std::vector<kp::LegacyMessage> all;
    for (size_t i = before; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].version, c.version);
      auto d = kp::DecodeRequest(frames[i].frame);
      ASSERT_TRUE(d.ok()) << d.error().message();
      auto& req = dynamic_cast<kp::ProduceRequest&>(*d->request);
      ASSERT_EQ(req.TopicData.size(), 1u);
      const auto& recs = req.TopicData[0].PartitionData.at(0).Records;
      ASSERT_TRUE(recs);
      storage.emplace_back(recs->view());
      std::string_view set = storage.back();
      ASSERT_GT(set.size(), 22u);
      EXPECT_EQ(static_cast<uint8_t>(set[16]), c.version == 2 ? 1 : 0);  // magic
      EXPECT_EQ(static_cast<uint8_t>(set[17]) & 7, wrapped ? 1 : 0);     // the wrapper's codec
      if (wrapped && c.version == 2 && i == before) {
        int64_t ts = 0;
        for (int b = 18; b < 26; ++b) ts = (ts << 8) | static_cast<uint8_t>(set[b]);
        EXPECT_EQ(ts, 1'700'000'000'123);  // the first record's time
      }
      auto msgs = kp::DecodeMessageSet(set, storage, false);
      ASSERT_TRUE(msgs.ok()) << msgs.error().message();
      all.insert(all.end(), msgs->begin(), msgs->end());
    }
    auto* msgs = &all;
    ASSERT_EQ(msgs->size(), 2u);
    EXPECT_EQ((*msgs)[0].key, std::optional<std::string_view>("k0"));
    EXPECT_EQ((*msgs)[0].value, std::optional<std::string_view>(v0));
    EXPECT_EQ((*msgs)[1].key, std::nullopt);
    EXPECT_EQ((*msgs)[1].value, std::optional<std::string_view>(v1));
    EXPECT_EQ((*msgs)[0].timestamp, c.version == 2 ? 1'700'000'000'123 : -1);
    EXPECT_EQ((*msgs)[1].timestamp, c.version == 2 ? 1'700'000'000'456 : -1);

    auto withHeaders = std::make_shared<Record>();
    withHeaders->Topic = "t";
    withHeaders->Partition = 0;
    withHeaders->Value = "h";
    withHeaders->Headers.push_back({"k", "v"});
    res = testutil::run(cl_->ProduceSync(Context(), {withHeaders}));
    ASSERT_EQ(res.size(), 1u);
    EXPECT_TRUE(vt::core::Is(res.FirstErr(), kerr::UnsupportedForMessageFormat()))
        << res.FirstErr().message();
    EXPECT_EQ(produceFrames().size(), frames.size());  // nothing sent for it

    ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    cl_.reset();
  }
}

// How a batch that must go again ends: answers and lost connections rewind it, and only what
// may fail it does. A retry from an answer checks the first record's context and the delivery
// time-out; a lost connection counts against the retries only when a resend cannot be told
// from the original (no idempotency). UNKNOWN_TOPIC_OR_PARTITION fails on the answer past
// UnknownTopicRetries; its first answer to a partition nothing was written to backs off without
// asking for metadata, later ones force metadata.
TEST_F(SinkTest, RetriedBatchesFailOnlyWhenTheirLimitsSaySo) {
  constexpr int16_t kClose = -1;
  struct tc {
    std::string name;
    std::vector<Opt> opts;
    std::vector<int16_t> answers;  // codes answered before the default; kClose drops the link
    std::function<void(vt::core::FakeClock&, const vt::core::CancelFunc&)> whileHeld;
    const Error* want;  // null: the record lands
    size_t produces;    // produce requests sent for the record
    int metadata = -1;  // 0: no metadata request after the first answer; 1: some; -1: either
    bool writtenBefore = false;
  };
  auto nothing = [](vt::core::FakeClock&, const vt::core::CancelFunc&) {};
  std::vector<tc> cases = {
      {"a retriable answer, then success", {}, {19}, nothing, nullptr, 2},
      {"the delivery time-out passes during the retry",
       {RecordDeliveryTimeout(1s)},
       {19},
       [](vt::core::FakeClock& c, const vt::core::CancelFunc&) { c.Advance(2s); },
       &ErrRecordTimeout(),
       1},
      {"the produce context ends during the retry",
       {},
       {19},
       [](vt::core::FakeClock&, const vt::core::CancelFunc& cancel) { cancel(); },
       &vt::core::ErrCanceled(),
       1},
      {"answers past RecordRetries fail with the answer's error",
       {RecordRetries(1)},
       {19},
       nothing,
       &kerr::NotEnoughReplicas(),
       1},
      {"a lost connection is no try for an idempotent producer",
       {RecordRetries(1)},
       {kClose},
       nothing,
       nullptr,
       2},
      {"without idempotency a lost connection is a try",
       {RecordRetries(1), DisableIdempotentWrite()},
       {kClose},
       nothing,
       &ErrRecordRetries(),
       1},
      {"the first unknown topic at sequence 0 only backs off", {}, {3}, nothing, nullptr, 2, 0},
      {"an unknown topic after written records forces metadata",
       {},
       {3},
       nothing,
       nullptr,
       2,
       1,
       true},
      {"four unknown-topic answers are retried", {}, {3, 3, 3, 3}, nothing, nullptr, 5},
      {"the fifth fails the records",
       {},
       {3, 3, 3, 3, 3},
       nothing,
       &kerr::UnknownTopicOrPartition(),
       5},
      {"UnknownTopicRetries 0 fails on the first",
       {UnknownTopicRetries(0)},
       {3},
       nothing,
       &kerr::UnknownTopicOrPartition(),
       1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps;
    if (c.writtenBefore) steps.push_back(Step::Expect(0).Default());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      Step st = Step::Expect(0);
      if (c.answers[i] == kClose) {
        st.Close();
      } else {
        const int16_t code = c.answers[i];
        st.Answer([this, code](const kp::DecodedRequest& d) {
          std::unique_ptr<kp::Response> r = produceOK(d, next_);
          dynamic_cast<kp::ProduceResponse&>(*r).Responses[0].PartitionResponses[0].ErrorCode =
              code;
          return r;
        });
      }
      if (i == 0) st.HoldUntil(c.name);
      steps.push_back(std::move(st));
    }
    // What follows is answered by the fixture's handler: no step is left over for the next case.
    fb_.ScriptKey(2, 0, std::move(steps));
    start(c.opts);
    if (c.writtenBefore) {
      produce("first");
      ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
    }
    const size_t before = produceFrames().size();
    auto [ctx, cancel] = vt::core::WithCancel(Context());
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Value = "v";
    std::shared_ptr<seen> s = seen_;
    cl_->TryProduce(ctx, r, [s](Record* rec, Error err) {
      std::lock_guard lock(s->mu);
      s->offsets.push_back(rec->Offset);
      s->errs.push_back(std::move(err));
    });
    const size_t want = c.writtenBefore ? 2 : 1;
    ASSERT_TRUE(fb_.WaitForRequest(0, static_cast<int>(before + 1), 10s));
    c.whileHeld(clock_, cancel);
    auto metadataRequests = [&] {
      int n = 0;
      for (const auto& f : fb_.Frames()) n += f.key == 3;
      return n;
    };
    const int metaBefore = metadataRequests();
    fb_.Release(c.name);
    ASSERT_TRUE(testutil::advanceUntil(clock_, 20ms, [&] { return seen_->size() == want; }));
    {
      std::lock_guard lock(seen_->mu);
      const Error& got = seen_->errs.back();
      if (c.want == nullptr) {
        EXPECT_FALSE(got) << got.message();
      } else {
        EXPECT_TRUE(vt::core::Is(got, *c.want)) << got.message();
      }
    }
    EXPECT_EQ(produceFrames().size() - before, c.produces);
    if (c.metadata == 0) {
      EXPECT_EQ(metadataRequests(), metaBefore);
    } else if (c.metadata == 1) {
      EXPECT_GT(metadataRequests(), metaBefore);
    }
    cancel();
    ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    cl_.reset();
    seen_ = std::make_shared<seen>();
  }
}

// The value logged under key on a line; empty when the line has no such key.
std::any kvOf(const testutil::recordingLogger::line& l, std::string_view key) {
  for (size_t i = 0; i + 1 < l.kv.size(); i += 2) {
    const char* const* k = std::any_cast<const char*>(&l.kv[i]);
    if (k != nullptr && key == *k) return l.kv[i + 1];
  }
  return {};
}

// An answer that does not match its request: a topic and a partition nobody produced to are
// logged and ignored, a partition answered twice keeps its first answer, an unknown code fails
// its partition as UNKNOWN_SERVER_ERROR, and a partition left out goes again after fresh
// metadata. The debug line "produced" shows what the answer did to each partition.
TEST_F(SinkTest, OddAnswersAreLoggedAndOnlyWhatWasAskedCounts) {
  fb_.ScriptKey(
      2, 0, {Step::Expect(0).Answer([](const kp::DecodedRequest&) {
        auto r = std::make_unique<kp::ProduceResponse>();
        kp::ProduceResponse::TopicProduceResponse t;
        t.Name = "t";
        auto part = [](int32_t index, int16_t code, int64_t base) {
          kp::ProduceResponse::PartitionProduceResponse p;
          p.Index = index;
          p.ErrorCode = code;
          p.BaseOffset = base;
          return p;
        };
        t.PartitionResponses = {part(0, 0, 100), part(5, 0, 7), part(0, 2, 300), part(2, 9999, -1)};
        r->Responses.push_back(t);
        kp::ProduceResponse::TopicProduceResponse other;
        other.Name = "other";
        other.PartitionResponses = {part(0, 0, 1)};
        r->Responses.push_back(other);
        return r;
      })});
  start({ManualFlushing()}, {{0, 2}, {1, 2}, {2, 2}});
  std::map<int32_t, std::pair<int64_t, Error>> got;
  std::mutex mu;
  for (int32_t p : {0, 1, 2}) {
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Partition = p;
    r->Value = "v";
    cl_->TryProduce(Context(), r, [&](Record* rec, Error err) {
      std::lock_guard lock(mu);
      got[rec->Partition] = {rec->Offset, std::move(err)};
    });
  }
  vt::core::Spawn([](std::shared_ptr<Client> cl) -> Task<void> {
    Error flushed = co_await cl->Flush(Context());
    (void)flushed;
  }(cl_));
  auto metadataRequests = [&] {
    int n = 0;
    for (const auto& f : fb_.Frames()) n += f.key == 3;
    return n;
  };
  const int metaBefore = metadataRequests();
  ASSERT_TRUE(testutil::advanceUntil(clock_, 20ms, [&] {
    std::lock_guard lock(mu);
    return got.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(got[0].second) << got[0].second.message();
    EXPECT_EQ(got[0].first, 100);
    EXPECT_FALSE(got[1].second) << got[1].second.message();
    EXPECT_TRUE(vt::core::Is(got[2].second, kerr::UnknownServerError())) << got[2].second.message();
  }
  EXPECT_GT(metadataRequests(), metaBefore);
  std::vector<FakeBroker::Recorded> frames = produceFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(partitionsOf(frames[0]), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(partitionsOf(frames[1]), (std::vector<int32_t>{1}));

  // The line comes once the whole answer is handled, which may be after the promises ran.
  ASSERT_TRUE(eventually([&] { return logger_->count("produced") == 2; }));
  std::vector<std::string> oddTopics, missing;
  std::vector<std::pair<std::string, int32_t>> oddPartitions;
  std::vector<std::string> produced;
  for (const auto& l : logger_->lines()) {
    if (l.msg ==
        "broker erroneously replied with topic in produce request that we did not produce to") {
      EXPECT_EQ(l.level, LogLevelError);
      oddTopics.push_back(std::any_cast<std::string>(kvOf(l, "topic")));
    } else if (l.msg ==
               "broker erroneously replied with partition in produce request that we did not "
               "produce to") {
      EXPECT_EQ(l.level, LogLevelError);
      oddPartitions.emplace_back(std::any_cast<std::string>(kvOf(l, "topic")),
                                 std::any_cast<int32_t>(kvOf(l, "partition")));
    } else if (l.msg.starts_with("broker did not reply to all topics / partitions")) {
      missing.push_back(l.msg);
    } else if (l.msg == "produced") {
      EXPECT_EQ(l.level, LogLevelDebug);
      EXPECT_EQ(std::any_cast<int32_t>(kvOf(l, "broker")), 2);
      produced.push_back(std::any_cast<std::string>(kvOf(l, "to")));
    }
  }
  EXPECT_EQ(oddTopics, (std::vector<std::string>{"other"}));
  using tp = std::pair<std::string, int32_t>;
  EXPECT_EQ(oddPartitions, (std::vector<tp>{{"t", 5}, {"t", 0}}));
  EXPECT_EQ(missing.size(), 1u);
  ASSERT_EQ(produced.size(), 2u);
  // The first answer: partition 0 produced, 2 failed; 1 was not answered and is not shown.
  EXPECT_THAT(produced[0], ::testing::StartsWith("t["));
  EXPECT_THAT(produced[0], ::testing::EndsWith("]"));
  EXPECT_THAT(produced[0], ::testing::HasSubstr("0{100=>101}"));
  EXPECT_THAT(produced[0], ::testing::HasSubstr("2{err@-1,1(UNKNOWN_SERVER_ERROR"));
  EXPECT_THAT(produced[0], ::testing::Not(::testing::HasSubstr("1{")));
  EXPECT_THAT(produced[1], ::testing::MatchesRegex(R"(t\[1\{[0-9]+=>[0-9]+\}\])"));
}

// A leader whose every connection closes before answering ApiVersions: no request reaches it,
// so nothing of the records can be on a broker, and a cancelled produce context or the delivery
// time-out fails them as it would before they were first sent, idempotent or not.
TEST_F(SinkTest, RecordsNoRequestReachedFailByTheirContextOrTimeOut) {
  for (int conn = 0; conn < 400; ++conn) fb_.Script(2, conn, {Step::Expect(18).Close()});
  struct tc {
    const char* name;
    std::vector<Opt> opts;
    bool cancel;
    const Error* want;
  };
  for (const tc& c : {tc{"cancelled", {}, true, &vt::core::ErrCanceled()},
                      tc{"timed out", {RecordDeliveryTimeout(1s)}, false, &ErrRecordTimeout()}}) {
    SCOPED_TRACE(c.name);
    start(c.opts);
    auto [ctx, cancel] = vt::core::WithCancel(Context());
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Value = "v";
    std::shared_ptr<seen> s = seen_;
    cl_->TryProduce(ctx, r, [s](Record* rec, Error err) {
      std::lock_guard lock(s->mu);
      s->offsets.push_back(rec->Offset);
      s->errs.push_back(std::move(err));
    });
    // A request was given up on its failed connections before the context ends.
    const int before = fb_.Connections(2);
    ASSERT_TRUE(
        testutil::advanceUntil(clock_, 20ms, [&] { return fb_.Connections(2) >= before + 2; }));
    if (c.cancel) cancel();
    ASSERT_TRUE(testutil::advanceUntil(clock_, 20ms, [&] { return seen_->size() == 1; }));
    {
      std::lock_guard lock(seen_->mu);
      EXPECT_TRUE(vt::core::Is(seen_->errs[0], *c.want)) << seen_->errs[0].message();
    }
    EXPECT_TRUE(produceFrames().empty());
    cancel();
    ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    cl_.reset();
    seen_ = std::make_shared<seen>();
  }
}

// The batch-written hooks see every batch an answer finished, with what was written, and none
// that failed.
TEST_F(SinkTest, BatchWrittenHooksSeeTheProducedBatches) {
  struct written : HookProduceBatchWritten {
    std::mutex mu;
    std::vector<std::tuple<int32_t, std::string, int32_t, ProduceBatchMetrics>> seen;
    void OnProduceBatchWritten(const BrokerMetadata& meta, std::string_view topic,
                               int32_t partition, const ProduceBatchMetrics& m) override {
      std::lock_guard lock(mu);
      seen.emplace_back(meta.NodeID, std::string(topic), partition, m);
    }
    size_t size() {
      std::lock_guard lock(mu);
      return seen.size();
    }
  };
  auto hook = std::make_shared<written>();
  fb_.ScriptKey(
      2, 0, {Step::Expect(0).Default(), Step::Expect(0).Answer([this](const kp::DecodedRequest& d) {
               std::unique_ptr<kp::Response> r = produceOK(d, next_);
               dynamic_cast<kp::ProduceResponse&>(*r).Responses[0].PartitionResponses[0].ErrorCode =
                   2;  // CORRUPT_MESSAGE
               return r;
             })});
  start({WithHooks({hook}), ProducerBatchCompression({GzipCompression()})});
  produce("a");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
  ASSERT_TRUE(eventually([&] { return hook->size() == 1; }));
  produce("b");
  ASSERT_TRUE(eventually([&] { return seen_->size() == 2; }));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_FALSE(seen_->errs[0]);
    EXPECT_TRUE(vt::core::Is(seen_->errs[1], kerr::CorruptMessage()));
  }
  std::vector<FakeBroker::Recorded> frames = produceFrames();
  ASSERT_EQ(frames.size(), 2u);
  auto d = kp::DecodeRequest(frames[0].frame);
  ASSERT_TRUE(d.ok());
  const size_t sent =
      dynamic_cast<kp::ProduceRequest&>(*d->request).TopicData[0].PartitionData[0].Records->size();
  // Only the first batch: nothing comes for the failed one.
  EXPECT_FALSE(eventually([&] { return hook->size() > 1; }, 100ms));
  std::lock_guard lock(hook->mu);
  ASSERT_EQ(hook->seen.size(), 1u);
  const auto& [node, topic, partition, m] = hook->seen[0];
  EXPECT_EQ(node, 2);
  EXPECT_EQ(topic, "t");
  EXPECT_EQ(partition, 0);
  EXPECT_EQ(m.NumRecords, 1);
  EXPECT_EQ(m.CompressionType, 1);  // gzip
  EXPECT_EQ(m.CompressedBytes, static_cast<int64_t>(sent));
  // The 300 repeated bytes shrink: more went in than was written.
  EXPECT_GT(m.UncompressedBytes, m.CompressedBytes + 200);
}

// A record batch as the sink writes it, plain and compressed: its header holds the first
// record's time and the largest, also when a record in between is older than the first, and the
// producer ID and sequence; its CRC checks out and its records come back as produced. Records
// that lz4 cannot shrink go plain.
TEST_F(SinkTest, ABatchHoldsItsRecordsWithTheirTimeSpan) {
  const int64_t t0 = 1'700'000'000'000;
  const int64_t offsets[] = {5, 0, 333};  // the largest comes last, an older one in between
  struct tcase {
    const char* name;
    bool lz4;
    bool noise;  // values of random bytes, which no compression shrinks
    int8_t codec;
  };
  for (const tcase& c : {tcase{"none", false, false, 0}, tcase{"lz4", true, false, 3},
                         tcase{"lz4 of noise", true, true, 0}}) {
    SCOPED_TRACE(c.name);
    auto valueOf = [&](int i) {
      if (!c.noise) return std::string(200, static_cast<char>('a' + i));
      std::mt19937 bytes(static_cast<uint32_t>(i));
      std::string v(200, '\0');
      for (char& ch : v) ch = static_cast<char>(bytes());
      return v;
    };
    const size_t before = produceFrames().size();
    start({ProducerLinger(100ms),
           ProducerBatchCompression({c.lz4 ? Lz4Compression() : NoCompression()})});
    for (int i = 0; i < 3; ++i) {
      auto r = std::make_shared<Record>();
      r->Topic = "t";
      r->Key = "k" + std::to_string(i);
      r->Value = valueOf(i);
      r->Timestamp = vt::core::WallTime(std::chrono::milliseconds(t0 + offsets[i]));
      std::shared_ptr<seen> s = seen_;
      cl_->TryProduce(Context(), r, [s](Record* rec, Error err) {
        std::lock_guard lock(s->mu);
        s->offsets.push_back(rec->Offset);
        s->errs.push_back(std::move(err));
      });
    }
    clock_.Advance(100ms);  // the three linger together and go as one batch
    ASSERT_TRUE(eventually([&] { return seen_->size() == 3; }));
    std::vector<FakeBroker::Recorded> frames = produceFrames();
    ASSERT_EQ(frames.size(), before + 1);
    auto d = kp::DecodeRequest(frames.back().frame);
    ASSERT_TRUE(d.ok()) << d.error().message();
    const auto& recs =
        dynamic_cast<kp::ProduceRequest&>(*d->request).TopicData.at(0).PartitionData.at(0).Records;
    ASSERT_TRUE(recs);
    size_t used = 0;
    auto b = kp::ParseRecordBatch(recs->view(), &used);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(used, recs->size());
    EXPECT_EQ(b->Codec(), c.codec);
    EXPECT_EQ(b->base_timestamp, t0 + 5);
    EXPECT_EQ(b->max_timestamp, t0 + 333);
    EXPECT_EQ(b->last_offset_delta, 2);
    EXPECT_EQ(b->num_records, 3);
    EXPECT_EQ(b->producer_id, 7);
    EXPECT_EQ(b->base_sequence, 0);
    kp::RecordStorage storage;
    auto decoded = kp::DecodeRecords(*b, storage);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    ASSERT_EQ(decoded->size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const kp::Record& r = (*decoded)[static_cast<size_t>(i)];
      const std::string key = "k" + std::to_string(i);
      const std::string value = valueOf(i);
      EXPECT_EQ(r.offset_delta, i);
      EXPECT_EQ(r.timestamp_delta, offsets[i] - 5);
      EXPECT_EQ(r.key, std::optional<std::string_view>(key));
      EXPECT_EQ(r.value, std::optional<std::string_view>(value));
    }
    ASSERT_TRUE(testutil::closeStepping(cl_, clock_));
    cl_.reset();
    seen_ = std::make_shared<seen>();
  }
}

// The producer ID is loaded with the context of the first cancellable record: when it ends while
// the load waits, only the partitions whose first record's context ended fail, at once; the rest
// are sent once an ID loads.
TEST_F(SinkTest, ACancelledFirstRecordEndsTheProducerIDLoadForItsPartitionOnly) {
  for (int32_t node = 1; node <= 3; ++node) {
    fb_.ScriptKey(node, 22, {Step::Expect(22).Default().HoldUntil("id")});
  }
  start({}, {{0, 2}, {1, 2}});
  auto [ctx, cancel] = vt::core::WithCancel(Context());
  auto outcomeOf = [this](Context c, int32_t partition) {
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Partition = partition;
    r->Value = "v" + std::to_string(partition);
    auto got = std::make_shared<std::pair<vt::core::Event, Error>>();
    cl_->TryProduce(c, r, [got](Record*, Error err) {
      got->second = std::move(err);
      got->first.Set();
    });
    return got;
  };
  auto cancelled = outcomeOf(ctx, 0);
  auto kept = outcomeOf(Context(), 1);
  ASSERT_TRUE(fb_.WaitForRequest(22, 1, 10s));
  cancel();
  // Failed while the coordinator still holds its answer.
  ASSERT_TRUE(cancelled->first.WaitBlockingFor(10s));
  EXPECT_TRUE(vt::core::Is(cancelled->second, vt::core::ErrCanceled()))
      << cancelled->second.message();
  EXPECT_FALSE(kept->first.IsSet());
  EXPECT_TRUE(produceFrames().empty());
  fb_.Release("id");
  ASSERT_TRUE(testutil::advanceUntil(clock_, 20ms, [&] { return kept->first.IsSet(); }));
  EXPECT_FALSE(kept->second) << kept->second.message();
  for (const auto& f : produceFrames()) EXPECT_EQ(partitionsOf(f), (std::vector<int32_t>{1}));
}

// Promises are the caller's code: they run off the executor threads, each partition's in
// produce order.
TEST_F(SinkTest, PromisesRunOffTheExecutorInProduceOrder) {
  start({}, {{0, 2}, {1, 2}});
  struct order {
    std::mutex mu;
    std::vector<std::pair<int32_t, std::string>> ran;
    int onExecutor = 0;
  };
  auto o = std::make_shared<order>();
  std::vector<std::shared_ptr<Record>> recs;
  for (int i = 0; i < 40; ++i) {
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Partition = i % 2;
    r->Value = std::to_string(i);
    cl_->TryProduce(Context(), r, [o](Record* rec, Error err) {
      EXPECT_FALSE(err) << err.message();
      std::lock_guard lock(o->mu);
      o->ran.emplace_back(rec->Partition, *rec->Value);
      if (onExecutorThread()) o->onExecutor++;
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(o->mu);
    return o->ran.size() == 40;
  }));
  std::lock_guard lock(o->mu);
  EXPECT_EQ(o->onExecutor, 0);
  std::map<int32_t, int> last{{0, -2}, {1, -1}};
  for (const auto& [partition, value] : o->ran) {
    EXPECT_EQ(std::stoi(value), last[partition] + 2) << partition;
    last[partition] = std::stoi(value);
  }
}

// With a linger time, a record that no request will take waits it out also while an earlier
// batch of its partition is in flight, instead of going out at once in a request of its own;
// a record that fills a batch goes at once.
TEST_F(SinkTest, RecordsBehindARequestInFlightLingerToo) {
  fb_.ScriptKey(2, 0, {Step::Expect(0).Default(), Step::Expect(0).Default().HoldUntil("second")});
  auto writes = std::make_shared<testutil::writeCounter>();
  start({ProducerLinger(100ms), ProducerBatchMaxBytes(4096), WithHooks({writes})},
        {{0, 2}, {1, 2}});
  produce("a");
  clock_.Advance(100ms);
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));

  // b goes after its linger time, and the broker holds its answer.
  produce("b");
  clock_.Advance(100ms);
  ASSERT_TRUE(fb_.WaitForRequest(0, 2, 10s));
  std::shared_ptr<recBuf> rb = buffer();
  auto taken = [&] {  // batches in requests not yet answered
    std::lock_guard lock(rb->mu);
    return rb->drainIdx;
  };
  ASSERT_TRUE(eventually([&] { return taken() == 1; }));
  const int64_t drains = sinkOf()->drains();
  produce("c");
  {
    std::lock_guard lock(rb->mu);
    EXPECT_TRUE(rb->lingering) << "c waits out the linger time";
  }
  EXPECT_EQ(sinkOf()->drains(), drains);
  // A drain pass that something else starts leaves c lingering: the first of two records that
  // do not share a batch fills one of partition 1 on the same broker, which goes at once, alone.
  produce("full", 1, 2500);
  produce("lingers", 1, 2500);
  ASSERT_TRUE(writes->waitFor(0, 3));
  EXPECT_EQ(taken(), 1u) << "c went out before its linger time passed";
  clock_.Advance(100ms);
  EXPECT_TRUE(eventually([&] { return taken() == 2; }));

  // Records past one batch's bytes do not wait: the full batch goes at once.
  for (int i = 0; i < 16; ++i) produce("d" + std::to_string(i));
  EXPECT_TRUE(eventually([&] { return taken() >= 3; }));
  fb_.Release("second");
  // What is left of them waits out its own linger time.
  clock_.Advance(100ms);
  ASSERT_TRUE(eventually([&] { return seen_->size() == 21; }));
  {
    std::lock_guard lock(seen_->mu);
    for (const Error& err : seen_->errs) EXPECT_FALSE(err) << err.message();
  }
  // The request that partition 1's full batch started carried nothing of partition 0.
  auto d = kp::DecodeRequest(produceFrames().at(2).frame);
  ASSERT_TRUE(d.ok());
  std::vector<int32_t> parts;
  for (const auto& t : dynamic_cast<kp::ProduceRequest&>(*d->request).TopicData) {
    for (const auto& p : t.PartitionData) parts.push_back(p.Index);
  }
  EXPECT_EQ(parts, std::vector<int32_t>{1});
}

// The request a linger time sends takes the records still lingering in the broker's other
// partitions along, instead of leaving each to a request of its own when its own time passes.
TEST_F(SinkTest, ALingerTimeThatPassesSendsWhatLingersBesideIt) {
  auto writes = std::make_shared<testutil::writeCounter>();
  start({ProducerLinger(100ms), WithHooks({writes})}, {{0, 2}, {1, 2}, {2, 3}});
  produce("a", 0);
  clock_.Advance(60ms);
  produce("b", 1);
  produce("c", 2);  // another broker's: its own linger time
  clock_.Advance(40ms);
  ASSERT_TRUE(writes->waitFor(0, 1));
  // The write hook runs once the client wrote; the broker records the frame when it reads it.
  ASSERT_TRUE(eventually([&] { return !produceFrames().empty(); }));
  std::vector<FakeBroker::Recorded> frames = produceFrames();
  ASSERT_EQ(frames.size(), 1u);
  auto d = kp::DecodeRequest(frames[0].frame);
  ASSERT_TRUE(d.ok());
  std::vector<int32_t> parts;
  for (const auto& t : dynamic_cast<kp::ProduceRequest&>(*d->request).TopicData) {
    for (const auto& p : t.PartitionData) parts.push_back(p.Index);
  }
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<int32_t>{0, 1}));
  ASSERT_TRUE(eventually([&] { return seen_->size() == 2; }));

  // b's time has no request left to send; c's sends c.
  clock_.Advance(60ms);
  ASSERT_TRUE(eventually([&] { return seen_->size() == 3; }));
  EXPECT_EQ(produceFrames().size(), 2u);
  std::lock_guard lock(seen_->mu);
  for (const Error& err : seen_->errs) EXPECT_FALSE(err) << err.message();
}

// A topic that gains a partition: a record produced after the update may go to it, also from
// the thread that produced to the topic before.
TEST_F(SinkTest, ARecordAfterTheTopicGrowsMayGoToItsNewPartition) {
  start();
  produce("a", 0);
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
  meta_.set({{"t", {{0, 2}, {1, 3}}}});
  clock_.Advance(6s);  // past the minimum metadata age
  ASSERT_TRUE(testutil::advanceUntil(
      clock_, 1ms,
      [&] {
        cl_->ForceMetadataRefresh();
        return cl_->producer->topics.load()->at("t")->load()->partitions.size() == 2;
      },
      2000));
  produce("b", 1);
  ASSERT_TRUE(eventually([&] { return seen_->size() == 2; }));
  {
    std::lock_guard lock(seen_->mu);
    for (const Error& err : seen_->errs) EXPECT_FALSE(err) << err.message();
  }
  std::vector<FakeBroker::Recorded> frames = produceFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].node, 3);
}

// A partition whose leader moves while its record lingers: the record goes to the new leader
// once the linger time passes, not only at the next drain something else asks for.
TEST_F(SinkTest, ARecordLingeringWhileItsLeaderMovesGoesWhenTheLingerPasses) {
  start({ProducerLinger(10s)});
  produce("a");
  std::shared_ptr<recBuf> rb = buffer();
  {
    std::lock_guard lock(rb->mu);
    ASSERT_TRUE(rb->lingering);
  }
  meta_.set({{"t", {{0, 3, 1}}}});
  clock_.Advance(6s);  // past the minimum metadata age, within the linger time
  // The metadata loop lets triggers gather for a few stepped milliseconds before a pass.
  ASSERT_TRUE(testutil::advanceUntil(
      clock_, 1ms,
      [&] {
        cl_->ForceMetadataRefresh();
        return sinkOf() && sinkOf()->nodeID == 3;
      },
      2000));
  // A refresh asked for after the move runs within that pause, before the linger time passes:
  // a drain it starts then is not the one that takes the record.
  std::pair<int64_t, vt::core::Event> last = cl_->metawait.nextPass();
  (void)testutil::advanceUntil(
      clock_, 1ms, [&] { return last.second.IsSet(); }, 50, std::chrono::milliseconds(2));
  // The new sink's passes end with the record still lingering.
  ASSERT_TRUE(eventually([&] { return sinkOf()->drainIdle(); }));
  EXPECT_EQ(seen_->size(), 0u) << "a went out before its linger time passed";
  clock_.Advance(4s);
  ASSERT_TRUE(eventually([&] { return seen_->size() == 1; }));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_FALSE(seen_->errs[0]) << seen_->errs[0].message();
  }
  std::vector<FakeBroker::Recorded> frames = produceFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].node, 3);
}

// A sink's batch buffers come back, emptied, for the next request; what they keep idle stays
// within their byte bound.
TEST(BatchBuffersTest, ReturnedBuffersAreReusedWithinTheirBound) {
  auto bufs = std::make_shared<batchBuffers>(size_t{1} << 20);
  const char* first = nullptr;
  {
    std::shared_ptr<std::string> b = bufs->get(4096);
    b->append("abc");
    first = b->data();
  }
  {
    std::shared_ptr<std::string> b = bufs->get(100);
    EXPECT_EQ(b->data(), first);
    EXPECT_TRUE(b->empty());
    EXPECT_GE(b->capacity(), 4096u);
  }
  // Three of 400 KB come back together: only two fit the bound of 1 MiB.
  {
    std::vector<std::shared_ptr<std::string>> held;
    for (int i = 0; i < 3; ++i) held.push_back(bufs->get(400 << 10));
  }
  std::vector<std::shared_ptr<std::string>> again;
  for (int i = 0; i < 3; ++i) again.push_back(bufs->get(0));
  int large = 0;
  for (const auto& b : again) large += b->capacity() >= (400 << 10) ? 1 : 0;
  EXPECT_EQ(large, 2);
  again.clear();
  // One larger than the whole bound is not kept.
  { std::shared_ptr<std::string> big = bufs->get(size_t{2} << 20); }
  std::vector<std::shared_ptr<std::string>> after;
  for (int i = 0; i < 3; ++i) after.push_back(bufs->get(0));
  for (const auto& b : after) EXPECT_LT(b->capacity(), size_t{2} << 20);
}

}  // namespace
}  // namespace zolvane::zir
