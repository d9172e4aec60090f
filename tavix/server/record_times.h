#pragma once

// Kafka's ListOffsets by time asks for the earliest offset whose record time is at or after the
// time given. Record times live only in the segment files, so the control plane learns each
// batch's largest record time by reading the batch once (kept in the store's record-time index)
// and reads the one batch that answers a lookup to find the record.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"
#include "tavix/store/store.h"

namespace tavix::server {

// One record of a batch: its position in the batch (offset minus the batch's first offset) and
// its time in milliseconds since the epoch.
struct RecordTime {
  uint64_t position = 0;
  int64_t timestamp_ms = 0;
};

// The records of one committed batch of a cluster, in position order.
using BatchTimesReader = std::function<vt::core::Result<std::vector<RecordTime>>(
    const std::string& vci, const store::BatchPlace& batch)>;

struct OffsetAtTime {
  int64_t offset = -1;
  int64_t timestamp_ms = -1;
};

// The earliest record of the shard at or after `timestamp_ms` whose offset is `log_start` or
// later; none beyond the last record. No batch read starts at or after `deadline` (by `clock`):
// the lookup then fails with kDeadlineExceeded, and the batch times learned so far are kept for
// the next lookup.
vt::core::Result<std::optional<OffsetAtTime>> OffsetForRecordTime(
    store::Store& st, const BatchTimesReader& read, const std::string& vci, uint32_t stream_id,
    uint32_t shard_id, uint64_t log_start, int64_t timestamp_ms, const vt::core::Clock& clock,
    std::optional<vt::core::TimePoint> deadline);

// The first record of the shard, at `log_start` or later, of the largest record time; none when
// the shard holds no record from there. The batches whose times are not known yet are read
// first, under the same deadline as above.
vt::core::Result<std::optional<OffsetAtTime>> OffsetForLargestRecordTime(
    store::Store& st, const BatchTimesReader& read, const std::string& vci, uint32_t stream_id,
    uint32_t shard_id, uint64_t log_start, const vt::core::Clock& clock,
    std::optional<vt::core::TimePoint> deadline);

}  // namespace tavix::server
