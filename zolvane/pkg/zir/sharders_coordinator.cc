// Sharders of requests routed by group or transaction coordinator (OffsetFetch, DescribeGroups,
// DeleteGroups, DescribeTransactions, AddPartitionsToTxn), of FindCoordinator (any broker,
// batching or splitting by version) and of the every-broker listings (ListGroups,
// ListTransactions). Where an API changed shape between versions (a list of groups, keys or
// transactions against one in top-level fields) both forms are filled, in requests and in
// responses, so a caller reads the answer in the form it wrote.

#include <algorithm>
#include <set>

#include "kafkaproto/generated/add_partitions_to_txn_request.h"
#include "kafkaproto/generated/add_partitions_to_txn_response.h"
#include "kafkaproto/generated/delete_groups_request.h"
#include "kafkaproto/generated/delete_groups_response.h"
#include "kafkaproto/generated/describe_groups_request.h"
#include "kafkaproto/generated/describe_groups_response.h"
#include "kafkaproto/generated/describe_transactions_request.h"
#include "kafkaproto/generated/describe_transactions_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "kafkaproto/generated/list_groups_request.h"
#include "kafkaproto/generated/list_groups_response.h"
#include "kafkaproto/generated/list_transactions_request.h"
#include "kafkaproto/generated/list_transactions_response.h"
#include "kafkaproto/generated/offset_fetch_request.h"
#include "kafkaproto/generated/offset_fetch_response.h"
#include "zolvane/pkg/zir/sharders.h"

