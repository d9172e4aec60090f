#pragma once

// The producer's and the consumer's types that the client configuration holds. Their behaviour
// belongs to the producer and the consumer; the client core keeps them and hands them on.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvane::zir {

// The acks value of produce requests: -1 all in-sync replicas, 0 none, 1 the leader only.
struct Acks {
  int16_t val = -1;
  bool operator==(const Acks&) const = default;
};

// Where consuming starts or resets.
struct Offset {
  int64_t at = 0;
  int64_t relative = 0;
  int32_t epoch = 0;
  int32_t currentEpoch = 0;
  bool noReset = false;
  bool afterMilli = false;

  // The start (-2) or the end (-1) of a partition.
  Offset AtStart() const {
    Offset o = *this;
    o.at = -2;
    o.afterMilli = false;
    return o;
  }
  Offset AtEnd() const {
    Offset o = *this;
    o.at = -1;
    o.afterMilli = false;
    return o;
  }
  bool operator==(const Offset&) const = default;
};

// 0 reads uncommitted records, 1 only committed ones.
struct IsolationLevel {
  int8_t level = 0;
};

// Produced records; what the record hooks receive.
struct Record;

// Chooses a partition from a key's hash: (key, number of partitions n >= 1) -> partition.
using PartitionerHasher = std::function<int(std::string_view key, int n)>;
// The murmur2 hash of Kafka's default partitioner.
uint32_t murmur2(std::string_view key);
// hash(key) with its top bit cleared, modulo n.
PartitionerHasher KafkaHasher(std::function<uint32_t(std::string_view)> hash);

// The partitioning state of one topic; its operations are the producer's.
class TopicPartitioner {
 public:
  virtual ~TopicPartitioner() = default;
};

class Partitioner {
 public:
  virtual ~Partitioner() = default;
  virtual std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const = 0;
};

// Sticks to one partition per topic until `bytes` have gone there (adaptive: leaning towards
// less loaded brokers); records with keys go by the hasher when `keys` is set.
struct uniformBytesPartitioner final : Partitioner {
  int64_t bytes = 0;
  bool adaptive = false;
  bool keys = false;
  PartitionerHasher hasher;

  // The topic's own copy of these settings, which the producer's partitioning state starts from.
  struct topicState final : TopicPartitioner {
    std::string topic;
    int64_t bytes = 0;
    bool adaptive = false;
    bool keys = false;
    PartitionerHasher hasher;
  };
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const override;
};
std::shared_ptr<const Partitioner> UniformBytesPartitioner(int64_t bytes, bool adaptive, bool keys,
                                                           PartitionerHasher hasher);

// A consumer-group balancer. The assignment operations (join metadata, member balancing, parsing
// the sync assignment) belong to the group consumer.
class GroupBalancer {
 public:
  virtual ~GroupBalancer() = default;
  virtual std::string ProtocolName() const = 0;
  virtual bool IsCooperative() const = 0;
};

struct stickyBalancer final : GroupBalancer {
  bool cooperative = false;
  std::string ProtocolName() const override {
    return cooperative ? "cooperative-sticky" : "sticky";
  }
  bool IsCooperative() const override { return cooperative; }
};
std::shared_ptr<const GroupBalancer> CooperativeStickyBalancer();

// (lag per topic and partition, topic order, partition order) -> (topic order, partition order).
using PreferLagFn =
    std::function<std::pair<std::vector<std::string>, std::map<std::string, std::vector<int32_t>>>(
        const std::map<std::string, std::map<int32_t, int64_t>>& lag,
        std::vector<std::string> topicOrder,
        std::map<std::string, std::vector<int32_t>> partitionOrder)>;

}  // namespace zolvane::zir
