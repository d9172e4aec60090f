#pragma once
// The serving side of the peer file cache: one virtual actor per 16 MiB region of a segment
// file, answering "getStreamAtMulti" from the agent's chunk cache and filling it from object
// storage on a miss.
//
// Payloads are JSON objects, keys in this order, integers in decimal:
//   instantiate:      {"tenant":..,"bucket":..,"file_name":..,"file_size":..}
//   getStreamAtMulti: {"requests":[{"start_offset":..,"end_offset":..},...]}, ranges end-exclusive
// Unknown keys are ignored and missing ones read as empty or 0. The answer is the ranges' bytes
// in request order, unframed; an error ends the stream with that error.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "ivro/virtual/actor.h"
#include "pkg/filecache/buffer_pool.h"
#include "pkg/filecache/chunk_cache.h"
#include "pkg/filecache/file_cache.h"
#include "pkg/futures/future.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/xretry/fast_retrier.h"
#include "pkg/xsync/semaphore.h"

namespace vt::filecache {

struct GetStreamAtRequest {
  int64_t StartOffset = 0;
  int64_t EndOffset = 0;
  core::Error validate(int64_t file_size) const;
};

struct getStreamAtMultiRequest {
  std::vector<GetStreamAtRequest> Requests;
  core::Error validate(int64_t file_size) const;
};
std::string EncodeGetStreamAtMultiRequest(const getStreamAtMultiRequest& r);
core::Result<getStreamAtMultiRequest> DecodeGetStreamAtMultiRequest(std::string_view json);

struct instantiatePayload {
  std::string Tenant;
  std::string Bucket;
  std::string FileName;
  int64_t FileSize = 0;
  core::Error Validate() const;
};
std::string EncodeInstantiatePayload(const instantiatePayload& p);
core::Result<instantiatePayload> DecodeInstantiatePayload(std::string_view json);

// One chunk's part of a range: bytes [start, end) inside chunk idx.
struct chunkToRead {
  int64_t idx = 0;
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const chunkToRead&, const chunkToRead&) = default;
};
// The chunk parts of [start, end), end > start, one at a time, for chunks of chunk_size bytes:
// how many there are, and the i-th (0 <= i < their number). A range comes from a peer, so its
// parts are never laid out at once.
int64_t numChunkParts(int64_t start, int64_t end, int64_t chunk_size);
chunkToRead chunkPart(int64_t start, int64_t end, int64_t i, int64_t chunk_size);

// The bytes of a fetch, shared so that handing them over (to a waiter of the same fetch, to a
// hedged attempt's caller, to the chunk cache) copies none: a pooled buffer's, or those of a
// read-only mapping of a local file.
struct FetchedRange {
  std::string_view bytes;
  // The memory that holding the bytes keeps, at least bytes.size().
  size_t held = 0;
  std::shared_ptr<const void> owner;
  // A pooled buffer, whose bytes the chunk cache copies so that the buffer serves the next read
  // (fresh memory costs more than the copy); bytes handed over in place are kept as they are.
  bool pooled = false;
};
using FetchedBytes = std::shared_ptr<const FetchedRange>;
FetchedBytes FetchedFromPool(std::shared_ptr<const PooledBytes> pooled);

// Reads [offset, offset + length) of an object, whole.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual core::Task<core::Result<FetchedBytes>> fetchRange(core::Context ctx, std::string bucket,
                                                            std::string key, int64_t offset,
                                                            int64_t length) = 0;
};

// What the actor fetches on a miss and which chunks it stores; the churn state starts empty and
// only grows.
class ChurnMonitor {
 public:
  struct FetchRange {
    int64_t offset = 0;
    int64_t length = 0;
    bool churn = false;
  };
  // Aligned to the fetch size and holding the chunk: the churn fetch size once a chunk whose
  // miss started an earlier fetch missed again, else the default one.
  FetchRange chunkIndexToFetchRange(int64_t chunk_idx, int64_t chunk_size, int64_t default_fetch,
                                    int64_t churn_fetch, int64_t file_size);
  void stored(int64_t chunk_idx);

 private:
  std::mutex mu_;
  std::set<int64_t> chunksStoredPreviously_;
  bool hasChurnedAnyChunks_ = false;
};

