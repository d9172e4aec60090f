/*
 * Finds the offset at which a consumer session starts or resumes each partition, by asking Kafka
 * brokers with ListOffsets or OffsetForLeaderEpoch. Loads first gather in the session's waiting
 * set until a metadata update is signalled or not needed, then move to its loading set, are split
 * by broker and sent by spawned tasks that answer through one queue. Each answer sets a cursor's
 * offset, is issued again at once as a List load, or is retried after a delay. The waiting set,
 * loading set and signal channel are shared under the session's listOrEpochMu, and the session's
 * worker count covers each running loader.
 */
#include "zolvane/pkg/zir/offset_loader.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/offset_for_leader_epoch_request.h"
#include "kafkaproto/generated/offset_for_leader_epoch_response.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/wait.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/errors.h"
#include "zolvane/pkg/zir/topics.h"

namespace zolvane::zir {

namespace kp = kafkaproto;
using vt::core::Error;

namespace {

// The pause before failed loads are issued again, so a partition that keeps failing is not asked
// for in a tight loop.
constexpr Duration kReloadDelay = std::chrono::seconds(1);

// The partition's record when the topic state knows the topic and the partition number.
std::shared_ptr<topicPartition> knownPartition(const topicsPartitions& tps, const std::string& t,
                                               int32_t p) {
  // The loaded shared pointers keep this snapshot alive while it is read, even if the topic state
  // is replaced meanwhile.
  std::shared_ptr<const topicsPartitionsData> topics = tps.load();
  auto it = topics->find(t);
  if (it == topics->end()) return nullptr;
  std::shared_ptr<const topicPartitionsData> data = it->second->load();
  // The sign is checked before the cast, since a negative p would turn into a huge size_t.
  if (!data || p < 0 || static_cast<size_t>(p) >= data->partitions.size()) return nullptr;
  return data->partitions[static_cast<size_t>(p)];
}

// Removes the topic's entry along with its last partition. Code such as startBrokerLoads tests a
// map with empty() to decide whether a request is due, so a topic without partitions must not stay
// behind.
void dropPartition(offsetLoadMap& m, const std::string& t, int32_t p) {
  auto it = m.find(t);
  if (it == m.end()) return;
  it->second.erase(p);
  if (it->second.empty()) m.erase(it);
}

// Takes the load of t/p out of m, when m holds one.
std::optional<offsetLoad> takeLoad(offsetLoadMap& m, const std::string& t, int32_t p) {
  auto it = m.find(t);
  if (it == m.end()) return std::nullopt;
  auto pit = it->second.find(p);
  if (pit == it->second.end()) return std::nullopt;
  // Copied out first, because the erase below ends the life of the element.
  offsetLoad l = pit->second;
  it->second.erase(pit);
  if (it->second.empty()) m.erase(it);
  return l;
}

// The pointer leads into m and dies when that entry is erased, so callers must finish with it
// before they call takeLoad for the same partition.
const offsetLoad* findLoad(const offsetLoadMap& m, const std::string& t, int32_t p) {
  auto it = m.find(t);
  if (it == m.end()) return nullptr;
  auto pit = it->second.find(p);
  return pit == it->second.end() ? nullptr : &pit->second;
}

// Keeps the original load in request, because handleListOrEpochResults issues exactly that load
// again after a failure. A null err is allowed: reissueAllAsList passes one and then fills in
// reissue.
loadedOffset errToLoaded(const std::string& t, int32_t p, const offsetLoad& l, Error err) {
  loadedOffset out;
  out.topic = t;
  out.partition = p;
  out.err = std::move(err);
  out.request = l;
  return out;
}

// Every load of m answered with err.
void answerAll(const offsetLoadMap& m, const Error& err, std::vector<loadedOffset>& out) {
  for (const auto& [t, ps] : m) {
    for (const auto& [p, l] : ps) out.push_back(errToLoaded(t, p, l, err));
  }
}

// A List load at the exact offset at, which the load moves into the partition's range.
offsetLoad exactListLoad(const offsetLoad& from, int64_t at) {
  offsetLoad l;
  l.replica = from.replica;
  l.offset = NewOffset().At(at);
  l.offset.currentEpoch = from.offset.currentEpoch;
  return l;
}

// Renders a map as a JSON object. Integer keys are quoted too, as JSON object keys must be
// strings.
template <class M>
std::string jsonMap(const M& m,
                    const std::function<std::string(const typename M::mapped_type&)>& value) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    // The text starts as one brace, so a length above 1 means an entry is already written and a
    // comma is due.
    if (out.size() > 1) out += ",";
    if constexpr (std::is_same_v<typename M::key_type, std::string>) {
      out += "\"" + k + "\":";
    } else {
      out += "\"" + std::to_string(k) + "\":";
    }
    out += value(v);
  }
  return out + "}";
}

