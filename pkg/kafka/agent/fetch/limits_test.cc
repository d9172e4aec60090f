/*
 * Pins down the limit, timing, topic, estimate and partition-answer rules with fixed inputs and
 * exact results. The tests call the functions directly and need no server, running clock or stored
 * data. Loops put the case name or input into the failure text, so a broken row can be found. The
 * last test also sends answers through the encoder and back, because the struct alone doesn't show
 * which fields go on the wire.
 */
#include "pkg/kafka/agent/fetch/limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace vt::kafka::agent::fetch {
namespace {

using std::chrono::milliseconds;

// Builds one topic, "t", whose partitions are numbered by their place in part_max; the expected
// text "topic(t):partition(1)" depends on both.
kafkaproto::FetchRequest Request(int32_t max, int32_t min, std::vector<int32_t> part_max) {
  kafkaproto::FetchRequest r;
  r.MaxBytes = max;
  r.MinBytes = min;
  auto& t = r.Topics.emplace_back();
  t.Topic = "t";
  for (size_t i = 0; i < part_max.size(); ++i) {
    auto& p = t.Partitions.emplace_back();
    p.Partition = static_cast<int32_t>(i);
    p.PartitionMaxBytes = part_max[i];
  }
  return r;
}

TEST(FetchLimitsTest, ValidateAndCap) {
  struct Case {
    const char* name;
    int32_t max, min;
    std::vector<int32_t> parts;
    FetchLimits limits;
    std::string err;  // empty: accepted
    int32_t want_max, want_min;
  };
  // Rows that expect an error leave want_max and want_min at 0, and the loop doesn't compare them.
  // In "partition zero" the first partition is valid, so the error must name the second.
  std::vector<Case> cases = {
      {"old default capped", 2147483647, 0, {1000}, {}, "", 256'000'000, 0},
      {"override", 2147483647, 0, {1000}, {1000, 0}, "", 1000, 0},
      {"min above cap lowered", 2147483647, 300'000'000, {1}, {}, "", 256'000'000, 256'000'000},
      {"min equals max", 20, 20, {1}, {}, "", 20, 20},
      {"min above max",
       10,
       20,
       {1},
       {},
       "error validating request maxBytes: minBytes cannot be greater than maxBytes",
       0,
       0},
      {"max zero", 0, 0, {1}, {}, "error validating request maxBytes: maxBytes must be > 0", 0, 0},
      {"min negative",
       10,
       -1,
       {1},
       {},
       "error validating request maxBytes: minBytes must be >= 0",
       0,
       0},
      {"partition zero",
       10,
       0,
       {5, 0},
       {},
       "error validating topic(t):partition(1) maxBytes: maxBytes must be > 0",
       0,
       0},
  };
  for (const Case& c : cases) {
    auto req = Request(c.max, c.min, c.parts);
    auto kerr = FetchValidateEnforceRequest(&req, c.limits);
    if (c.err.empty()) {
      ASSERT_FALSE(kerr) << c.name << ": " << kerr->Error();
      EXPECT_EQ(req.MaxBytes, c.want_max) << c.name;
      EXPECT_EQ(req.MinBytes, c.want_min) << c.name;
    } else {
      ASSERT_TRUE(kerr) << c.name;
      // Kafka's code 4 is INVALID_FETCH_SIZE, the same for request and partition limits; the
      // sub-error tells which one failed.
      EXPECT_EQ(kerr->Code(), 4) << c.name;
      EXPECT_EQ(kerr->SubError(), c.err) << c.name;
    }
  }
  // The table compares only the request limits, so the in-place cap of a partition limit is
  // checked here.
  auto req = Request(100, 0, {300'000'000});
  ASSERT_FALSE(FetchValidateEnforceRequest(&req, {}));
  EXPECT_EQ(req.Topics[0].Partitions[0].PartitionMaxBytes, 256'000'000);
}

TEST(FetchLimitsTest, DeadlineAndBackoff) {
  // Values close to the bounds: 4,999 is raised to 5,000, 29,999 passes through and 30,001 is
  // lowered. A negative wait is treated like a short one.
  EXPECT_EQ(FetchDeadline(0), milliseconds(5000));
  EXPECT_EQ(FetchDeadline(4999), milliseconds(5000));
  EXPECT_EQ(FetchDeadline(29999), milliseconds(29999));
  EXPECT_EQ(FetchDeadline(30001), milliseconds(30000));
  EXPECT_EQ(FetchDeadline(-7), milliseconds(5000));
  // The wait is the client's, short of the last 2 s of the read deadline.
  struct Wait {
    int32_t max_wait_ms;
    int64_t want_ms;
  };
  // Up to 3,000 ms the client's wait is kept, because the deadline is at least 5,000 ms. 10,000
  // leaves 8,000, and from 30,000 on the result stays at 28,000.
  for (const Wait& w :
       {Wait{0, 0}, Wait{-7, 0}, Wait{100, 100}, Wait{500, 500}, Wait{2000, 2000}, Wait{3000, 3000},
        Wait{4000, 3000}, Wait{10000, 8000}, Wait{30000, 28000}, Wait{90000, 28000}}) {
    EXPECT_EQ(FetchMaxWait(w.max_wait_ms), milliseconds(w.want_ms)) << w.max_wait_ms;
  }
  EXPECT_EQ(FetchRetryBackoff(2, 0), milliseconds(100));
  EXPECT_EQ(FetchRetryBackoff(2, 24), milliseconds(124));
  EXPECT_EQ(FetchRetryBackoff(3, 24), milliseconds(248));
  EXPECT_EQ(FetchRetryBackoff(5, 24), milliseconds(992));
  // Without the limit this would be 100 × 32 × 0.5 ms = 1,600 ms. Attempt 60 would overflow the
  // product if the shift weren't held at 20.
  EXPECT_EQ(FetchRetryBackoff(6, 0), milliseconds(1000));
  EXPECT_EQ(FetchRetryBackoff(60, 0), milliseconds(1000));
}

TEST(FetchLimitsTest, ParseTopic) {
  kafkaproto::FetchRequest::FetchTopic named;
  named.Topic = "orders";
  auto p = ParseTopic(named);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "orders");
  EXPECT_EQ(p->id, 0);

