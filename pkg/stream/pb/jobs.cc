/*
 * Validates jobs and their outputs and turns raw job fields into usable settings. The general
 * validators check identity and that the payload matching the job type is present; the kyrel
 * validators go one level deeper, into the nested job type. The remaining functions mostly replace
 * zero or out-of-range fields with defaults or limits, so handlers should read those values
 * through them and not from the message. Everything here is a function of its arguments, with no
 * shared state.
 */
#include "pkg/stream/pb/jobs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "pkg/core/sprintf.h"
#include "pkg/stream/pb/stream_error.h"
#include "pkg/stream/pb/wire.h"

namespace vt::stream::pb {

using agentpoolpb::JobInput;
using agentpoolpb::JobOutput;
using core::Error;
using core::Sprintf;

// Returns the first failure found. Only the presence of the payload is checked, not its content;
// for a kyrel job, ValidateKyrelJobInput does the rest.
Error ValidateJobInput(const JobInput& job) {
  if (job.job_id().empty()) return Error("job ID cannot be empty");
  if (job.virtual_cluster_id().empty()) return Error("virtual cluster ID cannot be empty");
  switch (job.job_type()) {
    case agentpoolpb::UNKNOWN_JOB_TYPE:
      return Error("job type cannot be unknown");
    case agentpoolpb::COMPACTION_JOB_TYPE:
      if (!job.has_compaction_job()) {
        return Error("compaction job cannot be empty if job type is compaction");
      }
      return {};
    case agentpoolpb::DEADSCANNER_JOB_TYPE:
      if (!job.has_deadscanner_job()) {
        return Error("deadscanner job cannot be empty if job type is deadscanner");
      }
      return {};
    case agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE:
      if (!job.has_publish_virtual_cluster_metrics_job()) {
        return Error("publishmetrics job cannot be empty if job type is publishmetrics");
      }
      return {};
    case agentpoolpb::KYREL_JOB_TYPE:
      if (!job.has_kyrel_job()) return Error("kyrel job cannot be empty if job type is kyrel");
      return {};
    // A type without a case is refused, so a new job type has to be added here and in
    // ValidateJobOutput.
    default:
      return Error(Sprintf("unhandled job type: %s", EnumText(job.job_type())));
  }
}

Error ValidateJobOutput(const JobOutput& out) {
  if (out.job_id().empty()) return Error("job ID cannot be empty");
  if (out.job_type() == agentpoolpb::UNKNOWN_JOB_TYPE) return Error("job type cannot be unknown");
  if (out.job_priority() == agentpoolpb::PRIORITY_UNKNOWN) {
    return Error("job priority cannot be unknown");
  }
  // An error takes the place of a result. As this precedes the switch, a failure can be reported
  // even for a job type the switch does not handle, but the ID, type and priority are still
  // required.
  if (out.has_error()) return {};
  switch (out.job_type()) {
    case agentpoolpb::COMPACTION_JOB_TYPE:
      if (!out.has_compaction_result()) {
        return Error("compaction result cannot be empty if job type is compaction");
      }
      return {};
    case agentpoolpb::DEADSCANNER_JOB_TYPE:
      if (!out.has_deadscanner_result()) {
        return Error("deadscanner result cannot be empty if job type is deadscanner");
      }
      return {};
    case agentpoolpb::PUBLISH_VIRTUAL_CLUSTER_METRICS_JOB_TYPE:
      if (!out.has_publish_virtual_cluster_metrics_result()) {
        return Error("publishmetrics result cannot be empty if job type is publishmetrics");
      }
      return {};
    case agentpoolpb::KYREL_JOB_TYPE:
      if (!out.has_kyrel_result())
        return Error("kyrel result cannot be empty if job type is kyrel");
      return {};
    default:
      return Error(Sprintf("unhandled job type: %s", EnumText(out.job_type())));
  }
}

// Copies the three fields that ValidateJobOutput demands of every output and sets no result,
// relying on the error being accepted in its place.
JobOutput FailedJobOutput(const JobInput& job, const Error& err) {
  JobOutput out;
  out.set_job_type(job.job_type());
  out.set_job_id(job.job_id());
  out.set_job_priority(job.job_priority());
  *out.mutable_error() = JobFailureError(err);
  return out;
}

core::Duration JobTimeout(const JobInput& job) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Zero means no timeout was given: compaction then gets 10 minutes, other jobs 30 seconds.
  if (job.timeout_ms() == 0) {
    return job.job_type() == agentpoolpb::COMPACTION_JOB_TYPE ? seconds(600) : seconds(30);
  }
  // A duration holds about 292 years of nanoseconds; larger values are clamped to it.
  constexpr uint64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The minimum is taken while the value is still unsigned, so the cast cannot turn negative. The
  // limit is 9,223,372,036,854 ms, which still fits in 64 signed bits when multiplied by
  // 1,000,000.
  return milliseconds(static_cast<int64_t>(std::min<uint64_t>(job.timeout_ms(), kMaxMs)));
}

