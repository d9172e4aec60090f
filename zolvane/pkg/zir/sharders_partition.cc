// Sharders of requests whose partitions only the partition's leader serves: ListOffsets,
// DeleteRecords, OffsetForLeaderEpoch, DescribeProducers and WriteTxnMarkers. Partitions are
// grouped by the leader the mapped-metadata cache names; those that cannot be routed become
// failed pieces grouped by error; answers that show stale routing drop the cache entries, so the
// retry re-splits with fresh metadata.

#include <tuple>

#include "kafkaproto/generated/delete_records_request.h"
#include "kafkaproto/generated/delete_records_response.h"
#include "kafkaproto/generated/describe_producers_request.h"
#include "kafkaproto/generated/describe_producers_response.h"
#include "kafkaproto/generated/list_offsets_request.h"
#include "kafkaproto/generated/list_offsets_response.h"
#include "kafkaproto/generated/offset_for_leader_epoch_request.h"
#include "kafkaproto/generated/offset_for_leader_epoch_response.h"
#include "kafkaproto/generated/write_txn_markers_request.h"
#include "kafkaproto/generated/write_txn_markers_response.h"
#include "zolvane/pkg/zir/sharders.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Result;
namespace kp = kafkaproto;

namespace {

// What each member of the family reads and builds.
struct listOffsetsTraits {
  using Req = kp::ListOffsetsRequest;
  using Resp = kp::ListOffsetsResponse;
  using Topic = Req::ListOffsetsTopic;
  using Part = Req::ListOffsetsPartition;
  using RespTopic = Resp::ListOffsetsTopicResponse;
  using RespPart = Resp::ListOffsetsPartitionResponse;
  // With the check on, routeErr turns a partition whose cached leader is missing into an error, so
  // shard files it under the failed pieces instead of under a node.
  static constexpr bool leaderCheck = true;
  static const std::string& name(const Topic& t) { return t.Name; }
  static const std::vector<Part>& parts(const Topic& t) { return t.Partitions; }
  static int32_t index(const Part& p) { return p.PartitionIndex; }
  // Copies the request-level fields, which shard does not touch: it adds topics to the result and
  // nothing else. A request-level field left out here would go to the brokers with its default
  // value. The failed pieces are built through the same function, so they carry these fields too.
  static std::shared_ptr<Req> mkreq(const Req& from) {
    auto r = std::make_shared<Req>();
    r->ReplicaId = from.ReplicaId;
    r->IsolationLevel = from.IsolationLevel;
    return r;
  }
  // Appends one topic entry without looking for an earlier one of the same name. The callers pass
  // partitions already grouped by name, which is what keeps a topic from appearing twice in a
  // piece.
  static void add(Req& r, const std::string& n, const std::vector<Part>& ps) {
    Topic t;
    t.Name = n;
    t.Partitions = ps;
    r.Topics.push_back(std::move(t));
  }
  static const std::string& respName(const RespTopic& t) { return t.Name; }
  static const std::vector<RespPart>& respParts(const RespTopic& t) { return t.Partitions; }
  static RespTopic respTopic(const std::string& n, std::vector<RespPart> ps) {
    RespTopic t;
    t.Name = n;
    t.Partitions = std::move(ps);
    return t;
  }
  // Plain assignment, so when merge runs it for several responses the value of the last one
  // stands; the times are neither summed nor compared.
  static void throttle(Resp& into, const Resp& from) { into.ThrottleTimeMs = from.ThrottleTimeMs; }
};

// Same shape as the ListOffsets traits. The partition entries are copied whole into the pieces, so
// the offset a caller set on a partition travels with it.
struct deleteRecordsTraits {
  using Req = kp::DeleteRecordsRequest;
  using Resp = kp::DeleteRecordsResponse;
  using Topic = Req::DeleteRecordsTopic;
  using Part = Req::DeleteRecordsPartition;
  using RespTopic = Resp::DeleteRecordsTopicResult;
  using RespPart = Resp::DeleteRecordsPartitionResult;
  static constexpr bool leaderCheck = true;
  static const std::string& name(const Topic& t) { return t.Name; }
  static const std::vector<Part>& parts(const Topic& t) { return t.Partitions; }
  static int32_t index(const Part& p) { return p.PartitionIndex; }
  static std::shared_ptr<Req> mkreq(const Req& from) {
    auto r = std::make_shared<Req>();
    // The caller's time-out goes unchanged into each piece; it is not divided among the brokers.
    r->TimeoutMs = from.TimeoutMs;
    return r;
  }
  static void add(Req& r, const std::string& n, const std::vector<Part>& ps) {
    Topic t;
    t.Name = n;
    t.Partitions = ps;
    r.Topics.push_back(std::move(t));
  }
  static const std::string& respName(const RespTopic& t) { return t.Name; }
  static const std::vector<RespPart>& respParts(const RespTopic& t) { return t.Partitions; }
  static RespTopic respTopic(const std::string& n, std::vector<RespPart> ps) {
    RespTopic t;
    t.Name = n;
    t.Partitions = std::move(ps);
    return t;
  }
  static void throttle(Resp& into, const Resp& from) { into.ThrottleTimeMs = from.ThrottleTimeMs; }
};

// Here the generated types call the name field Topic and the index field Partition. The accessors
// hide that difference, so leaderSharder needs no special case for this request.
struct offsetForLeaderEpochTraits {
  using Req = kp::OffsetForLeaderEpochRequest;
  using Resp = kp::OffsetForLeaderEpochResponse;
  using Topic = Req::OffsetForLeaderTopic;
  using Part = Req::OffsetForLeaderPartition;
  using RespTopic = Resp::OffsetForLeaderTopicResult;
  using RespPart = Resp::EpochEndOffset;
  static constexpr bool leaderCheck = true;
  static const std::string& name(const Topic& t) { return t.Topic; }
  static const std::vector<Part>& parts(const Topic& t) { return t.Partitions; }
  static int32_t index(const Part& p) { return p.Partition; }
  static std::shared_ptr<Req> mkreq(const Req& from) {
    auto r = std::make_shared<Req>();
    r->ReplicaId = from.ReplicaId;
    return r;
  }
  static void add(Req& r, const std::string& n, const std::vector<Part>& ps) {
    Topic t;
    t.Topic = n;
    t.Partitions = ps;
    r.Topics.push_back(std::move(t));
  }
  static const std::string& respName(const RespTopic& t) { return t.Topic; }
  static const std::vector<RespPart>& respParts(const RespTopic& t) { return t.Partitions; }
  static RespTopic respTopic(const std::string& n, std::vector<RespPart> ps) {
    RespTopic t;
    t.Topic = n;
    t.Partitions = std::move(ps);
    return t;
  }
  static void throttle(Resp& into, const Resp& from) { into.ThrottleTimeMs = from.ThrottleTimeMs; }
};

struct describeProducersTraits {
  using Req = kp::DescribeProducersRequest;
  using Resp = kp::DescribeProducersResponse;
  using Topic = Req::TopicRequest;
  using Part = int32_t;
  using RespTopic = Resp::TopicResponse;
  using RespPart = Resp::PartitionResponse;
  // A partition without a leader is grouped under node -1 and fails in the broker lookup.
  static constexpr bool leaderCheck = false;
  static const std::string& name(const Topic& t) { return t.Name; }
  static const std::vector<Part>& parts(const Topic& t) { return t.PartitionIndexes; }
  // The request lists bare partition numbers, so the entry is its own index. The index accessor
  // lets shard treat these integers like the partition structs of the other requests.
  static int32_t index(const Part& p) { return p; }
  // Nothing is copied from the source request: a piece of this kind is made of its topics alone.
  static std::shared_ptr<Req> mkreq(const Req&) { return std::make_shared<Req>(); }
  static void add(Req& r, const std::string& n, const std::vector<Part>& ps) {
    Topic t;
    t.Name = n;
    t.PartitionIndexes = ps;
    r.Topics.push_back(std::move(t));
  }
  static const std::string& respName(const RespTopic& t) { return t.Name; }
  static const std::vector<RespPart>& respParts(const RespTopic& t) { return t.Partitions; }
  static RespTopic respTopic(const std::string& n, std::vector<RespPart> ps) {
    RespTopic t;
    t.Name = n;
    t.Partitions = std::move(ps);
    return t;
  }
  static void throttle(Resp& into, const Resp& from) { into.ThrottleTimeMs = from.ThrottleTimeMs; }
};

// The error of a partition, or none when it can be routed to its leader.
template <class T>
Error routeErr(const mappedMetadata& mapping, const std::string& topic, int32_t partition,
               int32_t* leader) {
  // The topic's own error is tested before its partitions. The lookup of the partition
  // dereferences the iterator, so it depends on unknownOrCode giving an error when its first
  // argument is false.
  auto it = mapping.find(topic);
  Error topicErr =
      unknownOrCode(it != mapping.end(), it != mapping.end() ? it->second->t.ErrorCode : 0);
  if (topicErr) return topicErr;
  auto p = it->second->ps.find(partition);
  Error err =
      unknownOrCode(p != it->second->ps.end(), p != it->second->ps.end() ? p->second.ErrorCode : 0);
  if (err) return err;
  *leader = p->second.LeaderId;
  // The leader is stored before this test, so on a no-leader error the caller's variable has
  // already changed; callers look at the returned error first. With leaderCheck off, a leader of
  // -1 comes back as a success.
  if (T::leaderCheck) return noLeader(*leader);
  return Error();
}

// The drop of stale cache entries that a stale-routing answer calls for; the first retriable
// Kafka error of the response when something was dropped.
Error dropStale(Client* cl, const std::vector<std::pair<std::string, int16_t>>& codes) {
  // Filled by onRespShardErr over the codes in response order. It is handed back only if the cache
  // really lost an entry, since trying again with the same routing would reach the same broker.
  Error kept;
  std::vector<std::string> drop;
  bool unknownTopic = false;
  for (const auto& tc : codes) {
    Error err = kerr::ErrorForCode(tc.second);
    if (vt::core::Is(err, kerr::UnknownTopicOrPartition()) ||
        vt::core::Is(err, kerr::NotLeaderForPartition())) {
      // The name is added once per failing partition, so a topic with three stale partitions is
      // listed three times.
      drop.push_back(tc.first);
      if (vt::core::Is(err, kerr::UnknownTopicOrPartition())) unknownTopic = true;
    }
    onRespShardErr(kept, err);
  }
  // Without a drop the result is no error even when codes were found. The response then stands as
  // it is, with its partition codes left in place for the caller to read.
  if (cl->maybeDeleteMappedMetadata(unknownTopic, drop)) return kept;
  return Error();
}

// One sharder for the requests that nest partitions directly under topics. T supplies the field
// names and the request-level copy, while the split, the stale check and the merge are shared.
// Code that touches Topics directly needs both the request and the response type to have a member
// of that name.
template <class T>
class leaderSharder final : public sharder {
 public:
  explicit leaderSharder(Client* cl) : cl_(cl) {}

  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error) override {
    shardResult out;
    // This reference stays valid across the co_await below because req is a by-value parameter, so
    // the coroutine frame holds a share of the request while it is suspended.
    const auto& r = as<typename T::Req>(*req);
    std::vector<std::string> names;
    for (const auto& t : r.Topics) names.push_back(T::name(t));
    Result<mappedMetadata> mapping = co_await cl_->fetchMappedMetadata(ctx, names, true);
    // A failed metadata lookup fails the whole split: the result has an error, no pieces, and
    // reshardable is left as it was constructed.
    if (!mapping.ok()) {
      out.err = mapping.error();
      co_return out;
    }
    // Node, then topic, then partitions in request order. If t/0 and t/2 are led by node 1 and t/1
    // by node 2, the result is node 1 with t {0, 2} and node 2 with t {1}. Repeated entries of one
    // topic join under its name, but a partition listed twice stays listed twice.
    std::map<int32_t, std::map<std::string, std::vector<typename T::Part>>> brokerReqs;
    unknownErrShards<typename T::Part> unknowns;
    for (const auto& t : r.Topics) {
      const std::string& n = T::name(t);
      for (const auto& p : T::parts(t)) {
        int32_t leader = -1;
        Error err = routeErr<T>(*mapping, n, T::index(p), &leader);
        if (err) {
          unknowns.err(err, n, p);
        } else {
          brokerReqs[leader][n].push_back(p);
        }
      }
    }
    // The map yields nodes in ascending order, so the routed pieces come out in a stable order,
    // followed by the failed ones.
    for (const auto& entry : brokerReqs) {
      std::shared_ptr<typename T::Req> piece = T::mkreq(r);
      for (const auto& topic : entry.second) T::add(*piece, topic.first, topic.second);
      issueShard s;
      s.req = piece;
      s.broker = entry.first;
      out.pieces.push_back(std::move(s));
    }
    // The lambda that starts a failed piece holds its own share of the request, so the fields
    // mkreq reads live at least as long as the lambda does.
    std::shared_ptr<kp::Request> keep = req;
    std::vector<issueShard> failed = unknowns.collect(
        [keep]() -> std::shared_ptr<kp::Request> { return T::mkreq(as<typename T::Req>(*keep)); },
        [](kp::Request& into, const std::string& n, const std::vector<typename T::Part>& ps) {
          T::add(as<typename T::Req>(into), n, ps);
        });
    for (auto& f : failed) out.pieces.push_back(std::move(f));
    // Marks the split as one that may be redone. It matters together with onResp: once a stale
    // topic has left the cache, a new split looks its leader up again.
    out.reshardable = true;
    co_return out;
  }