namespace zolvane::zir {

using vt::core::Error;
namespace kp = kafkaproto;

namespace {

// Keys routed to their coordinators: per broker in request order, lookups failed with a Kafka
// error grouped by it, and lookups failed otherwise one by one.
template <class K>
struct coordRoute {
  // The map orders brokers by node id, so pieces come out in ascending broker order while keys
  // inside one broker keep request order. With g1 and g3 on broker 2 and g2 on broker 1, the map
  // holds 1: [g2], then 2: [g1, g3].
  std::map<int32_t, std::vector<K>> brokers;
  // Each of these failures becomes its own piece, so two keys that fail alike here are still
  // reported separately.
  std::vector<std::pair<Error, K>> unkerrs;
  // A vector searched linearly, not a map, because errors are compared with SameAs. The groups
  // keep the order in which their errors first appeared.
  std::vector<std::pair<Error, std::vector<K>>> kerrs;
};

// Resolves the coordinators of all keys in one loadCoordinators call and sorts the keys by
// outcome. Every input key lands in exactly one of the three members of the result, and duplicates
// are kept as they came. The parameters are taken by value so that they live in the coroutine
// frame and stay valid across the co_await, whatever the caller does with its own copies.
template <class K>
Task<coordRoute<K>> routeKeys(Client* cl, Context ctx, int8_t typ, std::vector<K> keys,
                              std::function<std::string(const K&)> name) {
  std::vector<std::string> names;
  for (const K& k : keys) names.push_back(name(k));
  std::map<std::string, Client::brokerOrErrT> found =
      co_await cl->loadCoordinators(ctx, typ, names);
  coordRoute<K> out;
  for (const K& k : keys) {
    // Indexing a name that is missing from the result inserts an empty entry, with neither error
    // nor broker. Such a key then falls through to the unknown broker error below instead of being
    // lost.
    const Client::brokerOrErrT& b = found[name(k)];
    if (!b.err && b.b) {
      out.brokers[b.b->meta.NodeID].push_back(k);
      continue;
    }
    // A lookup can lack a broker without carrying an error. It gets errUnknownBroker here, so a
    // key outside the brokers map always has an error to report.
    Error err = b.err ? b.err : errUnknownBroker();
    // Only errors that kerr::As recognises are grouped. If g1 and g3 fail with the same Kafka
    // error and g2 with another, kerrs ends up as [g1, g3] and [g2].
    if (kerr::As(err) != nullptr) {
      bool placed = false;
      for (auto& ke : out.kerrs) {
        if (ke.first.SameAs(err)) {
          ke.second.push_back(k);
          placed = true;
          break;
        }
      }
      if (!placed) {
        std::vector<K> one;
        one.push_back(k);
        out.kerrs.emplace_back(err, std::move(one));
      }
    } else {
      out.unkerrs.emplace_back(err, k);
    }
  }
  co_return out;
}

// The pieces of a route: one per broker, one per lone failure, one per Kafka error.
template <class K>
std::vector<issueShard> routePieces(
    const coordRoute<K>& route,
    const std::function<std::shared_ptr<kp::Request>(const std::vector<K>&)>& mk) {
  // mk builds a fresh request for each piece, so pieces share no request object. A piece carries
  // either a broker or an error: the first loop sets only the broker, the two others only the
  // error.
  std::vector<issueShard> out;
  for (const auto& b : route.brokers) {
    issueShard s;
    s.req = mk(b.second);
    s.broker = b.first;
    out.push_back(std::move(s));
  }
  for (const auto& u : route.unkerrs) {
    std::vector<K> one;
    one.push_back(u.second);
    issueShard s;
    s.req = mk(one);
    s.err = u.first;
    out.push_back(std::move(s));
  }
  for (const auto& k : route.kerrs) {
    issueShard s;
    s.req = mk(k.second);
    s.err = k.first;
    out.push_back(std::move(s));
  }
  return out;
}

// Judges per-key error codes: forgets stale coordinators and keeps the first retriable error.
Error judgeKeys(Client* cl, int8_t typ,
                const std::vector<std::pair<std::string, int16_t>>& results) {
  Error kept;
  for (const auto& r : results) {
    Error err = kerr::ErrorForCode(r.second);
    // The loop does not stop at the first error. Every key's result is passed on, so one response
    // that reports several moved coordinators gets all of them looked at, not just the first.
    cl->maybeDeleteStaleCoordinator(r.first, typ, err);
    onRespShardErr(kept, err);
  }
  return kept;
}

// Sets a lower version bound only; the flag goes with the number to mark the bound as set. Used
// for pieces whose content exists only in the newer list form, which an older version could not
// carry.
pinReq pinMin(int16_t v) {
  pinReq p;
  p.min = v;
  p.pinMin = true;
  return p;
}

// Counterpart of pinMin that sets only the upper bound. Used for pieces built in the older
// single-entry form, so that they are not sent in a version that expects the list.
pinReq pinMax(int16_t v) {
  pinReq p;
  p.max = v;
  p.pinMax = true;
  return p;
}

// ---- OffsetFetch ----

using ofReq = kp::OffsetFetchRequest;
using ofResp = kp::OffsetFetchResponse;

// Lifts the top-level form into a group entry. The top-level form names no member, so MemberId
// stays null and MemberEpoch is -1.
ofReq::OffsetFetchRequestGroup offsetFetchReqToGroup(const ofReq& req) {
  ofReq::OffsetFetchRequestGroup g;
  g.GroupId = req.GroupId;
  g.MemberId.reset();
  g.MemberEpoch = -1;
  // A null topic list is not the same as an empty one: null asks for all topics of the group. The
  // two must stay distinct through the conversion, hence emplace() before the loop, which leaves
  // an empty list empty but present.
  if (req.Topics) {
    g.Topics.emplace();
    for (const auto& t : *req.Topics) {
      ofReq::OffsetFetchRequestTopics gt;
      gt.Name = t.Name;
      gt.PartitionIndexes = t.PartitionIndexes;
      g.Topics->push_back(std::move(gt));
    }
  } else {
    g.Topics.reset();
  }
  return g;
}

// Reverse of offsetFetchReqToGroup. Groups is left empty and the group's MemberId and MemberEpoch
// are not carried over; a caller that wants the list form as well has to set Groups itself.
// RequireStable belongs to the whole request, so it is passed in separately.
std::shared_ptr<ofReq> offsetFetchGroupToReq(bool requireStable,
                                             const ofReq::OffsetFetchRequestGroup& g) {
  auto req = std::make_shared<ofReq>();
  req->RequireStable = requireStable;
  req->GroupId = g.GroupId;
  if (g.Topics) {
    req->Topics.emplace();
    for (const auto& t : *g.Topics) {
      ofReq::OffsetFetchRequestTopic rt;
      rt.Name = t.Name;
      rt.PartitionIndexes = t.PartitionIndexes;
      req->Topics->push_back(std::move(rt));
    }
  } else {
    req->Topics.reset();
  }
  return req;
}

// The top-level response does not name its group, so the id is taken from the request. This relies
// on the request having its top-level GroupId filled, which offsetFetchGroupToReq does for
// single-group pieces.
ofResp::OffsetFetchResponseGroup offsetFetchRespToGroup(const ofReq& req, const ofResp& resp) {
  ofResp::OffsetFetchResponseGroup g;
  g.GroupId = req.GroupId;
  g.ErrorCode = resp.ErrorCode;
  for (const auto& t : resp.Topics) {
    ofResp::OffsetFetchResponseTopics gt;
    gt.Name = t.Name;
    for (const auto& p : t.Partitions) {
      ofResp::OffsetFetchResponsePartitions gp;
      gp.PartitionIndex = p.PartitionIndex;
      gp.CommittedOffset = p.CommittedOffset;
      gp.CommittedLeaderEpoch = p.CommittedLeaderEpoch;
      gp.Metadata = p.Metadata;
      gp.ErrorCode = p.ErrorCode;
      gt.Partitions.push_back(std::move(gp));
    }
    g.Topics.push_back(std::move(gt));
  }
  return g;
}

// Replaces the top-level error and topics rather than adding to them, so a repeated call leaves
// only the last group. The group may be an element of resp.Groups itself, since only ErrorCode and
// Topics of the response are written.
void offsetFetchRespGroupIntoResp(const ofResp::OffsetFetchResponseGroup& g, ofResp& resp) {
  resp.ErrorCode = g.ErrorCode;
  resp.Topics.clear();
  for (const auto& gt : g.Topics) {
    ofResp::OffsetFetchResponseTopic t;
    t.Name = gt.Name;
    for (const auto& gp : gt.Partitions) {
      ofResp::OffsetFetchResponsePartition p;
      p.PartitionIndex = gp.PartitionIndex;
      p.CommittedOffset = gp.CommittedOffset;
      p.CommittedLeaderEpoch = gp.CommittedLeaderEpoch;
      p.Metadata = gp.Metadata;
      p.ErrorCode = gp.ErrorCode;
      t.Partitions.push_back(std::move(p));
    }
    resp.Topics.push_back(std::move(t));
  }
}

// Sends each group to its coordinator and chooses the request form by the number of groups a
// broker gets and by the last error. onResp brings each answer to the group form, so merge can
// simply join the group lists.
class offsetFetchSharder final : public sharder {
 public:
  explicit offsetFetchSharder(Client* cl) : cl_(cl) {}
  using group = ofReq::OffsetFetchRequestGroup;

  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error lastErr) override {
    // Works on a copy, so adding the group entry leaves the caller's request as it was.
    ofReq copy = as<ofReq>(*req);
    if (copy.Groups.empty()) copy.Groups.push_back(offsetFetchReqToGroup(copy));
    std::function<std::string(const group&)> name = [](const group& g) { return g.GroupId; };
    coordRoute<group> route =
        co_await routeKeys<group>(cl_, ctx, coordinatorTypeGroup, copy.Groups, name);
    // Set when an earlier try found a broker that does not know the group list. All brokers'
    // groups are then sent one per request, even those of brokers that could have taken the list.
    const bool split = vt::core::Is(lastErr, errBrokerTooOld());
    const bool stable = copy.RequireStable;
    shardResult out;
    for (const auto& b : route.brokers) {
      if (split) {
        for (const group& g : b.second) {
          issueShard s;
          s.req = offsetFetchGroupToReq(stable, g);
          // Version 7 is the last one that reads the top-level group, and only that form is filled
          // here. For three groups on one broker this gives three pieces, all to the same broker.
          s.pin = pinMax(7);
          s.broker = b.first;
          out.pieces.push_back(std::move(s));
        }
      } else if (b.second.size() == 1) {
        std::shared_ptr<ofReq> one = offsetFetchGroupToReq(stable, b.second.front());
        // A lone group is written in both forms, so no version pin is needed: older versions read
        // the top-level fields and newer ones read Groups. Groups also keeps the member fields
        // that the top-level form drops.
        one->Groups = b.second;
        issueShard s;
        s.req = one;
        s.broker = b.first;
        out.pieces.push_back(std::move(s));
      } else {
        auto batched = std::make_shared<ofReq>();
        batched->RequireStable = stable;
        batched->Groups = b.second;
        issueShard s;
        s.req = batched;
        s.pin = pinMin(8);  // the group list exists from version 8
        s.broker = b.first;
        out.pieces.push_back(std::move(s));
      }
    }
    // Only the failures go through routePieces. The brokers map stays empty because the broker
    // pieces above need pins and forms that routePieces does not set.
    coordRoute<group> failedOnly;
    failedOnly.unkerrs = route.unkerrs;
    failedOnly.kerrs = route.kerrs;
    std::vector<issueShard> failed = routePieces<group>(
        failedOnly, [stable](const std::vector<group>& gs) -> std::shared_ptr<kp::Request> {
          auto r = std::make_shared<ofReq>();
          r->RequireStable = stable;
          r->Groups = gs;
          return r;
        });
    for (auto& f : failed) out.pieces.push_back(std::move(f));
    out.reshardable = true;
    co_return out;
  }