// Anything outside 1 to 100 becomes the full 100, not the nearest bound: 0 gives 100, and so does
// 250.
uint64_t JobSlots(const JobInput& job) {
  uint64_t s = job.job_slots();
  return s >= 1 && s <= 100 ? s : 100;
}

// Zero selects the default for every field. A negative age, concurrency, burst or rate is an
// error, while a negative batch_size or scanned_limit falls back to its default through pick.
core::Result<DeadscannerSettings> DeadscannerSettingsOf(
    const agentpoolpb::DeadscannerJobInput& in) {
  auto pick = [](int64_t v, int64_t fallback) { return v > 0 ? v : fallback; };
  auto refuse = [](const char* field, auto v) {
    return Error(Sprintf("deadscanner job has an invalid %s: %v", field, v));
  };
  if (in.minimum_age_sec() < 0) return refuse("minimum_age_sec", in.minimum_age_sec());
  if (in.concurrency() < 0) return refuse("concurrency", in.concurrency());
  if (in.ratelimit_burst() < 0) return refuse("ratelimit_burst", in.ratelimit_burst());
  // NaN needs the explicit test: it compares false with everything, so it would pass the check for
  // negatives and quietly become the default of 16. Infinity would be taken as a real rate.
  if (!std::isfinite(in.ratelimit_rate()) || in.ratelimit_rate() < 0) {
    return refuse("ratelimit_rate", in.ratelimit_rate());
  }
  return DeadscannerSettings{
      .minimum_age_sec = pick(in.minimum_age_sec(), 7200),
      .batch_size = pick(in.batch_size(), 1000),
      .scanned_limit = pick(in.scanned_limit(), 100000),
      .concurrency = pick(in.concurrency(), 16),
      .ratelimit_rate = in.ratelimit_rate() > 0 ? in.ratelimit_rate() : 16.0,
      .ratelimit_burst = pick(in.ratelimit_burst(), 16),
  };
}

double MaxWriteThroughput(const agentpoolpb::CompactionJobInput& in) {
  double v = in.max_write_throughput_compressed_bytes();
  return v > 0 ? v : 80'000'000.0;
}

// Zero means unset and gives 128 MiB directly; floor applies to values that were set. With a floor
// of 4096, a request for 1000 becomes 4096.
uint32_t CompactionBufferSize(const agentpoolpb::CompactionJobInput& in, uint32_t floor) {
  constexpr uint32_t kDefault = 134'217'728, kMax = 2'147'483'647;
  uint32_t v = in.max_compaction_buffer_size();
  if (v == 0) return kDefault;
  // std::clamp requires the lower bound not to exceed the upper one, so floor is itself capped at
  // kMax first.
  return std::clamp(v, std::min(floor, kMax), kMax);
}

// An explicit list is returned as it stands, without comparing its length with the number of
// output lanes. Otherwise the result has one entry per output lane, all of one type, and is empty
// when there are no lanes.
std::vector<streampb::LaneType> OutputLaneTypes(const agentpoolpb::CompactionJobInput& in) {
  std::vector<streampb::LaneType> out;
  if (in.output_lane_types_size() > 0) {
    // Repeated enum fields are iterated as plain ints, hence the cast.
    for (int t : in.output_lane_types()) out.push_back(static_cast<streampb::LaneType>(t));
    return out;
  }
  streampb::LaneType fill = in.compaction_type() == agentpoolpb::COMPACTION_TYPE_COMPACTED
                                ? streampb::LANE_TYPE_COMPACTED
                                : streampb::LANE_TYPE_STANDARD;
  out.assign(static_cast<size_t>(in.output_lanes_size()), fill);
  return out;
}

