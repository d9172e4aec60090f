// Issuing a sharded request: split, send every piece in its own task, retry or re-split failed
// pieces, collect one shard per final piece; and the short-lived cache of per-topic metadata
// with which the partition sharders find leaders.

#include "zolvane/pkg/zir/sharded.h"

#include <algorithm>

#include "kafkaproto/generated/metadata_request.h"
#include "pkg/core/sprintf.h"
#include "zolvane/pkg/zir/sharders.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Result;
namespace kp = kafkaproto;

// Drives one sharded request from split to collected shards. handleShardedReq creates a
// shardedCall that its tasks share; issue asks the sharder for pieces and spawns a pieceLoop for
// each one to be sent, and pieceLoop either records a shard or hands its request back to issue for
// a new split. The taskGroup in the shared state tells when the last piece has ended, and merging
// is left to a closure given to the caller. The cache half keeps immutable per-topic entries under
// mappedMetaMu, which are replaced or erased but not edited once stored.
bool isShardedKey(int16_t key) {
  switch (key) {
    case 2:   // ListOffsets
    case 9:   // OffsetFetch
    case 10:  // FindCoordinator
    case 15:  // DescribeGroups
    case 16:  // ListGroups
    case 21:  // DeleteRecords
    case 23:  // OffsetForLeaderEpoch
    case 24:  // AddPartitionsToTxn
    case 27:  // WriteTxnMarkers
    case 32:  // DescribeConfigs
    case 33:  // AlterConfigs
    case 34:  // AlterReplicaLogDirs
    case 35:  // DescribeLogDirs
    case 42:  // DeleteGroups
    case 44:  // IncrementalAlterConfigs
    case 61:  // DescribeProducers
    case 65:  // DescribeTransactions
    case 66:  // ListTransactions
      return true;
    default:
      return false;
  }
}

// The keys here must stay the same set as in isShardedKey: handleShardedReq uses the result
// without testing it for null.
std::unique_ptr<sharder> newSharder(Client* cl, int16_t key) {
  switch (key) {
    case 2:
      return newListOffsetsSharder(cl);
    case 21:
      return newDeleteRecordsSharder(cl);
    case 23:
      return newOffsetForLeaderEpochSharder(cl);
    case 27:
      return newWriteTxnMarkersSharder(cl);
    case 61:
      return newDescribeProducersSharder(cl);
    case 9:
      return newOffsetFetchSharder(cl);
    case 10:
      return newFindCoordinatorSharder(cl);
    case 15:
      return newDescribeGroupsSharder(cl);
    case 16:
      return newListGroupsSharder(cl);
    case 24:
      return newAddPartitionsToTxnSharder(cl);
    case 42:
      return newDeleteGroupsSharder(cl);
    case 65:
      return newDescribeTransactionsSharder(cl);
    case 66:
      return newListTransactionsSharder(cl);
    case 32:
      return newDescribeConfigsSharder(cl);
    case 33:
      return newAlterConfigsSharder(cl);
    case 44:
      return newIncrementalAlterConfigsSharder(cl);
    case 34:
      return newAlterReplicaLogDirsSharder(cl);
    case 35:
      return newDescribeLogDirsSharder(cl);
    default:
      return nullptr;
  }
}

// ---- Issuing ----

namespace {

// Input of issue: the request to split, the attempts already spent on it and the error that sent
// it back. The first split has zero tries and no error.
struct reqTry {
  int64_t tries = 0;
  std::shared_ptr<kp::Request> req;
  Error lastErr;
};

// The state of one call of handleShardedReq.
struct shardedCall {
  Client* cl = nullptr;
  std::unique_ptr<sharder> s;
  // Guards results, which piece tasks append to as they finish, so shards lie in order of
  // completion and not of splitting.
  std::mutex mu;
  std::vector<ResponseShard> results;
  // Counts the running pieceLoops, plus one hold of handleShardedReq while the first split is
  // under way.
  taskGroup pieces;
  // The retry timeout runs from here for the whole call, so a re-split piece gets no fresh
  // allowance.
  TimePoint start{};
  Duration retryTimeout{0};
  bool debug = false;
  std::string name;

