/*
 * Ends the process when LRUCache::DeleteToken gets a default-constructed key.
 */
#include "pkg/cache/lru_cache.h"

#include "pkg/xsync/fatal.h"

namespace vt::cache::internal {

void StopOnEmptyKey() { xsync::Fatal("key cannot be empty"); }

}  // namespace vt::cache::internal
