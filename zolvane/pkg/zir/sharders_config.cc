// Sharders of the configuration requests (a broker or broker-logger resource goes to the broker
// it names, the rest to any broker) and of the replica log-directory requests (every partition
// to every broker holding a replica of it; DescribeLogDirs without topics to every broker).
// Error codes inside these answers never become errors or retries: only failed exchanges are.

#include <charconv>
#include <set>

#include "kafkaproto/generated/alter_configs_request.h"
#include "kafkaproto/generated/alter_configs_response.h"
#include "kafkaproto/generated/alter_replica_log_dirs_request.h"
#include "kafkaproto/generated/alter_replica_log_dirs_response.h"
#include "kafkaproto/generated/describe_configs_request.h"
#include "kafkaproto/generated/describe_configs_response.h"
#include "kafkaproto/generated/describe_log_dirs_request.h"
#include "kafkaproto/generated/describe_log_dirs_response.h"
#include "kafkaproto/generated/incremental_alter_configs_request.h"
#include "kafkaproto/generated/incremental_alter_configs_response.h"
#include "zolvane/pkg/zir/sharders.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Result;
namespace kp = kafkaproto;

namespace {

// The node a broker (4) or broker-logger (8) resource names; none for any other resource and
// for a name that is no non-negative 32-bit decimal.
std::optional<int32_t> resourceBroker(int8_t type, const std::string& name) {
  if (type != 4 && type != 8) return std::nullopt;
  int32_t id = 0;
  const char* end = name.data() + name.size();
  auto r = std::from_chars(name.data(), end, id);
  // The end check rejects "12x", which parses as 12 and stops at the x. "3000000000" fails with a
  // range error, and "-1" parses but is turned away by the sign check.
  if (name.empty() || r.ec != std::errc() || r.ptr != end || id < 0) return std::nullopt;
  return id;
}

// Gives configSharder the types of one request kind and its two varying steps. mk copies the
// request-wide options and leaves Resources for shard to fill; append adds one broker's answer to
// the merged one.
struct describeConfigsTraits {
  using Req = kp::DescribeConfigsRequest;
  using Resp = kp::DescribeConfigsResponse;
  using Res = Req::DescribeConfigsResource;
  static std::shared_ptr<Req> mk(const Req& from) {
    auto r = std::make_shared<Req>();
    r->IncludeSynonyms = from.IncludeSynonyms;
    r->IncludeDocumentation = from.IncludeDocumentation;
    return r;
  }
  static void append(Resp& into, const Resp& from) {
    // The last merged answer sets the throttle time; the values are neither added nor compared, so
    // 100 followed by 0 gives 0.
    into.ThrottleTimeMs = from.ThrottleTimeMs;
    into.Results.insert(into.Results.end(), from.Results.begin(), from.Results.end());
  }
};

// Same shape as the traits above, but this kind's answer keeps its entries in Responses.
struct alterConfigsTraits {
  using Req = kp::AlterConfigsRequest;
  using Resp = kp::AlterConfigsResponse;
  using Res = Req::AlterConfigsResource;
  static std::shared_ptr<Req> mk(const Req& from) {
    auto r = std::make_shared<Req>();
    // Must reach every piece: a piece without it would apply changes that the caller only asked to
    // have validated.
    r->ValidateOnly = from.ValidateOnly;
    return r;
  }
  static void append(Resp& into, const Resp& from) {
    into.ThrottleTimeMs = from.ThrottleTimeMs;
    into.Responses.insert(into.Responses.end(), from.Responses.begin(), from.Responses.end());
  }
};

// Kept apart from alterConfigsTraits although the bodies match, because the generated request,
// response and resource types differ.
struct incrementalAlterConfigsTraits {
  using Req = kp::IncrementalAlterConfigsRequest;
  using Resp = kp::IncrementalAlterConfigsResponse;
  using Res = Req::AlterConfigsResource;
  static std::shared_ptr<Req> mk(const Req& from) {
    auto r = std::make_shared<Req>();
    // As for AlterConfigs, losing this flag in a piece would turn a dry run into a real change.
    r->ValidateOnly = from.ValidateOnly;
    return r;
  }
  static void append(Resp& into, const Resp& from) {
    into.ThrottleTimeMs = from.ThrottleTimeMs;
    into.Responses.insert(into.Responses.end(), from.Responses.begin(), from.Responses.end());
  }
};

// One sharder for the three configuration kinds. It needs no client or metadata, since a
// resource's type and name alone decide where it goes.
template <class T>
class configSharder final : public sharder {
 public:
  // Resources broker "1", topic "a", broker "2" and broker "1" again give three pieces: both "1"
  // entries to node 1, one to node 2, and the topic to any broker. The previous error is ignored,
  // as it can't change this routing.
  Task<shardResult> shard(Context, std::shared_ptr<kp::Request> req, Error) override {
    const auto& r = as<typename T::Req>(*req);
    std::map<int32_t, std::vector<typename T::Res>> brokerReqs;
    std::vector<typename T::Res> any;
    for (const auto& res : r.Resources) {
      std::optional<int32_t> b = resourceBroker(res.ResourceType, res.ResourceName);
      if (b) {
        // Grouping by node keeps the resources of one broker in request order, repeats included.
        brokerReqs[*b].push_back(res);
      } else {
        any.push_back(res);
      }
    }
    shardResult out;
    for (auto& entry : brokerReqs) {
      std::shared_ptr<typename T::Req> piece = T::mk(r);
      // The resources are moved out of the map, which is not read again after this loop.
      piece->Resources = std::move(entry.second);
      issueShard s;
      s.req = piece;
      s.broker = entry.first;
      out.pieces.push_back(std::move(s));
    }
    // Skipped when every resource named a broker, so no empty request is sent. If there are no
    // resources at all, the result has no pieces and issue falls back to sending the request
    // whole.
    if (!any.empty()) {
      std::shared_ptr<typename T::Req> piece = T::mk(r);
      piece->Resources = std::move(any);
      issueShard s;
      s.req = piece;
      s.any = true;
      out.pieces.push_back(std::move(s));
    }
    // reshardable stays false: splitting again would give the same destinations, so a failed piece
    // is simply reissued.
    co_return out;
  }

