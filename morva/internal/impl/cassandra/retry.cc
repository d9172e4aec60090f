/*
 * Computes the jittered exponential wait between attempts and maps a server's error to what the
 * next attempt does.
 */
#include "morva/internal/impl/cassandra/retry.h"

#include <cmath>
#include <mutex>
#include <random>

#include "morva/internal/impl/cassandra/protocol.h"

namespace morva::impl::cassandra {

vt::core::Duration getExponentialTime(vt::core::Duration min, vt::core::Duration max,
                                      int64_t attempts, double r) {
  double lo = static_cast<double>(min.count());
  // With min 1s and max 5s, attempt 1 centres on 1s and attempt 3 on 4s. The next line shifts that
  // by -0.5s to just under +0.5s. Attempt 4 centres on 8s and is capped to 5s.
  double nap = lo * std::pow(2.0, static_cast<double>(attempts - 1));
  nap = nap + r * lo - lo / 2;
  // Compared while still a double: a large attempt count gives a value beyond int64_t, and
  // converting that would be undefined.
  if (nap > static_cast<double>(max.count())) return max;
  return vt::core::Duration(static_cast<int64_t>(nap));
}

vt::core::Duration getExponentialTime(vt::core::Duration min, vt::core::Duration max,
                                      int64_t attempts) {
  // The generator is shared by all callers and has no locking of its own, so each draw holds mu.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  double r;
  {
    std::lock_guard<std::mutex> l(mu);
    r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  return getExponentialTime(min, max, attempts, r);
}

RetryType decorator::GetRetryType(const vt::core::Error& err) const {
  if (!err) return RetryType::kRethrow;
  const ServerError* e = AsServerError(err);
  if (!e) return RetryType::kRethrow;
  if (e->code == kErrUnavailable) {
    return e->alive > 0 ? RetryType::kRetryNextHost : RetryType::kRetry;
  }
  if (e->code == kErrWriteTimeout) {
    // A counter's leader replica may have applied the increment though none acknowledged it:
    // another attempt could count it twice.
    if (e->received > 0 || e->write_type == "COUNTER") return RetryType::kRethrow;
    return RetryType::kRetry;
  }
  return RetryType::kRethrow;
}

}  // namespace morva::impl::cassandra
