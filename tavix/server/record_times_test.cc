// ListOffsets by time against segment files in a file:// bucket: the earliest offset whose record
// time is at or after the time asked, with that record's time.

#include <gtest/gtest.h>

#include <fstream>

#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "pkg/blob/store.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/logging/logger.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "tavix/server/bucket_record_times.h"
#include "tavix/server/test_fixture.h"

namespace tavix::server {
namespace {

namespace seg = vt::stream::segment;

class RecordTimesTest : public testing::ControlPlaneTest {
 protected:
  void SetUp() override {
    ControlPlaneTest::SetUp();
    bucket_ = "file://" + (dir_ / "bucket").string();
    Options opts;
    // Each batch read is counted and takes read_time_ on the fake clock.
    opts.batch_times =
        [this, read = NewBucketBatchTimesReader(vt::blob::NewStore(vt::instrumentation::Scope(
                   vt::logging::NewNoopLogger(),
                   std::make_shared<vt::instrumentation::NoopMetrics>(), nullptr)))](
            const std::string& vci, const store::BatchPlace& b) {
          ++reads_;
          clock_.Advance(read_time_);
          return read(vci, b);
        };
    cp_ = std::make_unique<ControlPlane>(*store_, clock_, opts);
    ASSERT_FALSE(cp_->OpenServices((dir_ / "t.db").string()));
  }

  // Writes one segment file to the bucket, one batch per shard given, and commits it.
  void WriteAndCommit(uint64_t file_id, uint32_t stream,
                      const std::vector<std::pair<uint32_t, std::vector<int64_t>>>& shards) {
    seg::Builder b;
    b.Reset(seg::BuilderConfig{segmentpb::COMPRESSION_TYPE_LZ4, 1 << 20, 1000});
    for (const auto& [shard, times] : shards) {
      std::vector<seg::Record> batch;
      for (int64_t ms : times) {
        seg::Record r;
        r.StreamID = stream;
        r.ShardID = shard;
        r.Value = "v" + std::to_string(ms);
        r.Timestamp = vt::core::WallTime(std::chrono::milliseconds(ms));
        batch.push_back(std::move(r));
      }
      ASSERT_TRUE(b.AddBatch(batch).ok());
    }
    std::string file;
    vt::stream::streamtypes::StringWriteStream out(&file);
    seg::WriteResult wr;
    ASSERT_FALSE(b.WriteTo(vt::core::Context(), &out, &wr));
    const auto path = dir_ / "bucket" / vt::stream::segmentpath::Path(vci_, file_id, bucket_);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << file;

    streampb::PutFileBatchRequest batch;
    auto* r = batch.add_requests();
    r->set_timestamp_nanos(1);
    r->set_bucket_url(bucket_);
    auto* md = r->mutable_file_metadata();
    md->set_file_id(file_id);
    md->set_index_offset(wr.FooterWriteResult.Offset);
    md->set_index_length(wr.FooterWriteResult.Length);
    for (size_t i = 0; i < wr.FileMetadata.StreamIDs.size(); ++i) {
      md->add_stream_ids(wr.FileMetadata.StreamIDs[i]);
      md->add_shard_ids(wr.FileMetadata.ShardIDs[i]);
      md->add_counts(wr.FileMetadata.Counts[i]);
      md->add_uncompressed_size_hints(wr.FileMetadata.UncompressedSizeHints[i]);
      md->add_kafka_producer_ids(wr.FileMetadata.ProducerIds[i]);
      md->add_kafka_producer_epochs(wr.FileMetadata.ProducerEpochs[i]);
      md->add_kafka_first_sequences(wr.FileMetadata.FirstSequences[i]);
      md->add_positions(wr.FileMetadata.Positions[i]);
    }
    auto resp =
        Call(streampb::PUT_FILE_BATCH_REQUEST, &streampb::Request::mutable_put_file_batch, batch);
    ASSERT_FALSE(resp.has_error()) << resp.error().message();
  }

  // (offset, timestamp) per (shard, time) asked, with the partition's error code.
  struct Answer {
    int16_t error = 0;
    int64_t offset = 0, timestamp = 0;
    bool operator==(const Answer&) const = default;
  };
  std::vector<Answer> ListByTime(const std::string& topic,
                                 const std::vector<std::pair<int32_t, int64_t>>& asks,
                                 std::optional<vt::core::TimePoint> deadline = std::nullopt) {
    kafkaproto::ListOffsetsRequest req;
    req.SetVersion(7);
    kafkaproto::ListOffsetsRequest::ListOffsetsTopic t;
    t.Name = topic;
    for (auto [partition, ts] : asks) {
      kafkaproto::ListOffsetsRequest::ListOffsetsPartition p;
      p.PartitionIndex = partition;
      p.Timestamp = ts;
      t.Partitions.push_back(p);
    }
    req.Topics.push_back(t);
    std::string body(1, '\0');  // the request header's empty tagged fields
    EXPECT_FALSE(req.AppendTo(body));
    streampb::KafkaRequest kr;
    kr.mutable_agent()->set_id("agent-a");
    kr.set_key(kafkaproto::ListOffsetsRequest::kKey);
    kr.set_version(7);
    kr.set_encoded_request(body);
    streampb::Request env_req;
    env_req.set_request_type(streampb::KAFKA_REQUEST);
    *env_req.mutable_kafka() = kr;
    auto env = cp_->HandleStream(vci_, env_req, deadline);
    EXPECT_FALSE(env.has_error()) << env.error().message();
    kafkaproto::ListOffsetsResponse resp;
    resp.SetVersion(7);
    EXPECT_FALSE(resp.ReadFrom(env.kafka().encoded_response()));
    std::vector<Answer> out;
    for (const auto& tr : resp.Topics) {
      for (const auto& pr : tr.Partitions) out.push_back({pr.ErrorCode, pr.Offset, pr.Timestamp});
    }
    return out;
  }

