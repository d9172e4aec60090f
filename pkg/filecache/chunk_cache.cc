/*
 * Caches chunks of files in a store bounded by bytes. An entry holds either its own encoded value
 * (putKey) or an index into a buffer that neighbouring chunks share (putStretch); both kinds enter
 * through store(), which also removes the partners of a slice that was dropped. Lookups go through
 * getShared, which counts them, and get() encodes a slice on the way out so that its callers see
 * one format. The stored key is compared when StoredChunk::Data reads the bytes, not by getShared.
 */
#include "pkg/filecache/chunk_cache.h"

#include <algorithm>

#include "pkg/common/no_metrics.h"
#include "pkg/core/sprintf.h"
#include "pkg/protostream/wire.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/wait.h"

namespace vt::filecache {

namespace {

// Maps numbers of small magnitude to small unsigned ones, which keeps varints short: 0 to 0, -1 to
// 1, 1 to 2, 65536 to 131072 (three varint bytes). v >> 63 is all ones for a negative v, else 0.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// The low bit carries the sign: 3 gives 1 ^ -1 = -2.
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

core::Error Corrupt(core::Error err) { return xerrors::NewInvariantViolation(err); }

}  // namespace

// Tenant "a", bucket "b", file "f", index 2 and size 65536 give "1:a::1:b-1:f-idx-2-65536". The
// size is part of the key because the same index names other bytes under another chunk size.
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

// The result points into `value` and is valid only as long as that is. Bytes after the data are
// ignored.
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
  // Each length was checked alone, the second one while the key was still unread. With 100 bytes
  // left, a key of 60 and data of 50 pass both checks and fail here. Neither exceeds what remains,
  // so the sum cannot overflow.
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

core::Result<std::string_view> StoredChunk::Data(std::string_view key) const {
  if (value) return ParseChunkValue(*value, key);
  if (!stretch || index >= stretch->keys.size()) {
    return Corrupt(core::Error("corrupt chunk: no value and no stretch"));
  }
  if (stretch->keys[index] != key) {
    return Corrupt(core::Error("corrupt chunk: stored key differs from the key looked up"));
  }
  // substr cuts the last chunk at the end of the buffer: of 150000 bytes in chunks of 65536, index
  // 2 starts at 131072 and has 18928 bytes. putStretch's size check keeps the start inside the
  // buffer.
  const size_t start = index * static_cast<size_t>(stretch->chunk_size);
  return stretch->bytes.substr(start, static_cast<size_t>(stretch->chunk_size));
}

int64_t StoredChunk::Weight() const {
  if (value) return static_cast<int64_t>(value->size());
  if (!stretch) return 0;
  const int64_t start = static_cast<int64_t>(index) * stretch->chunk_size;
  int64_t w = std::min(stretch->chunk_size, static_cast<int64_t>(stretch->bytes.size()) - start);
  // The first chunk also pays for the part of the owner's buffer that no chunk uses, so the
  // weights add up to owner_bytes. With 150000 bytes in a buffer of 196608, the chunks weigh
  // 112144, 65536 and 18928.
  if (index == 0) w += stretch->owner_bytes - static_cast<int64_t>(stretch->bytes.size());
  return w;
}

core::Result<std::shared_ptr<MemChunkCache>> MemChunkCache::New(int64_t max_size_bytes) {
  auto store = Store::CreateWeighted(
      max_size_bytes, [](const std::string& k, const std::shared_ptr<const StoredChunk>& v) {
        return static_cast<int64_t>(k.size()) + (v ? v->Weight() : 0);
      });
  if (!store.ok()) return core::Errorf("error creating chunk cache: %w", store.error());
  return std::shared_ptr<MemChunkCache>(new MemChunkCache(max_size_bytes, std::move(*store)));
}

core::Result<bool> MemChunkCache::get(std::string& dst, std::string_view tenant,
                                      std::string_view bucket, std::string_view file_name,
                                      int64_t chunk_idx, int64_t chunk_size) {
  core::Result<std::shared_ptr<const StoredChunk>> v =
      getShared(tenant, bucket, file_name, chunk_idx, chunk_size);
  if (!v.ok()) return v.error();
  if (!*v) return false;
  // An own value is already in the encoded layout and is appended as it is. On a miss or an error
  // `dst` is left unchanged.
  if ((*v)->value) {
    dst.append(*(*v)->value);
    return true;
  }
  const std::string k = key(tenant, bucket, file_name, chunk_idx, chunk_size);
  core::Result<std::string_view> data = (*v)->Data(k);
  if (!data.ok()) return data.error();
  AppendChunkValue(dst, k, *data);
  return true;
}

core::Result<std::shared_ptr<const StoredChunk>> MemChunkCache::getShared(
    std::string_view tenant, std::string_view bucket, std::string_view file_name, int64_t chunk_idx,
    int64_t chunk_size) {
  // Refused before counting, so such a call is neither a get nor a miss.
  if (tenant.empty()) return xerrors::NewInvariantViolation(core::Error("tenant cannot be empty"));
  gets_.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::shared_ptr<const StoredChunk>> v =
      store_->Get(key(tenant, bucket, file_name, chunk_idx, chunk_size));
  // An empty value counts as absent: an encoded one has at least its two length bytes.
  if (!v || !*v || ((*v)->value && (*v)->value->empty())) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const StoredChunk>();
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

// The value must already be in the encoded layout; it is stored as given and not parsed until
// StoredChunk::Data reads it.
void MemChunkCache::putKey(const std::string& key, std::string value) {
  puts_.fetch_add(1, std::memory_order_relaxed);
  auto chunk = std::make_shared<StoredChunk>();
  chunk->value = std::make_shared<const std::string>(std::move(value));
  std::vector<std::pair<std::string, std::shared_ptr<const StoredChunk>>> pairs;
  pairs.emplace_back(key, std::move(chunk));
  store(std::move(pairs));
}

void MemChunkCache::putStretch(ChunkStretch stretch) {
  const size_t n = stretch.keys.size();
  const int64_t size = static_cast<int64_t>(stretch.bytes.size());
  // The keys must cover the bytes exactly, with only the last chunk allowed to be short: 3 keys of
  // 65536 take 131073 to 196608 bytes. Anything else is dropped whole, since Data and Weight
  // compute offsets from the index without checking them again.
  if (n == 0 || stretch.chunk_size <= 0 || size > static_cast<int64_t>(n) * stretch.chunk_size ||
      size <= static_cast<int64_t>(n - 1) * stretch.chunk_size) {
    (void)xerrors::NewInvariantViolation(
        core::Errorf("stretch of %d bytes does not hold %d chunks", size, n));
    return;
  }
  // Raised to at least the slice size, so that the first chunk is never charged less than its own
  // bytes.
  stretch.owner_bytes = std::max(stretch.owner_bytes, size);
  int64_t weight = stretch.owner_bytes;
  for (const std::string& k : stretch.keys) weight += static_cast<int64_t>(k.size());
  // Slices of a stretch that cannot be kept whole would hold its buffer past their charge.
  if (stretch.copy || weight > max_) {
    for (size_t i = 0; i < n; ++i) {
      const size_t start = i * static_cast<size_t>(stretch.chunk_size);
      std::string value;
      // The 20 spare bytes hold the two lengths, as a 64-bit varint takes at most 10.
      value.reserve(static_cast<size_t>(stretch.chunk_size) + stretch.keys[i].size() + 20);
      AppendChunkValue(value, stretch.keys[i],
                       stretch.bytes.substr(start, static_cast<size_t>(stretch.chunk_size)));
      // Each copy is an independent entry that can be evicted alone, and putKey counts its put.
      putKey(stretch.keys[i], std::move(value));
    }
    return;
  }
  puts_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  // The stretch is moved from here on, so keys are read through `shared`. Its buffer lives until
  // the last entry or reader holding one of its chunks lets go.
  auto shared = std::make_shared<const ChunkStretch>(std::move(stretch));
  std::vector<std::pair<std::string, std::shared_ptr<const StoredChunk>>> pairs;
  pairs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto chunk = std::make_shared<StoredChunk>();
    chunk->stretch = shared;
    chunk->index = i;
    pairs.emplace_back(shared->keys[i], std::move(chunk));
  }
  store(std::move(pairs));
}

void MemChunkCache::store(
    std::vector<std::pair<std::string, std::shared_ptr<const StoredChunk>>> pairs) {
  std::vector<std::shared_ptr<const StoredChunk>> dropped;
  store_->AddAll(std::move(pairs), dropped);
  std::vector<const ChunkStretch*> done;
  for (const std::shared_ptr<const StoredChunk>& d : dropped) {
    if (!d || !d->stretch) continue;
    const ChunkStretch* s = d->stretch.get();
    // Several chunks of one stretch may be dropped by the same call; its keys are walked once.
    if (std::find(done.begin(), done.end(), s) != done.end()) continue;
    done.push_back(s);
    for (const std::string& k : s->keys) {
      // The key may by now hold a newer chunk, which must stay, so an entry goes only if it still
      // belongs to this stretch. Comparing addresses is enough: `dropped` keeps the stretch alive,
      // so no other can have its address.
      store_->RemoveIf(k, [s](const std::shared_ptr<const StoredChunk>& v) {
        return v && v->stretch.get() == s;
      });
    }
  }
  // The dropped chunks, and the buffers no chunk holds any more, are freed here, outside the lock.
}

// The figures are read one after another, so under concurrent use they need not describe a single
// moment.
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
  // Hits are derived, not counted: gets going from 100 to 150 and misses from 20 to 30 give 120 -
  // 80 = 40.
  m.IncCounter("agent_file_cache_server_chunk_cache_num_hits", kNoTags,
               (s.num_gets - s.num_misses) - (previous.num_gets - previous.num_misses));
  // Has to come last: the differences above need the old figures, and the next call must start
  // from these.
  previous = s;
}

// `self` keeps the cache alive while the loop is suspended; `clock` is only a reference and must
// outlive the loop.
core::Task<void> MemChunkCache::emitMetricsLoop(std::shared_ptr<MemChunkCache> self,
                                                core::Context ctx, instrumentation::Scope scope,
                                                core::Clock& clock) {
  ChunkCacheStats previous;
  for (;;) {
    // Sleeping comes first, so nothing is emitted before 10 s have passed, and changes since the
    // last tick are not emitted when the loop ends.
    core::Error err = co_await xsync::AwaitSleep(ctx, std::chrono::seconds(10), clock);
    if (err) co_return;
    self->EmitMetrics(common::NoMetrics::Or(scope.Metrics().get()), previous);
  }
}

}  // namespace vt::filecache