  Error onResp(kp::Request&, kp::Response& resp) override {
    auto& r = as<typename T::Resp>(resp);
    // Flattens the response to one pair of topic and code per partition, zero codes included,
    // which is the form dropStale shares with WriteTxnMarkers.
    std::vector<std::pair<std::string, int16_t>> codes;
    for (const auto& t : r.Topics) {
      for (const auto& p : T::respParts(t)) codes.emplace_back(T::respName(t), p.ErrorCode);
    }
    return dropStale(cl_, codes);
  }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<typename T::Resp>();
    // Collects by topic name because the partitions of one topic usually come from several
    // leaders. Node 1 answering t/0 and node 2 answering t/1 give one topic t with two partitions.
    // Topics come out sorted by name, and partitions follow the order in which the responses are
    // visited.
    std::map<std::string, std::vector<typename T::RespPart>> topics;
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<typename T::Resp>(any);
      merged->SetVersion(r.GetVersion());
      T::throttle(*merged, r);
      for (const auto& t : r.Topics) {
        auto& dst = topics[T::respName(t)];
        dst.insert(dst.end(), T::respParts(t).begin(), T::respParts(t).end());
      }
    });
    for (auto& entry : topics) {
      merged->Topics.push_back(T::respTopic(entry.first, std::move(entry.second)));
    }
    out.resp = merged;
    return out;
  }

 private:
  // Not owned: the sharder stores the bare pointer, so the client has to outlive it.
  Client* cl_;
};