std::string loadMapJSON(const offsetLoadMap& m) {
  return jsonMap<offsetLoadMap>(m, [](const std::map<int32_t, offsetLoad>& ps) {
    return jsonMap<std::map<int32_t, offsetLoad>>(
        ps, [](const offsetLoad& l) { return l.MarshalJSON(); });
  });
}

}  // namespace

// A replica of -1 means no particular replica was chosen, so the plain offset form is enough.
// Otherwise the fields are written here with the replica first, and Relative is left out when it
// is zero.
std::string offsetLoad::MarshalJSON() const {
  if (replica == -1) return offset.MarshalJSON();
  std::string out =
      "{\"Replica\":" + std::to_string(replica) + ",\"At\":" + std::to_string(offset.at);
  if (offset.relative != 0) out += ",\"Relative\":" + std::to_string(offset.relative);
  out += ",\"Epoch\":" + std::to_string(offset.epoch) +
         ",\"CurrentEpoch\":" + std::to_string(offset.currentEpoch) + "}";
  return out;
}

std::string String(listOrEpochLoads::loadType t) {
  return t == listOrEpochLoads::loadTypeList ? "list" : "epoch";
}

// Keeps a partition in at most one of the two maps, with the latest load winning. Adding an Epoch
// load for partition 3 when List already holds one removes the List load first, so the partition
// is never asked for in both ways.
void listOrEpochLoads::addLoad(const std::string& t, int32_t p, loadType typ, offsetLoad load) {
  dropPartition(List, t, p);
  dropPartition(Epoch, t, p);
  (typ == loadTypeList ? List : Epoch)[t][p] = load;
}

// Loads in src replace those held here for the same partition. The source must be a different
// object, because addLoad erases from the maps while this loop walks them.
void listOrEpochLoads::mergeFrom(const listOrEpochLoads& src) {
  for (const auto& [t, ps] : src.List) {
    for (const auto& [p, l] : ps) addLoad(t, p, loadTypeList, l);
  }
  for (const auto& [t, ps] : src.Epoch) {
    for (const auto& [p, l] : ps) addLoad(t, p, loadTypeEpoch, l);
  }
}

// Erases the loads for which keep returns false, then the topics this empties, stepping by the
// iterator that erase returns because the old one is no longer valid.
void listOrEpochLoads::keepFilter(const std::function<bool(const std::string&, int32_t)>& keep) {
  for (offsetLoadMap* m : {&List, &Epoch}) {
    for (auto it = m->begin(); it != m->end();) {
      std::erase_if(it->second, [&](const auto& entry) { return !keep(it->first, entry.first); });
      it = it->second.empty() ? m->erase(it) : std::next(it);
    }
  }
}

// The callback must not change these loads, since the maps are being iterated while it runs.
void listOrEpochLoads::each(const std::function<void(const std::string&, int32_t)>& fn) const {
  for (const offsetLoadMap* m : {&List, &Epoch}) {
    for (const auto& [t, ps] : *m) {
      for (const auto& [p, l] : ps) fn(t, p);
    }
  }
}

std::string listOrEpochLoads::String() const {
  return "{\"List\":" + loadMapJSON(List) + ",\"Epoch\":" + loadMapJSON(Epoch) + "}";
}

namespace {

// Starts the loader task of s for loads; false when there is nothing to load.
bool startLoader(const std::shared_ptr<consumerSession>& s, const listOrEpochLoads& loads,
                 bool immediate, std::string why) {
  if (loads.isEmpty() || !s) return false;
  // The inactive session loads nothing: its task would end at once.
  if (s->isNone()) return true;
  // Counted before the spawn so that the session cannot look idle between the two steps. The
  // matching decWorker is the last step of listOrEpoch.
  s->incWorker();
  s->c->client()->spawn(listOrEpoch(s, loads, immediate, std::move(why)));
  return true;
}

}  // namespace

void listOrEpochLoads::loadWithSession(const std::shared_ptr<consumerSession>& s,
                                       std::string why) const {
  (void)startLoader(s, *this, false, std::move(why));
}

// Differs from loadWithSession in asking for the metadata update at once, and in returning whether
// there was anything to load.
bool listOrEpochLoads::loadWithSessionNow(const std::shared_ptr<consumerSession>& s,
                                          std::string why) const {
  return startLoader(s, *this, true, std::move(why));
}

