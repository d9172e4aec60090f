// The agent executable under the edge cases and the bad input of real clients: requests made by
// our own codec on raw loopback sockets (acks, per-partition errors, fetch limits and waits,
// corrupted batches, broken frames, bad group and SASL messages), and a librdkafka producer
// whose agent is killed with SIGKILL while it produces.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kafkaproto/generated/messages.h"
#include "kafkaproto/header.h"
#include "kafkaproto/record_batch.h"
#include "pkg/crc32c/crc32c.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/requests.h"

#ifdef VT_HAVE_RDKAFKA
#include <librdkafka/rdkafka.h>
#endif

namespace vt::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int16_t kNone = 0, kOffsetOutOfRange = 1, kCorruptMessage = 2,
                  kUnknownTopicOrPartition = 3, kInvalidFetchSize = 4, kMessageTooLarge = 10,
                  kInvalidTopic = 17, kInconsistentGroupProtocol = 23, kInvalidRequest = 42,
                  kKafkaStorageError = 56, kSaslAuthenticationFailed = 58,
                  kGroupMaxSizeReached = 81, kInvalidRecord = 87;

int64_t NowMillis() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A record batch (magic 2, no producer) holding the values as records without keys.
std::string Batch(const std::vector<std::string>& values, int16_t attributes = 0) {
  kafkaproto::RecordBatch b;
  b.attributes = attributes;
  b.base_timestamp = b.max_timestamp = NowMillis();
  b.last_offset_delta = static_cast<int32_t>(values.size()) - 1;
  std::vector<kafkaproto::Record> records;
  for (size_t i = 0; i < values.size(); ++i) {
    kafkaproto::Record r;
    r.offset_delta = static_cast<int32_t>(i);
    r.key = std::string_view("k");
    r.value = std::string_view(values[i]);
    records.push_back(r);
  }
  std::string out;
  EXPECT_FALSE(kafkaproto::AppendRecordBatch(out, b, records));
  return out;
}

void PutBE32(std::string& b, size_t at, uint32_t v) {
  b[at] = char(v >> 24), b[at + 1] = char(v >> 16), b[at + 2] = char(v >> 8), b[at + 3] = char(v);
}
// Recomputes the CRC-32C of a batch after a header field was changed.
void ResealCRC(std::string& b) { PutBE32(b, 17, crc32c::Value(std::string_view(b).substr(21))); }

struct PartitionData {
  std::string topic;
  int32_t partition = 0;
  std::string records;
};

kafkaproto::ProduceRequest ProduceOf(int16_t acks, const std::vector<PartitionData>& parts,
                                     int16_t version = 8) {
  kafkaproto::ProduceRequest req;
  req.SetVersion(version);
  req.Acks = acks;
  req.TimeoutMs = 10000;
  for (const auto& p : parts) {
    if (req.TopicData.empty() || req.TopicData.back().Name != p.topic) {
      req.TopicData.emplace_back().Name = p.topic;
    }
    auto& pd = req.TopicData.back().PartitionData.emplace_back();
    pd.Index = p.partition;
    pd.Records = kafkaproto::Bytes(p.records);
  }
  return req;
}

std::string_view View(const std::optional<kafkaproto::Bytes>& b) {
  return b ? b->view() : std::string_view();
}

// (offset, value) of every record in a fetched records field.
std::vector<std::pair<int64_t, std::string>> RecordsOf(std::string_view records) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto batches = kafkaproto::ParseRecordBatches(records, true);
  EXPECT_TRUE(batches.ok()) << batches.error().message();
  if (!batches.ok()) return out;
  for (const auto& b : *batches) {
    kafkaproto::RecordStorage storage;
    auto recs = kafkaproto::DecodeRecords(b, storage);
    EXPECT_TRUE(recs.ok()) << recs.error().message();
    if (!recs.ok()) continue;
    for (const auto& r : *recs) {
      out.emplace_back(b.base_offset + r.offset_delta, r.value ? std::string(*r.value) : "<null>");
    }
  }
  return out;
}

std::vector<int16_t> ProduceCodes(const kafkaproto::ProduceResponse& r) {
  std::vector<int16_t> out;
  for (const auto& t : r.Responses) {
    for (const auto& p : t.PartitionResponses) out.push_back(p.ErrorCode);
  }
  return out;
}

class EdgeCasesTest : public ::testing::Test {
 protected:
  void Start(const std::string& name, const AgentOptions& opts = {}) {
    cluster_ = std::make_unique<Cluster>("edge_" + name);
    ASSERT_FALSE(HasFailure());
    cluster_->StartAgent(0, opts);
  }
  int Port() const { return cluster_->KafkaPort(); }

  void CreateTopic(const std::string& name, int32_t partitions) {
    e2e::CreateTopic(Port(), name, partitions);
  }

  // The error code and the next offset of a partition, as the control plane reports them.
  std::pair<int16_t, int64_t> LatestOffset(const std::string& topic, int32_t partition) {
    KafkaConn c(Port());
    kafkaproto::ListOffsetsRequest req;
    req.SetVersion(4);
    req.ReplicaId = -1;
    auto& t = req.Topics.emplace_back();
    t.Name = topic;
    auto& p = t.Partitions.emplace_back();
    p.PartitionIndex = partition;
    p.Timestamp = -1;  // latest
    auto resp = c.Call<kafkaproto::ListOffsetsResponse>(req);
    if (!resp || resp->Topics.size() != 1 || resp->Topics[0].Partitions.size() != 1) {
      ADD_FAILURE() << "ListOffsets of " << topic;
      return {-1, -1};
    }
    return {resp->Topics[0].Partitions[0].ErrorCode, resp->Topics[0].Partitions[0].Offset};
  }
  int64_t HighWatermark(const std::string& topic, int32_t partition) {
    auto got = LatestOffset(topic, partition);
    EXPECT_EQ(got.first, 0) << topic;
    return got.second;
  }

