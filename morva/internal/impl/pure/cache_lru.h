#pragma once

// The `lru` cache (a bounded cache evicting by a plain least-recently-used list, the adaptive
// replacement cache or the two-queue cache) and the `ttlru` cache (a bounded least-recently-used
// cache whose entries expire one cache-wide time-to-live after their last write, purged from
// memory by a timer on the cache's clock that Close stops).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec LRUCacheSpec();
docs::ComponentSpec TTLRUCacheSpec();

// A bounded cache policy; each operation is atomic on its own.
class lruCache {
 public:
  virtual ~lruCache() = default;
  virtual void Add(const std::string& key, std::string value) = 0;
  virtual std::optional<std::string> Get(const std::string& key) = 0;
  virtual std::optional<std::string> Peek(const std::string& key) = 0;
  virtual void Remove(const std::string& key) = 0;
  // Stops what the policy runs in the background, if anything.
  virtual void Stop() {}
};

// `algorithm` is "standard", "arc" or "two_queues"; the ratios matter to the last only.
vt::core::Result<std::shared_ptr<pub::service::Cache>> lruMemCache(
    int64_t capacity, const std::string& algorithm,
    const std::map<std::string, std::string>& init_values, std::optional<double> recent_ratio,
    std::optional<double> ghost_ratio, bool optimistic);

vt::core::Result<std::shared_ptr<pub::service::Cache>> lruMemCacheFromConfig(
    const docs::ParsedConfig& conf);

vt::core::Result<std::shared_ptr<pub::service::Cache>> ttlruMemCache(
    int64_t capacity, vt::core::Duration ttl, const std::map<std::string, std::string>& init_values,
    bool optimistic, vt::core::Clock& clock);

vt::core::Result<std::shared_ptr<pub::service::Cache>> ttlruMemCacheFromConfig(
    const docs::ParsedConfig& conf, const pub::service::Logger& log, vt::core::Clock& clock);

}  // namespace morva::impl::pure
