/*
 * Stores the messages of a batch in a named cache resource, under keys and optional TTLs worked
 * out per message from expressions. NewCacheOutput checks the configuration, parses both
 * expressions once and hands a CacheWriter to the async writer, which is built with the in-flight
 * limit. WriteBatch resolves keys, TTLs and values first, and only then asks the manager for the
 * cache, passing a callback that starts the store. The outcome of the store comes back through a
 * local of WriteBatch, apart from the error of the cache access itself.
 */
#include "morva/internal/impl/pure/output_cache.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::pure {

using component::cache::TTLItem;
using component::cache::V1;
using tarquish::field::ExpressionPtr;
using value::Value;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// The returned error is always empty; what Set reports goes to `out`, so the caller can tell a
// failed store from a failed cache access. Key and value are taken by value and so live in the
// coroutine's frame, while `c` and `out` must outlive the task.
Task<Error> SetOne(V1* c, Context ctx, std::string key, std::string value,
                   std::optional<Duration> ttl, Error* out) {
  Task<Error> call = c->Set(std::move(ctx), std::move(key), std::move(value), ttl);
  *out = co_await std::move(call);
  co_return Error();
}

Task<Error> SetMany(V1* c, Context ctx, std::map<std::string, TTLItem> items, Error* out) {
  Task<Error> call = c->SetMulti(std::move(ctx), std::move(items));
  *out = co_await std::move(call);
  co_return Error();
}

// WriteBatch changes no member and keeps its working state in locals, so overlapping calls do not
// disturb each other's results.
class CacheWriter final : public component::output::AsyncSink {
 public:
  CacheWriter(bundle::NewManagementPtr mgr, std::string target, ExpressionPtr key,
              ExpressionPtr ttl)
      : mgr_(std::move(mgr)),
        target_(std::move(target)),
        key_(std::move(key)),
        ttl_(std::move(ttl)),
        log_(mgr_->Logger()) {}

  // Nothing is opened or held here, because every write looks the cache up again by its name.
  Task<Error> Connect(Context) override { co_return Error(); }
  Task<Error> Close(Context) override { co_return Error(); }

  Task<Error> WriteBatch(Context ctx, message::Batch batch) override {
    // Stays empty if the callback never runs, so it means success only when the access error is
    // empty too.
    Error res;
    if (batch.Len() < 2) {
      Result<std::string> key = key_->String(0, &batch);
      if (!key.ok()) {
        co_return Error(vt::core::Sprintf("key interpolation error: %v", key.error().message()));
      }
      Result<std::optional<Duration>> ttl = TTLOf(0, batch);
      if (!ttl.ok()) co_return ttl.error();
      std::string value(batch.Get(0).AsBytes().view());
      std::optional<Duration> d = *ttl;
      std::string k = *key;
      // Captures `k`, `value` and `res` by reference: they sit in this coroutine's frame, which
      // stays alive while the access is awaited below.
      bundle::CacheAccessFn fn = [ctx, &k, &value, d, &res](V1& c) {
        return SetOne(&c, ctx, k, value, d, &res);
      };
      Task<Error> access = mgr_->AccessCache(ctx, target_, fn);
      Error aerr = co_await std::move(access);
      // An access error wins, since the store may then not have run at all; otherwise the store's
      // own result is the answer.
      co_return aerr ? aerr : res;
    }
    // Keyed by the resolved key, so a later message replaces an earlier one with the same key:
    // keys x, y, x leave two items, x holding the third message.
    std::map<std::string, TTLItem> items;
    for (size_t i = 0; i < batch.Len(); ++i) {
      int64_t idx = static_cast<int64_t>(i);
      // A failure for any message returns before the cache is touched, so nothing of the batch is
      // stored.
      Result<std::optional<Duration>> ttl = TTLOf(idx, batch);
      if (!ttl.ok()) co_return ttl.error();
      Result<std::string> key = key_->String(idx, &batch);
      if (!key.ok()) co_return vt::core::Errorf("key interpolation error: %w", key.error());
      items[*key] = TTLItem{std::string(batch.Get(idx).AsBytes().view()), *ttl};
    }
    bundle::CacheAccessFn fn = [ctx, &items, &res](V1& c) {
      // Moves the map out of the enclosing frame, so this callback can deliver the items only
      // once.
      return SetMany(&c, ctx, std::move(items), &res);
    };
    Task<Error> access = mgr_->AccessCache(ctx, target_, fn);
    Error aerr = co_await std::move(access);
    co_return aerr ? aerr : res;
  }

