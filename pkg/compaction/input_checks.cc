/*
 * Examines a compaction job's message without any I/O, and estimates a part size for its outputs.
 * CheckCompactionInput tests the file list, then the lane types, then resolves each file's bucket
 * through FindBucketURL, and returns the first problem it meets. PartSizeHint does not depend on
 * those checks.
 */
#include "pkg/compaction/input_checks.h"

#include <algorithm>

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"

namespace vt::compaction {

using agentpoolpb::CompactionJobInput;
using core::Error;

std::string BucketsText(const CompactionJobInput& in) {
  std::string out = "[";
  for (int i = 0; i < in.buckets_size(); ++i) {
    if (i > 0) out += " ";
    out += core::Sprintf("{BucketID:%d BucketURL:%s}", in.buckets(i).bucket_id(),
                         in.buckets(i).bucket_url());
  }
  return out + "]";
}

const std::string* FindBucketURL(const CompactionJobInput& in, uint32_t bucket_id) {
  for (const auto& b : in.buckets()) {
    // The first entry wins if an ID occurs twice. The pointer refers into the message, so it is
    // valid only while that stays alive and unchanged.
    if (b.bucket_id() == bucket_id) return &b.bucket_url();
  }
  return nullptr;
}

Error CheckCompactionInput(const CompactionJobInput& in,
                           const std::vector<std::string>& input_buckets) {
  if (in.files_size() == 0) return Error("cannot perform compaction with zero input files");
  // An empty type list passes, and so does one longer than the lanes.
  if (in.output_lane_types_size() > 0 && in.output_lane_types_size() < in.output_lanes_size()) {
    return core::Errorf("output_lane_types has %d entries for %d output lanes",
                        in.output_lane_types_size(), in.output_lanes_size());
  }
  for (const auto& f : in.files()) {
    const std::string* url = FindBucketURL(in, f.bucket_id());
    if (url == nullptr) {
      return xerrors::NewInvariantViolation(
          core::Errorf("compaction FindBucketURL failed for BucketID %d and buckets %v",
                       f.bucket_id(), BucketsText(in)));
    }
    if (std::find(input_buckets.begin(), input_buckets.end(), *url) == input_buckets.end()) {
      return core::Errorf("input file %d is in bucket %s, which is not one of the agent's buckets",
                          f.file_id(), *url);
    }
  }
  return {};
}

int64_t PartSizeHint(const CompactionJobInput& in, size_t outputs) {
  double total = 0;
  for (const auto& f : in.files()) total += static_cast<double>(f.index_offset());
  // Zero outputs count as one, which avoids a division by zero.
  double hint = total / static_cast<double>(std::max<size_t>(outputs, 1)) * 1.2;
  hint = std::min(hint, 67'108'864.0);
  return static_cast<int64_t>(hint);
}

}  // namespace vt::compaction
