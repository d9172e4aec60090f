// One metadata update pass: which topics to ask about, the Metadata request, and the merge of its
// answer into the producer's and the consumer's topic state, partition by partition.

#include <algorithm>
#include <set>

#include "kafkaproto/generated/metadata_response.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/metadata.h"
#include "zolvane/pkg/zir/producer.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;
namespace kp = kafkaproto;

namespace {

int64_t unixSeconds(vt::core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
      .count();
}

// Whether a topic last seen at `when` (Unix seconds; 0 never) has been missing for longer than
// the configured time.
bool missingLongEnough(const Client* cl, int64_t when) {
  // A time of 0 is answered as not missing long enough, so callers that treat a never-seen topic
  // differently have to test for 0 themselves, as updateMetadata does for produced topics.
  if (when == 0) return false;
  int64_t missing = unixSeconds(*cl->clock) - when;
  // The comparison is strict and works in whole seconds. With a limit of 15 s and a topic last
  // seen at 100, the answer is still false at 115 and becomes true at 116.
  return std::chrono::seconds(missing) > cl->cfg.missingTopicDelete;
}

// An all-zero ID means that the response carried no topic ID. mergeTopicPartitions uses this to
// notice an ID that was known before and is now absent.
bool zeroID(const kp::Uuid& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

std::shared_ptr<topicPartitionsData> newPartitions(Client* cl, const metadataTopic& mt,
                                                   bool isProduce);

// Builds one partition's state from the response, with either a recBuf or a cursor, never both.
// The leader and epoch are stored twice, in the partition and in its buffer or cursor, and the two
// copies start equal. Nothing is attached to the sink or source here; mergeTopicPartitions does
// that only for partitions it did not have before.
std::shared_ptr<topicPartition> newPartition(Client* cl, const metadataPartition& mp,
                                             bool isProduce) {
  auto tp = std::make_shared<topicPartition>();
  tp->loadErr = kerr::ErrorForCode(mp.loadErr);
  tp->tpd = topicPartitionData{mp.leader, mp.leaderEpoch};
  if (isProduce) {
    auto rb = std::make_shared<recBuf>(cl, mp.topic, mp.partition);
    rb->maxRecordBatchBytes = cl->maxRecordBatchBytesForTopic(mp.topic);
    rb->failing = mp.loadErr != 0;
    rb->sink = mp.sns.sink;
    rb->tpd = tp->tpd;
    tp->records = rb;
  } else {
    auto c = std::make_shared<cursor>();
    c->topic = mp.topic;
    c->topicID = mp.topicID;
    c->partition = mp.partition;
    c->keepControl = cl->cfg.keepControl;
    c->source = mp.sns.source;
    c->tpd = tp->tpd;
    tp->cursor = c;
  }
  return tp;
}

// Turns a parsed topic into a new snapshot. The position in partitions equals the partition
// number, because fetchTopicMetadata has sorted them and rejected gaps. writablePartitions shares
// the same pointers but leaves out partitions with a load error.
std::shared_ptr<topicPartitionsData> newPartitions(Client* cl, const metadataTopic& mt,
                                                   bool isProduce) {
  auto d = std::make_shared<topicPartitionsData>();
  d->loadErr = mt.loadErr;
  d->isInternal = mt.isInternal;
  d->topic = mt.topic;
  d->when = unixSeconds(*cl->clock);
  for (const metadataPartition& mp : mt.partitions) {
    std::shared_ptr<topicPartition> tp = newPartition(cl, mp, isProduce);
    d->partitions.push_back(tp);
    if (!tp->loadErr) d->writablePartitions.push_back(tp);
  }
  return d;
}

// Both parameters are taken by value so that the coroutine's frame owns them: the spawned task can
// outlive the pass whose local vector it was given.
Task<void> purgeInTask(std::shared_ptr<Client> cl, std::vector<std::string> topics) {
  co_await cl->PurgeTopicsFromClient(topics);
}

}  // namespace

// Returns one entry per named topic. Only a failed request fails the whole call; a problem with a
// single topic goes into that entry's loadErr and leaves its partitions empty, so the merge can
// treat each topic separately.
Task<Result<std::map<std::string, std::shared_ptr<metadataTopic>>>> Client::fetchTopicMetadata(
    bool all, std::vector<std::string> reqTopics) {
  fetchMetaResult fm = co_await fetchMetadataForTopics(ctx, all, std::move(reqTopics));
  if (fm.err) co_return fm.err;
  const kp::MetadataResponse& resp = *fm.resp;
  storeCachedMappedMetadata(resp, nullptr);
  // Epochs are kept only if this check passes and the response is version 7 or later. Otherwise
  // every partition gets -1, and two such answers compare as equal rather than as a rewind.
  const bool useLeaderEpoch = supportsKeyVersion(23, 2);
  std::map<std::string, std::shared_ptr<metadataTopic>> out;
  for (const auto& topic : resp.Topics) {
    if (!topic.Name) {
      logKV(LogLevelWarn,
            "metadata response contained nil topic name even though we did not request with "
            "topic IDs, skipping");
      continue;
    }
    auto mt = std::make_shared<metadataTopic>();
    mt->loadErr = kerr::ErrorForCode(topic.ErrorCode);
    mt->isInternal = topic.IsInternal;
    mt->topic = *topic.Name;
    // The entry goes into the map before the checks below, so a topic that fails one is still
    // present with its error. Leaving it out would make updateMetadata treat it as missing from
    // the answer.
    out[*topic.Name] = mt;
    if (mt->loadErr) continue;
    if (topic.Name->size() > 249) {
      mt->loadErr = Errorf("invalid long topic name of (len %d) greater than max allowed 249",
                           topic.Name->size());
      continue;
    }
    // A broker never answers a topic without partitions and without an error: take it as not
    // known yet, which keeps what waits for it waiting.
    if (topic.Partitions.empty()) {
      mt->loadErr = kerr::UnknownTopicOrPartition();
      continue;
    }
    std::vector<const kp::MetadataResponse::MetadataResponsePartition*> parts;
    for (const auto& p : topic.Partitions) parts.push_back(&p);
    // Sorting pointers avoids copying the partitions and lets the next loop compare each index
    // with its position. Indexes 0, 1, 3 fail at position 2, which holds 3; a duplicate such as 0,
    // 1, 1 fails there too, because it holds 1.
    std::sort(parts.begin(), parts.end(),
              [](const auto* a, const auto* b) { return a->PartitionIndex < b->PartitionIndex; });
    bool gap = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i]->PartitionIndex != static_cast<int32_t>(i)) {
        mt->loadErr = Errorf(
            "kafka did not reply with a comprensive set of partitions for a topic; we expected "
            "partition %d but saw %d",
            i, parts[i]->PartitionIndex);
        gap = true;
        break;
      }
    }
    // The break above left only the inner loop. Without this check a topic with a gap would still
    // have its partitions filled in, and positions would no longer match partition numbers.
    if (gap) continue;
    for (const auto* p : parts) {
      metadataPartition mp;
      mp.topic = *topic.Name;
      mp.topicID = topic.TopicId;
      mp.partition = p->PartitionIndex;
      mp.loadErr = p->ErrorCode;
      mp.leader = p->LeaderId;
      mp.leaderEpoch = resp.GetVersion() >= 7 && useLeaderEpoch ? p->LeaderEpoch : -1;
      // Every buffer and cursor belongs to some sink or source, even without a leader.
      if (mp.loadErr != 0) mp.leader = seedNodeID(0);
      {
        // The lock covers both the leader and the replicas, since ensureSinkAndSourceLocked
        // expects it to be held. Negative replica ids get no sink or source.
        std::lock_guard lock(sinksAndSourcesMu);
        mp.sns = ensureSinkAndSourceLocked(mp.leader);
        for (int32_t r : p->ReplicaNodes) {
          if (r >= 0) ensureSinkAndSourceLocked(r);
        }
      }
      mt->partitions.push_back(std::move(mp));
    }
  }
  co_return out;
}