// Groups loads by the broker that should answer them: the chosen replica, or the partition's
// leader when replica is -1. An unknown partition or broker falls back to the first seed. With no
// seed either, the key is null, and startBrokerLoads sends nothing for it.
std::map<std::shared_ptr<broker>, listOrEpochLoads> mapLoadsToBrokers(
    Client& cl, const consumerSession& s, const listOrEpochLoads& loads) {
  std::map<std::shared_ptr<broker>, listOrEpochLoads> out;
  // Held over the whole mapping, because findBroker reads cl.brokers for each load.
  std::shared_lock lock(cl.brokersMu);
  std::shared_ptr<const brokerList> seeds = cl.seeds.load();
  const std::shared_ptr<broker> seed = seeds && !seeds->empty() ? seeds->front() : nullptr;
  auto place = [&](const std::string& t, int32_t p, offsetLoad l, listOrEpochLoads::loadType typ) {
    std::shared_ptr<broker> br = seed;
    if (std::shared_ptr<topicPartition> tp = knownPartition(*s.tps, t, p)) {
      int32_t id = l.replica == -1 ? tp->tpd.leader : l.replica;
      if (std::shared_ptr<broker> found = Client::findBroker(cl.brokers, id)) br = found;
      // Refreshed from current metadata, so the broker can compare the client's view of the leader
      // epoch with its own and refuse a request based on a stale one. The load is a by-value copy,
      // so the caller's set is unchanged.
      l.offset.currentEpoch = tp->tpd.leaderEpoch;
    }
    out[br].addLoad(t, p, typ, l);
  };
  for (const auto& [t, ps] : loads.List) {
    for (const auto& [p, l] : ps) place(t, p, l, listOrEpochLoads::loadTypeList);
  }
  for (const auto& [t, ps] : loads.Epoch) {
    for (const auto& [p, l] : ps) place(t, p, l, listOrEpochLoads::loadTypeEpoch);
  }
  return out;
}

// Builds one or two requests, because a ListOffsets partition entry carries a single timestamp.
// The first asks for the timestamp's offset, or for the start (-2) or end (-1) of the partition.
// The second, null when no load needs it, asks for the end of each partition so that
// resolveListOffset can clamp against it.
std::pair<std::shared_ptr<kp::ListOffsetsRequest>, std::shared_ptr<kp::ListOffsetsRequest>>
buildListReq(const offsetLoadMap& loads, int8_t isolationLevel) {
  auto first = std::make_shared<kp::ListOffsetsRequest>();
  first->ReplicaId = -1;
  first->IsolationLevel = isolationLevel;
  bool needSecond = false;
  for (const auto& [t, ps] : loads) {
    kp::ListOffsetsRequest::ListOffsetsTopic topic;
    topic.Name = t;
    for (const auto& [p, l] : ps) {
      const Offset& o = l.offset;
      kp::ListOffsetsRequest::ListOffsetsPartition part;
      part.PartitionIndex = p;
      part.CurrentLeaderEpoch = o.currentEpoch;
      part.MaxNumOffsets = 1;
      // A timestamp lookup also needs the end, which stands in when the broker answers -1 because
      // no record is that recent.
      if (o.afterMilli) {
        part.Timestamp = o.at;
        needSecond = true;
      } else if (o.at >= 0 || (o.at == -2 && o.relative > 0) || (o.at == -1 && o.relative < 0)) {
        // Exact offsets and offsets relative to an end need the whole range. A load at -1 with
        // relative -10 asks for the start here and for the end in the second request, so that
        // stepping back 10 cannot pass the start.
        part.Timestamp = -2;
        needSecond = true;
      } else {
        part.Timestamp = o.at;
      }
      topic.Partitions.push_back(part);
    }
    first->Topics.push_back(std::move(topic));
  }
  if (!needSecond) return {first, nullptr};
  // Copying the first request gives both the same topics and partitions, which is what lets their
  // responses be matched pair by pair.
  auto second = std::make_shared<kp::ListOffsetsRequest>(*first);
  for (auto& topic : second->Topics) {
    for (auto& part : topic.Partitions) part.Timestamp = -1;
  }
  return {first, second};
}

// Asks where each load's epoch ended on the leader. LeaderEpoch is the epoch in question, while
// CurrentLeaderEpoch is the client's view of the present leader, used to detect stale metadata.
std::shared_ptr<kp::OffsetForLeaderEpochRequest> buildEpochReq(const offsetLoadMap& loads) {
  auto req = std::make_shared<kp::OffsetForLeaderEpochRequest>();
  req->ReplicaId = -1;
  for (const auto& [t, ps] : loads) {
    kp::OffsetForLeaderEpochRequest::OffsetForLeaderTopic topic;
    topic.Topic = t;
    for (const auto& [p, l] : ps) {
      kp::OffsetForLeaderEpochRequest::OffsetForLeaderPartition part;
      part.Partition = p;
      part.CurrentLeaderEpoch = l.offset.currentEpoch;
      part.LeaderEpoch = l.offset.epoch;
      topic.Partitions.push_back(part);
    }
    req->Topics.push_back(std::move(topic));
  }
  return req;
}

