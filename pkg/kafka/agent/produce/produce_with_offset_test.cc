/*
 * Drives ProduceHandler::ProduceWithOffset against fakes and checks both what reaches the batcher
 * and what comes back to the caller. The handler shares the fakes with the fixture, so a test
 * scripts them through hooks such as outcome, mangle and on_delete, calls Run, then reads the
 * recorded submissions and dropped cache tokens. Two kinds of failure are kept apart: a request
 * refused before anything is submitted, and an outcome that arrives after submission.
 */
#include <gtest/gtest.h>

#include "pkg/core/executor.h"
#include "pkg/kafka/agent/produce/fakes.h"
#include "pkg/kafka/agent/produce/produce.h"

namespace vt::kafka::agent::produce {
namespace {

class ProduceWithOffsetTest : public ::testing::Test {
 protected:
  // "mirror" is stream 21 with partitions 0 and 1, "compacted" is stream 22 with partition 0
  // alone; these counts decide which partitions named below do not exist.
  void SetUp() override {
    topics->Add("mirror", 21, 2);
    topics->Add("compacted", 22, 1, streampb::CREATE_TIME, [](streampb::StreamConfiguration& c) {
      streampb::ConfigurationValue v;
      v.set_value_type(streampb::ConfigurationValue::STRING);
      v.set_string_value("compact");
      (*c.mutable_configuration())[4] = v;
    });
    ProduceHandler::Deps d;
    d.Batcher = batcher;
    d.Topics = topics;
    d.Clock = &clock;
    handler = std::make_unique<ProduceHandler>(d, ProduceConfig{});
  }

  // Key and value lengths feed the byte counter checked below: a default record counts 1 + 5
  // bytes, one with a null key counts 5, and the header adds nothing.
  static RecordWithOffset Rec(int64_t offset, std::optional<std::string> key = "k",
                              uint8_t attrs = 0) {
    RecordWithOffset r;
    r.Zir.Key = std::move(key);
    r.Zir.Value = "value";
    r.Zir.Headers.push_back({"h", std::string("1")});
    r.Zir.Timestamp = core::WallTime(std::chrono::milliseconds(1'650'000'000'123));
    r.Zir.Attrs = attrs;
    r.ExpectedRecordOffset = offset;
    return r;
  }

  static ProduceWithOffsetTopicPartitionRequest Part(int32_t p, int64_t fetch_offset,
                                                     std::vector<RecordWithOffset> recs) {
    ProduceWithOffsetTopicPartitionRequest out;
    out.Partition = p;
    out.FetchOffset = fetch_offset;
    out.Records = std::move(recs);
    return out;
  }

  core::Result<ProduceWithOffsetResponse> Run(ProduceWithOffsetRequest req) {
    return core::RunSync(handler->ProduceWithOffset(core::Context::Background(), scope, req));
  }

