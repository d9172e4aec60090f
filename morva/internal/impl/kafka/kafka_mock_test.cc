// The `kafka` output and input against librdkafka's mock cluster: per-record failures and their
// resends on a stepped clock, and what the input commits in both of its modes.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "morva/internal/component/test_util.h"
#include "morva/internal/impl/kafka/kafka_input.h"
#include "morva/internal/impl/kafka/kafka_output.h"
#include "morva/internal/impl/kafka/rdkafka.h"
#include "morva/internal/log/test_util.h"
#include "morva/internal/manager/mock/manager.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"
#include "morva/public/service/test_util.h"
#include "pkg/core/executor.h"
#include "tests/e2e/process.h"
#include "zolvane/testing/mock_cluster.h"

namespace morva::impl::kafka {
namespace {

namespace svc = pub::service;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::RunSync;
using zolvane::testing::MockCluster;

constexpr int16_t kProduce = 0;
// A produce error librdkafka does not retry by itself.
constexpr int16_t kInvalidRecord = 87;

// Waits (bounded) until the clock has a timer armed, the write's back-off, and moves the clock
// to its end.
bool EndNextWait(vt::core::FakeClock& clock) {
  std::optional<vt::core::TimePoint> due;
  if (!vt::e2e::WaitUntil(
          [&] {
            due = clock.NextDue();
            return due.has_value();
          },
          std::chrono::seconds(30))) {
    return false;
  }
  clock.Advance(*due - clock.Now());
  return true;
}

class KafkaMockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(svc::StartMappingOnce()); }

  void SetUp() override {
    Result<std::unique_ptr<MockCluster>> mc = MockCluster::Start(2);
    ASSERT_TRUE(mc.ok()) << mc.error().message();
    mc_ = std::move(*mc);
    mgr_->L = component::testing::DebugLogger(log_);
  }

  std::pair<svc::ParsedConfig, svc::Resources> Parse(const svc::ConfigSpec& spec,
                                                     const std::string& json) {
    svc::ParsedConfig pc = svc::ParsedJSON(spec, json);
    return {svc::WrapParsed(pc.impl()->pc, mgr_), svc::WrapResources(mgr_)};
  }

