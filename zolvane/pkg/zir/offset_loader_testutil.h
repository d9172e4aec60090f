#pragma once

// The topic state that offset-loading tests load into: one topic whose partitions each have a
// cursor, all led by one node at one leader epoch.

#include <memory>
#include <string>

#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir::testutil {

inline std::shared_ptr<topicsPartitions> loaderTopicState(const std::string& topic, int partitions,
                                                          int32_t leader, int32_t leaderEpoch) {
  auto data = std::make_shared<topicPartitionsData>();
  data->topic = topic;
  for (int32_t p = 0; p < partitions; ++p) {
    auto tp = std::make_shared<topicPartition>();
    tp->tpd = {leader, leaderEpoch};
    tp->cursor = std::make_shared<cursor>();
    tp->cursor->topic = topic;
    tp->cursor->partition = p;
    tp->cursor->tpd = tp->tpd;
    data->partitions.push_back(tp);
  }
  auto parts = std::make_shared<topicPartitions>();
  parts->store(data);
  auto m = std::make_shared<topicsPartitionsData>();
  (*m)[topic] = parts;
  auto tps = std::make_shared<topicsPartitions>();
  tps->storeData(m);
  return tps;
}

inline std::shared_ptr<cursor> loaderCursor(const topicsPartitions& tps, const std::string& topic,
                                            int32_t partition) {
  return tps.load()->at(topic)->load()->partitions.at(static_cast<size_t>(partition))->cursor;
}

}  // namespace zolvane::zir::testutil
