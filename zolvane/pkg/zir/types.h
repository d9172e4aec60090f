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

#include "zolvane/pkg/zir/partitioner.h"

namespace zolvane::zir {

// The acks value of produce requests: -1 all in-sync replicas, 0 none, 1 the leader only.
struct Acks {
  int16_t val = -1;
  bool operator==(const Acks&) const = default;
};

// A leader epoch (-1 for none) and an offset.
struct EpochOffset {
  int32_t Epoch = -1;
  int64_t Offset = 0;
  // Epochs compare first, then offsets.
  bool Less(const EpochOffset& o) const {
    return Epoch < o.Epoch || (Epoch == o.Epoch && Offset < o.Offset);
  }
  bool operator==(const EpochOffset&) const = default;
};

// Positions by topic and partition: each the next offset to consume, with the leader epoch of
// the record before it.
using EpochOffsets = std::map<std::string, std::map<int32_t, EpochOffset>>;

// Where consuming starts or resets. `at` is an exact offset when >= 0, -2 the partition's start,
// -1 its end, atCommitted the group's committed offset, or a time in Unix milliseconds when
// afterMilli is set; `relative` moves it. `epoch` is the leader epoch of the record consumed
// before the position (-1 for none), `currentEpoch` the partition's leader epoch sent with
// lookups. noReset keeps an out-of-range position from being reset. Every operation returns a
// changed copy, and every positioning one but AfterMilli clears afterMilli.
struct Offset {
  static constexpr int64_t atCommitted = -999;

  int64_t at = 0;
  int64_t relative = 0;
  int32_t epoch = 0;
  int32_t currentEpoch = 0;
  bool noReset = false;
  bool afterMilli = false;

  // The exact offset (a value below -2 means the start).
  Offset At(int64_t at) const;
  Offset AtStart() const { return At(-2); }
  Offset AtEnd() const { return At(-1); }
  Offset AtCommitted() const;
  Offset Relative(int64_t n) const;
  // A negative epoch stores -1.
  Offset WithEpoch(int32_t e) const;
  // The first record at or after the time.
  Offset AfterMilli(int64_t millisec) const;
  zir::EpochOffset EpochOffset() const { return {epoch, at}; }
  // "{at[+-relative] e<epoch> ce<currentEpoch>}"
  std::string String() const;
  std::string MarshalJSON() const;
  bool operator==(const Offset&) const = default;
};

// No distance, no epoch.
inline Offset NewOffset() { return Offset{0, 0, -1, 0, false, false}; }

// 0 reads uncommitted records, 1 only committed ones.
struct IsolationLevel {
  int8_t level = 0;
};

// A list as log and error texts print it: "[a b c]".
std::string bracketed(const std::vector<std::string>& names);
std::string bracketed(const std::vector<int32_t>& numbers);

// A consumer-group balancer (balancer.h).
class GroupBalancer;

// (lag per topic and partition, topic order, partition order) -> (topic order, partition order).
using PreferLagFn =
    std::function<std::pair<std::vector<std::string>, std::map<std::string, std::vector<int32_t>>>(
        const std::map<std::string, std::map<int32_t, int64_t>>& lag,
        std::vector<std::string> topicOrder,
        std::map<std::string, std::vector<int32_t>> partitionOrder)>;

}  // namespace zolvane::zir
