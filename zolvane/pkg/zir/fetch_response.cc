/*
 * Walks a Fetch response partition by partition, advances the matching position in the request and
 * sorts each outcome into kept data, a quiet retry, an offset load or a move to another replica.
 * handle finds and decodes the partition, keep picks the action for its error, and listReset
 * chooses the offset to list when the position is out of range. The request's used map ties these
 * steps together, while the count of unknown-ID failures lives on the cursor and so outlasts one
 * request. The two functions at the end copy client settings and source state into a request and a
 * handler.
 */
#include "zolvane/pkg/zir/fetch_response.h"

#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/records.h"

namespace zolvane::zir {

using vt::core::Error;

namespace {

// Levels rise with verbosity, so a logger set to debug also gets warnings. A null logger drops the
// message.
void logAt(Logger* l, LogLevel level, std::string_view msg, KeyVals kv) {
  if (l && l->Level() >= level) l->Log(level, msg, kv);
}

}  // namespace

fetchResult responseHandler::handle(fetchRequest& req, const kafkaproto::FetchResponse& resp,
                                    kip951move& kmove, std::shared_ptr<const void> owner) const {
  fetchResult out;
  out.fetch.Topics.reserve(resp.Responses.size());
  int numErrsStripped = 0;
  const bool debug = logger && logger->Level() >= LogLevelDebug;
  multiUpdateWhy debugWhyStripped;
  // The count feeds allErrsStripped and is kept at any log level; the reasons serve the debug line
  // alone and are gathered just for it.
  auto strip = [&](const std::string& t, int32_t p, const Error& err) {
    numErrsStripped++;
    if (debug) debugWhyStripped.add(t, p, err);
  };
  // One budget is passed to all partition decodes of this response, so the limit is not granted
  // anew to each partition.
  decodeBudget budget;
  budget.maxBytes = maxReadBytes;
  const int16_t version = resp.GetVersion();

  for (const auto& rt : resp.Responses) {
    std::string topic = rt.Topic;
    // From version 13 the response carries topic IDs without names, so the name comes from the
    // request's own map. An unknown ID yields an empty name, which then goes through the same
    // lookup in used.
    if (version >= 13) {
      auto it = req.id2topic.find(rt.TopicId);
      topic = it == req.id2topic.end() ? std::string() : it->second;
    }
    auto used = req.used.find(topic);
    if (used == req.used.end()) {
      logAt(logger, LogLevelWarn, "broker returned topic from fetch that we did not ask for",
            {std::string("broker"), logID(nodeID), std::string("topic"), topic});
      continue;
    }
    FetchTopic ft;
    ft.Topic = topic;
    ft.TopicID = rt.TopicId;
    ft.Partitions.reserve(rt.Partitions.size());
    partitionDecoder d;
    d.topic = topic;
    d.isolationLevel = isolationLevel;
    d.decomp = decomp;
    d.hks = hks;
    d.broker = broker;
    d.owner = owner;
    for (const auto& rp : rt.Partitions) {
      auto snap = used->second.find(rp.PartitionIndex);
      if (snap == used->second.end()) {
        logAt(logger, LogLevelWarn, "broker returned partition from fetch that we did not ask for",
              {std::string("broker"), logID(nodeID), std::string("topic"), topic,
               std::string("partition"), rp.PartitionIndex});
        continue;
      }
      // A reference into the request, not a copy: decoding advances the position that is later
      // read from req.used.
      cursorOffsetNext& o = snap->second;
      // The partition is passed on before decoding, so its position stays put and the same offset
      // can be asked of the other replica. It counts as neither kept nor stripped.
      if (version >= 11 && rp.PreferredReadReplica >= 0) {
        out.preferreds.push_back({o, rp.PreferredReadReplica});
        continue;
      }
      d.keepControl = o.from && o.from->keepControl;
      // Offset 0 is a valid place for a fault, so -1 stands for none. A fault is reported even if
      // the partition is stripped or dropped afterwards.
      int64_t faultAt = -1;
      FetchPartition fp = processRespPartition(o.pos, d, rp, budget, &faultAt);
      if (faultAt >= 0 && o.from) out.badItems.push_back({o.from, faultAt, fp.Err});
      if (fp.Err) {
        // When the move takes the partition, its error is stripped without entering why, and keep
        // never sees it.
        if (o.from && kmove.maybeAddFetchPartition(resp, rp, o.from)) {
          strip(topic, rp.PartitionIndex, fp.Err);
          continue;
        }
        // Runs ahead of keep, so why also holds errors that are then stripped or dropped.
        out.why.add(topic, rp.PartitionIndex, fp.Err);
      }
      switch (keep(topic, o, fp, out)) {
        case keepIt:
          ft.Partitions.push_back(std::move(fp));
          break;
        case stripIt:
          strip(topic, rp.PartitionIndex, fp.Err);
          break;
        case dropIt:
          break;
      }
    }
    // A topic with no kept partition leaves no entry, so an empty Topics list means there is
    // nothing to deliver.
    if (!ft.Partitions.empty()) out.fetch.Topics.push_back(std::move(ft));
  }
  if (debug && !debugWhyStripped.empty()) {
    logger->Log(LogLevelDebug, "fetch stripped partitions",
                {std::string("why"), debugWhyStripped.reason("")});
  }
  // Compared with the partitions asked for, not those answered: with 3 asked and 2 stripped this
  // is false, whether the third was kept, dropped or not answered. A request without partitions
  // gives 0 == 0 and is true.
  out.allErrsStripped = req.numOffsets == numErrsStripped;
  out.numErrsStripped = numErrsStripped;
  return out;
}

// The named errors are tested before the general IsRetriable check, which would otherwise pass
// over their counter or offset load if it matched first.
responseHandler::keepAction responseHandler::keep(const std::string& topic, cursorOffsetNext& o,
                                                  const FetchPartition& fp,
                                                  fetchResult& out) const {
  const Error& err = fp.Err;
  const keepAction retriable = keepRetryableFetchErrors ? keepIt : stripIt;
  if (!err) {
    // A success ends the run of failures. Other errors leave the count as it is.
    if (o.from) o.from->unknownIDFails.store(0);
    return keepIt;
  }
  if (vt::core::Is(err, kerr::UnknownTopicID())) {
    // fetch_add returns the old value, so fails is the number of this failure. Failures 1 to 5
    // follow the retry setting; the sixth is kept and its count given back, so the counter rests
    // at 5 and the next failure is kept too.
    int32_t fails = o.from ? o.from->unknownIDFails.fetch_add(1) + 1 : 1;
    if (fails > 5) {
      if (o.from) o.from->unknownIDFails.fetch_sub(1);
      return keepIt;
    }
    return retriable;
  }
  if (vt::core::Is(err, kerr::OffsetOutOfRange())) {
    // Without a cursor the leader is unknown and the answer is treated as the leader's.
    const bool fromLeader = !o.from || o.from->tpd.leader == nodeID;
    if (fromLeader) {
      listReset(topic, fp.Partition, o, -1, true, out);
    } else if (o.pos.offset < fp.LogStartOffset) {
      // The offset lies before this follower's log, for example 3 with a start of 5, so the list
      // goes to this same broker.
      listReset(topic, fp.Partition, o, nodeID, false, out);
    } else if (kip320) {
      // The offset is not below the follower's start, so it may be valid on the leader. It is
      // checked by the last consumed epoch and not reset.
      offsetLoad l;
      l.offset = NewOffset();
      l.offset.at = o.pos.offset;
      l.offset.epoch = o.pos.lastConsumedEpoch;
      out.loads.addLoad(topic, fp.Partition, listOrEpochLoads::loadTypeEpoch, l);
    } else {
      listReset(topic, fp.Partition, o, -1, true, out);
    }
    // With noReset, listReset adds no load, so the error is kept; dropping it would hide that the
    // reset was not done.
    return resetOffset.noReset ? keepIt : dropIt;
  }
  if (vt::core::Is(err, kerr::FencedLeaderEpoch())) {
    // A negative epoch means that no record gave one, and there is nothing to validate against.
    if (o.pos.lastConsumedEpoch >= 0) {
      offsetLoad l;
      l.offset = NewOffset();
      l.offset.at = o.pos.offset;
      l.offset.epoch = o.pos.lastConsumedEpoch;
      out.loads.addLoad(topic, fp.Partition, listOrEpochLoads::loadTypeEpoch, l);
      return dropIt;
    }
    // Nothing to validate: the partition waits for the metadata update like a retryable error,
    // so that a broker repeating this answer is asked again only after the back-off.
    return stripIt;
  }
  if (kerr::IsRetriable(err)) return retriable;
  return keepIt;
}

// Picks the offset by what is known: the time of the last consumed record, else the current offset
// if it may be moved into range, else the configured reset offset. For example, a last record at
// 7000 ms lists the offset after 7000.
void responseHandler::listReset(const std::string& topic, int32_t partition, cursorOffsetNext& o,
                                int32_t replica, bool log, fetchResult& out) const {
  if (resetOffset.noReset) return;
  offsetLoad l;
  l.replica = replica;
  KeyVals kv = {std::string("broker"),    logID(nodeID), std::string("topic"),        topic,
                std::string("partition"), partition,     std::string("prior_offset"), o.pos.offset};
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         o.pos.lastConsumedTime.time_since_epoch())
                         .count();
  // Records without a timestamp (-1) leave no time to list by; a negative time would be listed
  // as the partition's end (-1) or start (-2) instead.
  if (ms > 0) {
    l.offset = Offset{}.AfterMilli(ms);
    l.offset.currentEpoch = 0;
    l.offset.noReset = false;
    if (log) {
      logAt(logger, LogLevelWarn,
            "received OFFSET_OUT_OF_RANGE, resetting to the nearest offset; either you were "
            "consuming too slowly and the broker has deleted the segment you were in the middle "
            "of consuming, or the broker has lost data and has not yet transferred leadership",
            kv);
    }
  } else if (moveUnconsumedIntoRange) {
    l.offset = NewOffset().At(o.pos.offset);  // the list load moves it to the nearer end
    if (log) {
      logAt(logger, LogLevelInfo,
            "received OFFSET_OUT_OF_RANGE on the first fetch, moving the offset to the nearer end "
            "of the partition",
            kv);
    }
  } else {
    l.offset = resetOffset;
    if (log) {
      logAt(logger, LogLevelInfo,
            "received OFFSET_OUT_OF_RANGE on the first fetch, resetting to the configured "
            "ConsumeResetOffset",
            kv);
    }
  }
  out.loads.addLoad(topic, partition, listOrEpochLoads::loadTypeList, l);
}

