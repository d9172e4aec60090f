/*
 * Holds one fetched response per source until the consumer takes it, whole or in slices of n
 * records, or discards it. Storing a fetch counts its records and queues the source for draining;
 * taking it settles the cursors, finishes the session's permit, sets the event and lets the source
 * fetch again. The used offsets tie each partition to its cursor, and an entry stays there until
 * that cursor is released. The buffer and its event are guarded by bufferedMu_.
 */
#include "zolvane/pkg/zir/fetch_buffer.h"

#include <algorithm>

#include "zolvane/pkg/zir/hooks.h"

namespace zolvane::zir {

namespace {

void setCursorOffset(cursor& c, const cursorOffset& pos) {
  c.offset = pos.offset;
  c.lastConsumedEpoch = pos.lastConsumedEpoch;
  c.lastConsumedTime = pos.lastConsumedTime;
  c.hwm = pos.hwm;
}

// Hands a cursor back to fetching.
void allowUsable(const std::shared_ptr<cursor>& c) {
  c->allowUsable();
  if (c->source) c->source->maybeConsume();
}

// Used when the records are handed out. The position must be set before the cursor is released,
// since releasing it may start a fetch that would otherwise read from the old offset.
void finishUsingAllWithSet(const usedOffsets& used) {
  for (const auto& [t, ps] : used) {
    for (const auto& [p, o] : ps) {
      setCursorOffset(*o.from, o.pos);
      allowUsable(o.from);
    }
  }
}

// Releases the cursors without moving them, so the dropped records are fetched again.
void finishUsingAll(const usedOffsets& used) {
  for (const auto& [t, ps] : used) {
    for (const auto& [p, o] : ps) allowUsable(o.from);
  }
}

// Null keys and values count as zero. The same sum is added on entry and subtracted on exit, so a
// record's size must not change while it is buffered.
int64_t recordBytes(const Record& r) {
  int64_t n = static_cast<int64_t>(r.Key ? r.Key->size() : 0) +
              static_cast<int64_t>(r.Value ? r.Value->size() : 0);
  for (const RecordHeader& h : r.Headers) n += static_cast<int64_t>(h.Key.size() + h.Value.size());
  return n;
}

// Wraps a single partition in a Fetch so that records leaving outside a returned fetch are still
// counted. The copy shares the Record objects, so hooks see the same pointers as on entry.
void hookPartition(Client& cl, const FetchPartition& p, bool polled) {
  Fetch f;
  f.Topics.push_back(FetchTopic{});
  f.Topics.back().Partitions.push_back(p);
  hookFetchRecords(cl, f, false, polled);
}

}  // namespace

void hookFetchRecords(Client& cl, const Fetch& f, bool buffered, bool polled) {
  int64_t records = 0;
  int64_t bytes = 0;
  for (const FetchTopic& t : f.Topics) {
    for (const FetchPartition& p : t.Partitions) {
      for (const std::shared_ptr<Record>& r : p.Records) {
        records++;
        bytes += recordBytes(*r);
      }
    }
  }
  // A fetch carrying only errors or empty partitions triggers no hooks and leaves the counters
  // alone.
  if (records == 0) return;
  if (buffered) {
    cl.cfg.hooks.eachOf<HookFetchRecordBuffered>([&](HookFetchRecordBuffered* h) {
      for (const FetchTopic& t : f.Topics) {
        for (const FetchPartition& p : t.Partitions) {
          for (const auto& r : p.Records) h->OnFetchRecordBuffered(r.get());
        }
      }
    });
    cl.consumer->bufferedRecords.fetch_add(records);
    cl.consumer->bufferedBytes.fetch_add(bytes);
    return;
  }
  cl.cfg.hooks.eachOf<HookFetchRecordUnbuffered>([&](HookFetchRecordUnbuffered* h) {
    for (const FetchTopic& t : f.Topics) {
      for (const FetchPartition& p : t.Partitions) {
        for (const auto& r : p.Records) h->OnFetchRecordUnbuffered(r.get(), polled);
      }
    }
  });
  cl.consumer->bufferedRecords.fetch_sub(records);
  cl.consumer->bufferedBytes.fetch_sub(bytes);
}

source::~source() = default;

void source::bufferFetch(Fetch f, usedOffsets used, std::shared_ptr<consumerSession> session,
                         std::shared_ptr<fetchPermit> permit) {
  // Counted before the fetch becomes visible to takers, so the matching subtraction cannot run
  // first.
  hookFetchRecords(*cl, f, true, false);
  {
    std::lock_guard lock(bufferedMu_);
    buffered_ = std::make_unique<bufferedFetch>(
        bufferedFetch{std::move(f), std::move(used), std::move(session), std::move(permit)});
    sem_ = vt::core::Event();  // the next fetch waits until this one is taken or dropped
  }
  // Called after the lock is released. shared_from_this needs the source to be owned by a
  // shared_ptr.
  cl->consumer->addSourceReadyForDraining(shared_from_this());
}

bool source::hasBuffered() {
  std::lock_guard lock(bufferedMu_);
  return buffered_ != nullptr;
}

// Moving the buffer out under the lock means only one caller gets it; a second finds null and
// returns an empty Fetch. fn then decides, per cursor, whether to advance it or leave it.
Fetch source::takeBufferedFn(bool polled, const std::function<void(usedOffsets&)>& fn) {
  std::unique_ptr<bufferedFetch> b;
  {
    std::lock_guard lock(bufferedMu_);
    b = std::move(buffered_);
  }
  if (!b) return Fetch{};
  fn(b->used);
  if (b->session && b->permit) b->session->finishFetch(b->permit);
  vt::core::Event released;
  {
    std::lock_guard lock(bufferedMu_);
    released = sem_;
  }
  // Set on a copy taken under the lock, so waiters wake without bufferedMu_ being held here.
  released.Set();
  hookFetchRecords(*cl, b->fetch, false, polled);
  maybeConsume();  // the next fetch may start
  return std::move(b->fetch);
}

vt::core::Event source::releasedSem() {
  std::lock_guard lock(bufferedMu_);
  return sem_;
}

void source::discardBuffered() {
  takeBufferedFn(false, [](usedOffsets& used) { finishUsingAll(used); });
}

Fetch source::takeBuffered(const pausedTopics* paused) {
  if (paused == nullptr || paused->records().empty()) {
    return takeBufferedFn(true, [](usedOffsets& used) { finishUsingAllWithSet(used); });
  }
  // Filled by the callback, which runs inside takeBufferedFn, and read only after it returns.
  std::set<std::string> dropTopics;
  std::map<std::string, std::set<int32_t>> dropParts;
  Fetch f = takeBufferedFn(true, [&](usedOffsets& used) {
    for (const auto& [t, ps] : used) {
      if (paused->records().count(t) == 0) {
        for (const auto& [p, o] : ps) {
          setCursorOffset(*o.from, o.pos);
          allowUsable(o.from);
        }
        continue;
      }
      // Partition -1 stands for the whole topic.
      if (paused->has(t, -1)) {
        for (const auto& [p, o] : ps) allowUsable(o.from);
        dropTopics.insert(t);
        continue;
      }
      for (const auto& [p, o] : ps) {
        if (paused->has(t, p)) {
          allowUsable(o.from);
          dropParts[t].insert(p);
        } else {
          setCursorOffset(*o.from, o.pos);
          allowUsable(o.from);
        }
      }
    }
  });
  // Filtering comes after the take because the hooks there must count the paused records as
  // leaving too.
  std::erase_if(f.Topics, [&](const FetchTopic& t) { return dropTopics.count(t.Topic) > 0; });
  for (FetchTopic& t : f.Topics) {
    auto it = dropParts.find(t.Topic);
    if (it == dropParts.end()) continue;
    std::erase_if(t.Partitions,
                  [&](const FetchPartition& p) { return it->second.count(p.Partition) > 0; });
  }
  return f;
}

source::takenN source::takeNBuffered(const pausedTopics* paused, int64_t n) {
  takenN out;
  {
    std::lock_guard lock(bufferedMu_);
    if (!buffered_) {
      out.drained = true;
      return out;
    }
    Fetch& bf = buffered_->fetch;
    usedOffsets& used = buffered_->used;
    // Erasing the entry keeps the final takeBuffered from moving or releasing this cursor again.
    // It also invalidates the pointer from cursorOf, so it must come after the last use of that
    // pointer.
    auto forget = [&](const std::string& t, int32_t p) {
      auto it = used.find(t);
      if (it == used.end()) return;
      it->second.erase(p);
      if (it->second.empty()) used.erase(it);
    };
    auto cursorOf = [&](const std::string& t, int32_t p) -> cursorOffsetNext* {
      auto it = used.find(t);
      if (it == used.end()) return nullptr;
      auto pit = it->second.find(p);
      return pit == it->second.end() ? nullptr : &pit->second;
    };
    while (!bf.Topics.empty() && n > 0) {
      FetchTopic& t = bf.Topics.front();
      if (paused != nullptr && paused->has(t.Topic, -1)) {
        // These records never reach out.fetch, so they are counted here.
        for (const FetchPartition& p : t.Partitions) hookPartition(*cl, p, true);
        if (auto it = used.find(t.Topic); it != used.end()) {
          for (const auto& [p, o] : it->second) allowUsable(o.from);
          used.erase(it);
        }
        bf.Topics.erase(bf.Topics.begin());
        continue;
      }
      FetchTopic* into = nullptr;
      while (!t.Partitions.empty() && n > 0) {
        FetchPartition& p = t.Partitions.front();
        cursorOffsetNext* o = cursorOf(t.Topic, p.Partition);
        if (paused != nullptr && paused->has(t.Topic, p.Partition)) {
          hookPartition(*cl, p, true);
          if (o) allowUsable(o->from);
          forget(t.Topic, p.Partition);
          t.Partitions.erase(t.Partitions.begin());
          continue;
        }
        // The topic is added on its first unpaused partition, so a fully paused one leaves no
        // empty entry.
        if (into == nullptr) {
          out.fetch.Topics.push_back(FetchTopic{t.Topic, t.TopicID, {}});
          into = &out.fetch.Topics.back();
        }
        // k is 0 for a partition without records, which is still passed on with its error and
        // watermarks.
        int64_t k = std::min<int64_t>(n, static_cast<int64_t>(p.Records.size()));
        FetchPartition part = p;
        part.Records.assign(p.Records.begin(), p.Records.begin() + k);
        p.Records.erase(p.Records.begin(), p.Records.begin() + k);
        out.taken += k;
        n -= k;
        if (p.Records.empty()) {
          if (o) {
            setCursorOffset(*o->from, o->pos);
            allowUsable(o->from);
          }
          forget(t.Topic, p.Partition);
          t.Partitions.erase(t.Partitions.begin());
        } else if (o && k > 0) {
          // With n = 3 and records at offsets 10 to 14, 10 to 12 are handed out and the cursor
          // moves to 13. It is not released, as 13 and 14 stay buffered; discarding them later
          // resumes from 13.
          const Record& last = *part.Records.back();
          o->from->offset = last.Offset + 1;
          o->from->lastConsumedEpoch = last.LeaderEpoch;
          o->from->lastConsumedTime = last.Timestamp;
          o->from->hwm = part.HighWatermark;
        }
        into->Partitions.push_back(std::move(part));
      }
      if (t.Partitions.empty()) bf.Topics.erase(bf.Topics.begin());
    }
    out.drained = bf.Topics.empty();
  }
  // Covers only the records handed out.
  hookFetchRecords(*cl, out.fetch, false, true);
  // The rest of the request's positions (partitions left out of the fetch) go back as they are.
  if (out.drained) takeBuffered(nullptr);
  return out;
}

}  // namespace zolvane::zir
