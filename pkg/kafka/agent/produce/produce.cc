#include "pkg/kafka/agent/produce/produce.h"

#include <limits>
#include <random>
#include <set>

#include "kafkaproto/generated/produce_response.h"
#include "pkg/chaos/chaos_async.h"
#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/kafka/utils/node_id.h"
#include "pkg/kafka/utils/requests.h"
#include "pkg/stream/pb/config_values.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xerrors/vyre_error.h"

namespace vt::kafka::agent::produce {

using core::Sprintf;
using types::KafkaError;

namespace {

constexpr int32_t kResourceNotFound = 5;  // streampb::Error::RESOURCE_NOT_FOUND_ERROR

ProduceResult Fail(KafkaError e) { return ProduceResult{nullptr, std::move(e)}; }

bool IsTopicNotFound(const core::Error& err) {
  const auto* v = core::As<xerrors::VyreError>(err);
  return v != nullptr && v->Err != nullptr && v->Err->Code() == kResourceNotFound;
}

std::string BackpressureSourceName(int source) {
  switch (source) {
    case 1:
      return "bytes";
    case 2:
      return "records";
    case 3:
      return "client_batches";
    case 4:
      return "files";
    default:
      return "unknown";
  }
}

std::string OutcomeName(int32_t outcome) {
  if (streampb::BatchOutcome_IsValid(outcome)) {
    return streampb::BatchOutcome_Name(static_cast<streampb::BatchOutcome>(outcome));
  }
  return std::to_string(outcome);
}

// Records whose millisecond timestamps would overflow the nanosecond clock are refused.
bool MillisToWallTime(int64_t ms, core::WallTime* out) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return false;
  *out = core::WallTime(std::chrono::milliseconds(ms));
  return true;
}

int64_t WallMillis(core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
      .count();
}

std::string RequestContextText(const acls::AuthorizableRequestContext& rc) {
  return Sprintf(
      "{SASLCredentialsUsername:%s MTLSUsername:%s KafkaPrincipal:%s ClientAddress:%s "
      "VirtualClusterID:%s}",
      rc.SASLCredentialsUsername, rc.MTLSUsername, rc.KafkaPrincipal, rc.ClientAddress,
      rc.VirtualClusterID.String());
}

// The first partition of the request's topic that its description does not list (-1 asks the
// agent to choose one and is always valid).
std::optional<int32_t> MissingPartition(const kafkaproto::ProduceRequest::TopicProduceData& topic,
                                        const streampb::DescribeStreamResponse& desc) {
  for (const auto& p : topic.PartitionData) {
    if (p.Index != -1 && (p.Index < 0 || p.Index >= desc.shards_size())) return p.Index;
  }
  return std::nullopt;
}

uint32_t RandomU32() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

struct CancelOnExit {
  explicit CancelOnExit(core::CancelFunc f) : fn(std::move(f)) {}
  ~CancelOnExit() { fn(); }
  core::CancelFunc fn;
};

// Gives pooled objects back on every way out of a call.
template <class Pool, class T>
struct PoolReturn {
  explicit PoolReturn(Pool* p) : pool(p) {}
  Pool* pool;
  std::vector<std::unique_ptr<T>> items;
  ~PoolReturn() {
    for (auto& x : items) pool->Put(std::move(x));
  }
};

}  // namespace

const instrumentation::MetricsScope& MetricsOf(const instrumentation::Scope& scope) {
  static const instrumentation::NoopMetrics noop;
  return scope.Metrics() ? *scope.Metrics() : noop;
}

std::optional<ProduceRequest> AsProduceRequest(
    const protocol::KafkaClientRequest<kafkaproto::Request>& req) {
  auto typed = std::dynamic_pointer_cast<kafkaproto::ProduceRequest>(req.Request);
  if (!typed) return std::nullopt;
  ProduceRequest out;
  out.Request = std::move(typed);
  out.Timestamp = req.Timestamp;
  out.CorrelationID = req.CorrelationID;
  out.ClientID = req.ClientID;
  out.Sequence = req.Sequence;
  out.ClientFeatures = req.ClientFeatures;
  out.ConnectionRemoteAddress = req.ConnectionRemoteAddress;
  out.SASLCredentialsUsername = req.SASLCredentialsUsername;
  out.MTLSUsername = req.MTLSUsername;
  out.AclPrincipal = req.AclPrincipal;
  out.VirtualClusterID = req.VirtualClusterID;
  return out;
}

