#pragma once
// The position of one partition read, relative to the request's fetch offset.

#include <cstdint>

#include "pkg/core/result.h"

namespace vt::kafka::agent::fetch {

struct FetchPartitionIterator {
  uint64_t baseOffset = 0;
  uint64_t stopAtRelativeOffset = 0;
  uint64_t minOffset = 0;
  int64_t firstRecordRelativeOffset = 0;
  int64_t relativeOffset = 0;
  int64_t firstTimestampMs = -1;
  int64_t maxTimestampMs = -1;
  int32_t timestampType = 0;  // of the first record written: 0 create time, 1 log-append time

  bool WentTooFar() const { return static_cast<uint64_t>(relativeOffset) >= stopAtRelativeOffset; }
  bool RelativeOffsetOverflow() const {
    return relativeOffset >= 0 && relativeOffset - firstRecordRelativeOffset >= 2147483647;
  }
};

// stop_at_offset 0 means no stop. A base offset beyond the stop is an invariant violation.
core::Result<FetchPartitionIterator> NewFetchPartitionIterator(uint64_t base_offset,
                                                               uint64_t stop_at_offset);

}  // namespace vt::kafka::agent::fetch
