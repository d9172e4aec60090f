// zolvane's key hashing against librdkafka's murmur2 partitioner, which is what Kafka's own
// clients compute for keyed records.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <memory>
#include <string>
#include <vector>

#include "zolvane/pkg/zir/partitioner.h"

namespace zolvane::testing {
namespace {

// Keys that take every branch of the hash: empty, each tail length, bytes >= 0x80, long keys,
// and keys whose hash has the top bit set.
std::vector<std::string> KeyCorpus() {
  std::vector<std::string> keys = {"",      "a",    "ab",       "abc",         "abcd",
                                   "abcde", "\x80", "\xff\xfe", "\xff\x80\x81"};
  keys.push_back(std::string(5, '\0'));
  keys.push_back(std::string(1, '\0'));
  keys.push_back(std::string(1000, 'k'));
  keys.push_back(std::string(4097, '\xee'));
  for (int i = 0; i < 300; ++i) {
    std::string k = "key-" + std::to_string(i);
    k.push_back(static_cast<char>(i & 0xFF));
    keys.push_back(k.substr(0, 1 + i % k.size()));
  }
  int topBit = 0;
  for (int i = 0; topBit < 20; ++i) {
    std::string k = "top-" + std::to_string(i);
    if (zir::murmur2(k) & 0x80000000u) {
      keys.push_back(k);
      ++topBit;
    }
  }
  return keys;
}

TEST(PartitionerPeers, KafkaHasherMatchesLibrdkafkaMurmur2) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)> rk(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err)), rd_kafka_destroy);
  ASSERT_NE(rk, nullptr) << err;
  std::unique_ptr<rd_kafka_topic_t, decltype(&rd_kafka_topic_destroy)> rkt(
      rd_kafka_topic_new(rk.get(), "t", nullptr), rd_kafka_topic_destroy);
  ASSERT_NE(rkt, nullptr);

  zir::PartitionerHasher ours = zir::KafkaHasher(zir::murmur2);
  std::vector<std::string> keys = KeyCorpus();
  std::vector<int> counts = {1, 2, 3, 7, 16, 31, 64, 100, 997, 1000};
  for (int n = 4; n < 1000; n += 37) counts.push_back(n);
  int mismatches = 0;
  for (const std::string& k : keys) {
    for (int n : counts) {
      int32_t theirs =
          rd_kafka_msg_partitioner_murmur2(rkt.get(), k.data(), k.size(), n, nullptr, nullptr);
      int got = ours(k, n);
      if (got != theirs && ++mismatches < 10) {
        ADD_FAILURE() << "key of " << k.size() << " bytes over " << n << " partitions: " << got
                      << ", librdkafka " << theirs;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace zolvane::testing
