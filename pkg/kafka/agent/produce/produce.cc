#include "pkg/kafka/agent/produce/produce.h"

#include <limits>
#include <random>
#include <set>
#include <string_view>

#include "kafkaproto/generated/produce_response.h"
#include "pkg/chaos/chaos_async.h"
#include "pkg/compression/compression.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/kafka/server/kafka_handler.h"
#include "pkg/kafka/utils/node_id.h"
#include "pkg/kafka/utils/requests.h"
#include "pkg/stream/pb/config_values.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xerrors/vyre_error.h"
#include "pkg/xsync/wait.h"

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

// The first partition of the request's topic that its description does not list.
std::optional<int32_t> MissingPartition(const kafkaproto::ProduceRequest::TopicProduceData& topic,
                                        const streampb::DescribeStreamResponse& desc) {
  return FirstMissingPartition(
      topic.PartitionData,
      [](const kafkaproto::ProduceRequest::PartitionProduceData& p) { return p.Index; },
      desc.shards_size());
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
                                      std::string_view topic, int32_t partition) {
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
      buffers_(NewDecompressBufferPool()),
      backpressure_log_throttler_(ratelimit::NewLocalRateLimiter(1, 1, clock_)),
      budget_(config_.MaxInflightDecodedBytes > 0
                  ? std::make_unique<DecodeBudget>(config_.MaxInflightDecodedBytes)
                  : nullptr) {}

void ProduceHandler::CountBackpressure(const core::Context& ctx,
                                       const instrumentation::Scope& scope,
                                       const std::string& source) {
  if (backpressure_log_throttler_->TryAcquire(ctx)) {
    scope.Logger().Error(ctx, "[throttled] backpressure", "kafka_method", "produce",
                         "backpressure_source", source);
  }
  std::vector<logging::Attr> tags;
  tags.push_back(logging::StringAttr("kafka_method", "produce"));
  tags.push_back(logging::StringAttr("backpressure_source", source));
  MetricsOf(scope).IncCounter("agent_produce_backpressure_count",
                              instrumentation::types::NewTagSet(std::move(tags)), 1);
}

core::Task<ProduceResult> ProduceHandler::HandleProduce(core::Context ctx,
                                                        instrumentation::Scope scope,
                                                        std::optional<SequencingPromise> sequenced,
                                                        ProduceRequest req) {
  auto bp = d_.Batcher->ShouldBackpressure();
  if (bp.first) {
    std::string source = BackpressureSourceName(bp.second);
    CountBackpressure(ctx, scope, source);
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
  // Like the batcher's back-pressure, a refusal for the decode budget is answered even with acks
  // 0, so that the client backs off instead of losing its connection.
  if (noop && r.Error && r.Error->Code() != types::ErrThrottlingQuotaExceeded.Code()) {
    r.Error = r.Error->WithNoOp(true);
  }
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

// One request's state, shared by its steps.
struct ProduceHandler::Call {
  Call(const ProduceRequest& r, ProduceResources& s, DecompressBufferPool* pool,
       DecodeBudget* budget)
      : req(r), pr(*r.Request), res(s), charge(budget), buffers(pool) {}
  const ProduceRequest& req;
  const kafkaproto::ProduceRequest& pr;
  ProduceResources& res;
  // The request's share of the agent's decode budget; given back after the buffers it paid for,
  // whichever way the request ends.
  DecodeCharge charge;
  PoolReturn<DecompressBufferPool, DecompressBuffer> buffers;
  std::optional<stream::segment::VirtualClusterBytes> vcid;
  acls::AuthorizableRequestContext rc;
  // Each topic's verdict, asked once however often the request names the topic.
  std::map<std::string, bool> authorized;
  int64_t total = 0;
  bool authorized_partitions = false;
  // What the request's records take once decompressed and decoded, against
  // MaxDecodedRequestBytes.
  size_t decoded_bytes = 0;
  SubmitResult sub;
  std::unique_ptr<kafkaproto::ProduceResponse> resp;
};

// What the partition steps read of a topic's description.
struct ProduceHandler::TopicSettings {
  std::string_view name;  // the request's own
  uint32_t stream_id = 0;
  int shards = 0;
  std::string cleanup_policy;
  bool warning_only = true;
  bool key_validation = false;
  bool value_validation = false;
  std::string key_strategy;
  std::string value_strategy;
  streampb::TimestampType ts_type = streampb::CREATE_TIME;
};

core::Task<ProduceResult> ProduceHandler::ProduceIn(core::Context ctx, instrumentation::Scope scope,
                                                    std::optional<SequencingPromise> sequenced,
                                                    const ProduceRequest& req,
                                                    ProduceResources& res, bool noop) {
  Call c(req, res, buffers_.get(), budget_.get());
  c.resp = std::make_unique<kafkaproto::ProduceResponse>();
  c.resp->SetVersion(c.pr.GetVersion());
  std::optional<KafkaError> err = ValidateRequest(scope, ctx, &c);
  if (!err) err = co_await AuthorizeTopics(ctx, scope, &c);
  if (!err) err = co_await DecodeTopics(ctx, scope, &c);
  if (!err) err = co_await SubmitRecords(ctx, scope, std::move(sequenced), &c);
  if (!err) err = MapOutcomes(ctx, scope, &c);
  if (err) co_return Fail(std::move(*err));
  core::Task<core::Error> fault_point =
      chaos::MaybeFaultAsync(chaos::FaultKafkaProduce, ctx, clock_);
  if (core::Error fault = co_await std::move(fault_point)) {
    co_return Fail(types::ErrKafkaStorageError.WithSubError(fault.message()));
  }
  if (!config_.EnableHighCardinalityMetrics) {
    const instrumentation::MetricsScope& metrics = MetricsOf(scope);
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
  out.Response = std::make_unique<protocol::Response>(std::move(c.resp), req.Request, noop);
  co_return out;
}

// The request as a whole: the tenant guard's cluster and partitions named once.
std::optional<KafkaError> ProduceHandler::ValidateRequest(const instrumentation::Scope& scope,
                                                          const core::Context& ctx, Call* c) {
  if (config_.EnableTenantSafetyGuardsAtProduce) {
    core::Error bad;
    if (!c->req.VirtualClusterID) {
      bad = xerrors::NewInvariantViolation(core::Error("missing virtual cluster id"));
    } else {
      auto fast = ids::VirtualClusterID(*c->req.VirtualClusterID).GetFastClusterID();
      if (!fast.ok() || fast.value().bytes.size() != 16) {
        bad = xerrors::NewInvariantViolation(core::Error("invalid virtual cluster id"));
      } else {
        stream::segment::VirtualClusterBytes b{};
        std::copy(fast.value().bytes.begin(), fast.value().bytes.end(), b.begin());
        c->vcid = b;
      }
    }
    if (bad) {
      scope.Logger().Error(ctx, "invalid request: we need a virtual cluster id here", "error", bad);
      return types::ErrKafkaStorageError.WithSubError("invalid request");
    }
  }
  // A partition named twice would make the offsets of one entry be read for the other. The names
  // are the request's own, not copies: a request may name a long topic with many partitions.
  std::set<std::pair<std::string_view, int32_t>> seen;
  for (const auto& t : c->pr.TopicData) {
    for (const auto& p : t.PartitionData) {
      if (!seen.emplace(t.Name, p.Index).second) {
        return types::ErrInvalidRequest.WithSubError(Sprintf(
            "topic:%s partition:%d appears more than once in the request", t.Name, p.Index));
      }
    }
  }
  c->rc.SASLCredentialsUsername = c->req.SASLCredentialsUsername;
  c->rc.MTLSUsername = c->req.MTLSUsername;
  c->rc.KafkaPrincipal = c->req.AclPrincipal;
  c->rc.ClientAddress = acls::ClientHostOf(c->req.ConnectionRemoteAddress);
  c->rc.VirtualClusterID = d_.VirtualClusterID;
  return std::nullopt;
}

// WRITE on every topic of the request, one check per topic.
core::Task<std::optional<KafkaError>> ProduceHandler::AuthorizeTopics(core::Context ctx,
                                                                      instrumentation::Scope scope,
                                                                      Call* c) {
  for (const auto& topic : c->pr.TopicData) {
    if (c->authorized.contains(topic.Name)) continue;
    bool allowed = true;
    if (d_.Authorizer) {
      acls::Operation op;
      op.Pattern.ResourceType = acls::ResourceType::kTopic;
      op.Pattern.Name = topic.Name;
      op.Pattern.PatternType = acls::PatternType::kLiteral;
      op.Operation = acls::OperationType::kWrite;
      acls::AuthorizeResult ar = co_await d_.Authorizer->Authorize(ctx, scope, c->rc, op);
      if (ar.err) {
        co_return types::ErrKafkaStorageError.WithSubError(
            Sprintf("error authorizing topic(%s) %s", topic.Name, ar.err.message()));
      }
      if (ar.kafka_error) co_return *ar.kafka_error;
      allowed = ar.authorized;
    }
    c->authorized[topic.Name] = allowed;
    if (!allowed) {
      c->res.unauthorizedTopics.insert(topic.Name);
      scope.Logger().Error(ctx, "topic unauthorized", "acl_request_context",
                           RequestContextText(c->rc), "topic", topic.Name);
    }
  }
  co_return std::nullopt;
}

// The records of every authorized topic, partition by partition, in request order.
core::Task<std::optional<KafkaError>> ProduceHandler::DecodeTopics(core::Context ctx,
                                                                   instrumentation::Scope scope,
                                                                   Call* c) {
  ProduceResources& res = c->res;
  for (const auto& topic : c->pr.TopicData) {
    if (!c->authorized[topic.Name]) continue;
    TopicSettings ts;
    std::optional<KafkaError> err = co_await DescribeTopic(ctx, &topic, c, &ts);
    if (err) co_return err;
    if (!topic.PartitionData.empty()) c->authorized_partitions = true;
    for (const auto& part : topic.PartitionData) {
      err = co_await DecodePartition(ctx, scope, &ts, &part, c);
      if (err) co_return err;
    }
    res.srb.MetadataCacheTokens[ts.stream_id] = res.topicToCacheTokens[topic.Name];
  }
  co_return std::nullopt;
}

// The topic's description from the metadata cache and the settings the partitions need.
core::Task<std::optional<KafkaError>> ProduceHandler::DescribeTopic(
    core::Context ctx, const kafkaproto::ProduceRequest::TopicProduceData* topic, Call* c,
    TopicSettings* ts) {
  auto got = co_await d_.Topics->Get(ctx, topic->Name);
  if (!got.ok()) {
    if (IsTopicNotFound(got.error())) {
      co_return types::ErrInvalidTopic.WithSubError(
          Sprintf("topic:%s does not exist", topic->Name));
    }
    co_return types::ErrKafkaStorageError.WithSubError(
        Sprintf("error getting metadata cache entry for topic:%s err:%s", topic->Name,
                got.error().message()));
  }
  TopicEntry entry = std::move(got).value();
  // A partition the topic does not have is refused here: submitted, it would fail the whole
  // file it shares with other requests. A cached description may predate added partitions, so
  // it is reloaded once before refusing.
  if (MissingPartition(*topic, *entry.Description)) {
    d_.Topics->DeleteToken(entry.Token);
    auto again = co_await d_.Topics->Get(ctx, topic->Name);
    if (!again.ok()) {
      co_return types::ErrKafkaStorageError.WithSubError(
          Sprintf("error getting metadata cache entry for topic:%s err:%s", topic->Name,
                  again.error().message()));
    }
    entry = std::move(again).value();
    std::optional<int32_t> missing = MissingPartition(*topic, *entry.Description);
    if (missing) {
      co_return types::ErrUnknownTopicOrPartition.WithSubError(
          Sprintf("topic:%s partition:%d does not exist", topic->Name, *missing));
    }
  }
  c->res.topicToCacheTokens[topic->Name] = entry.Token;
  const streampb::DescribeStreamResponse& desc = *entry.Description;
  const streampb::StreamConfiguration* cfg =
      desc.has_configuration() ? &desc.configuration() : nullptr;
  ts->name = topic->Name;
  ts->stream_id = desc.stream_id();
  ts->shards = desc.shards_size();
  ts->cleanup_policy = stream::pb::CleanupPolicy(cfg);
  ts->warning_only = stream::pb::SchemaValidationWarningOnly(cfg);
  ts->key_validation = stream::pb::KeySchemaValidation(cfg);
  ts->value_validation = stream::pb::ValueSchemaValidation(cfg);
  ts->key_strategy = std::string(stream::pb::KeySubjectNameStrategy(cfg));
  ts->value_strategy = std::string(stream::pb::ValueSubjectNameStrategy(cfg));
  ts->ts_type = stream::pb::EffectiveTimestampType(desc);
  // A topic setting must not stop agents: without a registry every produce to a topic that asks
  // for validation is refused with the schema error.
  if ((ts->key_validation || ts->value_validation) && !d_.Schemas) {
    co_return types::ErrSchemaValidationErr.WithSubError(Sprintf(
        "schema validation is on for topic %s but no schema registry is configured", topic->Name));
  }
  co_return std::nullopt;
}

// One partition's batch between the steps of DecodePartition. The coroutine fills it, the CPU
// steps (on the event loop or a pool thread) work on it, one after the other.
struct ProduceHandler::BatchWork {
  const TopicSettings* ts = nullptr;
  int32_t index = 0;
  std::string_view bytes;
  kafkaproto::RecordBatch h;
  int64_t log_append_ms = 0;
  bool log_append = false;
  compression::Type codec;
  // The records section, decompressed into `buf` when the batch is compressed.
  std::string_view data;
  std::string* buf = nullptr;
  // What the request held of the budget before this batch.
  size_t charge_base = 0;
  // Most bytes an inline decompression may produce; 0 on the pool (no such bound). Past it the
  // step stops with `needs_pool` and is run again on the pool.
  size_t inline_limit = 0;
  bool needs_pool = false;
};

namespace {

// The first room a pool decompression is charged for, before it doubles.
constexpr size_t kFirstDecodeStep = size_t{1} << 20;

KafkaError OverDecodeBudget(size_t total) {
  return types::ErrThrottlingQuotaExceeded.WithSubError(
      Sprintf("decoded produce bytes of the requests in flight are over the agent's budget of %d "
              "bytes",
              total));
}

}  // namespace

boost::asio::thread_pool& ProduceHandler::DecodePool() {
  return d_.DecodePool ? *d_.DecodePool : core::Executor::Default().blocking_pool();
}

template <class F>
core::Task<std::optional<KafkaError>> ProduceHandler::RunDecodeStep(bool on_pool, F fn) {
  if (!on_pool) co_return fn();
  core::Task<std::optional<KafkaError>> job = core::RunOnPool(DecodePool(), std::move(fn));
  co_return co_await std::move(job);
}

// The batch's records section decompressed into a pooled buffer, the budget charged a step at a
// time: each step is taken before the decompression that may fill it, and what the result does
// not use is given back at once. A step too small for the output is doubled and the batch
// decompressed again, so the work at most doubles while no more than twice the output (or the
// first step) is ever charged.
std::optional<KafkaError> ProduceHandler::Decompress(BatchWork* w, Call* c) {
  const size_t limit = config_.MaxDecodedRequestBytes;
  const size_t left = limit > c->decoded_bytes ? limit - c->decoded_bytes : 0;
  const size_t compressed = w->h.records.size();
  size_t step = std::min(left, std::max(kFirstDecodeStep, compressed * 2));
  if (w->inline_limit > 0) step = std::min(left, w->inline_limit);
  if (!w->buf) {
    c->buffers.items.push_back(buffers_->Get());
    w->buf = &c->buffers.items.back()->bytes;
  }
  std::string& buf = *w->buf;
  core::Error derr;
  for (;;) {
    if (!c->charge.TakeTo(w->charge_base + step)) return OverDecodeBudget(budget_->Total());
    buf.clear();
    derr = w->codec.Decompressor()->Decompress(buf, w->h.records, step);
    if (!core::Is(derr, compression::ErrOutputLimit()) || step >= left) break;
    if (w->inline_limit > 0) {
      w->needs_pool = true;
      return std::nullopt;
    }
    step = std::min(left, step * 2);
  }
  c->charge.TrimTo(w->charge_base + buf.size());
  if (derr) {
    if (core::Is(derr, compression::ErrOutputLimit())) {
      derr =
          core::Errorf("the request's records decompress to more than %d bytes: %w", limit, derr);
    }
    return types::ErrInvalidRecord.WithSubError(Sprintf(
        "error decompressing with compression codec %s: %s", w->codec.String(), derr.message()));
  }
  c->decoded_bytes += buf.size();
  w->data = buf;
  return std::nullopt;
}

std::optional<KafkaError> ProduceHandler::CheckAndDecode(BatchWork* w, Call* c) {
  ProduceResources& res = c->res;
  const std::string_view topic = w->ts->name;
  const int32_t index = w->index;
  kafkaproto::RecordBatch& h = w->h;
  if (!config_.DisableProduceCRCCheck && kafkaproto::RecordBatchCrc(w->bytes) != h.crc) {
    return types::ErrCorruptMessage.WithSubError(
        Sprintf("record is corrupt (stored crc = %d) for topic:%s partition:%d",
                static_cast<int32_t>(h.crc), topic, index));
  }
  // A partition carries one batch: what follows it would be acknowledged without being stored.
  const size_t trailing = w->bytes.size() - kafkaproto::kRecordBatchOverhead - h.records.size();
  if (trailing > 0) {
    return types::ErrInvalidRecord.WithSubError(
        Sprintf("error decoding batch for topic:%s partition:%d err:%d bytes follow the batch",
                topic, index, trailing));
  }
  if (auto rule = ValidateRecordBatch(c->pr.GetVersion(), h)) {
    return types::ErrInvalidRecord.WithSubError(
        Sprintf("error validating records batch for topic:%s partition:%d err:%s", topic, index,
                rule->Error()));
  }
  if (h.Codec() > 4) {
    return types::ErrInvalidRecord.WithSubError(
        Sprintf("error extracting compression type: %s",
                compression::ErrUnknownCompressionType().message()));
  }
  w->codec = compression::Type(h.Codec());
  w->data = h.records;
  if (w->codec.value() != compression::Type::kNone) {
    if (auto err = Decompress(w, c)) return err;
    if (w->needs_pool) return std::nullopt;
  }
  // Every record costs memory beside its bytes; a batch claiming more records than the request
  // has room for is refused before they are decoded.
  const size_t limit = config_.MaxDecodedRequestBytes;
  auto too_much = [&] {
    return types::ErrInvalidRecord.WithSubError(
        Sprintf("error decoding batch records for topic:%s partition:%d err:the request's "
                "records take more than %d bytes once decoded",
                topic, index, limit));
  };
  const size_t room = limit > c->decoded_bytes ? limit - c->decoded_bytes : 0;
  if (h.num_records > 0 && static_cast<size_t>(h.num_records) > room / kDecodedRecordOverhead) {
    return too_much();
  }
  // The budget is charged for the records the bytes can hold, not for what the header claims
  // (a record takes at least 7 bytes).
  const size_t claimed = static_cast<size_t>(std::max<int32_t>(h.num_records, 0));
  const size_t can_hold = std::min(claimed, w->data.size() / 7 + 1);
  if (!c->charge.TakeTo(c->charge.Held() + can_hold * kDecodedRecordOverhead)) {
    return OverDecodeBudget(budget_->Total());
  }
  c->decoded_bytes += claimed * kDecodedRecordOverhead;
  // Headers take far more room once listed than their two bytes on the wire: the walk stops at
  // the first record whose headers would not fit in what the request has left.
  const size_t header_room = limit > c->decoded_bytes ? limit - c->decoded_bytes : 0;
  const kafkaproto::RecordWalk walk =
      kafkaproto::WalkRecords(w->data, h.num_records, res.decoded, res.decodedHeaders,
                              kMaxRecordBytes, header_room / kDecodedHeaderOverhead);
  if (walk.end == kafkaproto::RecordWalk::kTooLarge) {
    return types::ErrMessageTooLarge.WithSubError(
        Sprintf("maximum:%dB, actual:%dB", kMaxRecordBytes, walk.record_bytes));
  }
  if (walk.end == kafkaproto::RecordWalk::kTooManyHeaders) return too_much();
  // A record cut short ends the batch without an error of its own: the count check below
  // refuses it.
  core::Error decode_err =
      walk.end == kafkaproto::RecordWalk::kMalformed ? walk.err : core::Error();
  // A batch holding fewer records than it claims is refused here: submitted, its count would
  // disagree with the offsets only after the records were committed.
  if (!decode_err && static_cast<int64_t>(res.decoded.size()) != h.num_records) {
    decode_err = core::Error(
        Sprintf("record batch claims %d records but holds %d", h.num_records, res.decoded.size()));
  }
  // Nor may it hold more than it counts: those would not be stored.
  if (!decode_err && walk.consumed != w->data.size()) {
    decode_err = core::Error(Sprintf("record batch holds %d bytes after its %d records",
                                     w->data.size() - walk.consumed, h.num_records));
  }
  if (!decode_err) {
    // Headers are known only once read; they are charged before the records copy them.
    const size_t header_cost = res.decodedHeaders.size() * kDecodedHeaderOverhead;
    if (header_cost > header_room) return too_much();
    if (!c->charge.TakeTo(c->charge.Held() + header_cost)) {
      return OverDecodeBudget(budget_->Total());
    }
    c->decoded_bytes += header_cost;
  }
  if (decode_err) {
    return types::ErrInvalidRecord.WithSubError(
        Sprintf("error decoding batch records with compression-codec %s for topic:%s "
                "partition:%d err:%s",
                w->codec.String(), topic, index, decode_err.message()));
  }
  return std::nullopt;
}

// One partition's record batch: checked, decompressed and decoded, its records appended to the
// submission. Each record's bytes are copied once, from the request (or the decompression
// buffer) into the record handed to the batcher. Large batches do their CPU work on the decode
// pool, so that they do not hold up the other connections of this event loop.
core::Task<std::optional<KafkaError>> ProduceHandler::DecodePartition(
    core::Context ctx, instrumentation::Scope scope, const TopicSettings* ts,
    const kafkaproto::ProduceRequest::PartitionProduceData* part, Call* c) {
  ProduceResources& res = c->res;
  const std::string_view topic = ts->name;
  std::string_view bytes = part->Records ? part->Records->view() : std::string_view();
  auto header = kafkaproto::ReadRecordBatchFrame(bytes);
  if (!header.ok()) {
    co_return types::ErrInvalidRecord.WithSubError(
        Sprintf("error decoding batch for topic:%s partition:%d err:%s", topic, part->Index,
                header.error().message()));
  }
  BatchWork w;
  w.ts = ts;
  w.index = part->Index;
  w.bytes = bytes;
  w.h = header.value();
  w.log_append_ms = WallMillis(clock_);
  // Decided once, before the CPU step that may run twice (inline, then on the pool): the second
  // run would otherwise see the append time already in place and keep the records' deltas.
  w.log_append = w.h.base_timestamp <= 0 || ts->ts_type == streampb::LOG_APPEND_TIME;
  if (w.log_append) w.h.base_timestamp = w.h.max_timestamp = w.log_append_ms;
  w.charge_base = c->charge.Held();
  const bool large = bytes.size() >= config_.InlineDecodeBytes;
  w.inline_limit = large ? 0 : std::max<size_t>(config_.InlineDecodeBytes, 1);
  BatchWork* wp = &w;
  auto decode = [this, wp, c] { return CheckAndDecode(wp, c); };
  core::Task<std::optional<KafkaError>> step = RunDecodeStep(large, decode);
  std::optional<KafkaError> err = co_await std::move(step);
  if (!err && w.needs_pool) {
    w.inline_limit = 0;
    w.needs_pool = false;
    core::Task<std::optional<KafkaError>> again = RunDecodeStep(true, decode);
    err = co_await std::move(again);
  }
  if (err) {
    if (err->Code() == types::ErrThrottlingQuotaExceeded.Code())
      CountBackpressure(ctx, scope, "decoded_bytes");
    co_return err;
  }
  res.headers.Prepare(res.decodedHeaders.size() + (c->vcid ? res.decoded.size() : 0));

  if (ts->key_validation || ts->value_validation) {
    auto valid = co_await ValidateRecordsSchemaRegistry(
        ctx, scope, std::string(topic), ts->key_validation, ts->key_strategy, ts->value_validation,
        ts->value_strategy, &res.decoded);
    if (!valid.ok()) {
      co_return types::ErrSchemaValidationErr.WithSubError(
          Sprintf("unexpected error when validating records against schema registry for "
                  "topic %s. Err: %s",
                  topic, valid.error().message()));
    }
    if (!valid.value() && !ts->warning_only) {
      co_return types::ErrInvalidRecord.WithSubError(Sprintf("invalid record for topic %s", topic));
    }
  }
  auto build = [this, wp, c] { return BuildRecords(*wp, c); };
  core::Task<std::optional<KafkaError>> built =
      RunDecodeStep(w.data.size() >= config_.InlineDecodeBytes, build);
  co_return co_await std::move(built);
}

std::optional<KafkaError> ProduceHandler::BuildRecords(const BatchWork& w, Call* c) {
  ProduceResources& res = c->res;
  const TopicSettings* ts = w.ts;
  const std::string_view topic = ts->name;
  const int32_t index = w.index;
  const kafkaproto::RecordBatch& h = w.h;
  TopicPartition tp{topic, index};
  int64_t uncompressed = 0;
  int64_t producer_id = h.producer_id;
  int16_t producer_epoch = h.producer_epoch;
  int32_t first_sequence = h.base_sequence;
  if (producer_id == 0) {
    producer_id = -1;
    producer_epoch = -1;
    first_sequence = -1;
  }
  std::vector<stream::segment::Record>& out = res.srb.Records;
  for (const kafkaproto::RecordView& d : res.decoded) {
    if (auto ke = ValidateKey(!d.key.has_value(), ts->cleanup_policy, topic, index)) {
      return *ke;
    }
    const int64_t delta = w.log_append ? 0 : d.timestamp_delta;
    uint32_t shard = static_cast<uint32_t>(index);
    if (index == -1) {
      if (ts->shards == 0) {
        return types::ErrUnknownTopicOrPartition.WithSubError(
            Sprintf("topic:%s has no partitions to choose from", topic));
      }
      shard = RandomU32() % static_cast<uint32_t>(ts->shards);
    }
    uncompressed += d.length;
    int64_t ts_ms = 0;
    core::WallTime stamp{};
    if (__builtin_add_overflow(h.base_timestamp, delta, &ts_ms) ||
        !MillisToWallTime(ts_ms, &stamp)) {
      return types::ErrInvalidRecord.WithSubError(
          Sprintf("record timestamp out of range for topic:%s partition:%d", topic, index));
    }
    stream::segment::Record& rec = out.emplace_back();
    if (d.key) rec.Key.emplace(*d.key);
    if (d.value) rec.Value.emplace(*d.value);
    rec.Timestamp = stamp;
    rec.ExpectedRecordOffset = -1;
    rec.ExpectedBatchOffset = -1;
    rec.TimestampType = static_cast<segmentpb::TimestampType>(ts->ts_type);
    rec.StreamID = ts->stream_id;
    rec.ShardID = shard;
    rec.ProducerID = producer_id;
    rec.ProducerEpoch = producer_epoch;
    rec.FirstSequence = first_sequence;
    rec.Headers.reserve(d.header_count + (c->vcid ? 1 : 0));
    for (uint32_t k = d.header_begin; k < d.header_begin + d.header_count; ++k) {
      const kafkaproto::RecordHeader& hd = res.decodedHeaders[k];
      // The header the agent stamps is read back as the record's virtual cluster: one sent by
      // the client would come first and fail every guarded read of the partition.
      if (c->vcid && hd.key == stream::segment::kVirtualClusterHeader) {
        return types::ErrInvalidRecord.WithSubError(
            Sprintf("record header %s is reserved, topic:%s partition:%d",
                    stream::segment::kVirtualClusterHeader, topic, index));
      }
      stream::segment::RecordHeader& o = rec.Headers.emplace_back();
      o.Key.assign(hd.key);
      if (hd.value) o.Value.emplace(*hd.value);
    }
    if (c->vcid) {
      stream::segment::RecordHeader& o = rec.Headers.emplace_back();
      o.Key = std::string(stream::segment::kVirtualClusterHeader);
      o.Value.emplace(reinterpret_cast<const char*>(c->vcid->data()), c->vcid->size());
      rec.VirtualClusterID = c->vcid;
    }
    res.headers.Take(rec.Headers.size());
  }
  if (res.headers.Used() != res.headers.Prepared()) {
    std::string v = xerrors::FormatInvariantViolation(
        Sprintf("expected to use %d headers from header pool, but only used: %d",
                res.headers.Prepared(), res.headers.Used()));
    return types::ErrKafkaStorageError.WithSubError(v);
  }
  res.numRecordsPerPartition[tp] = h.num_records;
  // Answers name an append time only where the topic keeps append times; a CreateTime
  // topic's records keep the producer's times, which clients then report.
  res.logAppendTimestampsMs[tp] = ts->ts_type == streampb::LOG_APPEND_TIME ? w.log_append_ms : -1;
  res.uncompressedBytesPerPartition[tp] = uncompressed;
  res.compressedBytesPerPartition[tp] = static_cast<int64_t>(h.records.size());
  c->total += h.num_records;
  return std::nullopt;
}

// The fault point, the one submission of every record, and the checks on what it returned.
core::Task<std::optional<KafkaError>> ProduceHandler::SubmitRecords(
    core::Context ctx, instrumentation::Scope scope, std::optional<SequencingPromise> sequenced,
    Call* c) {
  ProduceResources& res = c->res;
  core::Task<core::Error> fault_point =
      chaos::MaybeFaultAsync(chaos::FaultKafkaProduce, ctx, clock_);
  if (core::Error fault = co_await std::move(fault_point)) {
    co_return types::ErrKafkaStorageError.WithSubError(fault.message());
  }
  if (res.srb.Records.empty()) {
    // A request whose authorized topics list no partitions is answered with empty lists;
    // authorized partitions without any record are a fault.
    if (c->authorized_partitions) {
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
      co_return types::ErrKafkaStorageError.WithSubError(v);
    }
    co_return std::nullopt;
  }
  // Decoded alongside the connection's earlier Produce requests, the records still go to the
  // batcher after theirs.
  if (const core::Event* prior = ctx.Value(server::PriorProduceHandoverKey)) {
    core::Task<core::Error> turn = xsync::AwaitEvent(*prior, ctx);
    if (core::Error err = co_await std::move(turn)) {
      co_return types::ErrKafkaStorageError.WithSubError(Sprintf(
          "error waiting for the connection's earlier produce requests: %s", err.message()));
    }
  }
  core::TimePoint submitted_at = clock_.Now();
  auto submitted =
      co_await d_.Batcher->SubmitForKafka(ctx, std::move(res.srb), std::move(sequenced));
  res.srb = SubmitBatch{};
  if (!submitted.ok()) {
    co_return types::ErrKafkaStorageError.WithSubError(
        Sprintf("error submitting batch: %s: %s", submitted.error().message(),
                core::FormatDuration(clock_.Now() - submitted_at)));
  }
  c->sub = std::move(submitted).value();
  const SubmitResult& sub = c->sub;
  if (sub.Offsets.empty()) {
    xerrors::LogInvariantViolationOnDefaultLogger("returned empty offsets but not error");
    co_return types::ErrKafkaStorageError.WithSubError("returned empty offsets but not error");
  }
  if (static_cast<int64_t>(sub.Offsets.size()) != c->total) {
    std::string v = xerrors::FormatInvariantViolation(
        Sprintf("returned different number of offsets(%d) to the number of submitted "
                "records(%d)",
                sub.Offsets.size(), c->total));
    scope.Logger().Error(ctx, v);
    co_return types::ErrKafkaStorageError.WithSubError(v);
  }
  if (sub.Offsets.size() != sub.FirstOffsets.size()) {
    std::string v = xerrors::FormatInvariantViolation(
        Sprintf("returned different number of offsets(%d) and first-offsets(%d)",
                sub.Offsets.size(), sub.FirstOffsets.size()));
    co_return types::ErrKafkaStorageError.WithSubError(v);
  }
  if (sub.Offsets.size() != sub.Outcomes.size()) {
    xerrors::LogInvariantViolationOnDefaultLogger(
        Sprintf("returned different number of offsets(%d) and outcomes(%d)", sub.Offsets.size(),
                sub.Outcomes.size()));
    co_return types::ErrBrokerNotAvailable;
  }
  co_return std::nullopt;
}

// The response: every topic and partition of the request in request order, each with the
// outcome of its batch.
std::optional<KafkaError> ProduceHandler::MapOutcomes(const core::Context& ctx,
                                                      const instrumentation::Scope& scope,
                                                      Call* c) {
  ProduceResources& res = c->res;
  const SubmitResult& sub = c->sub;
  const bool high_card = config_.EnableHighCardinalityMetrics;
  const instrumentation::MetricsScope& metrics = MetricsOf(scope);
  size_t i = 0;
  for (const auto& topic : c->pr.TopicData) {
    auto& tr = c->resp->Responses.emplace_back();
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
        return types::ErrKafkaStorageError.WithSubError(v);
      }
      int64_t n = count_it->second;
      if (n <= 0 || i >= sub.Outcomes.size()) {
        // No record of this partition was submitted, so no outcome belongs to it.
        pe.BaseOffset = -1;
        tr.PartitionResponses.push_back(std::move(pe));
        continue;
      }
      int32_t outcome = sub.Outcomes[i];
      // A partition that takes only offset-preserving writes (a mirror's copy) refuses an
      // ordinary produce this way: an expected refusal, not a broken answer.
      if (outcome == streampb::OUTCOME_UNEXPECTED_FETCH_OFFSET) {
        pe.ErrorCode = types::ErrInvalidRequest.Code();
        pe.BaseOffset = 0;
        pe.LogAppendTimeMs = -1;
        pe.LogStartOffset = -1;
        i += static_cast<size_t>(n);
        tr.PartitionResponses.push_back(std::move(pe));
        continue;
      }
      if (outcome < streampb::OUTCOME_SUCCESS || outcome > streampb::OUTCOME_STREAM_DELETED) {
        std::string v = xerrors::FormatInvariantViolation(
            Sprintf("invalid batch outcome: %s", OutcomeName(outcome)));
        return types::ErrInvalidRequest.WithSubError(v);
      }
      if (outcome == streampb::OUTCOME_SUCCESS || outcome == streampb::OUTCOME_DUPLICATE) {
        auto la = res.logAppendTimestampsMs.find(tp);
        if (la == res.logAppendTimestampsMs.end()) {
          std::string v = xerrors::FormatInvariantViolation(
              Sprintf("log append timestamp of records in request topic(%s) partition(%d) was not "
                      "recorded",
                      topic.Name, part.Index));
          return types::ErrKafkaStorageError.WithSubError(v);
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
  return std::nullopt;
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
    const std::vector<kafkaproto::RecordView>* records) {
  for (const auto& d : *records) {
    if (d.key && key_validation) {
      auto ok = co_await ValidateDataSchemaRegistry(ctx, scope, topic, true, key_strategy, *d.key);
      if (!ok.ok()) co_return ok.error();
      if (!ok.value()) co_return false;
    }
    if (d.value && value_validation) {
      auto ok =
          co_await ValidateDataSchemaRegistry(ctx, scope, topic, false, value_strategy, *d.value);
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
