#pragma once
// Ranged reads of segment files and the contracts the Fetch path reads them through.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::filecache {

// One requested byte range of a file.
struct StreamRequest {
  int64_t Offset = 0;
  int64_t Length = 0;
};

// The bytes of a ranged read, read by one task at a time. A read is awaited on the executor and
// holds no thread while the bytes are on their way.
class RangeStream {
 public:
  virtual ~RangeStream() = default;
  // At least one byte and at most len (len > 0), or core::ErrEOF() after the last one.
  virtual core::Task<core::Result<size_t>> Read(char* p, size_t len) = 0;
  // Safe to call more than once; whatever works behind the stream ends on its own.
  virtual void Close() = 0;
};

// A stream that ended after `got` of its `want` bytes: an unexpected end.
core::Error ShortRangeError(int64_t want, int64_t got);

// Reads exactly len bytes; an end before them is an unexpected end.
core::Task<core::Error> ReadFull(RangeStream& s, char* p, size_t len);

// Ranged reads of a file. GetStreamRangeMulti returns at once; the stream yields exactly the
// bytes of every requested range, back to back; running short is an unexpected end, and once ctx
// ends every read fails. No thread waits on a read: only the store calls behind it (opening a
// range, reading one chunk of it) run on the network pool. The stream is the only thing the
// caller must close.
class FileCache {
 public:
  virtual ~FileCache() = default;
  virtual core::Result<std::unique_ptr<RangeStream>> GetStreamRangeMulti(
      const core::Context& ctx, std::string_view bucket, std::string_view name, int64_t file_size,
      const std::vector<StreamRequest>& stream_reqs) = 0;
};

// One file cache per tenant; the agent uses the tenant "agent-binary".
class MultiTenantFileCache {
 public:
  virtual ~MultiTenantFileCache() = default;
  virtual core::Result<std::shared_ptr<FileCache>> GetFileCache(const core::Context& ctx,
                                                                std::string_view tenant) = 0;
};

// A non-empty list of ranges, ascending offsets, and no negative offset or length.
core::Error ValidateStreamRequestList(const std::vector<StreamRequest>& stream_reqs);
// The checks every FileCache applies before reading: a deadline, then the list's.
core::Error ValidateStreamRequests(const core::Context& ctx,
                                   const std::vector<StreamRequest>& stream_reqs);

// What the file caches need of the object store: a stream over [offset, offset+length) of one
// object. The store's GetStreamRange does this; its calls block the calling thread.
class RangeReader {
 public:
  virtual ~RangeReader() = default;
  virtual core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRange(
      const core::Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
      int64_t length) = 0;
  // Bytes of an object handed over in place, valid while `owner` is held, which keeps `held`
  // bytes in memory (bytes.size() when it says less).
  struct InPlace {
    std::string_view bytes;
    std::shared_ptr<const void> owner;
    size_t held = 0;
  };
  // All of [offset, offset + length) in place when the store can hand it over without reading it
  // (a local file mapped from the page cache); nullopt when the range is to be read instead.
  virtual std::optional<InPlace> MapRange(const core::Context&, std::string_view, std::string_view,
                                          int64_t, int64_t) {
    return std::nullopt;
  }
};

// The most bytes one store read of a ranged read moves while it holds a network-pool thread.
inline constexpr size_t kStoreChunkBytes = 262144;

// Opens [range.Offset, range.Offset + range.Length) of an object: the opening is one call on the
// network pool, and each read of the stream another, of at most kStoreChunkBytes. Delivering
// fewer than range.Length bytes is an unexpected end.
core::Task<core::Result<std::unique_ptr<RangeStream>>> OpenStoreRange(
    core::Context ctx, std::shared_ptr<RangeReader> store, std::string bucket, std::string key,
    StreamRequest range);

// Reads every range straight from object storage, one ranged read per range, opened in order as
// the caller reaches it. Used until agents share cached regions.
class DirectFileCache final : public FileCache {
 public:
  explicit DirectFileCache(std::shared_ptr<RangeReader> store) : store_(std::move(store)) {}
  core::Result<std::unique_ptr<RangeStream>> GetStreamRangeMulti(
      const core::Context& ctx, std::string_view bucket, std::string_view name, int64_t file_size,
      const std::vector<StreamRequest>& stream_reqs) override;

 private:
  std::shared_ptr<RangeReader> store_;
};

}  // namespace vt::filecache
