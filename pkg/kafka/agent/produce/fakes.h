/*
 * Each fake answers from public fields that a test sets beforehand and records what it was called
 * with, so a test can steer the Produce path and then inspect it. Mutexes guard the recorded state
 * because requests may run on several threads. The metrics fakes keep sums under text keys. The
 * builders at the end turn plain records into encoded batches, which a test may then damage byte
 * by byte and seal again.
 */
#pragma once

// In-memory stand-ins for the Produce path's neighbours and builders of produced record
// batches, shared by the tests and the benchmark.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kafkaproto/record_batch.h"
#include "pkg/acls/authorizer.h"
#include "pkg/instrumentation/cheap_metrics.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/agent/produce/batch.h"
#include "pkg/kafka/agent/produce/interfaces.h"
#include "pkg/kafka/utils/node_id.h"
#include "pkg/stream/pb/stream_error.h"

namespace vt::kafka::agent::produce::fakes {

// Accepts every submission: record i of a submission gets offset next + i; every record of a
// submission shares the first offset `next`; outcomes come from `outcome` (success by default).
class Batcher : public ProduceBatcher {
 public:
  // The source number doubles as the switch: 0 means no backpressure, any other value is reported
  // as the limit that was hit. It is read without mu, so set it before requests run.
  std::pair<bool, int> ShouldBackpressure() override {
    return {backpressure_source != 0, backpressure_source};
  }

  core::Task<core::Result<SubmitResult>> SubmitForKafka(
      core::Context ctx, SubmitBatch batch, std::optional<SequencingPromise> sequenced) override {
    // Resolved before anything can fail, so a caller waiting for its records to be queued is
    // released even when `fail` is set.
    if (sequenced) sequenced->Resolve(true);
    // The body has no co_await, so the lock is not held across a suspension.
    std::lock_guard lock(mu);
    // Deadlines are noted before the failure check and submissions after it, so a failed call adds
    // to `deadlines` only.
    if (keep) deadlines.push_back(ctx.Deadline());
    if (fail) co_return fail;
    SubmitResult r;
    for (size_t i = 0; i < batch.Records.size(); ++i) {
      r.Offsets.push_back(next + i);
      // First offsets come from their own field, not from `next`. With the defaults, three records
      // get offsets 100, 101 and 102, first offsets 7, 7 and 7, and the next submission starts at
      // 103.
      r.FirstOffsets.push_back(first_offset);
      r.Outcomes.push_back(outcome ? outcome(batch.Records[i], i) : 1);
    }
    next += batch.Records.size();
    // Runs on the finished result, so a test can return wrong lengths or values; `next` has
    // already moved on and is not affected.
    if (mangle) mangle(r);
    // The batch is moved away last, since the loop and the advance of `next` still read its
    // records.
    if (keep) submissions.push_back(std::move(batch));
    co_return r;
  }

  std::mutex mu;
  // When false, neither submissions nor deadlines are stored, so long runs do not grow memory.
  bool keep = true;  // keep every submission for inspection
  int backpressure_source = 0;
  core::Error fail;
  uint64_t next = 100;
  uint64_t first_offset = 7;
  std::function<int32_t(const stream::segment::Record&, size_t)> outcome;
  std::function<void(SubmitResult&)> mangle;
  std::vector<SubmitBatch> submissions;
  std::vector<std::optional<core::TimePoint>> deadlines;
};

// A topic table in memory. Dropping a token only records it: the topic stays, and the next Get
// returns whatever the table then holds.
class Topics : public TopicResolver {
 public:
  // A topic with `shards` partitions, stream ID `id` and the given configuration entries.
  void Add(const std::string& name, uint32_t id, int shards,
           streampb::TimestampType ts = streampb::CREATE_TIME,
           std::function<void(streampb::StreamConfiguration&)> configure = nullptr) {
    // Each call builds a new description and replaces the pointer in the map. Entries handed out
    // earlier keep the old description, much as a stale cache entry would.
    auto d = std::make_shared<streampb::DescribeStreamResponse>();
    d->set_stream_id(id);
    d->set_stream_name(name);
    d->set_timestamp_type(ts);
    for (int i = 0; i < shards; ++i) d->add_shards();
    if (configure) configure(*d->mutable_configuration());
    std::lock_guard lock(mu);
    topics[name] = d;
  }

