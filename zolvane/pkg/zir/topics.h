#pragma once

// What the client knows of each topic's partitions, once for producing and once for consuming.
// Each copy is a map from topic name to that topic's state, published atomically and replaced,
// never changed in place: the producer's and consumer's hot paths read it without locks while
// the metadata loop replaces it. Every partition record links to the object doing its work, a
// record buffer (producing) or a cursor (consuming), which migrates between the sinks or sources
// of brokers when the partition's leader changes.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/generated/produce_response.h"
#include "pkg/core/error.h"
#include "pkg/xsync/shared_snapshot.h"
#include "zolvane/pkg/zir/records.h"

namespace zolvane::zir {

class recBuf;
class leastBackupInput;
struct cursor;
struct listOrEpochLoads;

// The leader of a partition and its epoch (-1 when unknown).
struct topicPartitionData {
  int32_t leader = -1;
  int32_t leaderEpoch = -1;
  bool operator==(const topicPartitionData&) const = default;
};

struct topicPartition {
  vt::core::Error loadErr;
  uint8_t epochRewinds = 0;  // metadata answers in a row with an older epoch, ignored
  topicPartitionData tpd;
  std::shared_ptr<recBuf> records;      // producing
  std::shared_ptr<zir::cursor> cursor;  // consuming

  // The buffer moves to the new record's sink; the new record takes the buffer.
  void migrateProductionTo(topicPartition& next);
  // The cursor moves to the new record's source, under the stopped consumer session.
  Task<void> migrateCursorTo(topicPartition& next, consumerSessionStopper& css);
};

// One published state of a topic; never changed once published.
struct topicPartitionsData {
  vt::core::Error loadErr;
  bool isInternal = false;
  std::vector<std::shared_ptr<topicPartition>> partitions;          // element i is partition i
  std::vector<std::shared_ptr<topicPartition>> writablePartitions;  // without load errors
  std::string topic;
  int64_t when = 0;  // Unix seconds at which a metadata response last named the topic
};

// One topic of a side; the same object for as long as the topic is present.
class topicPartitions {
 public:
  topicPartitions();
  std::shared_ptr<const topicPartitionsData> load() const { return v.load(); }
  void store(std::shared_ptr<const topicPartitionsData> d) {
    v.store(std::move(d));
    version_.fetch_add(1, std::memory_order_release);
  }
  // Changes after every store, once the new state can be loaded: a reader that read it before
  // loading the state holds a state at least as new as the version says.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  vt::xsync::SharedSnapshot<const topicPartitionsData> v;
  std::mutex partsMu;  // the producer's partitioning
  std::shared_ptr<TopicPartitioner> partitioner;
  // How often the partitioner was told of a new batch (under partsMu): records refused by the
  // partition it chose tell it only when no other record did since that choice.
  uint64_t newBatchesTold = 0;
  std::shared_ptr<leastBackupInput> backupIter;  // created with the first backlog choice

 private:
  std::atomic<uint64_t> version_{0};
};

using topicsPartitionsData = std::map<std::string, std::shared_ptr<topicPartitions>>;

// The topic map of one side (the producer, a group or a direct consumer).
class topicsPartitions {
 public:
  topicsPartitions();
  std::shared_ptr<const topicsPartitionsData> load() const { return v_.load(); }
  void storeData(std::shared_ptr<const topicsPartitionsData> m) {
    v_.store(std::move(m));
    version_.fetch_add(1, std::memory_order_release);
  }
  // As topicPartitions::version, for the map.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // A map with an entry for every name: the current one when all are present, else a copy with
  // new topics added. Publishes nothing.
  std::shared_ptr<const topicsPartitionsData> ensureTopics(const std::vector<std::string>& names);
  void storeTopics(const std::vector<std::string>& names);
  std::shared_ptr<topicsPartitionsData> clone() const;
  // Publishes a copy without the names, only when one was present.
  void purgeTopics(const std::vector<std::string>& names);

 private:
  vt::xsync::SharedSnapshot<const topicsPartitionsData> v_;
  std::atomic<uint64_t> version_{0};
};

// Stops the consumer session at most once while cursors move, and starts a new one afterwards.
class consumerSessionStopper {
 public:
  explicit consumerSessionStopper(Client* cl);
  ~consumerSessionStopper();
  Task<void> stop();
  Task<void> maybeRestart();
  bool stopped() const { return stopped_; }
  listOrEpochLoads& reloadOffsets() { return *reloadOffsets_; }