  // The handler is given a plain pointer to the clock, so the clock is declared first: members are
  // destroyed in reverse order and it outlives the handler.
  core::FakeClock clock;
  std::shared_ptr<fakes::Batcher> batcher = std::make_shared<fakes::Batcher>();
  std::shared_ptr<fakes::Topics> topics = std::make_shared<fakes::Topics>();
  std::shared_ptr<fakes::Metrics> metrics = fakes::Metrics::New();
  instrumentation::Scope scope{logging::Logger(), metrics, fakes::CheapMetrics::New()};
  std::unique_ptr<ProduceHandler> handler;
};

TEST_F(ProduceWithOffsetTest, RecordsKeepTheirOffsetsAndTimestamps) {
  // Shard 1 fails and shard 0 succeeds within one submission; the call itself still succeeds and
  // each partition reports its own outcome.
  batcher->outcome = [](const stream::segment::Record& r, size_t) {
    return r.ShardID == 1 ? streampb::OUTCOME_UNEXPECTED_FETCH_OFFSET : streampb::OUTCOME_SUCCESS;
  };
  ProduceWithOffsetRequest req;
  req.Topics.push_back({"mirror", {}});
  // The gap between 500 and 502 is accepted, since offsets need only increase within a partition.
  // The attribute bits decide the timestamp type: 0 gives CREATE_TIME, 0x80 gives -1 and 0x08
  // gives LOG_APPEND_TIME.
  req.Topics[0].Partitions.push_back(Part(0, 500, {Rec(500), Rec(502, std::nullopt, 0x80)}));
  req.Topics[0].Partitions.push_back(Part(1, 40, {Rec(40, "x", 0x08)}));
  auto r = Run(req);
  ASSERT_TRUE(r.ok()) << r.error().message();

  ASSERT_EQ(batcher->submissions.size(), 1u);
  const auto& recs = batcher->submissions[0].Records;
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].ExpectedRecordOffset, 500);
  EXPECT_EQ(recs[0].ExpectedBatchOffset, 500);
  EXPECT_EQ(recs[0].Timestamp, core::WallTime(std::chrono::milliseconds(1'650'000'000'123)));
  EXPECT_EQ(recs[0].TimestampType, segmentpb::CREATE_TIME);
  EXPECT_EQ(recs[0].ProducerID, -1);
  EXPECT_EQ(recs[0].StreamID, 21u);
  ASSERT_EQ(recs[0].Headers.size(), 1u);  // no header is added
  EXPECT_EQ(static_cast<int>(recs[1].TimestampType), -1);
  EXPECT_EQ(recs[1].Key, std::nullopt);
  EXPECT_EQ(recs[2].TimestampType, segmentpb::LOG_APPEND_TIME);
  // The cache token of the topic description travels with the submission, keyed by stream ID.
  EXPECT_EQ(batcher->submissions[0].MetadataCacheTokens.at(21), 210);

  // Partition 0 answers with offset 100, not the 500 its first record expected, and the failed
  // partition answers 0. The counter receives 6 bytes for the first record and 5 for the keyless
  // one, 11 in total; the 6 bytes of partition 1 are left out.
  const auto& ps = r.value().Topics[0].Partitions;
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Outcome, streampb::OUTCOME_SUCCESS);
  EXPECT_EQ(ps[0].Offset, 100u);
  EXPECT_EQ(ps[1].Partition, 1);
  EXPECT_EQ(ps[1].Outcome, streampb::OUTCOME_UNEXPECTED_FETCH_OFFSET);
  EXPECT_EQ(ps[1].Offset, 0u);
  // Key and value bytes of the successful partition only.
  EXPECT_EQ(metrics->Get("c|agent_kafka_produce_with_offset_uncompressed_bytes_counter|"),
            1 + 5 + 5);
}

// No topics, or a topic without partitions, is a success with an empty response. A partition
// without records is different: the next test has it refused.
TEST_F(ProduceWithOffsetTest, NothingToSubmit) {
  ProduceWithOffsetRequest req;
  auto r = Run(req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().Topics.empty());
  req.Topics.push_back({"mirror", {}});
  r = Run(req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().Topics.empty());
  EXPECT_TRUE(batcher->submissions.empty());
}

