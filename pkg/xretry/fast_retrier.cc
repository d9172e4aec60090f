/*
 * Completes and checks the retrier's options, and turns the learned latency quantile into the
 * delay before a second attempt. Defaults must be applied before validation, which rejects a zero
 * RetryQuantile, ReweightSampleCount or ReweightByFraction.
 */
#include "pkg/xretry/fast_retrier.h"

namespace vt::xretry {

FastRetrierOptions FastRetrierOptions::WithDefaults() const {
  FastRetrierOptions o = *this;
  if (o.RetryQuantile == 0) o.RetryQuantile = 0.98;
  if (o.MinSampleCount == 0) o.MinSampleCount = 100;
  if (o.ReweightSampleCount == 0) o.ReweightSampleCount = 10000;
  if (o.ReweightByFraction == 0) o.ReweightByFraction = 0.1;
  return o;
}

core::Error FastRetrierOptions::Validate() const {
  if (MinLatency <= core::Duration(0)) return core::Error("Minlatency must be > 0");
  if (MaxLatency <= core::Duration(0)) return core::Error("MaxLatency must be > 0");
  if (InitialLatency <= core::Duration(0)) return core::Error("InitialLatency must be > 0");
  if (MinSampleCount < 0) return core::Error("MinSampleCount must be positive or zero");
  // RecordSample takes its running count modulo this value, so zero would be a division by zero.
  if (ReweightSampleCount <= 0) return core::Error("ReweightSampleCount must be > 0");
  if (ReweightByFraction <= 0) return core::Error("ReweightByFraction must be > 0");
  if (ReweightByFraction > 1) return core::Error("ReweightByFraction must be <= 1");
  if (RetryQuantile <= 0.9) return core::Error("RetryQuantile must be > 0.9");
  if (RetryQuantile >= 1) return core::Error("RetryQuantile must be < 1");
  return core::Error();
}

namespace internal {

Hedge HedgeDelay(const FastRetrierOptions& opts, double p99_ms, int64_t sample_count) {
  // With MinSampleCount at 100, 99 successes still give InitialLatency and the 100th switches to
  // the quantile.
  if (sample_count < opts.MinSampleCount) return {opts.InitialLatency, true};
  // Must come before the cast below, since converting NaN or infinity to an integer is undefined.
  if (std::isnan(p99_ms) || std::isinf(p99_ms)) return {opts.MinLatency, false};
  // The cast drops the fraction: 12.9 becomes 12 ms, which a MinLatency of 20 ms then raises to 20
  // ms.
  core::Duration d = std::chrono::milliseconds(static_cast<int64_t>(p99_ms));
  return {std::max(d, opts.MinLatency), false};
}

const instrumentation::BucketSet& P99Buckets() { return instrumentation::LowLatencyBucketSet(); }

}  // namespace internal
}  // namespace vt::xretry