  void addShard(BrokerMetadata meta, std::shared_ptr<kp::Request> req,
                std::shared_ptr<kp::Response> resp, Error err) {
    ResponseShard r;
    r.Meta = std::move(meta);
    r.Req = std::move(req);
    r.Resp = std::move(resp);
    r.Err = std::move(err);
    std::lock_guard lock(mu);
    results.push_back(std::move(r));
  }
};

// Declared ahead because issue and pieceLoop call each other.
Task<void> issue(std::shared_ptr<shardedCall> call, Context ctx, reqTry t);

// Sends one piece until it succeeds, fails for good or is split again. The arguments are taken by
// value, so the coroutine owns them after issue has returned; every way out of the loop reaches
// the done() at the end.
Task<void> pieceLoop(std::shared_ptr<shardedCall> call, Context ctx, issueShard piece,
                     int64_t tries, bool reshardable) {
  Client* cl = call->cl;
  const bool isPinned = piece.pin.has_value();
  for (;;) {
    // Counting goes on from the attempts made before a re-split: a piece that failed on try 1 is
    // on try 2 in its successors.
    ++tries;
    std::shared_ptr<broker> br;
    if (piece.any) {
      br = cl->anyBroker();
    } else {
      Result<std::shared_ptr<broker>> found =
          co_await cl->brokerOrErr(ctx, piece.broker, errUnknownBroker());
      if (!found.ok()) {
        // A broker that can't be found ends the piece at once, without passing through the retry
        // rules below.
        call->addShard(unknownBrokerMetadata, piece.req, nullptr, found.error());
        break;
      }
      br = *found;
    }
    RequestResult res = co_await br->waitResp(ctx, piece.req, piece.pin);
    bool errIsFromResp = false;
    if (!res.err) {
      // Only a completed exchange is shown to the sharder. An error it returns goes through the
      // same retry decision as a failed exchange.
      res.err = call->s->onResp(*piece.req, *res.resp);
      errIsFromResp = kerr::As(res.err) != nullptr;
    }
    Duration backoff = cl->cfg.retryBackoff(tries);
    // A pinned piece refused as too old is split again at once, with no backoff, since the sharder
    // gets the error and can choose differently. The limit on tries, which add up over splits,
    // keeps this from going round forever.
    bool reshardNow = res.err && reshardable && isPinned &&
                      vt::core::Is(res.err, errBrokerTooOld()) && tries <= 3;
    bool retry = reshardNow;
    if (!retry) {
      // Zero means no time limit. Otherwise the backoff must fit too: with a limit of 30s, 29.9s
      // elapsed and a backoff of 250ms, the sum is 30.15s and the piece is not retried.
      retry = (call->retryTimeout == Duration(0) ||
               cl->clock->Since(call->start) + backoff <= call->retryTimeout) &&
              cl->shouldRetry(tries, res.err);
      if (retry) retry = co_await cl->waitTries(ctx, backoff);
    }
    if (!retry) {
      // An error read out of the answer is left off the shard, because firstErrMerger skips shards
      // with an error and the answer would be lost from the merge. The code is still inside the
      // response.
      call->addShard(br->meta, piece.req, res.resp, errIsFromResp ? Error() : res.err);
      break;
    }
    if (reshardable) {
      cl->logKV(LogLevelDebug, "sharded request failed, resharding and reissuing", "req",
                call->name, "time_since_start", Duration(cl->clock->Since(call->start)), "tries",
                tries, "err", res.err);
      reqTry next;
      next.tries = tries;
      next.req = piece.req;
      next.lastErr = res.err;
      // This must finish before done() below: issue adds the new pieces to the group first, so the
      // count can't touch zero between the old piece and its successors.
      co_await issue(call, ctx, std::move(next));
      break;
    }
    cl->logKV(LogLevelDebug, "sharded request failed, reissuing without resharding", "req",
              call->name, "time_since_start", Duration(cl->clock->Since(call->start)), "tries",
              tries, "err", res.err);
  }
  call->pieces.done();
}

Task<void> issue(std::shared_ptr<shardedCall> call, Context ctx, reqTry t) {
  Client* cl = call->cl;
  shardResult sr = co_await call->s->shard(ctx, t.req, t.lastErr);
  if (sr.err) {
    cl->logKV(LogLevelDebug, "unable to shard request", "req", call->name, "previous_tries",
              t.tries, "err", sr.err);
    // A failed split yields one failed shard for the whole request it was given.
    call->addShard(unknownBrokerMetadata, t.req, nullptr, sr.err);
    co_return;
  }
  // A split into nothing, such as a config request with no resources, still needs an answer, so
  // the request goes whole to any broker.
  if (sr.pieces.empty()) {
    issueShard whole;
    whole.req = t.req;
    whole.any = true;
    sr.pieces.push_back(std::move(whole));
    sr.reshardable = true;
  }
  if (call->debug) {
    std::vector<std::string> dests;
    for (const issueShard& p : sr.pieces) {
      dests.push_back(p.err   ? std::string("err")
                      : p.any ? std::string("any")
                              : std::to_string(p.broker));
    }
    cl->logKV(LogLevelDebug, "sharded request", "req", call->name, "destinations", dests);
  }
  for (issueShard& p : sr.pieces) {
    if (p.err) {
      call->addShard(unknownBrokerMetadata, p.req, nullptr, p.err);
      continue;
    }
    // Added before the spawn, as the task may run to its done() before this loop continues.
    call->pieces.add();
    cl->spawn(pieceLoop(call, ctx, std::move(p), t.tries, sr.reshardable));
  }
}

}  // namespace