// The request starts without partitions; they are added with addCursor. Session ID and epoch are
// copied now, so a later bump on the source does not reach this request, while the book stays
// shared.
std::shared_ptr<fetchRequest> newFetchRequest(source& s) {
  const cfg& c = s.cl->cfg;
  auto r = std::make_shared<fetchRequest>();
  r->maxWait = c.maxWait;
  r->minBytes = c.minBytes;
  // Both byte limits are loaded for each new request, so a changed value applies from the next one
  // built.
  r->maxBytes = c.maxBytes.load();
  r->maxPartBytes = c.maxPartBytes.load();
  r->rack = c.rack;
  r->isolationLevel = c.isolationLevel;
  r->preferLagFn = c.preferLagFn;
  r->session = s.session;
  return r;
}

// Settings are copied, but the logger, hooks and decompressor are raw pointers into the client, so
// the handler must not outlive it.
responseHandler newResponseHandler(const source& s, const BrokerMetadata& broker) {
  const cfg& c = s.cl->cfg;
  responseHandler h;
  h.nodeID = s.nodeID;
  h.broker = broker;
  h.logger = c.logger.get();
  h.hks = &c.hooks;
  h.decomp = s.cl->decompressor.get();
  h.isolationLevel = c.isolationLevel;
  h.resetOffset = c.resetOffset;
  h.keepRetryableFetchErrors = c.keepRetryableFetchErrors;
  h.kip320 = s.cl->supportsKeyVersion(23, 2);
  h.moveUnconsumedIntoRange = s.cl->consumer && s.cl->consumer->d != nullptr;
  h.maxReadBytes = static_cast<size_t>(c.maxBrokerReadBytes);
  return h;
}

}  // namespace zolvane::zir
