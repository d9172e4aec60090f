/*
 * Draws the clamped random pause between loads.
 */
#include "pkg/loadingqueue/loading_queue.h"

namespace vt::loadingqueue {

core::Duration DrawLoadDelay(std::mt19937_64& rng, core::Duration min, core::Duration max) {
  if (max <= core::Duration(0)) return min;
  // Both bounds are inclusive, so the -1 keeps draws below max.
  std::uniform_int_distribution<int64_t> dist(0, max.count() - 1);
  return std::max(min, core::Duration(dist(rng)));
}

}  // namespace vt::loadingqueue
