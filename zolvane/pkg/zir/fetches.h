#pragma once

// What a poll hands back: the records and errors of fetch responses, grouped by topic and
// partition, and the read-only walks over them. A poll gives these values to the caller, so
// nothing here locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kafkaproto/message.h"
#include "pkg/core/error.h"
#include "zolvane/pkg/zir/record.h"

namespace zolvane::zir {

struct FetchPartition {
  int32_t Partition = 0;
  vt::core::Error Err;
  int64_t HighWatermark = 0;
  int64_t LastStableOffset = 0;
  int64_t LogStartOffset = 0;
  std::vector<std::shared_ptr<Record>> Records;  // in offset order

  void EachRecord(const std::function<void(Record*)>& fn) const;
};

struct FetchTopic {
  std::string Topic;
  kafkaproto::Uuid TopicID{};  // all zero when unknown
  std::vector<FetchPartition> Partitions;

  void EachPartition(const std::function<void(FetchPartition)>& fn) const;
  void EachRecord(const std::function<void(Record*)>& fn) const;
  std::vector<std::shared_ptr<Record>> Records() const;
};

// One topic's name with one of its partitions.
struct FetchTopicPartition : FetchPartition {
  std::string Topic;
  void EachRecord(const std::function<void(Record*)>& fn) const { FetchPartition::EachRecord(fn); }
};

struct FetchError {
  std::string Topic;
  int32_t Partition = 0;
  vt::core::Error Err;
};

// What one fetch response of one broker produced.
struct Fetch {
  std::vector<FetchTopic> Topics;
};

// The shape a poll returns instead of data when its context ends or the client closed: one
// topic without a name holding partition -1 with the error.
Fetch errFetch(vt::core::Error err);

class FetchesRecordIter;

class Fetches : public std::vector<Fetch> {
 public:
  using std::vector<Fetch>::vector;

  std::vector<FetchError> Errors() const;
  void EachError(
      const std::function<void(const std::string&, int32_t, const vt::core::Error&)>& fn) const;
  // The first error in fetch, topic, partition order.
  vt::core::Error Err() const;
  // The error of the first partition of the first topic of the first fetch only; meant for
  // error fetches.
  vt::core::Error Err0() const;
  // True only for a lone error fetch carrying the client-closed error.
  bool IsClientClosed() const;
  void EachPartition(const std::function<void(const FetchTopicPartition&)>& fn) const;
  // One fetch: its topics as stored. Several: one call per topic name with the partitions of
  // every fetch merged and a zero topic ID, in no fixed order.
  void EachTopic(const std::function<void(const FetchTopic&)>& fn) const;
  void EachRecord(const std::function<void(Record*)>& fn) const;
  std::vector<std::shared_ptr<Record>> Records() const;
  int64_t NumRecords() const;
  // No partition holds a record; errors do not count.
  bool Empty() const;
  // Over these fetches, which must outlive the iterator; on a temporary the iterator keeps the
  // fetches itself.
  FetchesRecordIter RecordIter() const&;
  FetchesRecordIter RecordIter() &&;
};

// Walks the records of fetches in fetch, topic, partition and record order, skipping whatever
// holds none. Built over a list it refers to that list, which must outlive it; built from a
// moved list it keeps that list.
class FetchesRecordIter {
 public:
  explicit FetchesRecordIter(const std::vector<Fetch>& fetches);
  explicit FetchesRecordIter(std::vector<Fetch>&& fetches);
  FetchesRecordIter(const FetchesRecordIter&) = delete;
  FetchesRecordIter& operator=(const FetchesRecordIter&) = delete;
  FetchesRecordIter(FetchesRecordIter&& o) noexcept { *this = std::move(o); }
  FetchesRecordIter& operator=(FetchesRecordIter&& o) noexcept;
  bool Done() const { return fi_ >= fetches_->size(); }
  // The current record, then moves on. Calling it once Done is a caller's mistake: it is
  // reported as an invariant violation and answered with null.
  Record* Next();

 private:
  void prepareNext();
  std::vector<Fetch> owned_;
  const std::vector<Fetch>* fetches_ = &owned_;
  size_t fi_ = 0;  // the first fetch not yet finished
  size_t ti_ = 0;
  size_t pi_ = 0;
  size_t ri_ = 0;
};

}  // namespace zolvane::zir
