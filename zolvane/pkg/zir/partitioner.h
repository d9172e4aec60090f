#pragma once

// Partitioners: which partition of a topic receives a produced record. The client holds one
// Partitioner; the producer asks it for one TopicPartitioner per topic, when the first record of
// that topic is partitioned, and then asks that one for an index into the topic's candidate
// partitions: the writable ones, or all of them when RequiresConsistency holds for the record.
// Every call into a topic partitioner comes from the producer under the topic's partitioning
// lock, so topic partitioners keep no locks of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace zolvane::zir {

struct Record;
class TopicBackupPartitioner;
class TopicPartitionerOnNewBatch;

// Chooses a partition from a key's hash: (key, number of partitions n >= 1) -> [0, n).
using PartitionerHasher = std::function<int(std::string_view key, int n)>;
// The 32-bit MurmurHash2 (seed 0x9747b28c) of Kafka's default partitioner.
uint32_t murmur2(std::string_view key);
// hash(key) with its top bit cleared, modulo n.
PartitionerHasher KafkaHasher(std::function<uint32_t(std::string_view)> hash);

// The partitioning state of one topic. Partition answers an index in [0, n) for n >= 1
// candidates; an answer out of range fails the record.
class TopicPartitioner {
 public:
  virtual ~TopicPartitioner() = default;
  virtual int Partition(const Record& r, int n) = 0;
  // True when the record must choose among all partitions, not only the writable ones, so
  // that its choice does not move while a partition is unavailable.
  virtual bool RequiresConsistency(const Record& r) = 0;
  // What else this partitioner is, asked by the producer for every record it partitions: this
  // object as a backlog partitioner, or as one told of new batches; null when it is not one.
  // The defaults find out by casting; a partitioner may answer directly, and must answer the
  // same as the cast would.
  virtual TopicBackupPartitioner* AsBackupPartitioner();
  virtual TopicPartitionerOnNewBatch* AsOnNewBatch();
};

// Walks the candidate partitions with the number of records each has buffered.
class TopicBackupIter {
 public:
  virtual ~TopicBackupIter() = default;
  // The next candidate's index and its buffered record count.
  virtual std::pair<int, int64_t> Next() = 0;
  // How many candidates Next has not returned yet.
  virtual int Rem() = 0;
};

// A topic partitioner that chooses by how much each partition has buffered; the producer calls
// PartitionByBackup instead of Partition. Its iterator yields exactly n entries.
class TopicBackupPartitioner : public TopicPartitioner {
 public:
  virtual int PartitionByBackup(const Record& r, int n, TopicBackupIter& iter) = 0;
  TopicBackupPartitioner* AsBackupPartitioner() override { return this; }
};

// Told when the chosen partition could not take the record into its current batch; the
// producer then asks again and buffers the record wherever the second answer points.
class TopicPartitionerOnNewBatch {
 public:
  virtual ~TopicPartitionerOnNewBatch() = default;
  virtual void OnNewBatch() = 0;
};

class Partitioner {
 public:
  virtual ~Partitioner() = default;
  virtual std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const = 0;
};

// The pseudo-random draws of the partitioners, seeded from the wall clock.
class partitionerRand {
 public:
  partitionerRand();
  // Uniform in [0, k).
  int Intn(int k);
  // Uniform in [0, 1).
  double Float64();

 private:
  std::mt19937_64 gen_;
};

// The record's own Partition field.
std::shared_ptr<const Partitioner> ManualPartitioner();
// fn(topic) gives the topic's choice function, called with (record, n).
std::shared_ptr<const Partitioner> BasicPartitioner(
    std::function<std::function<int(const Record&, int)>(std::string_view topic)> fn);
std::shared_ptr<const Partitioner> RoundRobinPartitioner();
// Sticks to the candidate with the fewest buffered records until a batch fills.
std::shared_ptr<const Partitioner> LeastBackupPartitioner();
// Sticks to one partition per topic until `bytes` have gone there; adaptive choices lean towards
// partitions with fewer buffered records; with `keys`, keyed records go by the hasher.
std::shared_ptr<const Partitioner> UniformBytesPartitioner(int64_t bytes, bool adaptive, bool keys,
                                                           PartitionerHasher hasher);
