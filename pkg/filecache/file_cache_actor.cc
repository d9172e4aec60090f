#include "pkg/filecache/file_cache_actor.h"

#include <algorithm>
#include <boost/json.hpp>

#include "ivro/virtual/protocol.h"
#include "pkg/common/no_metrics.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/logging/stage_timer.h"
#include "pkg/stream/segmentpath/segmentpath.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::filecache {

namespace json = boost::json;
using ivro::virtual_::PipeWriter;
using Clock = std::chrono::steady_clock;

namespace {

const instrumentation::TagSet& NoTags() {
  static const instrumentation::TagSet t;
  return t;
}
const instrumentation::TagSet& FetchSizeTag(bool churn) {
  static const instrumentation::TagSet c =
      instrumentation::types::NewTagSet({logging::StringAttr("fetch_size", "churn")});
  static const instrumentation::TagSet d =
      instrumentation::types::NewTagSet({logging::StringAttr("fetch_size", "default")});
  return churn ? c : d;
}
const instrumentation::MetricsScope& M(const instrumentation::Scope& s) {
  return common::NoMetrics::Or(s.Metrics().get());
}

// Integers of the payloads: absent reads as 0, anything but an integer is refused.
core::Result<int64_t> IntField(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  if (it == o.end() || it->value().is_null()) return int64_t{0};
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64() && it->value().get_uint64() <= INT64_MAX) {
    return static_cast<int64_t>(it->value().get_uint64());
  }
  return core::Errorf("field %q is not an integer", k);
}
core::Result<std::string> StringField(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) return core::Errorf("field %q is not a string", k);
  return std::string(it->value().get_string());
}
core::Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return core::Error(ec.message());
  if (!v.is_object()) return core::Error("not a JSON object");
  return std::move(v.as_object());
}

}  // namespace

core::Error GetStreamAtRequest::validate(int64_t file_size) const {
  if (StartOffset >= 0 && EndOffset >= 0 && StartOffset < EndOffset && EndOffset <= file_size) {
    return {};
  }
  return core::Errorf("invalid getRangeRequest: {StartOffset:%d EndOffset:%d}, f.fileSize: %d",
                      StartOffset, EndOffset, file_size);
}

core::Error getStreamAtMultiRequest::validate(int64_t file_size) const {
  for (const GetStreamAtRequest& r : Requests) {
    if (core::Error e = r.validate(file_size)) return e;
  }
  return {};
}

std::string EncodeGetStreamAtMultiRequest(const getStreamAtMultiRequest& r) {
  std::string out = "{\"requests\":[";
  for (size_t i = 0; i < r.Requests.size(); ++i) {
    if (i > 0) out += ',';
    out += core::Sprintf("{\"start_offset\":%d,\"end_offset\":%d}", r.Requests[i].StartOffset,
                         r.Requests[i].EndOffset);
  }
  out += "]}";
  return out;
}

