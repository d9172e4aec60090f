#include "morva/internal/impl/pure/cache_memory.h"

#include <xxhash.h>

#include <mutex>
#include <utility>

#include "morva/internal/impl/pure/state_spec.h"
#include "morva/public/service/errors.h"

namespace morva::impl::pure {

using value::Value;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::TimePoint;

docs::FieldSpec CacheInitValuesField() {
  value::Object example;
  example.emplace(value::Bytes("Nickelback"), Value::String("1995"));
  example.emplace(value::Bytes("Spice Girls"), Value::String("1994"));
  example.emplace(value::Bytes("The Human League"), Value::String("1977"));
  return docs::FieldString("init_values",
                           "A table of key/value pairs that should be present in the cache on "
                           "initialization. This can be used to create static lookup tables.",
                           {Value::MakeObject(std::move(example))})
      .Map()
      .HasDefault(Value::MakeObject());
}

docs::ComponentSpec MemoryCacheSpec() {
  docs::ComponentSpec s = StablePluginSpec("memory", docs::TypeCache);
  s.Summary =
      "Stores key/value pairs in a map held in memory. This cache is therefore reset every time "
      "the service restarts. Each item in the cache has a TTL set from the moment it was last "
      "edited, after which it will be removed during the next compaction.";
  s.Description =
      "The compaction interval determines how often the cache is cleared of expired items, and "
      "this process is only triggered on writes to the cache. Access to the cache is blocked "
      "during this process.\n\nItem expiry can be disabled entirely by setting the "
      "`compaction_interval` to an empty string.\n\nThe field `init_values` can be used to "
      "prepopulate the memory cache with any number of key/value pairs which are exempt from "
      "TTLs:\n\n```yaml\ncache_resources:\n  - label: foocache\n    memory:\n      default_ttl: "
      "60s\n      init_values:\n        foo: bar\n```\n\nThese values can be overridden during "
      "execution, at which point the configured TTL is respected as usual.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("default_ttl",
                        "The default TTL of each item. After this period an item will be "
                        "eligible for removal during the next compaction.")
          .HasDefault(Value::String("5m")),
      docs::FieldString("compaction_interval",
                        "The period of time to wait before each compaction, at which point "
                        "expired items are removed. This field can be set to an empty string in "
                        "order to disable compactions/expiry entirely.")
          .HasDefault(Value::String("60s")),
      CacheInitValuesField(),
      docs::FieldInt("shards",
                     "A number of logical shards to spread keys across, increasing the shards "
                     "can have a performance benefit when processing a large number of keys.")
          .HasDefault(Value::Int(1))
          .Advanced(),
  });
  return s;
}

memoryCache::memoryCache(Duration default_ttl, Duration compaction_interval, int64_t shards,
                         const std::map<std::string, std::string>& init_values,
                         const vt::core::Clock& clock)
    : default_ttl_(default_ttl), comp_interval_(compaction_interval), clock_(clock) {
  size_t n = shards > 1 ? static_cast<size_t>(shards) : 1;
  shards_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    shards_.push_back(std::make_unique<shard>());
    shards_.back()->last_compaction = clock_.Now();
  }
  for (const auto& [k, v] : init_values) {
    shards_[ShardOf(k)]->items[k] = item{v, std::nullopt};
  }
}

size_t memoryCache::ShardOf(const std::string& key) const {
  if (shards_.size() == 1) return 0;
  uint64_t h = XXH64(key.data(), key.size(), 0);
  return static_cast<size_t>(h % shards_.size());
}

size_t memoryCache::ItemsHeld(size_t i) const {
  std::shared_lock lock(shards_[i]->mu);
  return shards_[i]->items.size();
}

bool memoryCache::Expired(const item& it) const {
  return comp_interval_ != Duration::zero() && it.expires.has_value() && *it.expires < clock_.Now();
}

void memoryCache::Compact(shard& s) {
  if (comp_interval_ == Duration::zero()) return;
  if (clock_.Since(s.last_compaction) < comp_interval_) return;
  for (auto it = s.items.begin(); it != s.items.end();) {
    if (Expired(it->second)) {
      s.items.erase(it++);
    } else {
      ++it;
    }
  }
  s.last_compaction = clock_.Now();
}

std::optional<TimePoint> memoryCache::ExpiryOf(std::optional<Duration> ttl) const {
  return clock_.Now() + (ttl ? *ttl : default_ttl_);
}

vt::core::Task<Result<std::string>> memoryCache::Get(vt::core::Context, std::string key) {
  shard& s = *shards_[ShardOf(key)];
  std::optional<item> found;
  {
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it != s.items.end()) found = it->second;
  }
  if (!found || Expired(*found)) co_return pub::service::ErrKeyNotFound();
  co_return std::move(found->value);
}

vt::core::Task<Error> memoryCache::Set(vt::core::Context, std::string key, std::string value,
                                       std::optional<Duration> ttl) {
  std::optional<TimePoint> expires = ExpiryOf(ttl);
  shard& s = *shards_[ShardOf(key)];
  {
    std::unique_lock lock(s.mu);
    Compact(s);
    s.items.insert_or_assign(std::move(key), item{std::move(value), expires});
  }
  co_return Error();
}

vt::core::Task<Error> memoryCache::Add(vt::core::Context, std::string key, std::string value,
                                       std::optional<Duration> ttl) {
  std::optional<TimePoint> expires = ExpiryOf(ttl);
  shard& s = *shards_[ShardOf(key)];
  {
    std::unique_lock lock(s.mu);
    // Presence is tested before compacting: an expired item not yet removed still counts.
    if (s.items.contains(key)) co_return pub::service::ErrKeyAlreadyExists();
    Compact(s);
    s.items.emplace(std::move(key), item{std::move(value), expires});
  }
  co_return Error();
}

vt::core::Task<Error> memoryCache::Delete(vt::core::Context, std::string key) {
  shard& s = *shards_[ShardOf(key)];
  {
    std::unique_lock lock(s.mu);
    Compact(s);
    s.items.erase(key);
  }
  co_return Error();
}

vt::core::Task<Error> memoryCache::Close(vt::core::Context) { co_return Error(); }

Result<std::shared_ptr<memoryCache>> NewMemCacheFromConfig(const docs::ParsedConfig& conf,
                                                           const vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(Duration ttl, conf.FieldDuration({"default_ttl"}));
  VT_ASSIGN_OR_RETURN(std::string comp_text, conf.FieldString({"compaction_interval"}));
  Duration comp = Duration::zero();
  if (!comp_text.empty()) {
    VT_ASSIGN_OR_RETURN(comp, conf.FieldDuration({"compaction_interval"}));
  }
  VT_ASSIGN_OR_RETURN(int64_t shards, conf.FieldInt({"shards"}));
  VT_ASSIGN_OR_RETURN(auto init, conf.FieldStringMap({"init_values"}));
  return std::make_shared<memoryCache>(ttl, comp, shards, init, clock);
}

}  // namespace morva::impl::pure