  kafkaproto::FetchRequest::FetchTopic by_id;
  // Only the two digits are copied, without a terminator: the parse depends on the bytes after
  // them already being zero in a new FetchTopic.
  std::memcpy(by_id.TopicId.data(), "42", 2);
  p = ParseTopic(by_id);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "");
  EXPECT_EQ(p->id, 42);

  kafkaproto::FetchRequest::FetchTopic zero;
  p = ParseTopic(zero);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message().rfind("unabled to parse TopicID", 0), 0u);
}

TEST(FetchLimitsTest, EstimatesAndConcurrency) {
  streampb::GetRecordsResponse resp;
  auto* a = resp.add_pointers();
  a->set_offset(100);
  a->set_count(10);
  a->set_uncompressed_size_hint(1000);
  auto* b = resp.add_pointers();
  b->set_offset(110);
  b->set_count(10);
  b->set_uncompressed_size_hint(50000);
  // The first pointer has 5 records left at 100 bytes, raised to 128: 640. The second counts 15,
  // from 105 to 120, at 5,000 each: 75,000. The sum of 75,640 passes the first limit and is cut to
  // 1,000 by the second.
  EXPECT_EQ(EstimatePartitionBytes(resp, 105, 1'000'000), 5 * 128 + 15 * 5000);
  EXPECT_EQ(EstimatePartitionBytes(resp, 105, 1000), 1000);

  EXPECT_EQ(DeterminePrefetchConcurrency({1 << 20}, 52'428'800, 16).first, 12);
  EXPECT_EQ(DeterminePrefetchConcurrency({1 << 20}, 1000, 16).first, 1);
  EXPECT_EQ(DeterminePrefetchConcurrency({}, 1000, 16).first, 1);
  // A quarter of the limit over the median allows 25 reads, which max_concurrency cuts to 16.
  EXPECT_EQ(
      DeterminePrefetchConcurrency(std::vector<int64_t>(20, 1'000'000), 100'000'000, 16).first, 16);
  // A zero median can't be divided by, so full concurrency is used.
  EXPECT_EQ(DeterminePrefetchConcurrency({0}, 1000, 16).first, 16);
}

TEST(FetchLimitsTest, WatermarksFromShardInfo) {
  struct Case {
    const char* name;
    uint64_t first, last;
    bool empty, never_written;
    int64_t log_start, high;
  };
  // The three rows with both offsets 0 differ only in their flags: nothing written gives 0 and 0,
  // written and then emptied gives 1 and 1, a single record gives 0 and 1.
  const Case cases[] = {
      {"non_empty", 5, 9, false, false, 5, 10},
      {"never_written", 0, 0, true, true, 0, 0},
      {"emptied_by_retention", 3, 9, true, false, 10, 10},
      {"empty_last_zero_written", 0, 0, true, false, 1, 1},
      {"single_record", 0, 0, false, false, 0, 1},
  };
  for (const Case& c : cases) {
    streampb::ShardOffsetInfo info;
    info.set_first_offset(c.first);
    info.set_last_offset(c.last);
    info.set_is_empty(c.empty);
    info.set_last_offset_never_written(c.never_written);
    Watermarks w = WatermarksOf(info);
    EXPECT_EQ(w.logStart, c.log_start) << c.name;
    EXPECT_EQ(w.high, c.high) << c.name;
  }
}

