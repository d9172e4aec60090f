/*
 * Puts an error-based interface, metrics and logging around the breaker engine. Reported outcomes
 * are filtered and counted before they reach the engine, and a refused permit returns the last
 * counted failure. NewDefaultCircuitBreaker sets the limits and ties each transition to a log
 * line, a counter and the state gauges. Those callbacks run under the engine's lock, so they never
 * call the engine directly; the forced close after half-open is left to a timer.
 */
#include "pkg/ratelimit/circuit_breaker.h"

#include "pkg/common/no_metrics.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/cache/cached_tag_set.h"
#include "pkg/instrumentation/types/tag_set.h"

namespace vt::ratelimit {
namespace {

using instrumentation::TagSet;
using instrumentation::types::NewTagSet;
using logging::StringAttr;

// Equal to the default delay, so a breaker that reopens from half-open is closed by the timer no
// later than its new delay ends.
constexpr std::chrono::seconds kForcedCloseAfter{5};
constexpr int64_t kMaxCircuitBreakerNames = 50;

// The `name` tag set of each breaker name, memoised for the most recent names.
TagSet NameTag(const std::string& name) {
  // Released from its owner and never freed, so it stays usable while the process shuts down.
  static auto* cached = instrumentation::cache::NewCachedTagSet<std::string>(
                            kMaxCircuitBreakerNames,
                            [](const std::string& n) { return NewTagSet({StringAttr("name", n)}); })
                            .release();
  return cached->GetOrCreate(name);
}

// Metric words differ from those of State(): "close" and "halfopen" here, "closed" and "half-open"
// there. Any other word yields the close tag.
const TagSet& StateTag(std::string_view state) {
  static const TagSet close = NewTagSet({StringAttr("state", "close")});
  static const TagSet open = NewTagSet({StringAttr("state", "open")});
  static const TagSet halfopen = NewTagSet({StringAttr("state", "halfopen")});
  if (state == "open") return open;
  if (state == "halfopen") return halfopen;
  return close;
}

// Tags of one breaker's metrics: its name only, none of the scope's own (sent raw).
class BreakerMetrics {
 public:
  BreakerMetrics(const instrumentation::Scope& scope, const std::string& name)
      : metrics_(scope.Metrics()), name_tag_(NameTag(name)) {
    // This order fixes the indices that Count and SetStates use, and it matches the numbers of
    // BreakerState.
    for (const char* s : {"close", "open", "halfopen"}) {
      states_.push_back(name_tag_.Merge(StateTag(s)));
    }
    success_ = name_tag_.Merge(instrumentation::TagSetOutcomeSuccess());
    error_ = name_tag_.Merge(instrumentation::TagSetOutcomeError());
  }

  // state 0 close, 1 open, 2 halfopen.
  void Count(int state, int64_t n) const {
    M().IncCounterRaw("circuit_breaker_count", states_[state], n);
  }
  void SetStates(int current) const {
    // The gauge order of the transitions: open, close, halfopen.
    for (int s : {1, 0, 2}) {
      M().SetGaugeRaw("circuit_breaker_state_set", states_[s], s == current ? 1 : 0);
    }
  }
  // At build only the closed series is set.
  void SetClosedAtBuild() const { M().SetGaugeRaw("circuit_breaker_state_set", states_[0], 1); }
  void Hit(bool ok) const { M().IncCounterRaw("circuit_breaker_hits", ok ? success_ : error_, 1); }
  void Refused() const { M().IncCounterRaw("circuit_breaker_permit", error_, 1); }

 private:
  // A scope may come without metrics; the static stand-by lets callers record without checking for
  // null.
  const instrumentation::MetricsScope& M() const {
    static const common::NoMetrics kNone;
    return metrics_ ? *metrics_ : kNone;
  }
  std::shared_ptr<const instrumentation::MetricsScope> metrics_;
  TagSet name_tag_;
  std::vector<TagSet> states_;
  TagSet success_, error_;
};

// mu_ guards last_failure_ alone and is never held during a call into the engine, so the two locks
// do not nest.
class DefaultCircuitBreaker final : public CircuitBreaker {
 public:
  DefaultCircuitBreaker(std::shared_ptr<BreakerEngine> engine, std::string name,
                        std::shared_ptr<const BreakerMetrics> metrics)
      : cb_(std::move(engine)), name_(std::move(name)), metrics_(std::move(metrics)) {}

  // A call without error reports nothing here, so in half-open it neither counts as a success nor
  // gives its permit back.
  void RecordFailureIfError(const core::Error& err) override {
    if (err) RecordFailure(err);
  }
  void RecordSuccess() override {
    // Counted whatever the state, while the engine ignores outcomes when open; the hits metric can
    // therefore exceed what the engine has seen.
    metrics_->Hit(true);
    cb_->RecordSuccess();
  }
  void RecordSuccessOrFailure(const core::Error& err) override {
    if (!err) {
      RecordSuccess();
    } else {
      RecordFailure(err);
    }
  }
  std::string State() const override {
    switch (cb_->State()) {
      case BreakerState::kClosed:
        return "closed";
      case BreakerState::kOpen:
        return "open";
      case BreakerState::kHalfOpen:
        return "half-open";
    }
    return "unknown";
  }
  core::Error TryAcquirePermitOrError() override {
    if (cb_->TryAcquirePermit()) return core::Error();
    // Also reached in half-open once the trial permits are used up, so the returned text says
    // "open" then too.
    metrics_->Refused();
    std::lock_guard lock(mu_);
    // Empty until a failure has been counted, for example when a modifier sets a failure threshold
    // of 0 and successes alone open the breaker.
    if (!last_failure_) return core::Error("circuitbreaker is open");
    return last_failure_;
  }

