/*
 * Two processors that work on a named cache resource: one runs a configured operation per message,
 * the other drops messages whose key was seen before. Both resolve interpolated fields against the
 * batch and reach the cache through the manager by name for each call, with a timeout around it.
 * The operation itself runs in a small coroutine that writes its outcome into the caller's
 * storage, which keeps an error of the operation apart from a failure to reach the cache. The
 * first processor keeps failed messages in the batch and flags them, while the second may return
 * fewer messages or no batch. The builders at the end parse the expressions and check that the
 * resource exists before a processor is created.
 */
#include "morva/internal/impl/pure/processor_cache.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "morva/internal/tracing/tracing.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::pure {

using component::cache::V1;
using tarquish::field::ExpressionPtr;
using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// The outcome of one operation: its error, and for `get` the stored bytes.
struct opResult {
  Error err;
  // Set after a successful get, even if the stored value is empty. Its presence, not its length,
  // decides whether the payload is replaced.
  std::optional<std::string> bytes;
};

enum class cacheOperator { set, add, get, del };

// The match is exact and case-sensitive, so "Set" or an empty string is an error. The names
// accepted here have to stay in step with the options in CacheProcessorSpec.
Result<cacheOperator> cacheOperatorFromString(const std::string& op) {
  if (op == "set") return cacheOperator::set;
  if (op == "add") return cacheOperator::add;
  if (op == "get") return cacheOperator::get;
  if (op == "delete") return cacheOperator::del;
  return Error(vt::core::Sprintf("operator not recognised: %v", op));
}

// Writes the operation's own error to out->err and returns an empty error itself, so whatever
// AccessCache reports can be read as an access failure. The strings are taken by value and live in
// the coroutine frame, but c and out are plain pointers that must outlive the task. The value and
// ttl are ignored by get and delete.
Task<Error> RunOperator(V1* c, cacheOperator op, Context ctx, std::string key, std::string value,
                        std::optional<Duration> ttl, opResult* out) {
  switch (op) {
    case cacheOperator::set: {
      Task<Error> call = c->Set(std::move(ctx), std::move(key), std::move(value), ttl);
      out->err = co_await std::move(call);
      break;
    }
    case cacheOperator::add: {
      Task<Error> call = c->Add(std::move(ctx), std::move(key), std::move(value), ttl);
      out->err = co_await std::move(call);
      break;
    }
    case cacheOperator::get: {
      Task<Result<std::string>> call = c->Get(std::move(ctx), std::move(key));
      Result<std::string> got = co_await std::move(call);
      if (got.ok()) {
        out->bytes = std::move(*got);
      } else {
        out->err = got.error();
      }
      break;
    }
    case cacheOperator::del: {
      Task<Error> call = c->Delete(std::move(ctx), std::move(key));
      out->err = co_await std::move(call);
      break;
    }
  }
  co_return Error();
}

// Adds *items to c, leaving one result per item in *out.
Task<Error> RunAddMulti(V1* c, Context ctx, std::vector<component::cache::KeyedItem>* items,
                        std::vector<Error>* out) {
  // The items are moved out of the caller's vector, so their number has to be taken before this
  // runs.
  Task<std::vector<Error>> call = c->AddMulti(std::move(ctx), std::move(*items));
  *out = co_await std::move(call);
  // Errors of single items travel in *out; the returned error stays empty for the same reason as
  // in RunOperator.
  co_return Error();
}

// Runs the operator on the named cache under ctx, bounded by kCacheCallTimeout; the access
// error when the resource could not be reached, else the operator's.
Task<opResult> CallCache(const bundle::NewManagement* mgr, const Context& ctx,
                         const std::string& name, cacheOperator op, std::string key,
                         std::string value, std::optional<Duration> ttl) {
  std::pair<Context, vt::core::CancelFunc> bounded = vt::core::WithTimeout(ctx, kCacheCallTimeout);
  opResult res;
  Context call_ctx = bounded.first;
  // The references captured here stay valid because this coroutine's frame waits at the await
  // below until the access is over. The key and value are copied into RunOperator and not moved,
  // so the callback leaves its captures intact.
  bundle::CacheAccessFn fn = [op, call_ctx, &key, &value, ttl, &res](V1& c) {
    return RunOperator(&c, op, call_ctx, key, value, ttl, &res);
  };
  Task<Error> access = mgr->AccessCache(call_ctx, name, fn);
  Error aerr = co_await std::move(access);
  // Cancelling once the access has finished releases the timeout context at once instead of when
  // the timeout runs out.
  bounded.second();
  // An access error replaces whatever the operation left in res.err.
  if (aerr) res.err = aerr;
  co_return res;
}

