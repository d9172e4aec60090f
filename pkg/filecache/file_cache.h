#pragma once
// Ranged reads of segment files and the contracts the Fetch path reads them through.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/stream/streamtypes/streamtypes.h"

namespace vt::filecache {

// One requested byte range of a file.
struct StreamRequest {
  int64_t Offset = 0;
  int64_t Length = 0;
};

// Ranged reads of a file. The returned stream yields exactly the bytes of every requested range,
// back to back; running short is an unexpected end, and once ctx ends every read fails. The
// stream is the only thing the caller must close.
class FileCache {
 public:
  virtual ~FileCache() = default;
  virtual core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRangeMulti(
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

// What the direct file cache needs of the object store: a stream over [offset, offset+length)
// of one object. The store's GetStreamRange does this.
class RangeReader {
 public:
  virtual ~RangeReader() = default;
  virtual core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRange(
      const core::Context& ctx, std::string_view bucket, std::string_view key, int64_t offset,
      int64_t length) = 0;
};

// Reads every range straight from object storage, one ranged read per range, opened in order as
// the caller reaches it. Used until agents share cached regions.
class DirectFileCache final : public FileCache {
 public:
  explicit DirectFileCache(std::shared_ptr<RangeReader> store) : store_(std::move(store)) {}
  core::Result<std::unique_ptr<stream::streamtypes::ReadCloseStream>> GetStreamRangeMulti(
      const core::Context& ctx, std::string_view bucket, std::string_view name, int64_t file_size,
      const std::vector<StreamRequest>& stream_reqs) override;

 private:
  std::shared_ptr<RangeReader> store_;
};

}  // namespace vt::filecache
