#pragma once

// A real Kafka-protocol cluster in memory for client tests: librdkafka's mock cluster with 1 to 3
// brokers on loopback, node IDs 1 to N, and its injections (errors per API key, partition leaders
// and followers, brokers down, round-trip times, coordinators, advertised versions). Destroying
// it stops the brokers and joins their threads.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/result.h"

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace zolvane::testing {

class MockCluster {
 public:
  static vt::core::Result<std::unique_ptr<MockCluster>> Start(int brokers);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:port,..." of every broker.
  std::string BootstrapServers() const;
  int brokers() const { return brokers_; }

  vt::core::Error CreateTopic(const std::string& topic, int partitions, int replication);
  // The next requests of key, one per error, fail with these Kafka error codes (0 succeeds).
  void PushRequestErrors(int16_t key, const std::vector<int16_t>& errors);
  // The same for one broker, each answer held for its round-trip time in milliseconds.
  vt::core::Error PushBrokerRequestErrors(int32_t broker, int16_t key,
                                          const std::vector<std::pair<int16_t, int>>& errors);
  void ClearRequestErrors(int16_t key);
  // Every request on the topic fails with this error code (0 clears it).
  void SetTopicError(const std::string& topic, int16_t error);
  // -1 leaves the partition without a leader.
  vt::core::Error SetPartitionLeader(const std::string& topic, int32_t partition, int32_t broker);
  vt::core::Error SetPartitionFollower(const std::string& topic, int32_t partition, int32_t broker);
  vt::core::Error SetFollowerWatermarks(const std::string& topic, int32_t partition, int64_t lo,
                                        int64_t hi);
  // A broker that is down refuses connections and drops the open ones.
  vt::core::Error SetBrokerDown(int32_t broker);
  vt::core::Error SetBrokerUp(int32_t broker);
  vt::core::Error SetBrokerRTT(int32_t broker, int rtt_ms);
  vt::core::Error SetBrokerRack(int32_t broker, const std::string& rack);
  // key_type "group" or "transaction".
  vt::core::Error SetCoordinator(const std::string& key_type, const std::string& key,
                                 int32_t broker);
  // The versions brokers advertise for a key; -1 and -1 removes the key.
  vt::core::Error SetApiVersion(int16_t key, int16_t min, int16_t max);

 private:
  MockCluster() = default;
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* mc_ = nullptr;
  int brokers_ = 0;
};

}  // namespace zolvane::testing