  // Every record of a partition from `from` up to its high watermark.
  std::vector<std::pair<int64_t, std::string>> ReadAll(const std::string& topic, int32_t partition,
                                                       int64_t from = 0) {
    std::vector<std::pair<int64_t, std::string>> out;
    const int64_t end = HighWatermark(topic, partition);
    KafkaConn c(Port());
    for (int64_t next = from; next < end;) {
      auto resp = c.Call<kafkaproto::FetchResponse>(FetchOf({{topic, partition, next, 4 << 20}}));
      if (!resp || resp->Responses.size() != 1 || resp->Responses[0].Partitions.size() != 1) {
        ADD_FAILURE() << "fetch of " << topic << " at " << next;
        break;
      }
      const auto& p = resp->Responses[0].Partitions[0];
      EXPECT_EQ(p.ErrorCode, 0) << topic << " at " << next;
      auto got = RecordsOf(View(p.Records));
      if (p.ErrorCode != 0 || got.empty()) break;
      for (auto& r : got) {
        if (r.first >= next) out.push_back(std::move(r));
      }
      next = out.empty() ? next : out.back().first + 1;
    }
    return out;
  }

  void RunKillDuringProduce(bool idempotent);
  void RunKillsDuringProduce(int kills);

  std::unique_ptr<Cluster> cluster_;
};

TEST_F(EdgeCasesTest, ProduceAcksZeroOneAndAllAndAnInvalidAcks) {
  Start("acks");
  CreateTopic("acks", 1);
  KafkaConn c(Port());
  ASSERT_TRUE(c.ok());

  auto one = c.Call<kafkaproto::ProduceResponse>(ProduceOf(1, {{"acks", 0, Batch({"a1"})}}));
  ASSERT_TRUE(one);
  ASSERT_EQ(ProduceCodes(*one), std::vector<int16_t>{kNone});
  EXPECT_EQ(one->Responses[0].PartitionResponses[0].BaseOffset, 0);
  EXPECT_EQ(HighWatermark("acks", 0), 1);  // acknowledged once committed

  auto all = c.Call<kafkaproto::ProduceResponse>(ProduceOf(-1, {{"acks", 0, Batch({"b1", "b2"})}}));
  ASSERT_TRUE(all);
  ASSERT_EQ(ProduceCodes(*all), std::vector<int16_t>{kNone});
  EXPECT_EQ(all->Responses[0].PartitionResponses[0].BaseOffset, 1);
  EXPECT_NE(all->Responses[0].PartitionResponses[0].LogAppendTimeMs, 0);
  EXPECT_EQ(HighWatermark("acks", 0), 3);

  // Acks 0: nothing is written back; the next answer on the connection is the next request's.
  c.Send(ProduceOf(0, {{"acks", 0, Batch({"c1"})}}));
  kafkaproto::ApiVersionsRequest av;
  av.SetVersion(2);
  int32_t av_id = c.Send(av);
  auto versions = c.Receive<kafkaproto::ApiVersionsResponse>(av, av_id);
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->ErrorCode, 0);

  // Acks 2 is refused as an invalid request, the acks error named in the message.
  auto two = c.Call<kafkaproto::ProduceResponse>(ProduceOf(2, {{"acks", 0, Batch({"d1"})}}));
  ASSERT_TRUE(two);
  EXPECT_EQ(ProduceCodes(*two), std::vector<int16_t>{kInvalidRequest});
  EXPECT_NE(two->Responses[0].PartitionResponses[0].ErrorMessage.value_or("").find("21"),
            std::string::npos);

  // The acks-0 record is stored after the acknowledged ones, the refused one is not.
  int64_t hw = 0;
  for (int i = 0; i < 100 && (hw = HighWatermark("acks", 0)) < 4; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(hw, 4);
  std::vector<std::pair<int64_t, std::string>> want = {{0, "a1"}, {1, "b1"}, {2, "b2"}, {3, "c1"}};
  EXPECT_EQ(ReadAll("acks", 0), want);

  // An acks-0 request that fails cannot be answered, so the connection is closed instead.
  KafkaConn quiet(Port());
  quiet.Send(ProduceOf(0, {{"no-such-topic", 0, Batch({"x"})}}));
  EXPECT_TRUE(quiet.ClosedWithin(milliseconds(15000)));
  EXPECT_EQ(HighWatermark("acks", 0), 4);
}

