/*
 * Turns a fetch offset and an absolute stop into the relative bound that WentTooFar tests.
 */
#include "pkg/kafka/agent/fetch/partition_iterator.h"

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"

namespace vt::kafka::agent::fetch {

core::Result<FetchPartitionIterator> NewFetchPartitionIterator(uint64_t base_offset,
                                                               uint64_t stop_at_offset) {
  uint64_t stop = stop_at_offset == 0 ? UINT64_MAX : stop_at_offset;
  if (base_offset > stop) {
    return xerrors::NewInvariantViolation(core::Errorf(
        "base offset (%d) was greater that the stop_at offset (%d)", base_offset, stop));
  }
  FetchPartitionIterator it;
  it.baseOffset = base_offset;
  // Cannot wrap after the check above; base 100 with stop 130 gives 30, so 29 is the last position
  // served, and equal offsets give 0.
  it.stopAtRelativeOffset = stop - base_offset;
  return it;
}

}  // namespace vt::kafka::agent::fetch