core::Result<getStreamAtMultiRequest> DecodeGetStreamAtMultiRequest(std::string_view text) {
  auto o = ParseObject(text);
  if (!o.ok()) return o.error();
  getStreamAtMultiRequest out;
  auto it = o->find("requests");
  if (it == o->end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return core::Error("field \"requests\" is not an array");
  for (const json::value& e : it->value().get_array()) {
    if (!e.is_object()) return core::Error("an element of \"requests\" is not an object");
    auto start = IntField(e.get_object(), "start_offset");
    if (!start.ok()) return start.error();
    auto end = IntField(e.get_object(), "end_offset");
    if (!end.ok()) return end.error();
    out.Requests.push_back({*start, *end});
  }
  return out;
}

core::Error instantiatePayload::Validate() const {
  if (Tenant.empty()) return core::Error("tenant cannot be empty");
  if (Bucket.empty()) return core::Error("bucket cannot be empty");
  if (FileName.empty()) return core::Error("FileName cannot be empty");
  if (FileSize <= 0) return core::Errorf("filesize cannot be <= 0, but was: %d", FileSize);
  return {};
}

std::string EncodeInstantiatePayload(const instantiatePayload& p) {
  json::object o;
  o["tenant"] = p.Tenant;
  o["bucket"] = p.Bucket;
  o["file_name"] = p.FileName;
  o["file_size"] = p.FileSize;
  return json::serialize(o);
}

core::Result<instantiatePayload> DecodeInstantiatePayload(std::string_view text) {
  auto o = ParseObject(text);
  if (!o.ok()) return o.error();
  instantiatePayload p;
  auto t = StringField(*o, "tenant");
  if (!t.ok()) return t.error();
  auto b = StringField(*o, "bucket");
  if (!b.ok()) return b.error();
  auto f = StringField(*o, "file_name");
  if (!f.ok()) return f.error();
  auto s = IntField(*o, "file_size");
  if (!s.ok()) return s.error();
  p.Tenant = std::move(*t);
  p.Bucket = std::move(*b);
  p.FileName = std::move(*f);
  p.FileSize = *s;
  return p;
}

int64_t numChunkParts(int64_t start, int64_t end, int64_t chunk_size) {
  return (end - 1) / chunk_size - start / chunk_size + 1;
}

chunkToRead chunkPart(int64_t start, int64_t end, int64_t i, int64_t chunk_size) {
  const int64_t first = start / chunk_size;
  const int64_t idx = first + i;
  chunkToRead part{idx, i == 0 ? start % chunk_size : 0, chunk_size};
  // The range ends inside this chunk; idx * chunk_size <= end - 1 cannot overflow.
  if (idx == (end - 1) / chunk_size) part.end = end - idx * chunk_size;
  return part;
}

ChurnMonitor::FetchRange ChurnMonitor::chunkIndexToFetchRange(int64_t chunk_idx, int64_t chunk_size,
                                                              int64_t default_fetch,
                                                              int64_t churn_fetch,
                                                              int64_t file_size) {
  bool churn;
  {
    std::lock_guard lock(mu_);
    if (chunksStoredPreviously_.count(chunk_idx)) hasChurnedAnyChunks_ = true;
    churn = hasChurnedAnyChunks_;
  }
  FetchRange r;
  r.churn = churn;
  int64_t size = churn ? churn_fetch : default_fetch;
  r.offset = (chunk_idx * chunk_size) / size * size;
  r.length = std::min(size, file_size - r.offset);
  return r;
}

void ChurnMonitor::stored(int64_t chunk_idx) {
  std::lock_guard lock(mu_);
  chunksStoredPreviously_.insert(chunk_idx);
}

core::Error ServedFiles::Check(const instantiatePayload& p) const {
  // Answered 403 to the peer that asked.
  auto refuse = [](std::string why) {
    return core::Error::WithPayload(std::move(why),
                                    std::make_shared<ivro::virtual_::HTTPStatusPayload>(403), {},
                                    core::Kind::kPermissionDenied);
  };
  if (p.Tenant != Tenant) return refuse(core::Sprintf("tenant %q is not served", p.Tenant));
  if (std::find(BucketURLs.begin(), BucketURLs.end(), p.Bucket) == BucketURLs.end()) {
    return refuse(core::Sprintf("bucket %q is not one of this agent's buckets", p.Bucket));
  }
  uint64_t file_id = 0;
  if (stream::segmentpath::ExtractFileID(p.FileName, &file_id) ||
      stream::segmentpath::Path(ClusterID, file_id, p.Bucket) != p.FileName) {
    return refuse(core::Sprintf("key %q is not a segment file of this cluster", p.FileName));
  }
  return {};
}

core::Result<std::shared_ptr<FileCacheModule>> FileCacheModule::New(
    int64_t chunk_size, int64_t default_fetch_size, int64_t churn_fetch_size,
    int64_t max_concurrent_fetch_requests, std::shared_ptr<Fetcher> fetcher,
    std::shared_ptr<ChunkCache> chunk_cache, instrumentation::Scope scope) {
  if (chunk_size == 0) return core::Error("chunkSize cannot be empty");
  if (default_fetch_size <= 0) return core::Error("defaultFetchSize cannot be zero");
  if (churn_fetch_size <= 0) return core::Error("churnFetchSize cannot be zero");
  if (max_concurrent_fetch_requests == 0) {
    return core::Error("maxConcurrentFetchRequests cannot be zero");
  }
  return std::shared_ptr<FileCacheModule>(new FileCacheModule(
      chunk_size, default_fetch_size, churn_fetch_size, max_concurrent_fetch_requests,
      std::move(fetcher), std::move(chunk_cache), std::move(scope)));
}

FileCacheModule::FileCacheModule(int64_t chunk_size, int64_t default_fetch, int64_t churn_fetch,
                                 int64_t limit, std::shared_ptr<Fetcher> fetcher,
                                 std::shared_ptr<ChunkCache> chunk_cache,
                                 instrumentation::Scope scope)
    : chunkSize_(chunk_size),
      defaultFetchSize_(default_fetch),
      churnFetchSize_(churn_fetch),
      fetcher_(std::move(fetcher)),
      scope_(std::move(scope)),
      chunkCache_(std::move(chunk_cache)),
      sem_(std::make_shared<xsync::LocalSemaphore>(limit)) {}

core::Task<core::Result<std::shared_ptr<ivro::virtual_::Actor>>> FileCacheModule::Instantiate(
    core::Context, ivro::types::ActorReferenceVirtual, std::string payload) {
  auto p = DecodeInstantiatePayload(payload);
  if (!p.ok()) co_return core::Errorf("error unmarshaling instantiatePayload: %w", p.error());
  if (core::Error e = p->Validate()) {
    co_return core::Errorf("error validating instantiatePayload: %w", e);
  }
  if (served_) {
    if (core::Error e = served_->Check(*p)) co_return e;
  }
  auto a = FileCacheActor::New(std::move(*p), chunkSize_, defaultFetchSize_, churnFetchSize_,
                               fetcher_, chunkCache_, sem_, scope_, flights_);
  if (!a.ok()) co_return a.error();
  co_return std::shared_ptr<ivro::virtual_::Actor>(std::move(*a));
}

core::Result<std::shared_ptr<FileCacheActor>> FileCacheModule::localReaderFor(
    const instantiatePayload& file, const std::string& region) {
  // A reader checks ranges against its file's size, so a caller that names another size for the
  // file gets a reader of its own.
  std::string key = region + "/" + std::to_string(file.FileSize);
  std::lock_guard lock(localMu_);
  auto it = localReaders_.find(key);
  if (it != localReaders_.end()) {
    it->second.lastUse = ++localUses_;
    return it->second.actor;
  }
  auto a = FileCacheActor::New(file, chunkSize_, defaultFetchSize_, churnFetchSize_, fetcher_,
                               chunkCache_, sem_, scope_, flights_);
  if (!a.ok()) return a.error();
  if (localReaders_.size() >= kMaxLocalReaders) {
    auto oldest = localReaders_.begin();
    for (auto e = localReaders_.begin(); e != localReaders_.end(); ++e) {
      if (e->second.lastUse < oldest->second.lastUse) oldest = e;
    }
    localReaders_.erase(oldest);
  }
  localReaders_.emplace(std::move(key), localReader{*a, ++localUses_});
  return *a;
}

core::Task<core::Error> FileCacheModule::ReadLocal(core::Context ctx, instantiatePayload file,
                                                   std::string region,
                                                   std::vector<GetStreamAtRequest> ranges,
                                                   PipeWriter& w) {
  if (core::Error e = file.Validate()) {
    co_return core::Errorf("error validating instantiatePayload: %w", e);
  }
  core::Result<std::shared_ptr<FileCacheActor>> reader = localReaderFor(file, region);
  if (!reader.ok()) co_return reader.error();
  std::shared_ptr<FileCacheActor> actor = *reader;
  co_return co_await actor->readRanges(std::move(ctx), w, std::move(ranges));
}

core::Result<std::shared_ptr<FileCacheActor>> FileCacheActor::New(
    instantiatePayload payload, int64_t chunk_size, int64_t default_fetch_size,
    int64_t churn_fetch_size, std::shared_ptr<Fetcher> fetcher,
    std::shared_ptr<ChunkCache> chunk_cache, std::shared_ptr<xsync::LocalSemaphore> sem,
    instrumentation::Scope scope, std::shared_ptr<FetchFlights> flights) {
  if (core::Error e = payload.Validate()) {
    return core::Errorf("error validating instantiate payload: %w", e);
  }
  struct Size {
    int64_t v;
    const char* zero;
  };
  for (Size s : {Size{default_fetch_size, "defaultFetchSize cannot be 0"},
                 Size{churn_fetch_size, "churnFetchSize cannot be 0"}}) {
    if (s.v < 1) return core::Error(s.zero);
    if (s.v < chunk_size || s.v % chunk_size != 0) {
      return core::Errorf("%d does not cleanly divide %d", s.v, chunk_size);
    }
  }
  if (!flights) flights = std::make_shared<FetchFlights>();
  return std::shared_ptr<FileCacheActor>(new FileCacheActor(
      std::move(payload), chunk_size, default_fetch_size, churn_fetch_size, std::move(fetcher),
      std::move(chunk_cache), std::move(sem), std::move(scope), std::move(flights)));
}

FileCacheActor::FileCacheActor(instantiatePayload payload, int64_t chunk_size,
                               int64_t default_fetch, int64_t churn_fetch,
                               std::shared_ptr<Fetcher> fetcher,
                               std::shared_ptr<ChunkCache> chunk_cache,
                               std::shared_ptr<xsync::LocalSemaphore> sem,
                               instrumentation::Scope scope, std::shared_ptr<FetchFlights> flights)
    : payload_(std::move(payload)),
      chunkSize_(chunk_size),
      defaultFetchSize_(default_fetch),
      churnFetchSize_(churn_fetch),
      fetchDeduper_(std::move(flights)),
      fetchRequestsSemaphore_(std::move(sem)),
      fetcher_(std::move(fetcher)),
      chunkCache_(std::move(chunk_cache)),
      scope_(std::move(scope)) {}

core::Task<core::Error> FileCacheActor::InvokeStream(core::Context ctx, std::string operation,
                                                     std::string payload,
                                                     std::shared_ptr<PipeWriter> writer) {
  if (operation == "getStreamAtMulti") {
    core::Spawn(serve(shared_from_this(), ctx, std::move(payload), std::move(writer)));
    co_return core::Error();
  }
  writer->Close();
  if (operation == ivro::virtual_::kOperationStartup ||
      operation == ivro::virtual_::kOperationShutdown) {
    co_return core::Error();
  }
  co_return core::Errorf("unhandled operation: %s", operation);
}

core::Task<void> FileCacheActor::serve(std::shared_ptr<FileCacheActor> self, core::Context ctx,
                                       std::string payload, std::shared_ptr<PipeWriter> writer) {
  core::Error err = co_await self->handleGetStreamAtMulti(ctx, writer, std::move(payload));
  writer->CloseWithError(err);
}

core::Task<core::Error> FileCacheActor::handleGetStreamAtMulti(core::Context ctx,
                                                               std::shared_ptr<PipeWriter> w,
                                                               std::string payload) {
  const instrumentation::MetricsScope& m = M(scope_);
  if (!fetchRequestsSemaphore_->TryAcquire(1)) {
    m.IncCounter("agent_file_cache_too_many_concurrent_fetches", NoTags(), 1);
    co_return core::Error("too many concurrent fetch requests (server)");
  }
  m.Distribution("agent_file_cache_concurrent_fetches", NoTags(),
                 static_cast<double>(fetchRequestsSemaphore_->GetCount()),
                 instrumentation::DefaultBucketSet());
  core::Error err = co_await handleHeld(ctx, *w, std::move(payload));
  fetchRequestsSemaphore_->Release(1);
  co_return err;
}

core::Task<core::Error> FileCacheActor::handleHeld(core::Context ctx, PipeWriter& w,
                                                   std::string payload) {
  auto req = DecodeGetStreamAtMultiRequest(payload);
  if (!req.ok()) co_return core::Errorf("error unmarshaling getRangeRequest: %w", req.error());
  if (core::Error e = req->validate(payload_.FileSize)) co_return e;

  // Only counted; the ranges a peer asks for may add up beyond what an integer holds.
  int64_t total = 0;
  for (const GetStreamAtRequest& r : req->Requests) {
    if (__builtin_add_overflow(total, r.EndOffset - r.StartOffset, &total)) total = INT64_MAX;
  }
  auto start = Clock::now();
  core::Error err;
  for (const GetStreamAtRequest& r : req->Requests) {
    err = co_await getRange(ctx, w, r.StartOffset, r.EndOffset);
    if (!err) continue;
    logging::Logger log =
        scope_.Logger().WithAttrs({logging::StringAttr("component", "file_cache_actor"),
                                   logging::StringAttr("bucket", payload_.Bucket),
                                   logging::Int64Attr("start_offset", r.StartOffset),
                                   logging::Int64Attr("end_offset", r.EndOffset)});
    if (core::Is(err, ivro::virtual_::ErrClosedPipe())) {
      log.Warn(ctx,
               "error getting range (closed pipe error), this is normal and may happen "
               "occassionally at high load",
               "error", err.message());
    } else {
      log.Error(ctx, "error getting range", "error", err.message());
    }
    break;
  }
  const instrumentation::MetricsScope& m = M(scope_);
  const instrumentation::TagSet& tags =
      err ? instrumentation::TagSetOutcomeError() : instrumentation::TagSetOutcomeSuccess();
  m.IncCounter("agent_file_cache_server_get_stream_range_outcome", tags, 1);
  m.Distribution("agent_file_cache_server_get_stream_range_num_ranges_distribution", tags,
                 static_cast<double>(req->Requests.size()), instrumentation::DefaultBucketSet());
  m.IncCounter("agent_file_cache_server_get_stream_range_num_bytes_count", tags, total);
  m.Distribution("agent_file_cache_server_get_stream_range_num_bytes_distribution", tags,
                 static_cast<double>(total), instrumentation::BytesBucketSet());
  m.Latency("agent_file_cache_server_get_stream_range_latency", tags, Clock::now() - start,
            instrumentation::LowLatencyBucketSet());
  co_return err;
}

core::Task<core::Error> FileCacheActor::readRanges(core::Context ctx, PipeWriter& w,
                                                   std::vector<GetStreamAtRequest> ranges) {
  getStreamAtMultiRequest req;
  req.Requests = std::move(ranges);
  if (core::Error e = req.validate(payload_.FileSize)) co_return e;
  // The caller reports what fails: a reader that went away is no fault of the cache's.
  for (const GetStreamAtRequest& r : req.Requests) {
    if (core::Error e = co_await getRange(ctx, w, r.StartOffset, r.EndOffset)) co_return e;
  }
  co_return core::Error();
}

core::Task<core::Error> FileCacheActor::getRange(core::Context ctx, PipeWriter& w, int64_t start,
                                                 int64_t end) {
  const int64_t parts = numChunkParts(start, end, chunkSize_);
  M(scope_).Distribution("agent_file_cache_get_range.num_chunks", NoTags(),
                         static_cast<double>(parts), instrumentation::DefaultBucketSet());
  for (int64_t i = 0; i < parts; ++i) {
    if (core::Error e = co_await copyChunk(ctx, w, chunkPart(start, end, i, chunkSize_))) {
      co_return e;
    }
  }
  co_return core::Error();
}

core::Result<std::optional<std::string_view>> FileCacheActor::getFromChunkCache(
    std::shared_ptr<const StoredChunk>& held, int64_t chunk_idx) {
  auto found = chunkCache_->getShared(payload_.Tenant, payload_.Bucket, payload_.FileName,
                                      chunk_idx, chunkSize_);
  if (!found.ok()) return found.error();
  held = std::move(*found);
  if (!held) return std::optional<std::string_view>();
  auto data = held->Data(
      chunkCache_->key(payload_.Tenant, payload_.Bucket, payload_.FileName, chunk_idx, chunkSize_));
  if (!data.ok()) return data.error();
  return std::optional<std::string_view>(*data);
}

core::Task<core::Error> FileCacheActor::copyChunk(core::Context ctx, PipeWriter& w,
                                                  chunkToRead part) {
  const instrumentation::MetricsScope& m = M(scope_);
  // The chunk is written from the cache's own value, held until the write has taken it, or from
  // a copy of its bytes in the fetch when the cache dropped them at once: a slow reader then holds
  // one chunk, not the whole stretch the cache no longer counts.
  std::shared_ptr<const StoredChunk> buf;
  std::string copied;
  auto hit = getFromChunkCache(buf, part.idx);
  if (!hit.ok()) {
    m.IncCounter("agent_file_cache_server_get_range_copy_chunk",
                 instrumentation::TagSetOutcomeError(), 1);
    co_return core::Errorf("error copying chunk from cache: %w", hit.error());
  }
  if (hit->has_value()) {
    m.IncCounter("agent_file_cache_server_get_range_copy_chunk",
                 instrumentation::TagSetOutcomeCacheHit(), 1);
  } else {
    m.IncCounter("agent_file_cache_server_get_range.copy_chunk",
                 instrumentation::TagSetOutcomeCacheMiss(), 1);
    ChurnMonitor::FetchRange fr = churnMonitor_.chunkIndexToFetchRange(
        part.idx, chunkSize_, defaultFetchSize_, churnFetchSize_, payload_.FileSize);
    m.IncCounter("agent_file_cache_server_fetch_size_counter", FetchSizeTag(fr.churn), 1);
    m.IncCounter("agent_file_cache_server_fetch_size_num_bytes_counter", FetchSizeTag(fr.churn),
                 fr.churn ? churnFetchSize_ : defaultFetchSize_);
    if (fr.length > defaultFetchSize_) {
      co_return xerrors::NewInvariantViolation(core::Errorf(
          "chunkIndexToFetchRange returned length: %d which is larger than defaultFetchSize: %d",
          fr.length, defaultFetchSize_));
    }
    core::Result<FetchedBytes> fetched = co_await fetchDeduped(ctx, part.idx, fr.offset, fr.length);
    if (!fetched.ok()) {
      co_return core::Errorf("error fetching range: [%d:%d] for chunk idx: %d, err: %w", fr.offset,
                             fr.offset + fr.length, part.idx, fetched.error());
    }
    hit = getFromChunkCache(buf, part.idx);
    if (!hit.ok()) co_return core::Errorf("error copying chunk from cache: %w", hit.error());
    if (!hit->has_value() && *fetched) {
      // The cache dropped the stretch before this reader came back to it (a cache smaller than a
      // stretch, or busy with newer ones): the chunk is taken from the bytes the fetch read.
      const int64_t at = part.idx * chunkSize_ - fr.offset;
      const std::string_view all = (*fetched)->bytes;
      if (at >= 0 && at < static_cast<int64_t>(all.size())) {
        copied.assign(all.substr(static_cast<size_t>(at), static_cast<size_t>(chunkSize_)));
        hit = std::optional<std::string_view>(copied);
      }
    }
    if (!hit->has_value()) {
      co_return core::Errorf("chunk: %d was not in cache after fetch", part.idx);
    }
  }
  std::string_view data = **hit;
  if (part.end > static_cast<int64_t>(data.size())) {
    co_return core::Errorf("error copying chunk from cache: chunk %d holds %d bytes, not %d",
                           part.idx, data.size(), part.end);
  }
  std::string_view want =
      data.substr(static_cast<size_t>(part.start), static_cast<size_t>(part.end - part.start));
  if (core::Error e = co_await w.Write(ctx, want)) {
    co_return core::Errorf("error writing chunk to output writer: %w", e);
  }
  co_return core::Error();
}

core::Task<core::Result<FetchedBytes>> FileCacheActor::fetchDeduped(core::Context ctx,
                                                                    int64_t chunk_idx,
                                                                    int64_t offset,
                                                                    int64_t length) {
  // The flights are shared by every reader of the chunk cache, so the key names the file too.
  std::string key = chunkCache_->key(payload_.Tenant, payload_.Bucket, payload_.FileName,
                                     offset / chunkSize_, chunkSize_) +
                    core::Sprintf("%d-%d", offset, length);
  futures::Future<FetchedBytes> flight;
  bool leader = false;
  {
    std::lock_guard lock(fetchDeduper_->mu);
    auto it = fetchDeduper_->flights.find(key);
    if (it == fetchDeduper_->flights.end()) {
      fetchDeduper_->flights.emplace(key, flight);
      leader = true;
    } else {
      flight = it->second;
    }
  }
  if (leader) {
    // A flight that ended between this reader's miss and now has stored the chunk already.
    std::shared_ptr<const StoredChunk> buf;
    core::Result<std::optional<std::string_view>> stored = getFromChunkCache(buf, chunk_idx);
    core::Result<FetchedBytes> fetched = FetchedBytes();
    if (!stored.ok() || !stored->has_value())
      fetched = co_await fetch(ctx, chunk_idx, offset, length);
    {
      std::lock_guard lock(fetchDeduper_->mu);
      fetchDeduper_->flights.erase(key);
    }
    if (fetched.ok()) {
      flight.Resolve(*fetched);
    } else {
      flight.Reject(fetched.error());
    }
    co_return fetched;
  }
  if (core::Error e = co_await xsync::AwaitEvent(flight.Done(), ctx)) co_return e;
  futures::Outcome<FetchedBytes> o = flight.ResultAfterDone();
  if (o.second) co_return o.second;
  co_return o.first;
}

core::Task<core::Result<FetchedBytes>> FileCacheActor::fetch(core::Context ctx, int64_t chunk_idx,
                                                             int64_t offset, int64_t length) {
  // Shared by every waiter of this range: not cut short when its first requester goes away.
  auto timed = core::WithTimeout(core::WithoutCancel(ctx), std::chrono::seconds(5));
  core::Context fctx = timed.first;
  core::CancelFunc cancel = timed.second;
  logging::StageTimer timer;
  auto traced = [this, offset, length] {
    return std::vector<logging::Attr>{logging::StringAttr("file", payload_.FileName),
                                      logging::Int64Attr("offset", offset),
                                      logging::Int64Attr("bytes", length)};
  };
  auto bytes =
      co_await fetcher_->fetchRange(fctx, payload_.Bucket, payload_.FileName, offset, length);
  cancel();
  timer.Done(ctx, "region_fetch", traced);
  if (!bytes.ok()) co_return core::Errorf("fetcher returned error: %w", bytes.error());
  const std::string_view all = *bytes ? (*bytes)->bytes : std::string_view();
  if (static_cast<int64_t>(all.size()) != length) {
    co_return core::Errorf(
        "error copying from fetch: %w",
        core::Errorf("expected to copy: %d bytes but copied: %d", length, all.size()));
  }
  ChunkStretch stretch;
  stretch.bytes = all;
  stretch.chunk_size = chunkSize_;
  stretch.owner_bytes = static_cast<int64_t>((*bytes)->held);
  stretch.copy = (*bytes)->pooled;
  for (int64_t idx = offset / chunkSize_, pos = 0; pos < length; ++idx, pos += chunkSize_) {
    stretch.keys.push_back(
        chunkCache_->key(payload_.Tenant, payload_.Bucket, payload_.FileName, idx, chunkSize_));
  }
  stretch.owner = *bytes;
  chunkCache_->putStretch(std::move(stretch));
  churnMonitor_.stored(chunk_idx);
  M(scope_).IncCounter("agent_file_cache_server_get_range_copy_chunk_num_bytes_copied",
                       instrumentation::TagSetOutcomeCacheMiss(), length);
  timer.Done(ctx, "region_chunk_fill", traced);
  co_return std::move(*bytes);
}

core::Result<std::shared_ptr<BlobStoreToFetcher>> BlobStoreToFetcher::New(
    std::shared_ptr<RangeReader> store, instrumentation::Scope scope, core::Clock& clock) {
  xretry::FastRetrierOptions o;
  o.MinLatency = std::chrono::milliseconds(200);
  o.MaxLatency = std::chrono::seconds(5);
  o.InitialLatency = std::chrono::milliseconds(500);
  auto r = xretry::FastRetrier<FetchedBytes>::New(o, scope, "file_cache_blob_store", clock);
  if (!r.ok()) return r.error();
  return std::shared_ptr<BlobStoreToFetcher>(
      new BlobStoreToFetcher(std::move(store), std::move(scope), std::move(*r)));
}

FetchedBytes FetchedFromPool(std::shared_ptr<const PooledBytes> pooled) {
  auto f = std::make_shared<FetchedRange>();
  f->bytes = pooled->view();
  f->held = pooled->buffer.capacity;
  f->owner = std::move(pooled);
  f->pooled = true;
  return f;
}

namespace {

// One attempt of a fetch: the opening and the whole read are one call on the network pool. A
// region is read at once, so its chunks cost no trips between the pool and the event loop, and
// its buffer is filled (and first touched) on the pool's thread.
core::Task<core::Result<FetchedBytes>> FetchAttempt(std::shared_ptr<RangeReader> store,
                                                    instrumentation::Scope scope, core::Context ctx,
                                                    std::string bucket, std::string key,
                                                    int64_t offset, int64_t length) {
  const instrumentation::MetricsScope& m = M(scope);
  m.IncCounter("agent_file_cache_server_blob_store_fetcher_counter", NoTags(), 1);
  m.IncCounter("agent_file_cache_server_blob_store_fetcher_num_bytes_counter", NoTags(), length);
  m.Distribution("agent_file_cache_server_blob_store_fetcher_num_bytes_distribution", NoTags(),
                 static_cast<double>(length), instrumentation::BytesBucketSet());
  logging::StageTimer timer;
  auto read = [store, ctx, bucket, key, offset, length,
               timer]() mutable -> core::Result<FetchedBytes> {
    auto traced = [&key, offset] {
      return std::vector<logging::Attr>{logging::StringAttr("file", key),
                                        logging::Int64Attr("offset", offset)};
    };
    timer.Done(ctx, "region_network_pool_wait", traced);
    // A store that can hand the range over in place (a local file's pages) is not read at all.
    if (std::optional<RangeReader::InPlace> m = store->MapRange(ctx, bucket, key, offset, length)) {
      auto f = std::make_shared<FetchedRange>();
      f->bytes = m->bytes;
      f->held = std::max(m->held, m->bytes.size());
      f->owner = std::move(m->owner);
      timer.Done(ctx, "region_bucket_read", traced);
      return FetchedBytes(std::move(f));
    }
    auto s = store->GetStreamRange(ctx, bucket, key, offset, length);
    if (!s.ok()) return s.error();
    // Read whole into storage that is not cleared first.
    auto out = std::make_shared<PooledBytes>(static_cast<size_t>(length));
    stream::streamtypes::IOResult r = stream::streamtypes::ReadFull(**s, out->data(), out->size);
    (void)(*s)->Close();
    if (r.err) {
      if (core::Is(r.err, core::ErrEOF()) || core::Is(r.err, core::ErrUnexpectedEOF())) {
        return ShortRangeError(length, static_cast<int64_t>(r.n));
      }
      return r.err;
    }
    timer.Done(ctx, "region_bucket_read", traced);
    return FetchedFromPool(std::move(out));
  };
  auto reading = core::RunBlockingIO(std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace

core::Task<core::Result<FetchedBytes>> BlobStoreToFetcher::fetchRange(
    core::Context ctx, std::string bucket, std::string key, int64_t offset, int64_t length) {
  auto store = store_;
  auto scope = scope_;
  xretry::FastRetrier<FetchedBytes>::Attempt attempt = [store, scope, bucket, key, offset,
                                                        length](core::Context actx) {
    return FetchAttempt(store, scope, std::move(actx), bucket, key, offset, length);
  };
  std::function<void(FetchedBytes)> discard = [](FetchedBytes) {};
  std::function<void()> done = [] {};
  co_return co_await retrier_->DoCtx(ctx, std::move(attempt), std::move(discard), std::move(done));
}

}  // namespace vt::filecache