namespace {

using listPartition = kp::ListOffsetsResponse::ListOffsetsPartitionResponse;
using listTopic = kp::ListOffsetsResponse::ListOffsetsTopicResponse;

// Leaves both responses with the same topics and partitions at the same positions, each
// partition's error (from either side) in both.
void alignListResponses(kp::ListOffsetsResponse& a, kp::ListOffsetsResponse& b) {
  auto sortResp = [](kp::ListOffsetsResponse& r) {
    std::sort(r.Topics.begin(), r.Topics.end(),
              [](const listTopic& x, const listTopic& y) { return x.Name < y.Name; });
    for (listTopic& t : r.Topics) {
      std::sort(t.Partitions.begin(), t.Partitions.end(),
                [](const listPartition& x, const listPartition& y) {
                  return x.PartitionIndex < y.PartitionIndex;
                });
    }
  };
  sortResp(a);
  sortResp(b);
  std::vector<listTopic> keptA, keptB;
  size_t i = 0, j = 0;
  // Walks both sorted lists as in a merge. A topic found on one side alone is skipped, and the
  // inner loop treats partitions the same way. Loads dropped here stay in the caller's map and are
  // answered there as unknown.
  while (i < a.Topics.size() && j < b.Topics.size()) {
    listTopic& ta = a.Topics[i];
    listTopic& tb = b.Topics[j];
    if (ta.Name < tb.Name) {
      ++i;
      continue;
    }
    if (tb.Name < ta.Name) {
      ++j;
      continue;
    }
    listTopic outA, outB;
    outA.Name = ta.Name;
    outB.Name = tb.Name;
    size_t pi = 0, pj = 0;
    while (pi < ta.Partitions.size() && pj < tb.Partitions.size()) {
      listPartition& pa = ta.Partitions[pi];
      listPartition& pb = tb.Partitions[pj];
      if (pa.PartitionIndex < pb.PartitionIndex) {
        ++pi;
        continue;
      }
      if (pb.PartitionIndex < pa.PartitionIndex) {
        ++pj;
        continue;
      }
      ++pi;
      ++pj;
      // One side in the old array form and the other not cannot be compared as a pair, so the
      // partition is left out of both.
      if (pa.OldStyleOffsets.empty() != pb.OldStyleOffsets.empty()) continue;
      // When both sides failed, the first response's code wins. Copying the code lets
      // resolveListResponses check the first response alone.
      if (pa.ErrorCode != 0) {
        pb.ErrorCode = pa.ErrorCode;
      } else if (pb.ErrorCode != 0) {
        pa.ErrorCode = pb.ErrorCode;
      }
      outA.Partitions.push_back(pa);
      outB.Partitions.push_back(pb);
    }
    keptA.push_back(std::move(outA));
    keptB.push_back(std::move(outB));
    ++i;
    ++j;
  }
  a.Topics = std::move(keptA);
  b.Topics = std::move(keptB);
}

// Old protocol versions answer with an array of offsets, later ones with a single field. The
// requests ask for at most one offset, so the front element is the answer.
int64_t listedOffset(const listPartition& p) {
  return p.OldStyleOffsets.empty() ? p.Offset : p.OldStyleOffsets.front();
}

// Where a List load lands, given what the first request asked for (got) and, when the load needed
// both ends, the partition's start and end.
int64_t resolveListOffset(const Offset& o, int64_t got, int64_t start, int64_t end) {
  if (o.afterMilli) return got == -1 ? end : got;
  if (o.at >= 0) {
    // An exact offset outside the partition's current range moves to its nearer end.
    int64_t target = o.at + o.relative;
    // With a range of 100 to 200, a target of 250 gives 200, a target of 50 gives 100 through the
    // max below, and 150 stays as it is.
    if (target >= end) return end;
    return std::max(target, start);
  }
  // With start 100 and end 200, relative 30 gives 130 and relative 500 gives 200.
  if (o.at == -2 && o.relative > 0) return std::min(start + o.relative, end);
  // With the same range, relative -30 gives 170 and relative -500 gives 100.
  if (o.at == -1 && o.relative < 0) return std::max(start, end + o.relative);
  // A plain start or end request was answered directly, so no clamping is needed.
  return got;
}

}  // namespace

