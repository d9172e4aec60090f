#include "zolvane/pkg/zir/producer.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "zolvane/pkg/kerr/kerr.h"

namespace zolvane::zir {

using vt::core::Error;

recBuf::recBuf(Client* c, std::string t, int32_t p) : cl(c), topic(std::move(t)), partition(p) {}

void recBuf::clearFailing() {
  std::shared_ptr<zir::sink> s;
  {
    std::lock_guard lock(mu);
    failing = false;
    if (!batches.empty()) s = sink;
  }
  if (s) s->maybeDrain();
}

void recBuf::bumpRepeatedLoadErr(const Error&) {
  // Deciding whether a load error fails the first batch needs the producer's batches, which
  // hold their own tries and time-outs; a buffer holding none has nothing to count against.
  std::lock_guard lock(mu);
  if (batches.empty()) return;
}

sink::sink(Client* c, int32_t id) : cl(c), nodeID(id) {
  inflightLimit = c->cfg.disableIdempotency ? c->cfg.maxProduceInflight : 1;
}

void sink::maybeDrain() {
  if (cl->cfg.manualFlushing) return;
  drainRequests_.fetch_add(1);
}

void sink::addRecBuf(const std::shared_ptr<recBuf>& rb) {
  {
    std::lock_guard lock(recBufsMu_);
    rb->recBufsIdx = static_cast<int>(recBufs_.size());
    recBufs_.push_back(rb);
  }
  rb->clearFailing();
}

void sink::removeRecBuf(const std::shared_ptr<recBuf>& rb) {
  std::lock_guard lock(recBufsMu_);
  if (rb->recBufsIdx < 0 || static_cast<size_t>(rb->recBufsIdx) >= recBufs_.size() ||
      recBufs_[rb->recBufsIdx] != rb) {
    return;
  }
  size_t idx = static_cast<size_t>(rb->recBufsIdx);
  recBufs_[idx] = recBufs_.back();
  recBufs_[idx]->recBufsIdx = static_cast<int>(idx);
  recBufs_.pop_back();
  rb->recBufsIdx = -1;
  if (recBufsStart_ >= recBufs_.size()) recBufsStart_ = 0;
}

std::vector<std::shared_ptr<recBuf>> sink::recBufsSnapshot() {
  std::lock_guard lock(recBufsMu_);
  return recBufs_;
}

void producer::init(Client* cl) { cl_ = cl; }

void producer::promiseBatch(batchPromise b) {
  batchPromise mine = b;
  if (batchPromises_.push(std::move(b))) cl_->spawn(finishBatches(std::move(mine)));
}

Task<void> producer::finishBatches(batchPromise first) {
  batchPromise b = std::move(first);
  for (;;) {
    for (size_t i = 0; i < b.recs.size(); ++i) {
      promisedRec& pr = *b.recs[i];
      if (pr.Record) {
        pr.Record->LeaderEpoch = 0;
        pr.Record->Offset = b.baseOffset + static_cast<int64_t>(i);
        pr.Record->Partition = b.partition;
        pr.Record->ProducerID = b.pid;
        pr.Record->ProducerEpoch = b.epoch;
        pr.Record->Attrs = b.attrs;
      }
      if (pr.promise) pr.promise(pr.Record.get(), b.err);
    }
    auto [next, more] = batchPromises_.dropPeek();
    if (!more) break;
    b = std::move(next);
  }
  co_return;
}

Task<void> producer::purgeTopics(std::vector<std::string> names) {
  {
    std::lock_guard lock(unknownTopicsMu);
    for (const std::string& t : names) {
      auto it = unknownTopics.find(t);
      if (it == unknownTopics.end()) continue;
      batchPromise b;
      b.recs = std::move(it->second->buffered);
      b.err = errPurged();
      it->second->wait->Close();
      unknownTopics.erase(it);
      if (!b.recs.empty()) promiseBatch(std::move(b));
    }
  }
  std::shared_ptr<const topicsPartitionsData> before = topics.load();
  topics.purgeTopics(names);
  for (const std::string& t : names) {
    auto it = before->find(t);
    if (it == before->end()) continue;
    std::shared_ptr<const topicPartitionsData> data = it->second->load();
    for (const auto& p : data->partitions) {
      std::shared_ptr<recBuf> rb = p->records;
      if (!rb) continue;
      std::shared_ptr<zir::sink> s;
      batchPromise b;
      {
        std::lock_guard lock(rb->mu);
        rb->purged = true;
        s = rb->sink;
        b.recs = std::move(rb->batches);
        rb->batches.clear();
      }
      if (s) s->removeRecBuf(rb);
      b.err = errPurged();
      b.partition = rb->partition;
      if (!b.recs.empty()) promiseBatch(std::move(b));
    }
  }
  co_return;
}

std::shared_ptr<sink> Client::newSink(int32_t node) { return std::make_shared<sink>(this, node); }

void Client::failBufferedRecords(const Error& err) {
  std::shared_ptr<const topicsPartitionsData> tps = producer->topics.load();
  for (const auto& [name, tp] : *tps) {
    for (const auto& p : tp->load()->partitions) {
      std::shared_ptr<recBuf> rb = p->records;
      if (!rb) continue;
      batchPromise b;
      {
        std::lock_guard lock(rb->mu);
        b.recs = std::move(rb->batches);
        rb->batches.clear();
      }
      b.err = err;
      b.partition = rb->partition;
      if (!b.recs.empty()) producer->promiseBatch(std::move(b));
    }
  }
  std::lock_guard lock(producer->unknownTopicsMu);
  for (auto& [name, u] : producer->unknownTopics) {
    batchPromise b;
    b.recs = std::move(u->buffered);
    b.err = err;
    u->wait->Close();
    if (!b.recs.empty()) producer->promiseBatch(std::move(b));
  }
  producer->unknownTopics.clear();
}

int32_t Client::maxRecordBatchBytesForTopic(const std::string& topic) const {
  int64_t overhead =
      26 + (cfg.id ? cfg.id->size() : 0) + (cfg.txnID ? cfg.txnID->size() : 0) + topic.size() + 14;
  int64_t fromWrite = static_cast<int64_t>(cfg.maxBrokerWriteBytes) - overhead;
  return static_cast<int32_t>(std::min<int64_t>(cfg.maxRecordBatchBytes, fromWrite));
}

void Client::doPartitionRecord(topicPartitions& parts, const topicPartitionsData& data,
                               std::shared_ptr<promisedRec> pr) {
  auto fail = [&](Error err) {
    batchPromise b;
    b.recs.push_back(pr);
    b.err = std::move(err);
    b.beforeBuf = true;
    producer->promiseBatch(std::move(b));
  };
  if (data.loadErr && !kerr::IsRetriable(data.loadErr)) {
    fail(data.loadErr);
    return;
  }
  if (data.writablePartitions.empty()) {
    fail(Error("unable to partition record due to no usable partitions"));
    return;
  }
  // Choosing among the writable partitions is the partitioner's job; until it runs, a record
  // keeps the partition it names when that one is writable, else the first writable one.
  std::lock_guard lock(parts.partsMu);
  std::shared_ptr<topicPartition> chosen = data.writablePartitions.front();
  for (const auto& p : data.writablePartitions) {
    if (pr->Record && p->records && p->records->partition == pr->Record->Partition) chosen = p;
  }
  std::shared_ptr<recBuf> rb = chosen->records;
  if (!rb) {
    fail(vt::core::Errorf("invalid record partitioning choice of %d from %d available", 0,
                          data.writablePartitions.size()));
    return;
  }
  std::shared_ptr<zir::sink> s;
  {
    std::lock_guard blk(rb->mu);
    rb->batches.push_back(pr);
    if (!rb->failing) s = rb->sink;
  }
  if (s) s->maybeDrain();
}

}  // namespace zolvane::zir
