/*
 * Builds Kafka requests with pinned protocol versions, so the tests don't depend on version
 * negotiation here. Topic creation does its own round trip and checks the answer, while the
 * produce and fetch builders do no I/O and leave sending to the caller. The functions share no
 * state.
 */
#include "tests/e2e/requests.h"

#include <gtest/gtest.h>

#include <chrono>

#include "kafkaproto/record_batch.h"
#include "tests/e2e/harness.h"

namespace vt::e2e {

void CreateTopic(int kafka_port, const std::string& name, int32_t partitions) {
  KafkaConn c(kafka_port);
  // A failed ASSERT returns from this function only, so a caller that needs the topic must check
  // HasFailure() before going on.
  ASSERT_TRUE(c.ok());
  kafkaproto::CreateTopicsRequest req;
  req.SetVersion(4);
  auto& t = req.Topics.emplace_back();
  t.Name = name;
  t.NumPartitions = partitions;
  // -1 asks for the broker's default replication factor, which the protocol accepts from version 4
  // on.
  t.ReplicationFactor = -1;
  auto resp = c.Call<kafkaproto::CreateTopicsResponse>(req);
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->Topics.size(), 1u);
  ASSERT_EQ(resp->Topics[0].ErrorCode, 0) << resp->Topics[0].ErrorMessage.value_or("");
}

kafkaproto::ProduceRequest ProduceOne(const std::string& topic, const std::string& value,
                                      int16_t acks) {
  kafkaproto::RecordBatch b;
  // With a single record, the batch's first and latest timestamps are the same.
  b.base_timestamp = b.max_timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
  kafkaproto::Record r;
  r.key = std::string_view("k");
  r.value = std::string_view(value);
  std::string records;
  // EXPECT, because ASSERT needs a void function; after a failure the request is still returned.
  EXPECT_FALSE(kafkaproto::AppendRecordBatch(records, b, {r}));
  kafkaproto::ProduceRequest req;
  req.SetVersion(8);
  req.Acks = acks;
  req.TimeoutMs = 10000;
  auto& t = req.TopicData.emplace_back();
  t.Name = topic;
  auto& p = t.PartitionData.emplace_back();
  p.Index = 0;
  p.Records = kafkaproto::Bytes(records);
  return req;
}

kafkaproto::FetchRequest FetchOf(const std::vector<FetchPart>& parts, int32_t max_wait_ms,
                                 int32_t max_bytes, int32_t min_bytes) {
  kafkaproto::FetchRequest req;
  req.SetVersion(11);
  req.MaxWaitMs = max_wait_ms;
  req.MinBytes = min_bytes;
  req.MaxBytes = max_bytes;
  for (const auto& p : parts) {
    // Only the last entry is compared, so parts for topics a, a, b, a give three entries: a with
    // two partitions, b, then a again. The empty check must come first, as back() needs an
    // element.
    if (req.Topics.empty() || req.Topics.back().Topic != p.topic) {
      req.Topics.emplace_back().Topic = p.topic;
    }
    auto& fp = req.Topics.back().Partitions.emplace_back();
    fp.Partition = p.partition;
    fp.FetchOffset = p.offset;
    fp.PartitionMaxBytes = p.max_bytes;
  }
  return req;
}

}  // namespace vt::e2e
