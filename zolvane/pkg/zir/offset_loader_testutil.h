#pragma once

// The topic state that offset-loading tests load into: one topic whose partitions each have a
// cursor, all led by one node at one leader epoch.

#include <memory>
#include <string>
#include <vector>

#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir::testutil {

// Partition i is led as parts[i] says.
inline std::shared_ptr<topicsPartitions> loaderTopicState(
    const std::string& topic, const std::vector<topicPartitionData>& parts) {
  auto data = std::make_shared<topicPartitionsData>();
  data->topic = topic;
  for (size_t p = 0; p < parts.size(); ++p) {
    auto tp = std::make_shared<topicPartition>();
    tp->tpd = parts[p];
    tp->cursor = std::make_shared<cursor>();
    tp->cursor->topic = topic;
    tp->cursor->partition = static_cast<int32_t>(p);
    tp->cursor->tpd = tp->tpd;
    data->partitions.push_back(tp);
  }
  auto tpsOne = std::make_shared<topicPartitions>();
  tpsOne->store(data);
  auto m = std::make_shared<topicsPartitionsData>();
  (*m)[topic] = tpsOne;
  auto tps = std::make_shared<topicsPartitions>();
  tps->storeData(m);
  return tps;
}

inline std::shared_ptr<topicsPartitions> loaderTopicState(const std::string& topic, int partitions,
                                                          int32_t leader, int32_t leaderEpoch) {
  return loaderTopicState(topic, std::vector<topicPartitionData>(static_cast<size_t>(partitions),
                                                                 {leader, leaderEpoch}));
}

inline std::shared_ptr<cursor> loaderCursor(const topicsPartitions& tps, const std::string& topic,
                                            int32_t partition) {
  return tps.load()->at(topic)->load()->partitions.at(static_cast<size_t>(partition))->cursor;
}

}  // namespace zolvane::zir::testutil