TEST_F(EdgeCasesTest, BadProduceRequestsGetTheirErrorsAndStoreNothing) {
  Start("produce_errors");
  CreateTopic("good", 2);
  std::string bad_crc = Batch({"v1", "v2"});
  bad_crc[bad_crc.size() - 1] ^= 0x01;  // the CRC no longer matches the records
  std::string more_than_held = Batch({"v1", "v2"});
  PutBE32(more_than_held, 57, 5);  // claims 5 records, holds 2; the CRC is right
  ResealCRC(more_than_held);
  std::string cut = Batch({"v1", "v2"});
  cut.resize(cut.size() - 3);  // the length field announces more than the bytes hold
  std::string codec_six = Batch({"v1"});
  codec_six[22] = char((codec_six[22] & ~0x07) | 6);
  ResealCRC(codec_six);
  const std::string big(32'000'001, 'b');

  struct Case {
    std::string name;
    std::vector<PartitionData> parts;
    int16_t want;  // on every partition of the request
  };
  std::vector<Case> cases = {
      {"bad CRC", {{"good", 0, bad_crc}, {"good", 1, Batch({"ok"})}}, kCorruptMessage},
      {"more records claimed than held", {{"good", 0, more_than_held}}, kInvalidRecord},
      {"batch cut short", {{"good", 1, cut}}, kInvalidRecord},
      {"unknown codec", {{"good", 0, codec_six}}, kInvalidRecord},
      {"record over the size limit", {{"good", 0, Batch({big})}}, kMessageTooLarge},
      {"unknown topic",
       {{"good", 0, Batch({"ok"})}, {"missing-topic", 0, Batch({"ok"})}},
       kInvalidTopic},
      {"partition the topic lacks",
       {{"good", 0, Batch({"ok"})}, {"good", 2, Batch({"ok"})}},
       kUnknownTopicOrPartition},
      {"one partition named twice",
       {{"good", 1, Batch({"ok"})}, {"good", 1, Batch({"ok"})}},
       kInvalidRequest},
  };
  KafkaConn c(Port());
  ASSERT_TRUE(c.ok());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resp = c.Call<kafkaproto::ProduceResponse>(ProduceOf(1, tc.parts));
    ASSERT_TRUE(resp);
    EXPECT_EQ(ProduceCodes(*resp), std::vector<int16_t>(tc.parts.size(), tc.want));
    for (const auto& t : resp->Responses) {
      for (const auto& p : t.PartitionResponses) {
        EXPECT_EQ(p.BaseOffset, -1);
        EXPECT_FALSE(p.ErrorMessage.value_or("").empty());
      }
    }
  }
  // A refused request does not take the request behind it down: both go out at once.
  auto lacking = ProduceOf(1, {{"good", 0, Batch({"no"})}, {"good", 7, Batch({"no"})}});
  auto behind = ProduceOf(1, {{"good", 1, Batch({"w"})}});
  int32_t lacking_id = c.Send(lacking);
  int32_t behind_id = c.Send(behind);
  auto lacking_resp = c.Receive<kafkaproto::ProduceResponse>(lacking, lacking_id);
  auto behind_resp = c.Receive<kafkaproto::ProduceResponse>(behind, behind_id);
  ASSERT_TRUE(lacking_resp && behind_resp);
  EXPECT_EQ(ProduceCodes(*lacking_resp),
            (std::vector<int16_t>{kUnknownTopicOrPartition, kUnknownTopicOrPartition}));
  EXPECT_EQ(ProduceCodes(*behind_resp), std::vector<int16_t>{kNone});

  // None of it reached the bucket, the topic was not created, and the same connection still
  // produces.
  EXPECT_EQ(HighWatermark("good", 0), 0);
  EXPECT_EQ(HighWatermark("good", 1), 1);
  EXPECT_EQ(LatestOffset("missing-topic", 0).first, kUnknownTopicOrPartition);
  auto ok = c.Call<kafkaproto::ProduceResponse>(
      ProduceOf(-1, {{"good", 0, Batch({"x"})}, {"good", 1, Batch({"y", "z"})}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ProduceCodes(*ok), (std::vector<int16_t>{kNone, kNone}));
  EXPECT_EQ(ReadAll("good", 1),
            (std::vector<std::pair<int64_t, std::string>>{{0, "w"}, {1, "y"}, {2, "z"}}));
  EXPECT_EQ(ReadAll("good", 0), (std::vector<std::pair<int64_t, std::string>>{{0, "x"}}));
}

TEST_F(EdgeCasesTest, FetchAnswersBadPartitionsAloneAndRefusesBadSizes) {
  Start("fetch_errors");
  CreateTopic("reads", 3);
  {
    KafkaConn c(Port());
    auto r = c.Call<kafkaproto::ProduceResponse>(ProduceOf(
        -1,
        {{"reads", 0, Batch({"p0-a", "p0-b", "p0-c"})}, {"reads", 1, Batch({"p1-a", "p1-b"})}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(ProduceCodes(*r), (std::vector<int16_t>{kNone, kNone}));
  }
  KafkaConn c(Port());

  // Offsets past the end or negative are answered on their partition; the others are served.
  auto mixed = c.Call<kafkaproto::FetchResponse>(
      FetchOf({{"reads", 0, 1}, {"reads", 1, 99}, {"reads", 2, -1}}));
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->ErrorCode, 0);
  ASSERT_EQ(mixed->Responses.size(), 1u);
  ASSERT_EQ(mixed->Responses[0].Partitions.size(), 3u);
  const auto& p0 = mixed->Responses[0].Partitions[0];
  EXPECT_EQ(p0.ErrorCode, kNone);
  EXPECT_EQ(p0.HighWatermark, 3);
  auto got = RecordsOf(View(p0.Records));
  std::vector<std::pair<int64_t, std::string>> tail;
  for (auto& r : got) {
    if (r.first >= 1) tail.push_back(r);
  }
  EXPECT_EQ(tail, (std::vector<std::pair<int64_t, std::string>>{{1, "p0-b"}, {2, "p0-c"}}));
  EXPECT_EQ(mixed->Responses[0].Partitions[1].ErrorCode, kOffsetOutOfRange);
  EXPECT_EQ(mixed->Responses[0].Partitions[2].ErrorCode, kOffsetOutOfRange);

  // A budget that the first partition spends: it still gets its data, the next one comes back
  // empty with its offsets and no error.
  auto small = c.Call<kafkaproto::FetchResponse>(FetchOf({{"reads", 0, 0}, {"reads", 1, 0}}, 0, 1));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->Responses.size(), 1u);
  ASSERT_EQ(small->Responses[0].Partitions.size(), 2u);
  const auto& s0 = small->Responses[0].Partitions[0];
  const auto& s1 = small->Responses[0].Partitions[1];
  EXPECT_EQ(s0.ErrorCode, kNone);
  EXPECT_FALSE(RecordsOf(View(s0.Records)).empty());
  EXPECT_EQ(s1.ErrorCode, kNone);
  EXPECT_EQ(s1.HighWatermark, 2);
  EXPECT_TRUE(!s1.Records || s1.Records->empty());

  // Byte limits that cannot be met refuse the whole request.
  struct SizeCase {
    std::string name;
    int32_t max_bytes, min_bytes, partition_max_bytes;
  };
  for (const SizeCase& sc : std::vector<SizeCase>{{"MaxBytes 0", 0, 0, 1 << 20},
                                                  {"MinBytes above MaxBytes", 10, 20, 1 << 20},
                                                  {"PartitionMaxBytes 0", 1 << 20, 1, 0}}) {
    SCOPED_TRACE(sc.name);
    auto resp = c.Call<kafkaproto::FetchResponse>(
        FetchOf({{"reads", 0, 0, sc.partition_max_bytes}, {"reads", 1, 0, 1 << 20}}, 0,
                sc.max_bytes, sc.min_bytes));
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->Responses.size(), 1u);
    for (const auto& p : resp->Responses[0].Partitions) {
      EXPECT_EQ(p.ErrorCode, kInvalidFetchSize) << p.PartitionIndex;
      EXPECT_TRUE(!p.Records || p.Records->empty());
    }
  }

  // A topic that does not exist is answered on its own partitions; the others are served.
  auto unknown =
      c.Call<kafkaproto::FetchResponse>(FetchOf({{"missing-topic", 0, 0}, {"reads", 1, 0}}));
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->Responses.size(), 2u);
  ASSERT_EQ(unknown->Responses[0].Partitions.size(), 1u);
  ASSERT_EQ(unknown->Responses[1].Partitions.size(), 1u);
  EXPECT_EQ(unknown->Responses[0].Topic, "missing-topic");
  EXPECT_EQ(unknown->Responses[0].Partitions[0].ErrorCode, kUnknownTopicOrPartition);
  EXPECT_EQ(unknown->Responses[1].Partitions[0].ErrorCode, kNone);
  EXPECT_EQ(RecordsOf(View(unknown->Responses[1].Partitions[0].Records)),
            (std::vector<std::pair<int64_t, std::string>>{{0, "p1-a"}, {1, "p1-b"}}));

  // A partition the topic lacks is answered on its own, the others are served. The control plane
  // knows no offsets for it, which the agent answers as a storage error.
  auto lacking = c.Call<kafkaproto::FetchResponse>(FetchOf({{"reads", 7, 0}, {"reads", 1, 0}}));
  ASSERT_TRUE(lacking);
  ASSERT_EQ(lacking->Responses.size(), 1u);
  ASSERT_EQ(lacking->Responses[0].Partitions.size(), 2u);
  EXPECT_EQ(lacking->Responses[0].Partitions[0].PartitionIndex, 7);
  EXPECT_EQ(lacking->Responses[0].Partitions[0].ErrorCode, kKafkaStorageError);
  EXPECT_TRUE(RecordsOf(View(lacking->Responses[0].Partitions[0].Records)).empty());
  EXPECT_EQ(lacking->Responses[0].Partitions[1].ErrorCode, kNone);
  EXPECT_EQ(RecordsOf(View(lacking->Responses[0].Partitions[1].Records)),
            (std::vector<std::pair<int64_t, std::string>>{{0, "p1-a"}, {1, "p1-b"}}));

  // A negative partition fails the request (after the attempts run out of time).
  auto negative = c.Call<kafkaproto::FetchResponse>(FetchOf({{"reads", -1, 0}, {"reads", 0, 0}}));
  ASSERT_TRUE(negative);
  ASSERT_EQ(negative->Responses.size(), 1u);
  for (const auto& p : negative->Responses[0].Partitions) {
    EXPECT_EQ(p.ErrorCode, kUnknownTopicOrPartition) << p.PartitionIndex;
  }
}