  Error onResp(kp::Request& reqAny, kp::Response& respAny) override {
    auto& req = as<ofReq>(reqAny);
    auto& resp = as<ofResp>(respAny);
    // An answer without groups is in the top-level form and gets a group entry built from it. An
    // answer with exactly one group is copied up to the top level. With several groups the top
    // level is left alone, as it can describe only one.
    if (resp.Groups.empty()) {
      resp.Groups.push_back(offsetFetchRespToGroup(req, resp));
    } else if (resp.Groups.size() == 1) {
      offsetFetchRespGroupIntoResp(resp.Groups.front(), resp);
    }
    std::vector<std::pair<std::string, int16_t>> codes;
    for (const auto& g : resp.Groups) codes.emplace_back(g.GroupId, g.ErrorCode);
    // Before version 2 the response has no top-level error code, so the first partition's code
    // stands in for the group's. Both the topic list and its partition list may be empty and are
    // checked before indexing.
    if (resp.GetVersion() < 2 && !resp.Topics.empty() && !resp.Topics[0].Partitions.empty()) {
      codes.emplace_back(req.GroupId, resp.Topics[0].Partitions[0].ErrorCode);
    }
    return judgeKeys(cl_, coordinatorTypeGroup, codes);
  }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<ofResp>();
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<ofResp>(any);
      merged->SetVersion(r.GetVersion());
      merged->ThrottleTimeMs = r.ThrottleTimeMs;
      merged->Groups.insert(merged->Groups.end(), r.Groups.begin(), r.Groups.end());
      // The top level of the merged answer follows the last visited response with exactly one
      // group. A caller who asked for one group gets it there; with several groups, the Groups
      // list is the complete answer.
      if (r.Groups.size() == 1) offsetFetchRespGroupIntoResp(r.Groups.front(), *merged);
    });
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

