/*
 * Runs file cache actors inside the test process and hands out a function that calls them by id.
 * Invoker returns that function; each call goes to Invoke, which looks the actor up, creates it
 * from the caller's payload if there is none, and streams the reply through a pipe. Actors stay in
 * one map under mu_ and are reused by later calls with the same id.
 */
#pragma once
// The agent's file cache for tests: region actors of this process over an in-memory store, called
// as the virtual-actor environment would call them (created on the first call, then streamed).

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/filecache/chunk_cache.h"
#include "pkg/filecache/file_cache_actor.h"
#include "pkg/filecache/mem_store_for_test.h"
#include "pkg/filecache/single_tenant_file_cache.h"
#include "pkg/instrumentation/metrics.h"

namespace vt::filecache::testing {

inline instrumentation::Scope NoopScope() {
  return instrumentation::Scope(logging::NewNoopLogger(),
                                std::make_shared<instrumentation::NoopMetrics>(), nullptr);
}

// Must be owned by a shared_ptr, because Invoker calls shared_from_this.
class LocalActors : public std::enable_shared_from_this<LocalActors> {
 public:
  explicit LocalActors(std::shared_ptr<RangeReader> store) {
    auto fetcher = BlobStoreToFetcher::New(std::move(store), NoopScope());
    module_ = *FileCacheModule::New(65536, 4194304, 1048576, 4096, *fetcher,
                                    *MemChunkCache::New(64 << 20), NoopScope());
  }

  InvokeActorStreamFn Invoker() {
    // Held weakly so that the returned function does not keep the actors alive. A call made after
    // they are gone gets the error "no actors".
    std::weak_ptr<LocalActors> weak = shared_from_this();
    return [weak](core::Context ctx, std::string, std::string actor_id, std::string, std::string op,
                  std::string payload, ivro::types::CreateIfNotExist create) {
      return Invoke(weak.lock(), std::move(ctx), std::move(actor_id), std::move(op),
                    std::move(payload), std::move(create));
    };
  }

 private:
  // Static with self passed by value: the coroutine's own pointer keeps the object alive while it
  // is suspended.
  static core::Task<core::Result<std::shared_ptr<ivro::virtual_::ReadCloser>>> Invoke(
      std::shared_ptr<LocalActors> self, core::Context ctx, std::string actor_id, std::string op,
      std::string payload, ivro::types::CreateIfNotExist create) {
    if (!self) co_return core::Error("no actors");
    std::shared_ptr<ivro::virtual_::Actor> actor;
    {
      std::lock_guard lock(self->mu_);
      // An unknown id inserts a null pointer, which the test below takes as not yet created. If
      // Instantiate fails the slot stays null, so the next call tries again.
      actor = self->actors_[actor_id];
    }
    if (!actor) {
      ivro::types::ActorReferenceVirtual ref;
      auto made = co_await self->module_->Instantiate(ctx, ref, create.InstantiatePayload);
      if (!made.ok()) co_return made.error();
      actor = *made;
      // Locked anew here, so that the mutex is not held while Instantiate is awaited.
      std::lock_guard lock(self->mu_);
      self->actors_[actor_id] = actor;
    }
    ivro::virtual_::Pipe pipe = ivro::virtual_::NewPipe();
    auto* s = dynamic_cast<ivro::virtual_::ActorStream*>(actor.get());
    core::Error err = co_await s->InvokeStream(ctx, op, payload, pipe.writer);
    if (err) co_return err;
    co_return pipe.reader;
  }

  std::shared_ptr<FileCacheModule> module_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ivro::virtual_::Actor>> actors_;
};

}  // namespace vt::filecache::testing
