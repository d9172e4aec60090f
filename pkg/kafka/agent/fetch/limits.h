#pragma once
// The rules of the Fetch path that read no records: byte limits, deadlines and back-off, topic
// identities, size estimates, and the answers of partitions that return no records.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::kafka::agent::fetch {

inline constexpr int32_t kDefaultMaxFetchBytes = 256'000'000;

struct FetchLimits {
  int32_t MaxFetchRequestBytesUncompressedOverride = 0;    // 0 or less: 256,000,000
  int32_t MaxFetchPartitionBytesUncompressedOverride = 0;  // 0 or less: 256,000,000
};

struct CappedBytes {
  int32_t maxBytes = 0;
  int32_t minBytes = 0;
};
core::Result<CappedBytes> FetchValidateCalculateMaxBytes(int32_t max_bytes, int32_t min_bytes,
                                                         int32_t cap);

// Checks and caps MaxBytes, MinBytes and every PartitionMaxBytes in place; INVALID_FETCH_SIZE
// on a bad limit.
std::optional<types::KafkaError> FetchValidateEnforceRequest(kafkaproto::FetchRequest* req,
                                                             const FetchLimits& limits);

// The deadline of a fetch's reads: MaxWaitMillis clamped to [5 s, 30 s].
core::Duration FetchDeadline(int32_t max_wait_millis);

// How long a fetch without data waits before it answers empty: MaxWaitMillis, at least 0, and
// never closer than 2 s to the read deadline, so that an attempt started at the end of the wait
// still has time to read.
core::Duration FetchMaxWait(int32_t max_wait_millis);

// The wait before attempt number `attempt` (2 and on): (100 + jitter) × 2^(attempt−1) × 0.5 ms,
// at most 1 s; jitter is 0 to 24.
core::Duration FetchRetryBackoff(int attempt, int jitter);

// A request topic's name, or its numeric ID from the text in TopicId before the first zero.
struct ParsedTopic {
  std::string name;
  int32_t id = 0;
};
// A failure is answered with INVALID_TOPIC_EXCEPTION carrying the error's text.
core::Result<ParsedTopic> ParseTopic(const kafkaproto::FetchRequest::FetchTopic& t);

// The estimated bytes of one partition's answer, capped at PartitionMaxBytes.
int64_t EstimatePartitionBytes(const streampb::GetRecordsResponse& resp, int64_t fetch_offset,
                               int32_t partition_max_bytes);

// How many partition reads run ahead: (maxBytes / 4) / median estimate, in [1, max_concurrency];
// an empty list gives 1. The median is returned too.
std::pair<int64_t, int64_t> DeterminePrefetchConcurrency(std::vector<int64_t> estimates,
                                                         int32_t max_bytes,
                                                         int64_t max_concurrency);

// The blank partition answer: every offset -1, no records.
kafkaproto::FetchResponse::PartitionData BlankPartitionResponse(int32_t partition);

struct Watermarks {
  int64_t high = 0;
  int64_t logStart = 0;
};
Watermarks WatermarksOf(const streampb::ShardOffsetInfo& info);

// The partition errors whose answer names the current leader.
inline constexpr int16_t kNotLeaderOrFollower = 6;
inline constexpr int16_t kFencedLeaderEpoch = 74;
// This agent leads every partition it serves, always in this epoch.
inline constexpr int32_t kAgentLeaderEpoch = 0;

// The answer of a partition that returns no records: its offsets, OFFSET_OUT_OF_RANGE when the
// fetch offset lies beyond the high watermark, or KAFKA_STORAGE_ERROR without offset information.
// `node_id` is this agent's Kafka node ID.
kafkaproto::FetchResponse::PartitionData BuildEmptyFetchPartitionResponse(
    const kafkaproto::FetchRequest::FetchPartition& p, const streampb::ShardOffsetInfo* info,
    int32_t node_id);

// The blank answer with the error's code. NOT_LEADER_OR_FOLLOWER and FENCED_LEADER_EPOCH name
// this agent (`node_id`) as the current leader; every other answer leaves the field unset.
kafkaproto::FetchResponse::PartitionData BuildPartitionResponseWithPartialError(
    const kafkaproto::FetchRequest::FetchPartition& p, const types::KafkaError& err,
    int32_t node_id);

}  // namespace vt::kafka::agent::fetch