// Keyed records by the hasher, unkeyed ones sticky until a batch fills.
std::shared_ptr<const Partitioner> StickyKeyPartitioner(PartitionerHasher hasher);

struct basicTopicPartitioner final : TopicPartitioner {
  std::function<int(const Record&, int)> fn;
  int Partition(const Record& r, int n) override { return fn(r, n); }
  bool RequiresConsistency(const Record&) override { return true; }
  TopicBackupPartitioner* AsBackupPartitioner() override { return nullptr; }
  TopicPartitionerOnNewBatch* AsOnNewBatch() override { return nullptr; }
};

struct basicPartitioner final : Partitioner {
  std::function<std::function<int(const Record&, int)>(std::string_view topic)> fn;
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const override;
};

struct manualPartitioner final : Partitioner {
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const override;
};

struct roundRobinTopicPartitioner final : TopicPartitioner {
  int on = 0;
  int Partition(const Record& r, int n) override;
  bool RequiresConsistency(const Record&) override { return false; }
  TopicBackupPartitioner* AsBackupPartitioner() override { return nullptr; }
  TopicPartitionerOnNewBatch* AsOnNewBatch() override { return nullptr; }
};

struct roundRobinPartitioner final : Partitioner {
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const override;
};

struct leastBackupTopicPartitioner final : TopicBackupPartitioner, TopicPartitionerOnNewBatch {
  int onPart = -1;
  partitionerRand rng;
  // Never called: the producer always asks PartitionByBackup.
  int Partition(const Record& r, int n) override;
  int PartitionByBackup(const Record& r, int n, TopicBackupIter& iter) override;
  bool RequiresConsistency(const Record&) override { return false; }
  void OnNewBatch() override { onPart = -1; }
  TopicPartitionerOnNewBatch* AsOnNewBatch() override { return this; }
};

struct leastBackupPartitioner final : Partitioner {
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const override;
};

struct uniformBytesPartitioner final : Partitioner {
  int64_t bytes = 0;
  bool adaptive = false;
  bool keys = false;
  PartitionerHasher hasher;
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const override;
};

struct uniformBytesTopicPartitioner final : TopicBackupPartitioner {
  struct weighted {
    double f = 0;
    int n = 0;
    bool operator==(const weighted&) const = default;
  };
  uniformBytesPartitioner u;
  int64_t bytes = 0;  // charged to the current choice
  int onPart = -1;
  partitionerRand rng;
  std::vector<weighted> calc;  // reused by every adaptive choice

  // Never called: the producer always asks PartitionByBackup.
  int Partition(const Record& r, int n) override;
  int PartitionByBackup(const Record& r, int n, TopicBackupIter& iter) override;
  bool RequiresConsistency(const Record& r) override;
  TopicPartitionerOnNewBatch* AsOnNewBatch() override { return nullptr; }
};

// What a record adds to its batch, as the uniform-bytes choice estimates it.
int64_t uniformBytesEstimate(const Record& r);

struct stickyTopicPartitioner : TopicPartitioner, TopicPartitionerOnNewBatch {
  int lastPart = -1;
  int onPart = -1;
  partitionerRand rng;
  int Partition(const Record& r, int n) override;
  bool RequiresConsistency(const Record&) override { return false; }
  void OnNewBatch() override;
  TopicBackupPartitioner* AsBackupPartitioner() override { return nullptr; }
  TopicPartitionerOnNewBatch* AsOnNewBatch() override { return this; }
};

struct stickyKeyTopicPartitioner final : stickyTopicPartitioner {
  PartitionerHasher hasher;
  int Partition(const Record& r, int n) override;
  bool RequiresConsistency(const Record& r) override;
};

struct keyPartitioner final : Partitioner {
  PartitionerHasher hasher;
  std::shared_ptr<TopicPartitioner> ForTopic(std::string_view topic) const override;
};

}  // namespace zolvane::zir
