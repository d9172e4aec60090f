#pragma once
// The Fetch request path: the driver that retries attempts until data or the deadline, and the
// attempt that resolves topics, gets pointers, and reads partitions ahead with bounded
// concurrency.
//
// Coroutines from end to end: waits between attempts are timer awaits, lookups are awaited, and
// partition reads are tasks on the executor (at most 16 ahead); only the object-store calls run
// on the network pool. An idle consumer holds no thread while its fetch waits.
//
// A fetch that finds no data polls again after a back-off (100 ms, doubling, at most 1 s), or
// at once when records of one of its partitions are committed on this agent, and answers empty
// once its MaxWaitMillis has passed. Concurrent fetches of the same partition position share
// one pointer lookup (shared_lookups.h).

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/cheap_metrics.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/kafka/agent/fetch/arrivals.h"
#include "pkg/kafka/agent/fetch/fetch_limiter.h"
#include "pkg/kafka/agent/fetch/limits.h"
#include "pkg/kafka/agent/fetch/partition_read.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/logging/logger.h"
#include "pkg/ratelimit/ratelimiter.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::kafka::agent::fetch {

// Where the records of partitions lie: one answer per submitted shard, in submission order. The
// control-plane client's GetRecords batcher does this.
class PointerSource {
 public:
  virtual ~PointerSource() = default;
  virtual core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> Submit(
      core::Context ctx, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) = 0;
  // The same lookup sent at once, not gathered with others until a batching tick: for a fetch
  // whose reads were made ahead, so that a consumer working through a backlog waits for no tick.
  virtual core::Task<core::Result<std::vector<streampb::GetRecordsResponse>>> SubmitNow(
      core::Context ctx, std::vector<streampb::GetRecordsBatchRequest::Stream> streams) {
    return Submit(std::move(ctx), std::move(streams));
  }
};

// Topic names and stream IDs; the stream metadata caches do this. An unknown topic or ID is a
// successful nullopt, a failure to look it up an error.
class TopicResolver {
 public:
  virtual ~TopicResolver() = default;
  virtual core::Task<core::Error> Preload(core::Context ctx, std::vector<std::string> names,
                                          std::vector<uint32_t> ids) = 0;
  virtual core::Task<core::Result<std::optional<uint32_t>>> StreamID(core::Context ctx,
                                                                     std::string topic) = 0;
  virtual core::Task<core::Result<std::optional<std::string>>> TopicName(core::Context ctx,
                                                                         uint32_t stream_id) = 0;
};

struct AclRequestContext {
  std::string SASLCredentialsUsername;
  std::string MTLSUsername;
  std::string KafkaPrincipal;
  std::string ClientAddress;
  std::string VirtualClusterID;
};

// READ on a topic (resource TOPIC, pattern LITERAL); the ACL authorizer does this. An error that
// carries a KafkaError is answered with it.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual core::Task<core::Result<bool>> AuthorizeTopicRead(core::Context ctx,
                                                            AclRequestContext acl,
                                                            std::string topic) = 0;
};

// A decoded Fetch request with the identity of its connection.
struct FetchClientRequest {
  kafkaproto::FetchRequest* Request = nullptr;  // rewritten in place (caps, topic names)
  int16_t Version = 0;
  std::string ClientID;
  std::string ConnectionRemoteAddress;
  std::string SASLCredentialsUsername;
  std::string MTLSUsername;
  std::string AclPrincipal;
  std::optional<std::string> VirtualClusterID;
  std::string ClientLibrary;  // the client-library feature of the client ID
};

// The response and the buffers its record fields point into. Budget holds the attempt's charge
// on the agent's fetch memory budget: it is given back when the last copy of it is dropped,
// which the agent does once the encoded answer has been written to the client.
struct FetchAnswer {
  std::unique_ptr<kafkaproto::FetchResponse> Response;
  std::vector<std::shared_ptr<const BatchBytes>> Buffers;
  std::shared_ptr<void> Budget;
};

// A partition of one of a request's topics. The name is shared by every partition of its topic,
// so that a request naming a long topic with many partitions holds the name once.
struct TopicPartition {
  std::shared_ptr<const std::string> topic;
  int32_t partition = 0;
  std::strong_ordering operator<=>(const TopicPartition& o) const {
    if (auto c = *topic <=> *o.topic; c != 0) return c;
    return partition <=> o.partition;
  }
  bool operator==(const TopicPartition& o) const {
    return partition == o.partition && *topic == *o.topic;
  }
};

struct FetchSummary {
  std::string stream;
  int32_t shard = 0;
  int64_t offset = 0;
  int32_t records = 0;
};

struct BytesReadStatistics {
  std::string topic;
  int64_t readUncompressedBytes = 0;
  int64_t readCompressedBytes = 0;
};

struct FetchStatistics {
  std::vector<FetchSummary> operationSummary;
  int64_t readUncompressedBytes = 0;
  int64_t readCompressedBytes = 0;
  int64_t remainingBytes = 0;
  int64_t numValidPartitions = 0;
  int64_t numPointers = 0;
  int64_t prefetchConcurrency = 0;
  int64_t partitionQuantileBytes = 0;
  int64_t numQueriableTopicPartitions = 0;
  std::map<TopicPartition, types::KafkaError> partitionsWithError;
  // The request's partition entries answered with an error. A partition the request lists more
  // than once has one key in partitionsWithError but counts here for every failed entry.
  int64_t numEntriesWithError = 0;
  // Per requested topic, in request order; kept only with high-cardinality metrics.
  std::vector<BytesReadStatistics> bytesReadPerTopic;
};