// Reports failure through *err together with a null pointer, and leaves *err alone on success.
// Callers can therefore share one Error across several calls, provided that it starts empty and is
// checked after each call.
ExpressionPtr ParseField(const bundle::NewManagement& mgr, const std::string& text,
                         const char* what, Error* err) {
  Result<ExpressionPtr> e = mgr.TarquEnvironment()->NewField(text);
  if (!e.ok()) {
    *err = Error(vt::core::Sprintf("failed to parse %v expression: %v", what, e.error().message()));
    return nullptr;
  }
  return *e;
}

// Performs one cache call per message, in batch order, waiting for each before starting the next.
// With add, a key repeated within a batch is therefore stored by its first message and reported as
// existing for the second. The cache is held by name and looked up through the manager, so there
// is nothing to release in Close.
class cacheProc final : public component::processor::AutoObservedBatched {
 public:
  cacheProc(ExpressionPtr key, ExpressionPtr value, ExpressionPtr ttl, bundle::NewManagementPtr mgr,
            std::string name, cacheOperator op)
      : key_(std::move(key)),
        value_(std::move(value)),
        ttl_(std::move(ttl)),
        mgr_(std::move(mgr)),
        cacheName_(std::move(name)),
        operator_(op) {}

  // A message that fails at some step is reported through ctx.OnError and skipped; it stays in the
  // batch at its position, and the messages after it are still processed. The output is one batch
  // with the same number of messages.
  Task<Result<std::vector<message::Batch>>> ProcessBatch(
      component::processor::BatchProcContext& ctx, message::Batch batch) override {
    for (size_t i = 0; i < batch.Len(); ++i) {
      int64_t idx = static_cast<int64_t>(i);
      Result<std::string> key = key_->String(idx, &batch);
      if (!key.ok()) {
        ctx.OnError(vt::core::Errorf("key interpolation error: %w", key.error()), idx, nullptr);
        continue;
      }
      // The value and ttl are resolved for every operator, also for get and delete which do not
      // use them. An interpolation error in either keeps the cache call from being made.
      Result<value::Bytes> value = value_->Bytes(idx, &batch);
      if (!value.ok()) {
        ctx.OnError(vt::core::Errorf("value interpolation error: %w", value.error()), idx, nullptr);
        continue;
      }
      Result<std::string> ttl_text = ttl_->String(idx, &batch);
      if (!ttl_text.ok()) {
        ctx.OnError(vt::core::Errorf("ttl interpolation error: %w", ttl_text.error()), idx,
                    nullptr);
        continue;
      }
      // An empty ttl text leaves this unset, so no expiry is requested for the item. A text such
      // as "60s" becomes a duration of one minute, and one that does not parse fails the message
      // before the cache is touched.
      std::optional<Duration> ttl;
      if (!ttl_text->empty()) {
        Result<Duration> d = vt::core::ParseDuration(*ttl_text);
        if (!d.ok()) {
          ctx.OnError(vt::core::Errorf("ttl must be a duration: %w", d.error()), idx, nullptr);
          continue;
        }
        ttl = *d;
      }
      // The key is passed as a copy because the error messages below still need it.
      Task<opResult> call = CallCache(mgr_.get(), ctx.Context(), cacheName_, operator_, *key,
                                      std::string(value->view()), ttl);
      opResult res = co_await std::move(call);
      if (res.err) {
        // An existing key gets a message of its own, since for add it is an expected outcome which
        // a later processor can test for; other errors are reported with the key and the cause.
        if (res.err.SameAs(component::ErrKeyAlreadyExists())) {
          ctx.OnError(Error(vt::core::Sprintf("key already exists: %v", *key)), idx, nullptr);
        } else {
          ctx.OnError(
              Error(vt::core::Sprintf("operator failed for key '%s': %v", *key, res.err.message())),
              idx, nullptr);
        }
        continue;
      }
      // Only get fills bytes, so after set, add and delete the payload stays as it was.
      if (res.bytes) {
        message::Part p = batch.Get(idx);
        p.SetBytes(value::Bytes::Adopt(std::move(*res.bytes)));
      }
    }
    std::vector<message::Batch> out;
    out.push_back(std::move(batch));
    co_return out;
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  ExpressionPtr key_, value_, ttl_;
  bundle::NewManagementPtr mgr_;
  std::string cacheName_;
  cacheOperator operator_;
};

// Keeps a message if its key could be newly added to the cache and drops it if the key was already
// there. The add is both the test and the record, so there is no gap between looking up a key and
// storing it. Keys are recorded before the messages travel on, hence a message that fails later
// and is sent again within the key's lifetime counts as a duplicate.
class dedupeProc final : public component::processor::AutoObservedBatched {
 public:
  // The counter is fetched through mgr_ and not through the parameter, which has already been
  // moved from at that point. This depends on dropped_on_err_ being declared after mgr_, as
  // members are initialised in declaration order.
  dedupeProc(log::ModularPtr log, bool drop_on_err, ExpressionPtr key, bundle::NewManagementPtr mgr,
             std::string name)
      : log_(std::move(log)),
        dropOnErr_(drop_on_err),
        key_(std::move(key)),
        mgr_(std::move(mgr)),
        cacheName_(std::move(name)),
        dropped_on_err_(mgr_->Metrics()->GetCounter("dedupe_cache_error_dropped")) {}

