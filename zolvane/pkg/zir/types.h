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
