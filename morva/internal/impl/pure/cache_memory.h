#pragma once

// The `memory` cache: keys in maps held in memory, spread over independently locked shards by
// their XXH64 hash. Items expire a time-to-live after their last write; expired items stop being
// returned at once and leave memory at a compaction, which only a write runs, at most once per
// compaction interval and shard.

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/cache.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec MemoryCacheSpec();
// The `init_values` field the in-memory caches share.
docs::FieldSpec CacheInitValuesField();

// Each item is one 32-byte slot of its shard's table: the key and value bytes sit inside the slot
// when together they take at most 16 bytes, else in one allocation of their own.
class memoryCache final : public pub::service::Cache, public pub::service::BatchedAddCache {
 public:
  // A shard count below 2 makes one shard. A zero compaction interval disables expiry.
  memoryCache(vt::core::Duration default_ttl, vt::core::Duration compaction_interval,
              int64_t shards, const std::map<std::string, std::string>& init_values,
              const vt::core::Clock& clock);

  vt::core::Task<vt::core::Error> Add(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) override;
  // Every item as Add would take it, each shard locked once for all of its items.
  vt::core::Task<std::vector<vt::core::Error>> AddMulti(
      vt::core::Context ctx, std::vector<pub::service::CacheItem> items) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Delete(vt::core::Context ctx, std::string key) override;
  vt::core::Task<vt::core::Result<std::string>> Get(vt::core::Context ctx,
                                                    std::string key) override;
  vt::core::Task<vt::core::Error> Set(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) override;

  // The index of the shard that holds key.
  size_t ShardOf(std::string_view key) const;
  size_t ShardCount() const { return shards_.size(); }
  // Items held in memory by shard i, expired or not.
  size_t ItemsHeld(size_t i) const;

 private:
  // An item: its key and value bytes and its expiry (clock ticks; kNever for none). The key,
  // which the table hashes, never changes; the value and the expiry are replaced in place.
  class item {
   public:
    static constexpr int64_t kNever = INT64_MAX;
    // Empty when the bytes could not be allocated.
    static std::optional<item> Make(std::string_view key, std::string_view value, int64_t expires);
    item(item&& o) noexcept;
    item& operator=(item&& o) noexcept;
    item(const item&) = delete;
    item& operator=(const item&) = delete;
    ~item();

    std::string_view key() const { return {bytes(), klen_}; }
    std::string_view value() const { return {bytes() + klen_, vlen_}; }
    int64_t expires() const { return expires_; }
    // Takes the bytes and expiry of o, whose key is this one's: the table hands out its items
    // as const, and only what it does not hash changes.
    void Replace(item&& o) const { const_cast<item&>(*this) = std::move(o); }

   private:
    static constexpr size_t kInline = 16;
    item() = default;
    bool onHeap() const { return size_t{klen_} + vlen_ > kInline; }
    const char* bytes() const { return onHeap() ? heap_ : inline_; }
    void Release();

    uint32_t klen_ = 0;
    uint32_t vlen_ = 0;
    int64_t expires_ = kNever;
    union {
      char inline_[kInline];
      char* heap_;
    };
  };
  static_assert(sizeof(item) == 32);
  struct itemHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>()(k); }
    size_t operator()(const item& it) const { return (*this)(it.key()); }
  };
  struct itemEq {
    using is_transparent = void;
    static std::string_view K(std::string_view k) { return k; }
    static std::string_view K(const item& it) { return it.key(); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return K(a) == K(b);
    }
  };
  struct shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_set<item, itemHash, itemEq> items;
    vt::core::TimePoint last_compaction;
  };

  bool Expired(const item& it, vt::core::TimePoint now) const;
  bool CompactionDue(const shard& s, vt::core::TimePoint now) const;
  void Compact(shard& s, vt::core::TimePoint now);
  int64_t ExpiryOf(std::optional<vt::core::Duration> ttl, vt::core::TimePoint now) const;
  // Add with the shard's lock held.
  vt::core::Error AddLocked(shard& s, std::string_view key, std::string_view value,
                            std::optional<vt::core::Duration> ttl, vt::core::TimePoint now);
  // Set with the shard's lock held.
  vt::core::Error SetLocked(shard& s, std::string_view key, std::string_view value,
                            int64_t expires);

  const vt::core::Duration default_ttl_;
  const vt::core::Duration comp_interval_;
  const vt::core::Clock& clock_;
  std::vector<std::unique_ptr<shard>> shards_;
};

vt::core::Result<std::shared_ptr<memoryCache>> NewMemCacheFromConfig(const docs::ParsedConfig& conf,
                                                                     const vt::core::Clock& clock);

}  // namespace morva::impl::pure