  std::string bucket_;
  int reads_ = 0;
  vt::core::Duration read_time_{};
};

TEST_F(RecordTimesTest, EarliestRecordAtOrAfterTheTime) {
  const uint32_t s = CreateStream("times", 3);
  // Shard 0: one batch of two records, far apart. Shard 1: three batches in three files (the
  // first shares its file with shard 0's batch), times out of order within and across batches.
  WriteAndCommit(1, s, {{0, {1234, 999'999'999'999}}, {1, {100, 300, 200}}});
  WriteAndCommit(2, s, {{1, {250, 400}}});
  WriteAndCommit(3, s, {{1, {50, 500}}});

  struct Case {
    int32_t partition;
    int64_t time;
    Answer want;
  };
  const std::vector<Case> cases = {
      // one batch
      {0, 0, {0, 0, 1234}},
      {0, 1234, {0, 0, 1234}},
      {0, 1235, {0, 1, 999'999'999'999}},
      {0, 999'999'999'999, {0, 1, 999'999'999'999}},
      {0, 1'000'000'000'000, {0, -1, -1}},  // beyond the last record
      // several batches
      {1, 100, {0, 0, 100}},
      {1, 201, {0, 1, 300}},  // the earliest offset, not the closest time
      {1, 301, {0, 4, 400}},
      {1, 401, {0, 6, 500}},
      {1, 500, {0, 6, 500}},
      {1, 501, {0, -1, -1}},
      // a shard without records
      {2, 0, {0, -1, -1}},
  };
  std::vector<std::pair<int32_t, int64_t>> asks;
  for (const auto& c : cases) asks.emplace_back(c.partition, c.time);
  // Twice: the second answers come from the batch times noted by the first.
  for (int round = 0; round < 2; ++round) {
    auto got = ListByTime("times", asks);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i], cases[i].want)
          << "round " << round << ": partition " << cases[i].partition << " at " << cases[i].time
          << " gave offset " << got[i].offset << " time " << got[i].timestamp << " error "
          << got[i].error;
    }
  }
}

// The largest time (-3) names the first record that holds it, with that record's time: not the
// last offset, nor the time of its commit.
TEST_F(RecordTimesTest, TheLargestTimeIsTheFirstRecordThatHoldsIt) {
  const uint32_t s = CreateStream("peaks", 3);
  WriteAndCommit(1, s, {{0, {100, 700, 300}}, {1, {50}}});
  WriteAndCommit(2, s, {{0, {700, 200}}, {1, {40}}});
  struct Case {
    int32_t partition;
    Answer want;
  };
  const std::vector<Case> cases = {
      {0, {0, 1, 700}},  // the earlier of two records at the largest time
      {1, {0, 0, 50}},   // in the first batch, before a later one of smaller times
      {2, {0, -1, -1}},  // no records
  };
  std::vector<std::pair<int32_t, int64_t>> asks;
  for (const auto& c : cases) asks.emplace_back(c.partition, -3);
  for (int round = 0; round < 2; ++round) {
    auto got = ListByTime("peaks", asks);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i], cases[i].want)
          << "round " << round << ": partition " << cases[i].partition << " gave offset "
          << got[i].offset << " time " << got[i].timestamp << " error " << got[i].error;
    }
  }
}

TEST_F(RecordTimesTest, AnUnreadableBatchFailsOnlyItsPartition) {
  const uint32_t s = CreateStream("gone", 2);
  WriteAndCommit(1, s, {{0, {10, 20}}, {1, {30}}});
  std::filesystem::remove_all(dir_ / "bucket");
  WriteAndCommit(2, s, {{1, {40}}});
  // Shard 0's only batch is gone; shard 1 must read its first batch (also gone) before it can
  // answer; a time past every record of a readable shard still needs the earlier batches.
  auto got = ListByTime("gone", {{0, 15}, {1, 35}, {0, -1}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].error, 56);  // KAFKA_STORAGE_ERROR
  EXPECT_EQ(got[1].error, 56);
  EXPECT_EQ(got[2], (Answer{0, 2, -1}));  // latest needs no file
}

// Learning the times of many batches costs a bucket read each: a lookup stops at the request's
// deadline, and the next request goes on from the batch times learned.
TEST_F(RecordTimesTest, ALookupEndsAtTheRequestsDeadline) {
  const uint32_t s = CreateStream("slow", 1);
  for (uint64_t i = 1; i <= 10; ++i) {
    WriteAndCommit(i, s, {{0, {static_cast<int64_t>(i) * 100}}});
  }
  read_time_ = std::chrono::seconds(1);
  const auto start = clock_.Now();
  auto got = ListByTime("slow", {{0, 950}, {0, -1}}, start + std::chrono::seconds(3));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].error, 7);  // REQUEST_TIMED_OUT
  EXPECT_EQ(got[1], (Answer{0, 10, -1}));
  EXPECT_EQ(reads_, 3);
  EXPECT_EQ(clock_.Now(), start + std::chrono::seconds(3));

  // Without a deadline the rest is read: the seven batches not known yet, then the answer's.
  reads_ = 0;
  got = ListByTime("slow", {{0, 950}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Answer{0, 9, 1000}));
  EXPECT_EQ(reads_, 8);
}

}  // namespace
}  // namespace tavix::server
