#pragma once

// The agent's Produce path: checks a decoded Produce request, decodes and checks its record
// batches, hands every record to the produce batcher in one submission and builds the Kafka
// response from the offsets and per-batch outcomes of the commit. ProduceWithOffset is the entry
// of the replication job, which writes records at given offsets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kafkaproto/generated/produce_request.h"
#include "pkg/acls/authorizer.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/produce/batch.h"
#include "pkg/kafka/agent/produce/decode_budget.h"
#include "pkg/kafka/agent/produce/interfaces.h"
#include "pkg/kafka/agent/produce/resources.h"
#include "pkg/kafka/protocol/request.h"
#include "pkg/kafka/protocol/response.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/ratelimit/ratelimiter.h"

namespace vt::kafka::agent::produce {

struct ProduceConfig {
  bool DisableProduceCRCCheck = false;
  bool EnableTenantSafetyGuardsAtProduce = false;
  bool EnableHighCardinalityMetrics = false;
  // Bound of what one request's records take once decompressed and decoded: the decompressed
  // bytes of all its batches, kDecodedRecordOverhead for each record and kDecodedHeaderOverhead
  // for each header. A request beyond it is refused with INVALID_RECORD before its records are
  // built.
  size_t MaxDecodedRequestBytes = size_t{256} << 20;
  // Bound of what every request in flight holds together, by the same measure (the agent sets
  // it per usable CPU); 0 means none. A request that cannot get its share as it decodes is
  // refused with THROTTLING_QUOTA_EXCEEDED, which is answered even with acks 0.
  size_t MaxInflightDecodedBytes = size_t{128} << 20;
  // A partition's batch of at least this many bytes, or one that decompresses to more, is
  // checked, decompressed and decoded on the blocking pool rather than on the event loop.
  size_t InlineDecodeBytes = size_t{256} << 10;
};

// The memory one produced record takes beside its bytes while the request is decoded.
inline constexpr size_t kDecodedRecordOverhead =
    sizeof(stream::segment::Record) + sizeof(kafkaproto::RecordView);
// And one header: two bytes on the wire can make one.
inline constexpr size_t kDecodedHeaderOverhead =
    sizeof(stream::segment::RecordHeader) + sizeof(kafkaproto::RecordHeader);

// A response (possibly no-op: never written) or a Kafka error (possibly no-op: the connection
// is closed without an answer), never both.
struct ProduceResult {
  protocol::ResponsePtr Response;
  std::optional<types::KafkaError> Error;
};

using ProduceRequest = protocol::KafkaClientRequest<kafkaproto::ProduceRequest>;

// A record of the Kafka client as the replication job hands it over.
struct ClientRecord {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
  std::vector<stream::segment::RecordHeader> Headers;
  core::WallTime Timestamp{};
  uint8_t Attrs = 0;  // bit 3 log-append time, bit 7 no timestamp
};

struct RecordWithOffset {
  ClientRecord Zir;
  int64_t ExpectedRecordOffset = 0;
};
struct ProduceWithOffsetTopicPartitionRequest {
  int32_t Partition = 0;
  int64_t FetchOffset = 0;
  std::vector<RecordWithOffset> Records;
};
struct ProduceWithOffsetTopicRequest {
  std::string Topic;
  std::vector<ProduceWithOffsetTopicPartitionRequest> Partitions;
};
struct ProduceWithOffsetRequest {
  std::vector<ProduceWithOffsetTopicRequest> Topics;
};

struct ProduceWithOffsetTopicPartitionRespone {
  int32_t Partition = 0;
  int32_t Outcome = 0;  // streampb::BatchOutcome
  uint64_t Offset = 0;
};
struct ProduceWithOffsetTopicResponse {
  std::string Topic;
  std::vector<ProduceWithOffsetTopicPartitionRespone> Partitions;
};
struct ProduceWithOffsetResponse {
  std::vector<ProduceWithOffsetTopicResponse> Topics;
};

class ProduceHandler {
 public:
  struct Deps {
    std::shared_ptr<ProduceBatcher> Batcher;
    std::shared_ptr<TopicResolver> Topics;
    std::shared_ptr<acls::AclAuthorizer> Authorizer;
    // Absent: validation on a topic that asks for it fails with a schema error.
    std::shared_ptr<SchemaValidator> Schemas;
    // The virtual cluster of the agent's stream client.
    ids::VirtualClusterID VirtualClusterID;
    core::Clock* Clock = nullptr;  // the system clock when absent
    // Where large batches are decoded; the default executor's blocking pool when absent.
    boost::asio::thread_pool* DecodePool = nullptr;
  };

  ProduceHandler(Deps deps, ProduceConfig config);

  // The whole request under the clamped deadline; the derived context ends with the call.
  core::Task<ProduceResult> HandleProduce(core::Context ctx, instrumentation::Scope scope,
                                          std::optional<SequencingPromise> sequenced,
                                          ProduceRequest req);

  // Writes records at the offsets they had in the source cluster; the caller's deadline holds.
  core::Task<core::Result<ProduceWithOffsetResponse>> ProduceWithOffset(
      core::Context ctx, instrumentation::Scope scope, ProduceWithOffsetRequest req);

  const ProduceConfig& Config() const { return config_; }
  // Null when MaxInflightDecodedBytes is 0.
  const DecodeBudget* Budget() const { return budget_.get(); }
  // What the idle decompression buffers hold, by capacity.
  size_t IdleDecompressBytes() const { return buffers_->IdleWeight(); }