// Turns responses into one result per load and takes each answered load out of the map. What
// remains afterwards had no usable answer, and the caller must answer it. A partition repeated in
// the response is ignored the second time, since its load is already gone.
std::vector<loadedOffset> resolveListResponses(const topicsPartitions& tps, offsetLoadMap& load,
                                               kp::ListOffsetsResponse& first,
                                               kp::ListOffsetsResponse* second) {
  if (second) alignListResponses(first, *second);
  std::vector<loadedOffset> out;
  for (size_t ti = 0; ti < first.Topics.size(); ++ti) {
    const listTopic& t = first.Topics[ti];
    if (load.find(t.Name) == load.end()) continue;
    for (size_t pi = 0; pi < t.Partitions.size(); ++pi) {
      const listPartition& rp = t.Partitions[pi];
      const offsetLoad* l = findLoad(load, t.Name, rp.PartitionIndex);
      if (!l) continue;
      if (Error err = kerr::ErrorForCode(rp.ErrorCode)) {
        // One answer per load: the failed load leaves the set here.
        out.push_back(errToLoaded(t.Name, rp.PartitionIndex, *l, err));
        (void)takeLoad(load, t.Name, rp.PartitionIndex);
        continue;
      }
      std::shared_ptr<topicPartition> tp = knownPartition(tps, t.Name, rp.PartitionIndex);
      // The load stays in the map, so the caller reports the partition as unknown and it is
      // retried.
      if (!tp) continue;
      // The dereference holds because findLoad has just found this entry. From here on l is
      // dangling, and req is the copy to use.
      offsetLoad req = *takeLoad(load, t.Name, rp.PartitionIndex);
      int64_t got = listedOffset(rp);
      int64_t start = got;
      // The same indices fit both responses only because they were aligned above.
      int64_t end = second ? listedOffset(second->Topics[ti].Partitions[pi]) : got;
      loadedOffset a;
      a.topic = t.Name;
      a.partition = rp.PartitionIndex;
      a.cursor = tp->cursor;
      // A broker can answer -1 for an offset, so a negative result is raised to 0 before it
      // reaches a cursor.
      a.offset = std::max<int64_t>(resolveListOffset(req.offset, got, start, end), 0);
      a.leaderEpoch = rp.LeaderEpoch;
      a.request = req;
      out.push_back(std::move(a));
    }
  }
  return out;
}

namespace {

// Shared by sendSecondList and the waiting coroutine. The result is stored before done is set, so
// it may be read only after the event.
struct secondResult {
  RequestResult res;
  vt::core::Event done;
};

Task<void> sendSecondList(std::shared_ptr<broker> br, Context ctx,
                          std::shared_ptr<kp::ListOffsetsRequest> req,
                          std::shared_ptr<secondResult> into) {
  into->res = co_await br->waitResp(ctx, req);
  into->done.Set();
}

}  // namespace

Task<loadedOffsets> listOffsetsForBrokerLoad(Client& cl, Context ctx, std::shared_ptr<broker> br,
                                             offsetLoadMap load,
                                             std::shared_ptr<topicsPartitions> tps) {
  loadedOffsets out;
  out.broker = br->meta.NodeID;
  out.loadType = listOrEpochLoads::loadTypeList;
  std::pair<std::shared_ptr<kp::ListOffsetsRequest>, std::shared_ptr<kp::ListOffsetsRequest>> reqs =
      buildListReq(load, cl.cfg.isolationLevel);

  // The second request goes out beside the first.
  std::shared_ptr<secondResult> second;
  if (reqs.second) {
    second = std::make_shared<secondResult>();
    cl.spawn(sendSecondList(br, ctx, reqs.second, second));
  }
  RequestResult firstRes = co_await br->waitResp(ctx, reqs.first);
  // Waits on a background context, so cancelling ctx does not end this wait early and second->res
  // is written before it is read below.
  if (second) co_await vt::xsync::AwaitEvent(second->done, Context::Background());

  auto failed = [](const RequestResult& r) {
    if (r.err) return r.err;
    if (!r.resp) return Error("no ListOffsets response");
    return Error();
  };
  // A failure of either request fails all the loads, including those that needed just the first
  // one.
  Error whole = failed(firstRes);
  if (!whole && second) whole = failed(second->res);
  if (whole) {
    answerAll(load, whole, out.loaded);
    co_return out;
  }
  auto firstResp = std::dynamic_pointer_cast<kp::ListOffsetsResponse>(firstRes.resp);
  std::shared_ptr<kp::ListOffsetsResponse> secondResp;
  if (second) secondResp = std::dynamic_pointer_cast<kp::ListOffsetsResponse>(second->res.resp);
  if (!firstResp || (second && !secondResp)) {
    answerAll(load, Error("ListOffsets answered with another response"), out.loaded);
    co_return out;
  }
  out.loaded = resolveListResponses(*tps, load, *firstResp, secondResp.get());
  // Loads still in the map got no answer. Reporting them as errors sends them through the reload
  // path instead of losing them.
  answerAll(load, kerr::UnknownTopicOrPartition(), out.loaded);
  co_return out;
}