// ---- FindCoordinator ----

using fcReq = kp::FindCoordinatorRequest;
using fcResp = kp::FindCoordinatorResponse;

void findCoordinatorRespCoordinatorIntoResp(const fcResp::Coordinator& c, fcResp& resp) {
  resp.NodeId = c.NodeId;
  resp.Host = c.Host;
  resp.Port = c.Port;
  resp.ErrorCode = c.ErrorCode;
  resp.ErrorMessage = c.ErrorMessage;
}

// Needs no client, because any broker can answer and no coordinator has to be looked up first. It
// starts with one request for all keys and falls back to one request per key when the broker is
// too old for the list.
class findCoordinatorSharder final : public sharder {
 public:
  Task<shardResult> shard(Context, std::shared_ptr<kp::Request> req, Error lastErr) override {
    auto copy = std::make_shared<fcReq>(as<fcReq>(*req));
    std::vector<std::string> keys;
    std::set<std::string> seen;
    // An empty list means the caller used the single Key field. That key is taken as it is, so
    // keys always has at least one entry from here on.
    if (copy->CoordinatorKeys.empty()) {
      keys.push_back(copy->Key);
    } else {
      for (const std::string& k : copy->CoordinatorKeys) {
        // Drops repeated keys but keeps first-seen order: [a, b, a] becomes [a, b]. The set only
        // records what was seen, since iterating it would give sorted order instead.
        if (seen.insert(k).second) keys.push_back(k);
      }
    }
    copy->CoordinatorKeys = keys;
    // With one key left, both forms are filled and the request fits any version. This also covers
    // a list such as [a, a], which shrinks to one key.
    if (keys.size() == 1) copy->Key = keys.front();
    shardResult out;
    if (vt::core::Is(lastErr, errBrokerTooOld())) {
      for (const std::string& k : keys) {
        auto one = std::make_shared<fcReq>();
        one->Key = k;
        one->KeyType = copy->KeyType;
        issueShard s;
        s.req = one;
        // Version 3 is the last with the single Key field, the only key field filled here. These
        // pieces are final: reshardable is not set on this path, as there is no smaller form to
        // fall back to.
        s.pin = pinMax(3);
        s.any = true;
        out.pieces.push_back(std::move(s));
      }
      co_return out;
    }
    issueShard s;
    s.req = copy;
    s.any = true;
    if (keys.size() >= 2) {
      s.pin = pinMin(4);  // the key list exists from version 4
      // Only a request with several keys can gain from being split, so only that one may be
      // sharded again. A single key already fits the old form.
      out.reshardable = true;
    }
    out.pieces.push_back(std::move(s));
    co_return out;
  }