// The object-storage reads in flight for one agent's chunk cache, by file and fetch range:
// concurrent misses of the same stretch, from any actor or from the agent's own reads, wait for
// one read instead of each reading it. A flight hands its waiters the bytes it read (none when
// its leader found them stored already), which they are served from when the cache has dropped
// them meanwhile.
struct FetchFlights {
  std::mutex mu;
  absl::flat_hash_map<std::string, futures::Future<FetchedBytes>> flights;
};

// The files a module serves to its callers: only the tenant, the bucket URLs of the agent's own
// configuration and keys that are this cluster's segment-file paths. Anything else is refused
// (kPermissionDenied) before a byte is read, so that a peer cannot make the agent read arbitrary
// objects with its credentials.
struct ServedFiles {
  std::string Tenant = "agent-binary";
  std::vector<std::string> BucketURLs;
  std::string ClusterID;

  core::Error Check(const instantiatePayload& p) const;
};

class FileCacheActor;

class FileCacheModule final : public ivro::virtual_::Module {
 public:
  // A negative max_concurrent_fetch_requests stops the process.
  static core::Result<std::shared_ptr<FileCacheModule>> New(
      int64_t chunk_size, int64_t default_fetch_size, int64_t churn_fetch_size,
      int64_t max_concurrent_fetch_requests, std::shared_ptr<Fetcher> fetcher,
      std::shared_ptr<ChunkCache> chunk_cache, instrumentation::Scope scope);

  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  core::Task<core::Result<std::shared_ptr<ivro::virtual_::Actor>>> Instantiate(
      core::Context ctx, ivro::types::ActorReferenceVirtual reference,
      std::string payload) override;

  int64_t maxConcurrentFetchRequests() const { return sem_->GetLimit(); }
  // From now on Instantiate refuses files outside `served`. Call before registering the module.
  void RestrictTo(ServedFiles served) { served_ = std::move(served); }

  // This agent's own read of ranges of a region (`region` names it, as its actor ID does),
  // served from the chunk cache and filled from object storage on a miss, as the region's actor
  // does, but without a peer call and without the limit on served calls. The ranges must lie
  // inside the file.
  core::Task<core::Error> ReadLocal(core::Context ctx, instantiatePayload file, std::string region,
                                    std::vector<GetStreamAtRequest> ranges,
                                    ivro::virtual_::PipeWriter& w);

 private:
  FileCacheModule(int64_t chunk_size, int64_t default_fetch, int64_t churn_fetch, int64_t limit,
                  std::shared_ptr<Fetcher> fetcher, std::shared_ptr<ChunkCache> chunk_cache,
                  instrumentation::Scope scope);

  int64_t chunkSize_, defaultFetchSize_, churnFetchSize_;
  std::shared_ptr<Fetcher> fetcher_;
  instrumentation::Scope scope_;
  std::shared_ptr<ChunkCache> chunkCache_;
  std::shared_ptr<xsync::LocalSemaphore> sem_;
  std::shared_ptr<FetchFlights> flights_ = std::make_shared<FetchFlights>();
  std::optional<ServedFiles> served_;

  // The readers of ReadLocal by region, each keeping its region's churn state, the least
  // recently used dropped beyond kMaxLocalReaders.
  struct localReader {
    std::shared_ptr<FileCacheActor> actor;
    uint64_t lastUse = 0;
  };
  static constexpr size_t kMaxLocalReaders = 4096;
  core::Result<std::shared_ptr<FileCacheActor>> localReaderFor(const instantiatePayload& file,
                                                               const std::string& region);
  std::mutex localMu_;
  absl::flat_hash_map<std::string, localReader> localReaders_;
  uint64_t localUses_ = 0;
};