TEST_F(EdgeCasesTest, IdleFetchWaitsThenAnswersEmptyAndNewDataEndsTheWait) {
  Start("idle_fetch");
  CreateTopic("idle", 1);
  KafkaConn c(Port());

  // Nothing to read: the answer is empty and comes once the MaxWaitMillis has passed (the exact
  // bounds are in fetch_wait_test.cc).
  const auto t0 = Clock::now();
  auto empty = c.Call<kafkaproto::FetchResponse>(FetchOf({{"idle", 0, 0}}, 500));
  const auto waited = Clock::now() - t0;
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->Responses.size(), 1u);
  ASSERT_EQ(empty->Responses[0].Partitions.size(), 1u);
  EXPECT_EQ(empty->Responses[0].Partitions[0].ErrorCode, kNone);
  EXPECT_EQ(empty->Responses[0].Partitions[0].HighWatermark, 0);
  EXPECT_TRUE(RecordsOf(View(empty->Responses[0].Partitions[0].Records)).empty());
  EXPECT_GE(waited, milliseconds(500));
  EXPECT_LE(waited, milliseconds(2500));

  // Records produced while a fetch waits come in its answer, before its deadline.
  auto fetch = FetchOf({{"idle", 0, 0}}, 5000);
  const auto t1 = Clock::now();
  int32_t id = c.Send(fetch);
  std::this_thread::sleep_for(milliseconds(700));
  {
    KafkaConn p(Port());
    auto r = p.Call<kafkaproto::ProduceResponse>(ProduceOf(1, {{"idle", 0, Batch({"late"})}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(ProduceCodes(*r), std::vector<int16_t>{kNone});
  }
  auto answer = c.Receive<kafkaproto::FetchResponse>(fetch, id);
  const auto took = Clock::now() - t1;
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->Responses.size(), 1u);
  const auto& part = answer->Responses[0].Partitions.at(0);
  EXPECT_EQ(part.ErrorCode, kNone);
  EXPECT_EQ(RecordsOf(View(part.Records)),
            (std::vector<std::pair<int64_t, std::string>>{{0, "late"}}));
  EXPECT_LE(took, milliseconds(7000));
}

// One connection producing one record every `every`, pipelined (acks=1), for `how_long`; the
// latency of each request from its send to its answer, in milliseconds.
std::vector<double> PacedProduceLatencies(int port, const std::string& topic, milliseconds every,
                                          milliseconds how_long) {
  KafkaConn c(port);
  EXPECT_TRUE(c.ok());
  const kafkaproto::ProduceRequest req = ProduceOf(1, {{topic, 0, Batch({"paced"})}});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> sent;  // by correlation ID - 1
  bool done = false;
  std::vector<double> latencies;
  std::thread reader([&] {
    for (size_t got = 0;; ++got) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return got < sent.size() || done; });
        if (got >= sent.size()) return;
      }
      std::string why;
      auto any = c.Await(req, static_cast<int32_t>(got + 1), milliseconds(30000), &why);
      if (!any) {
        ADD_FAILURE() << "produce answer " << got + 1 << ": " << why;
        return;
      }
      // The writer records a send before it lets go of the lock, so it is there by now.
      std::lock_guard lock(mu);
      latencies.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - sent[got]).count());
    }
  });
  const auto start = Clock::now();
  for (auto next = start; Clock::now() - start < how_long; next += every) {
    std::this_thread::sleep_until(next);
    std::lock_guard lock(mu);
    sent.push_back(Clock::now());
    c.Send(req);
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  reader.join();
  return latencies;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

// Idle consumers hold no thread of the agent while their fetches wait for data: twice as many
// of them as the agent has CPUs, each always waiting in a fetch of a topic without records,
// leave a paced producer's latency as it was without them. The two loads alternate five times
// and the medians of the rounds' p99 (of 400 requests each) are compared, so that a moment of
// load on the machine in one or two rounds does not decide.
TEST_F(EdgeCasesTest, IdleConsumersLeaveAPacedProducerAsFastAsAlone) {
  constexpr int kVCPU = 4;
  constexpr int kRounds = 5;
  AgentOptions opts;
  opts.env = {"GOMAXPROCS=" + std::to_string(kVCPU)};
  opts.flags = {"-batchTimeout=50ms"};
  Start("idle_consumers", opts);
  CreateTopic("paced", 1);
  CreateTopic("quiet", 1);
  // The first requests warm the agent's caches.
  (void)PacedProduceLatencies(Port(), "paced", milliseconds(20), milliseconds(500));

  std::vector<double> alone_p99, beside_p99;
  std::atomic<int> idle_answers{0}, short_waits{0}, failed_calls{0};
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    auto a = PacedProduceLatencies(Port(), "paced", milliseconds(5), milliseconds(2000));
    ASSERT_GT(a.size(), 300u);
    alone_p99.push_back(Quantile(a, 0.99));

    std::atomic<bool> stop{false};
    std::atomic<int> answered_once{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 2 * kVCPU; ++i) {
      consumers.emplace_back([&] {
        KafkaConn c(Port());
        bool first = true;
        while (!stop.load()) {
          const auto t0 = Clock::now();
          auto r = c.Call<kafkaproto::FetchResponse>(FetchOf({{"quiet", 0, 0}}, 500));
          // A failed first call ends the wait below as well; the test fails on failed_calls.
          if (first) ++answered_once;
          first = false;
          if (!r) {
            ++failed_calls;
            return;
          }
          ++idle_answers;
          if (Clock::now() - t0 < milliseconds(500)) ++short_waits;
        }
      });
    }
    // Every consumer has had an idle fetch answered by the agent and sent its next one at once,
    // so the agent holds all of them while the producer runs.
    while (answered_once.load() < 2 * kVCPU) std::this_thread::sleep_for(milliseconds(10));
    auto b = PacedProduceLatencies(Port(), "paced", milliseconds(5), milliseconds(2000));
    ASSERT_GT(b.size(), 300u);
    beside_p99.push_back(Quantile(b, 0.99));
    stop = true;
    for (auto& t : consumers) t.join();
  }
  // The consumers were idle: their fetches waited their full MaxWaitMillis for data.
  EXPECT_GT(idle_answers.load(), 0);
  EXPECT_EQ(failed_calls.load(), 0);
  EXPECT_EQ(short_waits.load(), 0);
  const double alone = Quantile(alone_p99, 0.5), beside = Quantile(beside_p99, 0.5);
  std::printf(
      "paced produce p99 (median of %d rounds): alone %.1f ms, beside %d idle consumers "
      "%.1f ms\n",
      kRounds, alone, 2 * kVCPU, beside);
  // A fetch that held an agent thread while it waited would make produce requests wait out the
  // fetches' 500 ms, about five times the p99 alone. Twice the p99 alone, and 20 ms for the batch
  // ticker's granularity, leaves room for the consumers' own answers on a loaded machine (1.2
  // times failed once beside two benchmark runs, at 1.6 times).
  EXPECT_LE(beside, 2 * alone + 20) << "alone " << alone << " ms";
}