// Runs one pass. The Error is set, with a null multiUpdateWhy, only when the fetch itself failed.
// Otherwise the multiUpdateWhy collects the topics and partitions that still need another pass,
// and the Error is empty.
Task<std::pair<std::shared_ptr<multiUpdateWhy>, Error>> Client::updateMetadata() {
  using result = std::pair<std::shared_ptr<multiUpdateWhy>, Error>;
  // This snapshot serves the whole pass, across its suspensions, so a topic added meanwhile is not
  // part of it. Its entries point to shared topicPartitions, so what the merges store is visible
  // through it.
  std::shared_ptr<const topicsPartitionsData> producing = producer->topics.load();
  const bool all = cfg.regex;
  std::shared_ptr<topicsPartitions> consuming = consumer->sideTopics();
  std::shared_ptr<groupExternal> external = consumer->g ? consumer->g->loadExternal() : nullptr;

  std::vector<std::string> reqTopics;
  if (!all) {
    // The set removes duplicates: a topic that is both produced and consumed is requested once. In
    // regex mode the list stays empty and the all flag carries the request.
    std::set<std::string> names;
    for (const auto& entry : *producing) names.insert(entry.first);
    if (consuming) {
      for (const auto& entry : *consuming->load()) names.insert(entry.first);
    }
    if (external) {
      external->fn([&](const std::map<std::string, int32_t>& m) {
        for (const auto& entry : m) names.insert(entry.first);
      });
    }
    reqTopics.assign(names.begin(), names.end());
  }

  Result<std::map<std::string, std::shared_ptr<metadataTopic>>> fetched =
      co_await fetchTopicMetadata(all, reqTopics);
  if (!fetched.ok()) {
    // The empty list stands for every topic: all produced partitions and all topics with waiting
    // records are told of the failure.
    bumpMetadataFailForTopics(*producing, fetched.error(), {});
    co_return result(nullptr, fetched.error());
  }
  const std::map<std::string, std::shared_ptr<metadataTopic>>& latest = *fetched;
  if (external) external->updateLatest(latest);

  auto why = std::make_shared<multiUpdateWhy>();
  // Without a consuming side an empty map is used, so the merge loop further down needs no null
  // check.
  std::shared_ptr<const topicsPartitionsData> consumerMap =
      consuming ? consuming->load() : std::make_shared<const topicsPartitionsData>();
  std::shared_ptr<const topicsPartitionsData> extended;
  if (all && consuming) {
    std::vector<std::string> names;
    for (const auto& entry : latest) names.push_back(entry.first);
    // The answer's topics are added to the consumed ones here, and the resulting map is stored
    // back only at the end of the pass, after the merges have filled its entries.
    extended = consuming->ensureTopics(names);
    consumerMap = extended;
    std::vector<std::string> purge;
    for (const auto& entry : *extended) {
      if (latest.count(entry.first) != 0) continue;
      if (missingLongEnough(this, entry.second->load()->when)) {
        purge.push_back(entry.first);
      } else {
        why->add(entry.first, -1, errMissingTopic());
      }
    }
    if (!purge.empty()) {
      logKV(LogLevelInfo,
            "regex consumer purging topics that were previously consumed because they are "
            "missing in a metadata response, we are assuming they are deleted",
            "topics", purge);
      // The purge runs through this loop, which is busy with the pass.
      spawn(purgeInTask(shared_from_this(), purge));
    }
  }

  // One stopper is shared by all merges of the pass. Each cursor migration receives it, and
  // maybeRestart is awaited once after the last merge rather than once per topic. The failed-fetch
  // return comes before this point, so it has nothing to restart.
  consumerSessionStopper css(this);
  std::vector<std::string> missingProducing;
  for (const auto& entry : *producing) {
    auto it = latest.find(entry.first);
    if (it == latest.end()) {
      missingProducing.push_back(entry.first);
      continue;
    }
    co_await mergeTopicPartitions(entry.first, *entry.second, *it->second, true, css, *why);
  }
  for (const auto& entry : *consumerMap) {
    auto it = latest.find(entry.first);
    if (it == latest.end()) continue;
    co_await mergeTopicPartitions(entry.first, *entry.second, *it->second, false, css, *why);
  }

  // A topic missing from one answer may be a lagging broker: it is taken as deleted, and purged
  // with its buffered records, only once it was missing for longer than the configured time; one
  // never seen at all fails its records.
  std::vector<std::string> failed, deleted;
  for (const std::string& t : missingProducing) {
    int64_t when = producing->at(t)->load()->when;
    if (missingLongEnough(this, when)) {
      // Only a pass that asked by name fails a never-seen topic at once. In regex mode, or when
      // the topic was seen recently, the absence is just recorded as a reason for another pass.
      deleted.push_back(t);
    } else if (!all && when == 0) {
      failed.push_back(t);
    } else {
      why->add(t, -1, errMissingTopic());
    }
  }
  if (!deleted.empty()) {
    logKV(LogLevelInfo,
          "purging produced topics that are missing in metadata for longer than "
          "ConsiderMissingTopicDeletedAfter, we are assuming they are deleted",
          "topics", deleted);
    // The purge runs through this loop, which is busy with the pass.
    spawn(purgeInTask(shared_from_this(), deleted));
  }
  // This guard is needed because bumpMetadataFailForTopics reads an empty list as every topic:
  // calling it with nothing failed would report an error to all producing partitions.
  if (!failed.empty()) {
    bumpMetadataFailForTopics(
        *producing, Errorf("metadata request did not return topics: %s", bracketed(failed)),
        failed);
  }
  co_await css.maybeRestart();
  if (extended) consuming->storeData(extended);
  co_return result(why, Error());
}