namespace {

// A load the broker could not check by epoch, issued again as a List load: at its own offset, or
// at the configured reset offset when the leader does not know the epoch.
offsetLoad reissueAsList(const cfg& c, const offsetLoad& l, bool epochUnknown) {
  // With no reset allowed, even an unknown epoch keeps the load's own offset. Otherwise only the
  // replica and current epoch carry over, and the position comes from the configuration.
  if (!epochUnknown || c.resetOffset.noReset) return exactListLoad(l, l.offset.at);
  offsetLoad out;
  out.replica = l.replica;
  out.offset = c.resetOffset;
  out.offset.currentEpoch = l.offset.currentEpoch;
  return out;
}

// Without truncation checks the exact offset is the best the client knows.
void reissueAllAsList(const cfg& c, const offsetLoadMap& load, std::vector<loadedOffset>& out) {
  for (const auto& [t, ps] : load) {
    for (const auto& [p, l] : ps) {
      loadedOffset a = errToLoaded(t, p, l, Error());
      a.reissue = reissueAsList(c, l, false);
      out.push_back(std::move(a));
    }
  }
}

// Whether the broker cannot answer OffsetForLeaderEpoch at all.
bool lacksEpochRequests(const Error& err) {
  return vt::core::Is(err, errBrokerTooOld()) || vt::core::Is(err, errUnknownRequestKey());
}

}  // namespace

Task<loadedOffsets> loadEpochsForBrokerLoad(Client& cl, Context ctx, std::shared_ptr<broker> br,
                                            offsetLoadMap load,
                                            std::shared_ptr<topicsPartitions> tps) {
  loadedOffsets out;
  out.broker = br->meta.NodeID;
  out.loadType = listOrEpochLoads::loadTypeEpoch;
  RequestResult res = co_await br->waitResp(ctx, buildEpochReq(load));
  auto resp = std::dynamic_pointer_cast<kp::OffsetForLeaderEpochResponse>(res.resp);
  // With no error but an unexpected response, lacksEpochRequests is false for the null error, and
  // the loads fail with the message below.
  if (res.err || !resp) {
    if (lacksEpochRequests(res.err)) {
      reissueAllAsList(cl.cfg, load, out.loaded);
      co_return out;
    }
    answerAll(load, res.err ? res.err : Error("no OffsetForLeaderEpoch response"), out.loaded);
    co_return out;
  }
  for (const auto& t : resp->Topics) {
    if (load.find(t.Topic) == load.end()) continue;
    for (const auto& rp : t.Partitions) {
      const offsetLoad* l = findLoad(load, t.Topic, rp.Partition);
      if (!l) continue;
      if (Error err = kerr::ErrorForCode(rp.ErrorCode)) {
        out.loaded.push_back(errToLoaded(t.Topic, rp.Partition, *l, err));
        (void)takeLoad(load, t.Topic, rp.Partition);
        continue;
      }
      std::shared_ptr<topicPartition> tp = knownPartition(*tps, t.Topic, rp.Partition);
      if (!tp) continue;
      offsetLoad req = *takeLoad(load, t.Topic, rp.Partition);
      loadedOffset a;
      a.topic = t.Topic;
      a.partition = rp.Partition;
      a.request = req;
      if (rp.EndOffset < 0) {
        // The leader does not know the epoch: nothing says records were lost.
        a.reissue = reissueAsList(cl.cfg, req, true);
        out.loaded.push_back(std::move(a));
        continue;
      }
      a.cursor = tp->cursor;
      a.leaderEpoch = rp.LeaderEpoch;
      a.offset = req.offset.at;
      // An epoch that ends before the wanted offset means the log was truncated. Wanting 500 when
      // the epoch ended at 450 gives offset 450 and a data loss error, while an end of 500 or 800
      // leaves 500 in place.
      if (rp.EndOffset < req.offset.at) {
        a.offset = rp.EndOffset;
        a.err = ErrDataLoss::New(t.Topic, rp.Partition, req.offset.at, rp.EndOffset);
      }
      out.loaded.push_back(std::move(a));
    }
  }
  answerAll(load, kerr::UnknownTopicOrPartition(), out.loaded);
  co_return out;
}