  Error onResp(kp::Request& reqAny, kp::Response& respAny) override {
    auto& req = as<fcReq>(reqAny);
    auto& resp = as<fcResp>(respAny);
    // Below version 4 the answer is its top level; from version 4 on the list alone names the
    // keys' coordinators, and a key it leaves out has none.
    if (resp.Coordinators.empty() && resp.GetVersion() < 4) {
      fcResp::Coordinator c;
      c.Key = req.Key;
      c.NodeId = resp.NodeId;
      c.Host = resp.Host;
      c.Port = resp.Port;
      c.ErrorCode = resp.ErrorCode;
      c.ErrorMessage = resp.ErrorMessage;
      resp.Coordinators.push_back(std::move(c));
    } else if (resp.Coordinators.size() == 1) {
      findCoordinatorRespCoordinatorIntoResp(resp.Coordinators.front(), resp);
    }
    return Error();
  }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<fcResp>();
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<fcResp>(any);
      merged->SetVersion(r.GetVersion());
      merged->ThrottleTimeMs = r.ThrottleTimeMs;
      merged->Coordinators.insert(merged->Coordinators.end(), r.Coordinators.begin(),
                                  r.Coordinators.end());
      // For one key the merged top level is that key's coordinator. After a split into a and b,
      // both responses hold one entry, so the list has a and b and the top level keeps the one
      // visited last.
      if (r.Coordinators.size() == 1) {
        findCoordinatorRespCoordinatorIntoResp(r.Coordinators.front(), *merged);
      }
    });
    out.resp = merged;
    return out;
  }
};

// ---- Plain keyed requests: DescribeGroups, DeleteGroups, DescribeTransactions ----

struct describeGroupsTraits {
  using Req = kp::DescribeGroupsRequest;
  using Resp = kp::DescribeGroupsResponse;
  static constexpr int8_t typ = coordinatorTypeGroup;
  static std::vector<std::string>& keys(Req& r) { return r.Groups; }
  static std::shared_ptr<Req> mk(const Req& from, const std::vector<std::string>& ks) {
    auto r = std::make_shared<Req>();
    // Options that apply to the whole request must be copied into each piece, or the groups on
    // some brokers would be answered without them.
    r->IncludeAuthorizedOperations = from.IncludeAuthorizedOperations;
    r->Groups = ks;
    return r;
  }
  // Flattens the response into key and error code pairs, the shape judgeKeys takes. The key must
  // be the same string used for routing, since the stale coordinator is forgotten by that name.
  static void results(const Resp& r, std::vector<std::pair<std::string, int16_t>>& out) {
    for (const auto& g : r.Groups) out.emplace_back(g.GroupId, g.ErrorCode);
  }
  static void append(Resp& into, const Resp& from) {
    into.ThrottleTimeMs = from.ThrottleTimeMs;
    into.Groups.insert(into.Groups.end(), from.Groups.begin(), from.Groups.end());
  }
};

// The source request is not consulted in mk, as only the group names are carried into a piece.
// Keys sit in GroupsNames and answers in Results, which is why keys, results and append are
// supplied per request type.
struct deleteGroupsTraits {
  using Req = kp::DeleteGroupsRequest;
  using Resp = kp::DeleteGroupsResponse;
  static constexpr int8_t typ = coordinatorTypeGroup;
  static std::vector<std::string>& keys(Req& r) { return r.GroupsNames; }
  static std::shared_ptr<Req> mk(const Req&, const std::vector<std::string>& ks) {
    auto r = std::make_shared<Req>();
    r->GroupsNames = ks;
    return r;
  }
  static void results(const Resp& r, std::vector<std::pair<std::string, int16_t>>& out) {
    for (const auto& g : r.Results) out.emplace_back(g.GroupId, g.ErrorCode);
  }
  static void append(Resp& into, const Resp& from) {
    into.ThrottleTimeMs = from.ThrottleTimeMs;
    into.Results.insert(into.Results.end(), from.Results.begin(), from.Results.end());
  }
};