  Error onResp(kp::Request&, kp::Response&) override { return Error(); }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    // Created before any shard is looked at, so even when all of them failed the result holds an
    // empty response beside the error.
    auto merged = std::make_shared<typename T::Resp>();
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<typename T::Resp>(any);
      // The merged response carries the version of the last answer merged; pieces may have been
      // answered by different brokers.
      merged->SetVersion(r.GetVersion());
      T::append(*merged, r);
    });
    out.resp = merged;
    return out;
  }
};

// The error of a listed partition, or none with its replicas.
Error replicaRoute(const mappedMetadata& mapping, const std::string& topic, int32_t partition,
                   std::vector<int32_t>* replicas) {
  auto it = mapping.find(topic);
  // The topic's own error comes before any partition's. For a missing topic the code passed is 0,
  // but unknownOrCode looks at existence first and reports it as unknown.
  Error err = unknownOrCode(it != mapping.end(), it != mapping.end() ? it->second->t.ErrorCode : 0);
  if (err) return err;
  // The topic iterator is valid here, because a missing topic has already returned above. The
  // output list is written only when both checks pass.
  auto p = it->second->ps.find(partition);
  err =
      unknownOrCode(p != it->second->ps.end(), p != it->second->ps.end() ? p->second.ErrorCode : 0);
  if (err) return err;
  *replicas = p->second.ReplicaNodes;
  return Error();
}

using arldReq = kp::AlterReplicaLogDirsRequest;
using arldResp = kp::AlterReplicaLogDirsResponse;
// directory -> topic -> partitions
using dirTopics = std::map<std::string, std::map<std::string, std::vector<int32_t>>>;

// Builds a request from the nested map, so directories and topics come out sorted, and a directory
// listed twice in the caller's request appears once with its partitions joined.
std::shared_ptr<arldReq> buildAlterReplicaLogDirs(const dirTopics& dirs) {
  auto req = std::make_shared<arldReq>();
  for (const auto& d : dirs) {
    arldReq::AlterReplicaLogDir dir;
    dir.Path = d.first;
    for (const auto& t : d.second) {
      arldReq::AlterReplicaLogDirTopic topic;
      topic.Name = t.first;
      topic.Partitions = t.second;
      dir.Topics.push_back(std::move(topic));
    }
    req->Dirs.push_back(std::move(dir));
  }
  return req;
}

