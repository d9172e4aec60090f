/*
 * Keeps key/value pairs in memory, spread over shards that each have their own mutex, item set and
 * last compaction time. A key's hash picks its shard, so calls on keys of different shards do not
 * wait for each other. Writers lock the shard exclusively, may first sweep out its expired items,
 * then store or erase; Get locks it shared and only hides expired items. The helpers that take a
 * shard do no locking, so outside the constructor their caller must hold its mutex.
 */
#include "morva/internal/impl/pure/cache_memory.h"

#include <xxhash.h>

#include <cstring>
#include <mutex>
#include <new>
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

// NewMemCacheFromConfig reads these fields by name, so a rename must be made in both places. The
// two durations are declared as strings and parsed only when the cache is built.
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

// Packs key and value back to back into one buffer, inline or on the heap depending on the
// lengths, which is why those are set before onHeap is asked. Yields nullopt when a length does
// not fit in 32 bits or the allocation fails.
std::optional<memoryCache::item> memoryCache::item::Make(std::string_view key,
                                                         std::string_view value, int64_t expires) {
  if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) return std::nullopt;
  item it;
  it.klen_ = static_cast<uint32_t>(key.size());
  it.vlen_ = static_cast<uint32_t>(value.size());
  it.expires_ = expires;
  char* to = it.inline_;
  if (it.onHeap()) {
    to = new (std::nothrow) char[key.size() + value.size()];
    if (to == nullptr) {
      // With the lengths at zero the destructor does not try to free a heap pointer that was never
      // set.
      it.klen_ = it.vlen_ = 0;
      return std::nullopt;
    }
    it.heap_ = to;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(to, key.data(), key.size());
  if (!value.empty()) std::memcpy(to + key.size(), value.data(), value.size());
  return it;
}

// Takes over the buffer; zeroing the source's lengths keeps its destructor from freeing the block
// now owned here.
memoryCache::item::item(item&& o) noexcept : klen_(o.klen_), vlen_(o.vlen_), expires_(o.expires_) {
  std::memcpy(inline_, o.inline_, kInline);  // the inline bytes or the heap pointer
  o.klen_ = o.vlen_ = 0;
}

memoryCache::item& memoryCache::item::operator=(item&& o) noexcept {
  if (this != &o) {
    // Must run before the lengths are overwritten, since they tell whether the old contents are on
    // the heap.
    Release();
    klen_ = o.klen_;
    vlen_ = o.vlen_;
    expires_ = o.expires_;
    std::memcpy(inline_, o.inline_, kInline);
    o.klen_ = o.vlen_ = 0;
  }
  return *this;
}

memoryCache::item::~item() { Release(); }

void memoryCache::item::Release() {
  if (onHeap()) delete[] heap_;
  klen_ = vlen_ = 0;
}

