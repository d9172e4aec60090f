// zolvane's key hashing against librdkafka's murmur2 partitioner and kafkajs's default
// partitioner, which pick what Kafka's own clients pick for keyed records.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "zolvane/pkg/zir/partitioner.h"

namespace zolvane::testing {
namespace {

// Keys that take every branch of the hash: empty, each tail length, bytes >= 0x80, long keys,
// and keys whose hash has the top bit set.
std::vector<std::string> KeyCorpus() {
  std::vector<std::string> keys = {"",      "a",    "ab",       "abc",         "abcd",
                                   "abcde", "\x80", "\xff\xfe", "\xff\x80\x81"};
  // The count constructor keeps the NUL bytes; a string literal would end at the first one and add
  // another empty key.
  keys.push_back(std::string(5, '\0'));
  keys.push_back(std::string(1, '\0'));
  keys.push_back(std::string(1000, 'k'));
  // 4097 is 1024 four-byte blocks plus one, so a tail byte >= 0x80 follows a long body.
  keys.push_back(std::string(4097, '\xee'));
  for (int i = 0; i < 300; ++i) {
    std::string k = "key-" + std::to_string(i);
    k.push_back(static_cast<char>(i & 0xFF));
    // The length cycles from 1 to the whole string: i = 10 keeps "key-" of 7 bytes, while i = 135
    // keeps all 8, ending in byte 0x87.
    keys.push_back(k.substr(0, 1 + i % k.size()));
  }
  int topBit = 0;
  // Runs until 20 such keys are found, however many candidates that takes. Kafka clears the hash's
  // top bit before the modulo, so these keys expose a hasher that doesn't.
  for (int i = 0; topBit < 20; ++i) {
    std::string k = "top-" + std::to_string(i);
    if (zir::murmur2(k) & 0x80000000u) {
      keys.push_back(k);
      ++topBit;
    }
  }
  return keys;
}

// Powers of two alone would hide a top bit left in an unsigned hash, since 2^31 mod 16 is 0; 2^31
// mod 3 is 2, which shifts the partition.
std::vector<int> PartitionCounts() {
  std::vector<int> counts = {1, 2, 3, 7, 16, 31, 64, 100, 997, 1000};
  for (int n = 4; n < 1000; n += 37) counts.push_back(n);
  return counts;
}

TEST(PartitionerPeers, KafkaHasherMatchesLibrdkafkaMurmur2) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)> rk(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err)), rd_kafka_destroy);
  ASSERT_NE(rk, nullptr) << err;
  // Declared after rk so that it is destroyed first: a topic handle must go before its client.
  std::unique_ptr<rd_kafka_topic_t, decltype(&rd_kafka_topic_destroy)> rkt(
      rd_kafka_topic_new(rk.get(), "t", nullptr), rd_kafka_topic_destroy);
  ASSERT_NE(rkt, nullptr);

  zir::PartitionerHasher ours = zir::KafkaHasher(zir::murmur2);
  std::vector<std::string> keys = KeyCorpus();
  std::vector<int> counts = PartitionCounts();
  int mismatches = 0;
  for (const std::string& k : keys) {
    for (int n : counts) {
      // The partitioner is called directly, so no broker is needed. This variant hashes the empty
      // key too, where murmur2_random may pick a random partition.
      int32_t theirs =
          rd_kafka_msg_partitioner_murmur2(rkt.get(), k.data(), k.size(), n, nullptr, nullptr);
      int got = ours(k, n);
      // The short circuit counts mismatches only; the first nine are printed and the rest just add
      // to the total.
      if (got != theirs && ++mismatches < 10) {
        ADD_FAILURE() << "key of " << k.size() << " bytes over " << n << " partitions: " << got
                      << ", librdkafka " << theirs;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(PartitionerPeers, KafkaHasherMatchesKafkajsDefaultPartitioner) {
  namespace json = boost::json;
  std::vector<std::string> keys = KeyCorpus();
  std::vector<int> counts = PartitionCounts();
  json::array hexKeys, jsonCounts;
  // Hex, because keys such as "\xff\xfe" are not valid UTF-8 and JSON text could not carry them.
  for (const std::string& k : keys) hexKeys.push_back(vt::e2e::Hex(k));
  for (int n : counts) jsonCounts.push_back(n);
  std::string arg = json::serialize(json::object{{"keys", hexKeys}, {"counts", jsonCounts}});
  std::string dirTemplate = ::testing::TempDir() + "zolvane-partition-XXXXXX";
  // mkdtemp replaces the X's in place, so the path is copied into dir only afterwards.
  ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
  const std::filesystem::path dir = dirTemplate;
  auto lines = vt::e2e::RunKafkajsIn(dir, "", "partition.js", {arg}, 60);
  // Only failures recorded up to here keep the directory; the checks below run after it is gone.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
  ASSERT_EQ(lines.size(), keys.size());
  zir::PartitionerHasher ours = zir::KafkaHasher(zir::murmur2);
  int mismatches = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The echoed key proves that row i answers keys[i] before its partitions are compared.
    ASSERT_EQ(lines[i].at("key").as_string(), vt::e2e::Hex(keys[i]));
    const json::array& theirs = lines[i].at("partitions").as_array();
    ASSERT_EQ(theirs.size(), counts.size());
    for (size_t j = 0; j < counts.size(); ++j) {
      int got = ours(keys[i], counts[j]);
      if (got != theirs[j].to_number<int>() && ++mismatches < 10) {
        ADD_FAILURE() << "key of " << keys[i].size() << " bytes over " << counts[j]
                      << " partitions: " << got << ", kafkajs " << theirs[j];
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace zolvane::testing
