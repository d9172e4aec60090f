// Each producer option, set away from its default, against scripted brokers on a stepped clock:
// one row per option with the effect a caller would see (what goes on the wire, when, and what
// the promises report). Every check would fail at the option's default.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kafkaproto/generated/end_txn_response.h"
#include "kafkaproto/generated/init_producer_id_request.h"
#include "kafkaproto/generated/init_producer_id_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client_testing.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/hooks.h"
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
using vt::core::TimePoint;

// What one record's promise saw.
struct outcome {
  vt::core::Event ran;
  std::mutex mu;
  Error err;
  std::string topic;
  int32_t partition = -1;
  int64_t offset = -2;
  Error error() {
    std::lock_guard lock(mu);
    return err;
  }
};

// One batch of a produce request as it went on the wire.
struct sentBatch {
  std::string topic;
  int32_t partition = -1;
  kp::RecordBatch header;  // without its records
};
struct sentRequest {
  std::string clientID;
  int16_t acks = 0;
  int32_t timeoutMs = 0;
  std::vector<sentBatch> batches;
};

// The state a row works on: the scripted cluster (topic "t"), the client and its clock.
// The brokers' handlers use the fields before fb; the client goes first.
struct env {
  vt::core::FakeClock clock;
  std::atomic<int64_t> nextOffset{100};
  std::mutex mu;
  std::map<int16_t, std::vector<TimePoint>> arrivals;  // by key, on the client's clock
  FakeBroker fb{3};
  scriptedMetadata meta{fb};
  std::shared_ptr<Client> cl;

  void arrived(int16_t key) {
    std::lock_guard lock(mu);
    arrivals[key].push_back(clock.Now());
  }
  std::vector<TimePoint> arrivalsOf(int16_t key) {
    std::lock_guard lock(mu);
    return arrivals[key];
  }

  std::shared_ptr<outcome> produce(std::shared_ptr<Record> r) {
    auto o = std::make_shared<outcome>();
    cl->TryProduce(Context(), std::move(r), [o](Record* rec, Error err) {
      {
        std::lock_guard lock(o->mu);
        o->err = std::move(err);
        o->topic = rec->Topic;
        o->partition = rec->Partition;
        o->offset = rec->Offset;
      }
      o->ran.Set();
    });
    return o;
  }
  std::shared_ptr<outcome> produce(std::string value, int32_t partition = 0) {
    auto r = std::make_shared<Record>();
    r->Topic = "t";
    r->Partition = partition;
    r->Value = std::move(value);
    return produce(std::move(r));
  }
  // Steps the clock until the promise ran.
  bool settle(outcome& o, Duration step = 10ms) {
    return testutil::advanceUntil(clock, step, [&] { return o.ran.IsSet(); });
  }
  // Settles and expects success.
  void lands(outcome& o, Duration step = 10ms) {
    ASSERT_TRUE(settle(o, step));
    Error err = o.error();
    EXPECT_FALSE(err) << err.message();
  }
  void fails(outcome& o, const Error& want) {
    ASSERT_TRUE(settle(o));
    Error err = o.error();
    EXPECT_TRUE(vt::core::Is(err, want)) << err.message();
  }
  std::shared_ptr<recBuf> bufferOf(int32_t partition) {
    return cl->producer->topics.load()->at("t")->load()->partitions.at(partition)->records;
  }
  std::shared_ptr<sink> sinkOf(int32_t partition) {
    std::shared_ptr<recBuf> rb = bufferOf(partition);
    std::lock_guard lock(rb->mu);
    return rb->sink;
  }
  vt::core::Event flush() {
    vt::core::Event done;
    vt::core::Spawn([](std::shared_ptr<Client> cl, vt::core::Event done) -> Task<void> {
      Error flushed = co_await cl->Flush(Context());
      (void)flushed;
      done.Set();
    }(cl, done));
    return done;
  }

