/*
 * Provides helpers around Kafka requests: metric tag sets, timeout limits, log levels and a
 * reduced copy of a request. Tag sets come from process-wide caches, each created on first use
 * through a function-local static and keyed by the values that make up its tags. The outcome tag
 * is worded in one function, so success, cancellation and failure are told apart the same way
 * wherever it appears.
 */
#include "pkg/kafka/utils/requests.h"

#include <tuple>

#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/registry.h"
#include "pkg/instrumentation/cache/cached_tag_set.h"
#include "pkg/logging/attr.h"

namespace vt::kafka::utils {

using instrumentation::types::NewTagSet;
using instrumentation::types::TagSet;

namespace {

constexpr int kMaxCachedKafkaKeys = 80;
// The three are success, canceled and error; the caches that pair an outcome with another value
// multiply by this to have room for each combination.
constexpr int kMaxOutcomes = 3;
constexpr int kMaxCachedTopics = 50;
constexpr int kMaxCachedLibraries = 10;

// Success is tested first, so canceled has no effect when success is true.
logging::Attr Outcome(bool success, bool canceled) {
  return logging::StringAttr("outcome", success ? "success" : canceled ? "canceled" : "error");
}

std::string KeyName(int16_t key) { return std::string(kafkaproto::NameForKey(key)); }

// release() gives up ownership and the cache is never deleted, so references to it stay valid
// during exit.
auto& KeyCache() {
  static auto* c =
      instrumentation::cache::NewCachedTagSet<int16_t>(kMaxCachedKafkaKeys, [](const int16_t& k) {
        return NewTagSet({logging::StringAttr("kafka_key", KeyName(k))});
      }).release();
  return *c;
}

using KeyOutcome = std::tuple<int16_t, bool, bool>;
auto& KeyOutcomeCache() {
  static auto* c =
      instrumentation::cache::NewCachedTagSet<KeyOutcome>(
          kMaxCachedKafkaKeys * kMaxOutcomes,
          [](const KeyOutcome& k) {
            return NewTagSet({logging::StringAttr("kafka_key", KeyName(std::get<0>(k))),
                              Outcome(std::get<1>(k), std::get<2>(k))});
          })
          .release();
  return *c;
}

using EmptyOutcome = std::tuple<bool, bool, bool>;
auto& EmptyOutcomeCache() {
  static auto* c =
      instrumentation::cache::NewCachedTagSet<EmptyOutcome>(kMaxOutcomes * 2, [](const EmptyOutcome&
                                                                                     k) {
        return NewTagSet({logging::StringAttr("empty_response", std::get<0>(k) ? "true" : "false"),
                          Outcome(std::get<1>(k), std::get<2>(k))});
      }).release();
  return *c;
}

// Allocates a new cache on each call, so callers must keep the result in a static, as those below
// do. The key is captured as a pointer and must outlive the cache, which string literals do.
auto& NamedCache(const char* key, bool forward, int cap) {
  return *instrumentation::cache::NewCachedTagSet<std::string>(cap, [key, forward](
                                                                        const std::string& v) {
            std::vector<logging::Attr> attrs{logging::StringAttr(key, v)};
            if (forward) attrs.push_back(logging::BoolAttr("__vl_forward", true));
            return NewTagSet(std::move(attrs));
          }).release();
}

bool IsCanceled(const core::Error& err) { return err && core::Is(err, core::ErrCanceled()); }

}  // namespace

TagSet GetKafkaKeyTagSet(int16_t key) { return KeyCache().GetOrCreate(key); }

TagSet GetKafkaKeyAndOutcomeTagSet(int16_t key, const core::Error& err) {
  return KeyOutcomeCache().GetOrCreate({key, !err, IsCanceled(err)});
}

TagSet GetKafkaFetchEmptyResponseAndOutcomeTagSet(bool empty, const core::Error& err) {
  return GetKafkaFetchEmptyResponseAndOutcomeTagSet(empty, !err, IsCanceled(err));
}
TagSet GetKafkaFetchEmptyResponseAndOutcomeTagSet(bool empty, bool success, bool canceled) {
  return EmptyOutcomeCache().GetOrCreate({empty, success, canceled});
}

TagSet KafkaTopicTags(const std::string& topic) {
  static auto& c = NamedCache("topic", false, kMaxCachedTopics);
  return c.GetOrCreate(topic);
}
// Needs its own cache: the lookup key is the topic here too, but the stored tags differ by
// __vl_forward.
TagSet KafkaForwardControlPlaneTopicTags(const std::string& topic) {
  static auto& c = NamedCache("topic", true, kMaxCachedTopics);
  return c.GetOrCreate(topic);
}
TagSet ClientLibraryTags(const std::string& library) {
  static auto& c = NamedCache("client_library", false, kMaxCachedLibraries);
  return c.GetOrCreate(library);
}
TagSet ClientLibraryForwardControlPlaneTags(const std::string& library) {
  static auto& c = NamedCache("client_library", true, kMaxCachedLibraries);
  return c.GetOrCreate(library);
}

// Keeps a timeout between 500 ms and 30 s: 100 ms, zero or a negative value becomes 500 ms, 45 s
// becomes 30 s, and 10 s is kept.
core::Duration ClampTimeout(core::Duration timeout) {
  constexpr core::Duration kMin = std::chrono::milliseconds(500);
  constexpr core::Duration kMax = std::chrono::seconds(30);
  if (timeout < kMin) return kMin;
  if (timeout > kMax) return kMax;
  return timeout;
}

std::pair<core::Context, core::CancelFunc> EnforceTimeoutBounds(const core::Context& ctx,
                                                                core::Duration timeout) {
  return core::WithTimeout(ctx, ClampTimeout(timeout));
}

// 27 is a rebalance in progress and 79 a missing member id, both ordinary steps of joining a
// group, so they are warnings, as is any failure caused by cancellation.
logging::Level GetErrorLogLevel(const types::KafkaError& err, const core::Error& cause) {
  if (err.Code() == 27 || err.Code() == 79 || IsCanceled(cause)) return logging::LevelWarn;
  return logging::LevelError;
}

// Null and non-produce requests come back as the same object. A produce request is rebuilt from
// its version, topic names and partition indexes; the rest is a default or a fixed value, so the
// result shows the request's shape and not the acks or timeout the client asked for.
std::shared_ptr<const kafkaproto::Request> StripSensitiveFieldsFromRequest(
    std::shared_ptr<const kafkaproto::Request> req) {
  if (!req || req->ApiKey() != 0) return req;
  // The cast relies on key 0 being Produce, which the check above has established.
  const auto& p = static_cast<const kafkaproto::ProduceRequest&>(*req);
  auto out = std::make_shared<kafkaproto::ProduceRequest>();
  out->TimeoutMs = 15000;
  out->Acks = 0;
  out->SetVersion(p.GetVersion());
  for (const auto& t : p.TopicData) {
    auto& ot = out->TopicData.emplace_back();
    ot.Name = t.Name;
    for (const auto& part : t.PartitionData) {
      auto& op = ot.PartitionData.emplace_back();
      op.Index = part.Index;
      // One "*" replaces the records whatever their size, so their length is not shown either.
      op.Records = kafkaproto::Bytes(std::string("*"));
    }
  }
  return out;
}

}  // namespace vt::kafka::utils
