#pragma once

// Caches without memory of their own: `noop` stores nothing, and `multilevel` reads and writes
// through other cache resources, nearest first, back-filling the nearer levels on a hit.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/cache.h"
#include "morva/public/service/resources.h"

namespace morva::impl::pure {

docs::ComponentSpec NoopCacheSpec();
docs::ComponentSpec MultilevelCacheSpec();

std::shared_ptr<pub::service::Cache> NewNoopCache(const pub::service::Logger& log);

// Runs fn with the cache resource of a label, as pub::service::Resources::AccessCache does.
using cacheProvider = std::function<vt::core::Task<vt::core::Error>(vt::core::Context, std::string,
                                                                    pub::service::CacheAccessFn)>;

// The level lists of the multilevel caches built over one set of resources, by label, so that
// a list leading back to its own cache is refused when that cache is built.
struct multilevelChains {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> levels;
};

// self is the cache's own label (empty without one); chains may be null.
vt::core::Result<std::shared_ptr<pub::service::Cache>> newMultilevelCache(
    std::vector<std::string> levels, cacheProvider mgr, pub::service::Logger log,
    const std::string& self, const std::shared_ptr<multilevelChains>& chains);

}  // namespace morva::impl::pure