TEST(FetchLimitsTest, EmptyPartitionAnswers) {
  kafkaproto::FetchRequest::FetchPartition p;
  p.Partition = 3;
  struct Case {
    const char* name;
    uint64_t first, last;
    bool empty, never_written;
    int64_t fetch;
    int16_t code;
    int64_t high, log_start;
  };
  // The never-written rows have log start 7 and high watermark 0, so offset 0 is answered normally
  // while offset 1 gets Kafka's code 1, OFFSET_OUT_OF_RANGE, with blank offsets.
  std::vector<Case> cases = {
      {"never written, at 0", 7, 0, true, true, 0, 0, 0, 7},
      {"never written, at 1", 7, 0, true, true, 1, 1, -1, -1},
      {"all removed", 0, 41, true, false, 42, 0, 42, 42},
      {"at high watermark", 10, 19, false, false, 20, 0, 20, 10},
      {"beyond", 10, 19, false, false, 21, 1, -1, -1},
  };
  for (const Case& c : cases) {
    streampb::ShardOffsetInfo info;
    info.set_first_offset(c.first);
    info.set_last_offset(c.last);
    info.set_is_empty(c.empty);
    info.set_last_offset_never_written(c.never_written);
    p.FetchOffset = c.fetch;
    auto d = BuildEmptyFetchPartitionResponse(p, &info, 9);
    EXPECT_EQ(d.PartitionIndex, 3) << c.name;
    EXPECT_EQ(d.ErrorCode, c.code) << c.name;
    EXPECT_EQ(d.HighWatermark, c.high) << c.name;
    EXPECT_EQ(d.LogStartOffset, c.log_start) << c.name;
    // No error here names a leader: the field stays at its default.
    EXPECT_EQ(d.CurrentLeader.LeaderId, -1) << c.name;
    EXPECT_EQ(d.CurrentLeader.LeaderEpoch, -1) << c.name;
    EXPECT_TRUE(d.Records.has_value() && d.Records->empty()) << c.name;
  }
  // Without offset information the fetch offset left in p by the last row doesn't matter; code 56
  // is KAFKA_STORAGE_ERROR.
  auto d = BuildEmptyFetchPartitionResponse(p, nullptr, 9);
  EXPECT_EQ(d.ErrorCode, 56);
  EXPECT_EQ(d.CurrentLeader.LeaderId, -1);
}

// A partition answer goes on the wire at the newest version: the current leader is sent only with
// the errors that send a client to another leader, and then names this agent.
TEST(FetchLimitsTest, CurrentLeaderOnlyWithLeaderErrors) {
  struct Case {
    const char* name;
    types::KafkaError err;
    int32_t leader, epoch;
  };
  const std::vector<Case> cases = {
      {"not leader or follower", types::KafkaError(6, "not leader"), 9, 0},
      {"fenced leader epoch", types::KafkaError(74, "fenced"), 9, 0},
      {"offset out of range", types::ErrOffsetOutOfRange, -1, -1},
      {"storage error", types::ErrKafkaStorageError, -1, -1},
  };
  kafkaproto::FetchRequest::FetchPartition p;
  p.Partition = 2;
  for (const Case& c : cases) {
    kafkaproto::FetchResponse r;
    // The version decides the layout of the bytes, so the reader below is set to the same one.
    r.SetVersion(r.MaxVersion());
    r.Responses.emplace_back().Partitions.push_back(
        BuildPartitionResponseWithPartialError(p, c.err, 9));
    std::string wire;
    ASSERT_FALSE(r.AppendTo(wire)) << c.name;
    kafkaproto::FetchResponse back;
    back.SetVersion(r.MaxVersion());
    ASSERT_FALSE(back.ReadFrom(wire)) << c.name;
    const auto& d = back.Responses.at(0).Partitions.at(0);
    EXPECT_EQ(d.ErrorCode, c.err.Code()) << c.name;
    EXPECT_EQ(d.CurrentLeader.LeaderId, c.leader) << c.name;
    EXPECT_EQ(d.CurrentLeader.LeaderEpoch, c.epoch) << c.name;
    // Re-encoding what was read gives the same bytes: no tag was sent with its default value.
    std::string again;
    ASSERT_FALSE(back.AppendTo(again)) << c.name;
    EXPECT_EQ(again, wire) << c.name;
  }
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