Task<Client::shardedResult> Client::handleShardedReq(Context reqCtx,
                                                     std::shared_ptr<kp::Request> req) {
  auto call = std::make_shared<shardedCall>();
  call->cl = this;
  const int16_t key = req->ApiKey();
  call->s = newSharder(this, key);
  call->start = clock->Now();
  call->retryTimeout = cfg.retryTimeout(key);
  call->debug = logs(LogLevelDebug);
  call->name = std::string(requestName(key));
  reqTry first;
  first.req = req;
  // Without this hold, a first piece that finishes before the second is spawned would make the
  // group idle too early.
  call->pieces.add();
  co_await issue(call, reqCtx, std::move(first));
  call->pieces.done();
  co_await vt::core::WaitEvent(call->pieces.idle());
  shardedResult out;
  {
    std::lock_guard lock(call->mu);
    out.shards = call->results;
  }
  std::shared_ptr<shardedCall> keep = call;
  // The closure holds the shared state, so the sharder lives as long as the caller may still
  // merge.
  out.merge = [keep](const std::vector<ResponseShard>& shards) { return keep->s->merge(shards); };
  co_return out;
}

// Leaves reshardable false: a failed piece is reissued to its own broker, where a new split would
// ask every broker again.
Task<shardResult> allBrokersShardedReq(Client* cl, Context ctx,
                                       std::function<std::shared_ptr<kp::Request>()> fresh) {
  shardResult out;
  Error err = co_await cl->fetchBrokerMetadata(ctx);
  if (err) {
    out.err = err;
    co_return out;
  }
  // Locked only after the fetch, so the lock isn't held across a suspension. fresh() runs under
  // it.
  std::shared_lock lock(cl->brokersMu);
  for (const auto& b : cl->brokers) {
    issueShard p;
    p.req = fresh();
    p.broker = b->meta.NodeID;
    out.pieces.push_back(std::move(p));
  }
  co_return out;
}

// ---- Shared sharder steps ----

Error firstErrMerger(const std::vector<ResponseShard>& shards,
                     const std::function<void(kp::Response&)>& fn) {
  // Answered shards are merged even after a failure, so the caller can get a partial response
  // together with the first error.
  Error first;
  for (const ResponseShard& s : shards) {
    if (s.Err) {
      if (!first) first = s.Err;
      continue;
    }
    if (s.Resp) fn(*s.Resp);
  }
  return first;
}

// With a non-retriable error first, a retriable one second and another non-retriable one third,
// the second is kept.
void onRespShardErr(Error& kept, const Error& err) {
  if (!err) return;
  if (kerr::IsRetriable(kept)) return;
  kept = err;
}

Error unknownOrCode(bool exists, int16_t code) {
  if (!exists) return kerr::UnknownTopicOrPartition();
  return kerr::ErrorForCode(code);
}

Error noLeader(int32_t leader) {
  if (leader < 0) return kerr::LeaderNotAvailable();
  return Error();
}

