#pragma once

// The offsets of a partition as a Fetch answer reports them, taken from the ShardOffsetInfo of
// the partition's GetRecords answer.

#include <cstdint>

#include "pkg/stream/pb/stream.pb.h"

namespace vt::stream::pb {

struct PartitionOffsets {
  uint64_t log_start_offset;
  uint64_t high_watermark;
  uint64_t last_stable_offset;  // equal to the high watermark
};

// log start = first_offset and high watermark = last_offset + 1; an empty shard whose
// last_offset is 0 and never written has high watermark 0 (log start stays first_offset),
// any other empty shard has its log start moved up to the high watermark.
PartitionOffsets OffsetsFromShardInfo(const streampb::ShardOffsetInfo& info);

}  // namespace vt::stream::pb