  std::shared_ptr<svc::BatchOutput> Output(const std::string& fields) {
    std::string f = fields;
    if (!f.empty() && f.back() == ',') f.pop_back();
    auto p = Parse(kafkaOutputSpec(), R"({"addresses":[")" + mc_->BootstrapServers() +
                                          R"("],"topic":"${! meta(\"t\") }",)" + f + "}");
    Result<std::shared_ptr<svc::BatchOutput>> out =
        NewKafkaWriterFromParsed(p.first, p.second, clock_);
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (!out.ok()) return nullptr;
    EXPECT_FALSE(RunSync((*out)->Connect(Context::Background())));
    return *out;
  }

  std::shared_ptr<svc::BatchInput> Input(const std::string& fields) {
    auto p = Parse(kafkaInputSpec(),
                   R"({"addresses":[")" + mc_->BootstrapServers() + R"("],)" + fields + "}");
    Result<std::shared_ptr<svc::BatchInput>> in = newKafkaReaderFromParsed(p.first, p.second);
    EXPECT_TRUE(in.ok()) << in.error().message();
    if (!in.ok()) return nullptr;
    EXPECT_FALSE(RunSync((*in)->Connect(Context::Background())));
    return *in;
  }

  // n messages for the topic, message i to partition parts(i).
  static svc::MessageBatch Batch(const std::string& topic, int n,
                                 const std::function<int(int)>& parts) {
    svc::MessageBatch b;
    for (int i = 0; i < n; ++i) {
      svc::Message m("m" + std::to_string(i));
      m.MetaSet("t", topic);
      m.MetaSet("p", std::to_string(parts(i)));
      b.push_back(m);
    }
    return b;
  }

  std::future<Error> WriteAsync(std::shared_ptr<svc::BatchOutput> out, svc::MessageBatch b) {
    auto write = [](std::shared_ptr<svc::BatchOutput> o,
                    svc::MessageBatch batch) -> vt::core::Task<Error> {
      co_return co_await o->WriteBatch(Context::Background(), std::move(batch));
    };
    return boost::asio::co_spawn(vt::core::Executor::Default().executor(),
                                 write(std::move(out), std::move(b)), boost::asio::use_future);
  }

  // A consumer of the test's own, in the group when one is given.
  std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)> Client(const std::string& group = "") {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", mc_->BootstrapServers().c_str(), err, sizeof(err));
    if (!group.empty()) rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof(err));
    return {rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err)), rd_kafka_destroy};
  }

  int64_t HighWater(const std::string& topic, int32_t partition) {
    auto rk = Client();
    int64_t lo = -1, hi = -1;
    EXPECT_EQ(rd_kafka_query_watermark_offsets(rk.get(), topic.c_str(), partition, &lo, &hi, 10000),
              RD_KAFKA_RESP_ERR_NO_ERROR);
    return hi;
  }

  // The offset the group committed for the partition; -1001 when none.
  int64_t Committed(const std::string& group, const std::string& topic, int32_t partition) {
    auto rk = Client(group);
    rdk::PartitionList l(1);
    rd_kafka_topic_partition_list_add(l.l, topic.c_str(), partition);
    EXPECT_EQ(rd_kafka_committed(rk.get(), l.l, 10000), RD_KAFKA_RESP_ERR_NO_ERROR);
    return l.l->elems[0].offset;
  }

  void Commit(const std::string& group, const std::string& topic, int32_t partition,
              int64_t offset) {
    auto rk = Client(group);
    rdk::PartitionList l(1);
    rd_kafka_topic_partition_list_add(l.l, topic.c_str(), partition)->offset = offset;
    EXPECT_EQ(rd_kafka_commit(rk.get(), l.l, 0), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // The next batch within 30 s.
  static Result<svc::BatchReadResult> Read(const std::shared_ptr<svc::BatchInput>& in) {
    std::pair<Context, vt::core::CancelFunc> ctx =
        vt::core::WithTimeout(Context::Background(), std::chrono::seconds(30));
    Result<svc::BatchReadResult> r = RunSync(in->ReadBatch(ctx.first));
    ctx.second();
    return r;
  }

  static std::set<int64_t> FailedIndices(const Error& err) {
    std::set<int64_t> out;
    std::optional<svc::BatchError> be = svc::AsBatchError(err);
    if (!be) return out;
    be->WalkMessages([&out](int64_t i, const svc::Message&, const Error& e) {
      if (e) out.insert(i);
      return true;
    });
    return out;
  }

  size_t Count(const std::string& needle) const {
    const std::string text = log_->Text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  vt::core::FakeClock clock_;
  std::shared_ptr<log::testing::CaptureOutput> log_ =
      std::make_shared<log::testing::CaptureOutput>();
  manager::mock::ManagerPtr mgr_ = manager::mock::NewManager();
  std::unique_ptr<MockCluster> mc_;
};

const char* kManual = R"("partitioner":"manual","partition":"${! meta(\"p\") }",)";

// Two of ten records sit on the partition whose leader refuses produces: only those two are
// sent again, and when they fail for good the batch error names exactly their indices.
TEST_F(KafkaMockTest, FailedRecordsAloneAreResentAndNamed) {
  ASSERT_FALSE(mc_->CreateTopic("two", 2, 1));
  ASSERT_FALSE(mc_->SetPartitionLeader("two", 0, 1));
  ASSERT_FALSE(mc_->SetPartitionLeader("two", 1, 2));
  auto partOf = [](int i) { return i == 3 || i == 7 ? 1 : 0; };

  // Failing once: the resend carries the two, and everything lands once.
  ASSERT_FALSE(mc_->PushBrokerRequestErrors(2, kProduce, {{kInvalidRecord, 0}}));
  std::shared_ptr<svc::BatchOutput> out = Output(std::string(kManual) + R"("max_retries":1)");
  ASSERT_TRUE(out);
  std::future<Error> done = WriteAsync(out, Batch("two", 10, partOf));
  ASSERT_TRUE(EndNextWait(clock_));
  Error err = done.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(HighWater("two", 0), 8);
  EXPECT_EQ(HighWater("two", 1), 2);

  // Failing for good: one resend (max_retries 1), then the two indices are named.
  ASSERT_FALSE(
      mc_->PushBrokerRequestErrors(2, kProduce, {{kInvalidRecord, 0}, {kInvalidRecord, 0}}));
  done = WriteAsync(out, Batch("two", 10, partOf));
  ASSERT_TRUE(EndNextWait(clock_));
  err = done.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(FailedIndices(err), (std::set<int64_t>{3, 7})) << err.message();
  EXPECT_EQ(HighWater("two", 0), 16);
  EXPECT_EQ(HighWater("two", 1), 2);
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
}

// max_retries 3: four sends in all, then the failure is returned.
TEST_F(KafkaMockTest, MaxRetriesBoundsTheSends) {
  ASSERT_FALSE(mc_->CreateTopic("r", 1, 1));
  ASSERT_FALSE(mc_->SetPartitionLeader("r", 0, 1));
  ASSERT_FALSE(mc_->PushBrokerRequestErrors(
      1, kProduce, std::vector<std::pair<int16_t, int>>(8, {kInvalidRecord, 0})));
  std::shared_ptr<svc::BatchOutput> out =
      Output(std::string(kManual) + R"("max_retries":3,"retry_as_batch":true)");
  ASSERT_TRUE(out);
  std::future<Error> done = WriteAsync(out, Batch("r", 1, [](int) { return 0; }));
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_TRUE(EndNextWait(clock_)) << "wait " << wait;
  }
  Error err = done.get();
  EXPECT_TRUE(err);
  EXPECT_EQ(Count("Failed to send messages"), 4u) << log_->Text();
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
}

// A write whose back-off wait is cut by Close hears that the output is not connected.
TEST_F(KafkaMockTest, CloseDuringTheWaitIsNotConnected) {
  ASSERT_FALSE(mc_->CreateTopic("c", 1, 1));
  ASSERT_FALSE(mc_->SetPartitionLeader("c", 0, 1));
  ASSERT_FALSE(mc_->PushBrokerRequestErrors(1, kProduce, {{kInvalidRecord, 0}}));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  std::future<Error> done = WriteAsync(out, Batch("c", 1, [](int) { return 0; }));
  // The wait has begun once its timer is armed; Close comes before it ends.
  ASSERT_TRUE(
      vt::e2e::WaitUntil([&] { return clock_.PendingTimers() > 0; }, std::chrono::seconds(30)));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  ASSERT_TRUE(EndNextWait(clock_));
  Error err = done.get();
  EXPECT_TRUE(vt::core::Is(err, svc::ErrNotConnected())) << err.message();
}

// The back-off starts with each write: a write 31 s after the output was made is still resent
// (a back-off made at construction would have used up its 30 s of elapsed time).
TEST_F(KafkaMockTest, LateWritesAreStillResent) {
  ASSERT_FALSE(mc_->CreateTopic("late", 1, 1));
  ASSERT_FALSE(mc_->SetPartitionLeader("late", 0, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  clock_.Advance(std::chrono::seconds(31));
  ASSERT_FALSE(mc_->PushBrokerRequestErrors(1, kProduce, {{kInvalidRecord, 0}}));
  std::future<Error> done = WriteAsync(out, Batch("late", 1, [](int) { return 0; }));
  ASSERT_TRUE(EndNextWait(clock_));
  Error err = done.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(HighWater("late", 0), 1);
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
}

// Explicit partitions start at the group's committed offsets (0 included), and what was
// acknowledged is committed at close.
TEST_F(KafkaMockTest, ExplicitPartitionsStartAtCommittedOffsetsAndCommitAcknowledged) {
  ASSERT_FALSE(mc_->CreateTopic("e", 2, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("e", 20, [](int i) { return i % 2; }))));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  Commit("g", "e", 0, 0);
  Commit("g", "e", 1, 4);

  // Newest is the default: a stored 0 must still start partition 0 at its first record.
  std::shared_ptr<svc::BatchInput> in =
      Input(R"("topics":["e:0-1"],"consumer_group":"g","start_from_oldest":false)");
  ASSERT_TRUE(in);
  std::map<int64_t, std::set<int64_t>> seen;  // partition -> offsets
  for (int i = 0; i < 16; ++i) {
    Result<svc::BatchReadResult> r = Read(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const svc::Message& m : r->batch) {
      seen[std::stoll(m.MetaGet("kafka_partition").first)].insert(
          std::stoll(m.MetaGet("kafka_offset").first));
    }
    EXPECT_FALSE(RunSync(r->ack(Context::Background(), Error())));
  }
  EXPECT_EQ(seen[0].size(), 10u);
  EXPECT_EQ(*seen[0].begin(), 0);
  EXPECT_EQ(seen[1].size(), 6u);
  EXPECT_EQ(*seen[1].begin(), 4);
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  EXPECT_EQ(Committed("g", "e", 0), 10);
  EXPECT_EQ(Committed("g", "e", 1), 10);
}

// Without a group every partition starts at the oldest record and nothing is committed.
TEST_F(KafkaMockTest, ExplicitPartitionsWithoutAGroupCommitNothing) {
  ASSERT_FALSE(mc_->CreateTopic("ng", 1, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("ng", 2, [](int) { return 0; }))));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  std::shared_ptr<svc::BatchInput> in = Input(R"("topics":["ng:0"],"commit_period":"10ms")");
  ASSERT_TRUE(in);
  for (const char* want : {"m0", "m1"}) {
    Result<svc::BatchReadResult> r = Read(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->batch[0].AsBytes(), want);
    EXPECT_FALSE(RunSync(r->ack(Context::Background(), Error())));
  }
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  EXPECT_EQ(Committed("morva-explicit-partitions", "ng", 0), RD_KAFKA_OFFSET_INVALID);
}

// Newest without a group: the partition starts after what it held when the input connected,
// so the first record read is the first one written afterwards, and none is skipped.
TEST_F(KafkaMockTest, ExplicitPartitionsAtNewestStartAfterWhatWasThere) {
  ASSERT_FALSE(mc_->CreateTopic("nw", 1, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("nw", 3, [](int) { return 0; }))));
  std::shared_ptr<svc::BatchInput> in = Input(R"("topics":["nw:0"],"start_from_oldest":false)");
  ASSERT_TRUE(in);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("nw", 2, [](int) { return 0; }))));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  for (const char* want : {"3", "4"}) {
    Result<svc::BatchReadResult> r = Read(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->batch.size(), 1u);
    EXPECT_EQ(r->batch[0].MetaGet("kafka_offset").first, want);
    EXPECT_FALSE(RunSync(r->ack(Context::Background(), Error())));
  }
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
}

