#pragma once

// Rules that background-job messages of the agent pool carry: checking a job before it runs and
// its result before it is acknowledged, and the defaults that zero values in a job input select.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/stream/pb/agentpool.pb.h"

namespace vt::stream::pb {

// Refuses a job with the first rule it breaks ("job ID cannot be empty", ..., "unhandled job
// type: %v"); a refused job counts as failed.
core::Error ValidateJobInput(const agentpoolpb::JobInput& job);
// Checks a handler's result after job_id, job_type and job_priority were copied into it.
core::Error ValidateJobOutput(const agentpoolpb::JobOutput& out);
// The acknowledgement of a failed or refused job: identity copied from the input and error set
// to INTERNAL_ERROR with "error running job: " and the failure's text; no result.
agentpoolpb::JobOutput FailedJobOutput(const agentpoolpb::JobInput& job, const core::Error& err);

// timeout_ms, or the job type's default when 0: 600 s for compaction, 30 s otherwise.
core::Duration JobTimeout(const agentpoolpb::JobInput& job);
// job_slots when it lies in 1..100, else 100.
uint64_t JobSlots(const agentpoolpb::JobInput& job);

struct DeadscannerSettings {
  int64_t minimum_age_sec;
  int64_t batch_size;
  int64_t scanned_limit;
  int64_t concurrency;
  double ratelimit_rate;
  int64_t ratelimit_burst;
};
// The scanner's settings with zero values replaced by their defaults (7200 s, 1000, 100000, 16,
// 16/s, 16). A negative batch size or scanned limit also takes the default. A negative or
// non-finite minimum age, concurrency, rate or burst refuses the job, naming the field: a
// negative minimum age would let the scanner delete files that were uploaded but not yet
// committed, and the rate limiter cannot be built from the others.
core::Result<DeadscannerSettings> DeadscannerSettingsOf(const agentpoolpb::DeadscannerJobInput& in);

// Compaction input defaults: the write rate (80,000,000 compressed bytes/s when 0 or negative),
// the merge buffer of compacted-topics jobs (128 MiB when 0, raised to 32 MiB, lowered to
// 2,147,483,647), and the lane type of every output lane (filled from the compaction type when
// the list is empty).
double MaxWriteThroughput(const agentpoolpb::CompactionJobInput& in);
// `floor` replaces the 32 MiB lower bound (tests make small key budgets with it).
uint32_t CompactionBufferSize(const agentpoolpb::CompactionJobInput& in,
                              uint32_t floor = 33'554'432);
std::vector<streampb::LaneType> OutputLaneTypes(const agentpoolpb::CompactionJobInput& in);
// Whether the job has the extra output slot for compacted topics: the move is present, its lane
// ID is not 0 and it names at least one stream.
bool HasCompactedTopicsMove(const agentpoolpb::CompactionJobInput& in);

// Checks of the kyrel handler on its input and on its output ("kyrel job not set", ...).
core::Error ValidateKyrelJobInput(const agentpoolpb::JobInput& job);
// The output's own kyrel job type names the output that must be set.
core::Error ValidateKyrelJobOutput(const agentpoolpb::JobOutput& out);
// The regular expressions of a topic-metadata job joined into one: each in parentheses, joined
// by "|"; empty when there are none.
std::string CombinedTopicRegex(const agentpoolpb::KyrelTopicMetadataJobInput& in);

// The lag of a group on a partition: 0 when nothing is committed or the partition is empty,
// else max_offset - max(committed_offset, min_offset) + 1.
int64_t ConsumerGroupLag(const agentpoolpb::PartitionState& p);
// committed_offset_lag_unix_nanos in seconds, or nullopt when it is unknown (all bits set).
std::optional<double> EstimatedLagSeconds(const agentpoolpb::PartitionState& p);

}  // namespace vt::stream::pb
