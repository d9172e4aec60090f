#include "pkg/filecache/chunk_cache.h"

#include "pkg/common/no_metrics.h"
#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/wait.h"

namespace vt::filecache {

namespace {

uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

core::Error Corrupt(core::Error err) { return xerrors::NewInvariantViolation(err); }

}  // namespace

std::string ChunkKey(std::string_view tenant, std::string_view bucket, std::string_view file_name,
                     int64_t chunk_idx, int64_t chunk_size) {
  return core::Sprintf("%d:%s::%d:%s-%d:%s-idx-%d-%d", tenant.size(), tenant, bucket.size(), bucket,
                       file_name.size(), file_name, chunk_idx, chunk_size);
}

void AppendChunkValue(std::string& out, std::string_view key, std::string_view data) {
  protostream::AppendVarint(out, ZigZag(static_cast<int64_t>(key.size())));
  protostream::AppendVarint(out, ZigZag(static_cast<int64_t>(data.size())));
  out.append(key);
  out.append(data);
}

core::Result<std::string_view> ParseChunkValue(std::string_view value, std::string_view key) {
  protostream::WireReader r(value);
  uint64_t raw;
  if (!r.ReadVarint(raw)) return Corrupt(core::Error("corrupt chunk: missing key length"));
  int64_t key_len = UnZigZag(raw);
  if (key_len < 0 || static_cast<uint64_t>(key_len) > r.Remaining()) {
    return Corrupt(
        core::Errorf("corrupt chunk: keyLenVarint: %d > remaining: %d", key_len, r.Remaining()));
  }
  if (!r.ReadVarint(raw)) return Corrupt(core::Error("corrupt chunk: missing value length"));
  int64_t data_len = UnZigZag(raw);
  if (data_len < 0 || static_cast<uint64_t>(data_len) > r.Remaining()) {
    return Corrupt(
        core::Errorf("corrupt chunk: vLenVarInt: %d > remaining: %d", data_len, r.Remaining()));
  }
  if (static_cast<uint64_t>(key_len) + static_cast<uint64_t>(data_len) > r.Remaining()) {
    return Corrupt(core::Errorf("corrupt chunk: vLen: %d > remaining: %d", data_len,
                                r.Remaining() - static_cast<size_t>(key_len)));
  }
  std::string_view rest = r.Rest();
  if (rest.substr(0, static_cast<size_t>(key_len)) != key) {
    return Corrupt(core::Error("corrupt chunk: stored key differs from the key looked up"));
  }
  return rest.substr(static_cast<size_t>(key_len), static_cast<size_t>(data_len));
}

core::Result<std::shared_ptr<MemChunkCache>> MemChunkCache::New(int64_t max_size_bytes) {
  auto store = Store::CreateWeighted(
      max_size_bytes, [](const std::string& k, const std::shared_ptr<const std::string>& v) {
        return static_cast<int64_t>(k.size() + (v ? v->size() : 0));
      });
  if (!store.ok()) return core::Errorf("error creating chunk cache: %w", store.error());
  return std::shared_ptr<MemChunkCache>(new MemChunkCache(max_size_bytes, std::move(*store)));
}

core::Result<bool> MemChunkCache::get(std::string& dst, std::string_view tenant,
                                      std::string_view bucket, std::string_view file_name,
                                      int64_t chunk_idx, int64_t chunk_size) {
  core::Result<std::shared_ptr<const std::string>> v =
      getShared(tenant, bucket, file_name, chunk_idx, chunk_size);
  if (!v.ok()) return v.error();
  if (!*v) return false;
  dst.append(**v);
  return true;
}

core::Result<std::shared_ptr<const std::string>> MemChunkCache::getShared(
    std::string_view tenant, std::string_view bucket, std::string_view file_name, int64_t chunk_idx,
    int64_t chunk_size) {
  if (tenant.empty()) return xerrors::NewInvariantViolation(core::Error("tenant cannot be empty"));
  gets_.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::shared_ptr<const std::string>> v =
      store_->Get(key(tenant, bucket, file_name, chunk_idx, chunk_size));
  if (!v || !*v || (*v)->empty()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const std::string>();
  }
  return std::move(*v);
}

std::string MemChunkCache::key(std::string_view tenant, std::string_view bucket,
                               std::string_view file_name, int64_t chunk_idx, int64_t chunk_size) {
  if (tenant.empty()) {
    (void)xerrors::NewInvariantViolation(core::Error("tenant cannot be empty"));
  }
  return ChunkKey(tenant, bucket, file_name, chunk_idx, chunk_size);
}

void MemChunkCache::putKey(const std::string& key, std::string value) {
  puts_.fetch_add(1, std::memory_order_relaxed);
  store_->Add(key, std::make_shared<const std::string>(std::move(value)));
}

ChunkCacheStats MemChunkCache::Stats() const {
  ChunkCacheStats s;
  s.curr_size_bytes = store_->Weight();
  s.max_size_bytes = max_;
  s.num_entries = static_cast<int64_t>(store_->Len());
  s.num_puts = puts_.load(std::memory_order_relaxed);
  s.num_gets = gets_.load(std::memory_order_relaxed);
  s.num_misses = misses_.load(std::memory_order_relaxed);
  return s;
}

void MemChunkCache::EmitMetrics(const instrumentation::MetricsScope& m,
                                ChunkCacheStats& previous) const {
  static const instrumentation::TagSet kNoTags;
  ChunkCacheStats s = Stats();
  m.SetGauge("agent_file_cache_server_chunk_cache_curr_size_bytes", kNoTags,
             static_cast<double>(s.curr_size_bytes));
  m.SetGauge("agent_file_cache_server_chunk_cache_max_size_bytes", kNoTags,
             static_cast<double>(s.max_size_bytes));
  m.SetGauge("agent_file_cache_server_chunk_cache_num_entries", kNoTags,
             static_cast<double>(s.num_entries));
  m.IncCounter("agent_file_cache_server_chunk_cache_num_puts", kNoTags,
               s.num_puts - previous.num_puts);
  m.IncCounter("agent_file_cache_server_chunk_cache_num_gets", kNoTags,
               s.num_gets - previous.num_gets);
  m.IncCounter("agent_file_cache_server_chunk_cache_num_misses", kNoTags,
               s.num_misses - previous.num_misses);
  m.IncCounter("agent_file_cache_server_chunk_cache_num_hits", kNoTags,
               (s.num_gets - s.num_misses) - (previous.num_gets - previous.num_misses));
  previous = s;
}

core::Task<void> MemChunkCache::emitMetricsLoop(std::shared_ptr<MemChunkCache> self,
                                                core::Context ctx, instrumentation::Scope scope,
                                                core::Clock& clock) {
  ChunkCacheStats previous;
  for (;;) {
    core::Error err = co_await xsync::AwaitSleep(ctx, std::chrono::seconds(10), clock);
    if (err) co_return;
    self->EmitMetrics(common::NoMetrics::Or(scope.Metrics().get()), previous);
  }
}

}  // namespace vt::filecache