std::optional<KafkaError> ValidateKey(bool key_is_null, const std::string& cleanup_policy,
                                      const std::string& topic, int32_t partition) {
  if (key_is_null && cleanup_policy.find("compact") != std::string::npos) {
    return types::ErrInvalidRequest.WithSubError(
        Sprintf("Compacted topic cannot accept message without key in topic partition %s-%d", topic,
                partition));
  }
  return std::nullopt;
}

ProduceHandler::ProduceHandler(Deps deps, ProduceConfig config)
    : d_(std::move(deps)),
      config_(config),
      clock_(d_.Clock ? *d_.Clock : core::SystemClock()),
      resources_(NewProduceResourcesPool()),
      buffers_(std::make_shared<DecompressBufferPool>(
          [] { return std::make_unique<DecompressBuffer>(); }, 0.1)),
      backpressure_log_throttler_(ratelimit::NewLocalRateLimiter(1, 1, clock_)) {}

core::Task<ProduceResult> ProduceHandler::HandleProduce(core::Context ctx,
                                                        instrumentation::Scope scope,
                                                        std::optional<SequencingPromise> sequenced,
                                                        ProduceRequest req) {
  auto bp = d_.Batcher->ShouldBackpressure();
  if (bp.first) {
    std::string source = BackpressureSourceName(bp.second);
    if (backpressure_log_throttler_->TryAcquire(ctx)) {
      scope.Logger().Error(ctx, "[throttled] backpressure", "kafka_method", "produce",
                           "backpressure_source", source);
    }
    std::vector<logging::Attr> tags;
    tags.push_back(logging::StringAttr("kafka_method", "produce"));
    tags.push_back(logging::StringAttr("backpressure_source", source));
    MetricsOf(scope).IncCounter("agent_produce_backpressure_count",
                                instrumentation::types::NewTagSet(std::move(tags)), 1);
    co_return Fail(types::ErrThrottlingQuotaExceeded.WithSubError(
        Sprintf("backpressuring due to number of inflight: %s", source)));
  }

  const auto& pr = *req.Request;
  auto derived =
      core::WithTimeout(ctx, utils::ClampTimeout(std::chrono::milliseconds(pr.TimeoutMs)), clock_);
  core::Context rctx = derived.first;
  core::CancelFunc cancel = derived.second;
  CancelOnExit cancel_on_exit(cancel);

  if (pr.Acks != 0 && pr.Acks != 1 && pr.Acks != -1) {
    co_return Fail(types::ErrInvalidRequest.WithSubError(
        Sprintf("error validating request: %s", types::ErrInvalidRequiredAcks.Error())));
  }
  bool noop = pr.Acks == 0;
  ProduceResult r = co_await Produce(rctx, scope, std::move(sequenced), req, noop);
  if (noop && r.Error) r.Error = r.Error->WithNoOp(true);
  co_return r;
}

core::Task<ProduceResult> ProduceHandler::Produce(core::Context ctx, instrumentation::Scope scope,
                                                  std::optional<SequencingPromise> sequenced,
                                                  const ProduceRequest& req, bool noop) {
  auto started = instrumentation::Tracer()->Start(ctx, "kafka_handle_produce");
  core::Context sctx = started.first;
  auto span = started.second;
  PoolReturn<ProduceResourcesPool, ProduceResources> held(resources_.get());
  held.items.push_back(resources_->Get());
  ProduceResources& res = *held.items.back();
  res.Reset();
  ProduceResult r = co_await ProduceIn(sctx, scope, std::move(sequenced), req, res, noop);
  instrumentation::EndSpan(span, r.Error ? r.Error->AsError() : core::Error());
  co_return r;
}