#ifdef VT_HAVE_RDKAFKA
// A librdkafka producer that numbers its records and remembers which were acknowledged, and
// when.
class SequenceProducer {
 public:
  // Idempotent producers may keep several requests in flight; the others keep one so that a
  // retry cannot reorder records.
  SequenceProducer(const std::string& broker, const std::string& topic, bool idempotent,
                   int32_t partitions = 1)
      : topic_(topic), partitions_(partitions) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char err[512];
    auto set = [&](const char* k, const char* v) {
      EXPECT_EQ(rd_kafka_conf_set(conf, k, v, err, sizeof(err)), RD_KAFKA_CONF_OK) << k << err;
    };
    set("bootstrap.servers", broker.c_str());
    set("acks", "all");
    set("linger.ms", "5");
    set("message.timeout.ms", "60000");
    set("retry.backoff.ms", "200");
    set("reconnect.backoff.ms", "100");
    set("reconnect.backoff.max.ms", "500");
    set("enable.idempotence", idempotent ? "true" : "false");
    set("max.in.flight.requests.per.connection", idempotent ? "5" : "1");
    rd_kafka_conf_set_opaque(conf, this);
    rd_kafka_conf_set_dr_msg_cb(conf, &SequenceProducer::OnDelivery);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    EXPECT_NE(rk_, nullptr) << err;
  }
  ~SequenceProducer() {
    if (rk_) {
      rd_kafka_flush(rk_, 10000);
      rd_kafka_destroy(rk_);
    }
  }

  // Produces the next numbered record, to partition n modulo the partition count.
  void ProduceNext() {
    int64_t n = next_++;
    std::string v = std::to_string(n);
    rd_kafka_resp_err_t e = rd_kafka_producev(
        rk_, RD_KAFKA_V_TOPIC(topic_.c_str()),
        RD_KAFKA_V_PARTITION(static_cast<int32_t>(n % partitions_)),
        RD_KAFKA_V_VALUE(v.data(), v.size()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(n)), RD_KAFKA_V_END);
    EXPECT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(e);
    rd_kafka_poll(rk_, 0);
  }
  void Poll(int ms) { rd_kafka_poll(rk_, ms); }
  bool Flush(int ms) { return rd_kafka_flush(rk_, ms) == RD_KAFKA_RESP_ERR_NO_ERROR; }
  int64_t produced() const { return next_; }

  // Marks the moment of the kill: acknowledgements after it may follow a retry.
  void MarkKill() {
    std::lock_guard l(mu_);
    killed_ = true;
  }
  std::map<int64_t, bool> acked() {  // sequence → acknowledged before the kill
    std::lock_guard l(mu_);
    return acked_;
  }
  std::map<int64_t, std::string> failed() {
    std::lock_guard l(mu_);
    return failed_;
  }
  // sequence → the partition and offset of its acknowledgement
  std::map<int64_t, std::pair<int32_t, int64_t>> acked_at() {
    std::lock_guard l(mu_);
    return acked_at_;
  }

 private:
  static void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* self = static_cast<SequenceProducer*>(opaque);
    int64_t n = reinterpret_cast<int64_t>(m->_private);
    std::lock_guard l(self->mu_);
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      self->acked_[n] = !self->killed_;
      self->acked_at_[n] = {m->partition, m->offset};
    } else {
      self->failed_[n] = rd_kafka_err2str(m->err);
    }
  }

  std::string topic_;
  int32_t partitions_;
  rd_kafka_t* rk_ = nullptr;
  int64_t next_ = 0;
  std::mutex mu_;
  bool killed_ = false;
  std::map<int64_t, bool> acked_;
  std::map<int64_t, std::pair<int32_t, int64_t>> acked_at_;
  std::map<int64_t, std::string> failed_;
};

