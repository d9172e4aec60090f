/*
 * Loads control-plane metadata on demand and serves it through three loading caches. Each New
 * function picks a store, a map for topic descriptions and a bounded LRU for the other two, and
 * gives the loading cache a lambda that starts the matching Load coroutine. A loader runs under
 * its own time budget, logs the outcome, and returns either a value with exists set or an error.
 * Two thin classes turn the lookup tuple into a Result, while the name cache is handed out bare.
 * The clock is held by pointer, so it must outlive the caches.
 */
#include "pkg/stream/cache/caches.h"

#include "pkg/cache/lru_cache.h"
#include "pkg/cache/map_cache.h"
#include "pkg/chaos/chaos_async.h"
#include "pkg/core/sprintf.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"

namespace vt::stream::cache {

namespace {

using core::Error;
using core::Errorf;
using logging::StringAttr;

// Returns the first listed shard whose ID is below start, or null if there is none. On the first
// page start is 0 and no unsigned ID lies below that, so only later pages can be refused. The
// result points into page and must be used before page is moved from.
const streampb::ShardDescription* FirstShardBefore(const streampb::DescribeStreamResponse& page,
                                                   int64_t start) {
  for (const auto& s : page.shards()) {
    if (s.shard_id() < static_cast<uint64_t>(start)) return &s;
  }
  return nullptr;
}

// Gathers all pages of a topic's description into one response. Each request starts one past the
// last shard ID of the page before: with 2500 shards and pages of 1024, last_seen goes -1, 1023,
// 2047 and the requests start at 0, 1024 and 2048. Client, scope and key are taken by value so
// that the coroutine frame keeps them alive across each co_await.
core::Task<vcache::Loaded<StreamMetadataPtr>> LoadStreamMetadata(
    std::shared_ptr<streamclient::StreamClient> client, instrumentation::Scope scope,
    core::Clock* clock, core::Context ctx, StreamMetadataKey key) {
  vcache::Loaded<StreamMetadataPtr> out;
  streampb::DescribeStreamResponse acc;
  Error err = co_await chaos::MaybeFaultAsync(chaos::FaultStreamMetadataCache);
  if (!err) {
    // The caller's cancellation is cut off because other callers may be waiting for the same load.
    // The timeout bounds it instead, and it covers all pages together, not each page.
    auto limited = core::WithTimeout(core::WithoutCancel(ctx), kStreamMetadataLoadTimeout, *clock);
    int64_t last_seen = -1;
    bool first = true;
    for (;;) {
      streampb::DescribeStreamRequest req;
      req.set_stream_name(key.key);
      req.set_inclusive_start_shard_id(last_seen + 1);
      req.set_limit(kDescribeStreamPageLimit);
      req.set_extended(true);
      auto page = co_await client->DescribeStream(limited.first, req);
      if (!page.ok()) {
        err = Errorf("error describing stream: %w", page.error());
        break;
      }
      // Shards before the requested start were taken from an earlier page already: listing
      // them again would count a partition twice, and a page that never moves on would be
      // asked for again until the budget ends.
      const int64_t start = last_seen + 1;
      if (const auto* behind = FirstShardBefore(*page, start)) {
        err = Errorf("error describing stream: %w",
                     Errorf("answer lists shard %d before the requested start %d",
                            behind->shard_id(), start));
        break;
      }
      // These three values are read before the page is moved into acc, after which its contents
      // can no longer be relied on. The next start follows from the last shard in the list, not
      // from a search for the largest ID.
      int num_shards = page->shards_size();
      bool more = page->has_more_shards();
      int64_t next = num_shards > 0 ? static_cast<int64_t>(page->shards(num_shards - 1).shard_id())
                                    : last_seen;
      if (first) {
        // The first page supplies every field besides the shards; later pages add only their
        // shards.
        acc = std::move(*page);
        first = false;
      } else {
        for (auto& s : *page->mutable_shards()) *acc.add_shards() = std::move(s);
      }
      if (!more) break;
      // A page that promises more shards but lists none gives no next start: asking again
      // would repeat the same request until the budget ends.
      if (num_shards == 0) {
        err = Errorf("error describing stream: %w", Error("answer has more shards but lists none"));
        break;
      }
      scope.Logger().Info(ctx, "did not exhaust shards, continuing to fetch",
                          StringAttr("stream", key.key),
                          logging::IntAttr("num_shards", num_shards));
      last_seen = next;
    }
    // Each break above leads here, so the timeout is released on failure as well as on success.
    limited.second();
  }
  // Pages gathered before the failure are dropped with acc: an error on the third page gives an
  // error, not a partial description.
  if (err) {
    scope.Logger().Error(ctx, "error loading stream metadata", StringAttr("stream", key.key),
                         StringAttr("key_metadata", "{}"), logging::Error(err));
    out.err = err;
    co_return out;
  }
  // Logged before acc is moved into the shared entry below.
  scope.Logger().Info(ctx, "successfully loaded stream metadata", StringAttr("stream", key.key),
                      StringAttr("stream_metadata", acc.ShortDebugString()),
                      logging::IntAttr("num_shards", acc.shards_size()));
  out.value = std::make_shared<const StreamMetadataCacheEntry>(std::move(acc));
  out.exists = true;
  co_return out;
}

class streamMetadataCache final : public StreamMetadataCache {
 public:
  using LC = vcache::LoadingCache<StreamMetadataPtr, std::string>;
  explicit streamMetadataCache(std::shared_ptr<LC> lc) : lc_(std::move(lc)) {}