// Connections that librdkafka refuses fail Connect with their error, each time the runtime tries
// again: a subscription it cannot take (a name starting with "^" is a pattern to it), and a
// partition it cannot consume (a topic name longer than it takes), which must not end the
// process either.
TEST_F(KafkaMockTest, RefusedConnectionsFailConnectWithTheirError) {
  const std::string longName(600, 'a');
  const std::string invalid = "Local: Invalid argument or configuration";
  struct Case {
    std::string fields;
    std::string error;
  };
  const Case cases[] = {
      {R"("topics":["^["],"consumer_group":"g")", invalid},
      {R"("topics":[")" + longName + R"(:0"])",
       "failed to consume topic " + longName + " partition 0: " + invalid},
      {R"("topics":[")" + longName + R"(:0"],"consumer_group":"g")",
       "failed to consume topic " + longName + " partition 0: " + invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 40));
    auto p = Parse(kafkaInputSpec(),
                   R"({"addresses":[")" + mc_->BootstrapServers() + R"("],)" + c.fields + "}");
    Result<std::shared_ptr<svc::BatchInput>> in = newKafkaReaderFromParsed(p.first, p.second);
    ASSERT_TRUE(in.ok()) << in.error().message();
    for (int attempt = 0; attempt < 5; ++attempt) {
      Error err = RunSync((*in)->Connect(Context::Background()));
      EXPECT_EQ(err.message(), c.error) << "attempt " << attempt;
    }
    EXPECT_FALSE(RunSync((*in)->Close(Context::Background())));
  }
}

