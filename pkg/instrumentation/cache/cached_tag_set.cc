/*
 * Stops the process with the cache's error text when NewCachedTagSet cannot create its LRU cache.
 */
#include "pkg/instrumentation/cache/cached_tag_set.h"

#include "pkg/core/sprintf.h"
#include "pkg/logging/stop.h"

namespace vt::instrumentation::cache::internal {

void StopOnLRUError(const core::Error& err) {
  logging::StopProcess(core::Sprintf("error creating lru cache: %w", err));
}

}  // namespace vt::instrumentation::cache::internal