  // The batch's keys go to the cache in one call, added in the messages' order, so a key
  // repeated within the batch passes once.
  Task<Result<std::vector<message::Batch>>> ProcessBatch(
      component::processor::BatchProcContext& ctx, message::Batch batch) override {
    std::vector<component::cache::KeyedItem> items;
    // Parallel to items: entry j of both belongs to the same message. If the key of message 1 out
    // of 4 does not resolve, indexes is {0, 2, 3} and the second cache result belongs to message
    // 2.
    std::vector<int64_t> indexes;
    items.reserve(batch.Len());
    indexes.reserve(batch.Len());
    for (size_t i = 0; i < batch.Len(); ++i) {
      int64_t idx = static_cast<int64_t>(i);
      Result<std::string> key = key_->String(idx, &batch);
      // A message without a usable key is left out of indexes, so it cannot reach the output. This
      // holds whatever drop_on_err says, as that setting covers cache errors.
      if (!key.ok()) {
        ctx.OnError(vt::core::Errorf("key interpolation error: %w", key.error()), idx, nullptr);
        log_->Error("Dropped a message whose dedupe key did not resolve: %v",
                    key.error().message());
        continue;
      }
      // Just the key matters for the test, so the stored value is a fixed placeholder. No ttl is
      // given per item, which leaves the lifetime of a key to the cache's own settings.
      items.push_back(component::cache::KeyedItem{std::move(*key), "t", std::nullopt});
      indexes.push_back(idx);
    }
    std::vector<Error> errs;
    // If no key resolved there is nothing to add, and the cache is not contacted.
    if (!items.empty()) {
      Task<std::vector<Error>> call = AddAll(ctx.Context(), std::move(items));
      errs = co_await std::move(call);
    }
    message::Batch out;
    for (size_t j = 0; j < indexes.size(); ++j) {
      message::Part part = batch.Get(indexes[j]);
      // AddAll returns as many errors as it was given items, so j is valid here without a further
      // check.
      const Error& err = errs[j];
      // No error means that the key was new, so this is the first message to carry it.
      if (!err) {
        out.Append(std::move(part));
        continue;
      }
      if (vt::core::Is(err, component::ErrKeyAlreadyExists())) {
        tracing::GetActiveSpan(part).LogKV("event", {"dropped", "type", "deduplicated"});
        continue;
      }
      log_->Error("Cache error: %v", err.message());
      // By default a cache failure drops the message. The span event has the same text as for a
      // duplicate, so the counter and the log line are what tell the two apart.
      if (dropOnErr_) {
        dropped_on_err_->Incr(1);
        tracing::GetActiveSpan(part).LogKV("event", {"dropped", "type", "deduplicated"});
        continue;
      }
      // The error is attached while part still holds the message, before the move into out. The
      // index given is the position in the incoming batch, which can differ from the position in
      // out.
      ctx.OnError(err, indexes[j], &part);
      out.Append(std::move(part));
    }
    std::vector<message::Batch> result;
    // When everything was dropped the result holds no batch at all, so an empty one is not passed
    // on.
    if (out.Len() > 0) result.push_back(std::move(out));
    co_return result;
  }

