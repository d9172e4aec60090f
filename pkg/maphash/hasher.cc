/*
 * Hands out hash seeds from one generator, shared by all threads under a mutex.
 */
#include "pkg/maphash/hasher.h"

#include <limits>
#include <mutex>
#include <random>

namespace vt::maphash {

uintptr_t NewHashSeed() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  // Clearing the top bit keeps the seed non-negative as an intptr_t.
  return static_cast<uintptr_t>(rng() &
                                static_cast<uint64_t>(std::numeric_limits<intptr_t>::max()));
}

}  // namespace vt::maphash