// Routed by transaction coordinator rather than group coordinator. typ is used both for the lookup
// and for forgetting stale entries, so the two cannot disagree.
struct describeTransactionsTraits {
  using Req = kp::DescribeTransactionsRequest;
  using Resp = kp::DescribeTransactionsResponse;
  static constexpr int8_t typ = coordinatorTypeTxn;
  static std::vector<std::string>& keys(Req& r) { return r.TransactionalIds; }
  static std::shared_ptr<Req> mk(const Req&, const std::vector<std::string>& ks) {
    auto r = std::make_shared<Req>();
    r->TransactionalIds = ks;
    return r;
  }
  static void results(const Resp& r, std::vector<std::pair<std::string, int16_t>>& out) {
    for (const auto& t : r.TransactionStates) out.emplace_back(t.TransactionalId, t.ErrorCode);
  }
  static void append(Resp& into, const Resp& from) {
    into.ThrottleTimeMs = from.ThrottleTimeMs;
    into.TransactionStates.insert(into.TransactionStates.end(), from.TransactionStates.begin(),
                                  from.TransactionStates.end());
  }
};

// One sharder for requests that are just a list of keys. The traits type T supplies the request
// and response types, the coordinator type, access to the keys, a builder for a piece, the per-key
// codes and the joining of responses.
template <class T>
class keyedSharder final : public sharder {
 public:
  explicit keyedSharder(Client* cl) : cl_(cl) {}

  // The last error is ignored, because there is no alternative form to switch to. Sharding again
  // simply repeats the routing, which picks up new coordinators for keys whose stale ones
  // judgeKeys dropped.
  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error) override {
    std::shared_ptr<typename T::Req> from =
        std::make_shared<typename T::Req>(as<typename T::Req>(*req));
    std::function<std::string(const std::string&)> name = [](const std::string& k) { return k; };
    coordRoute<std::string> route =
        co_await routeKeys<std::string>(cl_, ctx, T::typ, T::keys(*from), name);
    shardResult out;
    out.pieces = routePieces<std::string>(
        route, [from](const std::vector<std::string>& ks) -> std::shared_ptr<kp::Request> {
          return T::mk(*from, ks);
        });
    out.reshardable = true;
    co_return out;
  }

  Error onResp(kp::Request&, kp::Response& respAny) override {
    std::vector<std::pair<std::string, int16_t>> codes;
    T::results(as<typename T::Resp>(respAny), codes);
    return judgeKeys(cl_, T::typ, codes);
  }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<typename T::Resp>();
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<typename T::Resp>(any);
      merged->SetVersion(r.GetVersion());
      T::append(*merged, r);
    });
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

// ---- AddPartitionsToTxn ----

using aptReq = kp::AddPartitionsToTxnRequest;
using aptResp = kp::AddPartitionsToTxnResponse;

// Appends the top-level transaction to the list, so it must run only while the list is empty, or
// the transaction would appear twice.
void addPartitionsReqToTxn(aptReq& req) {
  aptReq::AddPartitionsToTxnTransaction t;
  t.TransactionalId = req.V3AndBelowTransactionalId;
  t.ProducerId = req.V3AndBelowProducerId;
  t.ProducerEpoch = req.V3AndBelowProducerEpoch;
  t.VerifyOnly = false;
  t.Topics = req.V3AndBelowTopics;
  req.Transactions.push_back(std::move(t));
}

// Appends the first transaction's topic results to the top-level list. Each call adds them again,
// so it may run only once per response.
void addPartitionsTxnToResp(aptResp& resp) {
  if (resp.ResultsByTransaction.empty()) return;
  const auto& first = resp.ResultsByTransaction.front().TopicResults;
  resp.ResultsByTopicV3AndBelow.insert(resp.ResultsByTopicV3AndBelow.end(), first.begin(),
                                       first.end());
}

// Fills both forms: the list with all transactions and the top-level fields with the first. For a
// single transaction the two say the same, and onResp later reads the top-level fields to name the
// transaction. The check guards front(), which is undefined on an empty vector.
std::shared_ptr<aptReq> addPartitionsMk(
    const std::vector<aptReq::AddPartitionsToTxnTransaction>& txns) {
  auto r = std::make_shared<aptReq>();
  r->Transactions = txns;
  if (!txns.empty()) {
    r->V3AndBelowTransactionalId = txns.front().TransactionalId;
    r->V3AndBelowProducerId = txns.front().ProducerId;
    r->V3AndBelowProducerEpoch = txns.front().ProducerEpoch;
    r->V3AndBelowTopics = txns.front().Topics;
  }
  return r;
}