// Produces numbered records for a while, kills the agent with SIGKILL, produces into the dead
// agent, restarts it and produces on; then checks what the partition holds.
void EdgeCasesTest::RunKillDuringProduce(bool idempotent) {
  CreateTopic("steady", 1);
  SequenceProducer producer(cluster_->Broker(), "steady", idempotent);
  auto produce_for = [&](milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      producer.ProduceNext();
      producer.Poll(2);
    }
  };
  produce_for(milliseconds(1500));
  // The kill must come after some acknowledgements, which a loaded machine may delay.
  for (int i = 0; i < 300 && producer.acked().empty(); ++i) produce_for(milliseconds(100));
  ASSERT_FALSE(producer.acked().empty()) << cluster_->AgentLog();
  producer.MarkKill();
  cluster_->KillAgent();
  produce_for(milliseconds(500));  // into the dead agent: queued and retried by the client
  cluster_->StartAgent();
  produce_for(milliseconds(1000));
  ASSERT_TRUE(producer.Flush(60000)) << cluster_->AgentLog();

  const auto acked = producer.acked();
  const auto failed = producer.failed();
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.begin()->second;
  size_t before_kill = 0;
  for (const auto& [n, before] : acked) before_kill += before ? 1 : 0;
  EXPECT_GT(before_kill, 0u);
  EXPECT_LT(before_kill, acked.size());

  // Every acknowledged record is there, in produce order; a record appears twice only when its
  // acknowledgement came after the kill (the client may have resent it).
  auto stored = ReadAll("steady", 0);
  std::map<int64_t, int> seen;
  int64_t last_first = -1;
  bool in_order = true;
  for (const auto& [offset, value] : stored) {
    int64_t n = std::stoll(value);
    if (seen[n]++ == 0) {
      if (n < last_first) in_order = false;
      last_first = n;
    }
  }
  EXPECT_TRUE(in_order);
  size_t missing = 0, bad_duplicates = 0;
  for (const auto& [n, before] : acked) {
    auto it = seen.find(n);
    if (it == seen.end()) {
      ++missing;
    } else if (it->second > 1 && before) {
      ++bad_duplicates;
    }
  }
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged";
  EXPECT_EQ(bad_duplicates, 0u);
  // The control plane recognises the resent batches of an idempotent producer.
  if (idempotent) {
    EXPECT_EQ(stored.size(), seen.size());
  }
  for (const auto& [n, count] : seen) {
    EXPECT_TRUE(acked.count(n)) << "stored but never produced: " << n;
  }
}

// Kills the agent with SIGKILL `kills` times during a steady produce to three partitions,
// restarting it each time; then every acknowledged record must be at the partition and offset
// its acknowledgement named.
void EdgeCasesTest::RunKillsDuringProduce(int kills) {
  constexpr int32_t kPartitions = 3;
  CreateTopic("durable", kPartitions);
  SequenceProducer producer(cluster_->Broker(), "durable", false, kPartitions);
  auto produce_for = [&](milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      producer.ProduceNext();
      producer.Poll(2);
    }
  };
  for (int k = 0; k < kills; ++k) {
    const size_t before = producer.acked_at().size();
    produce_for(milliseconds(1000));
    // Each kill comes after acknowledgements of this round, which a loaded machine may delay.
    for (int i = 0; i < 300 && producer.acked_at().size() == before; ++i) {
      produce_for(milliseconds(100));
    }
    ASSERT_GT(producer.acked_at().size(), before) << "round " << k << "\n" << cluster_->AgentLog();
    cluster_->KillAgent();
    produce_for(milliseconds(300));  // into the dead agent: queued and retried by the client
    cluster_->StartAgent();
    ASSERT_FALSE(HasFatalFailure());
  }
  produce_for(milliseconds(500));
  ASSERT_TRUE(producer.Flush(60000)) << cluster_->AgentLog();
  const auto failed = producer.failed();
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.begin()->second;

  std::map<std::pair<int32_t, int64_t>, std::string> stored;
  for (int32_t p = 0; p < kPartitions; ++p) {
    for (auto& [offset, value] : ReadAll("durable", p)) stored[{p, offset}] = std::move(value);
  }
  const auto acked = producer.acked_at();
  ASSERT_GT(acked.size(), 0u);
  size_t misplaced = 0;
  std::string first_bad;
  for (const auto& [n, at] : acked) {
    auto it = stored.find(at);
    if (it == stored.end() || it->second != std::to_string(n)) {
      if (misplaced++ == 0) {
        first_bad = "record " + std::to_string(n) + " acknowledged at " + std::to_string(at.first) +
                    "/" + std::to_string(at.second) + " reads back as " +
                    (it == stored.end() ? std::string("nothing") : it->second);
      }
    }
  }
  EXPECT_EQ(misplaced, 0u) << "of " << acked.size() << " acknowledged; " << first_bad;
}

#else
void EdgeCasesTest::RunKillDuringProduce(bool) { GTEST_FAIL() << "librdkafka is not installed"; }
void EdgeCasesTest::RunKillsDuringProduce(int) { GTEST_FAIL() << "librdkafka is not installed"; }
#endif

TEST_F(EdgeCasesTest, KillDashNineDuringSteadyProduceLosesNoAcknowledgedRecord) {
  Start("kill9");
  RunKillDuringProduce(false);
}