 private:
  void RecordFailure(const core::Error& err) {
    // An ignored error reaches neither the metrics nor the engine, so a trial permit taken for
    // that call is not returned.
    if (IsIgnorableForCircuitBreaking(err)) return;
    metrics_->Hit(false);
    // Built before the engine is called, so the engine's lock covers only its counters.
    core::Error wrapped = core::Errorf("circuitbreaker is open. sample error: %w", err);
    {
      // Stored before the engine is told, so a refusal caused by this very failure can already
      // report it.
      std::lock_guard lock(mu_);
      last_failure_ = std::move(wrapped);
    }
    cb_->RecordFailure();
  }

  std::shared_ptr<BreakerEngine> cb_;
  std::string name_;
  std::shared_ptr<const BreakerMetrics> metrics_;
  mutable std::mutex mu_;
  core::Error last_failure_;
};

class AlwaysClosedBreaker final : public CircuitBreaker {
 public:
  void RecordFailureIfError(const core::Error&) override {}
  void RecordSuccess() override {}
  void RecordSuccessOrFailure(const core::Error&) override {}
  std::string State() const override { return "closed"; }
  core::Error TryAcquirePermitOrError() override { return core::Error(); }
};

}  // namespace

bool IsIgnorableForCircuitBreaking(const core::Error& err) {
  if (!err) return true;
  // Wrapped errors match as well. An exceeded deadline is not in the list and counts as a failure.
  return core::Is(err, core::ErrEOF()) || core::Is(err, core::Kind::kEOF) ||
         core::Is(err, core::ErrCanceled()) || core::Is(err, core::Kind::kCanceled);
}

const CircuitBreakerPtr& AlwaysClosed() {
  static const CircuitBreakerPtr cb = std::make_shared<AlwaysClosedBreaker>();
  return cb;
}

CircuitBreakerPtr NewDefaultCircuitBreaker(const instrumentation::Scope& scope, std::string name,
                                           std::vector<BreakerConfigModifier> modify,
                                           core::Clock& clock) {
  auto metrics = std::make_shared<const BreakerMetrics>(scope, name);
  // Adding zero makes the three series exist before the first transition.
  metrics->Count(0, 0);
  metrics->Count(1, 0);
  metrics->Count(2, 0);
  metrics->SetClosedAtBuild();
  // The half-open callback needs the engine, which is built only after the callback. The pointer
  // is weak because the engine owns the callback, and a strong one would keep the engine alive for
  // good.
  struct Holder {
    std::weak_ptr<BreakerEngine> engine;
  };
  auto holder = std::make_shared<Holder>();
  logging::Logger logger = scope.Logger();
  core::Clock* clk = &clock;

  BreakerConfig cfg;
  cfg.failure_rate_threshold = 30;
  cfg.min_executions = 100;
  cfg.thresholding_period = std::chrono::seconds(5);
  cfg.delay = std::chrono::seconds(5);
  cfg.success_threshold = 5;
  cfg.success_thresholding_capacity = 10;
  cfg.clock = &clock;
  cfg.on_open = [metrics, logger, name] {
    logger.Warn(core::Context::Background(), "circuit breaker opening", "name", name);
    metrics->Count(1, 1);
    metrics->SetStates(1);
  };
  cfg.on_close = [metrics, logger, name] {
    logger.Info(core::Context::Background(), "circuit breaker closing", "name", name);
    metrics->Count(0, 1);
    metrics->SetStates(0);
  };
  cfg.on_half_open = [metrics, logger, name, holder, clk] {
    logger.Info(core::Context::Background(), "circuit breaker half-open", "name", name);
    metrics->Count(2, 1);
    metrics->SetStates(2);
    // Every entry into half-open schedules its own forced close; it acts on whatever state
    // the engine is in by then.
    std::weak_ptr<BreakerEngine> weak = holder->engine;
    // Close() takes the lock that is held while this callback runs, so it has to wait for the
    // timer. The weak pointer lets a dropped breaker go before the timer fires.
    clk->AfterFunc(kForcedCloseAfter, [weak] {
      if (auto e = weak.lock()) e->Close();
    });
  };
  // Modifiers run in order, each on the result of the one before, and see the callbacks too:
  // replacing on_half_open also removes the forced close.
  for (auto& fn : modify) cfg = fn(std::move(cfg));
  auto engine = std::make_shared<BreakerEngine>(std::move(cfg));
  // Set before the breaker is handed out, so no transition can find the holder empty.
  holder->engine = engine;
  return std::make_shared<DefaultCircuitBreaker>(std::move(engine), std::move(name),
                                                 std::move(metrics));
}

}  // namespace vt::ratelimit