class FileCacheActor final : public ivro::virtual_::ActorStream,
                             public std::enable_shared_from_this<FileCacheActor> {
 public:
  // `flights` is shared by every reader of one chunk cache; without it the actor has its own.
  static core::Result<std::shared_ptr<FileCacheActor>> New(
      instantiatePayload payload, int64_t chunk_size, int64_t default_fetch_size,
      int64_t churn_fetch_size, std::shared_ptr<Fetcher> fetcher,
      std::shared_ptr<ChunkCache> chunk_cache, std::shared_ptr<xsync::LocalSemaphore> sem,
      instrumentation::Scope scope, std::shared_ptr<FetchFlights> flights = nullptr);

  core::Task<core::Error> InvokeStream(core::Context ctx, std::string operation,
                                       std::string payload,
                                       std::shared_ptr<ivro::virtual_::PipeWriter> writer) override;
  core::Task<core::Error> Close(core::Context) override { co_return core::Error(); }
  int64_t MemoryUsageBytes() override { return 0; }

  // Writes the ranges' bytes to w in order, from the chunk cache; the ranges are checked
  // against the file first.
  core::Task<core::Error> readRanges(core::Context ctx, ivro::virtual_::PipeWriter& w,
                                     std::vector<GetStreamAtRequest> ranges);

 private:
  FileCacheActor(instantiatePayload payload, int64_t chunk_size, int64_t default_fetch,
                 int64_t churn_fetch, std::shared_ptr<Fetcher> fetcher,
                 std::shared_ptr<ChunkCache> chunk_cache,
                 std::shared_ptr<xsync::LocalSemaphore> sem, instrumentation::Scope scope,
                 std::shared_ptr<FetchFlights> flights);

  static core::Task<void> serve(std::shared_ptr<FileCacheActor> self, core::Context ctx,
                                std::string payload,
                                std::shared_ptr<ivro::virtual_::PipeWriter> writer);
  core::Task<core::Error> handleGetStreamAtMulti(core::Context ctx,
                                                 std::shared_ptr<ivro::virtual_::PipeWriter> w,
                                                 std::string payload);
  // handleGetStreamAtMulti once its concurrency unit is held.
  core::Task<core::Error> handleHeld(core::Context ctx, ivro::virtual_::PipeWriter& w,
                                     std::string payload);
  core::Task<core::Error> getRange(core::Context ctx, ivro::virtual_::PipeWriter& w, int64_t start,
                                   int64_t end);
  core::Task<core::Error> copyChunk(core::Context ctx, ivro::virtual_::PipeWriter& w,
                                    chunkToRead part);
  // The bytes of [offset, offset + length) once they are stored, or null when they were stored
  // before this reader's fetch began.
  core::Task<core::Result<FetchedBytes>> fetchDeduped(core::Context ctx, int64_t chunk_idx,
                                                      int64_t offset, int64_t length);
  core::Task<core::Result<FetchedBytes>> fetch(core::Context ctx, int64_t chunk_idx, int64_t offset,
                                               int64_t length);
  // The view of the chunk's data inside its stored value, which `held` keeps; nullopt when
  // absent.
  core::Result<std::optional<std::string_view>> getFromChunkCache(
      std::shared_ptr<const StoredChunk>& held, int64_t chunk_idx);

  instantiatePayload payload_;
  int64_t chunkSize_, defaultFetchSize_, churnFetchSize_;
  std::shared_ptr<FetchFlights> fetchDeduper_;
  std::shared_ptr<xsync::LocalSemaphore> fetchRequestsSemaphore_;
  ChurnMonitor churnMonitor_;
  std::shared_ptr<Fetcher> fetcher_;
  std::shared_ptr<ChunkCache> chunkCache_;
  instrumentation::Scope scope_;
};

// The object store as the actors' fetcher: each read hedged by a second one after the learned
// latency (between 200 ms and 5 s, 500 ms until enough samples), the first success winning.
class BlobStoreToFetcher final : public Fetcher {
 public:
  static core::Result<std::shared_ptr<BlobStoreToFetcher>> New(
      std::shared_ptr<RangeReader> store, instrumentation::Scope scope,
      core::Clock& clock = core::SystemClock());
  core::Task<core::Result<FetchedBytes>> fetchRange(core::Context ctx, std::string bucket,
                                                    std::string key, int64_t offset,
                                                    int64_t length) override;

 private:
  BlobStoreToFetcher(std::shared_ptr<RangeReader> store, instrumentation::Scope scope,
                     std::shared_ptr<xretry::FastRetrier<FetchedBytes>> retrier)
      : store_(std::move(store)), scope_(std::move(scope)), retrier_(std::move(retrier)) {}
  std::shared_ptr<RangeReader> store_;
  instrumentation::Scope scope_;
  std::shared_ptr<xretry::FastRetrier<FetchedBytes>> retrier_;
};

}  // namespace vt::filecache