class addPartitionsToTxnSharder final : public sharder {
 public:
  explicit addPartitionsToTxnSharder(Client* cl) : cl_(cl) {}
  using txn = aptReq::AddPartitionsToTxnTransaction;

  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error lastErr) override {
    auto& r = as<aptReq>(*req);
    // This writes into the request that was passed in, not a copy. The emptiness check also keeps
    // a second pass over the same request from adding the transaction again.
    if (r.Transactions.empty()) addPartitionsReqToTxn(r);
    std::function<std::string(const txn&)> name = [](const txn& t) { return t.TransactionalId; };
    coordRoute<txn> route =
        co_await routeKeys<txn>(cl_, ctx, coordinatorTypeTxn, r.Transactions, name);
    const bool split = vt::core::Is(lastErr, errBrokerTooOld());
    shardResult out;
    for (const auto& b : route.brokers) {
      // A lone transaction goes out in the old form at once, without waiting for a broker to
      // refuse the list. Two transactions on broker 1 and one on broker 2 give two pieces at
      // first, and three once split is set.
      if (b.second.size() == 1 || split) {
        for (const txn& t : b.second) {
          std::vector<txn> one;
          one.push_back(t);
          issueShard s;
          s.req = addPartitionsMk(one);
          s.pin = pinMax(3);  // the single-transaction form
          s.broker = b.first;
          out.pieces.push_back(std::move(s));
        }
        continue;
      }
      // Several transactions need the list form of version 4; an older broker fails the piece
      // with errBrokerTooOld and it is split one transaction per request.
      issueShard s;
      s.req = addPartitionsMk(b.second);
      s.pin = pinMin(4);
      s.broker = b.first;
      out.pieces.push_back(std::move(s));
    }
    coordRoute<txn> failedOnly;
    failedOnly.unkerrs = route.unkerrs;
    failedOnly.kerrs = route.kerrs;
    std::vector<issueShard> failed = routePieces<txn>(
        failedOnly, [](const std::vector<txn>& ts) -> std::shared_ptr<kp::Request> {
          return addPartitionsMk(ts);
        });
    for (auto& f : failed) out.pieces.push_back(std::move(f));
    out.reshardable = true;
    co_return out;
  }

  Error onResp(kp::Request& reqAny, kp::Response& respAny) override {
    auto& req = as<aptReq>(reqAny);
    auto& resp = as<aptResp>(respAny);
    int16_t code = 0;
    // The list form has a top-level error or per-transaction results. With neither, the answer is
    // in the old form, and the other branch wraps its topics in one transaction result named after
    // the request.
    if (resp.ErrorCode != 0 || !resp.ResultsByTransaction.empty()) {
      addPartitionsTxnToResp(resp);
      if (resp.ErrorCode != 0) {
        for (const auto& t : req.V3AndBelowTopics) {
          aptResp::AddPartitionsToTxnTopicResult tr;
          tr.Name = t.Name;
          for (int32_t p : t.Partitions) {
            aptResp::AddPartitionsToTxnPartitionResult pr;
            pr.PartitionIndex = p;
            pr.PartitionErrorCode = resp.ErrorCode;
            tr.ResultsByPartition.push_back(pr);
          }
          resp.ResultsByTopicV3AndBelow.push_back(std::move(tr));
        }
      }
      code = resp.ErrorCode;
    } else {
      aptResp::AddPartitionsToTxnResult tr;
      tr.TransactionalId = req.V3AndBelowTransactionalId;
      tr.TopicResults = resp.ResultsByTopicV3AndBelow;
      for (const auto& t : resp.ResultsByTopicV3AndBelow) {
        for (const auto& p : t.ResultsByPartition) code = p.PartitionErrorCode;
      }
      resp.ResultsByTransaction.push_back(std::move(tr));
    }
    Error err = kerr::ErrorForCode(code);
    // An error is returned only if it made the client forget the coordinator, which makes another
    // try worthwhile. Other errors stay in the response for the caller to read.
    if (cl_->maybeDeleteStaleCoordinator(req.V3AndBelowTransactionalId, coordinatorTypeTxn, err)) {
      return err;
    }
    return Error();
  }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<aptResp>();
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<aptResp>(any);
      merged->SetVersion(r.GetVersion());
      merged->ThrottleTimeMs = r.ThrottleTimeMs;
      merged->ErrorCode = r.ErrorCode;
      merged->ResultsByTransaction.insert(merged->ResultsByTransaction.end(),
                                          r.ResultsByTransaction.begin(),
                                          r.ResultsByTransaction.end());
    });
    // Done once after all responses are joined. Inside the callback it would append the first
    // transaction's topics again for every response.
    addPartitionsTxnToResp(*merged);
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