  void DeleteToken(vcache::Token token) override { lc_->DeleteToken(token); }

  core::Task<core::Result<vcache::Entry<StreamMetadataPtr>>> Get(core::Context ctx,
                                                                 StreamMetadataKey key) override {
    typename LC::Lookup r = co_await lc_->Get(ctx, std::move(key));
    // The error is tested before the exists flag because a failed load does not set that flag. In
    // the other order, an ordinary backend error would be reported as an invariant violation.
    if (Error err = std::get<2>(r))
      co_return Errorf("error loading stream metadata from cache: %w", err);
    if (!std::get<1>(r)) {
      co_return xerrors::NewInvariantViolation(
          Error("stream metadata cache returned not exist which should never happen"));
    }
    co_return std::move(std::get<0>(r));
  }

  core::Task<core::Error> PreloadMany(core::Context ctx,
                                      std::vector<StreamMetadataKey> keys) override {
    co_return co_await lc_->PreloadMany(std::move(ctx), std::move(keys));
  }

 private:
  std::shared_ptr<LC> lc_;
};

// The caller's context is left unnamed and unused: the request and the log lines run on a fresh
// one, so the caller's cancellation cannot end the load.
core::Task<vcache::Loaded<ClusterPtr>> LoadCluster(streamclient::StreamClientCtor ctor,
                                                   instrumentation::Scope scope, core::Clock* clock,
                                                   core::Context, ClusterCacheKey key) {
  vcache::Loaded<ClusterPtr> out;
  std::string key_text = vcache::internal::KeyText(key.key);
  auto limited = core::WithTimeout(core::Context(), kStreamMetadataLoadTimeout, *clock);
  auto client = ctor(key.key.RSMID, key.key.VirtualClusterID);
  Error err;
  // A client that cannot be built takes the same exit as a failed request, so the timeout is still
  // released and the failure logged.
  if (!client.ok()) {
    err = Errorf("error querying cluster description %s: %w", key_text, client.error());
  } else {
    auto resp =
        co_await (*client)->DescribeCluster(limited.first, streampb::DescribeClusterRequest());
    if (!resp.ok()) {
      err = Errorf("error querying cluster description %s: %w", key_text, resp.error());
    } else {
      out.value = std::make_shared<const streampb::DescribeClusterResponse>(std::move(*resp));
      out.exists = true;
    }
  }
  limited.second();
  if (err) {
    scope.Logger().Error(core::Context(), "error loading cluster metadata",
                         StringAttr("key", key_text), logging::Error(err));
    out.err = err;
  } else {
    scope.Logger().Info(core::Context(), "successfully loaded cluster metadata",
                        StringAttr("key", key_text),
                        StringAttr("cluster", out.value->ShortDebugString()));
  }
  co_return out;
}

class clusterCache final : public ClusterCache {
 public:
  using LC = vcache::LoadingCache<ClusterPtr, ClusterKey, instrumentation::RequestAttributes>;
  explicit clusterCache(std::shared_ptr<LC> lc) : lc_(std::move(lc)) {}

  core::Task<core::Result<vcache::Entry<ClusterPtr>>> Get(core::Context ctx,
                                                          ClusterCacheKey key) override {
    typename LC::Lookup r = co_await lc_->Get(ctx, std::move(key));
    if (Error err = std::get<2>(r)) {
      co_return Errorf("error loading cluster description from cache: %w", err);
    }
    // LoadCluster sets exists on every success, so a lookup with neither error nor value points at
    // the cache itself, not at an unknown cluster.
    if (!std::get<1>(r)) {
      co_return xerrors::NewInvariantViolation(
          Error("cluster cache returned not exist which should never happen"));
    }
    co_return std::move(std::get<0>(r));
  }

