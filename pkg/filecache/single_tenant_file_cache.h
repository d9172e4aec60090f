#pragma once
// The file cache of one tenant: each region's part of a ranged read is read by this agent itself,
// from the region's actor through a per-actor micro-batcher, or from the actor in a call of its
// own (read_plan.h decides). This agent's own reads go through its chunk cache when it has one
// (ReadLocal), so that a byte is read from object storage once while it stays cached; with
// ForceLoadDirect, or without a chunk cache, they go straight to object storage. The returned
// stream copies the regions this agent reads through its own chunk cache straight from the
// cache into the reader's buffer as it reads; from the first region read otherwise on, one
// producer task performs the region reads in order and writes them into a pipe whose other end
// the stream reads. When no actor can be called for a region (no owner on the ring, no
// reachable replica), this agent reads its pieces itself: an ordinary case, logged at debug
// level only and counted in "agent_file_cache_client_direct_fallback_counter".

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ivro/virtual/pipe.h"
#include "ivro/virtual/types/types.h"
#include "pkg/batcher/sharded_holder.h"
#include "pkg/filecache/file_cache.h"
#include "pkg/filecache/file_cache_actor.h"
#include "pkg/filecache/read_plan.h"
#include "pkg/instrumentation/scope.h"

namespace vt::filecache {

// A stream call to an actor (the environment's InvokeActorStream).
using InvokeActorStreamFn =
    std::function<core::Task<core::Result<std::shared_ptr<ivro::virtual_::ReadCloser>>>(
        core::Context ctx, std::string ns, std::string actor_id, std::string module_id,
        std::string operation, std::string payload, ivro::types::CreateIfNotExist create)>;

// The unit submitted to a region's micro-batcher; its cost is the bytes asked for.
struct BatchableStreamRequests {
  std::vector<GetStreamAtRequest> Requests;
  std::string ActorID;
  std::string Bucket;
  std::string FileName;
  int64_t FileSize = 0;
  int64_t GetCost() const;
};

using BatchResult = std::shared_ptr<ivro::virtual_::ReadCloser>;
using FileCacheBatcherHolder =
    batcher::BatcherHolder<std::string, BatchableStreamRequests, BatchResult>;

// Reads ranges of a region (named as its actor ID) through this agent's own chunk cache, writing
// their bytes to w in order.
using LocalReadFn = std::function<core::Task<core::Error>(
    core::Context ctx, instantiatePayload file, std::string region,
    std::vector<GetStreamAtRequest> ranges, ivro::virtual_::PipeWriter& w)>;

// Whether an invocation of the region's actor would go to this agent itself.
using InvokesSelfFn = std::function<core::Task<core::Result<bool>>(
    core::Context ctx, std::string actor_id, ivro::types::CreateIfNotExist create)>;

struct SingleTenantOptions {
  int64_t ExtraReplicas = 1;
  LoadSwitches Switches;
  // Unset: this agent's own reads go straight to object storage.
  LocalReadFn ReadLocal;
  // Set together with ReadLocal: a region whose actor this agent serves itself (a lone agent,
  // or the region's owner on the ring) is read through ReadLocal, from the same chunk cache the
  // actor reads, instead of calling the actor over the network and copying its answer.
  InvokesSelfFn InvokesSelf;
};

class SingleTenantFileCache final : public FileCache,
                                    public std::enable_shared_from_this<SingleTenantFileCache> {
 public:
  // The micro-batchers live until `ctx` ends.
  static std::shared_ptr<SingleTenantFileCache> New(core::Context ctx, std::string tenant,
                                                    std::shared_ptr<RangeReader> blob_store,
                                                    InvokeActorStreamFn invoke,
                                                    instrumentation::Scope scope,
                                                    SingleTenantOptions opts,
                                                    core::Clock& clock = core::SystemClock());

  core::Result<std::unique_ptr<RangeStream>> GetStreamRangeMulti(
      const core::Context& ctx, std::string_view bucket, std::string_view name, int64_t file_size,
      const std::vector<StreamRequest>& stream_reqs) override;

  // The batch function of the micro-batchers: one actor call for every batch that gathered for
  // one actor, each batch answered with its own stretch of the bytes.
  core::Task<core::Error> issueBatch(
      core::Context ctx, std::string actor_id,
      std::vector<batcher::BatchPtr<BatchableStreamRequests, BatchResult>> batches);

  // The settings every actor call carries: sorted replicas, 5 s attempts growing by 2, one retry.
  static ivro::types::CreateIfNotExist CreateOptions(int64_t extra_replicas,
                                                     std::string instantiate_payload);

 private:
  SingleTenantFileCache(std::string tenant, std::shared_ptr<RangeReader> blob_store,
                        InvokeActorStreamFn invoke, instrumentation::Scope scope,
                        SingleTenantOptions opts)
      : tenant_(std::move(tenant)),
        blobStore_(std::move(blob_store)),
        invoke_(std::move(invoke)),
        scope_(std::move(scope)),
        opts_(opts) {}

  struct Call {
    core::Context ctx;
    std::string bucket, name;
    int64_t fileSize = 0;
    int64_t total = 0;
    size_t numRequests = 0;
    size_t numGroups = 0;
    std::chrono::steady_clock::time_point start;
    std::vector<actorStreamReqs> groups;
    std::shared_ptr<ivro::virtual_::PipeWriter> writer;
  };
  class CallStream;
  static core::Task<void> produce(std::shared_ptr<SingleTenantFileCache> self,
                                  std::shared_ptr<Call> call);
  // The rest of a call from group `from_group` on (`total` bytes), read by a producer task into
  // a pipe whose reading end is returned.
  std::unique_ptr<RangeStream> startProducing(std::shared_ptr<Call> call, size_t from_group,
                                              int64_t total);
  // Whether the group is read by this agent through its own chunk cache.
  core::Task<bool> readHere(const Call& call, const actorStreamReqs& group);
  // Reads the group's bytes [from, from + len) through this agent's own chunk cache into p.
  core::Task<core::Error> readHereInto(const Call& call, const actorStreamReqs& group, int64_t from,
                                       char* p, size_t len);
  core::Task<core::Error> loadGroup(const Call& call, const actorStreamReqs& group);
  // Whether the group's region is served by this agent's own actor (and may be read in-process).
  core::Task<bool> servedHere(core::Context ctx, std::string actor_id);
  // This agent's own read of every range of a group, through its chunk cache.
  core::Task<core::Error> loadOwn(const Call& call, const actorStreamReqs& group);
  // This agent's own read of one range of a region: through its chunk cache, or straight from
  // object storage.
  core::Task<core::Error> loadDirect(const Call& call, const std::string& actor_id,
                                     StreamRequest merged);
  core::Task<core::Error> loadFromStore(const Call& call, StreamRequest merged);
  // Reads each piece of a group itself after its actor could not be called.
  core::Task<core::Error> loadDirectFallback(const Call& call, const actorStreamReqs& group,
                                             core::Error cause);
  // Exactly `total` bytes of an actor's answer.
  static core::Task<core::Result<std::string>> readBatchedBytes(
      core::Context ctx, std::shared_ptr<ivro::virtual_::ReadCloser> s, int64_t total);
  // The bytes of a batch's ranges read by this agent itself after the actor could not be called
  // (`cause`), or both errors.
  core::Task<core::Result<std::string>> readBatchFallback(core::Context ctx,
                                                          const BatchableStreamRequests& first,
                                                          std::vector<GetStreamAtRequest> ranges,
                                                          core::Error cause);
  // The bytes of ranges of the batch's file, read by this agent: through its chunk cache, or
  // straight from object storage.
  core::Task<core::Result<std::string>> readOwn(core::Context ctx,
                                                const BatchableStreamRequests& first,
                                                std::vector<GetStreamAtRequest> ranges);
  instantiatePayload fileOf(const std::string& bucket, const std::string& name,
                            int64_t file_size) const;
  void countFallback(const core::Error& err) const;
  // Calls the region actor's getStreamAtMulti with the encoded requests, creating the actor for
  // the file when it does not exist yet.
  core::Task<core::Result<std::shared_ptr<ivro::virtual_::ReadCloser>>> invokeGetStreamAtMulti(
      core::Context ctx, std::string actor_id, const std::string& bucket,
      const std::string& file_name, int64_t file_size, std::string req);
  core::Task<core::Result<std::shared_ptr<ivro::virtual_::ReadCloser>>> loadRemote(
      const Call& call, const actorStreamReqs& group);
  core::Task<core::Result<std::shared_ptr<ivro::virtual_::ReadCloser>>> loadRemoteBatched(
      const Call& call, const actorStreamReqs& group);
  void recordLoad(const char* source, const core::Error& err, int64_t bytes) const;
  // The outcome, region count and latency of a whole call.
  void recordCall(const Call& call, const core::Error& err) const;

  std::string tenant_;
  std::shared_ptr<RangeReader> blobStore_;
  InvokeActorStreamFn invoke_;
  instrumentation::Scope scope_;
  SingleTenantOptions opts_;
  std::shared_ptr<FileCacheBatcherHolder> batcher_;
};

}  // namespace vt::filecache