// WriteTxnMarkers groups by marker as well as by topic. A marker's grouping key keeps its
// coordinator epoch, so markers that differ in it are never folded into one.
class writeTxnMarkersSharder final : public sharder {
 public:
  explicit writeTxnMarkersSharder(Client* cl) : cl_(cl) {}

  using marker = kp::WriteTxnMarkersRequest::WritableTxnMarker;
  using markerKey = std::tuple<int64_t, int16_t, bool, int32_t>;
  using byTopic = std::map<std::string, std::vector<int32_t>>;

  static std::shared_ptr<kp::WriteTxnMarkersRequest> build(
      const std::map<markerKey, byTopic>& markers) {
    auto req = std::make_shared<kp::WriteTxnMarkersRequest>();
    for (const auto& m : markers) {
      marker mk;
      // The tuple positions must match the order in which shard builds the key. Three of the four
      // fields are integers of different widths, so swapping two of them could still compile and
      // send wrong epochs.
      mk.ProducerId = std::get<0>(m.first);
      mk.ProducerEpoch = std::get<1>(m.first);
      mk.TransactionResult = std::get<2>(m.first);
      mk.CoordinatorEpoch = std::get<3>(m.first);
      for (const auto& t : m.second) {
        kp::WriteTxnMarkersRequest::WritableTxnMarkerTopic topic;
        topic.Name = t.first;
        topic.PartitionIndexes = t.second;
        mk.Topics.push_back(std::move(topic));
      }
      req->Markers.push_back(std::move(mk));
    }
    return req;
  }

  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error) override {
    shardResult out;
    const auto& r = as<kp::WriteTxnMarkersRequest>(*req);
    // A topic is listed once for each marker that names it, so this list can hold repeats.
    std::vector<std::string> names;
    for (const auto& m : r.Markers) {
      for (const auto& t : m.Topics) names.push_back(t.Name);
    }
    Result<mappedMetadata> mapping = co_await cl_->fetchMappedMetadata(ctx, names, true);
    if (!mapping.ok()) {
      out.err = mapping.error();
      co_return out;
    }
    std::map<int32_t, std::map<markerKey, byTopic>> brokerReqs;
    std::vector<std::pair<Error, std::map<markerKey, byTopic>>> unknowns;
    // Finds the group of an equal error or opens a new one, so groups keep the order in which
    // their errors first appeared. The returned reference points into the vector and is good only
    // until the next new group is added, which is why the caller uses it at once.
    auto unknownOf = [&unknowns](const Error& e) -> std::map<markerKey, byTopic>& {
      for (auto& u : unknowns) {
        if (u.first.SameAs(e)) return u.second;
      }
      unknowns.emplace_back(e, std::map<markerKey, byTopic>());
      return unknowns.back().second;
    };
    for (const auto& m : r.Markers) {
      markerKey key(m.ProducerId, m.ProducerEpoch, m.TransactionResult, m.CoordinatorEpoch);
      for (const auto& t : m.Topics) {
        for (int32_t p : t.PartitionIndexes) {
          int32_t leader = -1;
          // The traits argument only selects leaderCheck = true; nothing else of ListOffsets is
          // involved. A partition without a leader thus becomes a failed piece here.
          Error err = routeErr<listOffsetsTraits>(*mapping, t.Name, p, &leader);
          if (err) {
            unknownOf(err)[key][t.Name].push_back(p);
          } else {
            brokerReqs[leader][key][t.Name].push_back(p);
          }
        }
      }
    }
    for (const auto& entry : brokerReqs) {
      issueShard s;
      s.req = build(entry.second);
      s.broker = entry.first;
      out.pieces.push_back(std::move(s));
    }
    for (const auto& u : unknowns) {
      issueShard s;
      // A failed piece still carries its markers, rebuilt with the same keys, so the caller can
      // tell which partitions it covers.
      s.req = build(u.second);
      s.err = u.first;
      out.pieces.push_back(std::move(s));
    }
    out.reshardable = true;
    co_return out;
  }

  Error onResp(kp::Request&, kp::Response& resp) override {
    auto& r = as<kp::WriteTxnMarkersResponse>(resp);
    std::vector<std::pair<std::string, int16_t>> codes;
    for (const auto& m : r.Markers) {
      for (const auto& t : m.Topics) {
        for (const auto& p : t.Partitions) codes.emplace_back(t.Name, p.ErrorCode);
      }
    }
    return dropStale(cl_, codes);
  }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<kp::WriteTxnMarkersResponse>();
    using parts = std::vector<kp::WriteTxnMarkersResponse::WritableTxnMarkerPartitionResult>;
    // Keyed by producer ID alone, unlike the split. Markers of producer 7 with coordinator epochs
    // 5 and 6 are sent apart, but their results come back as one marker entry whose partition
    // lists are joined without removing repeats.
    std::map<int64_t, std::map<std::string, parts>> byPid;
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<kp::WriteTxnMarkersResponse>(any);
      merged->SetVersion(r.GetVersion());
      for (const auto& m : r.Markers) {
        for (const auto& t : m.Topics) {
          parts& dst = byPid[m.ProducerId][t.Name];
          dst.insert(dst.end(), t.Partitions.begin(), t.Partitions.end());
        }
      }
    });
    for (auto& pid : byPid) {
      kp::WriteTxnMarkersResponse::WritableTxnMarkerResult m;
      m.ProducerId = pid.first;
      for (auto& t : pid.second) {
        kp::WriteTxnMarkersResponse::WritableTxnMarkerTopicResult topic;
        topic.Name = t.first;
        topic.Partitions = std::move(t.second);
        m.Topics.push_back(std::move(topic));
      }
      merged->Markers.push_back(std::move(m));
    }
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

}  // namespace

std::unique_ptr<sharder> newListOffsetsSharder(Client* cl) {
  return std::make_unique<leaderSharder<listOffsetsTraits>>(cl);
}
std::unique_ptr<sharder> newDeleteRecordsSharder(Client* cl) {
  return std::make_unique<leaderSharder<deleteRecordsTraits>>(cl);
}
std::unique_ptr<sharder> newOffsetForLeaderEpochSharder(Client* cl) {
  return std::make_unique<leaderSharder<offsetForLeaderEpochTraits>>(cl);
}
std::unique_ptr<sharder> newDescribeProducersSharder(Client* cl) {
  return std::make_unique<leaderSharder<describeProducersTraits>>(cl);
}
std::unique_ptr<sharder> newWriteTxnMarkersSharder(Client* cl) {
  return std::make_unique<writeTxnMarkersSharder>(cl);
}

}  // namespace zolvane::zir