TEST_F(EdgeCasesTest, FiveKillsDuringSteadyProduceKeepEveryAcknowledgedRecordAtItsOffset) {
  Start("kill9_five_times");
  RunKillsDuringProduce(5);
}

TEST_F(EdgeCasesTest, KillDashNineDuringIdempotentProduceStoresEachRecordOnce) {
  Start("kill9_idempotent");
  RunKillDuringProduce(true);
}

TEST_F(EdgeCasesTest, BrokenFramesAndRandomBytesNeverStopTheAgent) {
  Start("bad_frames");
  CreateTopic("steady", 1);
  KafkaConn healthy(Port());
  ASSERT_TRUE(healthy.ok());
  kafkaproto::ApiVersionsRequest av;
  av.SetVersion(2);
  auto check_healthy = [&] {
    auto r = healthy.Call<kafkaproto::ApiVersionsResponse>(av);
    return r && r->ErrorCode == 0;
  };
  ASSERT_TRUE(check_healthy());

  std::mt19937 rng(1234);
  std::string random_bytes(64 << 10, '\0');
  for (char& ch : random_bytes) ch = static_cast<char>(rng());
  random_bytes[0] = '\x7f';  // a frame size far above any limit
  std::string produce_frame;
  EXPECT_FALSE(kafkaproto::AppendRequestFrame(
      produce_frame, ProduceOf(1, {{"steady", 0, Batch({"v"})}}), 7, std::string_view("edge")));
  // A frame whose size matches its bytes but whose request body stops in the middle.
  std::string cut_body = produce_frame.substr(0, produce_frame.size() - 20);
  PutBE32(cut_body, 0, static_cast<uint32_t>(cut_body.size() - 4));
  std::string unknown_key;
  EXPECT_FALSE(kafkaproto::AppendRequestFrame(unknown_key, av, 9, std::string_view("edge")));
  unknown_key[4] = '\x03', unknown_key[5] = '\xe7';    // API key 999
  const std::string huge_size("\x10\x00\x00\x00", 4);  // 256 MiB announced, nothing follows

  struct Case {
    std::string name;
    std::string bytes;
    bool shutdown_write;  // the client ends its side after the bytes
  };
  for (const Case& tc : std::vector<Case>{
           {"random bytes", random_bytes, false},
           {"frame size above the limit", huge_size, false},
           {"frame that ends before its announced size", produce_frame.substr(0, 30), true},
           {"request body cut inside its frame", cut_body, false},
           {"unknown API key", unknown_key, false},
           {"size of zero", std::string("\0\0\0\0", 4), false},
       }) {
    SCOPED_TRACE(tc.name);
    KafkaConn bad(Port());
    ASSERT_TRUE(bad.ok());
    bad.SendRaw(tc.bytes);
    if (tc.shutdown_write) bad.ShutdownWrite();
    // Either an error answer or a closed connection; nothing that decodes as a success.
    auto frame = bad.ReadFrame(milliseconds(15000));
    if (frame) {
      ADD_FAILURE() << "answered " << frame->size() << " bytes";
    } else {
      EXPECT_TRUE(bad.closed());
    }
    EXPECT_TRUE(check_healthy());
  }
  // The connection that stayed open and new ones are still served, and produce still works.
  KafkaConn fresh(Port());
  auto r =
      fresh.Call<kafkaproto::ProduceResponse>(ProduceOf(-1, {{"steady", 0, Batch({"after"})}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(ProduceCodes(*r), std::vector<int16_t>{kNone});
  EXPECT_TRUE(check_healthy());
}

TEST_F(EdgeCasesTest, BadGroupMembershipRequestsGetKafkaErrors) {
  Start("groups");
  KafkaConn c(Port());
  ASSERT_TRUE(c.ok());
  auto join = [&](const std::string& group, std::string member, const std::string& type,
                  std::vector<std::pair<std::string, std::string>> protocols) {
    kafkaproto::JoinGroupRequest req;
    req.SetVersion(5);
    req.GroupId = group;
    req.SessionTimeoutMs = 30000;
    req.RebalanceTimeoutMs = 30000;
    req.MemberId = std::move(member);
    req.ProtocolType = type;
    for (auto& [name, meta] : protocols) {
      auto& p = req.Protocols.emplace_back();
      p.Name = name;
      p.Metadata = kafkaproto::Bytes(meta);
    }
    return c.Call<kafkaproto::JoinGroupResponse>(req, milliseconds(30000));
  };

  // A first member founds the group with the range protocol: from version 4 it learns its ID
  // first (MEMBER_ID_REQUIRED) and joins with it.
  auto named = join("g1", "", "consumer", {{"range", "meta"}});
  ASSERT_TRUE(named);
  ASSERT_EQ(named->ErrorCode, 79);
  ASSERT_FALSE(named->MemberId.empty());
  auto first = join("g1", named->MemberId, "consumer", {{"range", "meta"}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->ErrorCode, 0);
  EXPECT_EQ(first->MemberId, named->MemberId);
  EXPECT_EQ(first->ProtocolName.value_or(""), "range");

  struct Case {
    std::string name, group, type;
    std::vector<std::pair<std::string, std::string>> protocols;
    int16_t want;
  };
  for (const Case& tc : std::vector<Case>{
           {"no protocol the group knows",
            "g1",
            "consumer",
            {{"no-such-assignor", "m"}},
            kInconsistentGroupProtocol},
           {"another protocol type", "g1", "connect", {{"range", "m"}}, kInconsistentGroupProtocol},
           {"no protocols at all", "g2", "consumer", {}, kInconsistentGroupProtocol},
           {"oversized member metadata",
            "g3",
            "consumer",
            {{"range", std::string((1 << 20) + 16, 'm')}},
            kGroupMaxSizeReached},
       }) {
    SCOPED_TRACE(tc.name);
    auto resp = join(tc.group, "", tc.type, tc.protocols);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->ErrorCode, tc.want);
    EXPECT_EQ(resp->GenerationId, -1);
  }
  // The group and the server carry on: its member rejoins at the same generation.
  auto again = join("g1", first->MemberId, "consumer", {{"range", "meta"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ErrorCode, 0);
  EXPECT_EQ(again->MemberId, first->MemberId);
  EXPECT_EQ(again->GenerationId, first->GenerationId);
}

TEST_F(EdgeCasesTest, MalformedScramAndUnauthenticatedFramesAreRefusedAndTheAgentKeepsServing) {
  Start("scram", AgentOptions{{}, {"-requireSASLAuthentication=true"}});
  auto handshake = [&](KafkaConn& c) {
    kafkaproto::SaslHandshakeRequest hs;
    hs.SetVersion(1);
    hs.Mechanism = "SCRAM-SHA-512";
    auto r = c.Call<kafkaproto::SaslHandshakeResponse>(hs);
    return r && r->ErrorCode == 0;
  };
  kafkaproto::SaslAuthenticateRequest auth;
  auth.SetVersion(1);
  for (const std::string& msg :
       {std::string("garbage"), std::string("n,,n=alice"), std::string("n,,n=,r="),
        std::string("n,,n=nobody,r=abcdefghijklmnop"), std::string(4096, '\xff')}) {
    SCOPED_TRACE(msg.substr(0, 32));
    KafkaConn c(Port());
    ASSERT_TRUE(handshake(c));
    auth.AuthBytes = kafkaproto::Bytes(msg);
    int32_t id = c.Send(auth);
    auto resp = c.Receive<kafkaproto::SaslAuthenticateResponse>(auth, id);
    ASSERT_TRUE(resp);
    // Malformed messages and an unknown user alike: refused with the SASL error and a reason.
    EXPECT_EQ(resp->ErrorCode, kSaslAuthenticationFailed);
    EXPECT_FALSE(resp->ErrorMessage.value_or("").empty());
    // The connection stays open and unauthenticated.
    auto probe = c.Call<kafkaproto::ProduceResponse>(ProduceOf(1, {{"t", 0, Batch({"v"})}}));
    ASSERT_TRUE(probe);
    EXPECT_EQ(ProduceCodes(*probe), std::vector<int16_t>{kSaslAuthenticationFailed});
  }
  // Before authentication, frames are held to a smaller size and a body must arrive in time.
  {
    KafkaConn big(Port());
    big.SendRaw(std::string("\x00\x20\x00\x00", 4));  // 2 MiB announced
    EXPECT_TRUE(big.ClosedWithin(milliseconds(5000)));
    KafkaConn stalled(Port());
    stalled.SendRaw(std::string("\x00\x00\x01\x00", 4) + "only a part of the body");
    const auto t0 = Clock::now();
    EXPECT_TRUE(stalled.ClosedWithin(milliseconds(20000)));
    EXPECT_GE(Clock::now() - t0, milliseconds(5000));  // it was given time to send the rest
  }
  // A new connection still gets its handshake answered.
  KafkaConn after(Port());
  EXPECT_TRUE(handshake(after));
}

// A Fetch at the newest version the agent offers sends none of a partition's tagged fields on an
// answer with records, an empty one or one past the end: each reads back at its defaults, and
// encoding what was read gives the bytes that came.
TEST_F(EdgeCasesTest, NewestFetchAnswerCarriesNoCurrentLeader) {
  Start("fetch_tags");
  CreateTopic("tags", 3);
  KafkaConn c(Port());
  auto produced = c.Call<kafkaproto::ProduceResponse>(ProduceOf(-1, {{"tags", 0, Batch({"a"})}}));
  ASSERT_TRUE(produced);
  ASSERT_EQ(ProduceCodes(*produced), std::vector<int16_t>{kNone});

  kafkaproto::ApiVersionsRequest av;
  av.SetVersion(3);
  av.ClientSoftwareName = "vt-e2e";
  av.ClientSoftwareVersion = "1";
  auto versions = c.Call<kafkaproto::ApiVersionsResponse>(av);
  ASSERT_TRUE(versions);
  int16_t v = -1;
  for (const auto& k : versions->ApiKeys) {
    if (k.ApiKey == kafkaproto::FetchRequest().ApiKey()) v = k.MaxVersion;
  }
  ASSERT_GE(v, 12) << "the tagged partition fields come with Fetch v12";
  kafkaproto::MetadataRequest mr;
  mr.SetVersion(12);
  mr.Topics.emplace().emplace_back().Name = "tags";
  auto meta = c.Call<kafkaproto::MetadataResponse>(mr);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->Topics.size(), 1u);
  ASSERT_EQ(meta->Topics[0].ErrorCode, kNone);

  kafkaproto::FetchRequest fr = FetchOf({{"tags", 0, 0}, {"tags", 1, 0}, {"tags", 2, 5}});
  fr.SetVersion(v);
  if (v >= 13) {
    fr.Topics[0].Topic.clear();
    fr.Topics[0].TopicId = meta->Topics[0].TopicId;
  }
  const int32_t id = c.Send(fr);
  auto frame = c.ReadFrame(KafkaConn::kAnswerWait);
  ASSERT_TRUE(frame);
  auto h = kafkaproto::ParseResponseHeader(
      *frame, kafkaproto::ResponseHeaderVersion(fr.ApiKey(), fr.GetVersion()));
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(h->header.correlation_id, id);
  kafkaproto::FetchResponse back;
  back.SetVersion(v);
  ASSERT_FALSE(back.ReadFrom(h->body));
  ASSERT_EQ(back.Responses.size(), 1u);
  ASSERT_EQ(back.Responses[0].Partitions.size(), 3u);
  const std::vector<int16_t> codes = {kNone, kNone, kOffsetOutOfRange};
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = back.Responses[0].Partitions[i];
    EXPECT_EQ(p.ErrorCode, codes[i]) << i;
    EXPECT_EQ(p.CurrentLeader.LeaderId, -1) << i;
    EXPECT_EQ(p.CurrentLeader.LeaderEpoch, -1) << i;
    EXPECT_EQ(p.DivergingEpoch.Epoch, -1) << i;
    EXPECT_EQ(p.SnapshotId.EndOffset, -1) << i;
  }
  EXPECT_FALSE(RecordsOf(View(back.Responses[0].Partitions[0].Records)).empty());
  EXPECT_TRUE(back.NodeEndpoints.empty());
  std::string again;
  ASSERT_FALSE(back.AppendTo(again));
  EXPECT_EQ(again, std::string(h->body));
}

}  // namespace
}  // namespace vt::e2e
