/*
 * Builds the connection statuses, shared errors and no-op observability handle that components
 * use. A failed connect can carry its own wait: ErrBackOff attaches it to the error, AsBackOff
 * finds it again, and ConnectRetryWait prefers it to the general back-off. The no-op handle and
 * the sentinels are created on first use and never destroyed, so references to them stay valid
 * even during static destruction.
 */
#include "morva/internal/component/component.h"

#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/log/logger.h"
#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/trace/trace.h"

namespace morva::component {

namespace {

using vt::core::Error;

class NoopObs final : public Observability {
 public:
  std::string Label() const override { return ""; }
  log::ModularPtr Logger() const override { return logger_; }
  metrics::NamespacedPtr Metrics() const override { return metrics_; }
  std::vector<std::string> Path() const override { return {}; }
  // Gives out the provider that Traced compares against, so code holding this handle starts no
  // spans.
  tracing::ProviderPtr Tracer() const override {
    return vt::instrumentation::trace::NoopTracerProvider();
  }

 private:
  // Loggers are immutable (WithFields makes a new one), so one serves every caller.
  log::ModularPtr logger_ = log::Noop();
  metrics::NamespacedPtr metrics_ = metrics::NewNamespaced(metrics::Noop());
};

// Takes a snapshot: label and path are read from the handle now, and the result is shared as
// const, so a change of state needs a new status.
ConnectionStatusPtr Status(const Observability& o, bool connected, Error err) {
  auto s = std::make_shared<ConnectionStatus>();
  s->Label = o.Label();
  s->Path = o.Path();
  s->Connected = connected;
  s->Err = std::move(err);
  return s;
}

}  // namespace

// A null provider counts as untraced, as does the no-op one.
bool Traced(const tracing::ProviderPtr& provider) {
  return provider && provider != vt::instrumentation::trace::NoopTracerProvider();
}

ObservabilityPtr NoopObservability() {
  static const ObservabilityPtr* obs = new ObservabilityPtr(std::make_shared<NoopObs>());
  return *obs;
}

bool ConnectionStatuses::AllActive() const {
  // Without this check an empty list would fall through the loop and report active.
  if (empty()) return false;
  for (const auto& s : *this) {
    // A null entry counts as not connected.
    if (!s || !s->Connected) return false;
  }
  return true;
}

ConnectionStatusPtr ConnectionActive(const Observability& o) { return Status(o, true, Error()); }
// Pending and closed statuses hold the same fields, not connected and no error, so a reader cannot
// tell them apart.
ConnectionStatusPtr ConnectionPending(const Observability& o) { return Status(o, false, Error()); }
ConnectionStatusPtr ConnectionClosed(const Observability& o) { return Status(o, false, Error()); }
ConnectionStatusPtr ConnectionFailing(const Observability& o, Error err) {
  return Status(o, false, std::move(err));
}

Error ErrBackOff(Error err, vt::core::Duration wait) {
  auto p = std::make_shared<BackOff>();
  p->Wait = wait;
  // The text is copied out before err is moved. Read inside the call's argument list, it could be
  // evaluated after the move, since argument order is unspecified.
  std::string text = err.message();
  return Error::WithPayload(std::move(text), std::move(p), std::move(err));
}

const BackOff* AsBackOff(const Error& err) { return vt::core::As<BackOff>(err); }

std::optional<vt::core::Duration> ConnectRetryWait(const Error& err, vt::xretry::BackOff& backoff) {
  // Returning here leaves the back-off untouched: an error carrying 3 seconds gives 3 seconds, and
  // the next ordinary failure gets the interval that was already due.
  if (const BackOff* b = AsBackOff(err)) return b->Wait;
  return backoff.NextBackOff();
}

Error ErrInvalidType(std::string_view kind, std::string_view tried) {
  return vt::core::Errorf("%v type of '%v' was not recognised", kind, tried);
}

// Defines an accessor that returns the same Error object on every call. Sentinels match by
// identity, so a new Error with equal text does not compare as one.
#define MORVA_SENTINEL(name, text)           \
  const Error& name() {                      \
    static const Error* e = new Error(text); \
    return *e;                               \
  }

MORVA_SENTINEL(ErrNotUnwrapped,
               "something has gone wrong during the registering of this component, please open an "
               "issue with the vellumtide project to let us know")
MORVA_SENTINEL(ErrTimeout, "action timed out")
MORVA_SENTINEL(ErrTypeClosed, "type was closed")
MORVA_SENTINEL(ErrNotConnected, "not connected to target source or sink")
MORVA_SENTINEL(ErrAlreadyStarted, "type has already been started")
MORVA_SENTINEL(ErrFailedSend, "message failed to reach a target destination")
MORVA_SENTINEL(ErrInputNotFound, "input not found")
MORVA_SENTINEL(ErrCacheNotFound, "cache not found")
MORVA_SENTINEL(ErrProcessorNotFound, "processor not found")
MORVA_SENTINEL(ErrRateLimitNotFound, "rate limit not found")
MORVA_SENTINEL(ErrOutputNotFound, "output not found")
MORVA_SENTINEL(ErrKeyAlreadyExists, "key already exists")
MORVA_SENTINEL(ErrKeyNotFound, "key does not exist")
MORVA_SENTINEL(ErrPipeNotFound, "pipe was not found")
MORVA_SENTINEL(ErrMessageTooLarge, "message body larger than buffer space")

#undef MORVA_SENTINEL

}  // namespace morva::component