  core::Task<core::Result<TopicEntry>> Get(core::Context, std::string topic) override {
    std::lock_guard lock(mu);
    // Counts failed and missing lookups too, so it gives the number of calls, not of hits.
    gets++;
    if (fail) co_return fail;
    auto it = topics.find(topic);
    if (it == topics.end()) {
      streampb::Error e;
      // This code is what lets callers tell a missing topic from other failures, which a test
      // produces through `fail`.
      e.set_code(streampb::Error::RESOURCE_NOT_FOUND_ERROR);
      e.set_message("stream not found");
      co_return stream::pb::NewStreamError(e);
    }
    TopicEntry e;
    // Derived from the stream ID but different from it: stream 3 has token 30, so code that mixes
    // the two up is noticed. The same ID gives the same token after a reload.
    e.Token = static_cast<cache::Token>(it->second->stream_id()) * 10;
    e.Description = it->second;
    co_return e;
  }
  void DeleteToken(cache::Token token) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      deleted.push_back(token);
      // The hook is copied under the lock and called after its release, because it may call Add,
      // which locks the same mutex and would deadlock.
      hook = on_delete;
    }
    if (hook) hook();
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<streampb::DescribeStreamResponse>> topics;
  core::Error fail;
  int gets = 0;
  std::vector<cache::Token> deleted;
  // Runs after a token is dropped (outside the lock), e.g. to change what the next Get loads.
  std::function<void()> on_delete;
};

// Allows every operation except those on a name in `denied`, and records each Authorize call.
class Authorizer : public acls::AclAuthorizer {
 public:
  core::Task<core::Result<bool>> AreACLsEnabled(core::Context,
                                                acls::AuthorizableRequestContext) override {
    co_return true;
  }
  core::Task<acls::AuthorizeResult> Authorize(core::Context, instrumentation::Scope,
                                              acls::AuthorizableRequestContext rc,
                                              acls::Operation op) override {
    acls::AuthorizeResult r;
    {
      std::lock_guard lock(mu);
      contexts.push_back(rc);
      ops.push_back(op);
      // The three results are set independently: with `fail` set, `authorized` can still be true,
      // so the code under test must look at the errors as well.
      r.err = fail;
      r.kafka_error = kafka_error;
      r.authorized = denied.count(op.Pattern.Name) == 0;
    }
    co_return r;
  }
  // Always allows and records nothing; `denied` has no effect here.
  core::Task<acls::AuthorizeResult> AuthorizeByResourceType(core::Context, instrumentation::Scope,
                                                            acls::AuthorizableRequestContext,
                                                            acls::OperationType,
                                                            acls::ResourceType) override {
    acls::AuthorizeResult r;
    r.authorized = true;
    co_return r;
  }

  std::mutex mu;
  // Compared with the exact name in the operation's pattern, whatever the resource type.
  std::set<std::string> denied;
  core::Error fail;
  std::optional<types::KafkaError> kafka_error;
  std::vector<acls::AuthorizableRequestContext> contexts;
  std::vector<acls::Operation> ops;
};