// ---- Every broker: ListGroups, ListTransactions ----

class listGroupsSharder final : public sharder {
 public:
  explicit listGroupsSharder(Client* cl) : cl_(cl) {}
  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error) override {
    kp::ListGroupsRequest from = as<kp::ListGroupsRequest>(*req);
    // Captures the request by value and returns a new copy on each call, so no two brokers' pieces
    // share a request object.
    std::function<std::shared_ptr<kp::Request>()> fresh = [from]() {
      return std::make_shared<kp::ListGroupsRequest>(from);
    };
    co_return co_await allBrokersShardedReq(cl_, ctx, fresh);
  }
  Error onResp(kp::Request&, kp::Response& resp) override {
    return kerr::ErrorForCode(as<kp::ListGroupsResponse>(resp).ErrorCode);
  }
  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<kp::ListGroupsResponse>();
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<kp::ListGroupsResponse>(any);
      merged->SetVersion(r.GetVersion());
      merged->ThrottleTimeMs = r.ThrottleTimeMs;
      // Keeps the first nonzero code: responses with 0, 14 and 15 merge to 14. A plain assignment
      // would let a later success hide an earlier failure.
      if (merged->ErrorCode == 0) merged->ErrorCode = r.ErrorCode;
      merged->Groups.insert(merged->Groups.end(), r.Groups.begin(), r.Groups.end());
    });
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

class listTransactionsSharder final : public sharder {
 public:
  explicit listTransactionsSharder(Client* cl) : cl_(cl) {}
  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error) override {
    kp::ListTransactionsRequest from = as<kp::ListTransactionsRequest>(*req);
    std::function<std::shared_ptr<kp::Request>()> fresh = [from]() {
      return std::make_shared<kp::ListTransactionsRequest>(from);
    };
    co_return co_await allBrokersShardedReq(cl_, ctx, fresh);
  }
  Error onResp(kp::Request&, kp::Response& resp) override {
    return kerr::ErrorForCode(as<kp::ListTransactionsResponse>(resp).ErrorCode);
  }
  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<kp::ListTransactionsResponse>();
    // Several brokers can report the same unknown filter. Collecting them in a set lists each one
    // once, where appending would repeat it per broker.
    std::set<std::string> filters;
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<kp::ListTransactionsResponse>(any);
      merged->SetVersion(r.GetVersion());
      merged->ThrottleTimeMs = r.ThrottleTimeMs;
      if (merged->ErrorCode == 0) merged->ErrorCode = r.ErrorCode;
      merged->TransactionStates.insert(merged->TransactionStates.end(), r.TransactionStates.begin(),
                                       r.TransactionStates.end());
      filters.insert(r.UnknownStateFilters.begin(), r.UnknownStateFilters.end());
    });
    // Copied only after all responses were visited. The result is in sorted order, not in the
    // order the caller gave the filters.
    merged->UnknownStateFilters.assign(filters.begin(), filters.end());
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

}  // namespace

// The sharder keeps the client as a plain pointer and does not own it, so the client must outlive
// the returned object. The same holds for the other factories here that pass the client on.
std::unique_ptr<sharder> newOffsetFetchSharder(Client* cl) {
  return std::make_unique<offsetFetchSharder>(cl);
}
// Takes the client only to match the signature of the other factories; the sharder does not use
// it.
std::unique_ptr<sharder> newFindCoordinatorSharder(Client*) {
  return std::make_unique<findCoordinatorSharder>();
}
std::unique_ptr<sharder> newDescribeGroupsSharder(Client* cl) {
  return std::make_unique<keyedSharder<describeGroupsTraits>>(cl);
}
std::unique_ptr<sharder> newDeleteGroupsSharder(Client* cl) {
  return std::make_unique<keyedSharder<deleteGroupsTraits>>(cl);
}
std::unique_ptr<sharder> newDescribeTransactionsSharder(Client* cl) {
  return std::make_unique<keyedSharder<describeTransactionsTraits>>(cl);
}
std::unique_ptr<sharder> newAddPartitionsToTxnSharder(Client* cl) {
  return std::make_unique<addPartitionsToTxnSharder>(cl);
}
std::unique_ptr<sharder> newListGroupsSharder(Client* cl) {
  return std::make_unique<listGroupsSharder>(cl);
}
std::unique_ptr<sharder> newListTransactionsSharder(Client* cl) {
  return std::make_unique<listTransactionsSharder>(cl);
}

}  // namespace zolvane::zir