  Task<Error> Close(Context) override { co_return Error(); }

 private:
  log::ModularPtr log_;
  bool dropOnErr_;
  ExpressionPtr key_;
  bundle::NewManagementPtr mgr_;
  std::string cacheName_;
  component::metrics::StatCounterPtr dropped_on_err_;

  // Adds every item under ctx, bounded by kCacheCallTimeout; one result per item, each the
  // access error when the cache could not be reached.
  Task<std::vector<Error>> AddAll(const Context& ctx,
                                  std::vector<component::cache::KeyedItem> items) {
    std::pair<Context, vt::core::CancelFunc> bounded =
        vt::core::WithTimeout(ctx, kCacheCallTimeout);
    // Taken before the call because RunAddMulti empties items.
    const size_t n = items.size();
    std::vector<Error> errs;
    Context call_ctx = bounded.first;
    // The callback captures locals by reference, which is valid because this frame stays suspended
    // until the access has completed.
    bundle::CacheAccessFn fn = [&call_ctx, &items, &errs](V1& c) {
      return RunAddMulti(&c, call_ctx, &items, &errs);
    };
    Task<Error> access = mgr_->AccessCache(call_ctx, cacheName_, fn);
    Error aerr = co_await std::move(access);
    bounded.second();
    // Guarantees one result per item, even if the access failed or the cache returned a list of
    // another length. With three items and an unreachable cache the caller gets the access error
    // three times, and so treats each message as a cache failure.
    if (aerr || errs.size() != n) errs.assign(n, aerr ? aerr : Error("cache gave no result"));
    co_return errs;
  }
};

}  // namespace