// Merges one topic's answer into its state. It pairs old and new partitions by index, decides for
// each whether to keep the old data, reuse its buffer or cursor, or migrate it, and then publishes
// a new snapshot. Each case that keeps old data because of a problem adds a reason to retryWhy.
Task<void> Client::mergeTopicPartitions(const std::string& topic, topicPartitions& l,
                                        const metadataTopic& mt, bool isProduce,
                                        consumerSessionStopper& css, multiUpdateWhy& retryWhy) {
  std::shared_ptr<const topicPartitionsData> old = l.load();
  // The changes go into a copy, so code still holding the old snapshot sees it unchanged. On a
  // topic-wide load error the copy keeps its old partitions and only the fields set below differ.
  auto lv = std::make_shared<topicPartitionsData>(*old);
  std::shared_ptr<topicPartitionsData> r = newPartitions(this, mt, isProduce);
  const bool hadPartitions = !old->partitions.empty();

  lv->loadErr = r->loadErr;
  lv->isInternal = r->isInternal;
  lv->topic = r->topic;
  lv->when = r->when;  // the last time a response named the topic

  auto publish = [&]() {
    if (isProduce) {
      storePartitionsUpdate(topic, l, lv, hadPartitions);
    } else {
      l.store(lv);
    }
  };

  if (r->loadErr) {
    if (isProduce) {
      for (const auto& p : old->partitions) {
        if (p->records) p->records->bumpRepeatedLoadErr(r->loadErr);
      }
    } else if (!kerr::IsRetriable(r->loadErr) || cfg.keepRetryableFetchErrors) {
      // Retriable errors reach the consumer only if the configuration asks for them; they are
      // retried through retryWhy either way. Partition -1 stands for the whole topic.
      consumer->addFakeReadyForDraining(topic, -1, r->loadErr,
                                        "metadata refresh has a load error on this entire topic");
    }
    retryWhy.add(topic, -1, r->loadErr);
    publish();
    co_return;
  }

  // The count is taken before the loop because the loop appends to r->partitions. With 4 old
  // partitions and 2 in the answer, old ones 2 and 3 are appended at exactly positions 2 and 3,
  // and the loop for added partitions below does nothing.
  const size_t fresh = r->partitions.size();
  for (size_t part = 0; part < old->partitions.size(); ++part) {
    const std::shared_ptr<topicPartition>& oldTP = old->partitions[part];
    const int32_t p32 = static_cast<int32_t>(part);
    if (part >= fresh) {
      // The partition is copied before its error is set, because the old object belongs to a
      // snapshot others may be reading. The copy is not added to writablePartitions.
      auto keep = std::make_shared<topicPartition>(*oldTP);
      keep->loadErr = errMissingMetadataPartition();
      r->partitions.push_back(keep);
      logKV(LogLevelDebug,
            "metadata update is missing partition in topic, we are keeping the partition around "
            "for safety -- use PurgeTopicsFromClient if you wish to remove the topic",
            "topic", topic, "partition", p32);
      if (isProduce && oldTP->records) {
        oldTP->records->bumpRepeatedLoadErr(errMissingMetadataPartition());
      }
      retryWhy.add(topic, p32, errMissingMetadataPartition());
      continue;
    }
    // This object is shared by both lists of r. The branches below therefore overwrite its
    // contents instead of replacing the pointer, which would leave the writable list with a stale
    // object.
    const std::shared_ptr<topicPartition>& newTP = r->partitions[part];
    if (newTP->loadErr) {
      // The error is saved first, because copying the old partition over the new one overwrites
      // loadErr.
      Error err = newTP->loadErr;
      *newTP = *oldTP;
      newTP->loadErr = err;
      if (isProduce) {
        if (newTP->records) newTP->records->bumpRepeatedLoadErr(err);
      } else if (!kerr::IsRetriable(err) || cfg.keepRetryableFetchErrors) {
        consumer->addFakeReadyForDraining(topic, p32, err,
                                          "metadata refresh has a load error on this partition");
      }
      retryWhy.add(topic, p32, err);
      continue;
    }
    if (newTP->tpd.leaderEpoch < oldTP->tpd.leaderEpoch) {
      // The count travels with the copied old partition. From a count of 0, with epoch 7 held and
      // 6 answered each time, five answers are ignored and the sixth is accepted.
      if (oldTP->epochRewinds < 5) {
        logKV(LogLevelDebug, "metadata leader epoch went backwards, ignoring update", "topic",
              topic, "partition", p32, "old_leader_epoch", oldTP->tpd.leaderEpoch,
              "new_leader_epoch", newTP->tpd.leaderEpoch, "current_num_rewinds",
              static_cast<int64_t>(oldTP->epochRewinds) + 1);
        *newTP = *oldTP;
        ++newTP->epochRewinds;
        retryWhy.add(topic, p32, errEpochRewind());
        continue;
      }
      logKV(LogLevelInfo,
            "metadata leader epoch went backwards repeatedly, we are now keeping the metadata "
            "to allow forward progress",
            "topic", topic, "partition", p32, "old_leader_epoch", oldTP->tpd.leaderEpoch,
            "new_leader_epoch", newTP->tpd.leaderEpoch);
    }
    if (!isProduce && newTP->cursor && oldTP->cursor && zeroID(newTP->cursor->topicID) &&
        !zeroID(oldTP->cursor->topicID)) {
      logKV(LogLevelWarn,
            "metadata update is missing the topic ID when we previously had one, ignoring update",
            "topic", topic, "partition", p32);
      *newTP = *oldTP;
      retryWhy.add(topic, p32, errMissingTopicID());
      continue;
    }
    // With leader and epoch both unchanged, the existing buffer or cursor replaces the one just
    // built, so buffered records and the consuming position stay with the partition.
    if (newTP->tpd == oldTP->tpd) {
      logKV(LogLevelDebug, "metadata refresh has identical topic partition data", "topic", topic,
            "partition", p32, "leader", newTP->tpd.leader, "leader_epoch", newTP->tpd.leaderEpoch);
      if (isProduce) {
        newTP->records = oldTP->records;
        if (newTP->records) newTP->records->clearFailing();
      } else {
        newTP->cursor = oldTP->cursor;
      }
      continue;
    }
    logKV(LogLevelDebug, "metadata refresh topic partition data changed", "topic", topic,
          "partition", p32, "new_leader", newTP->tpd.leader, "new_leader_epoch",
          newTP->tpd.leaderEpoch, "old_leader", oldTP->tpd.leader, "old_leader_epoch",
          oldTP->tpd.leaderEpoch);
    // A new leader or epoch moves the existing buffer or cursor over to the new partition's data.
    // Only the consuming side suspends here, and it passes the shared stopper along.
    if (isProduce) {
      oldTP->migrateProductionTo(*newTP);
    } else {
      co_await oldTP->migrateCursorTo(*newTP, css);
    }
  }

  // Only partitions beyond the old count are attached here: going from 2 to 5 attaches 2, 3 and 4,
  // and a first load attaches all. An index of -1 marks a buffer or cursor that no sink or source
  // holds yet. This happens before publishing, so a partition is attached by the time others can
  // find it.
  for (size_t part = old->partitions.size(); part < fresh; ++part) {
    const std::shared_ptr<topicPartition>& tp = r->partitions[part];
    if (isProduce) {
      if (tp->records && tp->records->recBufsIdx == -1 && tp->records->sink) {
        tp->records->sink->addRecBuf(tp->records);
      }
    } else if (tp->cursor && tp->cursor->cursorsIdx == -1 && tp->cursor->source) {
      tp->cursor->source->addCursor(tp->cursor);
    }
  }
  lv->partitions = r->partitions;
  lv->writablePartitions = r->writablePartitions;
  publish();
}