 private:
  std::shared_ptr<LC> lc_;
};

// The IDs in the key's metadata choose the client, and the number in key.key is what the request
// asks for. The budget here is 10 seconds, shorter than the one of the other two loaders.
core::Task<vcache::Loaded<std::string>> LoadStreamName(
    streamclient::StreamClientCtor ctor, instrumentation::Scope scope, core::Clock* clock,
    core::Context ctx, vcache::Key<uint32_t, StreamIdKeyMetadata> key) {
  vcache::Loaded<std::string> out;
  auto limited = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(10), *clock);
  auto client = ctor(key.metadata.RSMID, key.metadata.VirtualClusterID);
  Error err;
  if (!client.ok()) {
    err = Errorf("error describing stream: %w", client.error());
  } else {
    streampb::DescribeStreamRequest req;
    req.set_stream_id(key.key);
    // Only the name is taken from the answer, so one shard is enough however many the topic has.
    req.set_limit(1);
    req.set_extended(true);
    auto resp = co_await (*client)->DescribeStream(limited.first, req);
    if (!resp.ok()) {
      err = Errorf("error describing stream: %w", resp.error());
    } else {
      out.value = resp->stream_name();
      out.exists = true;
    }
  }
  limited.second();
  if (err) {
    scope.Logger().Error(ctx, "error loading stream id-name",
                         logging::Uint64Attr("stream_id", key.key), logging::Error(err));
    out.err = err;
  } else {
    scope.Logger().Info(ctx, "successfully loaded stream id-name",
                        logging::Uint64Attr("stream_id", key.key),
                        StringAttr("stream_name", out.value));
  }
  co_return out;
}

}  // namespace

std::shared_ptr<StreamMetadataCache> NewStreamMetadataCacheWithCacheOptions(
    std::shared_ptr<streamclient::StreamClient> client, const instrumentation::Scope& scope,
    vcache::LoadingCacheOptions options, core::Clock& clock) {
  // options is a copy, so the caller's object keeps its own name.
  options.Name = "stream_meta";
  core::Clock* clk = &clock;
  auto lc = streamMetadataCache::LC::New(
      vcache::NewMapCache<streamMetadataCache::LC::FutureT, std::string>(),
      [client, scope, clk](core::Context ctx, const StreamMetadataKey& key) {
        return LoadStreamMetadata(client, scope, clk, std::move(ctx), key);
      },
      scope, options, clock);
  return std::make_shared<streamMetadataCache>(std::move(lc));
}

core::Result<std::shared_ptr<ClusterCache>> NewClusterCache(streamclient::StreamClientCtor ctor,
                                                            const instrumentation::Scope& scope,
                                                            vcache::LoadingCacheOptions options,
                                                            core::Clock& clock) {
  options.Name = "cluster";
  // Capacity grows with the CPU count: 8 CPUs give 4096 × 8 = 32768 entries. The int64_t operand
  // keeps the product in 64 bits.
  auto store = vcache::NewLRUCache<clusterCache::LC::FutureT, ClusterKey>(int64_t{4096} *
                                                                          runtime::NumVCPU());
  if (!store.ok()) return Errorf("error creating new LRU cluster cache: %w", store.error());
  core::Clock* clk = &clock;
  auto lc = clusterCache::LC::New(
      std::move(*store),
      [ctor, scope, clk](core::Context ctx, const ClusterCacheKey& key) {
        return LoadCluster(ctor, scope, clk, std::move(ctx), key);
      },
      scope, options, clock);
  return std::shared_ptr<ClusterCache>(std::make_shared<clusterCache>(std::move(lc)));
}

std::shared_ptr<StreamIdsToNamesCache> NewStreamIdsToNamesCache(streamclient::StreamClientCtor ctor,
                                                                const instrumentation::Scope& scope,
                                                                core::Clock& clock) {
  auto store = vcache::NewLRUCache<StreamIdsToNamesCache::FutureT, uint32_t>(maxStreamsCacheSize);
  // The capacity is a constant, so a failure here does not come from the caller's input. It ends
  // the process, where NewClusterCache returns the error.
  if (!store.ok()) xsync::Fatal(store.error().message());
  vcache::LoadingCacheOptions options;
  options.Name = "stream_id_to_name";
  core::Clock* clk = &clock;
  return StreamIdsToNamesCache::New(
      std::move(*store),
      [ctor, scope, clk](core::Context ctx, const StreamIdsToNamesCache::KeyT& key) {
        return LoadStreamName(ctor, scope, clk, std::move(ctx), key);
      },
      scope, options, clock);
}

}  // namespace vt::stream::cache