namespace {

Error ErrNoRoom() { return Error("cache item could not be stored: out of memory or too large"); }

int64_t Ticks(TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

memoryCache::memoryCache(Duration default_ttl, Duration compaction_interval, int64_t shards,
                         const std::map<std::string, std::string>& init_values,
                         const vt::core::Clock& clock)
    : default_ttl_(default_ttl), comp_interval_(compaction_interval), clock_(clock) {
  // Zero or negative shard counts become one, so there is a shard for every key.
  size_t n = shards > 1 ? static_cast<size_t>(shards) : 1;
  shards_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    shards_.push_back(std::make_unique<shard>());
    // Starting from the construction time puts the first compaction one full interval later.
    shards_.back()->last_compaction = clock_.Now();
  }
  // No lock is needed as nothing else can reach the cache yet. Seeded items never expire, but a
  // later Set of the same key gives it an ordinary expiry.
  for (const auto& [k, v] : init_values) {
    (void)SetLocked(*shards_[ShardOf(k)], k, v, item::kNever);
  }
}

// The seed and the shard count are fixed for the cache's life, so a key maps to the same shard on
// every call.
size_t memoryCache::ShardOf(std::string_view key) const {
  if (shards_.size() == 1) return 0;
  uint64_t h = XXH64(key.data(), key.size(), 0);
  return static_cast<size_t>(h % shards_.size());
}

// Counts expired items too, until a compaction removes them.
size_t memoryCache::ItemsHeld(size_t i) const {
  std::shared_lock lock(shards_[i]->mu);
  return shards_[i]->items.size();
}

// The comparison is strict: an item written at 0s with a TTL of 300s is still live at exactly 300s
// and expired just after. A zero compaction interval turns expiry off for reads as well as sweeps.
bool memoryCache::Expired(const item& it, TimePoint now) const {
  return comp_interval_ != Duration::zero() && it.expires() != item::kNever &&
         it.expires() < Ticks(now);
}

bool memoryCache::CompactionDue(const shard& s, TimePoint now) const {
  return comp_interval_ != Duration::zero() && now - s.last_compaction >= comp_interval_;
}

// Walks the whole shard, so the write that triggers it pays for the sweep and holds up that shard
// alone. With a 60s interval, a write 59s after the last sweep removes nothing and one at 60s
// does.
void memoryCache::Compact(shard& s, TimePoint now) {
  if (!CompactionDue(s, now)) return;
  absl::erase_if(s.items, [&](const item& it) { return Expired(it, now); });
  s.last_compaction = now;
}

// A TTL given by the caller wins over the default, even when it is zero.
int64_t memoryCache::ExpiryOf(std::optional<Duration> ttl, TimePoint now) const {
  return Ticks(now + std::chrono::duration_cast<TimePoint::duration>(ttl ? *ttl : default_ttl_));
}

Error memoryCache::SetLocked(shard& s, std::string_view key, std::string_view value,
                             int64_t expires) {
  // Built before the set is touched, so a failure leaves any old value in place.
  std::optional<item> fresh = item::Make(key, value, expires);
  if (!fresh) return ErrNoRoom();
  auto it = s.items.find(key);
  if (it != s.items.end()) {
    // The key is equal to the old one, so the item can stay where it is in the set.
    it->Replace(std::move(*fresh));
  } else {
    s.items.insert(std::move(*fresh));
  }
  return Error();
}

Error memoryCache::AddLocked(shard& s, std::string_view key, std::string_view value,
                             std::optional<Duration> ttl, TimePoint now) {
  // Presence is tested before compacting: an expired item not yet removed still counts.
  if (CompactionDue(s, now)) {
    // Returning here skips the sweep and leaves it due for the next write to the shard.
    if (s.items.contains(key)) return pub::service::ErrKeyAlreadyExists();
    Compact(s, now);
  }
  std::optional<item> fresh = item::Make(key, value, ExpiryOf(ttl, now));
  if (!fresh) {
    // A key already present is reported as such even when the new item could not be built.
    return s.items.contains(key) ? pub::service::ErrKeyAlreadyExists() : ErrNoRoom();
  }
  // One look-up: the item goes in unless its key is there.
  if (!s.items.insert(std::move(*fresh)).second) return pub::service::ErrKeyAlreadyExists();
  return Error();
}

vt::core::Task<Result<std::string>> memoryCache::Get(vt::core::Context, std::string key) {
  shard& s = *shards_[ShardOf(key)];
  std::optional<std::string> found;
  {
    std::shared_lock lock(s.mu);
    auto it = s.items.find(std::string_view(key));
    // The value is copied out under the lock, as a writer may replace or erase the item once it is
    // released.
    if (it != s.items.end() && !Expired(*it, clock_.Now())) found.emplace(it->value());
  }
  if (!found) co_return pub::service::ErrKeyNotFound();
  co_return std::move(*found);
}

vt::core::Task<Error> memoryCache::Set(vt::core::Context, std::string key, std::string value,
                                       std::optional<Duration> ttl) {
  shard& s = *shards_[ShardOf(key)];
  Error err;
  {
    std::unique_lock lock(s.mu);
    // Read after the lock is won, so time spent waiting for it does not shorten the item's TTL.
    const TimePoint now = clock_.Now();
    Compact(s, now);
    err = SetLocked(s, key, value, ExpiryOf(ttl, now));
  }
  co_return err;
}

vt::core::Task<Error> memoryCache::Add(vt::core::Context, std::string key, std::string value,
                                       std::optional<Duration> ttl) {
  shard& s = *shards_[ShardOf(key)];
  Error err;
  {
    std::unique_lock lock(s.mu);
    err = AddLocked(s, key, value, ttl, clock_.Now());
  }
  co_return err;
}

// Each result lands at its item's own index. Of two items with the same key, the second is refused
// if the first was stored. Shards are locked one after another, never together, so other callers
// can see part of a batch.
vt::core::Task<std::vector<Error>> memoryCache::AddMulti(
    vt::core::Context, std::vector<pub::service::CacheItem> items) {
  std::vector<Error> out(items.size());
  if (shards_.size() == 1) {
    shard& s = *shards_[0];
    std::unique_lock lock(s.mu);
    const TimePoint now = clock_.Now();
    for (size_t i = 0; i < items.size(); ++i) {
      out[i] = AddLocked(s, items[i].Key, items[i].Value, items[i].TTL, now);
    }
    co_return out;
  }
  // The items' indexes grouped by shard, each group in the items' order (a counting sort), so
  // that every shard is locked once and a key given twice is added in order.
  std::vector<uint32_t> shard_of(items.size());
  // Group k will be order[start[k]] up to, but not including, order[start[k + 1]]; the extra entry
  // closes the last group. For items in shards 1, 0, 1 of two, the counts 0, 1, 2 sum to 0, 1, 3
  // and order becomes 1, 0, 2.
  std::vector<size_t> start(shards_.size() + 1, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    shard_of[i] = static_cast<uint32_t>(ShardOf(items[i].Key));
    ++start[shard_of[i] + 1];
  }
  for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  std::vector<size_t> order(items.size());
  {
    // A separate cursor per shard, because start is still needed below to bound the groups.
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (size_t i = 0; i < items.size(); ++i) order[next[shard_of[i]]++] = i;
  }
  for (size_t k = 0; k < shards_.size(); ++k) {
    if (start[k] == start[k + 1]) continue;
    shard& s = *shards_[k];
    std::unique_lock lock(s.mu);
    const TimePoint now = clock_.Now();
    for (size_t j = start[k]; j < start[k + 1]; ++j) {
      pub::service::CacheItem& it = items[order[j]];
      out[order[j]] = AddLocked(s, it.Key, it.Value, it.TTL, now);
    }
  }
  co_return out;
}

vt::core::Task<Error> memoryCache::Delete(vt::core::Context, std::string key) {
  shard& s = *shards_[ShardOf(key)];
  {
    std::unique_lock lock(s.mu);
    // The sweep comes before the look-up because it may erase this very item. Deleting an absent
    // key is not an error.
    Compact(s, clock_.Now());
    auto it = s.items.find(std::string_view(key));
    if (it != s.items.end()) s.items.erase(it);
  }
  co_return Error();
}

// There is nothing to stop, since compaction runs only inside writes.
vt::core::Task<Error> memoryCache::Close(vt::core::Context) { co_return Error(); }

Result<std::shared_ptr<memoryCache>> NewMemCacheFromConfig(const docs::ParsedConfig& conf,
                                                           const vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(Duration ttl, conf.FieldDuration({"default_ttl"}));
  VT_ASSIGN_OR_RETURN(std::string comp_text, conf.FieldString({"compaction_interval"}));
  // Zero means no compaction and no expiry. The text is checked first so that an empty string
  // selects this and is never parsed as a duration.
  Duration comp = Duration::zero();
  if (!comp_text.empty()) {
    VT_ASSIGN_OR_RETURN(comp, conf.FieldDuration({"compaction_interval"}));
  }
  VT_ASSIGN_OR_RETURN(int64_t shards, conf.FieldInt({"shards"}));
  VT_ASSIGN_OR_RETURN(auto init, conf.FieldStringMap({"init_values"}));
  return std::make_shared<memoryCache>(ttl, comp, shards, init, clock);
}

}  // namespace morva::impl::pure