// Publishes a producing topic and settles the records that were waiting for its partitions. A
// topic that already had partitions skips the lookup; otherwise the snapshot is stored under
// unknownTopicsMu.
void Client::storePartitionsUpdate(const std::string& topic, topicPartitions& l,
                                   std::shared_ptr<const topicPartitionsData> lv,
                                   bool hadPartitions) {
  if (hadPartitions) {
    l.store(std::move(lv));
    return;
  }
  std::lock_guard lock(producer->unknownTopicsMu);
  auto it = producer->unknownTopics.find(topic);
  if (it == producer->unknownTopics.end()) {
    l.store(std::move(lv));
    return;
  }
  // This copy of the pointer keeps the waiting records alive after the map entry is erased below.
  std::shared_ptr<unknownTopicProduces> waiting = it->second;
  // A retriable error without partitions leaves the entry in place: the waiter is told of the
  // error and the records stay parked for a later pass. Any other outcome ends the wait, and the
  // records are either partitioned or failed.
  if (lv->partitions.empty() && kerr::IsRetriable(lv->loadErr)) {
    Error e = lv->loadErr;
    (void)waiting->wait->TrySend(std::move(e));
    l.store(std::move(lv));
    return;
  }
  producer->unknownTopics.erase(it);
  waiting->wait->Close();
  if (!lv->partitions.empty()) {
    // The partitions are published only once the waiting records are buffered: a record
    // produced meanwhile that found them would go ahead of the records produced before it.
    // Until then it finds none and waits for this lock.
    for (const auto& pr : waiting->buffered) doPartitionRecord(l, *lv, pr);
    l.store(std::move(lv));
  } else {
    // The snapshot is copied rather than moved here, because its loadErr is still read below.
    l.store(lv);
    batchPromise b;
    b.recs = std::move(waiting->buffered);
    b.err = lv->loadErr ? lv->loadErr : kerr::UnknownTopicOrPartition();
    // The parked records were counted when they were produced: failing them gives their room
    // back.
    producer->promiseBatch(std::move(b));
  }
}

