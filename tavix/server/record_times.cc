#include "tavix/server/record_times.h"

#include <algorithm>
#include <limits>

namespace tavix::server {

namespace core = vt::core;

core::Result<std::optional<OffsetAtTime>> OffsetForRecordTime(
    store::Store& st, const BatchTimesReader& read, const std::string& vci, uint32_t stream_id,
    uint32_t shard_id, uint64_t log_start, int64_t timestamp_ms, const core::Clock& clock,
    std::optional<core::TimePoint> deadline) {
  // A shard of many batches whose times are not known yet costs a bucket read each.
  auto expired = [&] { return deadline && clock.Now() >= *deadline; };
  const core::Error late("the request's time budget ran out reading record times",
                         core::Kind::kDeadlineExceeded);
  uint64_t from = log_start;
  for (;;) {
    VT_ASSIGN_OR_RETURN(store::RecordTimeLookup found,
                        st.LookupRecordTime(stream_id, shard_id, from, timestamp_ms));
    // Batches before the one that answers must have their times known first: an earlier batch
    // may hold an earlier record that reaches the time.
    if (found.unknown) {
      if (expired()) return late;
      VT_ASSIGN_OR_RETURN(std::vector<RecordTime> times, read(vci, *found.unknown));
      int64_t max = std::numeric_limits<int64_t>::min();
      for (const auto& t : times) max = std::max(max, t.timestamp_ms);
      if (core::Error e = st.PutBatchMaxTime(stream_id, shard_id, *found.unknown, max)) return e;
      continue;
    }
    if (!found.reaching) return std::optional<OffsetAtTime>();
    const store::BatchPlace& b = *found.reaching;
    if (expired()) return late;
    VT_ASSIGN_OR_RETURN(std::vector<RecordTime> times, read(vci, b));
    for (const auto& t : times) {
      const uint64_t offset = b.first_offset + t.position;
      if (offset >= log_start && t.timestamp_ms >= timestamp_ms) {
        return std::optional(OffsetAtTime{static_cast<int64_t>(offset), t.timestamp_ms});
      }
    }
    // Only records before the log start reach the time: go on after this batch.
    from = b.first_offset + b.count;
  }
}

}  // namespace tavix::server
