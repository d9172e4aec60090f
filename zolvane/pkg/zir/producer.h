#pragma once

// The producing half of a client as far as the core needs it: the topic map the metadata loop
// keeps, the record buffers of partitions and the per-broker sinks they belong to, the records
// that wait for a topic the client does not know yet, and the ordered completion of record
// promises. Building batches, the drain that sends them and idempotent sequencing belong to the
// producer itself; here a sink counts the drains asked of it and a buffer keeps what was
// partitioned into it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/xsync/channel.h"
#include "zolvane/pkg/zir/record.h"
#include "zolvane/pkg/zir/records.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {

class sink;

// The record buffer of one producing partition.
class recBuf {
 public:
  recBuf(Client* cl, std::string topic, int32_t partition);
  Client* const cl;
  const std::string topic;
  const int32_t partition;
  int32_t maxRecordBatchBytes = 0;

  std::mutex mu;  // guards sink, tpd, failing and batches
  std::shared_ptr<zir::sink> sink;
  int recBufsIdx = -1;  // position in the sink's list; -1 while in none (the sink's lock)
  topicPartitionData tpd;
  bool failing = false;  // not drained until cleared
  bool purged = false;
  std::vector<std::shared_ptr<promisedRec>> batches;  // records partitioned here, in order
  // How many records are buffered here; read without the lock by partitioners that weigh
  // partitions by backlog.
  std::atomic<int64_t> bufferedRecs{0};

  // Appends a record. With abortOnNewBatch the buffer may refuse a record that would start a
  // new batch; it reports whether it took the record.
  bool bufferRecord(std::shared_ptr<promisedRec> pr, bool abortOnNewBatch);
  // Takes every buffered record out, under mu.
  std::vector<std::shared_ptr<promisedRec>> takeAllLocked();

  // Clears failing and, with records buffered, asks the sink to drain.
  void clearFailing();
  // Counts a failed load against the first batch; with nothing buffered, nothing happens.
  void bumpRepeatedLoadErr(const vt::core::Error& err);
};

// The producer's per-broker sink.
class sink {
 public:
  sink(Client* cl, int32_t nodeID);
  Client* const cl;
  const int32_t nodeID;
  std::atomic<int16_t> produceVersion{-1};
  int64_t inflightLimit = 1;

  void maybeDrain();
  void addRecBuf(const std::shared_ptr<recBuf>& rb);
  void removeRecBuf(const std::shared_ptr<recBuf>& rb);
  std::vector<std::shared_ptr<recBuf>> recBufsSnapshot();
  int64_t drains() const { return drainRequests_.load(); }

 private:
  std::mutex recBufsMu_;
  std::vector<std::shared_ptr<recBuf>> recBufs_;
  size_t recBufsStart_ = 0;
  std::atomic<int64_t> drainRequests_{0};
};

// The candidate partitions of one partitioning, walked from the last down, each with the number
// of records its buffer holds. One per topic, re-aimed before each use under the topic's
// partitioning lock.
class leastBackupInput final : public TopicBackupIter {
 public:
  void aim(const std::vector<std::shared_ptr<topicPartition>>* candidates);
  std::pair<int, int64_t> Next() override;
  int Rem() override { return rem_; }

 private:
  const std::vector<std::shared_ptr<topicPartition>>* mapping_ = nullptr;
  int rem_ = 0;
};

// Records produced to a topic the client has no metadata for yet.
struct unknownTopicProduces {
  std::vector<std::shared_ptr<promisedRec>> buffered;  // in arrival order
  std::shared_ptr<vt::xsync::Channel<vt::core::Error>> wait =
      std::make_shared<vt::xsync::Channel<vt::core::Error>>(1);
  std::shared_ptr<vt::xsync::Channel<vt::core::Error>> fatal =
      std::make_shared<vt::xsync::Channel<vt::core::Error>>(1);
};

class producer {
 public:
  void init(Client* cl);

  topicsPartitions topics;
  std::mutex unknownTopicsMu;
  std::map<std::string, std::shared_ptr<unknownTopicProduces>> unknownTopics;

  // Fails what waits for the named topics, forgets them and finishes their partitions' records.
  Task<void> purgeTopics(std::vector<std::string> names);
  // Queues a finished batch; one task calls the record promises of batches in push order.
  void promiseBatch(batchPromise b);

 private:
  Task<void> finishBatches(batchPromise first);
  Client* cl_ = nullptr;
  ringBatchPromise batchPromises_;
};

}  // namespace zolvane::zir