docs::ComponentSpec CacheProcessorSpec() {
  docs::ComponentSpec s = StablePluginSpec("cache", docs::TypeProcessor, {"Integration"});
  s.Summary =
      "Performs operations against a cache resource for each message, allowing you to store or "
      "retrieve data within message payloads.";
  s.Description =
      "For use cases where you wish to cache the result of processors consider using the "
      "`cached` processor instead.\n\nThis processor will interpolate functions within the `key` "
      "and `value` fields individually for each message. This allows you to specify dynamic keys "
      "and values based on the contents of the message payloads and metadata.";
  s.Footnotes =
      "## Operators\n\n### `set`\n\nSet a key in the cache to a value. If the key already exists "
      "the contents are overridden.\n\n### `add`\n\nSet a key in the cache to a value. If the key "
      "already exists the action fails with a 'key already exists' error, which can be detected "
      "with processor error handling.\n\n### `get`\n\nRetrieve the contents of a cached key and "
      "replace the original message payload with the result. If the key does not exist the "
      "action fails with an error, which can be detected with processor error handling.\n\n### "
      "`delete`\n\nDelete a key and its contents from the cache. If the key does not exist the "
      "action is a no-op and will not fail with an error.";
  s.Examples = {
      {"Deduplication",
       "Deduplication can be done using the add operator with a key extracted from the message "
       "payload, since it fails when a key already exists we can remove the duplicates using a "
       "mapping:",
       "pipeline:\n  processors:\n    - cache:\n        resource: foocache\n        operator: "
       "add\n        key: '${! json(\"message.id\") }'\n        value: \"storeme\"\n    - "
       "mapping: root = if errored() { deleted() }\n\ncache_resources:\n  - label: foocache\n    "
       "memory:\n      default_ttl: 60s\n"},
      {"Deduplication Batch-Wide",
       "Sometimes it's necessary to deduplicate a batch of messages (also known as a window) by "
       "a single identifying value. This can be done by introducing a `branch` processor, which "
       "executes the cache only once on behalf of the batch, in this case with a value make from "
       "a field extracted from the first and last messages of the batch:",
       "pipeline:\n  processors:\n    # Try and add one message to a cache that identifies the "
       "whole batch\n    - branch:\n        request_map: |\n          root = if batch_index() == "
       "0 {\n            json(\"id\").from(0) + json(\"meta.tail_id\").from(-1)\n          } else "
       "{ deleted() }\n        processors:\n          - cache:\n              resource: "
       "foocache\n              operator: add\n              key: ${! content() }\n              "
       "value: t\n    # Delete all messages if we failed\n    - mapping: |\n        root = if "
       "errored().from(0) {\n          deleted()\n        }\n"},
      {"Hydration",
       "It's possible to enrich payloads with content previously stored in a cache by using the "
       "`branch` processor:",
       "pipeline:\n  processors:\n    - branch:\n        processors:\n          - cache:\n      "
       "        resource: foocache\n              operator: get\n              key: '${! "
       "json(\"message.document_id\") }'\n        result_map: 'root.message.document = this'\n\n"
       "        # NOTE: If the data stored in the cache is not valid JSON then use\n        # "
       "something like this instead:\n        # result_map: 'root.message.document = content()."
       "string()'\n\ncache_resources:\n  - label: foocache\n    memcached:\n      addresses: [ "
       "\"TODO:11211\" ]\n"},
  };
  // The value and ttl fields are optional and have no default here; NewCacheProcessor puts an
  // empty text in their place. The other three fields must be given.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("resource", "The cache resource to target with this processor."),
      docs::FieldString("operator", "The operation to perform with the cache.")
          .HasOptions({"set", "add", "get", "delete"}),
      docs::FieldString("key", "A key to use with the cache.").IsInterpolated(),
      docs::FieldString("value", "A value to use with the cache (when applicable).")
          .IsInterpolated()
          .Optional(),
      docs::FieldString("ttl",
                        "The TTL of each individual item as a duration string. After this period "
                        "an item will be eligible for removal during the next compaction. Not "
                        "all caches support per-key TTLs, and those that do not will fall back "
                        "to their generally configured TTL setting.",
                        {Value::String("60s"), Value::String("5m"), Value::String("36h")})
          .IsInterpolated()
          .AtVersion("1.0.0")
          .Advanced()
          .Optional(),
  });
  return s;
}

// The drop_on_err default of true favours losing messages over passing possible duplicates while
// the cache is failing.
docs::ComponentSpec DedupeProcessorSpec() {
  docs::ComponentSpec s = StablePluginSpec("dedupe", docs::TypeProcessor, {"Utility"});
  s.Summary =
      "Deduplicates messages by storing a key value in a cache using the `add` operator. If the "
      "key already exists within the cache it is dropped.";
  s.Description =
      "Caches must be configured as resources, for more information check out the cache "
      "documentation.\n\nWhen using this processor with an output target that might fail you "
      "should always wrap the output within an indefinite `retry` block. This ensures that "
      "during outages your messages aren't reprocessed after failures, which would result in "
      "messages being dropped.\n\n## Batch Deduplication\n\nThis processor enacts on individual "
      "messages only, in order to perform a deduplication on behalf of a batch (or window) of "
      "messages instead use the `cache` processor.\n\n## Delivery Guarantees\n\nPerforming "
      "deduplication on a stream using a distributed cache voids any at-least-once guarantees "
      "that it previously had. This is because the cache will preserve message signatures even "
      "if the message fails to leave the pipeline, which would cause message loss in the event "
      "of an outage at the output sink followed by a restart of the pipeline.\n\nIf you intend to "
      "preserve at-least-once delivery guarantees you can avoid this problem by using a memory "
      "based cache. This is a compromise that can achieve effective deduplication but parallel "
      "deployments of the pipeline as well as service restarts increase the chances of "
      "duplicates passing undetected.";
  s.Examples = {{"Deduplicate based on Kafka key",
                 "The following configuration demonstrates a pipeline that deduplicates messages "
                 "based on the Kafka key.",
                 "pipeline:\n  processors:\n    - dedupe:\n        cache: keycache\n        key: "
                 "${! meta(\"kafka_key\") }\n\ncache_resources:\n  - label: keycache\n    "
                 "memory:\n      default_ttl: 60s\n"}};
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("cache", "The `cache` resource to target with this processor."),
      docs::FieldString("key",
                        "An interpolated string yielding the key to deduplicate by for each "
                        "message.",
                        {Value::String("${! meta(\"kafka_key\") }"),
                         Value::String("${! content().hash(\"xxhash64\") }")})
          .IsInterpolated(),
      docs::FieldBool("drop_on_err",
                      "Whether messages should be dropped when the cache returns a general "
                      "error such as a network issue.")
          .HasDefault(Value::Bool(true)),
  });
  return s;
}

