#pragma once
// The memory chunk cache that the file-cache actors of one agent share: 64 KiB chunks of segment
// files, bounded in bytes, dropping the least recently used chunks when full.
//
// A stored value is self-describing, so a lookup can tell that it holds the chunk it asked for:
//   zig-zag varint  key length
//   zig-zag varint  data length (at most one chunk)
//   key bytes
//   data bytes
// The key names tenant, bucket URL, object key, chunk index and chunk size with every text part
// prefixed by its length, so that two different files can never share a key.
//
// A stretch fetched from the bucket on a miss is stored whole instead (putStretch): its chunks
// are slices of its one buffer, so that a fetched byte is not copied again into a chunk. Such
// chunks leave together: when one is evicted or replaced, its stretch's other chunks are removed
// too, so that no buffer stays held by a part of its chunks while the rest are no longer counted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cache/lru_list.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"

namespace vt::filecache {

inline constexpr int64_t kChunkSize = 65536;

std::string ChunkKey(std::string_view tenant, std::string_view bucket, std::string_view file_name,
                     int64_t chunk_idx, int64_t chunk_size);

// Appends the value layout above to `out`.
void AppendChunkValue(std::string& out, std::string_view key, std::string_view data);

// The data of a stored value whose key is `key`. A malformed value, or one that holds another
// key, is an invariant violation.
core::Result<std::string_view> ParseChunkValue(std::string_view value, std::string_view key);

// The chunks of one stretch, slices of the buffer that `owner` keeps.
struct ChunkStretch {
  std::vector<std::string> keys;
  std::string_view bytes;
  int64_t chunk_size = 0;
  // The bytes the owner holds, at least bytes.size(); the first chunk is charged the rest.
  int64_t owner_bytes = 0;
  std::shared_ptr<const void> owner;
  // Store copies of the chunks instead, so that the buffer is free again (to go back to its
  // pool) as soon as they are stored.
  bool copy = false;
};

// A stored chunk: a value of the layout above, or one chunk of a stretch.
struct StoredChunk {
  std::shared_ptr<const std::string> value;
  std::shared_ptr<const ChunkStretch> stretch;
  size_t index = 0;

  // The chunk's data when it is the chunk `key` names, valid while this is held; a malformed
  // value, or one that holds another key, is an invariant violation.
  core::Result<std::string_view> Data(std::string_view key) const;
  // The bytes the cache charges for it besides its key.
  int64_t Weight() const;
};

struct ChunkCacheStats {
  int64_t curr_size_bytes = 0;
  int64_t max_size_bytes = 0;
  int64_t num_entries = 0;
  int64_t num_puts = 0;
  int64_t num_gets = 0;
  int64_t num_misses = 0;
};

class ChunkCache {
 public:
  virtual ~ChunkCache() = default;
  // Looks the chunk up and appends its stored value to `dst`; false when absent.
  virtual core::Result<bool> get(std::string& dst, std::string_view tenant, std::string_view bucket,
                                 std::string_view file_name, int64_t chunk_idx,
                                 int64_t chunk_size) = 0;
  // Looks the chunk up and shares it, unchanged while it is held; null when absent. A reader
  // that only copies the chunk onwards copies it once, from here.
  virtual core::Result<std::shared_ptr<const StoredChunk>> getShared(std::string_view tenant,
                                                                     std::string_view bucket,
                                                                     std::string_view file_name,
                                                                     int64_t chunk_idx,
                                                                     int64_t chunk_size) = 0;
  virtual std::string key(std::string_view tenant, std::string_view bucket,
                          std::string_view file_name, int64_t chunk_idx, int64_t chunk_size) = 0;
  // Stores (or replaces) the value; may drop it, or any other, at any time.
  virtual void putKey(const std::string& key, std::string value) = 0;
  // Stores the stretch's chunks, keys[i] naming bytes [i * chunk_size, (i + 1) * chunk_size) of
  // it, as slices of its buffer (copies of them when it asks for copies or outweighs the whole
  // cache). The buffer must not change while `owner` is held.
  virtual void putStretch(ChunkStretch stretch) = 0;
};

class MemChunkCache final : public ChunkCache {
 public:
  // max_size_bytes must be positive.
  static core::Result<std::shared_ptr<MemChunkCache>> New(int64_t max_size_bytes);

  core::Result<bool> get(std::string& dst, std::string_view tenant, std::string_view bucket,
                         std::string_view file_name, int64_t chunk_idx,
                         int64_t chunk_size) override;
  core::Result<std::shared_ptr<const StoredChunk>> getShared(std::string_view tenant,
                                                             std::string_view bucket,
                                                             std::string_view file_name,
                                                             int64_t chunk_idx,
                                                             int64_t chunk_size) override;
  std::string key(std::string_view tenant, std::string_view bucket, std::string_view file_name,
                  int64_t chunk_idx, int64_t chunk_size) override;
  void putKey(const std::string& key, std::string value) override;
  void putStretch(ChunkStretch stretch) override;

  ChunkCacheStats Stats() const;

  // Every 10 s until ctx ends: the gauges of the store and the counters raised by the change
  // since the previous tick (the first tick compares with zeros).
  static core::Task<void> emitMetricsLoop(std::shared_ptr<MemChunkCache> self, core::Context ctx,
                                          instrumentation::Scope scope, core::Clock& clock);
  void EmitMetrics(const instrumentation::MetricsScope& m, ChunkCacheStats& previous) const;

 private:
  // Values are shared, so that a lookup copies a chunk out after the store's lock, not under it.
  using Store = cache::LRUList<std::string, std::shared_ptr<const StoredChunk>>;
  MemChunkCache(int64_t max, std::unique_ptr<Store> store) : max_(max), store_(std::move(store)) {}

  // Stores the pairs and removes the other chunks of every stretch one of which left meanwhile.
  void store(std::vector<std::pair<std::string, std::shared_ptr<const StoredChunk>>> pairs);

  int64_t max_;
  std::unique_ptr<Store> store_;
  std::atomic<int64_t> puts_{0}, gets_{0}, misses_{0};
};

}  // namespace vt::filecache
