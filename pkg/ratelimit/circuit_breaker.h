#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/cache/lru_list.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/ratelimit/breaker_engine.h"
#include "pkg/xsync/fatal.h"

namespace vt::ratelimit {

// Asked for a permit before each protected call and told its outcome once after it. While a
// dependency keeps failing the breaker refuses calls at once, then lets a few trials through.
class CircuitBreaker {
 public:
  virtual ~CircuitBreaker() = default;
  virtual void RecordFailureIfError(const core::Error& err) = 0;
  virtual void RecordSuccess() = 0;
  virtual void RecordSuccessOrFailure(const core::Error& err) = 0;
  // "closed", "open" or "half-open".
  virtual std::string State() const = 0;
  // No error: the call may go ahead. Otherwise the last counted failure, wrapped as
  // "circuitbreaker is open. sample error: %w".
  virtual core::Error TryAcquirePermitOrError() = 0;
};

using CircuitBreakerPtr = std::shared_ptr<CircuitBreaker>;
using BreakerConfigModifier = std::function<BreakerConfig(BreakerConfig)>;

// A breaker that counts outcomes in a rolling 5 s window and opens at 100 or more outcomes
// with 30 % or more failures; refuses for 5 s, then admits up to 10 trial calls, closes after 5
// successes or re-opens after 6 failures among the last 10, and is closed unconditionally 5 s
// after it turned half-open. Cancellations and end of input are never counted.
CircuitBreakerPtr NewDefaultCircuitBreaker(const instrumentation::Scope& scope, std::string name,
                                           std::vector<BreakerConfigModifier> modify = {},
                                           core::Clock& clock = core::SystemClock());

// The shared breaker that never refuses and records nothing.
const CircuitBreakerPtr& AlwaysClosed();

// True for no error, end of input and context cancellation: outcomes a breaker ignores.
bool IsIgnorableForCircuitBreaking(const core::Error& err);

// One breaker per key, the least recently used dropped (state and all) beyond the capacity.
template <class K>
class KeyCircuitBreaker {
 public:
  using Builder = std::function<CircuitBreakerPtr(const K&)>;
  using KeyName = std::function<std::string(const K&)>;

  // A capacity of 0 or less stops the process.
  KeyCircuitBreaker(instrumentation::Scope scope, Builder builder, int64_t num_keys,
                    KeyName key_name)
      : builder_(std::move(builder)), scope_(std::move(scope)), key_name_(std::move(key_name)) {
    auto list = cache::LRUList<K, CircuitBreakerPtr>::Create(num_keys);
    if (!list.ok()) xsync::Fatal(list.error().message());
    cache_ = std::move(*list);
  }

  // Look-up and insertion are two steps: two tasks missing on one key at once may each build a
  // breaker, and the later one stays.
  CircuitBreakerPtr Get(const K& key) {
    if (auto found = cache_->Get(key)) return *found;
    CircuitBreakerPtr cb = builder_(key);
    cache_->Add(key, cb);
    return cb;
  }

 private:
  std::unique_ptr<cache::LRUList<K, CircuitBreakerPtr>> cache_;
  Builder builder_;
  instrumentation::Scope scope_;
  KeyName key_name_;
};

}  // namespace vt::ratelimit