struct FetchHandlerConfig {
  int32_t NodeID = 0;
  FetchLimits Limits;
  uint8_t DefaultFetchCodec = 3;  // lz4
  bool EnableTenantSafetyGuardsAtFetch = false;
  // Byte metrics per topic instead of per request.
  bool EnableHighCardinalityMetrics = false;
  int64_t MaxInflightFetchUncompressedBytes = 0;  // 0 or less: not limited
  std::string StreamClientVirtualClusterID;       // the cluster in object keys and ACL checks
  size_t FooterCacheEntries = 1024;
};

struct FetchHandlerDeps {
  std::shared_ptr<PointerSource> pointers;
  std::shared_ptr<TopicResolver> topics;
  std::shared_ptr<Authorizer> authorizer;
  std::shared_ptr<filecache::FileCache> files;
  std::shared_ptr<filecache::FooterCache> footers;  // made over files when absent
  core::Clock* clock = nullptr;                     // SystemClock when absent
  // Waits d or until ctx ends (its error then); a timer await on the clock when absent.
  std::function<core::Task<core::Error>(core::Context, core::Duration)> sleep;
  // The jitter of the retry back-off, 0 to 24.
  std::function<int()> jitter;
  // Where the fetch metrics go; none recorded when absent.
  std::shared_ptr<const instrumentation::MetricsScope> metrics;
  // The log-line metrics of the byte counters; none recorded when absent.
  instrumentation::CheapMetricsScopePtr cheap;
  // Where the fetch's own lines go; the default logger when it has none.
  logging::Logger logger;
  // Announcements of records committed on this agent, which wake waiting fetches; made when
  // absent (fetches then wake only at their polls).
  std::shared_ptr<RecordArrivals> arrivals;
};

struct FetchOutcome {
  std::optional<FetchAnswer> answer;
  std::optional<types::KafkaError> err;
  FetchStatistics stats;
  // The partitions whose pointers were looked up, with the generation the answers were current
  // for: a waiting fetch wakes when one of them moves on.
  std::vector<SeenPartition> seen;
};

class SharedPointerLookups;
class NextReads;
struct NextReadKey;

class FetchHandler {
 public:
  FetchHandler(FetchHandlerConfig cfg, FetchHandlerDeps deps);

  // Either an answer or a KafkaError for the whole request. The request's FetchRequest is
  // rewritten in place (caps, topic names) and must outlive the call.
  core::Task<FetchOutcome> HandleFetch(core::Context ctx, FetchClientRequest req);
  // One attempt (exposed for tests).
  core::Task<FetchOutcome> FetchAttempt(core::Context ctx, FetchClientRequest req);

  FetchLimiter& Limiter() { return *limiter_; }

 private:
  struct Attempt;
  core::Task<FetchOutcome> FetchUntilDataOrTimeout(core::Context ctx, int64_t num_partitions,
                                                   FetchClientRequest req);
  core::Task<FetchOutcome> FetchAttemptOnce(core::Context ctx, FetchClientRequest req);
  // The metrics and log lines of a finished fetch, on every way out of the loop.
  void EmitFetchInstrumentation(const core::Context& ctx, const FetchClientRequest& req,
                                const FetchOutcome& kept, core::TimePoint start) const;
  // At most one sample of a served fetch's statistics every 10 s.
  void MaybeEmitFetchStatsLog(const core::Context& ctx, core::TimePoint attempt_start,
                              const FetchStatistics& stats, const FetchClientRequest& req) const;
  void EmitPartial(std::string_view source, int32_t max_bytes, const AggregateFetchState& agg);
  core::Task<std::optional<types::KafkaError>> ResolveAndAuthorize(core::Context ctx,
                                                                   FetchClientRequest req,
                                                                   AclRequestContext acl,
                                                                   std::shared_ptr<Attempt> a);
  core::Task<std::optional<types::KafkaError>> FetchPointers(core::Context ctx,
                                                             std::shared_ptr<Attempt> a);
  void Plan(const std::shared_ptr<Attempt>& a);
  // The read-ahead key of each partition the lookup asks for, in the order of its answers.
  std::vector<NextReadKey> PartitionKeys(const Attempt& a) const;
  core::Task<std::optional<types::KafkaError>> Gather(core::Context ctx,
                                                      std::shared_ptr<Attempt> a);

  FetchHandlerConfig cfg_;
  FetchHandlerDeps deps_;
  std::shared_ptr<FetchLimiter> limiter_;
  std::shared_ptr<const PartitionReadDeps> read_deps_;
  std::shared_ptr<SharedPointerLookups> lookups_;
  std::shared_ptr<NextReads> next_reads_;
  std::shared_ptr<ratelimit::Ratelimiter> stats_log_throttler_;
};

}  // namespace vt::kafka::agent::fetch