// Routes by replica and not by leader: a partition appears in the piece of each broker that holds
// a copy of it.
class alterReplicaLogDirsSharder final : public sharder {
 public:
  explicit alterReplicaLogDirsSharder(Client* cl) : cl_(cl) {}

  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error) override {
    shardResult out;
    // The reference stays good across the suspension below, because the coroutine's own req
    // parameter keeps the request alive.
    const auto& r = as<arldReq>(*req);
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& d : r.Dirs) {
      for (const auto& t : d.Topics) {
        // The same topic may be listed under several directories; it is asked for once, in the
        // order first met.
        if (seen.insert(t.Name).second) names.push_back(t.Name);
      }
    }
    // The cache is bypassed, so each split, including one after a failure, works from newly
    // fetched replica lists.
    Result<mappedMetadata> mapping = co_await cl_->fetchMappedMetadata(ctx, names, false);
    if (!mapping.ok()) {
      out.err = mapping.error();
      co_return out;
    }
    std::map<int32_t, dirTopics> brokerReqs;
    // Grouped by hand because unknownErrShards keys its items by topic alone, and the failed
    // request has to name the directory too.
    std::vector<std::pair<Error, dirTopics>> unknowns;
    for (const auto& d : r.Dirs) {
      for (const auto& t : d.Topics) {
        for (int32_t p : t.Partitions) {
          std::vector<int32_t> replicas;
          Error err = replicaRoute(*mapping, t.Name, p, &replicas);
          if (err) {
            bool placed = false;
            for (auto& u : unknowns) {
              // Errors are matched as values, so partitions that failed alike share one failed
              // piece.
              if (u.first.SameAs(err)) {
                u.second[d.Path][t.Name].push_back(p);
                placed = true;
                break;
              }
            }
            if (!placed) {
              dirTopics one;
              one[d.Path][t.Name].push_back(p);
              unknowns.emplace_back(err, std::move(one));
            }
            continue;
          }
          // Partition 0 with replicas 1 and 2 is put under the same directory and topic in the
          // pieces for both node 1 and node 2.
          for (int32_t b : replicas) brokerReqs[b][d.Path][t.Name].push_back(p);
        }
      }
    }
    for (const auto& entry : brokerReqs) {
      issueShard s;
      s.req = buildAlterReplicaLogDirs(entry.second);
      s.broker = entry.first;
      out.pieces.push_back(std::move(s));
    }
    for (const auto& u : unknowns) {
      issueShard s;
      s.req = buildAlterReplicaLogDirs(u.second);
      // With the error set, issue records this piece as a failed shard without sending it, while
      // the routable partitions still go out.
      s.err = u.first;
      out.pieces.push_back(std::move(s));
    }
    // A failed piece goes back through shard, so a replica that has moved is looked up again.
    out.reshardable = true;
    co_return out;
  }

  Error onResp(kp::Request&, kp::Response&) override { return Error(); }

  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<arldResp>();
    std::map<std::string, std::vector<arldResp::AlterReplicaLogDirPartitionResult>> topics;
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<arldResp>(any);
      merged->SetVersion(r.GetVersion());
      merged->ThrottleTimeMs = r.ThrottleTimeMs;
      for (const auto& t : r.Results) {
        auto& dst = topics[t.TopicName];
        // Results are appended and not collapsed: a partition altered on nodes 1 and 2 has two
        // entries here, with nothing to tell which broker gave which. That link exists only in the
        // shards.
        dst.insert(dst.end(), t.Partitions.begin(), t.Partitions.end());
      }
    });
    // Results come out sorted by topic name, whatever order the brokers answered in.
    for (auto& t : topics) {
      arldResp::AlterReplicaLogDirTopicResult tr;
      tr.TopicName = t.first;
      tr.Partitions = std::move(t.second);
      merged->Results.push_back(std::move(tr));
    }
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

using dldReq = kp::DescribeLogDirsRequest;
using dldResp = kp::DescribeLogDirsResponse;

// Has the signature collect expects of its merge step, and also fills the pieces that are sent.
// The topic list is created if absent, so a caller may pass an empty request.
void addDescribeLogDirsTopic(kp::Request& into, const std::string& topic,
                             const std::vector<int32_t>& parts) {
  auto& r = as<dldReq>(into);
  if (!r.Topics) r.Topics.emplace();
  dldReq::DescribableLogDirTopic t;
  t.Topic = topic;
  t.Partitions = parts;
  r.Topics->push_back(std::move(t));
}

// Splits in one of two ways: without a topic list every broker is asked, and with one each
// partition goes to the brokers holding its replicas.
class describeLogDirsSharder final : public sharder {
 public:
  explicit describeLogDirsSharder(Client* cl) : cl_(cl) {}

