#pragma once

#include <string>
#include <vector>

#include "pkg/core/result.h"

namespace vt::app {

// The control-plane URL from -region and -metadataURL.
core::Result<std::string> GetMetadataURL(const std::string& region,
                                         const std::string& metadata_url);

// The consumer-group metric tags left out: trimmed, non-empty pieces in order.
std::vector<std::string> ParseTagsDenyList(const std::string& text);

struct BucketURLs {
  std::string ingestion, compaction;
};
core::Result<BucketURLs> ResolveBucketURLs(const std::string& bucket, const std::string& ingestion,
                                           const std::string& compaction);

// True for a memory or local-file bucket URL (never for a three-way multi-bucket URL).
core::Result<bool> IsEphemeralBucket(const std::string& url);

// Kafka record-batch codec numbers of fetch responses; segment page codes of storage.
core::Result<int> FetchCompressionCode(const std::string& name);
core::Result<int> StorageCompressionCode(const std::string& name);

// A warning text when the control-plane URL would carry the key in the clear off loopback.
core::Error CheckMetadataURLTransport(const std::string& url);

}  // namespace vt::app