// ---- The mapped-metadata cache ----

Task<Result<mappedMetadata>> Client::fetchMappedMetadata(Context reqCtx,
                                                         std::vector<std::string> topics,
                                                         bool useCache) {
  mappedMetadata out;
  std::vector<std::string> needed;
  if (useCache) {
    std::pair<mappedMetadata, std::vector<std::string>> cached = fetchCachedMappedMetadata(topics);
    if (cached.second.empty()) co_return std::move(cached.first);
    out = std::move(cached.first);
    needed = std::move(cached.second);
  } else {
    needed = std::move(topics);
  }
  fetchMetaResult fm = co_await fetchMetadataForTopics(reqCtx, false, std::move(needed));
  if (fm.err) co_return fm.err;
  // The callback runs under mappedMetaMu and must not call back into the cache. Topics absent from
  // the answer stay absent from the result, which unknownOrCode reports as unknown.
  storeCachedMappedMetadata(*fm.resp, [&out](const std::shared_ptr<const mappedMetadataTopic>& e) {
    out[*e->t.Name] = e;
  });
  co_return out;
}

std::pair<mappedMetadata, std::vector<std::string>> Client::fetchCachedMappedMetadata(
    const std::vector<std::string>& topics) {
  std::pair<mappedMetadata, std::vector<std::string>> out;
  std::lock_guard lock(mappedMetaMu);
  if (!mappedMeta) {
    out.second = topics;
    return out;
  }
  const TimePoint now = clock->Now();
  for (const std::string& t : topics) {
    auto it = mappedMeta->find(t);
    // With a metadataMinAge of 5s, an entry 4s old is a hit and one exactly 5s old is a miss.
    if (it != mappedMeta->end() && now - it->second->when < cfg.metadataMinAge) {
      out.first[t] = it->second;
      continue;
    }
    out.second.push_back(t);
    if (it != mappedMeta->end()) mappedMeta->erase(it);
  }
  return out;
}

void Client::storeCachedMappedMetadata(
    const kp::MetadataResponse& resp,
    const std::function<void(const std::shared_ptr<const mappedMetadataTopic>&)>& onEachTopic) {
  std::lock_guard lock(mappedMetaMu);
  if (!mappedMeta) mappedMeta.emplace();
  const TimePoint now = clock->Now();
  for (const auto& topic : resp.Topics) {
    if (!topic.Name) continue;
    auto e = std::make_shared<mappedMetadataTopic>();
    e->t = topic;
    for (const auto& p : topic.Partitions) e->ps[p.PartitionIndex] = p;
    e->when = now;
    // Stored as const once fully built: lookups hand out this pointer and read it without the
    // lock, so a refresh has to put in a new entry.
    std::shared_ptr<const mappedMetadataTopic> stored = e;
    (*mappedMeta)[*topic.Name] = stored;
    if (onEachTopic) onEachTopic(stored);
  }
  // When the answer's topics make up the whole cache the counts match, and there is nothing older
  // to sweep.
  if (mappedMeta->size() != resp.Topics.size()) {
    for (auto it = mappedMeta->begin(); it != mappedMeta->end();) {
      if (it->second->when != now && now - it->second->when > cfg.metadataMinAge) {
        it = mappedMeta->erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool Client::maybeDeleteMappedMetadata(bool unknownTopic, const std::vector<std::string>& topics) {
  if (topics.empty()) return false;
  Duration threshold{0};
  // For an unknown topic, a young entry survives: with a metadataMinAge of 5s the threshold is 1s,
  // so an entry 400ms old stays and doesn't count as deleted. In other cases the threshold is zero
  // and the entry goes whatever its age.
  if (unknownTopic) threshold = std::min<Duration>(cfg.metadataMinAge, std::chrono::seconds(1));
  std::lock_guard lock(mappedMetaMu);
  if (!mappedMeta) return false;
  const TimePoint now = clock->Now();
  bool deleted = false;
  for (const std::string& t : topics) {
    auto it = mappedMeta->find(t);
    if (it == mappedMeta->end()) continue;
    if (threshold == Duration(0) || now - it->second->when > threshold) {
      mappedMeta->erase(it);
      deleted = true;
    }
  }
  return deleted;
}

}  // namespace zolvane::zir