// Values whose text starts with "bad" are invalid; "boom" fails the lookup.
class Schemas : public SchemaValidator {
 public:
  // The outcome depends on the bytes alone; the strategy is recorded but does not change the
  // subject, which is the topic with "-key" or "-value" added.
  core::Task<SchemaValidation> ValidateRecord(core::Context, std::string strategy,
                                              std::string topic, bool is_key,
                                              std::string bytes) override {
    {
      std::lock_guard lock(mu);
      // Recorded before the outcome is chosen, so failing checks are listed too. The value "bad1"
      // appears as "value:bad1".
      calls.push_back((is_key ? "key:" : "value:") + bytes);
      strategies.push_back(strategy);
    }
    SchemaValidation v;
    v.Subject = topic + (is_key ? "-key" : "-value");
    // An exact match, while "bad" below is a prefix: "boom2" counts as valid and "badly" as
    // invalid.
    if (bytes == "boom") {
      v.Outcome = "schema registry request error";
      v.Err = core::Error("registry unreachable");
    } else if (bytes.rfind("bad", 0) == 0) {
      v.Outcome = "invalid record";
    } else {
      v.Outcome = std::string(kValidRecordOutcome);
    }
    co_return v;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> strategies;
};

// Remembers every counter and distribution call as "name|tags" → summed value.
class Metrics : public instrumentation::InternalMetricsClient {
 public:
  using TagSet = instrumentation::TagSet;
  using BucketSet = instrumentation::BucketSet;
  // All three distribution variants, like the three counter variants below, end up under the same
  // kind of key, so a test need not know which one the code picked.
  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet&) const override {
    Add("d", n, t, v);
  }
  void DistributionLowCard(std::string_view n, const TagSet& t, double v,
                           const BucketSet&) const override {
    Add("d", n, t, v);
  }
  void DistributionRaw(std::string_view n, const TagSet& t, double v,
                       const BucketSet&) const override {
    Add("d", n, t, v);
  }
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override {
    Add("c", n, t, static_cast<double>(c));
  }
  void IncCounterLowCard(std::string_view n, const TagSet& t, int64_t c) const override {
    Add("c", n, t, static_cast<double>(c));
  }
  void IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const override {
    Add("c", n, t, static_cast<double>(c));
  }
  // Latencies and gauges are dropped, so they cannot be asserted on.
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const TagSet&, core::Duration,
                      const BucketSet&) const override {}
  void LatencyRaw(std::string_view, const TagSet&, core::Duration,
                  const BucketSet&) const override {}
  void SetGauge(std::string_view, const TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const TagSet&, double) const override {}
  TagSet Tags() const override { return {}; }
  // The added attributes are ignored and the same object comes back, so calls through a derived
  // client land in the same maps and under keys without those attributes.
  instrumentation::MetricsClientPtr With(std::vector<logging::Attr>) const override {
    return self_.lock();
  }
  instrumentation::MetricsClientPtr WithoutTags() const override { return self_.lock(); }

  // "c|name|k:vk:v" (counters) or "d|name|..." (distributions); absent keys read 0.
  double Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? 0 : it->second;
  }
  // The number of calls, where Get gives their sum: distributions of 5 and 7 under one key read 12
  // from Get and 2 from Count.
  size_t Count(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second;
  }
  // Use this instead of the constructor: it sets self_, without which With and WithoutTags return
  // null. The pointer is weak because an object owning itself would never be freed.
  static std::shared_ptr<Metrics> New() {
    auto m = std::make_shared<Metrics>();
    m->self_ = m;
    return m;
  }

 private:
  // Const because the interface's recording methods are, hence the mutable members.
  void Add(const char* kind, std::string_view n, const TagSet& t, double v) const {
    std::lock_guard lock(mu_);
    std::string key = std::string(kind) + "|" + std::string(n) + "|" + t.ConcatTags();
    values_[key] += v;
    calls_[key]++;
  }
  mutable std::mutex mu_;
  mutable std::map<std::string, double> values_;
  mutable std::map<std::string, size_t> calls_;
  std::weak_ptr<Metrics> self_;
};

