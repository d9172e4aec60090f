#pragma once

// The `memory` cache: keys in maps held in memory, spread over independently locked shards by
// their XXH64 hash. Items expire a time-to-live after their last write; expired items stop being
// returned at once and leave memory at a compaction, which only a write runs, at most once per
// compaction interval and shard.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/cache.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec MemoryCacheSpec();
// The `init_values` field the in-memory caches share.
docs::FieldSpec CacheInitValuesField();

class memoryCache final : public pub::service::Cache {
 public:
  // A shard count below 2 makes one shard. A zero compaction interval disables expiry.
  memoryCache(vt::core::Duration default_ttl, vt::core::Duration compaction_interval,
              int64_t shards, const std::map<std::string, std::string>& init_values,
              const vt::core::Clock& clock);

  vt::core::Task<vt::core::Error> Add(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> Delete(vt::core::Context ctx, std::string key) override;
  vt::core::Task<vt::core::Result<std::string>> Get(vt::core::Context ctx,
                                                    std::string key) override;
  vt::core::Task<vt::core::Error> Set(vt::core::Context ctx, std::string key, std::string value,
                                      std::optional<vt::core::Duration> ttl) override;

  // The index of the shard that holds key.
  size_t ShardOf(const std::string& key) const;
  size_t ShardCount() const { return shards_.size(); }
  // Items held in memory by shard i, expired or not.
  size_t ItemsHeld(size_t i) const;

 private:
  struct item {
    std::string value;
    std::optional<vt::core::TimePoint> expires;  // none: never
  };
  struct shard {
    mutable std::shared_mutex mu;
    absl::flat_hash_map<std::string, item> items;
    vt::core::TimePoint last_compaction;
  };

  bool Expired(const item& it) const;
  void Compact(shard& s);
  std::optional<vt::core::TimePoint> ExpiryOf(std::optional<vt::core::Duration> ttl) const;

  const vt::core::Duration default_ttl_;
  const vt::core::Duration comp_interval_;
  const vt::core::Clock& clock_;
  std::vector<std::unique_ptr<shard>> shards_;
};

vt::core::Result<std::shared_ptr<memoryCache>> NewMemCacheFromConfig(const docs::ParsedConfig& conf,
                                                                     const vt::core::Clock& clock);

}  // namespace morva::impl::pure
