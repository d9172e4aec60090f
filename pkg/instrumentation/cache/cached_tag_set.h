#pragma once

// Tag sets memoised per small key (a topic, an API key with an outcome, a breaker name), so hot
// paths reuse one set whose renderings are already computed. Bounded: the most recently used
// keys are kept, up to a fixed count.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/cache/cache.h"
#include "pkg/cache/lru_cache.h"
#include "pkg/core/error.h"
#include "pkg/instrumentation/types/tag_set.h"

namespace vt::instrumentation::cache {

namespace internal {
[[noreturn]] void StopOnLRUError(const core::Error& err);
}  // namespace internal

// K needs equality and absl hashing. create_fn must be free of side effects and safe to call
// concurrently: two first calls for one key may both run it.
template <class K>
class CachedTagSet {
 public:
  using CreateFn = std::function<types::TagSet(const K&)>;

  CachedTagSet(std::unique_ptr<::vt::cache::Cache<types::TagSet, K>> cache, CreateFn create_fn)
      : create_fn_(std::move(create_fn)), cache_(std::move(cache)) {}

  types::TagSet GetOrCreate(const K& key) {
    std::pair<::vt::cache::Entry<types::TagSet>, bool> hit;
    {
      std::shared_lock lock(mu_);
      hit = cache_->Get(key);
    }
    if (hit.second) return std::move(hit.first.value);
    types::TagSet created = create_fn_(key);
    cache_->Put(key, created);
    return created;
  }

 private:
  std::shared_mutex mu_;
  CreateFn create_fn_;
  std::unique_ptr<::vt::cache::Cache<types::TagSet, K>> cache_;
};

// A capacity of 0 or less stops the process with "error creating lru cache: ...".
template <class K>
std::unique_ptr<CachedTagSet<K>> NewCachedTagSet(int64_t max_items,
                                                 typename CachedTagSet<K>::CreateFn create_fn) {
  auto lru = ::vt::cache::NewLRUCache<types::TagSet, K>(max_items);
  if (!lru.ok()) internal::StopOnLRUError(lru.error());
  return std::make_unique<CachedTagSet<K>>(std::move(lru).value(), std::move(create_fn));
}

}  // namespace vt::instrumentation::cache