// Reports a metadata failure to buffered partitions and to topics still waiting for their first
// partitions. An empty missingTopics selects everything; otherwise only the named topics are
// affected.
void Client::bumpMetadataFailForTopics(
    const std::map<std::string, std::shared_ptr<topicPartitions>>& requested, const Error& err,
    const std::vector<std::string>& missingTopics) {
  auto bump = [&](const topicPartitions& tp) {
    for (const auto& p : tp.load()->partitions) {
      if (p->records) p->records->bumpRepeatedLoadErr(err);
    }
  };
  if (missingTopics.empty()) {
    for (const auto& entry : requested) bump(*entry.second);
  } else {
    for (const std::string& t : missingTopics) {
      auto it = requested.find(t);
      if (it != requested.end()) bump(*it->second);
    }
  }
  // Topics with parked records have no partitions for the loop above to reach, so they are told
  // through their wait channel. Nothing is erased here: the records stay parked.
  std::lock_guard lock(producer->unknownTopicsMu);
  for (auto& entry : producer->unknownTopics) {
    if (!missingTopics.empty() &&
        std::find(missingTopics.begin(), missingTopics.end(), entry.first) == missingTopics.end()) {
      continue;
    }
    Error e = err;
    (void)entry.second->wait->TrySend(std::move(e));
  }
}

}  // namespace zolvane::zir