// Records IncCounter alone; the other calls, IncCounterCheap included, do nothing. Keys are
// "name|tags" with no kind in front, unlike those of Metrics. Create it with New so that With has
// an object to return.
class CheapMetrics : public instrumentation::CheapMetricsScope {
 public:
  using TagSet = instrumentation::TagSet;
  using BucketSet = instrumentation::BucketSet;
  void Distribution(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void DistributionCheap(std::string_view, double, const BucketSet&) const override {}
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override {
    std::lock_guard lock(mu_);
    counters_[std::string(n) + "|" + t.ConcatTags()] += c;
  }
  void IncCounterCheap(std::string_view, int64_t) const override {}
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyCheap(std::string_view, core::Duration, const BucketSet&) const override {}
  void SetGauge(std::string_view, const TagSet&, double) const override {}
  void SetGaugeCheap(std::string_view, double) const override {}
  core::Error Start(const core::Context&, const logging::Logger&) const override { return {}; }
  TagSet Tags() const override { return {}; }
  instrumentation::CheapMetricsScopePtr With(std::vector<logging::Attr>) const override {
    return self_.lock();
  }
  instrumentation::CheapMetricsScopePtr WithoutTags() const override { return self_.lock(); }

  int64_t Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = counters_.find(key);
    return it == counters_.end() ? 0 : it->second;
  }
  static std::shared_ptr<CheapMetrics> New() {
    auto m = std::make_shared<CheapMetrics>();
    m->self_ = m;
    return m;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, int64_t> counters_;
  std::weak_ptr<CheapMetrics> self_;
};

// The defaults describe an uncompressed batch from a producer without idempotence, which Kafka
// marks with -1 in all three producer fields.
struct BatchSpec {
  uint8_t codec = 0;
  int64_t first_timestamp = 1'600'000'000'000;
  int64_t producer_id = -1;
  int16_t producer_epoch = -1;
  int32_t base_sequence = -1;
};

// A valid batch (CRC and lengths filled in) holding the records.
inline std::string MakeBatch(const std::vector<kafkaproto::Record>& records, BatchSpec spec = {}) {
  kafkaproto::RecordBatch b;
  // Only the codec is set, so the other attribute bits, such as timestamp type and transactional,
  // stay clear.
  b.attributes = spec.codec;
  b.base_timestamp = spec.first_timestamp;
  b.max_timestamp = spec.first_timestamp;
  b.producer_id = spec.producer_id;
  b.producer_epoch = spec.producer_epoch;
  b.base_sequence = spec.base_sequence;
  // The delta of the last record: 2 for three records. The empty case is handled apart, as it
  // would otherwise give -1.
  b.last_offset_delta = records.empty() ? 0 : static_cast<int32_t>(records.size()) - 1;
  std::string out;
  core::Error err = kafkaproto::AppendRecordBatch(out, b, records);
  // A batch that cannot be encoded comes back as an empty string, so the failure appears where the
  // test uses it.
  if (err) return "";
  return out;
}

// Writes a big-endian integer of n bytes at off.
inline void PutBE(std::string& s, size_t off, uint64_t v, size_t n) {
  // The highest byte goes first: 0x0102 with n = 2 shifts by 8 and then 0, writing 01 02. The
  // string must already reach off + n, and n may be at most 8, since a shift by 64 is undefined.
  for (size_t i = 0; i < n; ++i) s[off + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}

// Recomputes the length and CRC fields after a test edited the batch (records section = all
// bytes after the header).
inline void FixBatch(std::string& b) { kafkaproto::SealRecordBatch(b.data(), b.size()); }

// Pass nullopt for a null key or value; an empty string is a present field of length zero, which
// Kafka treats differently.
inline kafkaproto::Record Rec(std::optional<std::string_view> key,
                              std::optional<std::string_view> value, int64_t ts_delta = 0,
                              std::vector<kafkaproto::RecordHeader> headers = {}) {
  kafkaproto::Record r;
  r.key = key;
  r.value = value;
  r.timestamp_delta = ts_delta;
  r.headers = std::move(headers);
  return r;
}

}  // namespace vt::kafka::agent::produce::fakes