  Task<shardResult> shard(Context ctx, std::shared_ptr<kp::Request> req, Error) override {
    const auto& r = as<dldReq>(*req);
    // Absent and empty differ here: a list that is present but has no entries takes the path
    // below.
    if (!r.Topics) {
      // The closure owns this copy and makes a new request from it for each broker, so pieces
      // share no request object.
      dldReq from = r;
      std::function<std::shared_ptr<kp::Request>()> fresh = [from]() {
        return std::make_shared<dldReq>(from);
      };
      co_return co_await allBrokersShardedReq(cl_, ctx, fresh);
    }
    shardResult out;
    std::vector<std::string> names;
    for (const auto& t : *r.Topics) names.push_back(t.Topic);
    Result<mappedMetadata> mapping = co_await cl_->fetchMappedMetadata(ctx, names, false);
    if (!mapping.ok()) {
      out.err = mapping.error();
      co_return out;
    }
    std::map<int32_t, std::map<std::string, std::vector<int32_t>>> brokerReqs;
    // Unroutable partitions are gathered by error: partitions 0 and 5 of a topic that isn't found
    // end up in one failed piece naming both.
    unknownErrShards<int32_t> unknowns;
    for (const auto& t : *r.Topics) {
      for (int32_t p : t.Partitions) {
        std::vector<int32_t> replicas;
        Error err = replicaRoute(*mapping, t.Topic, p, &replicas);
        if (err) {
          unknowns.err(err, t.Topic, p);
          continue;
        }
        // Each replica's broker is asked, since each describes only its own directories.
        for (int32_t b : replicas) brokerReqs[b][t.Topic].push_back(p);
      }
    }
    for (const auto& entry : brokerReqs) {
      auto piece = std::make_shared<dldReq>();
      piece->Topics.emplace();
      for (const auto& t : entry.second) addDescribeLogDirsTopic(*piece, t.first, t.second);
      issueShard s;
      s.req = piece;
      s.broker = entry.first;
      out.pieces.push_back(std::move(s));
    }
    std::vector<issueShard> failed = unknowns.collect(
        []() -> std::shared_ptr<kp::Request> {
          auto fresh = std::make_shared<dldReq>();
          // The list is made present from the start, because an absent one stands for all topics
          // in this request.
          fresh->Topics.emplace();
          return fresh;
        },
        addDescribeLogDirsTopic);
    for (auto& f : failed) out.pieces.push_back(std::move(f));
    out.reshardable = true;
    co_return out;
  }

  Error onResp(kp::Request&, kp::Response&) override { return Error(); }

  // Folds the answers by directory path, then topic. Brokers 1 and 2 that both use /data give a
  // single /data result with the partitions of both.
  RequestResult merge(const std::vector<ResponseShard>& shards) override {
    auto merged = std::make_shared<dldResp>();
    using parts = std::vector<dldResp::DescribeLogDirsPartition>;
    std::map<std::string, std::map<std::string, parts>> dirs;
    RequestResult out;
    out.err = firstErrMerger(shards, [&](kp::Response& any) {
      auto& r = as<dldResp>(any);
      merged->SetVersion(r.GetVersion());
      merged->ThrottleTimeMs = r.ThrottleTimeMs;
      for (const auto& d : r.Results) {
        auto& topics = dirs[d.LogDir];
        for (const auto& t : d.Topics) {
          parts& dst = topics[t.Name];
          dst.insert(dst.end(), t.Partitions.begin(), t.Partitions.end());
        }
      }
    });
    for (auto& d : dirs) {
      dldResp::DescribeLogDirsResult res;
      res.ErrorCode = 0;
      res.LogDir = d.first;
      // A folded directory may span several brokers, so no single size fits it and -1 is given. A
      // caller who needs sizes per broker has to read the separate shards.
      res.TotalBytes = -1;
      res.UsableBytes = -1;
      for (auto& t : d.second) {
        dldResp::DescribeLogDirsTopic topic;
        topic.Name = t.first;
        topic.Partitions = std::move(t.second);
        res.Topics.push_back(std::move(topic));
      }
      merged->Results.push_back(std::move(res));
    }
    merged->ErrorCode = 0;
    out.resp = merged;
    return out;
  }

 private:
  Client* cl_;
};

}  // namespace

// The client is unused, as these three kinds route by resource name alone.
std::unique_ptr<sharder> newDescribeConfigsSharder(Client*) {
  return std::make_unique<configSharder<describeConfigsTraits>>();
}
std::unique_ptr<sharder> newAlterConfigsSharder(Client*) {
  return std::make_unique<configSharder<alterConfigsTraits>>();
}
std::unique_ptr<sharder> newIncrementalAlterConfigsSharder(Client*) {
  return std::make_unique<configSharder<incrementalAlterConfigsTraits>>();
}
// The sharder keeps the bare pointer and uses it on every split, so the client must outlive it.
std::unique_ptr<sharder> newAlterReplicaLogDirsSharder(Client* cl) {
  return std::make_unique<alterReplicaLogDirsSharder>(cl);
}
std::unique_ptr<sharder> newDescribeLogDirsSharder(Client* cl) {
  return std::make_unique<describeLogDirsSharder>(cl);
}

}  // namespace zolvane::zir
