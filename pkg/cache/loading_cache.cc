/*
 * Checks the cache options, where an empty Error means valid and the first failing rule decides
 * the message.
 */
#include "pkg/cache/loading_cache.h"

namespace vt::cache {

core::Error RefreshPolicy::Validate() const {
  // A disabled policy passes whatever its other fields hold, so the default one is valid.
  if (!Enabled) return core::Error();
  if (RefreshAfter <= core::Duration(0)) return core::Error("RefreshAfter must be >0");
  if (MaxConcurrency <= 0) return core::Error("MaxConcurrency must be >0");
  return core::Error();
}

core::Error LoadingCacheOptions::Validate() const {
  if (core::Error e = RefreshPolicy.Validate()) {
    return core::Errorf("error validating RefreshPolicy: %w", e);
  }
  if (MaxLoadConcurrency < 0) return core::Error("MaxLoadConcurrency must be >= 0");
  return core::Error();
}

}  // namespace vt::cache
