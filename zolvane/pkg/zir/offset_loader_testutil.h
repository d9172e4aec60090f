#pragma once

// What offset-loading tests share: a topic state of one topic whose partitions each have a
// cursor, a consumer session made current over it, and a load waited for until its cursor is
// usable.

#include <memory>
#include <string>
#include <vector>

#include "kafkaproto/generated/metadata_response.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/offset_loader.h"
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

// The topic state of topic as the cluster's metadata leads it.
inline vt::core::Result<std::shared_ptr<topicsPartitions>> loaderTopicStateFromMetadata(
    Client& cl, const std::string& topic) {
  fetchMetaResult meta =
      run(cl.fetchMetadataForTopics(vt::core::Context::Background(), false, {topic}));
  if (meta.err) return meta.err;
  if (!meta.resp) return vt::core::Error("no metadata response");
  std::vector<topicPartitionData> leaders;
  for (const auto& t : meta.resp->Topics) {
    if (t.Name != topic) continue;
    leaders.resize(t.Partitions.size());
    for (const auto& p : t.Partitions) {
      if (p.PartitionIndex < 0 || static_cast<size_t>(p.PartitionIndex) >= leaders.size()) {
        return vt::core::Error("metadata names a partition out of range");
      }
      leaders[static_cast<size_t>(p.PartitionIndex)] = {p.LeaderId, p.LeaderEpoch};
    }
  }
  if (leaders.empty()) return vt::core::Error("metadata does not know " + topic);
  return loaderTopicState(topic, leaders);
}

// Replaces the consumer's session by one over tps.
inline std::shared_ptr<consumerSession> currentLoaderSession(
    Client& cl, std::shared_ptr<topicsPartitions> tps) {
  (void)run(cl.consumer->stopSession());
  std::shared_ptr<consumerSession> s = cl.consumer->startNewSession(std::move(tps));
  s->decWorker();
  return s;
}

// Loads one partition in s and waits until its cursor is usable: the cursor's offset, or nothing
// when it stays unusable.
inline std::optional<int64_t> loadAndWait(const std::shared_ptr<consumerSession>& s,
                                          const std::string& topic, int32_t partition,
                                          listOrEpochLoads::loadType typ, Offset o) {
  std::shared_ptr<cursor> c = loaderCursor(*s->tps, topic, partition);
  c->use();
  listOrEpochLoads loads;
  offsetLoad l;
  l.offset = o;
  loads.addLoad(topic, partition, typ, l);
  loads.loadWithSessionNow(s, "test");
  // A client that consumes nothing runs no metadata step to tell its session of updates: the
  // wait rings the session's metadata hook itself.
  if (!eventually([&] {
        s->doOnMetadataUpdate();
        return c->useState.load();
      })) {
    return std::nullopt;
  }
  return c->offset;
}

}  // namespace zolvane::zir::testutil
