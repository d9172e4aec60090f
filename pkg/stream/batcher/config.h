#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"
#include "pkg/logging/attr.h"
#include "pkg/stream/segment/builder.h"

namespace vt::stream::batcher {

// Defaults that NewBatcher fills in for fields left at zero.
inline constexpr segmentpb::CompressionType kDefaultCompressionType =
    segmentpb::COMPRESSION_TYPE_LZ4;
inline constexpr int64_t kDefaultUncompressedByteLimit = 4 * 1024 * 1024;
inline constexpr int64_t kDefaultRecordLimit = 262'144;
inline constexpr core::Duration kDefaultFlushTimeout = std::chrono::seconds(10);

struct BatcherConfig {
  // Limit on the bytes of client batches held in memory. Required.
  int64_t InflightMaxBytes = 0;
  // Limit on the in-memory files (open, uploading or committing). Required.
  int64_t InflightMaxFiles = 0;
  // The bucket files are written to, and the bucket named in the commit. Required.
  std::string BucketURL;
  // How each file is compressed and when it is full.
  segment::BuilderConfig BuilderConfig{segmentpb::UNKNOWN_COMPRESSION_TYPE, 0, 0};
  // Period of the tick that flushes the open file. Required.
  core::Duration BatchTimeout{0};
  // Budget of one file's upload step (file ID, writing, upload).
  core::Duration FlushTimeout{0};
  // Files that succeed emit neither metrics nor their end-of-file log line.
  bool OnlyEmitErrorMetrics = false;

  // Only zero values are refused; the first failure is returned.
  core::Error Validate() const;
  // Fills the builder fields and FlushTimeout that are left at zero.
  void SetDefaults();
};

// The in-flight counters and the back-pressure latch.
struct Statistics {
  // Set when a limit was exceeded; cleared only when files and bytes are both below half.
  bool HysterisisActive = false;
  int64_t InflightRecords = 0;
  // The open file counts, so this is at least 1 while the run loop runs.
  int64_t InflightFiles = 0;
  // Sum of key, value, header key and header value lengths.
  int64_t InflightByteCount = 0;
  int64_t InflightClientBatches = 0;

  Statistics Clone() const { return *this; }
  logging::Attr ToAttr(std::string key) const;
};

// The counter that caused back-pressure. Only bytes and files are limited.
enum class InflightMetric : int {
  kNone = 0,
  kBytes = 1,
  kRecords = 2,
  kClientBatches = 3,
  kFiles = 4,
};
// "bytes", "records", "client_batches", "files", else "unknown".
std::string_view InflightMetricName(InflightMetric m);

}  // namespace vt::stream::batcher