Result<component::processor::V1Ptr> NewCacheProcessor(const docs::ParsedConfig& conf,
                                                      bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string resource, conf.FieldString({"resource"}));
  VT_ASSIGN_OR_RETURN(std::string op_text, conf.FieldString({"operator"}));
  VT_ASSIGN_OR_RETURN(std::string key_text, conf.FieldString({"key"}));
  // A missing value or ttl becomes an empty text and is parsed like any other expression, so
  // cacheProc has three expressions to resolve and needs no null checks. The empty ttl then
  // resolves to no per-item expiry.
  std::string value_text = conf.FieldString({"value"}).value_or("");
  std::string ttl_text = conf.FieldString({"ttl"}).value_or("");
  if (resource.empty()) return Error("cache name must be specified");
  VT_ASSIGN_OR_RETURN(cacheOperator op, cacheOperatorFromString(op_text));
  Error err;
  ExpressionPtr key = ParseField(*mgr, key_text, "key", &err);
  if (err) return err;
  ExpressionPtr value = ParseField(*mgr, value_text, "value", &err);
  if (err) return err;
  ExpressionPtr ttl = ParseField(*mgr, ttl_text, "ttl", &err);
  if (err) return err;
  // An unknown resource name is refused at construction and not at the first message. The check
  // keeps no handle to the cache; each call looks it up again by name.
  if (!mgr->ProbeCache(resource)) {
    return Error(vt::core::Sprintf("cache resource '%v' was not found", resource));
  }
  auto proc = std::make_shared<cacheProc>(std::move(key), std::move(value), std::move(ttl), mgr,
                                          resource, op);
  // The wrapper supplies the BatchProcContext through which cacheProc reports errors of single
  // messages.
  return component::processor::NewAutoObservedBatchedProcessor("cache", std::move(proc), mgr);
}

Result<component::processor::V1Ptr> NewDedupeProcessor(const docs::ParsedConfig& conf,
                                                       bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string cache, conf.FieldString({"cache"}));
  VT_ASSIGN_OR_RETURN(std::string key_text, conf.FieldString({"key"}));
  VT_ASSIGN_OR_RETURN(bool drop_on_err, conf.FieldBool({"drop_on_err"}));
  // This covers the configured text alone. An expression that resolves to an empty key for some
  // messages is still accepted at run time, and those messages are then deduplicated against one
  // another.
  if (key_text.empty()) return Error("dedupe key must not be empty");
  Error err;
  ExpressionPtr key = ParseField(*mgr, key_text, "key", &err);
  if (err) return err;
  // As in NewCacheProcessor, a resource that does not exist stops construction.
  if (!mgr->ProbeCache(cache)) {
    return Error(vt::core::Sprintf("cache resource '%v' was not found", cache));
  }
  // mgr is passed as a copy because the wrapper on the next line needs it as well.
  auto proc = std::make_shared<dedupeProc>(mgr->Logger(), drop_on_err, std::move(key), mgr, cache);
  return component::processor::NewAutoObservedBatchedProcessor("dedupe", std::move(proc), mgr);
}

}  // namespace morva::impl::pure