core::Task<ProduceResult> ProduceHandler::ProduceIn(core::Context ctx, instrumentation::Scope scope,
                                                    std::optional<SequencingPromise> sequenced,
                                                    const ProduceRequest& req,
                                                    ProduceResources& res, bool noop) {
  const kafkaproto::ProduceRequest& pr = *req.Request;
  auto resp = std::make_unique<kafkaproto::ProduceResponse>();
  resp->SetVersion(pr.GetVersion());
  PoolReturn<DecompressBufferPool, DecompressBuffer> buffers(buffers_.get());

  std::optional<stream::segment::VirtualClusterBytes> vcid;
  if (config_.EnableTenantSafetyGuardsAtProduce) {
    core::Error bad;
    if (!req.VirtualClusterID) {
      bad = xerrors::NewInvariantViolation(core::Error("missing virtual cluster id"));
    } else {
      auto fast = ids::VirtualClusterID(*req.VirtualClusterID).GetFastClusterID();
      if (!fast.ok() || fast.value().bytes.size() != 16) {
        bad = xerrors::NewInvariantViolation(core::Error("invalid virtual cluster id"));
      } else {
        stream::segment::VirtualClusterBytes b{};
        std::copy(fast.value().bytes.begin(), fast.value().bytes.end(), b.begin());
        vcid = b;
      }
    }
    if (bad) {
      scope.Logger().Error(ctx, "invalid request: we need a virtual cluster id here", "error", bad);
      co_return Fail(types::ErrKafkaStorageError.WithSubError("invalid request"));
    }
  }

  // A partition named twice would make the offsets of one entry be read for the other.
  {
    std::set<TopicPartition> seen;
    for (const auto& t : pr.TopicData) {
      for (const auto& p : t.PartitionData) {
        if (!seen.insert(TopicPartition{t.Name, p.Index}).second) {
          co_return Fail(types::ErrInvalidRequest.WithSubError(Sprintf(
              "topic:%s partition:%d appears more than once in the request", t.Name, p.Index)));
        }
      }
    }
  }

  acls::AuthorizableRequestContext rc;
  rc.SASLCredentialsUsername = req.SASLCredentialsUsername;
  rc.MTLSUsername = req.MTLSUsername;
  rc.KafkaPrincipal = req.AclPrincipal;
  rc.ClientAddress = acls::ClientHostOf(req.ConnectionRemoteAddress);
  rc.VirtualClusterID = d_.VirtualClusterID;

  int64_t total = 0;
  bool authorized_partitions = false;
  for (const auto& topic : pr.TopicData) {
    if (d_.Authorizer) {
      acls::Operation op;
      op.Pattern.ResourceType = acls::ResourceType::kTopic;
      op.Pattern.Name = topic.Name;
      op.Pattern.PatternType = acls::PatternType::kLiteral;
      op.Operation = acls::OperationType::kWrite;
      acls::AuthorizeResult ar = co_await d_.Authorizer->Authorize(ctx, scope, rc, op);
      if (ar.err) {
        co_return Fail(types::ErrKafkaStorageError.WithSubError(
            Sprintf("error authorizing topic(%s) %s", topic.Name, ar.err.message())));
      }
      if (ar.kafka_error) co_return Fail(*ar.kafka_error);
      if (!ar.authorized) {
        res.unauthorizedTopics.insert(topic.Name);
        scope.Logger().Error(ctx, "topic unauthorized", "acl_request_context",
                             RequestContextText(rc), "topic", topic.Name);
        continue;
      }
    }

    auto got = co_await d_.Topics->Get(ctx, topic.Name);
    if (!got.ok()) {
      if (IsTopicNotFound(got.error())) {
        co_return Fail(
            types::ErrInvalidTopic.WithSubError(Sprintf("topic:%s does not exist", topic.Name)));
      }
      co_return Fail(types::ErrKafkaStorageError.WithSubError(
          Sprintf("error getting metadata cache entry for topic:%s err:%s", topic.Name,
                  got.error().message())));
    }
    TopicEntry entry = std::move(got).value();
    // A partition the topic does not have is refused here: submitted, it would fail the whole
    // file it shares with other requests. A cached description may predate added partitions,
    // so it is reloaded once before refusing.
    if (MissingPartition(topic, *entry.Description)) {
      d_.Topics->DeleteToken(entry.Token);
      auto reload = d_.Topics->Get(ctx, topic.Name);
      auto again = co_await std::move(reload);
      if (!again.ok()) {
        co_return Fail(types::ErrKafkaStorageError.WithSubError(
            Sprintf("error getting metadata cache entry for topic:%s err:%s", topic.Name,
                    again.error().message())));
      }
      entry = std::move(again).value();
      std::optional<int32_t> missing = MissingPartition(topic, *entry.Description);
      if (missing) {
        co_return Fail(types::ErrUnknownTopicOrPartition.WithSubError(
            Sprintf("topic:%s partition:%d does not exist", topic.Name, *missing)));
      }
    }
    res.topicToCacheTokens[topic.Name] = entry.Token;
    const streampb::DescribeStreamResponse& desc = *entry.Description;
    const streampb::StreamConfiguration* cfg =
        desc.has_configuration() ? &desc.configuration() : nullptr;
    std::string cleanup_policy = stream::pb::CleanupPolicy(cfg);
    bool warning_only = stream::pb::SchemaValidationWarningOnly(cfg);
    bool key_validation = stream::pb::KeySchemaValidation(cfg);
    bool value_validation = stream::pb::ValueSchemaValidation(cfg);
    std::string key_strategy(stream::pb::KeySubjectNameStrategy(cfg));
    std::string value_strategy(stream::pb::ValueSubjectNameStrategy(cfg));
    // A topic setting must not stop agents: without a registry every produce to a topic that
    // asks for validation is refused with the schema error.
    if ((key_validation || value_validation) && !d_.Schemas) {
      co_return Fail(types::ErrSchemaValidationErr.WithSubError(
          Sprintf("schema validation is on for topic %s but no schema registry is configured",
                  topic.Name)));
    }
    streampb::TimestampType ts_type = stream::pb::EffectiveTimestampType(desc);
    res.topicRecords.clear();
    if (!topic.PartitionData.empty()) authorized_partitions = true;

    for (const auto& part : topic.PartitionData) {
      TopicPartition tp{topic.Name, part.Index};
      std::string_view bytes = part.Records ? part.Records->view() : std::string_view();
      auto header = ReadBatchHeader(bytes);
      if (!header.ok()) {
        co_return Fail(types::ErrInvalidRecord.WithSubError(
            Sprintf("error decoding batch for topic:%s partition:%d err:%s", topic.Name, part.Index,
                    header.error().message())));
      }
      BatchHeader h = header.value();
      if (!config_.DisableProduceCRCCheck && utils::ComputeCRC(bytes) != h.CRC) {
        co_return Fail(types::ErrCorruptMessage.WithSubError(
            Sprintf("record is corrupt (stored crc = %d) for topic:%s partition:%d",
                    static_cast<int32_t>(h.CRC), topic.Name, part.Index)));
      }
      int64_t log_append_ms = WallMillis(clock_);
      bool log_append = h.FirstTimestamp <= 0 || ts_type == streampb::LOG_APPEND_TIME;
      if (log_append) h.FirstTimestamp = h.MaxTimestamp = log_append_ms;
      if (auto rule = ValidateRecordBatch(pr.GetVersion(), h)) {
        co_return Fail(types::ErrInvalidRecord.WithSubError(
            Sprintf("error validating records batch for topic:%s partition:%d err:%s", topic.Name,
                    part.Index, rule->Error())));
      }
      if (h.Codec() > 4) {
        co_return Fail(types::ErrInvalidRecord.WithSubError(
            Sprintf("error extracting compression type: %s",
                    compression::ErrUnknownCompressionType().message())));
      }
      compression::Type codec(h.Codec());
      int64_t compressed = static_cast<int64_t>(h.Records.size());
      std::string_view data = h.Records;
      if (codec.value() != compression::Type::kNone) {
        buffers.items.push_back(buffers_->Get());
        std::string& buf = buffers.items.back()->bytes;
        buf.clear();
        core::Error derr =
            codec.Decompressor()->Decompress(buf, h.Records, config_.MaxDecompressedBatchBytes);
        if (derr) {
          co_return Fail(types::ErrInvalidRecord.WithSubError(
              Sprintf("error decompressing with compression codec %s: %s", codec.String(),
                      derr.message())));
        }
        data = buf;
      }
      DecodeResult dec = DecodeRecords(data, h.NumRecords);
      if (dec.Kafka) co_return Fail(*dec.Kafka);
      core::Error decode_err = dec.Err;
      // A batch holding fewer records than it claims is refused here: submitted, its count would
      // disagree with the offsets only after the records were committed.
      if (!decode_err && static_cast<int64_t>(dec.Records.size()) != h.NumRecords) {
        decode_err = core::Error(Sprintf("record batch claims %d records but holds %d",
                                         h.NumRecords, dec.Records.size()));
      }
      if (decode_err) {
        co_return Fail(types::ErrInvalidRecord.WithSubError(
            Sprintf("error decoding batch records with compression-codec %s for topic:%s "
                    "partition:%d err:%s",
                    codec.String(), topic.Name, part.Index, decode_err.message())));
      }

      size_t slots = 0;
      for (const auto& d : dec.Records) slots += d.Rec.headers.size() + (vcid ? 1 : 0);
      res.headers.Prepare(slots);

      if (key_validation || value_validation) {
        auto valid = co_await ValidateRecordsSchemaRegistry(ctx, scope, topic.Name, key_validation,
                                                            key_strategy, value_validation,
                                                            value_strategy, &dec.Records);
        if (!valid.ok()) {
          co_return Fail(types::ErrSchemaValidationErr.WithSubError(
              Sprintf("unexpected error when validating records against schema registry for "
                      "topic %s. Err: %s",
                      topic.Name, valid.error().message())));
        }
        if (!valid.value() && !warning_only) {
          co_return Fail(types::ErrInvalidRecord.WithSubError(
              Sprintf("invalid record for topic %s", topic.Name)));
        }
      }

      int64_t uncompressed = 0;
      int64_t producer_id = h.ProducerID;
      int16_t producer_epoch = h.ProducerEpoch;
      int32_t first_sequence = h.FirstSequence;
      if (producer_id == 0) {
        producer_id = -1;
        producer_epoch = -1;
        first_sequence = -1;
      }
      for (auto& d : dec.Records) {
        if (auto ke = ValidateKey(!d.Rec.key.has_value(), cleanup_policy, topic.Name, part.Index)) {
          co_return Fail(*ke);
        }
        if (log_append) d.Rec.timestamp_delta = 0;
        uint32_t shard = static_cast<uint32_t>(part.Index);
        if (part.Index == -1) {
          if (desc.shards_size() == 0) {
            co_return Fail(types::ErrUnknownTopicOrPartition.WithSubError(
                Sprintf("topic:%s has no partitions to choose from", topic.Name)));
          }
          shard = RandomU32() % static_cast<uint32_t>(desc.shards_size());
        }
        uncompressed += d.Length;

        stream::segment::Record rec;
        int64_t ts_ms = 0;
        core::WallTime ts{};
        if (__builtin_add_overflow(h.FirstTimestamp, d.Rec.timestamp_delta, &ts_ms) ||
            !MillisToWallTime(ts_ms, &ts)) {
          co_return Fail(types::ErrInvalidRecord.WithSubError(Sprintf(
              "record timestamp out of range for topic:%s partition:%d", topic.Name, part.Index)));
        }
        if (d.Rec.key) rec.Key = std::string(*d.Rec.key);
        if (d.Rec.value) rec.Value = std::string(*d.Rec.value);
        rec.Timestamp = ts;
        rec.ExpectedRecordOffset = -1;
        rec.ExpectedBatchOffset = -1;
        rec.TimestampType = static_cast<segmentpb::TimestampType>(ts_type);
        rec.StreamID = desc.stream_id();
        rec.ShardID = shard;
        rec.ProducerID = producer_id;
        rec.ProducerEpoch = producer_epoch;
        rec.FirstSequence = first_sequence;
        rec.Headers.reserve(d.Rec.headers.size() + (vcid ? 1 : 0));
        for (const auto& hd : d.Rec.headers) {
          stream::segment::RecordHeader out;
          out.Key = std::string(hd.key);
          if (hd.value) out.Value = std::string(*hd.value);
          rec.Headers.push_back(std::move(out));
        }
        if (vcid) {
          stream::segment::RecordHeader out;
          out.Key = "__vl_vcid";
          out.Value = std::string(reinterpret_cast<const char*>(vcid->data()), vcid->size());
          rec.Headers.push_back(std::move(out));
          rec.VirtualClusterID = vcid;
        }
        res.headers.Take(rec.Headers.size());
        res.topicRecords.push_back(std::move(rec));
      }
      if (res.headers.Used() != res.headers.Prepared()) {
        std::string v = xerrors::FormatInvariantViolation(
            Sprintf("expected to use %d headers from header pool, but only used: %d",
                    res.headers.Prepared(), res.headers.Used()));
        co_return Fail(types::ErrKafkaStorageError.WithSubError(v));
      }
      res.numRecordsPerPartition[tp] = h.NumRecords;
      res.logAppendTimestampsMs[tp] = log_append_ms;
      res.uncompressedBytesPerPartition[tp] = uncompressed;
      res.compressedBytesPerPartition[tp] = compressed;
      total += h.NumRecords;
    }
    for (auto& rec : res.topicRecords) res.srb.Records.push_back(std::move(rec));
    res.topicRecords.clear();
    res.srb.MetadataCacheTokens[desc.stream_id()] = entry.Token;
  }

  if (core::Error fault = co_await chaos::MaybeFaultAsync(chaos::FaultKafkaProduce)) {
    co_return Fail(types::ErrKafkaStorageError.WithSubError(fault.message()));
  }

  SubmitResult sub;
  if (res.srb.Records.empty()) {
    // A request whose authorized topics list no partitions is answered with empty lists;
    // authorized partitions without any record are a fault.
    if (authorized_partitions) {
      std::string names = "map[";
      bool first = true;
      for (const auto& t : res.unauthorizedTopics) {
        names += (first ? "" : " ") + t + ":{}";
        first = false;
      }
      names += "]";
      std::string v = xerrors::FormatInvariantViolation(
          Sprintf("no records to submit; however, not all topics are unauthorized. "
                  "Unauthorized topics: %s",
                  names));
      co_return Fail(types::ErrKafkaStorageError.WithSubError(v));
    }
  } else {
    core::TimePoint submitted_at = clock_.Now();
    auto submitted =
        co_await d_.Batcher->SubmitForKafka(ctx, std::move(res.srb), std::move(sequenced));
    res.srb = SubmitBatch{};
    if (!submitted.ok()) {
      co_return Fail(types::ErrKafkaStorageError.WithSubError(
          Sprintf("error submitting batch: %s: %s", submitted.error().message(),
                  core::FormatDuration(clock_.Now() - submitted_at))));
    }
    sub = std::move(submitted).value();
    if (sub.Offsets.empty()) {
      std::string v = xerrors::FormatInvariantViolation("returned empty offsets but not error");
      (void)v;
      co_return Fail(
          types::ErrKafkaStorageError.WithSubError("returned empty offsets but not error"));
    }
    if (static_cast<int64_t>(sub.Offsets.size()) != total) {
      std::string v = xerrors::FormatInvariantViolation(
          Sprintf("returned different number of offsets(%d) to the number of submitted "
                  "records(%d)",
                  sub.Offsets.size(), total));
      scope.Logger().Error(ctx, v);
      co_return Fail(types::ErrKafkaStorageError.WithSubError(v));
    }
    if (sub.Offsets.size() != sub.FirstOffsets.size()) {
      std::string v = xerrors::FormatInvariantViolation(
          Sprintf("returned different number of offsets(%d) and first-offsets(%d)",
                  sub.Offsets.size(), sub.FirstOffsets.size()));
      co_return Fail(types::ErrKafkaStorageError.WithSubError(v));
    }
    if (sub.Offsets.size() != sub.Outcomes.size()) {
      xerrors::FormatInvariantViolation(
          Sprintf("returned different number of offsets(%d) and outcomes(%d)", sub.Offsets.size(),
                  sub.Outcomes.size()));
      co_return Fail(types::ErrBrokerNotAvailable);
    }
  }

  const bool high_card = config_.EnableHighCardinalityMetrics;
  const instrumentation::MetricsScope& metrics = MetricsOf(scope);
  size_t i = 0;
  for (const auto& topic : pr.TopicData) {
    auto& tr = resp->Responses.emplace_back();
    tr.Name = topic.Name;
    bool unauthorized = res.unauthorizedTopics.count(topic.Name) > 0;
    for (const auto& part : topic.PartitionData) {
      TopicPartition tp{topic.Name, part.Index};
      kafkaproto::ProduceResponse::PartitionProduceResponse pe;
      pe.Index = part.Index;
      if (unauthorized) {
        pe.ErrorCode = types::ErrTopicAuthorizationFailed.Code();
        pe.ErrorMessage = types::ErrTopicAuthorizationFailed.Error();
        pe.BaseOffset = -1;
        pe.LogAppendTimeMs = -1;
        pe.LogStartOffset = -1;
        tr.PartitionResponses.push_back(std::move(pe));
        continue;
      }
      auto count_it = res.numRecordsPerPartition.find(tp);
      if (count_it == res.numRecordsPerPartition.end()) {
        std::string v = xerrors::FormatInvariantViolation(
            Sprintf("number of records in request topic(%s) partition(%d) was not recorded",
                    topic.Name, part.Index));
        scope.Logger().Error(ctx, v);
        co_return Fail(types::ErrKafkaStorageError.WithSubError(v));
      }
      int64_t n = count_it->second;
      if (n <= 0 || i >= sub.Outcomes.size()) {
        // No record of this partition was submitted, so no outcome belongs to it.
        pe.BaseOffset = -1;
        tr.PartitionResponses.push_back(std::move(pe));
        continue;
      }
      int32_t outcome = sub.Outcomes[i];
      if (outcome < streampb::OUTCOME_SUCCESS || outcome > streampb::OUTCOME_STREAM_DELETED) {
        std::string v = xerrors::FormatInvariantViolation(
            Sprintf("invalid batch outcome: %s", OutcomeName(outcome)));
        co_return Fail(types::ErrInvalidRequest.WithSubError(v));
      }
      if (outcome == streampb::OUTCOME_SUCCESS || outcome == streampb::OUTCOME_DUPLICATE) {
        auto la = res.logAppendTimestampsMs.find(tp);
        if (la == res.logAppendTimestampsMs.end()) {
          std::string v = xerrors::FormatInvariantViolation(
              Sprintf("log append timestamp of records in request topic(%s) partition(%d) was not "
                      "recorded",
                      topic.Name, part.Index));
          co_return Fail(types::ErrKafkaStorageError.WithSubError(v));
        }
        if (outcome == streampb::OUTCOME_DUPLICATE) {
          pe.ErrorCode = types::ErrDuplicateSequenceNumber.Code();
        }
        pe.BaseOffset = static_cast<int64_t>(sub.Offsets[i]);
        pe.LogAppendTimeMs = la->second;
        pe.LogStartOffset = static_cast<int64_t>(sub.FirstOffsets[i]);
        int64_t unc = res.uncompressedBytesPerPartition[tp];
        int64_t comp = res.compressedBytesPerPartition[tp];
        res.successfulUncompressedBytesTotal += unc;
        res.successfulCompressedBytesTotal += comp;
        if (high_card) {
          auto tags = utils::KafkaTopicTags(topic.Name);
          const auto& buckets = instrumentation::RequestBytesBucketSet();
          metrics.DistributionRaw("agent_kafka_produce_uncompressed_bytes", tags,
                                  static_cast<double>(unc), buckets);
          metrics.IncCounterRaw("agent_kafka_produce_uncompressed_bytes_counter", tags, unc);
          metrics.DistributionRaw("agent_kafka_produce_compressed_bytes", tags,
                                  static_cast<double>(comp), buckets);
          metrics.IncCounterRaw("agent_kafka_produce_compressed_bytes_counter", tags, comp);
        }
      } else {
        pe.BaseOffset = 0;
        pe.LogAppendTimeMs = -1;
        pe.LogStartOffset = -1;
        switch (outcome) {
          case streampb::OUTCOME_OUT_OF_SEQUENCE_SOFT: {
            pe.ErrorCode = types::ErrKafkaStorageError.Code();
            std::vector<logging::Attr> t;
            t.push_back(logging::StringAttr("outcome", "out_of_sequence_soft"));
            metrics.IncCounterLowCard("agent_produce_outcome",
                                      instrumentation::types::NewTagSet(std::move(t)), 1);
            break;
          }
          case streampb::OUTCOME_OUT_OF_SEQUENCE_HARD:
            pe.ErrorCode = types::ErrOutOfOrderSequenceNumber.Code();
            break;
          case streampb::OUTCOME_PRODUCER_FENCED:
            pe.ErrorCode = types::ErrProducerFenced.Code();
            break;
          case streampb::OUTCOME_PRODUCER_ID_UNKNOWN:
            pe.ErrorCode = types::ErrUnknownProducerId.Code();
            break;
          case streampb::OUTCOME_INVALID_PRODUCER_EPOCH:
            pe.ErrorCode = types::ErrInvalidProducerEpoch.Code();
            break;
          case streampb::OUTCOME_STREAM_DELETED:
            pe.ErrorCode = types::ErrUnknownTopicOrPartition.Code();
            DropDeletedStream(ctx, scope, res, topic.Name);
            break;
        }
      }
      i += static_cast<size_t>(n);
      tr.PartitionResponses.push_back(std::move(pe));
    }
  }

  if (core::Error fault = co_await chaos::MaybeFaultAsync(chaos::FaultKafkaProduce)) {
    co_return Fail(types::ErrKafkaStorageError.WithSubError(fault.message()));
  }
  if (!high_card) {
    instrumentation::TagSet none;
    const auto& buckets = instrumentation::RequestBytesBucketSet();
    metrics.DistributionRaw("agent_kafka_produce_uncompressed_bytes", none,
                            static_cast<double>(res.successfulUncompressedBytesTotal), buckets);
    metrics.IncCounterRaw("agent_kafka_produce_uncompressed_bytes_counter", none,
                          res.successfulUncompressedBytesTotal);
    metrics.DistributionRaw("agent_kafka_produce_compressed_bytes", none,
                            static_cast<double>(res.successfulCompressedBytesTotal), buckets);
    metrics.IncCounterRaw("agent_kafka_produce_compressed_bytes_counter", none,
                          res.successfulCompressedBytesTotal);
  }
  ProduceResult out;
  out.Response = std::make_unique<protocol::Response>(std::move(resp), req.Request, noop);
  co_return out;
}

