/*
 * Computes a partition's offsets from its shard: first 5 and last 9 give 5, 10, 10, or 10, 10, 10
 * when empty.
 */
#include "pkg/stream/pb/shard_offsets.h"

namespace vt::stream::pb {

PartitionOffsets OffsetsFromShardInfo(const streampb::ShardOffsetInfo& info) {
  uint64_t log_start = info.first_offset();
  uint64_t hw = info.last_offset() + 1;
  if (info.is_empty()) {
    if (info.last_offset() == 0 && info.last_offset_never_written()) {
      hw = 0;
    } else {
      log_start = hw;
    }
  }
  return {log_start, hw, hw};
}

}  // namespace vt::stream::pb