// Applies one broker answer to the session. Each result leaves the loading set and then becomes a
// List load to issue now, a load to retry later, or an offset set on its cursor. Data loss counts
// as a usable result, since it carries an offset to go on from.
handledLoads handleListOrEpochResults(Client& cl, consumerSession& s, const loadedOffsets& lo) {
  const bool debug = cl.logs(LogLevelDebug);
  std::map<std::string, std::map<int32_t, EpochOffset>> used;
  std::map<std::string, std::map<int32_t, epochOffsetWhy>> reloading;
  handledLoads out;
  std::vector<std::shared_ptr<cursor>> usable;
  {
    std::lock_guard lock(s.listOrEpochMu);
    for (const loadedOffset& a : lo.loaded) {
      dropPartition(s.listOrEpochLoadsLoading.List, a.topic, a.partition);
      dropPartition(s.listOrEpochLoadsLoading.Epoch, a.topic, a.partition);
      if (a.reissue) {
        out.now.addLoad(a.topic, a.partition, listOrEpochLoads::loadTypeList, *a.reissue);
        continue;
      }
      if (a.err && !vt::core::As<ErrDataLoss>(a.err)) {
        out.reload.addLoad(a.topic, a.partition, lo.loadType, a.request);
        const bool retryable = kerr::IsRetriable(a.err) || isRetryableBrokerErr(a.err) ||
                               isDialNonTimeoutErr(a.err) || isContextErr(a.err);
        if (!retryable) {
          // The application is told of the error, yet the load is still retried: it was added to
          // reload above whatever the kind of error.
          s.c->addFakeReadyForDraining(
              a.topic, a.partition, a.err,
              "notification of non-retryable error from " + String(lo.loadType) + " request");
        }
        if (debug) reloading[a.topic][a.partition] = {{a.leaderEpoch, a.offset}, a.err};
        continue;
      }
      if (a.err) {
        // Data loss: the application hears of it, and consuming goes on at the reset offset.
        s.c->addFakeReadyForDraining(a.topic, a.partition, a.err, "notification of data loss");
      }
      if (!a.cursor) continue;
      if (debug) used[a.topic][a.partition] = {a.leaderEpoch, a.offset};
      a.cursor->setOffset(a.offset, a.leaderEpoch);
      usable.push_back(a.cursor);
      // Taken while listOrEpochMu is held, so code needing both locks must take them in this order
      // to avoid a deadlock.
      std::lock_guard consumerLock(s.c->mu);
      s.c->usingCursors.insert(a.cursor);
    }
  }
  // Runs after listOrEpochMu is released, when each cursor in the list has its offset and is in
  // usingCursors.
  allowUsableTogether(usable);
  if (debug) {
    auto render = [](const auto& m, const auto& value) {
      std::string text = "{";
      for (const auto& [t, ps] : m) {
        if (text.size() > 1) text += ",";
        text += "\"" + t + "\":{";
        // The length test used for topics cannot serve here, as the text is already longer than
        // one character.
        bool firstP = true;
        for (const auto& [p, v] : ps) {
          if (!firstP) text += ",";
          firstP = false;
          text += "\"" + std::to_string(p) + "\":" + value(v);
        }
        text += "}";
      }
      return text + "}";
    };
    std::string usingText = render(used, [](const EpochOffset& eo) {
      return "{\"Epoch\":" + std::to_string(eo.Epoch) + ",\"Offset\":" + std::to_string(eo.Offset) +
             "}";
    });
    std::string reloadingText = render(reloading, [](const epochOffsetWhy& w) {
      return "{\"Epoch\":" + std::to_string(w.eo.Epoch) +
             ",\"Offset\":" + std::to_string(w.eo.Offset) + ",\"Err\":\"" + w.String() + "\"}";
    });
    cl.logKV(LogLevelDebug, "handled " + String(lo.loadType) + " results", "broker",
             logID(lo.broker), "using", usingText, "reloading", reloadingText);
  }
  return out;
}

