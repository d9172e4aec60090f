#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace vt::stream::segmentpath {

inline constexpr uint64_t DirectoryBucketNumShards = 512;
inline constexpr uint64_t DefaultBucketNumShards = 65536;

// "not a segment path"; ExtractFileID's errors wrap it.
const core::Error& ErrNotSegmentPath();

// The object key of a data file: "vellumtide/<cluster>/<file ID mod N, 5 digits>/<file ID, 16
// digits>", N being 512 in S3 directory buckets and 65,536 elsewhere.
std::string Path(std::string_view cluster_id, uint64_t file_id, std::string_view bucket_url);

// Parses the file ID back out of a key. A malformed key gives an error wrapping
// ErrNotSegmentPath() and sets *file_id to all ones. The cluster and spread parts are not
// checked: callers that list more than one cluster must compare the cluster part themselves.
core::Error ExtractFileID(std::string_view key, uint64_t* file_id);

// Whether the bucket URL names an S3 directory bucket (for a multi-bucket URL: whether any of
// its three sub-URLs does).
bool IsDirectoryBucket(std::string_view bucket_url);

}  // namespace vt::stream::segmentpath
