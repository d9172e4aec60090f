#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/bitmap.h"

namespace vt::stream::segment {

// The marker put into record_indexes whenever record_indexes_64 holds the bitmap; no 32-bit
// bitmap reader accepts it as a bitmap.
inline constexpr std::string_view kRecordIndexes64Marker =
    "please deserialize the 64 bit bitset instead";

struct RecordHeader {
  std::string Key;
  std::optional<std::string> Value;
};

// Encodes records into one page's record set and turns it into a compressed page. Reused page
// after page; one task at a time.
class BatchWriter {
 public:
  BatchWriter();

  // Starts a new page with the given codec.
  void Reset(segmentpb::CompressionType compression);
  // Appends one record at the next position. Absent key or value (nullopt) differ from empty.
  core::Error Write(std::optional<std::string_view> key, std::optional<std::string_view> value,
                    int64_t timestamp_ns, segmentpb::TimestampType timestamp_type,
                    std::span<const RecordHeader> headers, int64_t producer_id);
  // Leaves the next n positions empty.
  void SkipManyRecords(uint64_t n) { count_ += n; }
  // Compresses the record set and returns the page, which stays the writer's and valid until the
  // next Reset or Close.
  core::Result<segmentpb::RecordBatch*> Close();

  uint64_t Count() const { return count_; }
  size_t RecordSetSize() const { return records_.size(); }

 private:
  uint64_t count_ = 0;
  segmentpb::RecordBatch batch_;
  segmentpb::CompressionType compression_ = segmentpb::COMPRESSION_TYPE_NONE;
  std::string records_;
  std::string compression_buffer_;
  Bitmap64 record_indexes64_;
};

// n as a 32-bit number, or an invariant violation when it does not fit.
core::Result<uint32_t> AssertUint64FitsIntoUint32(uint64_t n);

}  // namespace vt::stream::segment
