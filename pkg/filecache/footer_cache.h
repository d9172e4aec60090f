#pragma once
// Parsed segment-file footers, cached by file, loaded through a FileCache.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/filecache/file_cache.h"

namespace vt::filecache {

struct FooterCacheKey {
  std::string BucketURL;
  std::string FileName;
  int64_t Offset = 0;  // position of the footer element; Offset + Length is the file's size
  int64_t Length = 0;
  // Refuses empty names and a zero offset or length: "illegal footer key: &{...}".
  core::Error Validate() const;
  bool operator==(const FooterCacheKey&) const = default;
};

struct FooterBatchEntry {
  uint64_t BatchOffset = 0;
  uint32_t BatchLength = 0;
  uint32_t BatchPageOffset = 0;  // index in Pages of the batch's first page
  uint32_t BatchPageCount = 0;
};

struct FooterPageEntry {
  uint64_t PageOffset = 0;
  uint32_t PageLength = 0;
  uint32_t PageUncompressedSizeHint = 0;
  uint32_t PageRecordCount = 0;
};

struct FooterCacheValue {
  std::vector<FooterBatchEntry> Batches;
  std::vector<FooterPageEntry> Pages;
};

// Decodes one footer element (length prefix, element, footer message) into flat tables. The
// element's type and checksum are verified, and arrays too short for the tables are refused.
core::Result<FooterCacheValue> ParseFooter(std::string_view element_bytes);

// The longest footer a load reads. A footer lists a few dozen bytes per batch and page, so this
// is far beyond any file the agent writes; a longer one is a corrupt pointer or file.
inline constexpr int64_t kMaxFooterBytes = int64_t{64} << 20;

struct FooterCacheOptions {
  int MaxLoadConcurrency = 0;  // 0: loads are not limited
  // A key whose length is above this is refused before anything is read or allocated.
  int64_t MaxFooterBytes = kMaxFooterBytes;
};

// Footers by file, least recently used evicted beyond max_entries. Concurrent Gets of one key
// share one load; a failed load is not remembered. Safe for concurrent use. A Get waits without
// holding a thread, and so does the load: it awaits the file cache's stream under a budget of
// its own (5 s) that does not end with the caller that started it.
class FooterCache : public std::enable_shared_from_this<FooterCache> {
 public:
  // Always held by a shared_ptr: a load outlives the Get that started it.
  FooterCache(std::shared_ptr<FileCache> files, size_t max_entries, FooterCacheOptions opts = {});

  // On success exists is always true.
  struct Entry {
    std::shared_ptr<const FooterCacheValue> Value;
    bool Exists = false;
  };
  core::Task<core::Result<Entry>> Get(core::Context ctx, FooterCacheKey key);

  size_t Size() const;
  int64_t Loads() const;

 private:
  struct Flight {
    core::Event done;
    // Written once, before done fires.
    core::Result<std::shared_ptr<const FooterCacheValue>> result{core::Error("pending")};
  };
  struct KeyHash {
    size_t operator()(const FooterCacheKey& k) const;
  };
  static core::Task<core::Result<std::shared_ptr<const FooterCacheValue>>> Load(
      std::shared_ptr<FileCache> files, core::Context ctx, FooterCacheKey key);
  static core::Task<void> RunLoad(std::shared_ptr<FooterCache> self, core::Context ctx,
                                  FooterCacheKey key, std::shared_ptr<Flight> flight);

  std::shared_ptr<FileCache> files_;
  const size_t max_entries_;
  FooterCacheOptions opts_;

  mutable std::mutex mu_;
  using LruList = std::list<std::pair<FooterCacheKey, std::shared_ptr<const FooterCacheValue>>>;
  LruList lru_;
  std::unordered_map<FooterCacheKey, LruList::iterator, KeyHash> index_;
  std::unordered_map<FooterCacheKey, std::shared_ptr<Flight>, KeyHash> flights_;
  int64_t loads_ = 0;
};

}  // namespace vt::filecache
