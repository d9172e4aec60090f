#pragma once

// The pieces of the fetch job that need no source: its client settings, the start offsets of
// its input, the offset-preserving produce request built from one poll, and the job output built
// from the produce answer.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/kyrel/handler.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"

namespace vt::kyrel {

// Brokers may hold a Fetch this long to gather kFetchMinBytes.
inline constexpr core::Duration kFetchMaxWait = std::chrono::seconds(5);
inline constexpr int32_t kFetchMinBytes = 10 << 20;
inline constexpr int32_t kFetchMaxBytes = 20 << 20;
// Split between the job's partitions; the client lowers a share above kFetchMaxBytes.
inline constexpr int64_t kFetchPartitionBytesBudget = 40 << 20;
inline constexpr int64_t kMaxConcurrentFetches = 3;
// The largest answer the job's client reads from a source broker: the records a Fetch asks for
// and room for the answer's framing (partition headers, aborted transactions). A source broker is
// an outside peer; an answer above this is refused, not held.
inline constexpr int32_t kFetchReadBytes = kFetchMaxBytes + (1 << 20);
// What one job's client may hold of fetched data at once: a response of at most kFetchReadBytes
// per Fetch in flight, and a broker has one in flight at a time, so a job never has more in
// flight than it has partitions.
int64_t FetchJobReserveBytes(int partitions);

int32_t FetchMaxPartitionBytesFor(int partitions);

struct StartOffsets {
  // A topic listed twice keeps its later entry's partitions.
  std::map<std::string, std::map<int32_t, int64_t>> offsets;
  // Every partition entry of the input, duplicates included.
  int count = 0;
};
StartOffsets StartOffsetsOf(const agentpoolpb::KyrelFetchJobInput& in);

// The client options of a fetch job over the given number of partitions, in the order set.
std::vector<zolvane::zir::Opt> FetchClientOptions(const agentpoolpb::KyrelFetchJobInput& in,
                                                  int partitions);

// Partitions with an error are logged and skipped; records before a partition's start offset
// (the front of a batch that holds it) are dropped; partitions and topics without records are
// left out. A fetched partition missing from the start offsets is an invariant violation.
core::Result<kafka::agent::produce::ProduceWithOffsetRequest> ProduceRequestOf(
    const logging::Logger& log, const core::Context& ctx, const zolvane::zir::Fetches& fetches,
    const StartOffsets& starts);

// Per answered partition: its offset and success for OUTCOME_SUCCESS, else offset 0.
agentpoolpb::KyrelFetchJobOutput FetchOutputOf(
    const kafka::agent::produce::ProduceWithOffsetResponse& resp);

}  // namespace vt::kyrel
