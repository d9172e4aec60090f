#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/protostream/wire.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/stream/segment/bitmap.h"

namespace vt::stream::segment {

// The header that carries a record's 16-byte virtual cluster ID when tenants are guarded.
inline constexpr std::string_view kVirtualClusterHeader = "__vl_vcid";
// Records from this time on (2024-02-17T00:00:00Z, in seconds) all carry that header.
inline constexpr int64_t kAllRecordsHaveVCIDSinceUnix = 1'708'128'000;
// The largest uncompressed record set a reader accepts.
inline constexpr uint64_t kMaxPageUncompressedBytes = uint64_t{1} << 30;

struct HeaderView {
  std::string_view Key;
  std::string_view Value;
  // Set for a header written with a null value; files from before the flag existed read every
  // value as bytes.
  bool ValueIsNull = false;

  std::optional<std::string_view> NullableValue() const {
    return ValueIsNull ? std::nullopt : std::optional(Value);
  }
};

// One decoded record; every view points into the record iterator's buffers (or the page, or
// the record set given apart) and stays valid until its next ResetPage or that set's end.
struct DecodedRecord {
  std::string_view key;
  std::string_view value;
  bool key_is_null = false;
  bool value_is_null = false;
  int64_t timestamp_ns = 0;
  int32_t timestamp_type = 0;
  std::vector<HeaderView> headers;
  int64_t producer_id = -1;
  uint64_t file_index = 0;
  bool has_file_index = false;

  std::optional<std::string_view> Key() const {
    return key_is_null ? std::nullopt : std::optional(key);
  }
  std::optional<std::string_view> Value() const {
    return value_is_null ? std::nullopt : std::optional(value);
  }
};

using VirtualClusterBytes = std::array<uint8_t, 16>;

// A page's record set apart from the page (see PageIter's options), in the given compression.
struct RecordSetView {
  std::string_view bytes;
  segmentpb::CompressionType compression = segmentpb::COMPRESSION_TYPE_NONE;
};

// Decompresses one page's record set and hands out its records with their positions. Reused page
// after page, keeping its buffers; one task at a time.
class RecordIter {
 public:
  struct NextRecord {
    uint64_t position = 0;
    std::string_view bytes;
  };
  // Called per record; returns whether to go on.
  using Callback =
      std::function<core::Result<bool>(uint64_t position, const DecodedRecord&, std::string_view)>;

  // The Fetch path's iterator: hides a matching virtual-cluster header from the records.
  static RecordIter NewRecordIterForFetch() { return RecordIter(true); }
  // The compaction jobs' iterator: keeps it.
  static RecordIter NewRecordIter() { return RecordIter(false); }

  core::Error ResetPage(const segmentpb::RecordBatch& page) {
    return ResetPage(page, RecordSetView{page.record_set(), page.compression_type()});
  }
  // As above with the page's record set given apart (a page iterator's borrowed one); the
  // page's own record set and compression are not looked at.
  core::Error ResetPage(const segmentpb::RecordBatch& page, RecordSetView record_set);
  bool HasNextRecord() const { return !cursor_.Done(); }
  core::Result<NextRecord> NextRecordBytesUnsafe();
  std::string_view WholeRecordSetUncompressedUnsafe() const { return cursor_.Rest(); }

  core::Error ReadPageIntoRecords(const segmentpb::RecordBatch& page, bool read_headers,
                                  const Callback& cb);
  core::Error ReadPageIntoRecordsWithVCID(const segmentpb::RecordBatch& page, bool read_headers,
                                          const VirtualClusterBytes* vcid, const Callback& cb) {
    return ReadPageIntoRecordsWithVCID(
        page, RecordSetView{page.record_set(), page.compression_type()}, read_headers, vcid, cb);
  }
  core::Error ReadPageIntoRecordsWithVCID(const segmentpb::RecordBatch& page,
                                          RecordSetView record_set, bool read_headers,
                                          const VirtualClusterBytes* vcid, const Callback& cb);
  core::Error ReadBufferIntoRecord(std::string_view bytes, DecodedRecord* rec,
                                   const VirtualClusterBytes* vcid);
  core::Error ReadBufferIntoRecordNoHeaders(std::string_view bytes, DecodedRecord* rec);

 private:
  explicit RecordIter(bool external) : external_(external) {}
  core::Error Decode(std::string_view bytes, DecodedRecord* rec, bool read_headers,
                     const VirtualClusterBytes* vcid);

  bool external_;
  std::string lz4_buf_;
  std::string zstd_buf_;
  protostream::WireReader cursor_;
  Bitmap64 bitmap_;
  Bitmap64::Iterator sparse_;
  bool dense_ = true;
  uint64_t dense_next_ = 0;
  uint64_t page_count_ = 0;
};

}  // namespace vt::stream::segment