 private:
  Client* cl_;
  bool stopped_ = false;
  std::unique_ptr<listOrEpochLoads> reloadOffsets_;
  std::shared_ptr<topicsPartitions> tpsPrior_;
};

// Leader moves that a produce or fetch response announced (NOT_LEADER_FOR_PARTITION with the new
// leader), applied on the metadata loop without waiting for a metadata update.
struct kip951move {
  std::map<std::shared_ptr<recBuf>, topicPartitionData> recBufs;
  std::map<std::shared_ptr<zir::cursor>, topicPartitionData> cursors;
  std::vector<BrokerMetadata> brokers;

  // Whether the failed partition's buffer will move (version 10 and up with a current leader).
  bool maybeAddProducePartition(const kafkaproto::ProduceResponse& resp,
                                const kafkaproto::ProduceResponse::PartitionProduceResponse& p,
                                std::shared_ptr<recBuf> rb);
  // The same for a fetch response (version 16 and up).
  bool maybeAddFetchPartition(const kafkaproto::FetchResponse& resp,
                              const kafkaproto::FetchResponse::PartitionData& p,
                              std::shared_ptr<zir::cursor> c);
  // Starts the move on the metadata loop; returns at once.
  void maybeBeginMove(Client* cl);

  // The three steps, run on the metadata loop's task.
  void ensureBrokers(Client* cl);
  void ensureSinksAndSources(Client* cl);
  Task<void> doMove(Client* cl);
};

// Copy-on-write maps of the consumer.
using mtps = std::map<std::string, std::vector<int32_t>>;
// "a[0 1], b[5]": topics ascending, partitions ascending.
std::string String(const mtps& m);

class amtps {
 public:
  // Absent when nothing was stored.
  std::shared_ptr<const mtps> read() const { return v_.load(); }
  void store(mtps m) { v_.store(std::make_shared<const mtps>(std::move(m))); }
  mtps clone() const;
  // Not atomic against another write: writers are serialised by their caller.
  void write(const std::function<void(mtps&)>& fn);

 private:
  std::atomic<std::shared_ptr<const mtps>> v_;
};

struct pausedPartitions {
  bool all = false;     // the whole topic is paused
  std::set<int32_t> m;  // partitions paused one by one
};

// The paused topics and partitions of a consumer. Published whole and never changed once
// published: writers change a private copy.
class pausedTopics {
 public:
  // Whether the partition is paused; partition -1 asks whether the topic is paused as a whole.
  bool has(const std::string& topic, int32_t partition) const;
  // Each topic is paused as a whole; its individually paused partitions stay recorded.
  void addTopics(const std::vector<std::string>& topics);
  // Each topic gets a record, even when given no partitions; the partitions are paused.
  void addPartitions(const std::map<std::string, std::vector<int32_t>>& tps);
  // Each topic stops being paused as a whole; partitions paused one by one stay paused, and a
  // record left pausing nothing is removed.
  void delTopics(const std::vector<std::string>& topics);
  // The partitions are resumed; a record pausing nothing afterwards is removed unless its
  // topic is paused as a whole.
  void delPartitions(const std::map<std::string, std::vector<int32_t>>& tps);
  // The topics paused as a whole, in name order.
  std::vector<std::string> pausedTopicNames() const;
  // For every recorded topic its individually paused partitions (possibly none), ascending.
  std::map<std::string, std::vector<int32_t>> pausedPartitionLists() const;
  const std::map<std::string, pausedPartitions>& records() const { return t_; }

 private:
  std::map<std::string, pausedPartitions> t_;
};
pausedTopics clone(const pausedTopics& p);

std::map<std::string, int32_t> dupmsi32(const std::map<std::string, int32_t>& m);

// Marks an impossible state: logged at error through the client's logger with the invariant
// prefix; stops the process only when PANIC_ON_INVARIANT_VIOLATION is set.
void invariantViolation(Client* cl, std::string_view text);

}  // namespace zolvane::zir
