#include "tavix/server/record_times.h"

#include <algorithm>
#include <limits>

namespace tavix::server {

namespace core = vt::core;

namespace {

bool Expired(const core::Clock& clock, std::optional<core::TimePoint> deadline) {
  return deadline && clock.Now() >= *deadline;
}

core::Error Late() {
  return core::Error("the request's time budget ran out reading record times",
                     core::Kind::kDeadlineExceeded);
}

// Reads a batch whose time is not known yet and notes its largest record time.
core::Error LearnBatchTime(store::Store& st, const BatchTimesReader& read, const std::string& vci,
                           uint32_t stream_id, uint32_t shard_id, const store::BatchPlace& b) {
  VT_ASSIGN_OR_RETURN(std::vector<RecordTime> times, read(vci, b));
  int64_t max = std::numeric_limits<int64_t>::min();
  for (const auto& t : times) max = std::max(max, t.timestamp_ms);
  return st.PutBatchMaxTime(stream_id, shard_id, b, max);
}

}  // namespace

core::Result<std::optional<OffsetAtTime>> OffsetForRecordTime(
    store::Store& st, const BatchTimesReader& read, const std::string& vci, uint32_t stream_id,
    uint32_t shard_id, uint64_t log_start, int64_t timestamp_ms, const core::Clock& clock,
    std::optional<core::TimePoint> deadline) {
  // A shard of many batches whose times are not known yet costs a bucket read each.
  auto expired = [&] { return Expired(clock, deadline); };
  const core::Error late = Late();
  uint64_t from = log_start;
  for (;;) {
    VT_ASSIGN_OR_RETURN(store::RecordTimeLookup found,
                        st.LookupRecordTime(stream_id, shard_id, from, timestamp_ms));
    // Batches before the one that answers must have their times known first: an earlier batch
    // may hold an earlier record that reaches the time.
    if (found.unknown) {
      if (expired()) return late;
      if (core::Error e = LearnBatchTime(st, read, vci, stream_id, shard_id, *found.unknown)) {
        return e;
      }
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

core::Result<std::optional<OffsetAtTime>> OffsetForLargestRecordTime(
    store::Store& st, const BatchTimesReader& read, const std::string& vci, uint32_t stream_id,
    uint32_t shard_id, uint64_t log_start, const core::Clock& clock,
    std::optional<core::TimePoint> deadline) {
  // Every batch's time must be known: any of them may hold the largest.
  for (;;) {
    VT_ASSIGN_OR_RETURN(
        store::RecordTimeLookup found,
        st.LookupRecordTime(stream_id, shard_id, log_start, std::numeric_limits<int64_t>::max()));
    if (!found.unknown) break;
    if (Expired(clock, deadline)) return Late();
    if (core::Error e = LearnBatchTime(st, read, vci, stream_id, shard_id, *found.unknown)) {
      return e;
    }
  }
  std::optional<OffsetAtTime> best;
  uint64_t from = log_start;
  for (;;) {
    VT_ASSIGN_OR_RETURN(std::optional<store::BatchMaxTime> top,
                        st.LargestRecordTime(stream_id, shard_id, from));
    if (!top || (best && top->max_timestamp_ms <= best->timestamp_ms)) return best;
    if (Expired(clock, deadline)) return Late();
    const store::BatchPlace& b = top->batch;
    VT_ASSIGN_OR_RETURN(std::vector<RecordTime> times, read(vci, b));
    for (const auto& t : times) {
      const uint64_t offset = b.first_offset + t.position;
      if (offset >= log_start && (!best || t.timestamp_ms > best->timestamp_ms)) {
        best = OffsetAtTime{static_cast<int64_t>(offset), t.timestamp_ms};
      }
    }
    if (best && best->timestamp_ms >= top->max_timestamp_ms) return best;
    // The batch's largest time lies before the log start, so this batch holds the log start and
    // every later batch lies wholly after it.
    from = b.first_offset + b.count;
  }
}

}  // namespace tavix::server
