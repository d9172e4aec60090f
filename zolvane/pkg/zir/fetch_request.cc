/*
 * Collects cursors into a Kafka fetch request and encodes it as an incremental change to a broker
 * fetch session. addCursor snapshots each cursor's position; AppendTo later calls build, which
 * lets adjustPreferringLag reorder topics and partitions, then compares the snapshots with the
 * session book. Partitions that are new or changed go into the request, and booked ones no longer
 * wanted are listed as forgotten. The book is updated in the same pass, so it describes the
 * session as of the request just built.
 */
#include "zolvane/pkg/zir/fetch_request.h"

#include <set>

#include "pkg/xerrors/invariant.h"

namespace zolvane::zir {

using vt::core::Error;

namespace {

bool zeroID(const kafkaproto::Uuid& id) { return id == kafkaproto::Uuid{}; }

}  // namespace

// The position is copied, so build sends the values the cursor had when it was added, even if the
// cursor moves afterwards.
cursorOffsetNext useCursor(const std::shared_ptr<cursor>& c) {
  c->use();
  cursorOffsetNext n;
  n.pos.offset = c->offset;
  n.pos.lastConsumedEpoch = c->lastConsumedEpoch;
  n.pos.lastConsumedTime = c->lastConsumedTime;
  n.pos.hwm = c->hwm;
  n.from = c;
  n.currentLeaderEpoch = c->tpd.leaderEpoch;
  return n;
}

// Add a partition once per request: a second add would overwrite its snapshot but still append to
// porder and raise numOffsets.
void fetchRequest::addCursor(const std::shared_ptr<cursor>& c) {
  auto [it, added] = used.try_emplace(c->topic);
  if (added) {
    id2topic[c->topicID] = c->topic;
    topic2id[c->topic] = c->topicID;
    if (zeroID(c->topicID)) disableIDs = true;
    torder.push_back(c->topic);
  }
  it->second[c->partition] = useCursor(c);
  porder[c->topic].push_back(c->partition);
  numOffsets++;
}

std::unique_ptr<kafkaproto::Response> fetchRequest::ResponseKind() const {
  auto r = std::make_unique<kafkaproto::FetchResponse>();
  r->SetVersion(version_);
  return r;
}

void fetchRequest::ReadBody(kbin::Reader& r, const kafkaproto::DecodeMode&) {
  vt::xerrors::NewInvariantViolation(
      Error("unreachable -- the client never uses ReadFrom on its internal fetchRequest"));
  // Marks the reader bad so that a decode attempt fails instead of yielding an empty request.
  kafkaproto::wire::MarkBad(r);
}

void fetchRequest::adjustPreferringLag() {
  if (!preferLagFn) return;
  std::map<std::string, std::map<int32_t, int64_t>> lag;
  for (const auto& [t, ps] : used) {
    auto& tl = lag[t];
    for (const auto& [p, o] : ps) {
      int64_t hwm = std::max<int64_t>(0, o.pos.hwm);
      int64_t at = o.pos.offset > 0 ? o.pos.offset : 0;
      // An offset of 40 under a high watermark of 100 gives a lag of 60; negative offsets and
      // watermarks count as 0, and so does a position past the watermark.
      tl[p] = std::max<int64_t>(0, hwm - at);
    }
  }
  const std::map<std::string, std::vector<int32_t>> before = porder;
  std::pair<std::vector<std::string>, std::map<std::string, std::vector<int32_t>>> got =
      preferLagFn(lag, torder, porder);

  // The callback can reorder topics but not add or drop them. With torder a, b, c and a result of
  // c, x, c, the unknown x and the repeated c are skipped and a, b appended: c, a, b. An empty
  // result keeps the order.
  if (!got.first.empty()) {
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (const std::string& t : got.first) {
      if (used.count(t) != 0 && seen.insert(t).second) order.push_back(t);
    }
    for (const std::string& t : torder) {
      if (seen.insert(t).second) order.push_back(t);
    }
    torder = std::move(order);
  }
  if (!got.second.empty()) {
    std::map<std::string, std::vector<int32_t>> orders;
    // Partitions follow the same rule per topic, and a topic the callback left out keeps its
    // earlier order.
    for (const auto& [t, ps] : used) {
      auto it = got.second.find(t);
      if (it == got.second.end()) {
        orders[t] = before.at(t);
        continue;
      }
      std::vector<int32_t> order;
      std::set<int32_t> seen;
      for (int32_t p : it->second) {
        if (ps.count(p) != 0 && seen.insert(p).second) order.push_back(p);
      }
      for (int32_t p : before.at(t)) {
        if (seen.insert(p).second) order.push_back(p);
      }
      orders[t] = std::move(order);
    }
    porder = std::move(orders);
  }
}

kafkaproto::FetchRequest fetchRequest::build() {
  kafkaproto::FetchRequest req;
  req.SetVersion(version_);
  req.ReplicaId = -1;
  req.ReplicaState.ReplicaId = -1;
  req.ReplicaState.ReplicaEpoch = -1;
  req.ClusterId = std::nullopt;
  req.MaxWaitMs = maxWait;
  req.MinBytes = minBytes;
  req.MaxBytes = maxBytes;
  req.IsolationLevel = isolationLevel;
  req.SessionId = session.id;
  req.SessionEpoch = session.epoch;
  req.RackId = rack;

  const bool tracked = !session.killed && session.book != nullptr;
  std::map<std::string, std::set<int32_t>> covered;
  adjustPreferringLag();

  for (const std::string& t : torder) {
    std::map<int32_t, std::pair<int64_t, int32_t>>* sessionParts = nullptr;
    if (tracked) {
      auto [it, added] = session.book->used.try_emplace(t);
      if (added) {
        const kafkaproto::Uuid& id = topic2id[t];
        session.book->t2id[t] = id;
        if (zeroID(id)) session.book->disableIDs = true;
      }
      sessionParts = &it->second;
    }
    kafkaproto::FetchRequest::FetchTopic* rt = nullptr;
    for (int32_t p : porder[t]) {
      const cursorOffsetNext& o = used[t][p];
      // Recorded before the skip below; otherwise an unchanged partition would be taken for
      // unwanted and forgotten.
      covered[t].insert(p);
      if (sessionParts) {
        std::pair<int64_t, int32_t> now{o.pos.offset, o.currentLeaderEpoch};
        auto [pit, fresh] = sessionParts->try_emplace(p, now);
        // A partition booked at offset 5, epoch 2 is left out while both still match; a change in
        // either sends it again.
        if (!fresh && pit->second == now) continue;  // the broker's session fetches it already
        pit->second = now;
      }
      // The topic entry is created on its first partition to send, so a topic with no changes adds
      // nothing.
      if (!rt) {
        rt = &req.Topics.emplace_back();
        rt->Topic = t;
        rt->TopicId = topic2id[t];
      }
      kafkaproto::FetchRequest::FetchPartition& rp = rt->Partitions.emplace_back();
      rp.Partition = p;
      rp.CurrentLeaderEpoch = o.currentLeaderEpoch;
      rp.FetchOffset = o.pos.offset;
      rp.LastFetchedEpoch = -1;
      rp.LogStartOffset = -1;
      rp.PartitionMaxBytes = maxPartBytes;
    }
  }

  if (tracked) {
    fetchSessionBook& book = *session.book;
    for (auto it = book.used.begin(); it != book.used.end();) {
      const std::string& t = it->first;
      // A booked topic absent from this request gets an empty set here, so all its partitions are
      // forgotten.
      const std::set<int32_t>& cov = covered[t];
      kafkaproto::FetchRequest::ForgottenTopic* ft = nullptr;
      for (auto pit = it->second.begin(); pit != it->second.end();) {
        if (cov.count(pit->first) != 0) {
          ++pit;
          continue;
        }
        if (!ft) {
          ft = &req.ForgottenTopicsData.emplace_back();
          ft->Topic = t;
          ft->TopicId = book.t2id[t];
        }
        ft->Partitions.push_back(pit->first);
        pit = it->second.erase(pit);
      }
      if (!it->second.empty()) {
        ++it;
        continue;
      }
      // Read before the erase. Another topic may still have a zero ID, so the flag is recomputed
      // from those left.
      bool wasZero = zeroID(book.t2id[t]);
      book.t2id.erase(t);
      it = book.used.erase(it);
      if (wasZero) {
        book.disableIDs = false;
        for (const auto& [name, id] : book.t2id) book.disableIDs |= zeroID(id);
      }
    }
  }
  return req;
}

Error fetchRequest::AppendTo(std::string& dst) const {
  // Encoding is the moment the session book learns what was sent, so it runs on the request
  // itself; the connection owns the request while it writes it.
  kafkaproto::FetchRequest req = const_cast<fetchRequest*>(this)->build();
  return req.AppendTo(dst);
}

}  // namespace zolvane::zir
