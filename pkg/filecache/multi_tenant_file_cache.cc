/*
 * Builds the agent-wide part of the file cache and hands out per-tenant caches on top of it. New
 * fills in and checks the options, wires the chunk cache and the object-storage fetcher into one
 * module, and registers that module so that actor calls can reach it. GetFileCache then gives each
 * tenant's cache closures over the shared environment and module. All tenants thus share one chunk
 * cache and one fetch limit, while batching state belongs to each returned cache.
 */
#include "pkg/filecache/multi_tenant_file_cache.h"

#include "pkg/core/sprintf.h"

namespace vt::filecache {

// Returns the first failure only, in the order size, replicas, fetches. A
// MaxConcurrentFetchRequests of 0 is an error here, so WithDefaults has to run first.
core::Error FileCacheOptions::Validate() const {
  if (MaxMemoryCacheSizeBytes <= 0) {
    return core::Errorf("MaxMemoryCacheSizeBytes must be > 0, but was: %d",
                        MaxMemoryCacheSizeBytes);
  }
  if (ExtraReplicas < 0) {
    return core::Errorf("Extra replicas must be >= 0, but was: %d", ExtraReplicas);
  }
  if (MaxConcurrentFetchRequests <= 0) {
    return core::Errorf("MaxConcurrentFetchRequests should be > 0 but was: %d",
                        MaxConcurrentFetchRequests);
  }
  return {};
}

FileCacheOptions FileCacheOptions::WithDefaults(int usable_cpus) const {
  FileCacheOptions o = *this;
  // Only 0 means "use the default"; a negative value passes through for Validate to refuse. With 8
  // CPUs the limit is 32,768, and a CPU count of 0 or less counts as 1, giving 4,096.
  if (o.MaxConcurrentFetchRequests == 0) {
    o.MaxConcurrentFetchRequests = int64_t{4096} * std::max(usable_cpus, 1);
  }
  return o;
}

core::Result<std::shared_ptr<MultiTenantFileCacheImpl>> MultiTenantFileCacheImpl::New(
    core::Context shutdown, std::shared_ptr<RangeReader> blob_store,
    std::shared_ptr<ivro::virtual_::Environment> env, instrumentation::Scope scope,
    FileCacheOptions opts, ServedFiles served, int usable_cpus, core::Clock& clock) {
  opts = opts.WithDefaults(usable_cpus);
  if (core::Error e = opts.Validate()) {
    return core::Errorf("error validating FileCacheOptions: %w", e);
  }
  if (!env) return core::Error("the file cache needs a virtual-actor environment");
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<MultiTenantFileCacheImpl> c(new MultiTenantFileCacheImpl());
  auto chunks = MemChunkCache::New(opts.MaxMemoryCacheSizeBytes);
  if (!chunks.ok()) return chunks.error();
  c->chunkCache_ = *chunks;
  instrumentation::Scope chunk_scope =
      scope.WithLoggerTags({logging::StringAttr("component", "chunk_cache")});
  core::Spawn(MemChunkCache::emitMetricsLoop(c->chunkCache_, shutdown, chunk_scope, clock));
  auto fetcher = BlobStoreToFetcher::New(blob_store, scope, clock);
  if (!fetcher.ok()) return fetcher.error();
  auto module = FileCacheModule::New(kChunkSize, 4194304, 1048576, opts.MaxConcurrentFetchRequests,
                                     *fetcher, c->chunkCache_, scope);
  if (!module.ok()) return core::Errorf("error creating new FileCacheModule: %w", module.error());
  c->module_ = *module;
  // The set of served files is installed before RegisterModule makes the module callable, so no
  // peer call can arrive ahead of the restriction.
  c->module_->RestrictTo(std::move(served));
  if (core::Error e = env->RegisterModule({"vellumtide", "file-cache"}, c->module_)) {
    return core::Errorf("error registering file-cache module: %w", e);
  }
  // The arguments are moved into the object only now because the steps above still used their own
  // copies of them.
  c->shutdownContext_ = std::move(shutdown);
  c->blobStore_ = std::move(blob_store);
  c->virtualEnv_ = std::move(env);
  c->scope_ = std::move(scope);
  // These are the options after WithDefaults, so opts() reports the limit in force rather than a
  // 0.
  c->opts_ = opts;
  // Only the address is kept: the clock must outlive this object and the tenant caches made from
  // it.
  c->clock_ = &clock;
  return c;
}

core::Result<std::shared_ptr<FileCache>> MultiTenantFileCacheImpl::GetFileCache(
    const core::Context& ctx, std::string_view tenant) {
  if (tenant.empty()) return core::Error("tenant cannot be empty");
  std::shared_ptr<ivro::virtual_::Environment> env = virtualEnv_;
  // The closures capture shared pointers to the environment and the module, not `this`, so a
  // returned cache keeps working after this object is gone.
  InvokeActorStreamFn invoke = [env](core::Context c, std::string ns, std::string actor_id,
                                     std::string module_id, std::string op, std::string payload,
                                     ivro::types::CreateIfNotExist create) {
    return env->InvokeActorStream(std::move(c), std::move(ns), std::move(actor_id),
                                  std::move(module_id), std::move(op), std::move(payload),
                                  std::move(create));
  };
  SingleTenantOptions o;
  o.ExtraReplicas = opts_.ExtraReplicas;
  o.Switches.ForceLoadDirect = opts_.ForceLoadDirect;
  o.Switches.ForceLoadBatchedRemote = opts_.ForceLoadBatchedRemote;
  o.Switches.ForceLoadRemote = opts_.ForceLoadRemote;
  std::shared_ptr<FileCacheModule> module = module_;
  o.ReadLocal = [module](core::Context c, instantiatePayload file, std::string region,
                         std::vector<GetStreamAtRequest> ranges, ivro::virtual_::PipeWriter& w) {
    return module->ReadLocal(std::move(c), std::move(file), std::move(region), std::move(ranges),
                             w);
  };
  // The namespace and module name must match those given to RegisterModule in New; otherwise the
  // ownership question would concern another module.
  o.InvokesSelf = [env](core::Context c, std::string actor_id,
                        ivro::types::CreateIfNotExist create) {
    return env->InvokesSelf(std::move(c), "vellumtide", std::move(actor_id), "file-cache",
                            std::move(create));
  };
  return std::shared_ptr<FileCache>(SingleTenantFileCache::New(
      ctx, std::string(tenant), blobStore_, std::move(invoke), scope_, o, *clock_));
}

}  // namespace vt::filecache