 private:
  struct Call;
  struct TopicSettings;
  struct BatchWork;
  core::Task<ProduceResult> Produce(core::Context ctx, instrumentation::Scope scope,
                                    std::optional<SequencingPromise> sequenced,
                                    const ProduceRequest& req, bool noop);
  // The steps of one request, in order: validate, authorize, decode, submit, map outcomes.
  core::Task<ProduceResult> ProduceIn(core::Context ctx, instrumentation::Scope scope,
                                      std::optional<SequencingPromise> sequenced,
                                      const ProduceRequest& req, ProduceResources& res, bool noop);
  std::optional<types::KafkaError> ValidateRequest(const instrumentation::Scope& scope,
                                                   const core::Context& ctx, Call* c);
  core::Task<std::optional<types::KafkaError>> AuthorizeTopics(core::Context ctx,
                                                               instrumentation::Scope scope,
                                                               Call* c);
  core::Task<std::optional<types::KafkaError>> DecodeTopics(core::Context ctx,
                                                            instrumentation::Scope scope, Call* c);
  core::Task<std::optional<types::KafkaError>> DescribeTopic(
      core::Context ctx, const kafkaproto::ProduceRequest::TopicProduceData* topic, Call* c,
      TopicSettings* ts);
  core::Task<std::optional<types::KafkaError>> DecodePartition(
      core::Context ctx, instrumentation::Scope scope, const TopicSettings* ts,
      const kafkaproto::ProduceRequest::PartitionProduceData* part, Call* c);
  // The CPU work of one partition's batch, run on the event loop or on the decode pool: the CRC,
  // the batch rules, decompression (charged to the budget) and the records' decoding.
  std::optional<types::KafkaError> CheckAndDecode(BatchWork* w, Call* c);
  std::optional<types::KafkaError> Decompress(BatchWork* w, Call* c);
  // The segment records of one decoded batch, appended to the submission, and its bookkeeping.
  std::optional<types::KafkaError> BuildRecords(const BatchWork& w, Call* c);
  // Runs fn inline, or on the decode pool when `on_pool`.
  template <class F>
  core::Task<std::optional<types::KafkaError>> RunDecodeStep(bool on_pool, F fn);
  boost::asio::thread_pool& DecodePool();
  // The throttled log line and the counter of a request refused for back-pressure: the
  // batcher's limits, or "decoded_bytes" for the decode budget.
  void CountBackpressure(const core::Context& ctx, const instrumentation::Scope& scope,
                         const std::string& source);
  core::Task<std::optional<types::KafkaError>> SubmitRecords(
      core::Context ctx, instrumentation::Scope scope, std::optional<SequencingPromise> sequenced,
      Call* c);
  std::optional<types::KafkaError> MapOutcomes(const core::Context& ctx,
                                               const instrumentation::Scope& scope, Call* c);
  core::Task<core::Result<ProduceWithOffsetResponse>> ProduceWithOffsetIn(
      core::Context ctx, instrumentation::Scope scope, const ProduceWithOffsetRequest& req,
      ProduceResources& res);
  // All valid, or invalid, or a failure of the lookup or the validator.
  core::Task<core::Result<bool>> ValidateRecordsSchemaRegistry(
      core::Context ctx, instrumentation::Scope scope, std::string topic, bool key_validation,
      std::string key_strategy, bool value_validation, std::string value_strategy,
      const std::vector<kafkaproto::RecordView>* records);
  core::Task<core::Result<bool>> ValidateDataSchemaRegistry(core::Context ctx,
                                                            instrumentation::Scope scope,
                                                            std::string topic, bool is_key,
                                                            std::string strategy,
                                                            std::string_view bytes);
  void DropDeletedStream(const core::Context& ctx, const instrumentation::Scope& scope,
                         const ProduceResources& res, const std::string& topic);

  Deps d_;
  ProduceConfig config_;
  core::Clock& clock_;
  std::shared_ptr<ProduceResourcesPool> resources_;
  std::shared_ptr<DecompressBufferPool> buffers_;
  std::shared_ptr<ratelimit::Ratelimiter> backpressure_log_throttler_;
  std::unique_ptr<DecodeBudget> budget_;
};

// The scope's metrics, or a client that records nothing when the scope has none.
const instrumentation::MetricsScope& MetricsOf(const instrumentation::Scope& scope);

// The request with its body typed as a Produce request; nothing for any other body.
std::optional<ProduceRequest> AsProduceRequest(
    const protocol::KafkaClientRequest<kafkaproto::Request>& req);

// The first partition index of `parts` (read through `index_of`) that a topic of `shards`
// partitions lacks; -1 asks the agent to choose one and is never missing here.
template <class Parts, class IndexOf>
std::optional<int32_t> FirstMissingPartition(const Parts& parts, IndexOf index_of, int shards) {
  for (const auto& p : parts) {
    const int32_t index = index_of(p);
    if (index != -1 && (index < 0 || index >= shards)) return index;
  }
  return std::nullopt;
}

// Null keys on compacted topics are refused: INVALID_REQUEST "Compacted topic cannot accept
// message without key in topic partition %s-%d".
std::optional<types::KafkaError> ValidateKey(bool key_is_null, const std::string& cleanup_policy,
                                             std::string_view topic, int32_t partition);

}  // namespace vt::kafka::agent::produce