// A message that is present but lacks a lane ID or stream IDs counts as no move.
bool HasCompactedTopicsMove(const agentpoolpb::CompactionJobInput& in) {
  return in.has_compacted_topics_move() &&
         in.compacted_topics_move().compacted_topics_output_lane_id() != 0 &&
         in.compacted_topics_move().compacted_topics_stream_ids_size() > 0;
}

// Repeats the outer type and payload checks, so it does not depend on ValidateJobInput having run
// first.
Error ValidateKyrelJobInput(const JobInput& job) {
  if (job.job_type() != agentpoolpb::KYREL_JOB_TYPE) {
    return Error(
        Sprintf("unexpected job input job type in kyrel handler %s", EnumText(job.job_type())));
  }
  if (!job.has_kyrel_job()) return Error("kyrel job not set");
  const agentpoolpb::KyrelJobInput& k = job.kyrel_job();
  switch (k.job_type()) {
    case agentpoolpb::TOPIC_METADATA_JOB:
      if (!k.has_topic_metadata_job_input()) return Error("topic metadata job is unset");
      return {};
    case agentpoolpb::TOPIC_DELETE_JOB:
      if (!k.has_topic_delete_job_input()) return Error("topic delete job is unset");
      return {};
    case agentpoolpb::FETCH_JOB:
      if (!k.has_fetch_job_input()) return Error("fetch job is unset");
      return {};
    default:
      return Error(Sprintf("unexpected kyrel job type %s", EnumText(k.job_type())));
  }
}

// Does not look at the error field: an output from FailedJobOutput has no kyrel result and is
// refused here, so failures have to be handled before this call.
Error ValidateKyrelJobOutput(const JobOutput& out) {
  if (out.job_type() != agentpoolpb::KYREL_JOB_TYPE) {
    return Error(
        Sprintf("unexpected job output job type in kyrel handler %s", EnumText(out.job_type())));
  }
  if (!out.has_kyrel_result()) return Error("kyrel result not set");
  const agentpoolpb::KyrelJobOutput& k = out.kyrel_result();
  switch (k.job_type()) {
    case agentpoolpb::TOPIC_METADATA_JOB:
      if (!k.has_topic_metadata_job_output()) return Error("topic metadata job output unset");
      return {};
    case agentpoolpb::TOPIC_DELETE_JOB:
      if (!k.has_topic_delete_job_output()) return Error("topic delete job output unset");
      return {};
    case agentpoolpb::FETCH_JOB:
      if (!k.has_fetch_job_output()) return Error("fetch job output unset");
      return {};
    default:
      return Error(Sprintf("unexpected kyrel result job type %s", EnumText(k.job_type())));
  }
}

// Puts each pattern in its own group and joins them as alternatives: "a.*" and "b" give
// "(a.*)|(b)". Patterns are neither escaped nor checked, and an empty list gives an empty string.
std::string CombinedTopicRegex(const agentpoolpb::KyrelTopicMetadataJobInput& in) {
  std::string out;
  for (int i = 0; i < in.topic_regexes_size(); i++) {
    if (i > 0) out += "|";
    out += "(" + in.topic_regexes(i) + ")";
  }
  return out;
}

// Counts the offsets from the committed one to max_offset inclusive, starting no lower than
// min_offset. With committed 5, min 8 and max 10 the lag is 10 - 8 + 1 = 3; with committed 11 it
// is 0. Without a commit the lag is reported as 0, not as the whole partition.
int64_t ConsumerGroupLag(const agentpoolpb::PartitionState& p) {
  if (p.not_committed() || p.partition_is_empty()) return 0;
  // Wrapping arithmetic: hostile offsets must not overflow a signed computation.
  uint64_t from = static_cast<uint64_t>(std::max(p.committed_offset(), p.min_offset()));
  return static_cast<int64_t>(static_cast<uint64_t>(p.max_offset()) - from + 1);
}

std::optional<double> EstimatedLagSeconds(const agentpoolpb::PartitionState& p) {
  // The largest uint64 value marks a lag that is not known. Without this test it would come out as
  // about 18 billion seconds. Other values are nanoseconds, so 1,500,000,000 gives 1.5.
  if (p.committed_offset_lag_unix_nanos() == std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<double>(p.committed_offset_lag_unix_nanos()) / 1e9;
}

}  // namespace vt::stream::pb
