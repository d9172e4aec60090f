/*
 * Refuses a configuration whose required fields are zero or empty, fills optional fields with
 * defaults, and turns counters and metric identifiers into names for logs. Validate and
 * SetDefaults look at different fields, so they can run in either order.
 */
#include "pkg/stream/batcher/config.h"

namespace vt::stream::batcher {

core::Error BatcherConfig::Validate() const {
  if (InflightMaxBytes == 0) return core::Error("InflightMaxBytes cannot be zero");
  if (InflightMaxFiles == 0) return core::Error("InflightMaxFiles cannot be zero");
  if (BatchTimeout == core::Duration(0)) return core::Error("BatchTimeout cannot be zero");
  if (BucketURL.empty()) return core::Error("BucketURL cannot be empty");
  return {};
}

// Fields are decided one by one: a RecordLimit of 100 beside a zero UncompressedByteLimit keeps
// the 100 and gets 4194304 bytes. A second call changes nothing, because the defaults are
// themselves nonzero.
void BatcherConfig::SetDefaults() {
  if (BuilderConfig.CompressionType == segmentpb::UNKNOWN_COMPRESSION_TYPE) {
    BuilderConfig.CompressionType = kDefaultCompressionType;
  }
  if (BuilderConfig.UncompressedByteLimit == 0) {
    BuilderConfig.UncompressedByteLimit = kDefaultUncompressedByteLimit;
  }
  if (BuilderConfig.RecordLimit == 0) BuilderConfig.RecordLimit = kDefaultRecordLimit;
  if (FlushTimeout == core::Duration(0)) FlushTimeout = kDefaultFlushTimeout;
}

logging::Attr Statistics::ToAttr(std::string key) const {
  return logging::GroupAttr(std::move(key),
                            {logging::BoolAttr("HysterisisActive", HysterisisActive),
                             logging::Int64Attr("InflightRecords", InflightRecords),
                             logging::Int64Attr("InflightFiles", InflightFiles),
                             logging::Int64Attr("InflightByteCount", InflightByteCount),
                             logging::Int64Attr("InflightClientBatches", InflightClientBatches)});
}

std::string_view InflightMetricName(InflightMetric m) {
  switch (m) {
    case InflightMetric::kBytes:
      return "bytes";
    case InflightMetric::kRecords:
      return "records";
    case InflightMetric::kClientBatches:
      return "client_batches";
    case InflightMetric::kFiles:
      return "files";
    // Reached by kNone and by integers cast to the enum that match no enumerator.
    default:
      return "unknown";
  }
}

}  // namespace vt::stream::batcher
