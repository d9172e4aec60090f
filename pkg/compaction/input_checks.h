#pragma once

// The checks and sizes of a compaction job that need no store and no running merge.

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/stream/pb/agentpool.pb.h"

namespace vt::compaction {

// The URL of the job's bucket of this ID (the first entry that names it), or null.
const std::string* FindBucketURL(const agentpoolpb::CompactionJobInput& in, uint32_t bucket_id);
// The job's bucket table as messages print it.
std::string BucketsText(const agentpoolpb::CompactionJobInput& in);

// Refusals of a job that has no sound handling, made before anything is opened: no input file,
// output_lane_types shorter than output_lanes, and an input in a bucket that is not the agent's
// (or named by no entry of `buckets`).
core::Error CheckCompactionInput(const agentpoolpb::CompactionJobInput& in,
                                 const std::vector<std::string>& input_buckets);

// The part size hint of each upload: the inputs' bytes before their footers, divided by the
// number of outputs, times 1.2, capped at 64 MiB.
int64_t PartSizeHint(const agentpoolpb::CompactionJobInput& in, size_t outputs);

}  // namespace vt::compaction
