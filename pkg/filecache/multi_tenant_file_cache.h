#pragma once
// The peer file cache of one agent: the serving side (chunk cache, object-storage fetcher and
// the "file-cache" module, registered with the zone's virtual-actor environment) and, per
// tenant on request, the client side that reads through the region actors.

#include <memory>
#include <string_view>

#include "ivro/virtual/environment.h"
#include "pkg/filecache/single_tenant_file_cache.h"

namespace vt::filecache {

struct FileCacheOptions {
  int64_t MaxMemoryCacheSizeBytes = 0;
  int64_t ExtraReplicas = 1;
  // 0: 4,096 per usable CPU.
  int64_t MaxConcurrentFetchRequests = 0;
  bool ForceLoadDirect = false;
  bool ForceLoadBatchedRemote = false;
  bool ForceLoadRemote = false;

  core::Error Validate() const;
  // MaxConcurrentFetchRequests 0 becomes 4,096 per usable CPU.
  FileCacheOptions WithDefaults(int usable_cpus) const;
};

class MultiTenantFileCacheImpl final : public MultiTenantFileCache {
 public:
  // The chunk cache's metrics task runs until `shutdown` ends. `usable_cpus` sizes the default
  // concurrency limit; the module serves peers only the files `served` allows.
  static core::Result<std::shared_ptr<MultiTenantFileCacheImpl>> New(
      core::Context shutdown, std::shared_ptr<RangeReader> blob_store,
      std::shared_ptr<ivro::virtual_::Environment> env, instrumentation::Scope scope,
      FileCacheOptions opts, ServedFiles served, int usable_cpus,
      core::Clock& clock = core::SystemClock());

  // A new, independent cache on every call; its micro-batchers stop when ctx ends.
  core::Result<std::shared_ptr<FileCache>> GetFileCache(const core::Context& ctx,
                                                        std::string_view tenant) override;

  const FileCacheOptions& opts() const { return opts_; }
  const std::shared_ptr<MemChunkCache>& chunkCache() const { return chunkCache_; }
  const std::shared_ptr<FileCacheModule>& module() const { return module_; }

 private:
  MultiTenantFileCacheImpl() = default;

  core::Context shutdownContext_;
  std::shared_ptr<RangeReader> blobStore_;
  std::shared_ptr<ivro::virtual_::Environment> virtualEnv_;
  instrumentation::Scope scope_{logging::NewNoopLogger(), nullptr, nullptr};
  FileCacheOptions opts_;
  std::shared_ptr<MemChunkCache> chunkCache_;
  std::shared_ptr<FileCacheModule> module_;
  core::Clock* clock_ = &core::SystemClock();
};

}  // namespace vt::filecache
