#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/bitmap.h"
#include "pkg/stream/segment/writer.h"

namespace vt::stream::segment {

// The field number of the level-0 file index that merged records carry.
inline constexpr uint32_t BatchRecordFileIndexProtoTag = 11;

// Builds the pages of merged output: encoded records go in one at a time (or whole input pages at
// once), every record keeps its position, dropped positions become holes recorded in the page's
// bitmap, and a page is cut when its record set reaches the size limit. One merge at a time.
class SparsePageWriter {
 public:
  virtual ~SparsePageWriter() = default;
  virtual bool CurrentPageEmpty() const = 0;
  // Writes the current page if it holds any record bytes.
  virtual core::Error Flush(const core::Context& ctx) = 0;
  // Starts a new page of that stream and shard; vcid is the 16-byte virtual cluster ID.
  virtual void Reset(uint32_t stream_id, uint32_t shard_id, std::string_view vcid,
                     UnderlyingWriter* w) = 0;
  virtual core::Error SkipManyRecords(const core::Context& ctx, uint64_t n) = 0;
  virtual core::Error SkipSingleRecord(const core::Context& ctx) = 0;
  // Appends a whole input page's uncompressed record set with its positions (64-bit kind only).
  virtual core::Error WritePageWithBitset(const core::Context& ctx, std::string_view record_set,
                                          uint64_t count,
                                          std::optional<std::string_view> bitmap64) = 0;
  virtual core::Error WriteSingleRecord(const core::Context& ctx, std::string_view record) = 0;
};

// The 32-bit kind: positions in a 32-bit bitmap written to record_indexes.
std::unique_ptr<SparsePageWriter> NewSparsePageWriter(segmentpb::CompressionType compression,
                                                      bool l0_metadata, uint64_t page_size);
// The 64-bit kind: positions in a 64-bit bitmap written to record_indexes_64.
std::unique_ptr<SparsePageWriter> New64bitsSparsePageWriter(segmentpb::CompressionType compression,
                                                            bool l0_metadata, uint64_t page_size);

// The file index (field 11) of one encoded record, and whether it has one.
core::Result<std::optional<uint64_t>> ExtractFirstFileIndexFromRecord(std::string_view record);

}  // namespace vt::stream::segment