namespace {

using resultsQueue = vt::xsync::Channel<loadedOffsets>;

// Shares ownership of the queue, so an answer that arrives after runLoads has stopped receiving
// still has a live queue to go to.
Task<void> sendListLoads(Client& cl, Context ctx, std::shared_ptr<broker> br, offsetLoadMap load,
                         std::shared_ptr<topicsPartitions> tps, std::shared_ptr<resultsQueue> q) {
  loadedOffsets r = co_await listOffsetsForBrokerLoad(cl, ctx, br, std::move(load), tps);
  (void)q->TrySend(std::move(r));  // the queue has room for every task's one answer
}

Task<void> sendEpochLoads(Client& cl, Context ctx, std::shared_ptr<broker> br, offsetLoadMap load,
                          std::shared_ptr<topicsPartitions> tps, std::shared_ptr<resultsQueue> q) {
  loadedOffsets r = co_await loadEpochsForBrokerLoad(cl, ctx, br, std::move(load), tps);
  (void)q->TrySend(std::move(r));
}

// Starts the requests of one broker's loads; the number of answers they will send.
int startBrokerLoads(Client& cl, const consumerSession& s, const std::shared_ptr<broker>& br,
                     const listOrEpochLoads& bl, const std::shared_ptr<resultsQueue>& results) {
  if (!br) return 0;
  if (cl.logs(LogLevelDebug)) {
    cl.logKV(LogLevelDebug, "offsets to load broker", "broker", br->meta.NodeID, "load",
             bl.String());
  }
  int started = 0;
  if (!bl.List.empty()) {
    cl.spawn(sendListLoads(cl, s.ctx, br, bl.List, s.tps, results));
    ++started;
  }
  if (!bl.Epoch.empty()) {
    cl.spawn(sendEpochLoads(cl, s.ctx, br, bl.Epoch, s.tps, results));
    ++started;
  }
  return started;
}

// Issues failed loads again after the reload delay (or at once when the session ends: the loads
// then wait in the session to be handed back).
Task<void> reloadAfterFailure(std::shared_ptr<consumerSession> s, listOrEpochLoads reload) {
  Client* cl = s->c->client();
  (void)co_await vt::xsync::AwaitSleep(s->ctx, kReloadDelay, *cl->clock);
  reload.loadWithSession(s, "reload offsets from load failure");
  s->decWorker();
}

// Steps 2 to 8 of the loader: the failed loads to issue again after the delay, and the loads
// to issue again at once.
Task<handledLoads> runLoads(std::shared_ptr<consumerSession> s, listOrEpochLoads waiting,
                            bool immediate, std::string why) {
  Client& cl = *s->c->client();
  handledLoads out;
  // The signal queue is in place before the update is asked for, so an update that finishes at
  // once still wakes this task.
  std::shared_ptr<vt::xsync::Channel<char>> metaCh;
  {
    std::lock_guard lock(s->listOrEpochMu);
    if (!s->listOrEpochLoadsWaiting.isEmpty()) {
      // Another task waits for metadata and will send these with its own.
      s->listOrEpochLoadsWaiting.mergeFrom(waiting);
    } else {
      s->listOrEpochLoadsWaiting = std::move(waiting);
      metaCh = std::make_shared<vt::xsync::Channel<char>>(1);
      s->listOrEpochMetaCh = metaCh;
    }
  }
  bool wait = true;
  if (immediate) {
    cl.triggerUpdateMetadataNow(why);
  } else {
    wait = cl.triggerUpdateMetadata(false, why);
  }
  if (!metaCh) co_return out;
  if (wait) {
    vt::xsync::Received<char> got = co_await metaCh->Receive(s->ctx);
    if (!got.ok()) co_return out;  // the loads stay waiting for the session's stop
  }
  // Checked again because the wait may have been skipped, in which case nothing has yet noticed an
  // ended session.
  if (s->ctx.Err()) co_return out;

  listOrEpochLoads loads;
  {
    // Loads move from waiting to loading under one lock, so another holder of it finds them in one
    // set or the other. Those merged in by other tasks during the wait are taken as well.
    // Resetting the channel matches the emptied waiting set: the next task becomes the owner.
    std::lock_guard lock(s->listOrEpochMu);
    loads = std::move(s->listOrEpochLoadsWaiting);
    s->listOrEpochLoadsWaiting = listOrEpochLoads{};
    s->listOrEpochLoadsLoading.mergeFrom(loads);
    s->listOrEpochMetaCh.reset();
  }

  std::map<std::shared_ptr<broker>, listOrEpochLoads> brokerLoads =
      mapLoadsToBrokers(cl, *s, loads);
  // Room for two answers per broker means TrySend cannot find the queue full. Three brokers give a
  // capacity of 6, and no brokers still give 1.
  auto results = std::make_shared<resultsQueue>(std::max<size_t>(2 * brokerLoads.size(), 1));
  int started = 0;
  for (auto it = brokerLoads.begin(); it != brokerLoads.end(); ++it) {
    started += startBrokerLoads(cl, *s, it->first, it->second, results);
  }
  for (int i = 0; i < started; ++i) {
    vt::xsync::Received<loadedOffsets> got = co_await results->Receive(s->ctx);
    if (!got.ok()) break;  // the unanswered loads stay loading for the session's stop
    handledLoads h = handleListOrEpochResults(cl, *s, *got);
    out.reload.mergeFrom(h.reload);
    out.now.mergeFrom(h.now);
  }
  co_return out;
}

}  // namespace

Task<void> listOrEpoch(std::shared_ptr<consumerSession> s, listOrEpochLoads waiting, bool immediate,
                       std::string why) {
  // Leaves without decWorker, because startLoader does not count a worker for the inactive
  // session.
  if (s->isNone()) co_return;
  handledLoads next = co_await runLoads(s, std::move(waiting), immediate, std::move(why));
  // Both follow-ups count themselves in before this task counts itself out, so the session's
  // workers never reach zero while loads are in hand.
  next.now.loadWithSession(s, "reissue epoch loads as list loads");
  if (!next.reload.isEmpty()) {
    // Paired with the decWorker in reloadAfterFailure, which runs after that task has started the
    // next loader.
    s->incWorker();
    s->c->client()->spawn(reloadAfterFailure(s, std::move(next.reload)));
  }
  s->decWorker();
}

}  // namespace zolvane::zir
