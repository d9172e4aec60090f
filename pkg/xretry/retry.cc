/*
 * Supplies the option setters that fill a RetryConfig, the error values the retry loop produces,
 * and the back-off arithmetic. The mark and the list of attempts travel as payloads inside
 * core::Error, so later code finds them by type, not by parsing text. Do in the header tests the
 * mark with IsRecoverable, strips it from the errors it lists, sleeps for Backoff between attempts
 * and ends a limited run with AllAttemptsFail.
 */
#include "pkg/xretry/retry.h"

#include <random>

#include "pkg/core/sprintf.h"

namespace vt::xretry {
namespace {

struct UnrecoverableMark : core::ErrorPayload {};

class AllAttemptsPayload : public core::ErrorPayload {
 public:
  explicit AllAttemptsPayload(std::vector<core::Error> errors) : errors_(std::move(errors)) {}
  // The combined error unwraps only to the last attempt, so core::Is can find the earlier ones
  // only through this.
  bool MatchesTarget(const core::Error& target) const override {
    for (const auto& e : errors_) {
      if (core::Is(e, target)) return true;
    }
    return false;
  }
  const std::vector<core::Error>& errors() const { return errors_; }

 private:
  std::vector<core::Error> errors_;
};

}  // namespace

Option Attempts(uint32_t n) {
  return [n](RetryConfig& c) { c.attempts = n; };
}
Option Delay(core::Duration d) {
  return [d](RetryConfig& c) { c.delay = d; };
}
Option MaxDelay(core::Duration d) {
  return [d](RetryConfig& c) { c.max_delay = d; };
}
Option MaxJitter(core::Duration d) {
  return [d](RetryConfig& c) { c.max_jitter = d; };
}
Option RetryIf(std::function<bool(const core::Error&)> pred) {
  return [pred = std::move(pred)](RetryConfig& c) { c.retry_if = pred; };
}
Option Context(core::Context ctx) {
  return [ctx = std::move(ctx)](RetryConfig& c) { c.context = ctx; };
}
Option WithClock(core::Clock& clock) {
  // Keeps the address: the clock must outlive the runs that use it.
  return [&clock](RetryConfig& c) { c.clock = &clock; };
}

core::Error Unrecoverable(const core::Error& err) {
  // A success must not turn into an error by being marked.
  if (!err) return err;
  return core::Error::WithPayload(err.message(), std::make_shared<UnrecoverableMark>(), err,
                                  err.kind());
}

bool IsRecoverable(const core::Error& err) { return core::As<UnrecoverableMark>(err) == nullptr; }

core::Error AllAttemptsFail(std::vector<core::Error> errors) {
  std::string text = "All attempts fail:";
  for (size_t i = 0; i < errors.size(); ++i) {
    text += core::Sprintf("\n#%d: %s", i + 1, errors[i]);
  }
  // Copied out first, since the next statement moves the vector away.
  core::Error last = errors.empty() ? core::Error() : errors.back();
  return core::Error::WithPayload(std::move(text),
                                  std::make_shared<AllAttemptsPayload>(std::move(errors)), last);
}

std::vector<core::Error> AttemptErrors(const core::Error& err) {
  if (err && err.payload() != nullptr) {
    if (auto* p = dynamic_cast<const AllAttemptsPayload*>(err.payload())) return p->errors();
  }
  return {};
}

namespace internal {

core::Error StripMark(const core::Error& err) {
  if (err && dynamic_cast<const UnrecoverableMark*>(err.payload()) != nullptr) return Unwrap(err);
  return err;
}

core::Duration Backoff(const RetryConfig& cfg, uint32_t n) {
  // Shifts past 62 would overflow; the maximum delay cuts such waits anyway.
  uint32_t shift = std::min<uint32_t>(n, 62);
  int64_t base = cfg.delay.count();
  // Tested before shifting, so a large base saturates: 250 ms with n = 2 gives 1000 ms.
  int64_t d = base > (INT64_MAX >> shift) ? INT64_MAX : base << shift;
  if (cfg.max_jitter.count() > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Both bounds are inclusive, so a max_jitter of one tick yields 0.
    std::uniform_int_distribution<int64_t> dist(0, cfg.max_jitter.count() - 1);
    int64_t j = dist(rng);
    d = d > INT64_MAX - j ? INT64_MAX : d + j;
  }
  core::Duration wait(d);
  // Cut after the jitter, which therefore cannot lift a wait over the cap.
  if (cfg.max_delay.count() > 0 && wait > cfg.max_delay) wait = cfg.max_delay;
  return wait;
}

}  // namespace internal
}  // namespace vt::xretry