void ProduceHandler::DropDeletedStream(const core::Context& ctx,
                                       const instrumentation::Scope& scope,
                                       const ProduceResources& res, const std::string& topic) {
  auto it = res.topicToCacheTokens.find(topic);
  if (it == res.topicToCacheTokens.end()) {
    std::string v =
        xerrors::FormatInvariantViolation(Sprintf("cache token for stream '%s' not found", topic));
    scope.Logger().Error(ctx, "error invalidating deleted stream from cache", "error",
                         core::Error(v));
    return;
  }
  d_.Topics->DeleteToken(it->second);
}

core::Task<core::Result<bool>> ProduceHandler::ValidateRecordsSchemaRegistry(
    core::Context ctx, instrumentation::Scope scope, std::string topic, bool key_validation,
    std::string key_strategy, bool value_validation, std::string value_strategy,
    const std::vector<DecodedRecord>* records) {
  for (const auto& d : *records) {
    if (d.Rec.key && key_validation) {
      auto ok =
          co_await ValidateDataSchemaRegistry(ctx, scope, topic, true, key_strategy, *d.Rec.key);
      if (!ok.ok()) co_return ok.error();
      if (!ok.value()) co_return false;
    }
    if (d.Rec.value && value_validation) {
      auto ok = co_await ValidateDataSchemaRegistry(ctx, scope, topic, false, value_strategy,
                                                    *d.Rec.value);
      if (!ok.ok()) co_return ok.error();
      if (!ok.value()) co_return false;
    }
  }
  co_return true;
}

core::Task<core::Result<bool>> ProduceHandler::ValidateDataSchemaRegistry(
    core::Context ctx, instrumentation::Scope scope, std::string topic, bool is_key,
    std::string strategy, std::string_view bytes) {
  if (!d_.Schemas) co_return core::Error("no schema registry is configured");
  SchemaValidation v =
      co_await d_.Schemas->ValidateRecord(ctx, strategy, topic, is_key, std::string(bytes));
  if (v.Err) co_return v.Err;
  if (v.Outcome == kValidRecordOutcome) co_return true;
  std::vector<logging::Attr> tags;
  if (config_.EnableHighCardinalityMetrics) {
    tags.push_back(logging::StringAttr("subject", v.Subject));
    tags.push_back(logging::StringAttr("topic", topic));
  }
  tags.push_back(logging::StringAttr("reason", v.Outcome));
  if (scope.CheapMetrics()) {
    scope.CheapMetrics()->IncCounter("schema_registry_validation_invalid_record",
                                     instrumentation::types::NewTagSet(std::move(tags)), 1);
  }
  co_return false;
}

}  // namespace vt::kafka::agent::produce
