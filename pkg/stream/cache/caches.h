#pragma once

// The agent's caches of control-plane metadata: a topic's full description by name, the
// cluster description by RSM and virtual cluster ID, and a topic's name by stream ID. Each is
// a loading cache: one load per missing key at a time, failures never kept.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cache/loading_cache.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/shardsearch/shard_search_tree.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::stream::cache {

namespace vcache = vt::cache;

// A topic's accumulated description; shared by every caller, read only.
class StreamMetadataCacheEntry {
 public:
  explicit StreamMetadataCacheEntry(streampb::DescribeStreamResponse resp)
      : resp_(std::move(resp)) {}
  const streampb::DescribeStreamResponse& DescribeStreamResponse() const { return resp_; }
  // Always absent in this system.
  const shardsearch::ShardSearchTree* ShardSearchTree() const { return tree_.get(); }

 private:
  streampb::DescribeStreamResponse resp_;
  std::shared_ptr<shardsearch::ShardSearchTree> tree_;
};

using StreamMetadataPtr = std::shared_ptr<const StreamMetadataCacheEntry>;
using StreamMetadataKey = vcache::Key<std::string>;

class StreamMetadataCache {
 public:
  virtual ~StreamMetadataCache() = default;
  // Removes the entry a Get handed out under this token; other tokens remove nothing.
  virtual void DeleteToken(vcache::Token token) = 0;
  virtual core::Task<core::Result<vcache::Entry<StreamMetadataPtr>>> Get(core::Context ctx,
                                                                         StreamMetadataKey key) = 0;
  // Loads the missing keys, 16 at a time; fails only when ctx ends while waiting for a slot.
  virtual core::Task<core::Error> PreloadMany(core::Context ctx,
                                              std::vector<StreamMetadataKey> keys) = 0;
};

// Page size of a stream metadata load, and its budget.
inline constexpr uint64_t kDescribeStreamPageLimit = 1024;
inline constexpr core::Duration kStreamMetadataLoadTimeout = std::chrono::seconds(30);

// The options' name is replaced by "stream_meta"; invalid options stop the process.
std::shared_ptr<StreamMetadataCache> NewStreamMetadataCacheWithCacheOptions(
    std::shared_ptr<streamclient::StreamClient> client, const instrumentation::Scope& scope,
    vcache::LoadingCacheOptions options, core::Clock& clock = core::SystemClock());

struct ClusterKey {
  ids::RSMID RSMID;
  ids::VirtualClusterID VirtualClusterID;
  bool operator==(const ClusterKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ClusterKey& k) {
    return H::combine(std::move(h), k.RSMID, k.VirtualClusterID);
  }
  friend std::ostream& operator<<(std::ostream& os, const ClusterKey& k) {
    return os << "{RSMID:" << k.RSMID << " VirtualClusterID:" << k.VirtualClusterID << "}";
  }
};

using ClusterCacheKey = vcache::Key<ClusterKey, instrumentation::RequestAttributes>;
using ClusterPtr = std::shared_ptr<const streampb::DescribeClusterResponse>;

class ClusterCache {
 public:
  virtual ~ClusterCache() = default;
  virtual core::Task<core::Result<vcache::Entry<ClusterPtr>>> Get(core::Context ctx,
                                                                  ClusterCacheKey key) = 0;
};

// The cluster cache keeps 4096 × usable CPUs entries; the options' name becomes "cluster".
core::Result<std::shared_ptr<ClusterCache>> NewClusterCache(
    streamclient::StreamClientCtor ctor, const instrumentation::Scope& scope,
    vcache::LoadingCacheOptions options, core::Clock& clock = core::SystemClock());

struct StreamIdKeyMetadata {
  ids::RSMID RSMID;
  ids::VirtualClusterID VirtualClusterID;
  instrumentation::RequestAttributes RequestAttrs;
};

inline constexpr int64_t maxStreamsCacheSize = 4096;
using StreamIdsToNamesCache = vcache::LoadingCache<std::string, uint32_t, StreamIdKeyMetadata>;

// Fixed options: name "stream_id_to_name", no refresh, unbounded loads.
std::shared_ptr<StreamIdsToNamesCache> NewStreamIdsToNamesCache(
    streamclient::StreamClientCtor ctor, const instrumentation::Scope& scope,
    core::Clock& clock = core::SystemClock());

}  // namespace vt::stream::cache