 private:
  // The message's TTL: none for an empty text.
  Result<std::optional<Duration>> TTLOf(int64_t idx, message::Batch& batch) const {
    Result<std::string> text = ttl_->String(idx, &batch);
    if (!text.ok()) return vt::core::Errorf("ttl interpolation error: %w", text.error());
    // Decided per message: one can go without a TTL while its neighbour in the same batch carries
    // 60s.
    if (text->empty()) return std::optional<Duration>();
    Result<Duration> d = vt::core::ParseDuration(*text);
    // An unreadable duration fails the write instead of falling back to no TTL.
    if (!d.ok()) {
      log_->Debug("Invalid duration string for TTL field: %v", d.error().message());
      return vt::core::Errorf("ttl field: %w", d.error());
    }
    return std::optional<Duration>(*d);
  }

  // Must stay declared before `log_`, whose initialiser reads this member after the constructor's
  // parameter has been moved from.
  bundle::NewManagementPtr mgr_;
  std::string target_;
  ExpressionPtr key_, ttl_;
  log::ModularPtr log_;
};

}  // namespace

docs::ComponentSpec CacheOutputSpec() {
  docs::ComponentSpec s = StablePluginSpec("cache", docs::TypeOutput, {"Services"});
  s.Summary = "Stores each message in a cache.";
  s.Description =
      "Caches are configured as resources, where there's a wide variety to choose from.\n\n"
      ":::info Interpolation\nThe `target` field must reference a configured cache resource "
      "label like this:\n:::\n\n```yaml\noutput:\n  cache:\n    target: foo\n    key: "
      "${!json(\"document.id\")}\n\ncache_resources:\n  - label: foo\n    memcached:\n      "
      "addresses:\n        - localhost:11211\n      default_ttl: 60s\n```\n\nIn order to create "
      "a unique `key` value per item you should use function interpolations.\n\n## "
      "Performance\n\nThis output benefits from sending multiple messages in flight in parallel "
      "for improved performance. You can tune the max number of in flight messages (or message "
      "batches) with the field `max_in_flight`.";
  // The field names must match those NewCacheOutput reads. `ttl` is optional and has no default,
  // hence the Contains check there.
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("target", "The target cache to store messages in."),
      docs::FieldString(
          "key",
          "The key to store messages by, function interpolation should be "
          "used in order to derive a unique key for each message.",
          {Value::String("${!count(\"items\")}-${!timestamp_unix_nano()}"),
           Value::String("${!json(\"doc.id\")}"), Value::String("${!meta(\"kafka_key\")}")})
          .IsInterpolated()
          .HasDefault(Value::String("${!count(\"items\")}-${!timestamp_unix_nano()}")),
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
      docs::FieldInt("max_in_flight",
                     "The maximum number of messages to have in flight at a given time. "
                     "Increase this to improve throughput.")
          .HasDefault(Value::Int(64)),
  });
  return s;
}

Result<component::output::StreamedPtr> NewCacheOutput(const docs::ParsedConfig& conf,
                                                      bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(int64_t max_in_flight, conf.FieldInt({"max_in_flight"}));
  if (max_in_flight < 1) {
    return Error(vt::core::Sprintf("max_in_flight must be at least 1, got %v", max_in_flight));
  }
  VT_ASSIGN_OR_RETURN(std::string target, conf.FieldString({"target"}));
  VT_ASSIGN_OR_RETURN(std::string key_text, conf.FieldString({"key"}));
  // Parsing here makes a malformed expression fail the build of the output rather than its first
  // write.
  Result<ExpressionPtr> key = mgr->TarquEnvironment()->NewField(key_text);
  if (!key.ok()) {
    return Error(vt::core::Sprintf("failed to parse key expression: %v", key.error().message()));
  }
  std::string ttl_text = conf.Contains({"ttl"}) ? conf.FieldString({"ttl"}).value_or("") : "";
  Result<ExpressionPtr> ttl = mgr->TarquEnvironment()->NewField(ttl_text);
  if (!ttl.ok()) {
    return Error(vt::core::Sprintf("failed to parse ttl expression: %v", ttl.error().message()));
  }
  // An unknown cache name is refused at build time; the check needs `target` before it is moved
  // into the writer.
  if (!mgr->ProbeCache(target)) {
    return Error(vt::core::Sprintf("cache resource '%v' was not found", target));
  }
  // The writer gets a copy of the handle, because the next statement moves the original away.
  auto w = std::make_shared<CacheWriter>(mgr, std::move(target), std::move(*key), std::move(*ttl));
  return component::output::StreamedPtr(component::output::NewAsyncWriter(
      "cache", static_cast<int>(max_in_flight), std::move(w), std::move(mgr)));
}

}  // namespace morva::impl::pure