  std::vector<FakeBroker::Recorded> framesOf(int16_t key) const {
    std::vector<FakeBroker::Recorded> out;
    for (auto& f : fb.Frames()) {
      if (f.key == key) out.push_back(std::move(f));
    }
    return out;
  }
  std::vector<sentRequest> produceRequests() const {
    std::vector<sentRequest> out;
    for (const auto& f : framesOf(0)) {
      sentRequest s;
      auto h = kp::ParseRequestHeader(f.frame);
      if (h.ok()) s.clientID = h->header.client_id.value_or("");
      auto d = kp::DecodeRequest(f.frame);
      if (!d.ok()) continue;
      auto& req = dynamic_cast<kp::ProduceRequest&>(*d->request);
      s.acks = req.Acks;
      s.timeoutMs = req.TimeoutMs;
      for (const auto& t : req.TopicData) {
        for (const auto& p : t.PartitionData) {
          sentBatch b;
          b.topic = t.Name;
          b.partition = p.Index;
          if (p.Records) {
            auto parsed = kp::ParseRecordBatch(p.Records->view());
            if (parsed.ok()) b.header = *parsed;
          }
          b.header.records = {};
          s.batches.push_back(b);
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  template <class R>
  std::vector<R> decodedOf(int16_t key) const {
    std::vector<R> out;
    for (const auto& f : framesOf(key)) {
      auto d = kp::DecodeRequest(f.frame);
      if (d.ok()) out.push_back(dynamic_cast<R&>(*d->request));
    }
    return out;
  }
};

// The first produce request is answered with code for its first partition.
Step answerWith(env& e, int16_t code) {
  return Step::Expect(0).Answer([&e, code](const kp::DecodedRequest& d) {
    e.arrived(0);
    std::unique_ptr<kp::Response> r = produceOK(d, e.nextOffset);
    dynamic_cast<kp::ProduceResponse&>(*r).Responses[0].PartitionResponses[0].ErrorCode = code;
    return r;
  });
}

// The brokers' answers besides Metadata: producer IDs, produce requests (noting when each
// arrived), the transaction coordinator on node 1, and transaction requests that succeed.
void defaultAnswers(env& e) {
  e.fb.Handle(22, [](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    auto r = std::make_unique<kp::InitProducerIdResponse>();
    r->ProducerId = 7;
    r->ProducerEpoch = 0;
    return r;
  });
  e.fb.Handle(0, [&e](int32_t, const kp::DecodedRequest& d) {
    e.arrived(0);
    return produceOK(d, e.nextOffset);
  });
  e.fb.Handle(10, coordinatorOn(e.fb, 1));
  e.fb.Handle(24, [&e](int32_t, const kp::DecodedRequest& d) {
    // The first request is refused for now: the coordinator is still ending a transaction.
    const bool first = e.arrivalsOf(24).empty();
    e.arrived(24);
    return addPartitionsAnswer(d, [first](int32_t) -> int16_t { return first ? 51 : 0; });
  });
  e.fb.Handle(26, [](int32_t, const kp::DecodedRequest&) -> std::unique_ptr<kp::Response> {
    return std::make_unique<kp::EndTxnResponse>();
  });
}

// Every record hook, counting what it saw.
struct countingHooks final : HookProduceRecordBuffered,
                             HookProduceRecordPartitioned,
                             HookProduceRecordUnbuffered,
                             HookProduceBatchWritten {
  std::atomic<int> buffered{0}, unbuffered{0}, batches{0};
  std::atomic<int32_t> leader{-1};
  void OnProduceRecordBuffered(Record*) override { buffered++; }
  void OnProduceRecordPartitioned(Record*, int32_t node) override { leader = node; }
  void OnProduceRecordUnbuffered(Record*, const Error&) override { unbuffered++; }
  void OnProduceBatchWritten(const BrokerMetadata& meta, std::string_view topic, int32_t partition,
                             const ProduceBatchMetrics& m) override {
    if (meta.NodeID == 2 && topic == "t" && partition == 0 && m.NumRecords == 1) batches++;
  }
};

struct row {
  std::string name;
  std::vector<Opt> opts;
  std::function<void(env&)> check;
  std::vector<scriptedPartition> parts = {{0, 2}};
};

std::vector<row> rows() {
  auto logs = std::make_shared<testutil::recordingLogger>();
  auto hooks = std::make_shared<countingHooks>();
  auto lingerHooks = std::make_shared<countingHooks>();
  auto lost = std::make_shared<std::vector<std::pair<std::string, int32_t>>>();
  auto backoffs = std::make_shared<std::vector<int64_t>>();
  auto backoffsMu = std::make_shared<std::mutex>();
  auto lostMu = std::make_shared<std::mutex>();
  // A key the default partitioner sends to one partition of four; the manual one picks the next.
  const int32_t hashed = KafkaHasher(murmur2)("k", 4);

  return {
      {"MaxBufferedRecords",
       {MaxBufferedRecords(1)},
       [](env& e) {
         e.fb.ScriptKey(2, 0, {Step::Expect(0).Default().HoldUntil("held")});
         auto a = e.produce("a");
         ASSERT_TRUE(e.fb.WaitForRequest(0, 1, 10s));
         auto b = e.produce("b");  // refused while a is buffered
         ASSERT_TRUE(b->ran.WaitBlockingFor(10s));
         EXPECT_TRUE(vt::core::Is(b->error(), ErrMaxBuffered())) << b->error().message();
         EXPECT_FALSE(a->ran.IsSet());
         e.fb.Release("held");
         e.lands(*a);
       }},
      {"MaxBufferedBytes",
       {MaxBufferedBytes(10)},
       [](env& e) {
         auto over = e.produce(std::string(11, 'x'));
         e.fails(*over, kerr::MessageTooLarge());
         e.lands(*e.produce(std::string(10, 'x')));
       }},
      {"ManualFlushing",
       {ManualFlushing()},
       [](env& e) {
         auto a = e.produce("a");
         // Buffered, and the sink was never asked to drain.
         EXPECT_EQ(e.cl->BufferedProduceRecords(), 1);
         std::shared_ptr<sink> s = e.sinkOf(0);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->drains(), 0);
         EXPECT_FALSE(a->ran.IsSet());
         vt::core::Event flushed = e.flush();
         e.lands(*a);
         EXPECT_TRUE(flushed.WaitBlockingFor(10s));
         EXPECT_EQ(e.framesOf(0).size(), 1u);
       }},
      {"DefaultProduceTopic",
       {DefaultProduceTopic("t")},
       [](env& e) {
         auto r = std::make_shared<Record>();
         r->Value = "no topic";
         auto a = e.produce(r);
         e.lands(*a);
         EXPECT_EQ(r->Topic, "t");
         ASSERT_EQ(e.produceRequests().size(), 1u);
         EXPECT_EQ(e.produceRequests()[0].batches.at(0).topic, "t");
       }},
      {"RecordPartitioner",
       {RecordPartitioner(ManualPartitioner())},
       [hashed](env& e) {
         auto r = std::make_shared<Record>();
         r->Topic = "t";
         r->Key = "k";
         r->Value = "v";
         r->Partition = (hashed + 1) % 4;
         auto a = e.produce(r);
         e.lands(*a);
         EXPECT_EQ(a->partition, (hashed + 1) % 4);
         ASSERT_EQ(e.produceRequests().size(), 1u);
         EXPECT_EQ(e.produceRequests()[0].batches.at(0).partition, (hashed + 1) % 4);
       },
       {{0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      {"RecordRetries",
       {RecordRetries(1)},
       [](env& e) {
         e.fb.ScriptKey(2, 0, {answerWith(e, 19)});  // NOT_ENOUGH_REPLICAS, retriable
         e.fails(*e.produce("a"), kerr::NotEnoughReplicas());
         EXPECT_EQ(e.framesOf(0).size(), 1u);
       }},
      {"UnknownTopicRetries",
       {UnknownTopicRetries(0)},
       [](env& e) {
         e.fb.ScriptKey(2, 0, {answerWith(e, 3)});
         e.fails(*e.produce("a"), kerr::UnknownTopicOrPartition());
         EXPECT_EQ(e.framesOf(0).size(), 1u);
       }},
      {"ProducerLinger",
       {ProducerLinger(1s)},
       [](env& e) {
         const TimePoint at = e.clock.Now();
         e.lands(*e.produce("a"), 1ms);
         std::vector<TimePoint> sent = e.arrivalsOf(0);
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_GE(sent[0] - at, 1s);
       }},
      // A partitioner that sticks to one partition moves on when its batch fills, and the filled
      // batch goes at once instead of waiting out the linger time.
      {"ProducerLinger, a batch that fills under a sticky partitioner",
       {ProducerLinger(1min), ProducerBatchMaxBytes(512),
        RecordPartitioner(StickyKeyPartitioner(KafkaHasher(murmur2)))},
       [](env& e) {
         std::vector<std::shared_ptr<outcome>> out;
         for (int i = 0; i < 12; ++i) out.push_back(e.produce(std::string(40, 'a' + i)));
         // The clock stands still: only a full batch can go.
         ASSERT_TRUE(e.fb.WaitForRequest(0, 1, 10s));
         std::vector<sentRequest> sent = e.produceRequests();
         ASSERT_EQ(sent.size(), 1u);
         ASSERT_EQ(sent[0].batches.size(), 1u);
         EXPECT_GT(sent[0].batches[0].header.num_records, 4);
         EXPECT_LT(sent[0].batches[0].header.num_records, 12);
         e.lands(*out.front());
       },
       {{0, 2}, {1, 2}}},
      {"RecordDeliveryTimeout",
       {RecordDeliveryTimeout(1s)},
       [](env& e) {
         e.fb.ScriptKey(2, 0, {answerWith(e, 19).HoldUntil("held")});
         auto a = e.produce("a");
         ASSERT_TRUE(e.fb.WaitForRequest(0, 1, 10s));
         e.clock.Advance(2s);
         e.fb.Release("held");
         e.fails(*a, ErrRecordTimeout());
       }},
      {"ProducerBatchMaxBytes",
       {ProducerBatchMaxBytes(512)},
       [](env& e) {
         e.fails(*e.produce(std::string(600, 'x')), kerr::MessageTooLarge());
         e.lands(*e.produce(std::string(300, 'x')));
       }},
      {"BrokerMaxWriteBytes",
       {BrokerMaxWriteBytes(1024), ProducerBatchMaxBytes(512), ManualFlushing(),
        RecordPartitioner(ManualPartitioner())},
       [](env& e) {
         // Two batches of about 500 bytes each do not fit one request of 1024 bytes.
         auto a = e.produce(std::string(420, 'a'), 0);
         auto b = e.produce(std::string(420, 'b'), 1);
         vt::core::Event flushed = e.flush();
         e.lands(*a);
         e.lands(*b);
         EXPECT_TRUE(flushed.WaitBlockingFor(10s));
         std::vector<sentRequest> sent = e.produceRequests();
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_EQ(sent[0].batches.size(), 1u);
         EXPECT_EQ(sent[1].batches.size(), 1u);
       },
       {{0, 2}, {1, 2}}},
      {"ProduceRequestTimeout",
       {ProduceRequestTimeout(3s)},
       [](env& e) {
         e.lands(*e.produce("a"));
         ASSERT_EQ(e.produceRequests().size(), 1u);
         EXPECT_EQ(e.produceRequests()[0].timeoutMs, 3000);
       }},
      {"RequiredAcks",
       {RequiredAcks(Acks{1}), DisableIdempotentWrite()},
       [](env& e) {
         auto a = e.produce("a");
         e.lands(*a);
         EXPECT_EQ(a->offset, 100);
         ASSERT_EQ(e.produceRequests().size(), 1u);
         EXPECT_EQ(e.produceRequests()[0].acks, 1);
       }},
      {"DisableIdempotentWrite",
       {DisableIdempotentWrite()},
       [](env& e) {
         e.lands(*e.produce("a"));
         EXPECT_TRUE(e.framesOf(22).empty());  // no producer ID is asked for
         ASSERT_EQ(e.produceRequests().size(), 1u);
         const kp::RecordBatch b = e.produceRequests()[0].batches.at(0).header;
         EXPECT_EQ(b.producer_id, -1);
         EXPECT_EQ(b.producer_epoch, -1);
         EXPECT_EQ(b.base_sequence, 0);
       }},
      {"MaxProduceRequestsInflightPerBroker",
       {MaxProduceRequestsInflightPerBroker(3), DisableIdempotentWrite(),
        RecordPartitioner(ManualPartitioner())},
       [](env& e) {
         // Three requests reach the broker while it holds every answer.
         std::vector<Step> held;
         for (int i = 0; i < 3; ++i) held.push_back(Step::Expect(0).Default().HoldUntil("held"));
         e.fb.ScriptKey(2, 0, std::move(held));
         std::vector<std::shared_ptr<outcome>> out;
         out.push_back(e.produce("v", 0));
         ASSERT_TRUE(e.fb.WaitForRequest(0, 1, 10s));
         std::shared_ptr<sink> s = e.sinkOf(0);
         ASSERT_TRUE(s);
         // The broker reads a connection's next request only after answering the one it
         // holds: the client's count of requests handed over shows the limit.
         for (int32_t p = 1; p < 3; ++p) {
           out.push_back(e.produce("v", p));
           // Its own request: the buffer counts it in flight before the next record comes.
           std::shared_ptr<recBuf> rb = e.bufferOf(p);
           EXPECT_TRUE(eventually([&] {
             std::lock_guard lock(rb->mu);
             return rb->inflight == 1 && s->inflightSem.GetCount() == p + 1;
           })) << p;
         }
         e.fb.Release("held");
         for (auto& o : out) e.lands(*o);
       },
       {{0, 2}, {1, 2}, {2, 2}}},
      {"ProducerBatchCompression",
       {ProducerBatchCompression({GzipCompression()})},
       [](env& e) {
         e.lands(*e.produce(std::string(300, '.')));
         ASSERT_EQ(e.produceRequests().size(), 1u);
         EXPECT_EQ(e.produceRequests()[0].batches.at(0).header.Codec(), 1);
       }},
      {"StopProducerOnDataLossDetected",
       {StopProducerOnDataLossDetected()},
       [](env& e) {
         e.fb.ScriptKey(2, 0, {answerWith(e, 45)});  // OUT_OF_ORDER_SEQUENCE_NUMBER
         e.fails(*e.produce("a"), kerr::OutOfOrderSequenceNumber());
         EXPECT_EQ(e.framesOf(0).size(), 1u);
       }},
      {"ProducerOnDataLossDetected",
       {ProducerOnDataLossDetected([lost, lostMu](std::string_view topic, int32_t partition) {
         std::lock_guard lock(*lostMu);
         lost->emplace_back(std::string(topic), partition);
       })},
       [lost, lostMu](env& e) {
         e.fb.ScriptKey(2, 0, {answerWith(e, 45)});
         e.lands(*e.produce("a"));  // again, with the next producer epoch
         // The callback runs on the client's callback thread, apart from the retry.
         EXPECT_TRUE(eventually([&] {
           std::lock_guard lock(*lostMu);
           return !lost->empty();
         }));
         std::lock_guard lock(*lostMu);
         using tp = std::pair<std::string, int32_t>;
         EXPECT_EQ(*lost, (std::vector<tp>{{"t", 0}}));
       }},
      {"TransactionalID",
       {TransactionalID("opts-tx")},
       [](env& e) {
         e.fails(*e.produce("outside"), errNotInTransaction());
         ASSERT_FALSE(testutil::run(e.cl->BeginTransaction()));
         e.lands(*e.produce("inside"));
         auto inits = e.decodedOf<kp::InitProducerIdRequest>(22);
         ASSERT_FALSE(inits.empty());
         EXPECT_EQ(inits[0].TransactionalId, std::optional<std::string>("opts-tx"));
         ASSERT_FALSE(e.framesOf(24).empty());  // the partition joined the transaction
         EXPECT_TRUE(e.produceRequests()[0].batches.at(0).header.IsTransactional());
       }},
      {"TransactionTimeout",
       {TransactionalID("opts-tx"), TransactionTimeout(7s)},
       [](env& e) {
         ASSERT_FALSE(testutil::run(e.cl->BeginTransaction()));
         e.lands(*e.produce("inside"));
         auto inits = e.decodedOf<kp::InitProducerIdRequest>(22);
         ASSERT_FALSE(inits.empty());
         EXPECT_EQ(inits[0].TransactionTimeoutMs, 7000);
       }},
      {"ConcurrentTransactionsBackoff",
       {TransactionalID("opts-tx"), ConcurrentTransactionsBackoff(50ms)},
       [](env& e) {
         ASSERT_FALSE(testutil::run(e.cl->BeginTransaction()));
         auto a = e.produce("inside");
         ASSERT_TRUE(testutil::advanceUntil(e.clock, 1ms, [&] { return a->ran.IsSet(); }));
         EXPECT_FALSE(a->error()) << a->error().message();
         std::vector<TimePoint> adds = e.arrivalsOf(24);
         ASSERT_EQ(adds.size(), 2u);
         EXPECT_GE(adds[1] - adds[0], 50ms);
       }},
      {"ConsiderMissingTopicDeletedAfter",
       {ConsiderMissingTopicDeletedAfter(2s), ManualFlushing(), MetadataMinAge(100ms)},
       [](env& e) {
         auto a = e.produce("a");  // stays buffered: nothing flushes
         e.meta.set({});           // the topic is gone from the cluster
         const TimePoint from = e.clock.Now();
         ASSERT_TRUE(testutil::advanceUntil(e.clock, 10ms, [&] {
           e.cl->ForceMetadataRefresh();
           return a->ran.IsSet();
         }));
         EXPECT_TRUE(vt::core::Is(a->error(), errPurged())) << a->error().message();
         EXPECT_GE(e.clock.Now() - from, 2s);
         EXPECT_LT(e.clock.Now() - from, 10s);  // the default is 15 s
         EXPECT_FALSE(e.cl->producer->topics.load()->count("t"));
       }},
      {"ClientID",
       {ClientID("opts-client")},
       [](env& e) {
         e.lands(*e.produce("a"));
         ASSERT_EQ(e.produceRequests().size(), 1u);
         EXPECT_EQ(e.produceRequests()[0].clientID, "opts-client");
       }},
      {"MetadataMinAge",
       {MetadataMinAge(500ms)},
       [](env& e) {
         // NOT_LEADER_FOR_PARTITION naming no new leader: the batch waits for fresh metadata,
         // which comes once the last update is older than the minimum age (5 s by default).
         e.fb.ScriptKey(2, 0, {answerWith(e, 6)});
         const TimePoint from = e.clock.Now();  // the last update
         e.lands(*e.produce("a"), 5ms);
         std::vector<TimePoint> sent = e.arrivalsOf(0);
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_GE(sent[1] - from, 500ms);
         EXPECT_LT(sent[1] - from, 5s);
       }},
      {"RequestTimeoutOverhead",
       {RequestTimeoutOverhead(1s)},
       [](env& e) {
         // The first answer never comes: the read gives up after the produce time-out plus the
         // overhead (10 s + 1 s; 20 s at the default) and the batch goes again.
         e.fb.ScriptKey(2, 0, {Step::Expect(0).Silent()});
         const TimePoint from = e.clock.Now();
         auto a = e.produce("a");
         ASSERT_TRUE(testutil::advanceUntil(
             e.clock, 2ms, [&] { return a->ran.IsSet(); }, 15000));
         EXPECT_FALSE(a->error()) << a->error().message();
         std::vector<TimePoint> answered = e.arrivalsOf(0);
         ASSERT_EQ(answered.size(), 1u);
         EXPECT_GE(answered[0] - from, 11s);
         EXPECT_LT(answered[0] - from, 20s);
       }},
      {"RetryBackoffFn",
       {RetryBackoffFn([backoffs, backoffsMu](int64_t n) {
         std::lock_guard lock(*backoffsMu);
         backoffs->push_back(n);
         return Duration(700ms);
       })},
       [backoffs, backoffsMu](env& e) {
         e.fb.ScriptKey(2, 0, {answerWith(e, 19)});
         e.lands(*e.produce("a"), 5ms);
         std::vector<TimePoint> sent = e.arrivalsOf(0);
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_GE(sent[1] - sent[0], 700ms);  // the default waits at most 300 ms
         std::lock_guard lock(*backoffsMu);
         EXPECT_NE(std::find(backoffs->begin(), backoffs->end(), 1), backoffs->end());
       }},
      {"WithLogger",
       {WithLogger(logs)},
       [logs](env& e) {
         e.lands(*e.produce("a"));
         EXPECT_TRUE(eventually([&] { return logs->count("produced") == 1; }));
       }},
      {"WithHooks",
       {WithHooks({hooks})},
       [hooks](env& e) {
         e.lands(*e.produce("a"));
         EXPECT_EQ(hooks->buffered.load(), 1);
         EXPECT_EQ(hooks->leader.load(), 2);
         EXPECT_TRUE(eventually([&] { return hooks->unbuffered.load() == 1; }));
         EXPECT_TRUE(eventually([&] { return hooks->batches.load() == 1; }));
       }},
      // A record that waits out the linger time asks no drain; the hook still hears its leader.
      {"WithHooks, lingering",
       {WithHooks({lingerHooks}), ProducerLinger(50ms)},
       [lingerHooks](env& e) {
         e.lands(*e.produce("a"));
         EXPECT_EQ(lingerHooks->leader.load(), 2);
       }},
  };
}

// Rows above produce with one option each (or with what it needs beside it); options that
// configure what is not the producer's are shown where their code is tested.
TEST(ProducerOptions, EachOptionChangesWhatTheProducerDoes) {
  for (const row& r : rows()) {
    SCOPED_TRACE(r.name);
    env e;
    defaultAnswers(e);
    e.meta.set({{"t", r.parts}});
    std::vector<Opt> opts = {SeedBrokers({e.fb.Address(1)})};
    opts.insert(opts.end(), r.opts.begin(), r.opts.end());
    for (const Opt& o : testutil::debugOpts()) opts.push_back(o);
    auto made = newClientWithClock(opts, e.clock);
    ASSERT_TRUE(made.ok()) << made.error().message();
    e.cl = *made;
    // The topic's partitions are known before the row produces.
    e.cl->producer->topics.storeTopics({"t"});
    e.clock.Advance(6s);
    std::pair<int64_t, vt::core::Event> pass = e.cl->metawait.nextPass();
    e.cl->ForceMetadataRefresh();
    ASSERT_TRUE(pass.second.WaitBlockingFor(20s));
    r.check(e);
    e.fb.Release("held");
    EXPECT_TRUE(testutil::closeStepping(e.cl, e.clock));
  }
}

}  // namespace
}  // namespace zolvane::zir
