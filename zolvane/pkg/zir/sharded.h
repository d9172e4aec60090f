#pragma once

// Requests that name many partitions, groups, transactions or resources, each of which belongs to
// its own broker. A sharder splits such a request into one piece per destination, each piece is
// issued and retried by itself (split again after a failure, as routing may have changed), and
// the answers are merged into one response of the request's kind.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kafkaproto/generated/metadata_response.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/records.h"

namespace zolvane::zir {

// One piece to send.
struct issueShard {
  std::shared_ptr<kafkaproto::Request> req;
  std::optional<pinReq> pin;  // the version range the piece is pinned to
  int32_t broker = 0;
  bool any = false;     // any broker will do
  vt::core::Error err;  // not sent: reported failed with this error
};

struct shardResult {
  std::vector<issueShard> pieces;
  bool reshardable = false;
  vt::core::Error err;
};

class sharder {
 public:
  virtual ~sharder() = default;
  // Splits req; lastErr is the error of the previous attempt (none at first).
  virtual Task<shardResult> shard(Context ctx, std::shared_ptr<kafkaproto::Request> req,
                                  vt::core::Error lastErr) = 0;
  // An error makes the piece eligible for a retry.
  virtual vt::core::Error onResp(kafkaproto::Request& req, kafkaproto::Response& resp) = 0;
  virtual RequestResult merge(const std::vector<ResponseShard>& shards) = 0;
};

// The sharder of a request kind, or null for kinds that are not sharded.
std::unique_ptr<sharder> newSharder(Client* cl, int16_t key);
bool isShardedKey(int16_t key);

// Cached per-topic metadata of sharded requests.
struct mappedMetadataTopic {
  kafkaproto::MetadataResponse::MetadataResponseTopic t;
  std::map<int32_t, kafkaproto::MetadataResponse::MetadataResponsePartition> ps;
  TimePoint when{};
};
using mappedMetadata = std::map<std::string, std::shared_ptr<const mappedMetadataTopic>>;

// Every piece of one kind to every broker the client knows; fresh() makes each piece's request.
Task<shardResult> allBrokersShardedReq(Client* cl, Context ctx,
                                       std::function<std::shared_ptr<kafkaproto::Request>()> fresh);

// Walks the shards: merges every answered one, and returns the first failed one's error.
vt::core::Error firstErrMerger(const std::vector<ResponseShard>& shards,
                               const std::function<void(kafkaproto::Response&)>& fn);

// Keeps the first retriable Kafka error met, else the last error.
void onRespShardErr(vt::core::Error& kept, const vt::core::Error& err);

// UnknownTopicOrPartition when there is no metadata entry, else the entry's error.
vt::core::Error unknownOrCode(bool exists, int16_t code);
// LeaderNotAvailable for a negative leader.
vt::core::Error noLeader(int32_t leader);

// Items that cannot be routed, by error and topic, each list in the order recorded.
template <class P>
class unknownErrShards {
 public:
  void err(const vt::core::Error& e, const std::string& topic, P partition) {
    find(e)[topic].push_back(std::move(partition));
  }
  void errs(const vt::core::Error& e, const std::string& topic, const std::vector<P>& partitions) {
    for (const P& p : partitions) err(e, topic, p);
  }
  // One failed piece per error, naming exactly the items that failed with it.
  std::vector<issueShard> collect(
      const std::function<std::shared_ptr<kafkaproto::Request>()>& mkreq,
      const std::function<void(kafkaproto::Request&, const std::string&, const std::vector<P>&)>&
          mergeParts) const {
    std::vector<issueShard> out;
    for (const auto& [e, topics] : groups_) {
      std::shared_ptr<kafkaproto::Request> req = mkreq();
      for (const auto& [t, ps] : topics) mergeParts(*req, t, ps);
      issueShard s;
      s.req = std::move(req);
      s.err = e;
      out.push_back(std::move(s));
    }
    return out;
  }
  bool empty() const { return groups_.empty(); }

 private:
  // Errors compared as values: the same shared Kafka error lands in one group.
  std::map<std::string, std::vector<P>>& find(const vt::core::Error& e) {
    for (auto& [k, v] : groups_) {
      if (k.SameAs(e)) return v;
    }
    groups_.emplace_back(e, std::map<std::string, std::vector<P>>());
    return groups_.back().second;
  }
  std::vector<std::pair<vt::core::Error, std::map<std::string, std::vector<P>>>> groups_;
};

// The request as its generated type.
template <class T>
T& as(kafkaproto::Message& m) {
  return dynamic_cast<T&>(m);
}

}  // namespace zolvane::zir