TEST_F(ProduceWithOffsetTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string topic;
    std::vector<ProduceWithOffsetTopicPartitionRequest> parts;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"empty partition",
                   "mirror",
                   {Part(0, 1, {Rec(1)}), Part(1, 1, {})},
                   "[invariant violation] empty partitions not supported"});
  cases.push_back({"same offset twice",
                   "mirror",
                   {Part(0, 1, {Rec(1), Rec(1)})},
                   "invalid expected record offset for records"});
  cases.push_back({"decreasing offsets",
                   "mirror",
                   {Part(0, 1, {Rec(5), Rec(3)})},
                   "invalid expected record offset for records"});
  cases.push_back({"negative offset",
                   "mirror",
                   {Part(0, 1, {Rec(-1)})},
                   "invalid offsets for produce with offset"});
  // Partition -1 gets a message of its own, while -3 further down is reported with its topic and
  // number.
  cases.push_back(
      {"partition -1", "mirror", {Part(-1, 1, {Rec(1)})}, "record contains invalid partition"});
  cases.push_back({"partition twice",
                   "mirror",
                   {Part(0, 1, {Rec(1)}), Part(0, 1, {Rec(2)})},
                   "topic:mirror partition:0 appears more than once in the request"});
  cases.push_back({"null key on compacted topic",
                   "compacted",
                   {Part(0, 1, {Rec(1, std::nullopt)})},
                   "Compacted topic cannot accept message without key in topic partition "
                   "compacted-0"});
  cases.push_back({"missing topic", "gone", {Part(0, 1, {Rec(1)})}, "topic:gone does not exist"});
  // Submitted, a partition the topic lacks would fail the whole file, other requests' records
  // included.
  cases.push_back({"partition the topic lacks",
                   "mirror",
                   {Part(0, 1, {Rec(1)}), Part(2, 1, {Rec(1)})},
                   "topic:mirror partition:2 does not exist"});
  cases.push_back(
      {"negative partition", "mirror", {Part(-3, 1, {Rec(1)})}, "topic:mirror partition:-3"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProduceWithOffsetRequest req;
    req.Topics.push_back({c.topic, c.parts});
    auto r = Run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
  // Submissions add up over the loop, so one check covers the whole table; it has to come before
  // the grown request below, which does submit.
  EXPECT_TRUE(batcher->submissions.empty());

  // The compaction refusal carries the Kafka error.
  ProduceWithOffsetRequest req;
  req.Topics.push_back({"compacted", {Part(0, 1, {Rec(1, std::nullopt)})}});
  auto r = Run(req);
  ASSERT_FALSE(r.ok());
  auto ke = types::FindKafkaError(r.error());
  ASSERT_TRUE(ke.has_value());
  EXPECT_EQ(ke->Code(), 42);

  // A description cached before the partition was added is reloaded once.
  topics->deleted.clear();
  // Dropping the cached token runs this hook, which adds a third partition, so that partition 2 is
  // found after the reload. The check below compares the complete list of dropped tokens, hence
  // the clear above: a single 210 means one reload.
  topics->on_delete = [this] { topics->Add("mirror", 21, 3); };
  ProduceWithOffsetRequest grown;
  grown.Topics.push_back({"mirror", {Part(2, 1, {Rec(1)})}});
  r = Run(grown);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(topics->deleted, std::vector<cache::Token>{210});
  ASSERT_EQ(batcher->submissions.size(), 1u);
  EXPECT_EQ(batcher->submissions[0].Records[0].ShardID, 2u);
}

// These three outcomes fail the whole call, unlike OUTCOME_UNEXPECTED_FETCH_OFFSET and
// OUTCOME_STREAM_DELETED, which leave it successful.
TEST_F(ProduceWithOffsetTest, OutcomesOutsideTheReplicationSetFail) {
  for (int32_t bad : {streampb::OUTCOME_DUPLICATE, streampb::OUTCOME_PRODUCER_FENCED,
                      streampb::OUTCOME_UNKNOWN}) {
    batcher->outcome = [bad](const stream::segment::Record&, size_t) { return bad; };
    ProduceWithOffsetRequest req;
    req.Topics.push_back({"mirror", {Part(0, 1, {Rec(1)})}});
    auto r = Run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("invalid batch outcome for produce with offset: OUTCOME_"),
              std::string::npos)
        << r.error().message();
  }
  batcher->outcome = [](const stream::segment::Record&, size_t) {
    return streampb::OUTCOME_STREAM_DELETED;
  };
  ProduceWithOffsetRequest req;
  req.Topics.push_back({"mirror", {Part(0, 1, {Rec(1)})}});
  auto r = Run(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().Topics[0].Partitions[0].Offset, 0u);
  // The list was not cleared after the loop, so a single 210 also shows that the three failing
  // outcomes dropped no token.
  EXPECT_EQ(topics->deleted, std::vector<cache::Token>{210});

  batcher->outcome = nullptr;
  // With one record submitted, removing an outcome leaves none to match it; the call then fails
  // with Kafka error code 8.
  batcher->mangle = [](SubmitResult& s) { s.Outcomes.pop_back(); };
  r = Run(req);
  ASSERT_FALSE(r.ok());
  auto ke = types::FindKafkaError(r.error());
  ASSERT_TRUE(ke.has_value());
  EXPECT_EQ(ke->Code(), 8);
}

}  // namespace
}  // namespace vt::kafka::agent::produce