// A batch that its count does not fill is handed on when the batching period passes.
TEST_F(KafkaMockTest, BatchPeriodFlushesAPartialBatch) {
  ASSERT_FALSE(mc_->CreateTopic("bp", 1, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("bp", 3, [](int) { return 0; }))));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  std::shared_ptr<svc::BatchInput> in =
      Input(R"("topics":["bp:0"],"batching":{"count":100,"period":"200ms"})");
  ASSERT_TRUE(in);
  size_t got = 0;
  while (got < 3) {
    Result<svc::BatchReadResult> r = Read(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    got += r->batch.size();
    EXPECT_FALSE(RunSync(r->ack(Context::Background(), Error())));
  }
  EXPECT_EQ(got, 3u);
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
}

// A partition expression that names no valid partition fails the write before anything is
// sent, a value past 32 bits included (it would otherwise land on its low bits' partition).
TEST_F(KafkaMockTest, InvalidManualPartitionsSendNothing) {
  ASSERT_FALSE(mc_->CreateTopic("ip", 1, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  for (const char* partition : {"-1", "x", "4294967296"}) {
    SCOPED_TRACE(partition);
    svc::MessageBatch b = Batch("ip", 2, [](int) { return 0; });
    b[1].MetaSet("p", partition);
    EXPECT_TRUE(RunSync(out->WriteBatch(Context::Background(), std::move(b))));
  }
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  EXPECT_EQ(HighWater("ip", 0), 0);
}

// Lock-step with rejections reaching the input: the rejected record comes again after a
// back-off instead of its partition stopping, and nothing past it is committed before.
TEST_F(KafkaMockTest, LockStepRejectionIsConsumedAgain) {
  ASSERT_FALSE(mc_->CreateTopic("ls", 1, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("ls", 3, [](int) { return 0; }))));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  std::shared_ptr<svc::BatchInput> in =
      Input(R"("topics":["ls:0"],"consumer_group":"g","checkpoint_limit":1)");
  ASSERT_TRUE(in);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    Result<svc::BatchReadResult> r = Read(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->batch.size(), 1u);
    got.push_back(std::string(r->batch[0].AsBytes()));
    // The second record is rejected once.
    Error verdict = i == 1 ? Error("rejected") : Error();
    EXPECT_FALSE(RunSync(r->ack(Context::Background(), verdict)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m1", "m2"}));
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  EXPECT_EQ(Committed("g", "ls", 0), 3);
}

// Lock-step with a batching period: a batch flushed by the period and acknowledged is behind
// the partition's position, so a rejection after it consumes again only the rejected batch.
TEST_F(KafkaMockTest, LockStepRejectionAfterATimedFlushKeepsWhatWasAcknowledged) {
  ASSERT_FALSE(mc_->CreateTopic("lt", 1, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  auto produce = [&](const std::string& body) {
    svc::Message m(body);
    m.MetaSet("t", "lt");
    m.MetaSet("p", "0");
    ASSERT_FALSE(RunSync(out->WriteBatch(Context::Background(), svc::MessageBatch{m})));
  };
  auto bodies = [](const svc::BatchReadResult& r) {
    std::vector<std::string> b;
    for (const svc::Message& m : r.batch) b.push_back(std::string(m.AsBytes()));
    return b;
  };
  produce("a");
  std::shared_ptr<svc::BatchInput> in = Input(
      R"("topics":["lt:0"],"consumer_group":"g","checkpoint_limit":1,
         "batching":{"count":100,"period":"100ms"})");
  ASSERT_TRUE(in);
  Result<svc::BatchReadResult> first = Read(in);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(bodies(*first), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(RunSync(first->ack(Context::Background(), Error())));
  produce("b");
  Result<svc::BatchReadResult> second = Read(in);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(bodies(*second), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(RunSync(second->ack(Context::Background(), Error("rejected"))));
  Result<svc::BatchReadResult> again = Read(in);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(bodies(*again), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(RunSync(again->ack(Context::Background(), Error())));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  EXPECT_EQ(Committed("g", "lt", 0), 2);
}

// Acknowledgements out of order, in both modes: a partition's commit never passes a batch that
// is still pending, and reaches the newest one released meanwhile once the oldest goes. The
// record of the other partition, acknowledged after the out-of-order one, shows that a commit
// went through since.
TEST_F(KafkaMockTest, OutOfOrderAcknowledgementsCommitOnlyTheAcknowledgedPrefix) {
  struct Case {
    std::string group;
    std::string fields;
  };
  const Case cases[] = {
      {"g", R"("topics":["oo:0-1"],"consumer_group":"g","commit_period":"10ms")"},
      {"grp", R"("topics":["oo"],"consumer_group":"grp","commit_period":"10ms")"},
  };
  ASSERT_FALSE(mc_->CreateTopic("oo", 2, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(RunSync(
      out->WriteBatch(Context::Background(), Batch("oo", 4, [](int i) { return i < 3 ? 0 : 1; }))));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::shared_ptr<svc::BatchInput> in = Input(c.fields + R"(,"checkpoint_limit":10)");
    ASSERT_TRUE(in);
    std::map<std::pair<int64_t, int64_t>, svc::AckFunc> acks;  // (partition, offset) -> ack
    for (int i = 0; i < 4; ++i) {
      Result<svc::BatchReadResult> r = Read(in);
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->batch.size(), 1u);
      acks[{std::stoll(r->batch[0].MetaGet("kafka_partition").first),
            std::stoll(r->batch[0].MetaGet("kafka_offset").first)}] = r->ack;
    }
    ASSERT_EQ(acks.size(), 4u);
    auto ack = [&](int64_t partition, int64_t offset) {
      EXPECT_FALSE(RunSync(acks.at({partition, offset})(Context::Background(), Error())));
    };
    auto committedBecomes = [&](int32_t partition, int64_t want) {
      return vt::e2e::WaitUntil([&] { return Committed(c.group, "oo", partition) == want; },
                                std::chrono::seconds(30));
    };
    ack(0, 2);
    ack(1, 0);
    ASSERT_TRUE(committedBecomes(1, 1));
    EXPECT_EQ(Committed(c.group, "oo", 0), RD_KAFKA_OFFSET_INVALID);
    ack(0, 0);
    ASSERT_TRUE(
        vt::e2e::WaitUntil([&] { return Committed(c.group, "oo", 0) != RD_KAFKA_OFFSET_INVALID; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(Committed(c.group, "oo", 0), 1);
    ack(0, 1);
    EXPECT_TRUE(committedBecomes(0, 3)) << Committed(c.group, "oo", 0);
    EXPECT_FALSE(RunSync(in->Close(Context::Background())));
    EXPECT_EQ(Committed(c.group, "oo", 0), 3);
  }
}

// A consumer group member consumes every partition, and what it acknowledged is committed.
TEST_F(KafkaMockTest, GroupMemberCommitsAcknowledged) {
  ASSERT_FALSE(mc_->CreateTopic("gt", 2, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("gt", 6, [](int i) { return i % 2; }))));
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  std::shared_ptr<svc::BatchInput> in =
      Input(R"("topics":["gt"],"consumer_group":"grp","commit_period":"100ms",
               "batching":{"count":3,"period":"1s"})");
  ASSERT_TRUE(in);
  std::multiset<std::string> got;
  std::vector<svc::AckFunc> acks;
  while (got.size() < 6) {
    Result<svc::BatchReadResult> r = Read(in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::set<std::string> parts;
    for (const svc::Message& m : r->batch) {
      got.insert(std::string(m.AsBytes()));
      parts.insert(m.MetaGet("kafka_partition").first);
    }
    EXPECT_EQ(parts.size(), 1u) << "a batch holds one partition";
    acks.push_back(r->ack);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
  for (svc::AckFunc& a : acks) EXPECT_FALSE(RunSync(a(Context::Background(), Error())));
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
  EXPECT_EQ(Committed("grp", "gt", 0), 3);
  EXPECT_EQ(Committed("grp", "gt", 1), 3);
}

// A batch still downstream when a rebalance ends its partition's consumer is acknowledged
// afterwards: the acknowledgement finds its checkpointer, and the member goes on consuming.
TEST_F(KafkaMockTest, AcknowledgementAfterARebalanceEndedItsPartition) {
  ASSERT_FALSE(mc_->CreateTopic("rb", 2, 1));
  std::shared_ptr<svc::BatchOutput> out = Output(kManual);
  ASSERT_TRUE(out);
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("rb", 2, [](int i) { return i; }))));
  std::shared_ptr<svc::BatchInput> in =
      Input(R"("topics":["rb"],"consumer_group":"rbg","commit_period":"100ms")");
  ASSERT_TRUE(in);
  Result<svc::BatchReadResult> held = Read(in);
  ASSERT_TRUE(held.ok()) << held.error().message();

  // A second member joins: the group revokes every partition of the first before it assigns
  // them again, so once the newcomer holds one the first member's consumers have ended.
  auto other = Client("rbg");
  ASSERT_TRUE(other);
  rdk::PartitionList topics(1);
  rd_kafka_topic_partition_list_add(topics.l, "rb", RD_KAFKA_PARTITION_UA);
  ASSERT_EQ(rd_kafka_subscribe(other.get(), topics.l), RD_KAFKA_RESP_ERR_NO_ERROR);
  auto assigned = [&] {
    if (rd_kafka_message_t* m = rd_kafka_consumer_poll(other.get(), 100)) {
      rd_kafka_message_destroy(m);
    }
    rd_kafka_topic_partition_list_t* mine = nullptr;
    if (rd_kafka_assignment(other.get(), &mine) != RD_KAFKA_RESP_ERR_NO_ERROR) return false;
    rdk::PartitionList owned(mine);
    return owned.l->cnt > 0;
  };
  ASSERT_TRUE(vt::e2e::WaitUntil(assigned, std::chrono::seconds(30)));

  EXPECT_FALSE(RunSync(held->ack(Context::Background(), Error())));
  // The first member still serves what it was given again.
  ASSERT_FALSE(
      RunSync(out->WriteBatch(Context::Background(), Batch("rb", 2, [](int i) { return i; }))));
  Result<svc::BatchReadResult> next = Read(in);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_FALSE(RunSync(next->ack(Context::Background(), Error())));
  rd_kafka_consumer_close(other.get());
  EXPECT_FALSE(RunSync(out->Close(Context::Background())));
  EXPECT_FALSE(RunSync(in->Close(Context::Background())));
}

}  // namespace
}  // namespace morva::impl::kafka
